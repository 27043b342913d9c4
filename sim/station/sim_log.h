// Where the simulator's own messages go. keshsim writes them to stderr;
// tests collect them. (Frame traces are records: trace_record.h.)
#ifndef VRL_SIM_SIM_LOG_H_
#define VRL_SIM_SIM_LOG_H_

#include <functional>
#include <string>

namespace vrl::sim {

enum class LogLevel { kTrace = 0, kDebug, kInfo, kWarn, kError, kOff };

// Parses "trace", "debug", "info", "warn", "error", "off".
bool ParseLogLevel(const std::string& text, LogLevel* out);
const char* LogLevelName(LogLevel level);

// Called from the simulator's threads, one call per line (without newline).
// Must be safe to call from several threads.
using LogSink = std::function<void(LogLevel level, const std::string& line)>;

// The sink keshsim uses: stderr with a time stamp and level.
LogSink StderrLogSink();

}  // namespace vrl::sim

#endif  // VRL_SIM_SIM_LOG_H_
