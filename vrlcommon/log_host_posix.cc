// The log service's POSIX host.
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "vrlcommon/log_host.h"

extern char** environ;

namespace vrl::log_host {

std::string DefaultLogDir() {
  // The home of the password database, when the environment names none.
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // A user without an entry gives 0 with found left null, so both are tested. pw_dir points into
  // buf, hence the copy into a string before returning.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::string(found->pw_dir) + "/.local/state/vrl";
  return "/tmp/vrl-log-" + std::to_string(::getuid());
}

bool MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Starting at 1 keeps the root slash from yielding an empty part: "/a/b" makes "/a" at i = 2 and
  // "/a/b" at i = 4.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string part = dir.substr(0, i);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  // EEXIST is also reported for a plain file of that name, so only this last look decides.
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

char Separator() { return '/'; }

int OpenAppend(const std::string& path, uint64_t* size, FileId* id) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return -1;
  struct stat st;
  // A device or pipe has no size to rotate by, so only regular files are taken.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return fd;
}

long Append(int fd, const char* data, size_t n) {
  for (;;) {
    // A short write is returned as its count; Sink::Write loops to append the rest.
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    return static_cast<long>(w);
  }
}

void Close(int fd) { ::close(fd); }
bool Sync(int fd) { return ::fdatasync(fd) == 0; }
bool Truncate(int fd) { return ::ftruncate(fd, 0) == 0; }
// The lock goes with the open file, so closing the descriptor releases it, which Sink::Rotate
// relies on.
bool Lock(int fd) { return ::flock(fd, LOCK_EX) == 0; }
void Unlock(int fd) { ::flock(fd, LOCK_UN); }

bool IdOfPath(const std::string& path, FileId* id) {
  struct stat st;
  // Follows symbolic links as open does, so the result compares with the id from OpenAppend.
  if (::stat(path.c_str(), &st) != 0) return false;
  *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

bool Replace(const std::string& from, const std::string& to) {
  // A generation not written yet is no failure: the first rotation finds no ".1" to move to ".2".
  return ::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT;
}

bool Remove(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

long ProcessId() { return static_cast<long>(::getpid()); }
long ThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

bool LocalTime(int64_t seconds, struct tm* out) {
  time_t t = static_cast<time_t>(seconds);
  return ::localtime_r(&t, out) != nullptr;
}

void WallClock(int64_t* seconds, int* millis) {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  *seconds = ts.tv_sec;
  *millis = static_cast<int>(ts.tv_nsec / 1000000);
}

void AtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  ::pthread_atfork(prepare, parent, child);
}

void TakeEnvStamp(const char* const* names, int n, EnvStamp* stamp) {
  *stamp = EnvStamp();
  char** env = environ;
  // The array stays null here, which EnvUnchanged reports as changed.
  if (env == nullptr) return;
  size_t count = 0;
  for (int k = 0; k < EnvStamp::kNames; ++k) stamp->index[k] = SIZE_MAX;
  for (; env[count] != nullptr; ++count) {
    const char* e = env[count];
    for (int k = 0; k < n && k < EnvStamp::kNames; ++k) {
      const size_t len = std::strlen(names[k]);
      // The '=' test keeps HOME from matching HOMEPAGE, and the first match wins.
      if (std::strncmp(e, names[k], len) == 0 && e[len] == '=' && stamp->index[k] == SIZE_MAX) {
        stamp->index[k] = count;
        stamp->entry[k] = e;
      }
    }
  }
  stamp->array = env;
  stamp->count = count;
  stamp->last = count > 0 ? env[count - 1] : nullptr;
}

bool EnvUnchanged(const EnvStamp& stamp) {
  char** env = environ;
  // The array is compared first because the stamped indexes only fit that array. An entry where
  // the closing null stood means a variable was added.
  if (stamp.array == nullptr || env != stamp.array || env[stamp.count] != nullptr) return false;
  // Removing a variable moves later entries down: with 5 entries, slot 4 becomes null and differs
  // from the stamped last one.
  if (stamp.count > 0 && env[stamp.count - 1] != stamp.last) return false;
  for (int k = 0; k < EnvStamp::kNames; ++k) {
    // A name that was unset has no entry to compare; setting it later shows in the array or count
    // check above.
    if (stamp.index[k] != SIZE_MAX && env[stamp.index[k]] != stamp.entry[k]) return false;
  }
  return true;
}

}  // namespace vrl::log_host
