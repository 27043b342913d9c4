// The substitute bus driver's Windows build: each handle relays over UDP on
// loopback to the bus gateway (pyx_gateway) of a Linux host, which holds a
// real handle on the substitute bus for it, so routing, registration,
// not-delivered reports and device loss behave as on Linux.
//
// The gateway is found through env PYX_GATEWAY_FILE: the file the gateway
// wrote (address, port, token). Without it no bus device is there: opens fail
// with ENODEV and the device list is empty, as on a host with no adapter. A
// file that is not this user's own, or that others may read, is refused
// (EACCES): whoever could plant or read it could take this process's bus
// traffic. The refusal is written to the event log (through libvrlcommon
// when the process has it loaded) and to the debugger's output.
//
// Sessions end with the process: while it has handles, one more socket, the
// keeper, answers the gateway's pings from the system's thread pool (no
// call of the host needed), naming the sessions the process holds; at
// process detach the driver closes its sessions. A killed process answers
// no more, and the gateway ends its sessions itself.
//
// A handle is the number of a Win32 event (a kernel handle, so a multiple of
// 4) that is signalled while a message can be read: waiters call
// WaitForSingleObject on (HANDLE)(intptr_t)handle. Each handle has two
// sockets connected to the gateway: control (requests and answers) and data
// (messages the gateway pushes; the event is selected on it).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <errno.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>

#include "PyxNthmi.h"
#include "pyxnthmi/pyx_gateway_wire.h"

namespace {

using namespace pyxgw;

constexpr int kMaxHandles = 64;
constexpr DWORD kAnswerWaitMs = 2000;

struct Gateway {
  uint32_t addr;
  uint16_t port;
  uint8_t token[kTokenSize];
};

bool SameGateway(const Gateway& a, const Gateway& b) {
  return a.addr == b.addr && a.port == b.port && TokenEquals(a.token, b.token);
}

struct Slot {
  bool used;
  bool lost;
  bool station;
  bool kept;  // named its keeper in the open
  int32_t mode;
  Gateway gateway;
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
// The session ids of the slots whose open named the keeper, by slot: what
// the keeper's answers say the process holds. A lock of its own, so the
// keeper never waits behind a read or a close.
uint64_t g_held[kMaxHandles];
SRWLOCK g_held_lock = SRWLOCK_INIT;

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

// Says why the gateway file was refused: in the event log of the log
// service when the process has it (the control library does), else only to
// a debugger.
void ReportRefusal(const char* path, const char* why) {
  char text[MAX_PATH + 200];
  snprintf(text, sizeof text,
           "PyxNthmi.dll: the bus gateway file %s is refused: %s; the bus is not used", path, why);
  ::OutputDebugStringA(text);
  typedef int32_t(VRL_CALL * PutEventLog)(const char*, uint32_t, const char*);
  if (HMODULE log = ::GetModuleHandleW(L"libvrlcommon.dll")) {
    if (FARPROC f = ::GetProcAddress(log, "VRLPutEventLog")) {
      reinterpret_cast<PutEventLog>(reinterpret_cast<void*>(f))("", 0x100, text);
    }
  }
}

// Null when the open file is this user's own and nobody else (the system
// and the administrators aside, who can take anything anyway) may read or
// change it; else what is wrong with it.
const char* UnsafeFile(HANDLE f) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(f, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return "its owner and access list cannot be read";
  }
  const char* why = nullptr;
  HANDLE token = nullptr;
  union {
    TOKEN_USER user;
    uint8_t bytes[256];
  } me;
  DWORD n = 0;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) ||
      !::GetTokenInformation(token, TokenUser, &me, sizeof me, &n)) {
    why = "this process's user cannot be told";
  } else if (owner == nullptr || !::EqualSid(owner, me.user.User.Sid)) {
    why = "it is not this user's own";
  } else if (dacl == nullptr) {
    why = "anyone may read it (no access list)";
  } else {
    const DWORD reach = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC |
                        WRITE_OWNER | GENERIC_READ | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount && why == nullptr; ++i) {
      ACE_HEADER* ace = nullptr;
      if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
        why = "its access list cannot be read";
      } else if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
        ACCESS_ALLOWED_ACE* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        if ((allowed->Mask & reach) != 0 && !::EqualSid(sid, me.user.User.Sid) &&
            !::IsWellKnownSid(sid, WinLocalSystemSid) &&
            !::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
          why = "others may read it";
        }
      }
    }
  }
  if (token != nullptr) ::CloseHandle(token);
  ::LocalFree(sd);
  return why;
}

enum class Found { kNone, kRefused, kGateway };

// Reads the gateway file named by PYX_GATEWAY_FILE: kNone when none is set
// or there (no gateway runs), kRefused (reported) when it is not safe to
// trust or holds no loopback gateway.
Found FindGateway(Gateway* g) {
  char path[MAX_PATH];
  DWORD n = ::GetEnvironmentVariableA("PYX_GATEWAY_FILE", path, sizeof path);
  if (n == 0 || n >= sizeof path) return Found::kNone;
  HANDLE f = ::CreateFileA(path, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return Found::kNone;
  if (const char* why = UnsafeFile(f)) {
    ::CloseHandle(f);
    ReportRefusal(path, why);
    return Found::kRefused;
  }
  char line[160];
  DWORD got = 0;
  BOOL ok = ::ReadFile(f, line, sizeof line, &got, nullptr);
  ::CloseHandle(f);
  if (!ok || !ParseGatewayLine(line, got, &g->addr, &g->port, g->token)) {
    ReportRefusal(path, "it holds no loopback gateway");
    return Found::kRefused;
  }
  return Found::kGateway;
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

enum class Sent { kAnswered, kNoAnswer, kGatewayGone };

void PutRequest(uint8_t* out, const uint8_t* token, uint8_t op, uint64_t session, uint32_t seq,
                uint32_t a, uint32_t b, uint32_t c) {
  memset(out, 0, kRequestHeader);
  Put32(out, kMagic);
  out[4] = op;
  memcpy(out + 8, token, kTokenSize);
  Put64(out + 40, session);
  Put32(out + 48, seq);
  Put32(out + 52, a);
  Put32(out + 56, b);
  Put32(out + 60, c);
}

// One request and its answer on a control socket. kGatewayGone: nobody
// listens at the gateway's port any more (its socket is connected, so the
// host's "port unreachable" comes back as a failed receive).
Sent Call(SOCKET control, const uint8_t* token, uint8_t op, uint64_t session, uint32_t seq,
          uint32_t a, uint32_t b, uint32_t c, const void* payload, size_t payload_size, Reply* r) {
  uint8_t out[kDatagramMax];
  if (payload_size > kDatagramMax - kRequestHeader) return Sent::kNoAnswer;
  PutRequest(out, token, op, session, seq, a, b, c);
  if (payload_size > 0) memcpy(out + kRequestHeader, payload, payload_size);
  const int len = static_cast<int>(kRequestHeader + payload_size);
  if (::send(control, reinterpret_cast<const char*>(out), len, 0) != len) {
    const int err = ::WSAGetLastError();
    return err == WSAECONNRESET || err == WSAECONNREFUSED ? Sent::kGatewayGone : Sent::kNoAnswer;
  }
  const ULONGLONG deadline = ::GetTickCount64() + kAnswerWaitMs;
  for (int tries = 0; tries < 64; ++tries) {
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return Sent::kNoAnswer;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(control, &set);
    const ULONGLONG left = deadline - now;
    timeval tv{static_cast<long>(left / 1000), static_cast<long>(left % 1000) * 1000};
    if (::select(0, &set, nullptr, nullptr, &tv) <= 0) return Sent::kNoAnswer;
    uint8_t in[kAnswerHeader + 64];
    const int n = ::recv(control, reinterpret_cast<char*>(in), sizeof in, 0);
    if (n < 0) {
      const int err = ::WSAGetLastError();
      if (err == WSAECONNRESET || err == WSAECONNREFUSED) return Sent::kGatewayGone;
      continue;
    }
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
    return Sent::kAnswered;
  }
  return Sent::kNoAnswer;
}

// A close that nobody waits for: at process detach, and when this side
// gives a session up. The gateway answers into a socket about to close.
void SendClose(const Slot& s) {
  uint8_t out[kRequestHeader];
  PutRequest(out, s.gateway.token, kOpClose, s.session, s.seq + 1, 0, 0, 0);
  ::send(s.control, reinterpret_cast<const char*>(out), sizeof out, 0);
}

// ------------------------------------------------------------------ keeper

// What the keeper's thread-pool callback works on; freed only after the
// wait is unregistered and its callbacks have returned.
struct KeeperState {
  SOCKET socket;
  HANDLE event;
  Gateway gateway;
};

struct Keeper {
  KeeperState* state;
  HANDLE wait;
  HMODULE pin;  // the DLL stays loaded while a callback can come
  uint16_t port;
  int users;
};
Keeper g_keeper;
SRWLOCK g_keeper_lock = SRWLOCK_INIT;

// Answers every ping queued at the keeper with the sessions held now.
VOID CALLBACK AnswerPings(PVOID context, BOOLEAN) {
  KeeperState* k = static_cast<KeeperState*>(context);
  WSANETWORKEVENTS events;
  ::WSAEnumNetworkEvents(k->socket, k->event, &events);  // resets the event
  for (int i = 0; i < 64; ++i) {
    uint8_t in[kPushHeader + 1];
    const int n = ::recv(k->socket, reinterpret_cast<char*>(in), sizeof in, 0);
    if (n < 0 && ::WSAGetLastError() == WSAEMSGSIZE) continue;
    if (n < 0) return;  // drained (or the gateway went away)
    if (n != static_cast<int>(kPushHeader) || Get32(in) != kMagic || in[4] != kPushPing) continue;
    uint8_t out[kRequestHeader + 8 * kMaxHandles];
    PutRequest(out, k->gateway.token, kOpPong, 0, 0, static_cast<uint32_t>(Get64(in + 8)), 0, 0);
    size_t count = 0;
    ::AcquireSRWLockShared(&g_held_lock);
    for (uint64_t id : g_held) {
      if (id != 0) Put64(out + kRequestHeader + 8 * count++, id);
    }
    ::ReleaseSRWLockShared(&g_held_lock);
    ::send(k->socket, reinterpret_cast<const char*>(out),
           static_cast<int>(kRequestHeader + 8 * count), 0);
  }
}

// The keeper's port for a new handle on gateway `g` (0: none, and the
// gateway then ends the session only when it idles). One keeper per process,
// for the gateway of its first handle.
uint16_t AcquireKeeper(const Gateway& g) {
  ::AcquireSRWLockExclusive(&g_keeper_lock);
  uint16_t port = 0;
  if (g_keeper.users > 0) {
    if (SameGateway(g_keeper.state->gateway, g)) {
      ++g_keeper.users;
      port = g_keeper.port;
    }
    ::ReleaseSRWLockExclusive(&g_keeper_lock);
    return port;
  }
  KeeperState* k = static_cast<KeeperState*>(::HeapAlloc(::GetProcessHeap(), 0, sizeof *k));
  HMODULE pin = nullptr;
  HANDLE wait = nullptr;
  bool ok = k != nullptr;
  if (ok) {
    k->gateway = g;
    k->socket = ConnectedSocket(g);
    k->event = ::WSACreateEvent();
    sockaddr_in local;
    int len = sizeof local;
    ok =
        k->socket != INVALID_SOCKET && k->event != WSA_INVALID_EVENT &&
        ::getsockname(k->socket, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::WSAEventSelect(k->socket, k->event, FD_READ) == 0 &&
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                             reinterpret_cast<LPCWSTR>(&AnswerPings), &pin) &&
        ::RegisterWaitForSingleObject(&wait, k->event, AnswerPings, k, INFINITE, WT_EXECUTEDEFAULT);
    if (ok) port = ntohs(local.sin_port);
  }
  if (ok) {
    g_keeper = Keeper{k, wait, pin, port, 1};
  } else if (k != nullptr) {
    if (pin != nullptr) ::FreeLibrary(pin);
    if (k->socket != INVALID_SOCKET) ::closesocket(k->socket);
    if (k->event != WSA_INVALID_EVENT) ::WSACloseEvent(k->event);
    ::HeapFree(::GetProcessHeap(), 0, k);
  }
  ::ReleaseSRWLockExclusive(&g_keeper_lock);
  return port;
}

void ReleaseKeeper() {
  ::AcquireSRWLockExclusive(&g_keeper_lock);
  Keeper gone{};
  if (g_keeper.users > 0 && --g_keeper.users == 0) {
    gone = g_keeper;
    g_keeper = Keeper{};
  }
  ::ReleaseSRWLockExclusive(&g_keeper_lock);
  if (gone.state == nullptr) return;
  ::UnregisterWaitEx(gone.wait, INVALID_HANDLE_VALUE);  // returns once no callback runs
  ::closesocket(gone.state->socket);
  ::WSACloseEvent(gone.state->event);
  ::HeapFree(::GetProcessHeap(), 0, gone.state);
  ::FreeLibrary(gone.pin);  // the caller of a driver function holds the DLL itself
}

// ------------------------------------------------------------------ slots

Slot* Lookup(int32_t handle) {
  if (handle <= 0) return nullptr;
  const HANDLE ev = reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle));
  for (Slot& s : g_slots) {
    if (s.used && s.event == ev) return &s;
  }
  return nullptr;
}

void SetHeld(const Slot& s, uint64_t id) {
  const size_t i = static_cast<size_t>(&s - g_slots);
  ::AcquireSRWLockExclusive(&g_held_lock);
  g_held[i] = id;
  ::ReleaseSRWLockExclusive(&g_held_lock);
}

// Frees the slot's host objects. The keeper is let go by the caller, after
// the table lock: its last release waits for the keeper's callback.
void Release(Slot& s) {
  if (s.used) SetHeld(s, 0);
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
  switch (FindGateway(&g)) {
    case Found::kNone:
      return Fail(ENODEV);
    case Found::kRefused:
      return Fail(EACCES);
    case Found::kGateway:
      break;
  }
  if (!StartWinsock()) return Fail(ENODEV);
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
  const uint16_t keeper = AcquireKeeper(g);
  Reply r;
  if (Call(s.control, g.token, station ? kOpOpenStation : kOpOpen, 0, 1, keeper,
           ntohs(local.sin_port), domain << 16 | station_no, device, len, &r) != Sent::kAnswered) {
    Release(s);
    if (keeper != 0) ReleaseKeeper();
    return Fail(ENODEV);  // no gateway answered: no bus there
  }
  if (r.result != 0 || r.session == 0) {
    Release(s);
    if (keeper != 0) ReleaseKeeper();
    return Fail(WireToErrno(r.err == kErrNone ? kErrIo : r.err));
  }
  s.used = true;
  s.station = station;
  s.kept = keeper != 0;
  s.mode = mode;
  s.gateway = g;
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
  if (free_slot != nullptr) {
    *free_slot = s;
    if (s.kept) SetHeld(*free_slot, s.session);
  }
  ::ReleaseSRWLockExclusive(&g_lock);
  if (free_slot == nullptr) {
    Reply ignored;
    Call(s.control, g.token, kOpClose, s.session, 2, 0, 0, 0, nullptr, 0, &ignored);
    s.used = false;
    Release(s);
    if (keeper != 0) ReleaseKeeper();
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
  const bool closing = op == kOpClose;
  if (closing) {
    ::AcquireSRWLockExclusive(&g_lock);
  } else {
    ::AcquireSRWLockShared(&g_lock);
  }
  bool let_keeper_go = false;
  auto unlock = [closing, &let_keeper_go] {
    if (closing) {
      ::ReleaseSRWLockExclusive(&g_lock);
    } else {
      ::ReleaseSRWLockShared(&g_lock);
    }
    if (let_keeper_go) ReleaseKeeper();
  };
  Slot* s = Lookup(handle);
  if (s == nullptr) {
    unlock();
    return Fail(EBADF);
  }
  if (closing && s->session == 0) {  // reset here: the gateway closed it already
    let_keeper_go = s->kept;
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
  const Sent sent =
      Call(s->control, s->gateway.token, op, s->session, ++s->seq, a, b, 0, payload, size, &r);
  if (closing) {
    let_keeper_go = s->kept;
    Release(*s);
  } else {
    if (sent == Sent::kGatewayGone) {
      // The bus end is gone with the gateway, as after a reset.
      s->lost = true;
      ::SetEvent(s->event);
    }
    ::ReleaseSRWLockExclusive(&s->requests);
  }
  unlock();
  if (sent != Sent::kAnswered) {
    if (closing) return 0;
    return Fail(sent == Sent::kGatewayGone ? ENETRESET : EIO);
  }
  if (out != nullptr) *out = r;
  if (r.result < 0) return Fail(WireToErrno(r.err));
  return r.result;
}

// Process detach: the process ends (or unloads the driver) with handles
// open. Every session is closed without waiting for the answers: no other
// thread runs any more, and the gateway frees them at once instead of
// when the keeper falls silent.
void CloseAllAtDetach() {
  for (Slot& s : g_slots) {
    if (s.used && s.session != 0) SendClose(s);
  }
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) CloseAllAtDetach();
  return TRUE;
}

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
    if (err == WSAECONNRESET || err == WSAECONNREFUSED) {
      // The gateway is gone (its port unreachable): the bus end with it.
      s->lost = true;
      ::SetEvent(s->event);
      continue;
    }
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
  if (index != 0) return Fail(ENODEV);
  switch (FindGateway(&g)) {
    case Found::kNone:
      return Fail(ENODEV);
    case Found::kRefused:
      return Fail(EACCES);
    case Found::kGateway:
      break;
  }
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
  int32_t count = 0;
  ::AcquireSRWLockExclusive(&g_lock);
  for (Slot& s : g_slots) {
    if (!s.used || s.station || s.lost || !EqualNoCase(s.device, deviceName)) continue;
    Reply ignored;
    Call(s.control, s.gateway.token, kOpClose, s.session, ++s.seq, 0, 0, 0, nullptr, 0, &ignored);
    s.lost = true;
    s.session = 0;
    SetHeld(s, 0);
    ::SetEvent(s.event);
    ++count;
  }
  ::ReleaseSRWLockExclusive(&g_lock);
  return count;
}

}  // extern "C"
