// How keshctl calls an export: on a worker thread, so that the main thread
// can bound the whole command by --deadline, show progress on a terminal, and
// afterwards read back what the library logged and printed for the call.
//
// --deadline: the exports have long fixed time-outs (45 s bus waits, 60 s
// frame waits, 10 min online-load waits) and a connect has none at all, and
// an export cannot be cancelled. When the deadline passes, the main thread
// says so and ends the process with _exit(3) while the worker is still inside
// the export; the kernel then closes the socket and the bus handle. This is
// the honest way: the station may have seen part of the job (for example a
// management status left at offline load), which the message says.
#ifndef VRL_CLI_SESSION_H_
#define VRL_CLI_SESSION_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/station_args.h"
#include "cli/text.h"

namespace vrl::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitDeadline = 3;
// Ended by SIGINT or SIGTERM: 128 + the signal, as shells report it.
inline constexpr int kExitSignalBase = 128;

struct GlobalOptions {
  bool json = false;
  bool json_lines = false;  // a command over several stations: one object per line
  bool verbose = false;
  double deadline_s = 0;  // 0: none
  bool progress = true;   // --no-progress turns it off; off anyway when stderr is no terminal
  bool progress_always = false;  // for tests: show progress on any standard error
  std::string command;           // "status get": named in the deadline report
};

// What the main thread shows while a call runs.
struct Progress {
  enum Kind { kNone, kTransfer, kBusWait, kWait } kind = kNone;
  // kTransfer: local files read by the library under these folders are
  // watched (their read offset through /proc/self/fdinfo).
  std::vector<std::string> watch_dirs;
  // kBusWait, kWait: what is being waited for ("the station's answer on the bus").
  std::string what;
  // The library's own bound of that wait in seconds, shown beside the time
  // waited ("2 s of 45 s"); 0 when it has none.
  int limit_s = 0;

  static Progress None() { return {}; }
  static Progress Transfer(std::vector<std::string> dirs) {
    Progress p;
    p.kind = kTransfer;
    p.watch_dirs = std::move(dirs);
    return p;
  }
  static Progress BusWait(std::string what, int limit_s = 45) {
    Progress p;
    p.kind = kBusWait;
    p.what = std::move(what);
    p.limit_s = limit_s;
    return p;
  }
  static Progress Wait(std::string what, int limit_s = 60) {
    Progress p;
    p.kind = kWait;
    p.what = std::move(what);
    p.limit_s = limit_s;
    return p;
  }
};

// One line the library wrote to its log during a call of this process.
struct LogLine {
  std::string kind;  // "event" or "error" (from the log file's name)
  std::string text;  // the line after time, process and thread (code page 932)
};

class Session {
 public:
  explicit Session(const GlobalOptions& options);
  // The session of one station of a command over several (cli/fleet.h):
  // its output goes to memory (out(), err(), taken by TakeOutput), its calls
  // run on the calling thread (the command's deadline and signals are the
  // parent's), and `station` is the station its command resolves to. A call
  // of a bus export takes `bus` and holds it until the session ends: the
  // library keeps process-wide state for the bus exports.
  Session(const GlobalOptions& options, Session& parent, const Station& station, std::mutex& bus);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const GlobalOptions& options() const { return options_; }
  // The station fixed beforehand (one of several), or null.
  const Station* preset() const { return preset_ ? &*preset_ : nullptr; }
  // Where keshctl's messages go: standard error, or memory (above).
  FILE* err() const { return err_; }
  // Of a session of one of several stations: what it wrote to out() and
  // err(); the streams are closed.
  void TakeOutput(std::string* out, std::string* err);

  // What Fail recorded of the failing call, for a summary line.
  struct Outcome {
    std::string export_name;
    uint32_t rc = 0;
    std::string name;  // of the code
  };
  void SetOutcome(Outcome o) { outcome_ = std::move(o); }
  const std::optional<Outcome>& outcome() const { return outcome_; }

  // Where keshctl's own standard output goes. The process's fd 1 is taken
  // over by a capture file: the station-information exports print their
  // diagnostics to standard output, and they must not mix with tables or
  // JSON.
  FILE* out() const { return out_; }

  // Runs `fn` (one export call) on a worker thread and returns its result.
  // When the deadline passes, reports it and ends the process with exit 3.
  uint32_t Call(const std::string& export_name, const Progress& progress,
                const std::function<uint32_t()>& fn);

  // Of the last call: the error text the library recorded on the calling
  // thread (VRLGetLastError), what it printed to standard output, and what
  // it wrote to its log files.
  const std::optional<std::string>& last_error_text() const { return last_error_text_; }
  const std::string& last_printed() const { return last_printed_; }
  // What the library printed during the calls of this command and was not
  // shown yet (-v shows it call by call); taking it marks it shown.
  std::string TakePrinted() { return std::exchange(unshown_printed_, std::string()); }
  const std::vector<LogLine>& last_log() const { return last_log_; }

  // Seconds since the session started.
  double Elapsed() const;
  // Seconds the last call took.
  double last_call_s() const { return last_call_s_; }

  // The station the command works on, as its JSON object ("station"), for
  // every report of the command, also failures, deadlines and interrupts.
  void SetStation(Json station) { station_ = std::move(station); }
  const Json& station() const { return station_; }

  // For a command that changes the station: what an interrupted or failed
  // call may have left there ("the station may be left in offline load"),
  // and how to read its management status afterwards (a short, bounded
  // read; nullopt when it cannot be read).
  void SetAftermath(std::string may_leave, std::function<std::optional<uint32_t>()> read_status) {
    may_leave_ = std::move(may_leave);
    read_status_ = std::move(read_status);
  }
  // The management status the station was left in, read once after a
  // failure (bounded by a few seconds); nullopt when unknown.
  std::optional<uint32_t> StatusLeft();
  const std::string& may_leave() const { return may_leave_; }

  // One JSON object on standard output (with --json), and the flush.
  void PrintJson(const Json& j);

 private:
  void ShowProgress(const Progress& p, const std::string& export_name,
                    std::chrono::steady_clock::time_point started);
  void ClearProgress();
  [[noreturn]] void DeadlinePassed(const std::string& export_name);
  [[noreturn]] void Interrupted(const std::string& export_name, int sig);
  // Says what the abandoned call may have left, on standard error and in `j`.
  void TellAftermath(Json* j);
  std::string DrainCapture();
  uint32_t CallHere(const std::string& export_name, const std::function<uint32_t()>& fn);

  GlobalOptions options_;
  FILE* out_ = nullptr;
  FILE* err_ = stderr;
  // Of a session of one of several stations.
  Session* parent_ = nullptr;
  std::optional<Station> preset_;
  std::mutex* bus_ = nullptr;
  std::unique_lock<std::mutex> bus_held_;
  char* out_buf_ = nullptr;
  size_t out_len_ = 0;
  char* err_buf_ = nullptr;
  size_t err_len_ = 0;
  std::optional<Outcome> outcome_;
  int capture_fd_ = -1;
  long capture_read_ = 0;
  bool progress_tty_ = false;
  bool progress_shown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<std::string> last_error_text_;
  std::string last_printed_;
  std::string unshown_printed_;
  std::vector<LogLine> last_log_;
  double last_call_s_ = 0;
  Json station_;
  std::string may_leave_;
  std::function<std::optional<uint32_t>()> read_status_;
  std::optional<std::optional<uint32_t>> status_left_;
};

// Human-readable byte count ("4.0 MiB").
std::string FormatBytes(double bytes);

}  // namespace vrl::cli

#endif  // VRL_CLI_SESSION_H_
