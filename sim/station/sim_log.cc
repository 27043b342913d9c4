/*
 * Maps log levels to their names and back through one table, and provides a sink that writes each
 * line to stderr with local time and level.
 */
#include "sim/station/sim_log.h"

#include <time.h>

#include <cstdio>
#include <mutex>

namespace vrl::sim {
namespace {

struct Name {
  LogLevel level;
  const char* name;
};
constexpr Name kNames[] = {{LogLevel::kTrace, "trace"}, {LogLevel::kDebug, "debug"},
                           {LogLevel::kInfo, "info"},   {LogLevel::kWarn, "warn"},
                           {LogLevel::kError, "error"}, {LogLevel::kOff, "off"}};

std::mutex g_out_mu;  // keeps lines of several threads whole

}  // namespace

bool ParseLogLevel(const std::string& text, LogLevel* out) {
  for (const Name& n : kNames) {
    if (text == n.name) {
      *out = n.level;
      return true;
    }
  }
  // Only exact lower-case names match; on failure *out keeps its old value.
  return false;
}

const char* LogLevelName(LogLevel level) {
  for (const Name& n : kNames) {
    if (n.level == level) return n.name;
  }
  return "?";
}

LogSink StderrLogSink() {
  return [](LogLevel level, const std::string& line) {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    ::localtime_r(&ts.tv_sec, &tm);
    std::lock_guard<std::mutex> lock(g_out_mu);
    // The nanoseconds are cut to whole milliseconds, so 45,999,999 prints as 045. The clock was
    // read before the lock was taken, so lines of competing threads can come out slightly out of
    // time order.
    std::fprintf(stderr, "%02d:%02d:%02d.%03ld keshsim %s: %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec,
                 ts.tv_nsec / 1000000, LogLevelName(level), line.c_str());
    std::fflush(stderr);
  };
}

}  // namespace vrl::sim
