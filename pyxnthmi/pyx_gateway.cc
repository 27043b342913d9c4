#include "pyxnthmi/pyx_gateway.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PyxNthmi.h"

namespace pyxgw {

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

bool NewToken(uint8_t* token) {
  size_t got = 0;
  for (int tries = 0; got < kTokenSize && tries < 8; ++tries) {
    ssize_t n = getrandom(token + got, kTokenSize - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return got == kTokenSize;
}

namespace {

uint64_t NewSessionId() {
  for (int tries = 0; tries < 8; ++tries) {
    uint64_t id = 0;
    if (getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id) && id != 0) return id;
  }
  return 0;
}

bool SameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

bool WriteGatewayFile(const std::string& path, uint32_t addr, uint16_t port, const uint8_t* token) {
  char line[128];
  int n = snprintf(line, sizeof line, "%u.%u.%u.%u %u ", addr >> 24, (addr >> 16) & 255,
                   (addr >> 8) & 255, addr & 255, port);
  for (size_t i = 0; i < kTokenSize; ++i) {
    n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "%02x", token[i]);
  }
  line[n++] = '\n';
  std::string tmp = path + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());  // O_EXCL, mode 0600
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0 && write(fd, line, static_cast<size_t>(n)) == n;
  ok = close(fd) == 0 && ok;
  if (ok && rename(name.data(), path.c_str()) == 0) return true;
  int saved = errno;
  unlink(name.data());
  errno = saved;
  return false;
}

Gateway::Gateway(const uint8_t* token, size_t max_sessions) : sessions_(max_sessions) {
  memcpy(token_, token, kTokenSize);
}

Gateway::~Gateway() {
  for (Session& s : sessions_) CloseSession(s);
  if (fd_ >= 0) close(fd_);
}

bool Gateway::Bind(uint32_t addr, uint16_t port) {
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
  port_ = ntohs(sa.sin_port);
  return true;
}

size_t Gateway::sessions() const {
  size_t n = 0;
  for (const Session& s : sessions_) n += s.used ? 1 : 0;
  return n;
}

void Gateway::CloseSession(Session& s) {
  if (s.used && s.handle >= 0) PyxClose(s.handle);
  s = Session{};
}

Gateway::Session* Gateway::Find(uint64_t id, const sockaddr_in& from) {
  if (id == 0) return nullptr;
  for (Session& s : sessions_) {
    if (s.used && s.id == id && SameAddr(s.control, from)) return &s;
  }
  return nullptr;
}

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
  const uint32_t a = Get32(d + 52), b = Get32(d + 56), c = Get32(d + 60);
  const uint8_t* payload = d + kRequestHeader;
  const size_t payload_size = n - kRequestHeader;

  if (op == kOpOpen || op == kOpOpenStation) {
    if (id != 0 || payload_size == 0 || payload_size > kDeviceMax || b == 0 || b > 65535 ||
        memchr(payload, '\0', payload_size) != nullptr) {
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
    const uint64_t sid = NewSessionId();
    if (sid == 0) {
      Answer(from, op, 0, seq, -1, kErrIo, 0, nullptr, 0);
      return;
    }
    // The Windows side waits and times out itself; this end never blocks.
    int32_t handle = -1;
    (void)a;
    const int32_t rc =
        op == kOpOpen ? PyxOpen(&handle, device, PYX_MODE_NONBLOCK)
                      : PyxOpenStation(&handle, device, c >> 16, c & 0xFFFF, PYX_MODE_NONBLOCK);
    if (rc != 0) {
      Answer(from, op, 0, seq, -1, ErrToWire(errno), 0, nullptr, 0);
      return;
    }
    PyxHandleStats st{};
    PyxGetHandleStats(handle, &st);
    slot->used = true;
    slot->id = sid;
    slot->handle = handle;
    slot->control = from;
    slot->data = from;
    slot->data.sin_port = htons(static_cast<uint16_t>(b));
    Answer(from, op, sid, seq, 0, kErrNone, st.address, nullptr, 0);
    return;
  }

  Session* s = Find(id, from);
  if (s == nullptr) {
    ++counters_.unknown;
    return;
  }
  switch (op) {
    case kOpClose: {
      const int32_t rc = PyxClose(s->handle);
      const uint32_t err = rc == 0 ? kErrNone : ErrToWire(errno);
      s->handle = -1;
      CloseSession(*s);
      Answer(from, op, id, seq, rc, err, 0, nullptr, 0);
      return;
    }
    case kOpIoctl: {
      if (payload_size > kIoctlMax) {
        ++counters_.malformed;
        return;
      }
      uint8_t buf[kIoctlMax];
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
      Answer(from, op, id, seq, rc, rc >= 0 ? kErrNone : ErrToWire(errno), 0, nullptr, 0);
      Relay(*s);  // a not-delivered report is queued at once
      return;
    }
    case kOpStats: {
      PyxHandleStats st{};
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

void Gateway::Relay(Session& s) {
  if (!s.used || s.lost) return;
  uint8_t out[kPushHeader + kRecvSize];
  Put32(out, kMagic);
  out[4] = kPushMessage;
  out[5] = out[6] = out[7] = 0;
  Put64(out + 8, s.id);
  // Bounded: what is queued now, at most a socket buffer's worth per round.
  for (int i = 0; i < 256; ++i) {
    const int32_t n = PyxRead(s.handle, out + kPushHeader, static_cast<int32_t>(kRecvSize));
    if (n > 0) {
      sendto(fd_, out, sizeof out, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&s.data),
             sizeof s.data);
      continue;
    }
    if (n < 0 && errno == ENETRESET) {
      s.lost = true;
      out[4] = kPushLost;
      sendto(fd_, out, kPushHeader, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&s.data),
             sizeof s.data);
    }
    return;
  }
}

bool Gateway::Step(int timeout_ms) {
  std::vector<pollfd> fds;
  std::vector<Session*> owners;
  fds.push_back({fd_, POLLIN, 0});
  owners.push_back(nullptr);
  for (Session& s : sessions_) {
    if (s.used && !s.lost) {
      fds.push_back({s.handle, POLLIN, 0});
      owners.push_back(&s);
    }
  }
  int rc = poll(fds.data(), fds.size(), timeout_ms);
  if (rc < 0) return errno == EINTR;
  for (size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents != 0) Relay(*owners[i]);
  }
  if (fds[0].revents & POLLIN) {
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
  return true;
}

}  // namespace pyxgw
