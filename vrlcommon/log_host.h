// What the log service needs of its host, one implementation per host
// (log_host_posix.cc, log_host_win32.cc); vrlcommon.cc is the host-free rest.
#ifndef VRL_VRLCOMMON_LOG_HOST_H_
#define VRL_VRLCOMMON_LOG_HOST_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vrl::log_host {

// Which file a path or descriptor names (device and file number).
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

// The default log folder of this user (empty when none can be found).
std::string DefaultLogDir();
// Creates `dir` and its parents; true when the folder exists at the end.
bool MakeDirs(const std::string& dir);
// The folder separator written between folder and file name.
char Separator();

// Opens `path` for appending (created if missing; not inherited by children;
// renamable and removable while open). -1 on failure.
int OpenAppend(const std::string& path, uint64_t* size, FileId* id);
// Appends; the count written or -1.
long Append(int fd, const char* data, size_t n);
void Close(int fd);
bool Sync(int fd);
bool Truncate(int fd);
// Whole-file lock between processes (flock on Linux, LockFileEx on Windows).
bool Lock(int fd);
void Unlock(int fd);
// False when nothing is at `path`.
bool IdOfPath(const std::string& path, FileId* id);
// Moves `from` over `to`; true also when `from` does not exist.
bool Replace(const std::string& from, const std::string& to);
// Removes `path`; true also when it does not exist.
bool Remove(const std::string& path);

long ProcessId();
long ThreadId();
// Local time of `seconds` since 1970; false when it cannot be had.
bool LocalTime(int64_t seconds, struct tm* out);
// Wall clock: seconds since 1970 and the millisecond within it.
void WallClock(int64_t* seconds, int* millis);
// Runs the three hooks around fork (nothing on a host without fork).
void AtFork(void (*prepare)(), void (*parent)(), void (*child)());

// A mark of the environment as it was when a thread last read the log
// folder from it, so that each line need not look the folder up again:
// setenv, putenv and unsetenv all change what it marks (the entry a name
// points at, the number of entries, the array). A host that cannot mark its
// environment says "changed" every time.
struct EnvStamp {
  static constexpr int kNames = 3;
  const void* array = nullptr;  // null: no stamp taken
  size_t count = 0;
  const void* last = nullptr;
  size_t index[kNames] = {};  // SIZE_MAX: the name is not set
  const void* entry[kNames] = {};
};
// Marks the environment now, with the entries of `names` (at most kNames).
void TakeEnvStamp(const char* const* names, int n, EnvStamp* stamp);
// True when nothing the stamp marks has changed since it was taken.
bool EnvUnchanged(const EnvStamp& stamp);

}  // namespace vrl::log_host

#endif  // VRL_VRLCOMMON_LOG_HOST_H_
