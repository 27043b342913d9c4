#include "cli/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "cli/text.h"
#include "vrlcommon.h"

namespace vrl::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::string LogDirectory() {
  char buf[4096];
  if (VRLGetLogDirectory(buf, sizeof buf) != 0) return {};
  return buf;
}

// Sizes of the log files now, so that the lines of one call can be read
// afterwards from where each file stood.
std::map<std::string, off_t> SnapshotLogs(const std::string& dir) {
  std::map<std::string, off_t> sizes;
  if (dir.empty()) return sizes;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return sizes;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    struct stat st;
    if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) sizes[name] = st.st_size;
  }
  closedir(d);
  return sizes;
}

// Lines of this process appended to the log files since `before`. A line is
// "date time pid tid rest"; lines of other processes (keshsim, another
// keshctl) sharing the folder are left out.
std::vector<LogLine> ReadNewLogLines(const std::string& dir,
                                     const std::map<std::string, off_t>& before) {
  std::vector<LogLine> lines;
  if (dir.empty()) return lines;
  const std::string pid = std::to_string(getpid());
  for (const auto& [name, size] : SnapshotLogs(dir)) {
    auto it = before.find(name);
    off_t from = it == before.end() ? 0 : it->second;
    if (size < from) from = 0;  // rotated meanwhile: the new file holds our lines
    if (size == from) continue;
    int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // Bounded: a call writes a few lines; a huge growth is someone else's.
    constexpr off_t kMax = 1 << 20;
    off_t len = std::min(size - from, kMax);
    std::string data(static_cast<size_t>(len), '\0');
    ssize_t got = pread(fd, data.data(), data.size(), from);
    close(fd);
    if (got <= 0) continue;
    data.resize(static_cast<size_t>(got));
    std::string kind = name.find("error") != std::string::npos ? "error" : "event";
    size_t pos = 0;
    while (pos < data.size()) {
      size_t end = data.find('\n', pos);
      if (end == std::string::npos) end = data.size();
      std::string line = data.substr(pos, end - pos);
      pos = end + 1;
      // Split off date, time, pid and tid.
      size_t cut = 0;
      std::string fields[4];
      bool ok = true;
      for (auto& field : fields) {
        size_t sp = line.find(' ', cut);
        if (sp == std::string::npos) {
          ok = false;
          break;
        }
        field = line.substr(cut, sp - cut);
        cut = sp + 1;
      }
      if (!ok || fields[2] != pid) continue;
      lines.push_back({kind, line.substr(cut)});
    }
  }
  return lines;
}

// Read offsets of the files the library has open under the watched folders.
struct OpenFile {
  std::string path;
  long long pos = 0;
  long long size = 0;
};

std::vector<OpenFile> WatchedOpenFiles(const std::vector<std::string>& dirs) {
  std::vector<OpenFile> files;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return files;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string fd_path = std::string("/proc/self/fd/") + e->d_name;
    char target[PATH_MAX];
    ssize_t n = readlink(fd_path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    std::string path = target;
    bool watched = false;
    for (const auto& dir : dirs) {
      if (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
          path[dir.size()] == '/') {
        watched = true;
      }
    }
    if (!watched) continue;
    struct stat st;
    if (stat(fd_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    OpenFile f;
    f.path = path;
    f.size = st.st_size;
    std::string info_path = std::string("/proc/self/fdinfo/") + e->d_name;
    if (FILE* info = std::fopen(info_path.c_str(), "re")) {
      char line[128];
      while (std::fgets(line, sizeof line, info)) {
        if (std::strncmp(line, "pos:", 4) == 0) f.pos = std::atoll(line + 4);
      }
      std::fclose(info);
    }
    files.push_back(f);
  }
  closedir(d);
  return files;
}

}  // namespace

std::string FormatBytes(double bytes) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB"};
  int u = 0;
  while (bytes >= 1024 && u < 3) {
    bytes /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[u]);
  return buf;
}

Session::Session(const GlobalOptions& options) : options_(options), start_(Clock::now()) {
  if (options_.deadline_s > 0) {
    deadline_ = start_ + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(options_.deadline_s));
  }
  progress_tty_ = options_.progress && (options_.progress_always || isatty(STDERR_FILENO) == 1);
  std::fflush(stdout);
  int own = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (own >= 0) out_ = fdopen(own, "w");
  if (out_ == nullptr) {
    out_ = stdout;  // no spare descriptor: share fd 1, without the capture
    return;
  }
  capture_fd_ = memfd_create("keshctl-stdout", MFD_CLOEXEC);
  if (capture_fd_ >= 0) dup2(capture_fd_, STDOUT_FILENO);
}

Session::Session(const GlobalOptions& options, Session& parent, const Station& station,
                 std::mutex& bus)
    : options_(options), parent_(&parent), preset_(station), bus_(&bus), start_(Clock::now()) {
  out_ = open_memstream(&out_buf_, &out_len_);
  err_ = open_memstream(&err_buf_, &err_len_);
  if (out_ == nullptr || err_ == nullptr) throw std::bad_alloc();
}

void Session::TakeOutput(std::string* out, std::string* err) {
  if (parent_ == nullptr) return;
  if (out_) std::fclose(out_);
  if (err_) std::fclose(err_);
  out_ = err_ = nullptr;
  out->assign(out_buf_ ? out_buf_ : "", out_len_);
  err->assign(err_buf_ ? err_buf_ : "", err_len_);
}

Session::~Session() {
  if (parent_ != nullptr) {
    if (out_) std::fclose(out_);
    if (err_) std::fclose(err_);
    std::free(out_buf_);
    std::free(err_buf_);
    return;
  }
  std::fflush(stdout);
  if (out_ && out_ != stdout) {
    std::fflush(out_);
    // Give fd 1 back to where it pointed before the session.
    if (capture_fd_ >= 0) dup2(fileno(out_), STDOUT_FILENO);
    std::fclose(out_);
  }
  if (capture_fd_ >= 0) close(capture_fd_);
}

double Session::Elapsed() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

std::string Session::DrainCapture() {
  std::fflush(stdout);
  if (capture_fd_ < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = pread(capture_fd_, buf, sizeof buf, capture_read_);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    capture_read_ += n;
    if (text.size() > (1u << 20)) break;
  }
  return text;
}

void Session::ClearProgress() {
  if (progress_shown_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    progress_shown_ = false;
  }
}

void Session::ShowProgress(const Progress& p, const std::string& export_name,
                           Clock::time_point started) {
  if (!progress_tty_ || p.kind == Progress::kNone) return;
  double secs = std::chrono::duration<double>(Clock::now() - started).count();
  std::string line;
  if (p.kind == Progress::kTransfer) {
    auto files = WatchedOpenFiles(p.watch_dirs);
    if (!files.empty()) {
      const OpenFile& f = files.front();
      std::string name = f.path.substr(f.path.find_last_of('/') + 1);
      double rate = secs > 0 ? static_cast<double>(f.pos) / secs : 0;
      char pct[16] = "";
      if (f.size > 0)
        std::snprintf(pct, sizeof pct, " %3d%%", static_cast<int>(f.pos * 100 / f.size));
      line = "  sending " + name + ": " + FormatBytes(static_cast<double>(f.pos)) + " of " +
             FormatBytes(static_cast<double>(f.size)) + pct + ", " + FormatBytes(rate) + "/s";
    } else if (secs >= 1.0) {
      line =
          p.what.empty()
              ? "  " + export_name + ": working, " + std::to_string(static_cast<int>(secs)) + " s"
              : "  waiting for " + p.what + ": " + std::to_string(static_cast<int>(secs)) + " s";
      if (!p.what.empty() && p.limit_s > 0) line += " of " + std::to_string(p.limit_s) + " s";
    }
  } else if (secs >= 0.5) {
    line = "  waiting for " + p.what + ": " + std::to_string(static_cast<int>(secs)) + " s";
    if (p.limit_s > 0) line += " of " + std::to_string(p.limit_s) + " s";
  }
  if (line.empty()) return;
  std::fputs(("\r\033[K" + Utf8ToLocale(line)).c_str(), stderr);
  std::fflush(stderr);
  progress_shown_ = true;
}

void Session::PrintJson(const Json& j) {
  if (options_.json) std::fprintf(out_, "%s\n", j.Dump().c_str());
  std::fflush(out_);
}

std::optional<uint32_t> Session::StatusLeft() {
  if (status_left_) return *status_left_;
  status_left_ = std::optional<uint32_t>();
  if (!read_status_) return std::nullopt;
  // The read runs on a thread of its own and is abandoned after a few
  // seconds: a silent station must not hold the report for the library's 60 s.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<uint32_t> status;
  };
  auto shared = std::make_shared<Shared>();
  auto read = read_status_;
  std::thread([shared, read] {
    std::optional<uint32_t> v = read();
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->status = v;
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mu);
  shared->cv.wait_for(lock, std::chrono::seconds(3), [&] { return shared->done; });
  if (shared->done) status_left_ = shared->status;
  return *status_left_;
}

void Session::TellAftermath(Json* j) {
  if (!may_leave_.empty()) {
    std::fprintf(stderr, "  %s\n", Utf8ToLocale(may_leave_).c_str());
    j->Set("may_have_left", may_leave_);
  }
  if (read_status_) {
    std::optional<uint32_t> st = StatusLeft();
    if (st) {
      std::fprintf(stderr, "  the station's management status is now %u\n", *st);
      j->Set("status_after", *st);
    } else {
      std::fprintf(stderr, "  the station's management status could not be read\n");
      j->Set("status_after", Json());
    }
  }
}

void Session::DeadlinePassed(const std::string& export_name) {
  ClearProgress();
  char secs[32];
  std::snprintf(secs, sizeof secs, "%g", options_.deadline_s);
  std::fprintf(stderr,
               "keshctl: deadline of %s s passed while %s was running; the call cannot be "
               "cancelled and is abandoned (the station may have done part of the job)\n",
               secs, export_name.c_str());
  Json j = Json::MakeObject();
  j.Set("ok", false);
  if (!options_.command.empty()) j.Set("command", options_.command);
  if (station_.IsObject()) j.Set("station", station_);
  j.Set("export", export_name);
  j.Set("error", "deadline");
  j.Set("deadline_s", options_.deadline_s);
  TellAftermath(&j);
  PrintJson(j);
  std::fflush(stderr);
  _exit(kExitDeadline);
}

void Session::Interrupted(const std::string& export_name, int sig) {
  ClearProgress();
  const char* name = sig == SIGINT ? "SIGINT" : "SIGTERM";
  std::fprintf(stderr,
               "keshctl: interrupted (%s) while %s was running; the call cannot be cancelled "
               "and is abandoned (the station may have done part of the job)\n",
               name, export_name.c_str());
  Json j = Json::MakeObject();
  j.Set("ok", false);
  if (!options_.command.empty()) j.Set("command", options_.command);
  if (station_.IsObject()) j.Set("station", station_);
  j.Set("export", export_name);
  j.Set("error", "interrupted");
  j.Set("signal", name);
  TellAftermath(&j);
  PrintJson(j);
  std::fflush(stderr);
  _exit(kExitSignalBase + sig);
}

namespace {

// The exports that work over the bus, with state of the library's that is
// process-wide (request counters, the bus handle, the information cursor).
bool UsesBus(const std::string& export_name) {
  static const char* const kBus[] = {
      "VRLStartKESH",           "VRLAsyncStartKESH",       "VRLStopKESH",
      "VRLAsyncStopKESH",       "VRLGetKeshInfOption",     "VRLGetKeshInfFieldTitle",
      "VRLOpenKeshInf",         "VRLGetKeshInf",           "VRLCloseKeshInf",
      "VRLGetKeshErrorLog",     "VRLGetKeshErrorDetails",  "VRLKESHOnlineLoadUCA",
      "VRLKESHOnlineUnLoadUCA", "VRLKESHSimOnlineLoadUCA", "VRLKESHSimOnlineUnLoadUCA"};
  for (const char* b : kBus) {
    if (export_name == b) return true;
  }
  return false;
}

}  // namespace

// A call of one station of several: on this thread, which the command's pool
// gave it; the parent bounds and interrupts the whole command.
uint32_t Session::CallHere(const std::string& export_name, const std::function<uint32_t()>& fn) {
  if (UsesBus(export_name) && !bus_held_.owns_lock()) bus_held_ = std::unique_lock(*bus_);
  // The service keeps the last error per thread, and this thread served
  // other stations before: a record of none (module 0, code 0) first, so
  // that an error read afterwards is this call's.
  VRLSetError(0, 0, "");
  const auto started = Clock::now();
  const uint32_t rc = fn();
  char text[1024];
  uint32_t module = 0, code = 0;
  if (VRLGetLastError(&module, &code, text, sizeof text) == 0 && (module != 0 || code != 0)) {
    last_error_text_ = std::string(text);
  } else {
    last_error_text_.reset();
  }
  last_call_s_ = std::chrono::duration<double>(Clock::now() - started).count();
  // Only the bus exports print, and they run one station at a time.
  last_printed_ = bus_held_.owns_lock() ? parent_->DrainCapture() : std::string();
  last_log_.clear();
  if (options_.verbose) {
    std::fprintf(err_, "  %s = 0x%08x\n", export_name.c_str(), rc);
  }
  return rc;
}

uint32_t Session::Call(const std::string& export_name, const Progress& progress,
                       const std::function<uint32_t()>& fn) {
  if (parent_ != nullptr) return CallHere(export_name, fn);
  if (deadline_ && Clock::now() >= *deadline_) DeadlinePassed(export_name);
  // While a call runs, Ctrl-C and SIGTERM are taken by the waiting main
  // thread (sigtimedwait below), so that an interrupted command can say what
  // it may have left; blocked before the worker starts, the worker inherits
  // the mask. Outside calls (reading standard input, printing) they act as
  // usual.
  sigset_t stop, mask_before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &mask_before);
  const struct timespec no_wait = {0, 0};
  const std::string log_dir = LogDirectory();
  const auto before = SnapshotLogs(log_dir);
  DrainCapture();  // anything printed before this call is not its output

  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    uint32_t rc = 0;
    std::optional<std::string> error_text;
  };
  auto shared = std::make_shared<Shared>();
  // The worker keeps `shared` alive itself: after a deadline the main thread
  // leaves through _exit while the worker may still be inside the export.
  std::thread worker([shared, fn] {
    uint32_t rc = fn();
    // The service records the last error per thread: read it on this one.
    char text[1024];
    std::optional<std::string> error_text;
    uint32_t module = 0, code = 0;
    if (VRLGetLastError(&module, &code, text, sizeof text) == 0) error_text = std::string(text);
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->rc = rc;
    shared->error_text = std::move(error_text);
    shared->done = true;
    shared->cv.notify_all();
  });

  const auto started = Clock::now();
  {
    std::unique_lock<std::mutex> lock(shared->mu);
    while (!shared->done) {
      auto wake = Clock::now() + std::chrono::milliseconds(200);
      if (deadline_ && *deadline_ < wake) wake = *deadline_;
      shared->cv.wait_until(lock, wake, [&] { return shared->done; });
      if (shared->done) break;
      if (deadline_ && Clock::now() >= *deadline_) {
        lock.unlock();
        worker.detach();
        DeadlinePassed(export_name);
      }
      if (int sig = sigtimedwait(&stop, nullptr, &no_wait); sig > 0) {
        lock.unlock();
        worker.detach();
        Interrupted(export_name, sig);
      }
      lock.unlock();
      ShowProgress(progress, export_name, started);
      lock.lock();
    }
  }
  worker.join();
  // A signal that came as the call ended is still the user's: it acts now.
  pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  last_call_s_ = std::chrono::duration<double>(Clock::now() - started).count();
  ClearProgress();
  last_error_text_ = shared->error_text;
  last_printed_ = DrainCapture();
  if (!options_.verbose) unshown_printed_ += last_printed_;
  last_log_ = ReadNewLogLines(log_dir, before);
  if (options_.verbose) {
    for (const auto& l : last_log_) {
      std::fprintf(stderr, "  log %s: %s\n", l.kind.c_str(), Cp932ToLocale(l.text).c_str());
    }
    size_t pos = 0;
    while (pos < last_printed_.size()) {
      size_t end = last_printed_.find('\n', pos);
      if (end == std::string::npos) end = last_printed_.size();
      if (end > pos) {
        std::fprintf(stderr, "  printed: %s\n",
                     Cp932ToLocale(last_printed_.substr(pos, end - pos)).c_str());
      }
      pos = end + 1;
    }
    std::fprintf(stderr, "  %s = 0x%08x\n", export_name.c_str(), shared->rc);
  }
  return shared->rc;
}

}  // namespace vrl::cli
