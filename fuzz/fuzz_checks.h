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

}  // namespace vrl::fuzz

#endif  // VRL_FUZZ_FUZZ_CHECKS_H_
