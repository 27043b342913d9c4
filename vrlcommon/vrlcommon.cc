// The log and error service. Lines go through spdlog's rotating file sinks
// (thread-safe, size-bounded); everything the service does is fenced so that
// no failure of its own (no folder, full disk, no memory) reaches the caller.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "platform/cp932.h"
#include "vrlcommon.h"

namespace {

constexpr size_t kDefaultMaxBytes = 8u << 20;
constexpr size_t kMinMaxBytes = 16u << 10;  // always room for a whole line
constexpr size_t kDefaultMaxFiles = 3;
constexpr size_t kMaxFiles = 100;
constexpr size_t kMaxTextBytes = 4000;       // longer texts are cut (at a character)
constexpr const char* kDefaultLogName = "vrl";
// A folder that could not be used is tried again after this long, so that a
// log folder that appears (or gets space) later is picked up.
constexpr auto kRetryAfter = std::chrono::seconds(1);

size_t EnvSize(const char* name, size_t fallback, size_t lo, size_t hi) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (errno != 0 || end == v || *end != '\0') return fallback;
  return static_cast<size_t>(std::clamp<unsigned long long>(n, lo, hi));
}

std::string LogDir() {
  if (const char* d = std::getenv("VRL_LOG_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/') return std::string(x) + "/vrl";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found) home = pw.pw_dir;
  }
  if (home && *home) return std::string(home) + "/.local/state/vrl";
  return "/tmp/vrl-log-" + std::to_string(::getuid());
}

// mkdir -p; true when the folder exists at the end.
bool MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string part = dir.substr(0, i);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A log name becomes part of a file name: only a plain name is taken.
bool UsableLogName(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  std::string_view n(name);
  if (n.size() > 64 || n == "." || n == "..") return false;
  return n.find('/') == std::string_view::npos && n.find('\\') == std::string_view::npos;
}

// One line per call: a line break inside a text is written as "\n" / "\r",
// an overlong text is cut at a character boundary. Other bytes pass as they
// are (code page 932 never uses 0x0A or 0x0D inside a character).
void AppendText(std::string& line, const char* text) {
  if (text == nullptr) return;
  std::string_view t(text);
  if (t.size() > kMaxTextBytes) {
    size_t cut = 0;
    vrl::ForEachCharStart(t, [&](size_t i) {
      if (i + vrl::CharLength(t, i) <= kMaxTextBytes) cut = i + vrl::CharLength(t, i);
    });
    t = t.substr(0, cut);
  }
  for (char c : t) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
}

class Service {
 public:
  enum Kind { kEvent, kError };

  void Write(const std::string& log_name, Kind kind, std::string_view line) {
    std::shared_ptr<spdlog::logger> logger = Get(log_name, kind);
    if (logger) logger->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
  }

  void FlushAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [key, slot] : slots_)
      if (slot.logger) slot.logger->flush();
  }

 private:
  struct Slot {
    std::shared_ptr<spdlog::logger> logger;
    std::chrono::steady_clock::time_point failed_at{};
  };

  std::shared_ptr<spdlog::logger> Get(const std::string& log_name, Kind kind) {
    const std::string dir = LogDir();
    const std::string path =
        dir + "/" + log_name + (kind == kEvent ? "_event.log" : "_error.log");
    std::lock_guard<std::mutex> lock(mu_);
    Slot& slot = slots_[path];
    if (slot.logger) return slot.logger;
    auto now = std::chrono::steady_clock::now();
    if (slot.failed_at != std::chrono::steady_clock::time_point{} &&
        now - slot.failed_at < kRetryAfter) {
      return nullptr;
    }
    try {
      if (!MakeDirs(dir)) throw std::runtime_error("no log folder");
      const size_t max_bytes =
          EnvSize("VRL_LOG_MAX_BYTES", kDefaultMaxBytes, kMinMaxBytes, size_t{1} << 40);
      const size_t max_files = EnvSize("VRL_LOG_MAX_FILES", kDefaultMaxFiles, 0, kMaxFiles);
      auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, max_bytes, max_files);
      auto logger = std::make_shared<spdlog::logger>(log_name, std::move(sink));
      // Local time to the millisecond, process id, thread id, then our text.
      logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
          "%Y-%m-%d %H:%M:%S.%e %P %t %v", spdlog::pattern_time_type::local, "\n"));
      logger->set_level(spdlog::level::trace);
      // Every line goes out at once: a host that crashes keeps its log, and
      // lines of several processes sharing the file are not torn.
      logger->flush_on(spdlog::level::trace);
      logger->set_error_handler([](const std::string&) {
        failures.fetch_add(1, std::memory_order_relaxed);
      });
      slot.logger = std::move(logger);
      return slot.logger;
    } catch (...) {
      failures.fetch_add(1, std::memory_order_relaxed);
      slot.failed_at = now;
      return nullptr;
    }
  }

 public:
  static inline std::atomic<uint64_t> failures{0};

 private:
  std::mutex mu_;
  std::map<std::string, Slot> slots_;
};

// Never destroyed: a thread that logs while the process exits must not meet
// a service that static destruction has already taken apart.
Service& TheService() {
  static Service* service = new Service;
  return *service;
}

struct ThreadContext {
  std::string log_name = kDefaultLogName;
  uint32_t module = 0;
  bool has_error = false;
  uint32_t error_module = 0;
  uint32_t error_code = 0;
  std::string error_text;
};
thread_local ThreadContext t_context;

std::string Hex(uint32_t v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", width, v);
  return buf;
}

}  // namespace

extern "C" {

VRLCOMMON_API int32_t VRLInitLog2(const char* logName, uint32_t moduleId) {
  try {
    if (UsableLogName(logName)) t_context.log_name = logName;
    t_context.module = moduleId;
  } catch (...) {
  }
  return 0;
}

VRLCOMMON_API int32_t VRLPutEventLog(const char* prefix, uint32_t eventClass, const char* text) {
  try {
    std::string line = Hex(eventClass, 4) + " ";
    AppendText(line, prefix);
    AppendText(line, text);
    TheService().Write(t_context.log_name, Service::kEvent, line);
  } catch (...) {
    Service::failures.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

VRLCOMMON_API int32_t VRLSetError(uint32_t moduleId, uint32_t errorCode, const char* text) {
  try {
    t_context.has_error = true;
    t_context.error_module = moduleId;
    t_context.error_code = errorCode;
    t_context.error_text.clear();
    AppendText(t_context.error_text, text);
  } catch (...) {
    Service::failures.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

VRLCOMMON_API int32_t VRLPutErrorLog(const char* moduleFileName) {
  try {
    std::string line;
    if (t_context.has_error) {
      line = Hex(t_context.error_module, 4) + " " + Hex(t_context.error_code, 8) + " ";
    } else {
      line = "---- -------- ";
    }
    AppendText(line, moduleFileName);
    line += ": ";
    if (t_context.has_error) line += t_context.error_text;
    TheService().Write(t_context.log_name, Service::kError, line);
  } catch (...) {
    Service::failures.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

VRLCOMMON_API int32_t VRLGetLastError(uint32_t* moduleId, uint32_t* errorCode, char* text,
                                      int32_t capacity) {
  const ThreadContext& c = t_context;
  if (!c.has_error) {
    if (text && capacity > 0) text[0] = '\0';
    return -1;
  }
  if (moduleId) *moduleId = c.error_module;
  if (errorCode) *errorCode = c.error_code;
  if (text && capacity > 0) {
    // Cut at a character boundary: half a double-byte character would
    // swallow the terminator's meaning for a code page 932 reader.
    std::string_view t(c.error_text);
    const size_t room = static_cast<size_t>(capacity - 1);
    size_t n = t.size();
    if (n > room) {
      n = 0;
      vrl::ForEachCharStart(t, [&](size_t i) {
        if (i + vrl::CharLength(t, i) <= room) n = i + vrl::CharLength(t, i);
      });
    }
    std::memcpy(text, t.data(), n);
    text[n] = '\0';
  }
  return 0;
}

VRLCOMMON_API int32_t VRLGetLogDirectory(char* buffer, int32_t capacity) {
  try {
    std::string dir = LogDir();
    if (!buffer || capacity <= 0 || dir.size() + 1 > static_cast<size_t>(capacity)) return -1;
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return 0;
  } catch (...) {
    return -1;
  }
}

VRLCOMMON_API int32_t VRLFlushLog(void) {
  try {
    TheService().FlushAll();
  } catch (...) {
  }
  return 0;
}

VRLCOMMON_API uint64_t VRLGetLogFailures(void) {
  return Service::failures.load(std::memory_order_relaxed);
}

}  // extern "C"
