#include "transfer/status_record.h"

namespace vrl::transfer {
namespace {

constexpr uint64_t kUnixEpochIn1601 = 116444736000000000ull;  // 100-ns ticks
constexpr uint64_t kTicksPerSecond = 10000000ull;

}  // namespace

uint32_t FileTimeToUnixSeconds(uint64_t file_time) {
  if (file_time <= kUnixEpochIn1601) return 0;
  uint64_t seconds = (file_time - kUnixEpochIn1601) / kTicksPerSecond;
  return seconds > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(seconds);
}

FileStatusRecord MakeStatusRecord(const FileStat& stat, const std::string& absolute_path) {
  FileStatusRecord r;
  r.creation_time = FileTimeToUnixSeconds(stat.creation_time);
  r.last_write_time = FileTimeToUnixSeconds(stat.write_time);
  r.last_access_time = FileTimeToUnixSeconds(stat.access_time);
  r.size = static_cast<int32_t>(stat.size);
  r.attribute = static_cast<uint8_t>(stat.attributes & 0xFFu);
  r.full_name = absolute_path;
  return r;
}

}  // namespace vrl::transfer
