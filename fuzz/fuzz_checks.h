// Checks the fuzz targets of this folder share: what an input may leave
// behind once its calls have returned (nothing: no thread, no descriptor),
// so that every input's verdict depends on that input alone.
#ifndef VRL_FUZZ_FUZZ_CHECKS_H_
#define VRL_FUZZ_FUZZ_CHECKS_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace vrl::fuzz {

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The threads of this process ("Threads:" of /proc/self/status). An export
// that left a worker running past its return would be seen by the next input.
inline int ThreadCount() {
  FILE* f = std::fopen("/proc/self/status", "re");
  Check(f != nullptr);
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "Threads:", 8) == 0) n = std::atoi(line + 8);
  }
  std::fclose(f);
  Check(n > 0);
  return n;
}

// The lowest free descriptor: it moves up when one is left open.
inline int LowestFreeDescriptor() {
  const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  Check(fd >= 0);
  ::close(fd);
  return fd;
}

// A folder of the target's own under /tmp, removed with what it holds when
// the process ends (libFuzzer ends a run through exit()).
class ScratchDir {
 public:
  explicit ScratchDir(const char* name) {
    std::string templ = std::string("/tmp/") + name + "-XXXXXX";
    Check(::mkdtemp(templ.data()) != nullptr);
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vrl::fuzz

#endif  // VRL_FUZZ_FUZZ_CHECKS_H_
