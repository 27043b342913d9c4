// The file status record of a local file, as the file finish request
// carries it (wire/file_requests.h holds its layout).
#ifndef VRL_TRANSFER_STATUS_RECORD_H_
#define VRL_TRANSFER_STATUS_RECORD_H_

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "wire/file_requests.h"

namespace vrl::transfer {

// The record of a file whose size fits the signed 32-bit field (the caller
// checks). `absolute_path` goes into full_name as given.
FileStatusRecord MakeStatusRecord(const FileStat& stat, const std::string& absolute_path);
// FILETIME (100 ns since 1601) to seconds since 1970, clamped to 0..2^32-1.
uint32_t FileTimeToUnixSeconds(uint64_t file_time);

}  // namespace vrl::transfer

#endif  // VRL_TRANSFER_STATUS_RECORD_H_
