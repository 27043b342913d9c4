// The substitute bus driver's Windows build: each handle relays over UDP on
// loopback to the bus gateway (pyx_gateway) of a Linux host, which holds a
// real handle on the substitute bus for it, so routing, registration,
// not-delivered reports and device loss behave as on Linux.
//
// The gateway is found through env PYX_GATEWAY_FILE: the file the gateway
// wrote (address, port, token). Without it no bus device is there: opens fail
// with ENODEV and the device list is empty, as on a host with no adapter.
//
// A handle is the number of a Win32 event (a kernel handle, so a multiple of
// 4) that is signalled while a message can be read: waiters call
// WaitForSingleObject on (HANDLE)(intptr_t)handle. Each handle has two
// sockets connected to the gateway: control (requests and answers) and data
// (messages the gateway pushes; the event is selected on it).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "PyxNthmi.h"
#include "pyxnthmi/pyx_gateway_wire.h"

namespace {

using namespace pyxgw;

constexpr int kMaxHandles = 64;
constexpr DWORD kAnswerWaitMs = 2000;

struct Slot {
  bool used;
  bool lost;
  bool station;
  int32_t mode;
  HANDLE event;
  SOCKET control;
  SOCKET data;
  uint64_t session;
  uint32_t seq;
  uint32_t address;
  uint64_t malformed;  // pushes dropped here
  SRWLOCK requests;    // one request at a time on the control socket
  char device[kDeviceMax + 1];
};

Slot g_slots[kMaxHandles];
SRWLOCK g_lock = SRWLOCK_INIT;

DWORD ErrorSlot() {
  static const DWORD slot = ::TlsAlloc();
  return slot;
}

int32_t Fail(int err) {
  ::TlsSetValue(ErrorSlot(), reinterpret_cast<void*>(static_cast<intptr_t>(err)));
  errno = err;
  return -1;
}

int WireToErrno(uint32_t e) {
  switch (e) {
    case kErrBadf:
      return EBADF;
    case kErrInval:
      return EINVAL;
    case kErrNotty:
      return ENOTTY;
    case kErrNodev:
      return ENODEV;
    case kErrAcces:
      return EACCES;
    case kErrNameTooLong:
      return ENAMETOOLONG;
    case kErrAddrInUse:
      return EADDRINUSE;
    case kErrNetReset:
      return ENETRESET;
    case kErrTooMany:
      return EMFILE;
    default:
      return EIO;
  }
}

struct Gateway {
  uint32_t addr;
  uint16_t port;
  uint8_t token[kTokenSize];
};

// Reads the gateway file named by PYX_GATEWAY_FILE; false when none is set
// or it does not hold a loopback gateway.
bool FindGateway(Gateway* g) {
  char path[MAX_PATH];
  DWORD n = ::GetEnvironmentVariableA("PYX_GATEWAY_FILE", path, sizeof path);
  if (n == 0 || n >= sizeof path) return false;
  HANDLE f = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  char line[160];
  DWORD got = 0;
  BOOL ok = ::ReadFile(f, line, sizeof line, &got, nullptr);
  ::CloseHandle(f);
  return ok && ParseGatewayLine(line, got, &g->addr, &g->port, g->token);
}

bool g_winsock = false;

BOOL CALLBACK StartWinsockOnce(PINIT_ONCE, PVOID, PVOID*) {
  WSADATA wsa;
  g_winsock = ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  return TRUE;
}

bool StartWinsock() {
  static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  ::InitOnceExecuteOnce(&once, StartWinsockOnce, nullptr, nullptr);
  return g_winsock;
}

sockaddr_in Addr(uint32_t addr, uint16_t port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr);
  sa.sin_port = htons(port);
  return sa;
}

// A UDP socket bound beside the gateway (loopback) and connected to it, so
// only the gateway's datagrams arrive.
SOCKET ConnectedSocket(const Gateway& g) {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in local = Addr(g.addr, 0), peer = Addr(g.addr, g.port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

struct Reply {
  int32_t result;
  uint32_t err;
  uint64_t session;
  uint32_t address;
  uint8_t payload[32];
  size_t payload_size;
};

// One request and its answer on a control socket. False when no answer came.
bool Call(SOCKET control, const uint8_t* token, uint8_t op, uint64_t session, uint32_t seq,
          uint32_t a, uint32_t b, uint32_t c, const void* payload, size_t payload_size, Reply* r) {
  uint8_t out[kDatagramMax];
  if (payload_size > kDatagramMax - kRequestHeader) return false;
  memset(out, 0, kRequestHeader);
  Put32(out, kMagic);
  out[4] = op;
  memcpy(out + 8, token, kTokenSize);
  Put64(out + 40, session);
  Put32(out + 48, seq);
  Put32(out + 52, a);
  Put32(out + 56, b);
  Put32(out + 60, c);
  if (payload_size > 0) memcpy(out + kRequestHeader, payload, payload_size);
  const int len = static_cast<int>(kRequestHeader + payload_size);
  if (::send(control, reinterpret_cast<const char*>(out), len, 0) != len) return false;
  const ULONGLONG deadline = ::GetTickCount64() + kAnswerWaitMs;
  for (int tries = 0; tries < 64; ++tries) {
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return false;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(control, &set);
    const ULONGLONG left = deadline - now;
    timeval tv{static_cast<long>(left / 1000), static_cast<long>(left % 1000) * 1000};
    if (::select(0, &set, nullptr, nullptr, &tv) <= 0) return false;
    uint8_t in[kAnswerHeader + 64];
    const int n = ::recv(control, reinterpret_cast<char*>(in), sizeof in, 0);
    if (n < static_cast<int>(kAnswerHeader) || Get32(in) != kMagic || in[4] != (op | kAnswerBit) ||
        Get32(in + 16) != seq) {
      continue;  // stray or late: not this request's answer
    }
    r->session = Get64(in + 8);
    r->result = static_cast<int32_t>(Get32(in + 20));
    r->err = Get32(in + 24);
    r->address = Get32(in + 28);
    r->payload_size = static_cast<size_t>(n) - kAnswerHeader;
    if (r->payload_size > sizeof r->payload) r->payload_size = sizeof r->payload;
    memcpy(r->payload, in + kAnswerHeader, r->payload_size);
    return true;
  }
  return false;
}

Slot* Lookup(int32_t handle) {
  if (handle <= 0) return nullptr;
  const HANDLE ev = reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
  for (Slot& s : g_slots) {
    if (s.used && s.event == ev) return &s;
  }
  return nullptr;
}

void Release(Slot& s) {
  if (s.data != INVALID_SOCKET) ::closesocket(s.data);
  if (s.control != INVALID_SOCKET) ::closesocket(s.control);
  if (s.event != nullptr) ::CloseHandle(s.event);
  memset(&s, 0, sizeof s);
  s.data = s.control = INVALID_SOCKET;
}

bool EqualNoCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return *a == *b;
}

int32_t Open(int32_t* handle, const char* device, bool station, uint32_t domain,
             uint32_t station_no, int32_t mode) {
  if (handle == nullptr || device == nullptr) return Fail(EINVAL);
  *handle = -1;
  const size_t len = strlen(device);
  if (len == 0 || len > kDeviceMax) return Fail(ENODEV);
  if (station && (domain < 1 || domain > 255 || station_no < 1 || station_no > 255)) {
    return Fail(EINVAL);
  }
  Gateway g;
  if (!FindGateway(&g) || !StartWinsock()) return Fail(ENODEV);
  Slot s;
  memset(&s, 0, sizeof s);
  s.control = ConnectedSocket(g);
  s.data = ConnectedSocket(g);
  s.event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  sockaddr_in local;
  int local_len = sizeof local;
  if (s.control == INVALID_SOCKET || s.data == INVALID_SOCKET || s.event == nullptr ||
      ::getsockname(s.data, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::WSAEventSelect(s.data, s.event, FD_READ) != 0) {
    Release(s);
    return Fail(ENODEV);
  }
  Reply r;
  if (!Call(s.control, g.token, station ? kOpOpenStation : kOpOpen, 0, 1,
            static_cast<uint32_t>(mode), ntohs(local.sin_port), domain << 16 | station_no, device,
            len, &r)) {
    Release(s);
    return Fail(ENODEV);  // no gateway answered: no bus there
  }
  if (r.result != 0 || r.session == 0) {
    Release(s);
    return Fail(WireToErrno(r.err == kErrNone ? kErrIo : r.err));
  }
  s.used = true;
  s.station = station;
  s.mode = mode;
  s.session = r.session;
  s.seq = 1;
  s.address = r.address;
  memcpy(s.device, device, len + 1);
  ::AcquireSRWLockExclusive(&g_lock);
  Slot* free_slot = nullptr;
  for (Slot& x : g_slots) {
    if (!x.used) {
      free_slot = &x;
      break;
    }
  }
  if (free_slot != nullptr) *free_slot = s;
  ::ReleaseSRWLockExclusive(&g_lock);
  if (free_slot == nullptr) {
    Reply ignored;
    Call(s.control, g.token, kOpClose, s.session, 2, 0, 0, 0, nullptr, 0, &ignored);
    Release(s);
    return Fail(EMFILE);
  }
  *handle = static_cast<int32_t>(reinterpret_cast<intptr_t>(s.event));
  return 0;
}

// A request on an open handle: the table lock is held (shared) across it, a
// loopback round trip, so a close cannot pull the sockets away; the handle's
// own lock keeps one request at a time on its control socket. Close takes
// the table lock alone.
int32_t Request(int32_t handle, uint8_t op, uint32_t a, uint32_t b, const void* payload,
                size_t size, Reply* out = nullptr) {
  Gateway g;
  if (!FindGateway(&g)) return Fail(ENETRESET);
  const bool closing = op == kOpClose;
  if (closing) {
    ::AcquireSRWLockExclusive(&g_lock);
  } else {
    ::AcquireSRWLockShared(&g_lock);
  }
  auto unlock = [closing] {
    if (closing) {
      ::ReleaseSRWLockExclusive(&g_lock);
    } else {
      ::ReleaseSRWLockShared(&g_lock);
    }
  };
  Slot* s = Lookup(handle);
  if (s == nullptr) {
    unlock();
    return Fail(EBADF);
  }
  if (closing && s->session == 0) {  // reset here: the gateway closed it already
    Release(*s);
    unlock();
    return 0;
  }
  if (s->lost && !closing) {
    unlock();
    return Fail(ENETRESET);
  }
  Reply r;
  if (!closing) ::AcquireSRWLockExclusive(&s->requests);
  const bool answered =
      Call(s->control, g.token, op, s->session, ++s->seq, a, b, 0, payload, size, &r);
  if (closing) {
    Release(*s);
  } else {
    ::ReleaseSRWLockExclusive(&s->requests);
  }
  unlock();
  if (!answered) return closing ? 0 : Fail(EIO);
  if (out != nullptr) *out = r;
  if (r.result < 0) return Fail(WireToErrno(r.err));
  return r.result;
}

}  // namespace

extern "C" {

PYX_API int32_t VRL_CALL PyxOpen(int32_t* handle, const char* deviceName, int32_t mode) {
  return Open(handle, deviceName, false, 0, 0, mode);
}

PYX_API int32_t VRL_CALL PyxOpenStation(int32_t* handle, const char* deviceName, uint32_t domainNo,
                                        uint32_t stationNo, int32_t mode) {
  return Open(handle, deviceName, true, domainNo, stationNo, mode);
}

PYX_API int32_t VRL_CALL PyxClose(int32_t handle) {
  return Request(handle, kOpClose, 0, 0, nullptr, 0);
}

PYX_API int32_t VRL_CALL PyxIoctl(int32_t handle, uint32_t controlCode, PyxIoctlParam* param) {
  if (param == nullptr || param->buffer == nullptr || param->length > kIoctlMax) {
    ::AcquireSRWLockShared(&g_lock);
    const bool known = Lookup(handle) != nullptr;
    ::ReleaseSRWLockShared(&g_lock);
    return Fail(known ? EINVAL : EBADF);
  }
  return Request(handle, kOpIoctl, controlCode, 0, param->buffer, param->length);
}

PYX_API int32_t VRL_CALL PyxWrite(int32_t handle, const void* message, int32_t byteCount) {
  if (message == nullptr || byteCount < 0 || byteCount > PYX_MESSAGE_MAX) {
    return Fail(EINVAL);
  }
  return Request(handle, kOpWrite, 0, 0, message, static_cast<size_t>(byteCount));
}

PYX_API int32_t VRL_CALL PyxSendTo(int32_t handle, uint32_t destination, uint32_t recvKind,
                                   const void* message, int32_t byteCount) {
  if (message == nullptr || byteCount < 0 || byteCount > PYX_MESSAGE_MAX) {
    return Fail(EINVAL);
  }
  return Request(handle, kOpSendTo, destination, recvKind, message, static_cast<size_t>(byteCount));
}

PYX_API int32_t VRL_CALL PyxRead(int32_t handle, void* buffer, int32_t capacity) {
  if (buffer == nullptr || capacity < PYX_RECV_SIZE) return Fail(EINVAL);
  ::AcquireSRWLockShared(&g_lock);
  Slot* s = Lookup(handle);
  if (s == nullptr) {
    ::ReleaseSRWLockShared(&g_lock);
    return Fail(EBADF);
  }
  // Shared: reads and requests go on beside it; Close of any handle waits
  // until this read has its message or its time-out.
  DWORD timeout = 2000;
  char value[16];
  const DWORD n = ::GetEnvironmentVariableA("PYX_READ_TIMEOUT_MS", value, sizeof value);
  if (n > 0 && n < sizeof value) {
    DWORD v = 0;
    bool digits = true;
    for (DWORD i = 0; i < n; ++i) {
      if (value[i] < '0' || value[i] > '9' || v > 100000000) digits = false;
      v = v * 10 + static_cast<DWORD>(value[i] - '0');
    }
    if (digits) timeout = v;
  }
  const ULONGLONG deadline = ::GetTickCount64() + (s->mode == PYX_MODE_NONBLOCK ? 0 : timeout);
  uint8_t in[kPushHeader + kRecvSize + 1];
  int32_t result = 0;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    if (s->lost) {
      result = Fail(ENETRESET);
      break;
    }
    ::ResetEvent(s->event);  // the recv below sets it again if more is queued
    const int got = ::recv(s->data, reinterpret_cast<char*>(in), sizeof in, 0);
    if (got >= static_cast<int>(kPushHeader) && Get32(in) == kMagic &&
        Get64(in + 8) == s->session) {
      if (in[4] == kPushLost && got == static_cast<int>(kPushHeader)) {
        s->lost = true;
        ::SetEvent(s->event);  // a lost handle stays signalled, as POLLHUP stays set
        continue;
      }
      if (in[4] == kPushMessage && got == static_cast<int>(kPushHeader + kRecvSize)) {
        memcpy(buffer, in + kPushHeader, kRecvSize);
        result = PYX_RECV_SIZE;
        break;
      }
    }
    if (got >= 0) {
      ++s->malformed;
      continue;
    }
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEMSGSIZE) {
      result = Fail(EIO);
      break;
    }
    if (err == WSAEMSGSIZE) {
      ++s->malformed;
      continue;
    }
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) break;
    ::WaitForSingleObject(s->event, static_cast<DWORD>(deadline - now));
  }
  ::ReleaseSRWLockShared(&g_lock);
  return result;
}

PYX_API int32_t VRL_CALL PyxGetDeviceName(char* buffer, int32_t index) {
  if (buffer == nullptr) return Fail(EINVAL);
  buffer[0] = '\0';
  Gateway g;
  if (index != 0 || !FindGateway(&g)) return Fail(ENODEV);
  char dev[260];
  const DWORD n = ::GetEnvironmentVariableA("PYX_DEVICE", dev, sizeof dev);
  if (n >= sizeof dev) return Fail(ENAMETOOLONG);
  if (n == 0) strcpy(dev, "/dev/mq00");
  memcpy(buffer, dev, strlen(dev) + 1);
  return 0;
}

PYX_API int32_t VRL_CALL PyxGetLastError(void) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(::TlsGetValue(ErrorSlot())));
}

PYX_API int32_t VRL_CALL PyxGetHandleStats(int32_t handle, PyxHandleStats* stats) {
  if (stats == nullptr) return Fail(EINVAL);
  Reply r;
  memset(&r, 0, sizeof r);
  if (Request(handle, kOpStats, 0, 0, nullptr, 0, &r) < 0) return -1;
  if (r.payload_size < 32) return Fail(EIO);
  stats->delivered = Get64(r.payload);
  stats->malformed = Get64(r.payload + 8);
  stats->filtered = Get64(r.payload + 16);
  stats->reports = Get64(r.payload + 24);
  stats->address = r.address;
  ::AcquireSRWLockShared(&g_lock);
  if (Slot* s = Lookup(handle)) stats->malformed += s->malformed;
  ::ReleaseSRWLockShared(&g_lock);
  return 0;
}

// This process's handles on the device lose their bus end: the gateway
// closes their real handles, and here they fail with ENETRESET and stay
// signalled until closed.
PYX_API int32_t VRL_CALL PyxResetDevice(const char* deviceName) {
  if (deviceName == nullptr) return Fail(EINVAL);
  Gateway g;
  const bool have = FindGateway(&g);
  int32_t count = 0;
  ::AcquireSRWLockExclusive(&g_lock);
  for (Slot& s : g_slots) {
    if (!s.used || s.station || s.lost || !EqualNoCase(s.device, deviceName)) continue;
    if (have) {
      Reply ignored;
      Call(s.control, g.token, kOpClose, s.session, ++s.seq, 0, 0, 0, nullptr, 0, &ignored);
    }
    s.lost = true;
    s.session = 0;
    ::SetEvent(s.event);
    ++count;
  }
  ::ReleaseSRWLockExclusive(&g_lock);
  return count;
}

}  // extern "C"
