// First cut of the log service: plain appends under one lock. Rotation and
// the per-file size bound come with the full service.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "vrlcommon.h"

namespace {

std::mutex g_mu;
std::string g_name = "vrl";

struct LastError {
  bool set = false;
  uint32_t module = 0, code = 0;
  std::string text;
};
thread_local LastError t_last;

std::string LogDir() {
  if (const char* d = std::getenv("VRL_LOG_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) return std::string(x) + "/vrl";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/state/vrl";
  return "/tmp/vrl-log";
}

void Append(const char* kind, const std::string& line) {
  try {
    std::lock_guard<std::mutex> lock(g_mu);
    std::string dir = LogDir();
    ::mkdir(dir.c_str(), 0700);
    std::string path = dir + "/" + g_name + "_" + kind + ".log";
    if (FILE* f = std::fopen(path.c_str(), "ae")) {
      std::fwrite(line.data(), 1, line.size(), f);
      std::fclose(f);
    }
  } catch (...) {
  }
}

std::string Stamp() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld %d %ld ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000,
                static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)));
  return buf;
}

}  // namespace

extern "C" {

VRLCOMMON_API int32_t VRLInitLog2(const char* logName, uint32_t) {
  if (logName && *logName && std::strchr(logName, '/') == nullptr) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_name = logName;
  }
  return 0;
}

VRLCOMMON_API int32_t VRLPutEventLog(const char* prefix, uint32_t eventClass, const char* text) {
  char cls[16];
  std::snprintf(cls, sizeof cls, "%x ", eventClass);
  Append("event", Stamp() + cls + (prefix ? prefix : "") + (text ? text : "") + "\n");
  return 0;
}

VRLCOMMON_API int32_t VRLSetError(uint32_t moduleId, uint32_t errorCode, const char* text) {
  try {
    t_last.set = true;
    t_last.module = moduleId;
    t_last.code = errorCode;
    t_last.text = text ? text : "";
  } catch (...) {
  }
  char head[32];
  std::snprintf(head, sizeof head, "%x %08x ", moduleId, errorCode);
  Append("error", Stamp() + head + (text ? text : "") + "\n");
  return 0;
}

VRLCOMMON_API int32_t VRLPutErrorLog(const char* moduleFileName) {
  Append("error", Stamp() + "module " + (moduleFileName ? moduleFileName : "") + "\n");
  return 0;
}

VRLCOMMON_API int32_t VRLGetLastError(uint32_t* moduleId, uint32_t* errorCode, char* text,
                                      int32_t capacity) {
  if (!t_last.set) return -1;
  if (moduleId) *moduleId = t_last.module;
  if (errorCode) *errorCode = t_last.code;
  if (text && capacity > 0) {
    size_t n = std::min(t_last.text.size(), static_cast<size_t>(capacity - 1));
    std::memcpy(text, t_last.text.data(), n);
    text[n] = '\0';
  }
  return 0;
}

VRLCOMMON_API int32_t VRLGetLogDirectory(char* buffer, int32_t capacity) {
  std::string dir = LogDir();
  if (!buffer || capacity <= 0 || dir.size() + 1 > static_cast<size_t>(capacity)) return -1;
  std::memcpy(buffer, dir.c_str(), dir.size() + 1);
  return 0;
}

VRLCOMMON_API int32_t VRLFlushLog(void) { return 0; }

}  // extern "C"
