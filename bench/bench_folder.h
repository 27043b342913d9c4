// A scratch folder for a benchmark and the keshsim it starts: the bus folder
// (PYX_BUS_DIR) and the log folder (VRL_LOG_DIR) of both processes live in
// it, so a run never meets another simulator on the default bus and leaves
// nothing behind. Declare it before the SimProcess: it is removed after the
// simulator has stopped.
#ifndef VRL_BENCH_BENCH_FOLDER_H_
#define VRL_BENCH_BENCH_FOLDER_H_

#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vrl::bench {

struct BenchFolder {
  std::string path;
  explicit BenchFolder(const char* name) {
    std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    path = tmpl;
    ::setenv("PYX_BUS_DIR", (path + "/bus").c_str(), 1);
    ::setenv("VRL_LOG_DIR", (path + "/log").c_str(), 1);
  }
  ~BenchFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
};

// Resident and peak memory of a process, in KiB.
inline void ProcessMemory(pid_t pid, long* rss, long* hwm) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) *rss = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) *hwm = std::atol(line.c_str() + 6);
  }
}

}  // namespace vrl::bench

#endif  // VRL_BENCH_BENCH_FOLDER_H_
