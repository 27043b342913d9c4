// The Win32 host: Winsock, CreateFile/ReadFile, the system's own
// attributes, FILETIMEs and error numbers (GetLastError, WSAGetLastError).
//
// File names are code page 932 on every host, whatever the system's own
// code page (README, "File names"): they go to the system's wide calls
// converted from code page 932, and the names a listing gives come back in
// it, so what the library's path joining (code page 932 separators) builds
// is the file the system opens.
//
// A SOCKET or HANDLE is not an int, so the seam's descriptors are small
// numbers of a table kept here (as the C runtime does for its own), each
// entry owning its host object through an owner type of its own.
//
// windows.h defines CopyFile, DeleteFile and CreateDirectory as macros. The
// seam is declared before windows.h comes in (platform.h refuses to be read
// after it), and the three methods of those names are defined in a base
// class ahead of it; past the include, this file never spells those names.
#include "platform/cp932.h"
#include "platform/platform.h"
#include "platform/win32_stand_in.h"
#include "platform/win32_wait.h"

#include <string>

namespace vrl {
namespace win32 {
uint32_t CopyPath(const std::string& from, const std::string& to, bool fail_if_exists);
uint32_t DeletePath(const std::string& path);
uint32_t MakeFolder(const std::string& path);
}  // namespace win32

namespace {
class Win32PlatformBase : public Platform {
 public:
  uint32_t CopyFile(const std::string& from, const std::string& to, bool fail_if_exists) override {
    return win32::CopyPath(from, to, fail_if_exists);
  }
  uint32_t DeleteFile(const std::string& path) override { return win32::DeletePath(path); }
  uint32_t CreateDirectory(const std::string& path) override { return win32::MakeFolder(path); }
};
}  // namespace
}  // namespace vrl

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace vrl {
namespace {

// Owner of a Winsock socket.
class UniqueSocket {
 public:
  explicit UniqueSocket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  UniqueSocket(const UniqueSocket&) = delete;
  UniqueSocket& operator=(const UniqueSocket&) = delete;
  ~UniqueSocket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

// Owner of a kernel handle (file, event).
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() {
    if (h_ != nullptr) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }

 private:
  HANDLE h_;
};

// What a descriptor stands for: a socket with the event its waits use (made
// at the first wait that pumps messages), or a file handle.
struct Descriptor {
  explicit Descriptor(SOCKET s) : socket(s) {}
  explicit Descriptor(HANDLE f) : file(f) {}
  explicit Descriptor(std::shared_ptr<void> t) : stand_in(std::move(t)) {}
  HANDLE Event() {
    std::call_once(event_made,
                   [this] { event = std::make_unique<UniqueHandle>(::WSACreateEvent()); });
    return event->get();
  }
  UniqueSocket socket;
  std::unique_ptr<UniqueHandle> event;
  std::once_flag event_made;
  UniqueHandle file;
  std::shared_ptr<void> stand_in;  // a test double's handle
};

class DescriptorTable {
 public:
  int Add(std::shared_ptr<Descriptor> d) {
    std::lock_guard<std::mutex> lock(mu_);
    // The lowest free number from 3, as the C runtime numbers its own.
    int fd = 3;
    for (const auto& [k, v] : table_) {
      if (k != fd) break;
      ++fd;
    }
    table_.emplace(fd, std::move(d));
    return fd;
  }
  std::shared_ptr<Descriptor> Get(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = table_.find(fd);
    return it == table_.end() ? nullptr : it->second;
  }
  // The host object closes once the last user (a wait in progress) lets go.
  void Remove(int fd) {
    std::shared_ptr<Descriptor> gone;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = table_.find(fd);
    if (it == table_.end()) return;
    gone = std::move(it->second);
    table_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<int, std::shared_ptr<Descriptor>> table_;
};

// A code page 932 name for the system's wide calls; false for bytes that
// are no code page 932 text (no name the library could have built).
bool Wide(const std::string& name, std::wstring* out) {
  out->clear();
  if (name.empty()) return true;
  if (name.size() > 0x7FFFFFFF) return false;
  const int n = ::MultiByteToWideChar(kCodePage932, MB_ERR_INVALID_CHARS, name.data(),
                                      static_cast<int>(name.size()), nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return ::MultiByteToWideChar(kCodePage932, MB_ERR_INVALID_CHARS, name.data(),
                               static_cast<int>(name.size()), out->data(), n) == n;
}

// A name from the system in code page 932; a character that has no form
// there becomes '?', as the system's own conversion writes it (no best fit).
std::string Narrow(const wchar_t* name) {
  const int n =
      ::WideCharToMultiByte(kCodePage932, WC_NO_BEST_FIT_CHARS, name, -1, nullptr, 0, "?", nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(kCodePage932, WC_NO_BEST_FIT_CHARS, name, -1, out.data(), n, "?", nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

DescriptorTable& Table() {
  static DescriptorTable* table = new DescriptorTable;  // outlives static destructors
  return *table;
}

uint64_t FileTimeValue(const FILETIME& ft) {
  return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

void FillStat(uint32_t attributes, const FILETIME& creation, const FILETIME& access,
              const FILETIME& write, uint32_t size_high, uint32_t size_low, FileStat* out) {
  out->attributes = attributes;
  out->is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out->size = out->is_directory ? 0 : (uint64_t{size_high} << 32) | size_low;
  out->creation_time = FileTimeValue(creation);
  out->access_time = FileTimeValue(access);
  out->write_time = FileTimeValue(write);
  uint64_t seconds = 0;
  out->write_unix =
      UnixFromFileTime(out->write_time, &seconds)
          ? static_cast<int64_t>(seconds)
          : -static_cast<int64_t>((kFileTimeUnixEpoch - out->write_time) / kFileTimeTicksPerSecond);
}

uint32_t StartWinsock() {
  static const int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return static_cast<uint32_t>(rc);
}

// Socket readiness now, without blocking.
WaitResult PollSocket(SOCKET s) {
  fd_set readable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  FD_SET(s, &readable);
  FD_SET(s, &failed);
  timeval zero{0, 0};
  int rc = ::select(0, &readable, nullptr, &failed, &zero);
  if (rc == SOCKET_ERROR) return WaitResult::kFailed;
  if (FD_ISSET(s, &failed)) return WaitResult::kLost;
  if (FD_ISSET(s, &readable)) return WaitResult::kReady;
  return WaitResult::kTimedOut;
}

// How long a wait looks at the socket alone before it pumps messages too.
constexpr uint32_t kQuietWaitMs = 10;

// A wait on the socket alone: one select, where the wait that pumps needs an
// event selected on the socket and taken off again, several times the cost
// of a whole loopback exchange under wine.
WaitResult SelectWait(SOCKET s, uint32_t timeout_ms) {
  const uint64_t deadline = ::GetTickCount64() + timeout_ms;
  for (;;) {
    fd_set readable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&failed);
    FD_SET(s, &readable);
    FD_SET(s, &failed);
    const uint64_t t = ::GetTickCount64();
    const uint64_t left = t >= deadline ? 0 : deadline - t;
    timeval tv{static_cast<long>(std::min<uint64_t>(left / 1000, 0x7FFFFFFF)),
               static_cast<long>(left % 1000) * 1000};
    const int rc = ::select(0, &readable, nullptr, &failed, &tv);
    if (rc == SOCKET_ERROR) return WaitResult::kFailed;
    if (FD_ISSET(s, &failed)) return WaitResult::kLost;
    if (FD_ISSET(s, &readable)) return WaitResult::kReady;
    if (::GetTickCount64() >= deadline) return WaitResult::kTimedOut;
  }
}

// Dispatches what the calling thread's queue holds, so a GUI host's windows
// and timers stay alive while a call waits. WM_QUIT goes back on the queue
// for the host's own loop.
void PumpMessages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

class Win32Platform final : public Win32PlatformBase {
 public:
  uint64_t NowMs() override { return ::GetTickCount64(); }

  int64_t WallSeconds() override { return static_cast<int64_t>(std::time(nullptr)); }

  // Waits on the socket's event and on the thread's message queue at once
  // (MsgWaitForMultipleObjectsEx), dispatching messages as they come, until
  // the socket is readable or the time-out has passed. The first
  // kQuietWaitMs look at the socket alone: an answer on its way (a station
  // on the same host or network answers well within it) costs no event, and
  // the host's messages wait no longer than that.
  WaitResult WaitReadable(int fd, uint32_t timeout_ms) override {
    std::shared_ptr<Descriptor> d = Table().Get(fd);
    if (!d || d->socket.get() == INVALID_SOCKET) return WaitResult::kFailed;
    SOCKET s = d->socket.get();
    const uint64_t start = ::GetTickCount64();
    WaitResult now = SelectWait(s, std::min(timeout_ms, kQuietWaitMs));
    const uint64_t quiet = ::GetTickCount64() - start;
    if (now != WaitResult::kTimedOut || quiet >= timeout_ms) return now;
    timeout_ms -= static_cast<uint32_t>(quiet);
    HANDLE ev = d->Event();
    if (ev == nullptr) return WaitResult::kFailed;
    if (::WSAEventSelect(s, ev, FD_READ | FD_CLOSE) == SOCKET_ERROR) {
      return WaitResult::kFailed;
    }
    const uint64_t deadline = ::GetTickCount64() + timeout_ms;
    WaitResult result = WaitResult::kTimedOut;
    for (;;) {
      now = PollSocket(s);
      if (now != WaitResult::kTimedOut) {
        result = now;
        break;
      }
      uint64_t t = ::GetTickCount64();
      if (t >= deadline) break;
      DWORD left = static_cast<DWORD>(std::min<uint64_t>(deadline - t, 0x7FFFFFFEu));
      DWORD rc = ::MsgWaitForMultipleObjectsEx(1, &ev, left, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      if (rc == WAIT_OBJECT_0) {
        WSANETWORKEVENTS events;
        ::WSAEnumNetworkEvents(s, ev, &events);  // resets the event
      } else if (rc == WAIT_OBJECT_0 + 1) {
        PumpMessages();
      } else if (rc == WAIT_TIMEOUT) {
        continue;  // the loop head takes the last look and ends at the deadline
      } else {
        result = WaitResult::kFailed;
        break;
      }
    }
    // Back to a blocking socket for Send and Recv.
    ::WSAEventSelect(s, nullptr, 0);
    u_long blocking = 0;
    ::ioctlsocket(s, FIONBIO, &blocking);
    return result;
  }

  uint32_t TcpSocket(UniqueFd* out) override {
    if (uint32_t e = StartWinsock()) return e;
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return static_cast<uint32_t>(::WSAGetLastError());
    auto d = std::make_shared<Descriptor>(s);
    *out = UniqueFd(Table().Add(std::move(d)));
    return 0;
  }

  uint32_t TcpConnect(int fd, const std::string& host, uint16_t port) override {
    std::shared_ptr<Descriptor> d = Table().Get(fd);
    if (!d || d->socket.get() == INVALID_SOCKET) return WSAENOTSOCK;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) {
      if (::connect(d->socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        return 0;
      }
      return static_cast<uint32_t>(::WSAGetLastError());
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Whatever the resolver says (no such name, no answer, a failed
    // server), the caller learns what the POSIX host tells it too: the
    // host is unknown.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      return kErrorHostUnknown;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    uint32_t last = kErrorHostUnknown;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_addrlen < sizeof(sockaddr_in)) continue;
      sockaddr_in to;
      std::memcpy(&to, a->ai_addr, sizeof to);
      to.sin_port = htons(port);
      if (::connect(d->socket.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return 0;
      last = static_cast<uint32_t>(::WSAGetLastError());
    }
    return last;
  }

  IoResult Send(int fd, const uint8_t* data, size_t n) override {
    std::shared_ptr<Descriptor> d = Table().Get(fd);
    if (!d || d->socket.get() == INVALID_SOCKET) return {-1, WSAENOTSOCK};
    size_t done = 0;
    while (done < n) {
      int chunk = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
      int rc = ::send(d->socket.get(), reinterpret_cast<const char*>(data + done), chunk, 0);
      if (rc == SOCKET_ERROR) return {-1, static_cast<uint32_t>(::WSAGetLastError())};
      done += static_cast<size_t>(rc);
    }
    return {static_cast<ssize_t>(done), 0};
  }

  IoResult Recv(int fd, uint8_t* buf, size_t n) override {
    std::shared_ptr<Descriptor> d = Table().Get(fd);
    if (!d || d->socket.get() == INVALID_SOCKET) return {-1, WSAENOTSOCK};
    int chunk = static_cast<int>(std::min<size_t>(n, 1 << 30));
    int rc = ::recv(d->socket.get(), reinterpret_cast<char*>(buf), chunk, 0);
    if (rc == SOCKET_ERROR) return {-1, static_cast<uint32_t>(::WSAGetLastError())};
    return {rc, 0};
  }

  uint32_t OpenForRead(const std::string& path, UniqueFd* out) override {
    std::wstring w;
    if (!Wide(path, &w)) return kErrorInvalidName;
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder fails with access denied.
    HANDLE h = ::CreateFileW(w.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    auto d = std::make_shared<Descriptor>(h);
    if (::GetFileType(h) != FILE_TYPE_DISK) return kErrorAccessDenied;
    *out = UniqueFd(Table().Add(std::move(d)));
    return 0;
  }

  IoResult Read(int fd, uint8_t* buf, size_t n) override {
    std::shared_ptr<Descriptor> d = Table().Get(fd);
    if (!d || !d->file.valid()) return {-1, kErrorInvalidHandle};
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!::ReadFile(d->file.get(), buf, want, &got, nullptr)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_HANDLE_EOF) return {0, 0};
      return {-1, e};
    }
    return {static_cast<ssize_t>(got), 0};
  }

  uint32_t StatPath(const std::string& path, FileStat* out) override {
    std::wstring w;
    if (!Wide(path, &w)) return kErrorInvalidName;
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &a)) return ::GetLastError();
    FillStat(a.dwFileAttributes, a.ftCreationTime, a.ftLastAccessTime, a.ftLastWriteTime,
             a.nFileSizeHigh, a.nFileSizeLow, out);
    return 0;
  }

  uint32_t StatFd(int fd, FileStat* out) override {
    std::shared_ptr<Descriptor> d = Table().Get(fd);
    if (!d || !d->file.valid()) return kErrorInvalidHandle;
    BY_HANDLE_FILE_INFORMATION i;
    if (!::GetFileInformationByHandle(d->file.get(), &i)) return ::GetLastError();
    FillStat(i.dwFileAttributes, i.ftCreationTime, i.ftLastAccessTime, i.ftLastWriteTime,
             i.nFileSizeHigh, i.nFileSizeLow, out);
    return 0;
  }

  uint32_t RenameFile(const std::string& from, const std::string& to) override {
    std::wstring a, b;
    if (!Wide(from, &a) || !Wide(to, &b)) return kErrorInvalidName;
    // No MOVEFILE_REPLACE_EXISTING: an existing `to` is ERROR_ALREADY_EXISTS.
    if (!::MoveFileExW(a.c_str(), b.c_str(), 0)) return ::GetLastError();
    return 0;
  }

  uint32_t ListDirectory(const std::string& folder, const std::string& pattern,
                         std::vector<DirEntry>* out) override {
    out->clear();
    std::string query = folder;
    // A last byte 0x5C may be the second byte of a double-byte character.
    if (!query.empty() && !EndsWithSeparator(query)) query += '\\';
    query += "*";
    std::wstring w;
    if (!Wide(query, &w)) return kErrorInvalidName;
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileW(w.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = ::GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES) return 0;
      return e;
    }
    struct FindCloser {
      void operator()(HANDLE f) const { ::FindClose(f); }
    };
    std::unique_ptr<void, FindCloser> listing(h);
    do {
      std::string name = Narrow(fd.cFileName);
      if (name == "." || name == "..") continue;
      // The same match on every host (FindFirstFile's own pattern would
      // also match the short 8.3 names).
      if (!MatchWildcard(pattern, name)) continue;
      DirEntry entry;
      entry.name = std::move(name);
      FillStat(fd.dwFileAttributes, fd.ftCreationTime, fd.ftLastAccessTime, fd.ftLastWriteTime,
               fd.nFileSizeHigh, fd.nFileSizeLow, &entry.stat);
      out->push_back(std::move(entry));
    } while (::FindNextFileW(h, &fd));
    DWORD e = ::GetLastError();
    if (e != ERROR_NO_MORE_FILES) {
      out->clear();
      return e;
    }
    std::sort(out->begin(), out->end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return 0;
  }

  // The file system finds names regardless of letter case itself.
  std::string ResolveCase(const std::string& path) override { return path; }

  uint32_t GetNodeKind(const std::string& path, NodeKind* kind, bool* is_link) override {
    *kind = NodeKind::kMissing;
    *is_link = false;
    std::wstring w;
    if (!Wide(path, &w)) return kErrorInvalidName;
    DWORD attr = ::GetFileAttributesW(w.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
    *is_link = (attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // Opening follows a link to its target; a dangling one fails here.
    UniqueHandle h(::CreateFileW(w.c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return 0;
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info)) {
      *kind = NodeKind::kOther;
      return 0;
    }
    *kind =
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? NodeKind::kDirectory : NodeKind::kFile;
    return 0;
  }

  uint32_t CurrentFolder(std::string* out) override {
    std::wstring buf(MAX_PATH, L'\0');
    for (int tries = 0; tries < 4; ++tries) {
      DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
      if (n == 0) return ::GetLastError();
      if (n < buf.size()) {
        buf.resize(n);
        *out = Narrow(buf.c_str());
        return 0;
      }
      buf.resize(n);  // n counts the terminator when the buffer was short
    }
    return ERROR_INSUFFICIENT_BUFFER;
  }
};

}  // namespace

namespace win32 {

// Waited on with the thread's messages pumped, like a socket. The event's
// owner resets it itself (the bus driver does so when it reads).
WaitResult WaitEvent(void* event, uint32_t timeout_ms) {
  HANDLE ev = static_cast<HANDLE>(event);
  const uint64_t deadline = ::GetTickCount64() + timeout_ms;
  for (;;) {
    const uint64_t t = ::GetTickCount64();
    const DWORD left =
        t >= deadline ? 0 : static_cast<DWORD>(std::min<uint64_t>(deadline - t, 0x7FFFFFFEu));
    const DWORD rc = ::MsgWaitForMultipleObjectsEx(1, &ev, left, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (rc == WAIT_OBJECT_0) return WaitResult::kReady;
    if (rc == WAIT_OBJECT_0 + 1) {
      PumpMessages();
      continue;
    }
    if (rc == WAIT_TIMEOUT) return WaitResult::kTimedOut;
    // WAIT_ABANDONED (not an event's) or WAIT_FAILED: not a handle to wait on.
    return WaitResult::kFailed;
  }
}

int AddStandIn(std::shared_ptr<void> token) {
  return Table().Add(std::make_shared<Descriptor>(std::move(token)));
}

uint32_t CopyPath(const std::string& from, const std::string& to, bool fail_if_exists) {
  std::wstring a, b;
  if (!Wide(from, &a) || !Wide(to, &b)) return kErrorInvalidName;
  // The system's copy keeps attributes and times and removes a partial copy
  // itself. A read-only target is refused here as well: Windows does so
  // itself, wine overwrites it.
  if (!fail_if_exists) {
    DWORD attr = ::GetFileAttributesW(b.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_READONLY)) {
      return kErrorAccessDenied;
    }
  }
  if (!::CopyFileW(a.c_str(), b.c_str(), fail_if_exists ? TRUE : FALSE)) {
    return ::GetLastError();
  }
  return 0;
}

uint32_t DeletePath(const std::string& path) {
  std::wstring w;
  if (!Wide(path, &w)) return kErrorInvalidName;
  if (!::DeleteFileW(w.c_str())) return ::GetLastError();
  return 0;
}

uint32_t MakeFolder(const std::string& path) {
  std::wstring w;
  if (!Wide(path, &w)) return kErrorInvalidName;
  if (!::CreateDirectoryW(w.c_str(), nullptr)) return ::GetLastError();
  return 0;
}

}  // namespace win32

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) Table().Remove(fd_);
  fd_ = fd;
}

Platform& Platform::Default() {
  static Win32Platform platform;
  return platform;
}

}  // namespace vrl
