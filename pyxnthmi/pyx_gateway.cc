/*
 * Carries requests that arrive as UDP datagrams on a loopback socket to device handles, and sends
 * back answers, bus messages and loss notices. Step is one round: it polls the socket and the
 * handles, lets Relay push queued messages, passes datagrams to OnDatagram, and ends with Tick,
 * which expires sessions and sends pings. An open request fills a free slot in the fixed session
 * table, and later requests reach it by session id and sender address. A session with a keeper
 * depends on that keeper's pongs, one without on its own requests. Bind must succeed before Step.
 * The free functions make the token and write address, port and token to a file in a private
 * folder.
 */
#include "pyxnthmi/pyx_gateway.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "PyxNthmi.h"

namespace pyxgw {

// Maps errno to the protocol's own codes, because errno numbers differ between systems. An errno
// without a case, such as EPERM, goes out as kErrIo, so a new code needs its own case here to be
// told apart.
uint32_t ErrToWire(int err) {
  switch (err) {
    case 0:
      return kErrNone;
    case EBADF:
      return kErrBadf;
    case EINVAL:
      return kErrInval;
    case ENOTTY:
      return kErrNotty;
    case ENODEV:
      return kErrNodev;
    case EACCES:
      return kErrAcces;
    case ENAMETOOLONG:
      return kErrNameTooLong;
    case EADDRINUSE:
      return kErrAddrInUse;
    case ENETRESET:
      return kErrNetReset;
    default:
      return kErrIo;
  }
}

// getrandom may return fewer bytes than asked or fail with EINTR, so the loop continues from what
// it already has and gives up after 8 calls. On false the buffer may be only partly filled and
// must not be used.
bool NewToken(uint8_t* token) {
  size_t got = 0;
  for (int tries = 0; got < kTokenSize && tries < 8; ++tries) {
    ssize_t n = getrandom(token + got, kTokenSize - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return got == kTokenSize;
}

namespace {

// Zero is kept to mean "no session" in requests and answers, so a random zero is drawn again. A
// return of 0 tells the caller that no id could be made.
uint64_t NewSessionId() {
  for (int tries = 0; tries < 8; ++tries) {
    uint64_t id = 0;
    if (getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id) && id != 0) return id;
  }
  return 0;
}

// Both sides stay in network byte order, which is enough for an equality test.
bool SameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

// Works on an open descriptor, so the folder checked here is the one the caller goes on to use.
// `why` may be null.
bool PrivateFolder(int dir_fd, std::string* why) {
  struct stat st {};
  if (fstat(dir_fd, &st) != 0) {
    if (why) *why = strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (why) *why = "not a folder";
    return false;
  }
  // No group or other bit may be set: 0700 & 077 is 0 and passes, while 0750 & 077 is 050 and is
  // refused. The effective uid must also own the folder.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    if (why) {
      char text[120];
      snprintf(text, sizeof text, "owner uid %u, mode %04o; wanted uid %u, mode 0700",
               static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
               static_cast<unsigned>(geteuid()));
      *why = text;
    }
    return false;
  }
  return true;
}

namespace {

// The folder `path` as one open descriptor, taken without following a
// link at its last step, so what is checked is what is written into.
int OpenFolder(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool IsPrivateFolderPath(const std::string& path, std::string* why) {
  const int fd = OpenFolder(path);
  if (fd < 0) {
    if (why) *why = strerror(errno);
    return false;
  }
  const bool ok = PrivateFolder(fd, why);
  close(fd);
  return ok;
}

// mkdir -p with mode 0700 for what it makes.
bool MakeFolders(const std::string& path) {
  // Starts at 1 so that the leading '/' of an absolute path never yields an empty part. For "/a/b"
  // it makes "/a" at i = 2 and "/a/b" at i = 4, where i equals the size. Folders that exist are
  // passed over with their mode unchanged, which is why the caller checks the last one afterwards.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

// Prefers the runtime folder and falls back to a "pyx" folder below the user's state folder. A
// runtime folder that is relative or not private is passed over without a reason; only a failure
// of the fallback sets `why`.
bool DefaultGatewayFile(std::string* path, std::string* why) {
  const char* run = getenv("XDG_RUNTIME_DIR");
  if (run != nullptr && run[0] == '/' && IsPrivateFolderPath(run, nullptr)) {
    *path = std::string(run) + "/pyx-gateway";
    return true;
  }
  std::string state;
  const char* xdg_state = getenv("XDG_STATE_HOME");
  if (xdg_state != nullptr && xdg_state[0] == '/') {
    state = xdg_state;
  } else {
    const char* home = getenv("HOME");
    // A HOME that is unset or relative is replaced by the password entry's folder, which must then
    // be absolute too.
    if (home == nullptr || home[0] != '/') {
      const passwd* pw = getpwuid(geteuid());
      home = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') {
      if (why) *why = "no runtime folder and no home folder";
      return false;
    }
    state = std::string(home) + "/.local/state";
  }
  const std::string folder = state + "/pyx";
  if (!MakeFolders(folder)) {
    if (why) *why = folder + ": " + strerror(errno);
    return false;
  }
  std::string reason;
  // MakeFolders accepts whatever already exists under that name, so owner, mode and being a real
  // folder rather than a link are checked here.
  if (!IsPrivateFolderPath(folder, &reason)) {
    if (why) *why = folder + ": " + reason;
    return false;
  }
  *path = folder + "/pyx-gateway";
  return true;
}

// Writes one line, "address port token", to a temporary file in the target folder and renames it
// into place, so a reader sees either the old file or the complete new one. Failures return false
// with errno set for the caller; `why` is filled only when the folder is not private.
bool WriteGatewayFile(const std::string& path, uint32_t addr, uint16_t port, const uint8_t* token,
                      std::string* why) {
  char line[128];
  int n = snprintf(line, sizeof line, "%u.%u.%u.%u %u ", addr >> 24, (addr >> 16) & 255,
                   (addr >> 8) & 255, addr & 255, port);
  for (size_t i = 0; i < kTokenSize; ++i) {
    n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02x", token[i]);
  }
  // The newline takes the place of the terminating NUL. The write below goes by n, so no
  // terminator is needed.
  line[n++] = '\n';
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) {
    errno = EINVAL;
    return false;
  }
  // The steps that follow use names relative to this descriptor, so a folder swapped at the same
  // path after the check cannot redirect the file.
  const int dir = OpenFolder(folder);
  if (dir < 0) return false;
  std::string reason;
  if (!PrivateFolder(dir, &reason)) {
    if (why) *why = folder + ": " + reason;
    close(dir);
    errno = EACCES;
    return false;
  }
  uint64_t salt = 0;
  if (getrandom(&salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt)) {
    // The salt only has to make the temporary name unlikely to be taken. O_EXCL below refuses a
    // name that exists, so a process id will do when no random bytes come.
    salt = static_cast<uint64_t>(getpid());
  }
  char tmp_name[64];
  // A name of 32 characters or more is replaced by "new", so dot, name, dot and 16 hex digits
  // always fit in tmp_name.
  snprintf(tmp_name, sizeof tmp_name, ".%s.%016llx", name.size() < 32 ? name.c_str() : "new",
           static_cast<unsigned long long>(salt));
  const int fd = openat(dir, tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // close may change errno, and the caller needs the one from openat.
    const int saved = errno;
    close(dir);
    errno = saved;
    return false;
  }
  // The umask can only take bits away from the mode given to openat; fchmod sets exactly 0600. A
  // short write counts as failure, and so does a failing close.
  bool ok = fchmod(fd, 0600) == 0 && write(fd, line, static_cast<size_t>(n)) == n;
  ok = close(fd) == 0 && ok;
  if (ok && renameat(dir, tmp_name, dir, name.c_str()) == 0) {
    close(dir);
    return true;
  }
  const int saved = errno;
  unlinkat(dir, tmp_name, 0);
  close(dir);
  errno = saved;
  return false;
}

// sessions_ takes its size from options_, so options_ must be declared before sessions_ in the
// class. The table is not resized afterwards, which keeps the Session pointers used in Step and
// OnDatagram valid.
Gateway::Gateway(const uint8_t* token, GatewayOptions options)
    : options_(std::move(options)), sessions_(options_.max_sessions) {
  memcpy(token_, token, kTokenSize);
  // Pings go out every liveness_ms / 4, and below 4 that division would give 0 and make a ping due
  // in every round.
  if (options_.liveness_ms < 4) options_.liveness_ms = 4;
}

// Sessions end before the socket closes. kStopped sends no loss notice.
Gateway::~Gateway() {
  for (Session& s : sessions_) {
    if (s.used) EndSession(s, End::kStopped);
  }
  if (fd_ >= 0) close(fd_);
}

// Milliseconds from the injected clock if there is one, else from CLOCK_MONOTONIC, which does not
// jump when the wall clock is set. Time differences are unsigned, so an injected clock must not
// run backwards.
uint64_t Gateway::Now() const {
  if (options_.clock) return options_.clock();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void Gateway::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

bool Gateway::Bind(uint32_t addr, uint16_t port) {
  // `addr` is in host order, so the top byte is the first number of the address. Only 127.x.x.x is
  // accepted, which keeps the socket on this machine.
  if ((addr >> 24) != 127) {
    errno = EADDRNOTAVAIL;
    return false;
  }
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr);
  sa.sin_port = htons(port);
  socklen_t len = sizeof sa;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return false;
  }
  addr_ = addr;
  // Port 0 lets the kernel choose, so the real port is read back through getsockname.
  port_ = ntohs(sa.sin_port);
  next_ping_ms_ = Now() + options_.liveness_ms / 4;
  return true;
}

size_t Gateway::sessions() const {
  size_t n = 0;
  for (const Session& s : sessions_) n += s.used ? 1 : 0;
  return n;
}

size_t Gateway::clients() const { return clients_.size(); }

// An id alone is not enough: the request must come from the same address and port that opened the
// session. A client therefore has to keep one control socket for all requests of a session.
Gateway::Session* Gateway::Find(uint64_t id, const sockaddr_in& from) {
  if (id == 0) return nullptr;
  for (Session& s : sessions_) {
    if (s.used && s.id == id && SameAddr(s.control, from)) return &s;
  }
  return nullptr;
}

Gateway::Client* Gateway::FindClient(const sockaddr_in& keeper) {
  for (Client& c : clients_) {
    if (SameAddr(c.keeper, keeper)) return &c;
  }
  return nullptr;
}

// Closes the handle, notifies the client where needed, frees the slot and drops a keeper nobody
// needs any more. It may erase from clients_, so callers must not hold a Client pointer or a fixed
// index across the call.
void Gateway::EndSession(Session& s, End why) {
  if (!s.used) return;
  // The close request has already closed the handle and set it to -1, so it is not closed twice.
  if (s.handle >= 0) PyxClose(s.handle);
  // Ended here, not by its client: a client that still listens hears that
  // its handle lost its bus end, as after a reset.
  if (why != End::kClosed && why != End::kStopped && fd_ >= 0) {
    uint8_t out[kPushHeader] = {};
    Put32(out, kMagic);
    out[4] = kPushLost;
    Put64(out + 8, s.id);
    sendto(fd_, out, sizeof out, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&s.data),
           sizeof s.data);
  }
  // Keeper and id are copied first because the reset below wipes them. The slot must be free
  // before the search, or this session would count as still naming its keeper.
  const sockaddr_in keeper = s.keeper;
  const uint64_t id = s.id;
  s = Session{};
  // A keeper that no session names any more is pinged no more.
  if (keeper.sin_port != 0) {
    bool named = false;
    for (const Session& o : sessions_) named = named || (o.used && SameAddr(o.keeper, keeper));
    if (!named) {
      clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                    [&](const Client& c) { return SameAddr(c.keeper, keeper); }),
                     clients_.end());
    }
  }
  if (options_.log) {
    // Indexed by the value of End, so the order of the texts must follow the enum.
    static const char* const kWhy[] = {"closed", "ended: its process answers no more",
                                       "ended: its process no longer holds it",
                                       "ended: idle, no keeper", "ended: the gateway stops"};
    char line[160];
    snprintf(line, sizeof line, "session %016llx %s; %zu live", static_cast<unsigned long long>(id),
             kWhy[static_cast<int>(why)], sessions());
    Log(line);
  }
}

// Builds and sends one answer; `seq` is echoed so the client can match it to its request. A
// payload above 64 bytes is dropped without an answer, so a larger reply needs a larger buffer.
// Sending does not wait, and a datagram the socket cannot take is lost.
void Gateway::Answer(const sockaddr_in& to, uint8_t op, uint64_t id, uint32_t seq, int32_t result,
                     uint32_t err, uint32_t address, const uint8_t* payload, size_t payload_size) {
  uint8_t out[kAnswerHeader + 64] = {};
  if (payload_size > sizeof out - kAnswerHeader) return;
  Put32(out, kMagic);
  out[4] = static_cast<uint8_t>(op | kAnswerBit);
  Put64(out + 8, id);
  Put32(out + 16, seq);
  Put32(out + 20, static_cast<uint32_t>(result));
  Put32(out + 24, err);
  Put32(out + 28, address);
  if (payload_size > 0) memcpy(out + kAnswerHeader, payload, payload_size);
  sendto(fd_, out, kAnswerHeader + payload_size, MSG_DONTWAIT,
         reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A pong proves that the keeper's process is alive and lists the session ids it still holds. It
// must come from the keeper's own address and port, since that is how the client entry is found.
void Gateway::OnPong(uint32_t ping, const uint8_t* ids, size_t count, const sockaddr_in& from) {
  Client* c = FindClient(from);
  if (c == nullptr) {
    ++counters_.unknown;
    return;
  }
  // Even a late pong to an older ping counts as a sign of life; only the comparison of ids below
  // needs the newest one.
  c->last_pong_ms = Now();
  // Only the answer to the newest ping tells what the process holds: a
  // session opened after that ping went out may not be in its table yet.
  if (ping != ping_no_) return;
  for (Session& s : sessions_) {
    // Times are in whole milliseconds, so a session opened in the same millisecond as the ping is
    // skipped as well.
    if (!s.used || !SameAddr(s.keeper, from) || s.opened_ms >= ping_sent_ms_) continue;
    bool held = false;
    for (size_t i = 0; i < count && !held; ++i) held = Get64(ids + 8 * i) == s.id;
    // One pong that lists the id sets the count back to 0: missing, listed, missing leaves it at 1
    // and the session stays.
    s.unheld = held ? 0 : s.unheld + 1;
    // Twice in a row, so that a table caught in the middle of an open or a
    // close does not count.
    if (s.unheld >= 2) {
      ++counters_.not_held;
      EndSession(s, End::kNotHeld);
    }
  }
}

// Checks the frame, then the token, and only then reads the operation. Malformed, wrongly tokened
// and unknown requests get no answer, only a counter, so the client sees them as a timeout. Pongs
// and opens carry id 0 and are handled before the session lookup, which would reject them.
void Gateway::OnDatagram(const uint8_t* d, size_t n, const sockaddr_in& from) {
  if (n < kRequestHeader || n > kDatagramMax || Get32(d) != kMagic || d[5] != 0 || d[6] != 0 ||
      d[7] != 0) {
    ++counters_.malformed;
    return;
  }
  if (!TokenEquals(d + 8, token_)) {
    ++counters_.bad_token;
    return;
  }
  const uint8_t op = d[4];
  const uint64_t id = Get64(d + 40);
  const uint32_t seq = Get32(d + 48);
  // The meaning of these three depends on the operation. For an open, a is the keeper port, b the
  // data port and c the station parameters; for a pong, a is the ping number.
  const uint32_t a = Get32(d + 52), b = Get32(d + 56), c = Get32(d + 60);
  const uint8_t* payload = d + kRequestHeader;
  const size_t payload_size = n - kRequestHeader;

  if (op == kOpPong) {
    if (id != 0 || payload_size % 8 != 0 || payload_size / 8 > kPongMaxSessions) {
      ++counters_.malformed;
      return;
    }
    OnPong(a, payload, payload_size / 8, from);
    return;
  }

  if (op == kOpOpen || op == kOpOpenStation) {
    // The data port b must be 1 to 65535, while a keeper port of 0 is allowed and means there is
    // no keeper. A NUL inside the name is refused because the device name is passed on as a C
    // string and would be cut short there.
    if (id != 0 || payload_size == 0 || payload_size > kDeviceMax || b == 0 || b > 65535 ||
        a > 65535 || memchr(payload, '\0', payload_size) != nullptr) {
      ++counters_.malformed;
      return;
    }
    Session* slot = nullptr;
    for (Session& s : sessions_) {
      if (!s.used) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) {
      ++counters_.refused;
      Answer(from, op, 0, seq, -1, kErrTooMany, 0, nullptr, 0);
      return;
    }
    char device[kDeviceMax + 1];
    memcpy(device, payload, payload_size);
    device[payload_size] = '\0';
    // The id is drawn before the device is opened, so a failure here leaves no handle to close.
    const uint64_t sid = NewSessionId();
    if (sid == 0) {
      Answer(from, op, 0, seq, -1, kErrIo, 0, nullptr, 0);
      return;
    }
    // The Windows side waits and times out itself; this end never blocks.
    int32_t handle = -1;
    const int32_t rc =
        op == kOpOpen ? PyxOpen(&handle, device, PYX_MODE_NONBLOCK)
                      : PyxOpenStation(&handle, device, c >> 16, c & 0xFFFF, PYX_MODE_NONBLOCK);
    if (rc != 0) {
      Answer(from, op, 0, seq, -1, ErrToWire(errno), 0, nullptr, 0);
      return;
    }
    PyxHandleStats st{};
    PyxGetHandleStats(handle, &st);
    const uint64_t now = Now();
    slot->used = true;
    slot->id = sid;
    slot->handle = handle;
    slot->control = from;
    // Data and keeper share the sender's IP address and differ from it only in port, so a client
    // cannot direct pushes to another address.
    slot->data = from;
    slot->data.sin_port = htons(static_cast<uint16_t>(b));
    slot->opened_ms = now;
    slot->last_request_ms = now;
    if (a != 0) {
      slot->keeper = from;
      slot->keeper.sin_port = htons(static_cast<uint16_t>(a));
      // A new keeper counts as answering from now on.
      if (FindClient(slot->keeper) == nullptr) clients_.push_back(Client{slot->keeper, now});
    }
    Answer(from, op, sid, seq, 0, kErrNone, st.address, nullptr, 0);
    if (options_.log) {
      char line[160];
      snprintf(line, sizeof line, "session %016llx opened (%s, keeper port %u); %zu live",
               static_cast<unsigned long long>(sid), device, a, sessions());
      Log(line);
    }
    return;
  }

  Session* s = Find(id, from);
  if (s == nullptr) {
    ++counters_.unknown;
    return;
  }
  // Each request that finds its session restarts the idle time, even one that is then rejected as
  // malformed. Tick uses this time only for sessions without a keeper.
  s->last_request_ms = Now();
  switch (op) {
    case kOpClose: {
      const int32_t rc = PyxClose(s->handle);
      // errno is turned into a wire code at once, since EndSession makes further calls that may
      // change it.
      const uint32_t err = rc == 0 ? kErrNone : ErrToWire(errno);
      s->handle = -1;
      // This wipes the slot, so the answer below uses the local id and not s->id.
      EndSession(*s, End::kClosed);
      Answer(from, op, id, seq, rc, err, 0, nullptr, 0);
      return;
    }
    case kOpIoctl: {
      if (payload_size > kIoctlMax) {
        ++counters_.malformed;
        return;
      }
      uint8_t buf[kIoctlMax];
      // The payload is const, so the call gets a writable copy. Nothing in it goes back to the
      // client: the answer carries only the result and the error.
      if (payload_size > 0) memcpy(buf, payload, payload_size);
      PyxIoctlParam param{payload_size > 0 ? buf : nullptr, static_cast<uint32_t>(payload_size)};
      const int32_t rc = PyxIoctl(s->handle, a, &param);
      Answer(from, op, id, seq, rc, rc == 0 ? kErrNone : ErrToWire(errno), 0, nullptr, 0);
      return;
    }
    case kOpWrite:
    case kOpSendTo: {
      if (payload_size > kMessageMax) {
        ++counters_.malformed;
        return;
      }
      const int32_t count = static_cast<int32_t>(payload_size);
      const int32_t rc = op == kOpWrite ? PyxWrite(s->handle, payload, count)
                                        : PyxSendTo(s->handle, a, b, payload, count);
      // A write may return a positive count, so any rc from 0 up is success here, unlike the calls
      // above where only 0 is.
      Answer(from, op, id, seq, rc, rc >= 0 ? kErrNone : ErrToWire(errno), 0, nullptr, 0);
      Relay(*s);  // a not-delivered report is queued at once
      return;
    }
    case kOpStats: {
      PyxHandleStats st{};
      // st starts as zeros, so the counters sent are defined even if the call fails; the result
      // and error tell the client which case it is.
      const int32_t rc = PyxGetHandleStats(s->handle, &st);
      uint8_t p[32];
      Put64(p, st.delivered);
      Put64(p + 8, st.malformed);
      Put64(p + 16, st.filtered);
      Put64(p + 24, st.reports);
      Answer(from, op, id, seq, rc, rc == 0 ? kErrNone : ErrToWire(errno), st.address, p, sizeof p);
      return;
    }
    default:
      ++counters_.malformed;
      return;
  }
}

// Moves messages queued on the handle to the client's data port. It stops when nothing is left, on
// an error, or after 256 messages, so one busy handle cannot hold up the others.
void Gateway::Relay(Session& s) {
  if (!s.used || s.lost) return;
  uint8_t out[kPushHeader + kRecvSize];
  Put32(out, kMagic);
  out[4] = kPushMessage;
  out[5] = out[6] = out[7] = 0;
  Put64(out + 8, s.id);
  // Bounded: what is queued now, at most a socket buffer's worth per round.
  for (int i = 0; i < 256; ++i) {
    // Reads straight behind the header, which therefore needs to be built only once for the whole
    // loop.
    const int32_t n = PyxRead(s.handle, out + kPushHeader, static_cast<int32_t>(kRecvSize));
    if (n > 0) {
      sendto(fd_, out, sizeof out, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&s.data),
             sizeof s.data);
      continue;
    }
    if (n < 0 && errno == ENETRESET) {
      // Marks the session so that the loss is reported once and Step stops polling its handle,
      // which could otherwise report ready in every round. The slot stays in use until the client
      // closes it or Tick or OnPong ends it.
      s.lost = true;
      out[4] = kPushLost;
      sendto(fd_, out, kPushHeader, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&s.data),
             sizeof s.data);
    }
    return;
  }
}

// Expires first and pings afterwards, so a keeper that has just been dropped gets no further ping.
// With a liveness time of 10000 ms a ping goes out about every 2500 ms, which gives a keeper
// several chances to answer before its sessions end.
void Gateway::Tick() {
  const uint64_t now = Now();
  // Keepers that have answered nothing for the liveness time: their
  // process is gone (killed, crashed) or hangs, and its sessions end.
  for (size_t i = 0; i < clients_.size();) {
    if (now - clients_[i].last_pong_ms < options_.liveness_ms) {
      ++i;
      continue;
    }
    // A copy, because EndSession may erase the very entry it comes from.
    const sockaddr_in keeper = clients_[i].keeper;
    for (Session& s : sessions_) {
      if (s.used && SameAddr(s.keeper, keeper)) {
        ++counters_.client_gone;
        EndSession(s, End::kClientGone);
      }
    }
    // EndSession dropped the client with its last session.
    if (i < clients_.size() && SameAddr(clients_[i].keeper, keeper)) {
      clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (Session& s : sessions_) {
    // Only sessions without a keeper expire by idleness; a quiet session with a live keeper may
    // stay open without limit.
    if (s.used && s.keeper.sin_port == 0 && now - s.last_request_ms >= options_.idle_ms) {
      ++counters_.idle;
      EndSession(s, End::kIdle);
    }
  }
  if (now >= next_ping_ms_) {
    next_ping_ms_ = now + options_.liveness_ms / 4;
    if (clients_.empty()) return;
    ++ping_no_;
    // OnPong compares opening times with this one, so it must be set together with the new ping
    // number.
    ping_sent_ms_ = now;
    uint8_t out[kPushHeader] = {};
    Put32(out, kMagic);
    out[4] = kPushPing;
    Put64(out + 8, ping_no_);
    for (const Client& c : clients_) {
      sendto(fd_, out, sizeof out, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&c.keeper),
             sizeof c.keeper);
    }
  }
}

// Runs one round and returns false only if poll fails for a reason other than a signal. An
// interrupted poll returns true without doing any work, so the caller simply calls again. A
// negative timeout waits without limit unless a ping falls due.
bool Gateway::Step(int timeout_ms) {
  std::vector<pollfd> fds;
  std::vector<Session*> owners;
  // Entry 0 is the gateway's socket. fds and owners grow together, so the same index gives a
  // handle and its session.
  fds.push_back({fd_, POLLIN, 0});
  owners.push_back(nullptr);
  for (Session& s : sessions_) {
    if (s.used && !s.lost) {
      fds.push_back({s.handle, POLLIN, 0});
      owners.push_back(&s);
    }
  }
  const uint64_t now = Now();
  int wait = timeout_ms;
  if (!clients_.empty()) {
    const uint64_t due = next_ping_ms_ > now ? next_ping_ms_ - now : 0;
    // The wait is cut to the next ping: with a timeout of 1000 ms and a ping due in 250 ms, poll
    // waits 250 ms.
    if (wait < 0 || due < static_cast<uint64_t>(wait)) wait = static_cast<int>(due);
  }
  int rc = poll(fds.data(), fds.size(), wait);
  if (rc < 0) return errno == EINTR;
  for (size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents != 0 && owners[i]->used) Relay(*owners[i]);
  }
  if (fds[0].revents & POLLIN) {
    // One byte more than the limit, so an oversized datagram arrives with n above kDatagramMax and
    // OnDatagram rejects it instead of taking a truncated one for whole.
    uint8_t d[kDatagramMax + 1];
    for (int i = 0; i < 256; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          recvfrom(fd_, d, sizeof d, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      if (len != sizeof from || from.sin_family != AF_INET) {
        ++counters_.malformed;
        continue;
      }
      OnDatagram(d, static_cast<size_t>(n), from);
    }
  }
  // Runs after the datagrams are read, so pongs that queued up while the process was held up are
  // counted before Tick judges which keepers are silent.
  Tick();
  return true;
}

}  // namespace pyxgw
