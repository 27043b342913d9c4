// Rules of the Windows host the system was made for, each written once:
// path capacity, file-time epoch, what counts as hidden. Header only, so a
// tool can share them without linking the host layer.
#ifndef VRL_PLATFORM_HOST_RULES_H_
#define VRL_PLATFORM_HOST_RULES_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrl {

// MAX_PATH: every path buffer holds this many characters, terminator
// included, so a path has at most kMaxPath - 1 bytes.
inline constexpr size_t kMaxPath = 260;

// File times count 100-ns ticks since 1601-01-01 UTC; 1970-01-01 is this
// many ticks after it.
inline constexpr uint64_t kFileTimeTicksPerSecond = 10000000ull;
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

// The file time of `seconds` since 1970 and `ns` into that second; 0 (no
// time) before 1601.
constexpr uint64_t FileTimeFromUnix(int64_t seconds, int64_t ns = 0) {
  if (seconds < -static_cast<int64_t>(kFileTimeUnixEpoch / kFileTimeTicksPerSecond)) return 0;
  return kFileTimeUnixEpoch +
         static_cast<uint64_t>(seconds * static_cast<int64_t>(kFileTimeTicksPerSecond)) +
         static_cast<uint64_t>(ns / 100);
}

// Whole seconds since 1970 of a file time at or after 1970 (false before).
constexpr bool UnixFromFileTime(uint64_t file_time, uint64_t* seconds) {
  if (file_time < kFileTimeUnixEpoch) return false;
  *seconds = (file_time - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond;
  return true;
}

// The host's own separator, and whether a path is absolute there: "/..." on
// POSIX; on Windows a drive with a separator ("C:\", "C:/") or a leading
// separator (the drive's root, a UNC "\\server\share").
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
constexpr bool IsAbsolutePath(std::string_view p) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (!p.empty() && sep(p[0])) return true;
  return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
         p[1] == ':' && sep(p[2]);
}
#else
inline constexpr char kPathSeparator = '/';
constexpr bool IsAbsolutePath(std::string_view p) { return !p.empty() && p[0] == '/'; }
#endif

// A name the host shows as hidden: one with a leading dot, "." and ".."
// aside.
constexpr bool IsHiddenName(std::string_view name) {
  return name.size() > 1 && name[0] == '.' && name != "..";
}

}  // namespace vrl

#endif  // VRL_PLATFORM_HOST_RULES_H_
