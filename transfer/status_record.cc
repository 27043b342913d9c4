/*
 * Fills the wire record from a platform stat result: three file times pass through one saturating
 * conversion, while size and attributes are narrowed by plain casts.
 */
#include "transfer/status_record.h"

#include "platform/host_rules.h"

namespace vrl::transfer {

uint32_t FileTimeToUnixSeconds(uint64_t file_time) {
  uint64_t seconds = 0;
  if (!UnixFromFileTime(file_time, &seconds)) return 0;
  return seconds > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(seconds);
}

FileStatusRecord MakeStatusRecord(const FileStat& stat, const std::string& absolute_path) {
  FileStatusRecord r;
  r.creation_time = FileTimeToUnixSeconds(stat.creation_time);
  r.last_write_time = FileTimeToUnixSeconds(stat.write_time);
  r.last_access_time = FileTimeToUnixSeconds(stat.access_time);
  r.size = static_cast<int32_t>(stat.size);
  // Only the low attribute byte is kept, so 0x121 becomes 0x21.
  r.attribute = static_cast<uint8_t>(stat.attributes & 0xFFu);
  r.full_name = absolute_path;
  return r;
}

}  // namespace vrl::transfer
