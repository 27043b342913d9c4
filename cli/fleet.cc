/*
 * Runs one command against several stations of a plant with a pool of threads and prints the
 * results in the order of selection, whatever order they finish in. RunForEachStation loads and
 * filters the plant, refuses unintended changes to all of it, and hands the selection to Run.
 * There the workers each take the next station, run the command in a session of its own and store
 * the captured output under a mutex, while the calling thread does the printing and watches for
 * the deadline and for signals. On either of these the process ends at once, without waiting for
 * the workers.
 */
#include "cli/fleet.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cli/exports.h"

namespace vrl::cli {
namespace {

using Clock = std::chrono::steady_clock;

// What one station's run left behind.
struct Result {
  // Set when a worker takes the station, so that an abandoned run can tell a call that was under
  // way from one that never began.
  bool started = false;
  // Set together with the output below, under the run's mutex; until then the other fields hold
  // nothing to print.
  bool done = false;
  int exit = 0;
  std::string out, err;  // as the station's session wrote them
  std::string summary;   // text: the station's one line when it printed none
  std::string may_leave;
};

Station ToStation(const PlantStation& p) {
  Station st;
  st.project = p.project;
  st.station = p.name;
  st.ip = p.ip;
  st.domain = p.domain;
  st.number = p.number;
  st.from_plant = true;
  return st;
}

// Drops trailing newlines first, so "a\nb\n" gives "b". Print relies on a station's JSON object
// being the last line of its output.
std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t cut = t.rfind('\n');
  return cut == std::string::npos ? t : t.substr(cut + 1);
}

// Every line of `text` behind `prefix`, unless it begins so already; a
// message of keshctl's keeps its "keshctl: " in front.
void PutPrefixed(FILE* f, const std::string& prefix, const std::string& text) {
  // With prefix "P: ", the line "keshctl: no answer" comes out as "keshctl: P: no answer", and "P:
  // ready" stays as it is.
  static const std::string kOwn = "keshctl: ";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline is still printed, and gains one.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const bool own = line.compare(0, kOwn.size(), kOwn) == 0;
    if (own) line.erase(0, kOwn.size());
    if (line.compare(0, prefix.size(), prefix) != 0) line.insert(0, prefix);
    std::fprintf(f, "%s%s\n", own ? kOwn.c_str() : "", line.c_str());
  }
}

// The station's JSON object of a failure that its command could not print
// itself (a usage error, a missing export, an abandoned call).
Json FailureObject(const std::string& command, const Station& st, const char* error) {
  Json j = Json::MakeObject();
  j.Set("ok", false);
  j.Set("command", command);
  j.Set("station", StationJson(st));
  j.Set("error", error);
  return j;
}

// One use only: construct it, then call Go once. It keeps references to the context and the parent
// session, which must outlive it. The workers touch only their own session and the shared members
// at the end of the class; the parent's output stream is written by the thread that called Go.
class Run {
 public:
  Run(Context& ctx, Session& parent, std::vector<PlantStation> stations, int jobs)
      : ctx_(ctx),
        parent_(parent),
        global_(ctx.global),
        stations_(std::move(stations)),
        results_(stations_.size()),
        jobs_(std::max(1, std::min<int>(jobs, static_cast<int>(stations_.size())))) {
    station_options_ = global_;
    // Both JSON forms ask the station sessions for plain JSON; whether the objects become an array
    // or separate lines is decided in Print.
    station_options_.json = global_.json || global_.json_lines;
    // Progress lines of parallel sessions would mix, so only the run as a whole draws one.
    station_options_.progress = false;
    json_ = station_options_.json;
  }

  // Starts the pool, then prints and polls until the last result is out. Returns the largest exit
  // code of the stations, so 0 only if none has a higher one.
  int Go() {
    // SIGINT and SIGTERM are taken by this thread while the pool works;
    // blocked before the pool starts, its threads inherit the mask.
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &before);
    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (global_.deadline_s > 0) {
      // The conversion goes through a double, so fractions of a second count.
      deadline = start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(global_.deadline_s));
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < jobs_; ++t) pool.emplace_back([this] { Work(); });
    const bool tty = global_.progress && (global_.progress_always || isatty(STDERR_FILENO) == 1);
    const struct timespec no_wait = {0, 0};
    size_t printed = 0;
    while (printed < results_.size()) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        // The wait ends at least every 200 ms, because a blocked signal does not wake the
        // condition variable and has to be polled for; a nearer deadline shortens it.
        auto wake = Clock::now() + std::chrono::milliseconds(200);
        if (deadline && *deadline < wake) wake = *deadline;
        cv_.wait_until(lock, wake, [&] { return results_[printed].done; });
      }
      printed = PrintReady(printed);
      // Tested before the deadline, so a run whose last result has just been printed ends normally
      // even if the time is up.
      if (printed == results_.size()) break;
      if (deadline && Clock::now() >= *deadline) Abandon(printed, kExitDeadline, "deadline");
      // A zero timeout makes this a poll: it takes a pending signal if there is one and returns at
      // once otherwise.
      if (int sig = sigtimedwait(&stop, nullptr, &no_wait); sig > 0) {
        Abandon(printed, kExitSignalBase + sig, "interrupted");
      }
      // The first half second stays quiet, so short runs show no progress line.
      if (tty && Clock::now() - start >= std::chrono::milliseconds(500)) {
        std::fprintf(stderr, "\r\033[K  %zu of %zu stations done", done_.load(), results_.size());
        std::fflush(stderr);
        progress_shown_ = true;
      }
    }
    // Each worker ends by itself once the stations run out, and all results are in by now, so this
    // does not wait on a call.
    for (std::thread& t : pool) t.join();
    // Only after the joins, so that a signal during the run is met by the poll above and not by
    // its default action.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ClearProgress();
    FinishArray();
    int worst = 0;
    for (const Result& r : results_) worst = std::max(worst, r.exit);
    return worst;
  }

 private:
  void Work() {
    // The atomic increment gives each index to one worker. At the end each worker steps past the
    // size once, which is harmless because the index is tested before use.
    for (size_t i = next_++; i < stations_.size(); i = next_++) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        results_[i].started = true;
      }
      // Runs without the mutex; holding it would make the stations take turns and would stall
      // printing.
      Result r = RunOne(ToStation(stations_[i]));
      // The move below replaces the whole entry, including the mark set before the call, so it
      // must be set again.
      r.started = true;
      r.done = true;
      {
        std::lock_guard<std::mutex> lock(mu_);
        results_[i] = std::move(r);
      }
      // Counted after the result is stored, so the progress figure does not run ahead of what can
      // be printed.
      ++done_;
      cv_.notify_all();
    }
  }

  // Turns a usage error, a missing export or a standard exception into a result of this station,
  // since an exception leaving a thread's function would terminate the whole process. Each handler
  // writes a message and a JSON object into the session, so the output is captured like that of a
  // normal run.
  Result RunOne(const Station& st) {
    Result r;
    Session s(station_options_, parent_, st, bus_);
    const std::string& command = global_.command;
    try {
      r.exit = ctx_.action(s);
      if (r.exit != kExitOk && s.outcome()) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", s.outcome()->rc);
        r.summary = s.outcome()->export_name + " failed: " + hex;
        // The name is left off when it is only the hex value again.
        if (s.outcome()->name != hex) r.summary += " " + s.outcome()->name;
      }
    } catch (const UsageError& e) {
      r.exit = kExitUsage;
      std::fprintf(s.err(), "keshctl: %s\n", e.message.c_str());
      Json j = FailureObject(command, st, "usage");
      j.Set("message", e.message);
      s.PrintJson(j);
      r.summary = "usage error: " + e.message;
    } catch (const MissingExport& e) {
      r.exit = kExitFailed;
      std::fprintf(s.err(), "keshctl: the loaded libVRLKESHCtrl.so.1 has no export %s\n",
                   e.name.c_str());
      Json j = FailureObject(command, st, "missing-export");
      j.Set("export", e.name);
      s.PrintJson(j);
      r.summary = "no export " + e.name;
    } catch (const std::exception& e) {
      r.exit = kExitFailed;
      std::fprintf(s.err(), "keshctl: %s\n", e.what());
      Json j = FailureObject(command, st, "internal");
      j.Set("message", std::string(e.what()));
      s.PrintJson(j);
      r.summary = std::string("failed: ") + e.what();
    }
    r.may_leave = s.may_leave();
    // Has to come after the handlers, which still write to the session's streams.
    s.TakeOutput(&r.out, &r.err);
    return r;
  }

  // Prints the results from `from` on that are in, in order; returns the
  // first not printed.
  size_t PrintReady(size_t from) {
    // The finished results are copied under the lock and printed after it is released, so a slow
    // terminal does not hold up the workers. The loop stops at the first gap: with 2, 3 and 5 done
    // and `from` 2, it prints 2 and 3 and returns 4.
    std::vector<Result> ready;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = from; i < results_.size() && results_[i].done; ++i) {
        ready.push_back(results_[i]);
      }
    }
    if (!ready.empty()) ClearProgress();
    for (size_t k = 0; k < ready.size(); ++k) Print(from + k, ready[k]);
    std::fflush(parent_.out());
    std::fflush(stderr);
    return from + ready.size();
  }

  // Prints one station: its messages to standard error first, then its result. In text form the
  // summary stands in only when the station wrote no output of its own.
  void Print(size_t i, const Result& r) {
    const Station st = ToStation(stations_[i]);
    const std::string prefix = StationPrefix(st);
    if (!r.err.empty()) PutPrefixed(stderr, prefix, r.err);
    if (json_) {
      std::string object = LastLine(r.out);
      // Each station must have an entry in the JSON output, so an empty output gets an object
      // saying so.
      if (object.empty()) {
        Json j = FailureObject(global_.command, st, "no-output");
        object = j.Dump();
      }
      if (global_.json_lines) {
        std::fprintf(parent_.out(), "%s\n", object.c_str());
      } else {
        // The separator goes in front of each object, since it is not known whether another will
        // follow; FinishArray supplies the closing bracket.
        std::fprintf(parent_.out(), "%s%s", array_open_ ? ",\n" : "[\n", object.c_str());
        array_open_ = true;
      }
      return;
    }
    if (!r.out.empty()) PutPrefixed(parent_.out(), prefix, r.out);
    if (r.out.empty() && !r.summary.empty()) {
      std::fprintf(parent_.out(), "%s%s\n", prefix.c_str(), r.summary.c_str());
    }
  }

  void FinishArray() {
    if (!json_ || global_.json_lines) return;
    // If no object was printed, the array was never opened, and a complete empty one is written
    // instead.
    std::fputs(array_open_ ? "\n]\n" : "[]\n", parent_.out());
    std::fflush(parent_.out());
  }

  void ClearProgress() {
    if (!progress_shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    progress_shown_ = false;
  }

  // The deadline passed or a signal came: what is in is printed, each
  // station still running or not started is reported as such, and the
  // process ends at once (a running export cannot be cancelled).
  [[noreturn]] void Abandon(size_t printed, int code, const char* error) {
    // Results may have come in since the caller last printed.
    printed = PrintReady(printed);
    ClearProgress();
    const bool deadline = code == kExitDeadline;
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", global_.deadline_s);
    std::fprintf(
        stderr,
        "keshctl: %s; %zu of %zu stations done, the calls still running are "
        "abandoned (a station may have done part of the job)\n",
        deadline ? (std::string("deadline of ") + secs + " s passed").c_str() : "interrupted",
        done_.load(), results_.size());
    std::vector<Result> left;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Also takes in results that are finished but stand behind an unfinished station; they are
      // printed in their place below. A station that finishes after this copy is still reported as
      // running.
      for (size_t i = printed; i < results_.size(); ++i) left.push_back(results_[i]);
    }
    for (size_t k = 0; k < left.size(); ++k) {
      const size_t i = printed + k;
      Result r = left[k];
      if (r.done) {
        Print(i, r);
        continue;
      }
      const Station st = ToStation(stations_[i]);
      Result a;
      a.exit = code;
      Json j = FailureObject(global_.command, st, error);
      if (deadline) j.Set("deadline_s", global_.deadline_s);
      j.Set("started", r.started);
      a.summary =
          r.started ? std::string(deadline ? "deadline passed" : "interrupted") +
                          " while its call was running; abandoned"
                    : std::string("not started (") + (deadline ? "deadline" : "interrupted") + ")";
      if (json_) a.out = j.Dump() + "\n";
      Print(i, a);
    }
    FinishArray();
    std::fflush(parent_.out());
    std::fflush(stderr);
    // Skips destructors, which would otherwise meet threads that are still joinable and terminate
    // the process. It does not flush stdio either, hence the explicit flushes just before.
    _exit(code);
  }

  Context& ctx_;
  Session& parent_;
  const GlobalOptions global_;
  GlobalOptions station_options_;
  bool json_ = false;
  const std::vector<PlantStation> stations_;
  // Guards the entries of results_; its size is fixed at construction and is read without the
  // lock.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Result> results_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> done_{0};
  std::mutex bus_;
  // Must stay below stations_ in this list, as must results_: members are initialised in order of
  // declaration, and both initialisers read the size of stations_.
  const int jobs_;
  // This flag and the next belong to the thread in Go and need no lock.
  bool array_open_ = false;
  bool progress_shown_ = false;
};

// Lists the selection without opening a session for any station. The count is known here, so the
// comma can follow each object but the last.
void PrintSelection(Session& parent, const GlobalOptions& g,
                    const std::vector<PlantStation>& selected) {
  const bool json = g.json || g.json_lines;
  if (json && !g.json_lines) std::fputs("[\n", parent.out());
  for (size_t i = 0; i < selected.size(); ++i) {
    const Station st = ToStation(selected[i]);
    if (json) {
      Json j = Json::MakeObject();
      j.Set("command", g.command);
      j.Set("dry_run", true);
      j.Set("station", StationJson(st));
      std::fprintf(parent.out(), "%s%s", j.Dump().c_str(),
                   g.json_lines || i + 1 == selected.size() ? "\n" : ",\n");
    } else {
      std::fprintf(parent.out(), "%s\n", Describe(st).c_str());
    }
  }
  if (json && !g.json_lines) std::fputs("]\n", parent.out());
  std::fflush(parent.out());
}

}  // namespace

// A command not listed here counts as one that changes stations, so a new reading command has to
// be added to be allowed on a whole plant without --all.
bool IsReadingCommand(const std::string& command) {
  return command == "status get" || command == "status state" || command == "info access-count" ||
         command == "errorlog show";
}

int RunForEachStation(Context& ctx, const StationOptions& o, Session& parent) {
  const std::string& command = ctx.global.command;
  if (o.HasAddressOptions()) {
    throw UsageError{
        "the address options name one station: leave them out when -s selects "
        "several stations or --all is given"};
  }
  std::vector<PlantStation> plant;
  try {
    plant = LoadPlantStations(ctx.PlantPath());
  } catch (const std::exception& e) {
    throw UsageError{e.what()};
  }
  std::vector<PlantStation> selected = SelectStations(plant, o.selection, o.all, ctx.PlantPath());
  // A command that changes stations: a pattern that widens to the whole
  // plant is taken for a typo unless --all says it is meant.
  if (!IsReadingCommand(command) && !o.all && plant.size() > 1 && selected.size() == plant.size()) {
    throw UsageError{"'" + command +
                     "' with this -s would change every station of the plant; "
                     "write --all to mean that (--dry-run lists a selection)"};
  }
  if (o.dry_run) {
    PrintSelection(parent, ctx.global, selected);
    return kExitOk;
  }
  Run run(ctx, parent, std::move(selected), o.jobs > 0 ? o.jobs : kDefaultJobs);
  return run.Go();
}

}  // namespace vrl::cli
