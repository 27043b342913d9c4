// The Win32 host under a real Windows API (wine on the build machine): files,
// listings, attributes, and a socket wait that keeps the caller's messages
// flowing.
//
// The seam comes in before windows.h, whose macros would rename three of its
// methods; the calls of those go through the wrappers below.
#include "frame/bus_driver.h"
#include "mngchannel/timeout_socket.h"
#include "platform/platform.h"

#include <string>

namespace vrl {
namespace {
uint32_t Copy(Platform& p, const std::string& a, const std::string& b, bool fail_if_exists) {
  return p.CopyFile(a, b, fail_if_exists);
}
uint32_t Delete(Platform& p, const std::string& a) { return p.DeleteFile(a); }
uint32_t MakeFolder(Platform& p, const std::string& a) { return p.CreateDirectory(a); }
}  // namespace
}  // namespace vrl

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace vrl {
namespace {

class Folder {
 public:
  Folder() {
    char base[MAX_PATH];
    ::GetTempPathA(sizeof base, base);
    path_ = std::string(base) + "vrlw" + std::to_string(::GetCurrentProcessId()) + "_" +
            std::to_string(::GetTickCount64());
    ::CreateDirectoryA(path_.c_str(), nullptr);
  }
  ~Folder() {
    WIN32_FIND_DATAA fd;
    HANDLE h = ::FindFirstFileA((path_ + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::string p = path_ + "\\" + fd.cFileName;
        ::SetFileAttributesA(p.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileA(p.c_str());
        ::RemoveDirectoryA(p.c_str());
      } while (::FindNextFileA(h, &fd));
      ::FindClose(h);
    }
    ::RemoveDirectoryA(path_.c_str());
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Write(const std::string& path, const std::string& text) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  ::CloseHandle(h);
}

TEST(Win32Files, ErrorsAreTheSystemsOwn) {
  Platform& p = Platform::Default();
  Folder dir;
  Write(dir / "a.txt", "hello");
  Write(dir / "b.txt", "x");
  UniqueFd fd;
  EXPECT_EQ(p.OpenForRead(dir / "missing.txt", &fd), kErrorFileNotFound);
  EXPECT_EQ(p.OpenForRead(dir / "no/such.txt", &fd), kErrorPathNotFound);
  EXPECT_EQ(p.OpenForRead(dir.path(), &fd), kErrorAccessDenied);  // a folder
  EXPECT_EQ(p.RenameFile(dir / "a.txt", dir / "b.txt"), kErrorAlreadyExists);
  EXPECT_EQ(Copy(p, dir / "a.txt", dir / "b.txt", true), kErrorFileExists);
  EXPECT_EQ(MakeFolder(p, dir / "sub"), 0u);
  EXPECT_EQ(MakeFolder(p, dir / "sub"), kErrorAlreadyExists);
  ::SetFileAttributesA((dir / "b.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(Delete(p, dir / "b.txt"), kErrorAccessDenied);
  EXPECT_EQ(Copy(p, dir / "a.txt", dir / "b.txt", false), kErrorAccessDenied);
}

TEST(Win32Files, ReadStatAndList) {
  Platform& p = Platform::Default();
  Folder dir;
  Write(dir / "B.dat", "0123456789");
  Write(dir / "a.txt", "hello");
  Write(dir / "noext", "");
  ASSERT_EQ(MakeFolder(p, dir / "sub"), 0u);

  UniqueFd fd;
  ASSERT_EQ(p.OpenForRead(dir / "a.txt", &fd), 0u);
  uint8_t buf[16];
  IoResult r = p.Read(fd.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(r.n)), "hello");
  EXPECT_EQ(p.Read(fd.get(), buf, sizeof buf).n, 0);
  FileStat by_fd, by_path;
  ASSERT_EQ(p.StatFd(fd.get(), &by_fd), 0u);
  ASSERT_EQ(p.StatPath(dir / "a.txt", &by_path), 0u);
  EXPECT_EQ(by_fd.size, 5u);
  EXPECT_EQ(by_fd.write_time, by_path.write_time);
  EXPECT_TRUE(by_path.attributes & kAttrArchive);
  EXPECT_FALSE(by_path.is_directory);
  EXPECT_GT(by_path.write_time, kFileTimeUnixEpoch);

  std::vector<DirEntry> all;
  ASSERT_EQ(p.ListDirectory(dir.path(), "*.*", &all), 0u);
  std::vector<std::string> names;
  for (const auto& e : all) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B.dat", "a.txt", "noext", "sub"}));
  std::vector<DirEntry> txt;
  ASSERT_EQ(p.ListDirectory(dir.path(), "*.TXT", &txt), 0u);
  ASSERT_EQ(txt.size(), 1u);
  EXPECT_EQ(txt[0].name, "a.txt");
  EXPECT_EQ(p.ListDirectory(dir / "none", "*.*", &txt), kErrorPathNotFound);

  NodeKind kind;
  bool link = true;
  EXPECT_EQ(p.GetNodeKind(dir / "sub", &kind, &link), 0u);
  EXPECT_EQ(kind, NodeKind::kDirectory);
  EXPECT_FALSE(link);
  EXPECT_EQ(p.GetNodeKind(dir / "a.txt", &kind, &link), 0u);
  EXPECT_EQ(kind, NodeKind::kFile);
  EXPECT_EQ(p.GetNodeKind(dir / "gone", &kind, &link), kErrorFileNotFound);
  EXPECT_EQ(kind, NodeKind::kMissing);

  ASSERT_EQ(p.RenameFile(dir / "a.txt", dir / "c.txt"), 0u);
  ASSERT_EQ(Copy(p, dir / "c.txt", dir / "d.txt", true), 0u);
  FileStat copied;
  ASSERT_EQ(p.StatPath(dir / "d.txt", &copied), 0u);
  EXPECT_EQ(copied.size, 5u);
  EXPECT_EQ(Delete(p, dir / "d.txt"), 0u);
  EXPECT_EQ(Delete(p, dir / "d.txt"), kErrorFileNotFound);
}

std::atomic<int> g_ticks{0};
LRESULT CALLBACK TimerWindow(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_TIMER) {
    ++g_ticks;
    return 0;
  }
  return ::DefWindowProcW(w, msg, wp, lp);
}

// The one real-time test of the wait: a station that takes the connection
// and never answers. The library's receive waits out its whole time-out, and
// meanwhile the caller's window keeps getting its timer messages.
TEST(Win32Wait, AWindowTimerFiresWhileACallWaitsAndTheCallStillTimesOut) {
  Platform& p = Platform::Default();
  WNDCLASSW wc{};
  wc.lpfnWndProc = TimerWindow;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VrlTimerWindow";
  ASSERT_NE(::RegisterClassW(&wc), 0);
  HWND window = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  wc.hInstance, nullptr);
  ASSERT_NE(window, nullptr);

  mng::CTimeOutSocket station(p);
  ASSERT_TRUE(station.Create());  // starts Winsock
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ASSERT_TRUE(station.Connect("127.0.0.1", ntohs(addr.sin_port)));

  g_ticks = 0;
  ASSERT_NE(::SetTimer(window, 1, 50, nullptr), 0u);
  uint8_t b;
  const uint64_t start = p.NowMs();
  station.StartTimeOut(1000);
  EXPECT_EQ(station.Receive(&b, 1), -1);
  station.StopTimeOut();
  const uint64_t took = p.NowMs() - start;
  ::KillTimer(window, 1);
  EXPECT_GE(took, 1000u);
  EXPECT_LT(took, 3000u);
  EXPECT_GE(g_ticks.load(), 5);  // 20 due; a pump that never ran sees none

  // Data that comes ends a wait at once, and Recv still blocks normally.
  UniqueFd fd;
  ASSERT_EQ(p.TcpSocket(&fd), 0u);
  ASSERT_EQ(p.TcpConnect(fd.get(), "127.0.0.1", ntohs(addr.sin_port)), 0u);
  SOCKET first = ::accept(listener, nullptr, nullptr);
  SOCKET second = ::accept(listener, nullptr, nullptr);
  ASSERT_NE(second, INVALID_SOCKET);
  ::send(second, "ok", 2, 0);
  EXPECT_EQ(p.WaitReadable(fd.get(), 5000), WaitResult::kReady);
  uint8_t buf[4];
  EXPECT_EQ(p.Recv(fd.get(), buf, sizeof buf).n, 2);
  ::closesocket(first);
  ::closesocket(second);
  ::closesocket(listener);
  ::DestroyWindow(window);
}

// A bus driver's handle is an event's number, and the bus seam waits on it
// as the driver's event, with the thread's messages pumped meanwhile. The
// host's own wait knows only its own descriptors: a number it did not hand
// out is no wait, whatever the number looks like.
TEST(Win32Wait, ABusHandleIsWaitedOnThroughTheBusSeam) {
  Platform& p = Platform::Default();
  BusDriver& bus = BusDriver::Default();
  HANDLE ev = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  const int handle = static_cast<int>(reinterpret_cast<intptr_t>(ev));
  EXPECT_EQ(p.WaitReadable(handle, 0), WaitResult::kFailed);
  WNDCLASSW wc{};
  wc.lpfnWndProc = TimerWindow;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VrlBusWaitWindow";
  ASSERT_NE(::RegisterClassW(&wc), 0);
  HWND window = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  wc.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  g_ticks = 0;
  ASSERT_NE(::SetTimer(window, 1, 20, nullptr), 0u);
  const uint64_t start = p.NowMs();
  EXPECT_EQ(bus.WaitReadable(handle, 300), WaitResult::kTimedOut);
  EXPECT_GE(p.NowMs() - start, 300u);
  ::KillTimer(window, 1);
  EXPECT_GE(g_ticks.load(), 3);  // the timer's messages were dispatched during the wait
  ::SetEvent(ev);
  EXPECT_EQ(bus.WaitReadable(handle, 5000), WaitResult::kReady);
  ::CloseHandle(ev);
  EXPECT_EQ(bus.WaitReadable(handle, 0), WaitResult::kFailed);  // closed: no handle there
  ::DestroyWindow(window);
}

TEST(Win32Sockets, RefusedIsTheWinsockNumber) {
  Platform& p = Platform::Default();
  UniqueFd fd;
  ASSERT_EQ(p.TcpSocket(&fd), 0u);
  // Port 1 of a loopback address where nothing listens.
  EXPECT_EQ(p.TcpConnect(fd.get(), "127.0.0.1", 1), static_cast<uint32_t>(WSAECONNREFUSED));
}

// A name the resolver refuses before asking anyone (not a host name's form):
// the host is unknown, the same number the POSIX host gives.
TEST(Win32Sockets, AnUnknownHostIsTheOneNumberOfBothHosts) {
  Platform& p = Platform::Default();
  UniqueFd fd;
  ASSERT_EQ(p.TcpSocket(&fd), 0u);
  EXPECT_EQ(p.TcpConnect(fd.get(), "no such host!", 20184), kErrorHostUnknown);
}

}  // namespace
}  // namespace vrl
