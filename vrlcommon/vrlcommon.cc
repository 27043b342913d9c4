// The log and error service. Each line is formatted into a buffer on the
// caller's stack and handed to the kernel with one write(2) on an O_APPEND
// descriptor: the line is in the file when the call returns (a host that
// crashes keeps it) and lines of several threads or processes never
// interleave. Everything the service does is fenced so that no failure of
// its own (no folder, full disk, no memory) reaches the caller.
//
// The service sits on the path of every export (a call line and usually a
// finish line per call), so the common path makes no heap allocation and no
// system call besides the write: the process and thread ids are written
// once per thread (again after fork), the local-time text is made once per
// second per thread, and the file is found through a per-thread cache of
// the last folder and log name. The folder is looked up in the environment
// again only when the environment has changed (log_host::EnvStamp) or the
// second has, so that a VRL_LOG_DIR set or changed at run time is followed
// from the next line on.
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/cp932.h"
#include "vrlcommon/log_host.h"
#include "vrlcommon.h"

namespace {

constexpr size_t kDefaultMaxBytes = 8u << 20;
constexpr size_t kMinMaxBytes = 16u << 10;  // always room for a whole line
constexpr size_t kDefaultMaxFiles = 3;
constexpr size_t kMaxFiles = 100;
constexpr size_t kMaxTextBytes = 4000;  // longer texts are cut (at a character)
constexpr size_t kMaxLogName = 64;
// A folder or file that could not be used is tried again after this long,
// so that a log folder that appears (or gets space) later is picked up.
constexpr auto kRetryAfter = std::chrono::seconds(1);

std::atomic<uint64_t> g_failures{0};
void CountFailure() { g_failures.fetch_add(1, std::memory_order_relaxed); }

size_t EnvSize(const char* name, size_t fallback, size_t lo, size_t hi) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (errno != 0 || end == v || *end != '\0') return fallback;
  return static_cast<size_t>(std::clamp<unsigned long long>(n, lo, hi));
}

// The log folder as a base and a fixed suffix, so that the per-call check
// "is it still the folder of my cached file?" needs no string building.
struct DirSpec {
  const char* base;
  const char* suffix;
};

const std::string& HostLogDir() {
  static const std::string dir = vrl::log_host::DefaultLogDir();
  return dir;
}

DirSpec CurrentDir() {
  if (const char* d = std::getenv("VRL_LOG_DIR"); d && *d) return {d, ""};
#ifndef _WIN32
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/') return {x, "/vrl"};
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return {home, "/.local/state/vrl"};
#endif
  return {HostLogDir().c_str(), ""};
}

std::string ToString(DirSpec d) { return std::string(d.base) + d.suffix; }

bool SameDir(const std::string& cached, DirSpec d) {
  const size_t nb = std::strlen(d.base), ns = std::strlen(d.suffix);
  return cached.size() == nb + ns && std::memcmp(cached.data(), d.base, nb) == 0 &&
         std::memcmp(cached.data() + nb, d.suffix, ns) == 0;
}

using vrl::log_host::MakeDirs;

// A log name becomes part of a file name: only a plain name is taken.
bool UsableLogName(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  std::string_view n(name);
  if (n.size() > kMaxLogName || n == "." || n == "..") return false;
  return n.find('/') == std::string_view::npos && n.find('\\') == std::string_view::npos;
}

// The part of a text that is written: at most kMaxTextBytes, never half a
// double-byte character.
std::string_view CutText(const char* text) {
  if (text == nullptr) return {};
  const size_t len = ::strnlen(text, kMaxTextBytes + 1);
  std::string_view t(text, len);
  if (len <= kMaxTextBytes) return t;
  size_t cut = 0;
  vrl::ForEachCharStart(t, [&](size_t i) {
    if (i + vrl::CharLength(t, i) <= kMaxTextBytes) cut = i + vrl::CharLength(t, i);
  });
  return t.substr(0, cut);
}

// Room a text needs once escaped: a line break becomes two bytes.
size_t EscapedBound(std::string_view t) { return 2 * t.size(); }

// One line per call: a line break inside a text is written as "\n" / "\r".
// Other bytes pass as they are (code page 932 never uses 0x0A or 0x0D inside
// a character). Returns the end of what was written.
char* PutEscapedByte(char* out, char c) {
  if (c == '\n' || c == '\r') {
    *out++ = '\\';
    *out++ = c == '\n' ? 'n' : 'r';
  } else {
    *out++ = c;
  }
  return out;
}

char* PutEscaped(char* out, std::string_view t) {
  const char* p = t.data();
  size_t n = t.size();
#ifdef __SSE2__
  // Sixteen bytes at a time while none is below 0x0E (a signed compare:
  // bytes from 0x80 up, double-byte characters, take the byte path too).
  const __m128i below = _mm_set1_epi8(0x0E);
  while (n >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(_mm_cmplt_epi8(v, below)) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      out += 16;
    } else {
      for (int i = 0; i < 16; ++i) out = PutEscapedByte(out, p[i]);
    }
    p += 16;
    n -= 16;
  }
  // The last bytes: the sixteen that end with them, already looked at in
  // part, tell whether they can be copied as they are.
  if (n > 0 && t.size() >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, below)));
    if ((mask >> (16 - n)) == 0) {
      std::memcpy(out, p, n);
      return out + n;
    }
  }
#endif
  for (; n > 0; --n) out = PutEscapedByte(out, *p++);
  return out;
}

char* PutBytes(char* out, std::string_view s) {
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

char* PutDecimal(char* out, uint64_t v) {
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = tmp[--n];
  return out;
}

// Lower-case hex, at least `width` digits (like "%0*x").
char* PutHex(char* out, uint32_t v, int width) {
  char tmp[8];
  int n = 0;
  do {
    tmp[n++] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n < width) tmp[n++] = '0';
  while (n > 0) *out++ = tmp[--n];
  return out;
}

// ---------------------------------------------------------------------------
// Process and thread identity. glibc no longer caches the process id, and a
// getpid per line is a system call on the hot path; fork is the one way it
// changes under us, so the child resets both (the child's only thread is the
// one that forked, and it has a new thread id).

std::atomic<long> g_pid{0};

long Pid() {
  long p = g_pid.load(std::memory_order_relaxed);
  if (p == 0) {
    p = vrl::log_host::ProcessId();
    g_pid.store(p, std::memory_order_relaxed);
  }
  return p;
}

class Sink;

struct ThreadContext {
  char log_name[kMaxLogName + 1] = "vrl";
  unsigned name_generation = 0;  // counts the changes of log_name
  uint32_t module = 0;
  bool has_error = false;
  uint32_t error_module = 0;
  uint32_t error_code = 0;
  std::string error_text;  // escaped and cut already
};

// The sink this thread wrote to last, per kind: found again without a lock
// as long as folder and log name are the same.
struct SinkCache {
  unsigned dir_generation = 0;
  unsigned name_generation = 0;
  Sink* sink = nullptr;
};

// Everything a thread keeps between its lines, in one variable: each use of
// a thread-local variable of a shared library costs a lookup.
struct ThreadState {
  ThreadContext context;
  // The local-time text "YYYY-MM-DD hh:mm:ss" of the last second this thread
  // logged in; localtime_r is dear (and takes a process-wide lock in libc),
  // the milliseconds are added per line.
  int64_t time_second = -1;
  char time_text[20];  // 19 characters, then a terminator
  // " <pid> <tid> " as written after the time; empty until the first line.
  char ids[48];
  size_t ids_len = 0;
  // The log folder as the environment named it at the stamp.
  vrl::log_host::EnvStamp env;
  int64_t env_second = -1;
  std::string dir;
  unsigned dir_generation = 0;  // counts the changes of dir
  SinkCache sinks[2];
};
thread_local ThreadState t_state;

// The calling thread's state, looked up once per call: with the address in
// hand the compiler does not look the thread's block up again at each use.
__attribute__((noinline)) ThreadState& State() { return t_state; }

// The slow parts of a line's head, once per second and once per thread;
// out of line, so that the line itself stays in one function (each
// function that touches t_state looks the thread's block up again).
__attribute__((noinline)) void MakeTimeText(ThreadState& ts, int64_t seconds) {
  struct tm tm;
  if (!vrl::log_host::LocalTime(seconds, &tm)) std::memset(&tm, 0, sizeof tm);
  char* p = ts.time_text;
  auto two = [&p](int v) {
    *p++ = static_cast<char>('0' + (v / 10) % 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  const int year = std::clamp(tm.tm_year + 1900, 0, 9999);
  two(year / 100);
  two(year % 100);
  *p++ = '-';
  two(tm.tm_mon + 1);
  *p++ = '-';
  two(tm.tm_mday);
  *p++ = ' ';
  two(tm.tm_hour);
  *p++ = ':';
  two(tm.tm_min);
  *p++ = ':';
  two(tm.tm_sec);
  *p = '\0';
  ts.time_second = seconds;
}

__attribute__((noinline)) void MakeIds(ThreadState& ts) {
  char* p = ts.ids;
  *p++ = ' ';
  p = PutDecimal(p, static_cast<uint64_t>(Pid()));
  *p++ = ' ';
  p = PutDecimal(p, static_cast<uint64_t>(vrl::log_host::ThreadId()));
  *p++ = ' ';
  ts.ids_len = static_cast<size_t>(p - ts.ids);
}

// "YYYY-MM-DD hh:mm:ss.mmm <pid> <tid> "
constexpr size_t kHeadBound = 24 + 21 + 21;
__attribute__((always_inline)) inline char* PutHead(ThreadState& ts, char* out, int64_t seconds,
                                                    int millis) {
  if (seconds != ts.time_second) MakeTimeText(ts, seconds);
  if (ts.ids_len == 0) MakeIds(ts);
  std::memcpy(out, ts.time_text, 19);
  out += 19;
  const unsigned ms = static_cast<unsigned>(millis);
  *out++ = '.';
  *out++ = static_cast<char>('0' + ms / 100);
  *out++ = static_cast<char>('0' + ms / 10 % 10);
  *out++ = static_cast<char>('0' + ms % 10);
  std::memcpy(out, ts.ids, ts.ids_len);
  return out + ts.ids_len;
}

// ---------------------------------------------------------------------------
// One log file and its older generations "<stem>.1<ext>", "<stem>.2<ext>"...
//
// Within a process the sink's mutex orders writes and rotation, so the
// size count is exact and a file never passes the bound. Between processes
// every line is still one append; the size count is per process (the header
// promises only approximate rotation there), but the rotation itself is
// made safe: it runs under an flock of the file being rotated, and it first
// checks that the path still names that file. A process that finds another
// one has rotated already just reopens the new file, so two processes never
// rename the same generation twice (which would drop the newest lines).

class Sink {
 public:
  Sink(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {
    const size_t dot = path_.rfind('.');
    stem_ = path_.substr(0, dot);
    ext_ = path_.substr(dot);
    const size_t most = static_cast<size_t>(std::min<uint64_t>(uint64_t{1} << 40, SIZE_MAX));
    max_bytes_ = EnvSize("VRL_LOG_MAX_BYTES", kDefaultMaxBytes, kMinMaxBytes, most);
    max_files_ = EnvSize("VRL_LOG_MAX_FILES", kDefaultMaxFiles, 0, kMaxFiles);
  }

  void Write(const char* line, size_t len) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0 && !Open()) {
      CountFailure();
      return;
    }
    if (size_ > 0 && size_ + len > max_bytes_) Rotate(len);
    if (fd_ < 0) {
      CountFailure();
      return;
    }
    size_t done = 0;
    while (done < len) {
      long n = vrl::log_host::Append(fd_, line + done, len - done);
      if (n <= 0) {
        CountFailure();
        break;
      }
      done += static_cast<size_t>(n);
    }
    size_ += done;
  }

  void Sync() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0 && !vrl::log_host::Sync(fd_)) CountFailure();
  }

  // Held across fork so that the child never inherits a sink locked by a
  // thread that does not exist there.
  std::mutex& mutex() { return mu_; }

 private:
  bool Open() {
    const auto now = std::chrono::steady_clock::now();
    if (failed_ && now - failed_at_ < kRetryAfter) return false;
    if (MakeDirs(dir_) && OpenFile()) {
      failed_ = false;
      return true;
    }
    failed_ = true;
    failed_at_ = now;
    return false;
  }

  bool OpenFile() {
    uint64_t size = 0;
    int fd = vrl::log_host::OpenAppend(path_, &size, &id_);
    if (fd < 0) return false;
    fd_ = fd;
    size_ = static_cast<size_t>(size);
    return true;
  }

  void CloseFile() {
    if (fd_ >= 0) vrl::log_host::Close(fd_);
    fd_ = -1;
  }

  std::string Generation(size_t i) const {
    return i == 0 ? path_ : stem_ + "." + std::to_string(i) + ext_;
  }

  // Leaves fd_ open on the file to write `len` bytes to, or -1 (counted).
  void Rotate(size_t len) {
    using vrl::log_host::FileId;
    if (!vrl::log_host::Lock(fd_)) CountFailure();  // rotate anyway: this process is bounded
    FileId now;
    const bool moved = !vrl::log_host::IdOfPath(path_, &now) || now != id_;
    if (moved) {
      // Another process rotated (or someone removed the file): write on in
      // the file the path names now, unless that one is full as well.
      CloseFile();  // drops the lock as well
      if (!OpenFile()) {
        CountFailure();
        return;
      }
      if (size_ == 0 || size_ + len <= max_bytes_) return;
      vrl::log_host::Lock(fd_);
      if (!vrl::log_host::IdOfPath(path_, &now) || now != id_) {
        // Rotated again under our feet: take that file, a line too many is
        // better than a generation renamed twice.
        CloseFile();
        if (!OpenFile()) CountFailure();
        return;
      }
    }
    bool bounded = true;
    if (max_files_ == 0) {
      if (!vrl::log_host::Remove(path_)) bounded = false;
    } else {
      for (size_t i = max_files_; i > 0; --i) {
        if (!vrl::log_host::Replace(Generation(i - 1), Generation(i))) {
          CountFailure();
          if (i == 1) bounded = false;
        }
      }
    }
    if (!bounded) {
      // The full file could not be moved away: start it over rather than let
      // it grow past the bound.
      CountFailure();
      if (vrl::log_host::Truncate(fd_)) size_ = 0;
      vrl::log_host::Unlock(fd_);
      return;
    }
    CloseFile();  // unlocks: the path names the new file from here on
    if (!OpenFile()) CountFailure();
  }

  const std::string dir_;
  const std::string path_;
  std::string stem_, ext_;
  size_t max_bytes_ = kDefaultMaxBytes;
  size_t max_files_ = kDefaultMaxFiles;

  std::mutex mu_;
  int fd_ = -1;
  size_t size_ = 0;
  vrl::log_host::FileId id_;
  bool failed_ = false;
  std::chrono::steady_clock::time_point failed_at_{};
};

enum Kind { kEvent = 0, kError = 1 };

// All sinks by path. Sinks are never destroyed (the per-thread caches point
// at them, and a thread that logs while the process exits must not meet one
// that static destruction has taken apart).
class Registry {
 public:
  Sink* Find(const std::string& dir, const char* log_name, Kind kind) {
    std::string path = dir + vrl::log_host::Separator() + log_name +
                       (kind == kEvent ? "_event.log" : "_error.log");
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sinks_.find(path);
    if (it == sinks_.end()) {
      auto sink = std::make_unique<Sink>(dir, path);
      it = sinks_.emplace(std::move(path), sink.release()).first;
    }
    return it->second;
  }

  template <typename F>
  void ForEach(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [path, sink] : sinks_) f(*sink);
  }

  void LockAll() {
    mu_.lock();
    for (auto& [path, sink] : sinks_) sink->mutex().lock();
  }
  void UnlockAll() {
    for (auto& [path, sink] : sinks_) sink->mutex().unlock();
    mu_.unlock();
  }

 private:
  std::mutex mu_;
  std::map<std::string, Sink*> sinks_;
};

void ForkPrepare();
void ForkParent();
void ForkChild();

Registry& TheRegistry() {
  static Registry* registry = [] {
    auto* r = new Registry;
    vrl::log_host::AtFork(ForkPrepare, ForkParent, ForkChild);
    return r;
  }();
  return *registry;
}

void ForkPrepare() { TheRegistry().LockAll(); }
void ForkParent() { TheRegistry().UnlockAll(); }
void ForkChild() {
  TheRegistry().UnlockAll();
  g_pid.store(0, std::memory_order_relaxed);
  State().ids_len = 0;
}

// The folder of this thread's next line: the one of its last line while the
// environment and the second are the same, else looked up again.
__attribute__((noinline)) void ReadLogDir(ThreadState& ts, int64_t second) {
  static const char* const kNames[] = {"VRL_LOG_DIR", "XDG_STATE_HOME", "HOME"};
  // Stamped before it is read: a change in between shows at the next line.
  vrl::log_host::TakeEnvStamp(kNames, 3, &ts.env);
  ts.env_second = second;
  const DirSpec dir = CurrentDir();
  if (ts.dir_generation == 0 || !SameDir(ts.dir, dir)) {
    ts.dir = ToString(dir);
    ++ts.dir_generation;
  }
}

__attribute__((noinline)) Sink* FindSink(ThreadState& ts, Kind kind) {
  SinkCache& c = ts.sinks[kind];
  c.sink = TheRegistry().Find(ts.dir, ts.context.log_name, kind);
  c.dir_generation = ts.dir_generation;
  c.name_generation = ts.context.name_generation;
  return c.sink;
}

__attribute__((always_inline)) inline Sink* SinkFor(ThreadState& ts, Kind kind, int64_t second) {
  if (second != ts.env_second || !vrl::log_host::EnvUnchanged(ts.env)) ReadLogDir(ts, second);
  const SinkCache& c = ts.sinks[kind];
  if (c.sink && c.dir_generation == ts.dir_generation &&
      c.name_generation == ts.context.name_generation)
    return c.sink;
  return FindSink(ts, kind);
}

// Formats into a stack buffer when the line fits (every line the control
// library writes does), else into one heap buffer, and writes it.
constexpr size_t kStackLine = 2048;

template <typename F>
__attribute__((always_inline)) inline void WriteLine(ThreadState& ts, Kind kind, size_t bound,
                                                     F&& format) {
  int64_t seconds = 0;
  int millis = 0;
  vrl::log_host::WallClock(&seconds, &millis);
  Sink* sink = SinkFor(ts, kind, seconds);
  char stack[kStackLine];
  std::unique_ptr<char[]> heap;
  char* buf = stack;
  if (bound > sizeof stack) {
    heap.reset(new char[bound]);
    buf = heap.get();
  }
  char* end = format(PutHead(ts, buf, seconds, millis));
  *end++ = '\n';
  sink->Write(buf, static_cast<size_t>(end - buf));
}

}  // namespace

extern "C" {

VRLCOMMON_API int32_t VRLInitLog2(const char* logName, uint32_t moduleId) {
  // Every export opens the context again: an unchanged name costs a compare.
  ThreadContext& c = State().context;
  if (UsableLogName(logName) && std::strcmp(c.log_name, logName) != 0) {
    std::strcpy(c.log_name, logName);
    ++c.name_generation;
  }
  c.module = moduleId;
  return 0;
}

VRLCOMMON_API int32_t VRLPutEventLog(const char* prefix, uint32_t eventClass, const char* text) {
  try {
    ThreadState& ts = State();
    const std::string_view p = CutText(prefix), t = CutText(text);
    WriteLine(ts, kEvent, kHeadBound + 9 + EscapedBound(p) + EscapedBound(t) + 1, [&](char* out) {
      out = PutHex(out, eventClass, 4);
      *out++ = ' ';
      out = PutEscaped(out, p);
      return PutEscaped(out, t);
    });
  } catch (...) {
    CountFailure();
  }
  return 0;
}

VRLCOMMON_API int32_t VRLSetError(uint32_t moduleId, uint32_t errorCode, const char* text) {
  try {
    ThreadContext& c = State().context;
    c.has_error = true;
    c.error_module = moduleId;
    c.error_code = errorCode;
    const std::string_view t = CutText(text);
    std::string& e = c.error_text;
    e.resize(EscapedBound(t));
    e.resize(static_cast<size_t>(PutEscaped(e.data(), t) - e.data()));
  } catch (...) {
    State().context.error_text.clear();
    CountFailure();
  }
  return 0;
}

VRLCOMMON_API int32_t VRLPutErrorLog(const char* moduleFileName) {
  try {
    ThreadState& ts = State();
    const ThreadContext& c = ts.context;
    const std::string_view m = CutText(moduleFileName);
    const std::string_view e = c.has_error ? std::string_view(c.error_text) : std::string_view();
    WriteLine(ts, kError, kHeadBound + 18 + EscapedBound(m) + 2 + e.size() + 1, [&](char* out) {
      if (c.has_error) {
        out = PutHex(out, c.error_module, 4);
        *out++ = ' ';
        out = PutHex(out, c.error_code, 8);
        *out++ = ' ';
      } else {
        out = PutBytes(out, "---- -------- ");
      }
      out = PutEscaped(out, m);
      out = PutBytes(out, ": ");
      return PutBytes(out, e);
    });
  } catch (...) {
    CountFailure();
  }
  return 0;
}

VRLCOMMON_API int32_t VRLGetLastError(uint32_t* moduleId, uint32_t* errorCode, char* text,
                                      int32_t capacity) {
  const ThreadContext& c = State().context;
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
    std::string dir = ToString(CurrentDir());
    if (!buffer || capacity <= 0 || dir.size() + 1 > static_cast<size_t>(capacity)) return -1;
    std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return 0;
  } catch (...) {
    return -1;
  }
}

VRLCOMMON_API int32_t VRLFlushLog(void) {
  // Lines are in the files already; this asks the disk to keep them too.
  try {
    TheRegistry().ForEach([](Sink& s) { s.Sync(); });
  } catch (...) {
  }
  return 0;
}

VRLCOMMON_API uint64_t VRLGetLogFailures(void) {
  return g_failures.load(std::memory_order_relaxed);
}

}  // extern "C"
