// The log service's Win32 host. Log files are opened shared for reading,
// writing and deletion, so that another process can append to the same file
// and rotate it (rename, remove) while this one holds it open, as on Linux.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <ctime>

#include "vrlcommon/log_host.h"

namespace vrl::log_host {

std::string DefaultLogDir() {
  // Per-user data of a Windows program lives under the local application
  // data folder.
  char buf[MAX_PATH];
  DWORD n = ::GetEnvironmentVariableA("LOCALAPPDATA", buf, sizeof buf);
  if (n > 0 && n < sizeof buf) return std::string(buf, n) + "\\vrl\\log";
  n = ::GetTempPathA(sizeof buf, buf);
  if (n > 0 && n < sizeof buf) return std::string(buf, n) + "vrl-log";
  return std::string();
}

namespace {

bool IsFolder(const std::string& dir) {
  DWORD a = ::GetFileAttributesA(dir.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

FileId IdOf(const BY_HANDLE_FILE_INFORMATION& i) {
  return {i.dwVolumeSerialNumber, (uint64_t{i.nFileIndexHigh} << 32) | i.nFileIndexLow};
}

}  // namespace

bool MakeDirs(const std::string& dir) {
  if (IsFolder(dir)) return true;
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/' || dir[i] == '\\') {
      std::string part = dir.substr(0, i);
      if (part.size() == 2 && part[1] == ':') continue;  // a drive
      if (!::CreateDirectoryA(part.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS &&
          !IsFolder(part))
        return false;
    }
  }
  return IsFolder(dir);
}

char Separator() { return '\\'; }

int OpenAppend(const std::string& path, uint64_t* size, FileId* id) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end
  // of file, whoever else appends. Read access is what LockFileEx needs.
  HANDLE h = ::CreateFileA(path.c_str(), FILE_APPEND_DATA | GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::CloseHandle(h);
    return -1;
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return -1;
  }
  *size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  *id = IdOf(info);
  return fd;
}

// An append-only handle writes at the end of file in one step on Windows;
// wine seeks and writes in two, so that lines of several processes overwrite
// each other there. Each line is written under the file's lock, which keeps
// them apart on both (the rotation's own lock is never held here).
long Append(int fd, const char* data, size_t n) {
  HANDLE h = HandleOf(fd);
  OVERLAPPED at{};
  const bool locked = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at) != 0;
  DWORD written = 0;
  const bool ok = ::WriteFile(h, data, static_cast<DWORD>(n), &written, nullptr) != 0;
  if (locked) {
    OVERLAPPED again{};
    ::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &again);
  }
  return ok ? static_cast<long>(written) : -1;
}

void Close(int fd) { ::_close(fd); }
bool Sync(int fd) { return ::FlushFileBuffers(HandleOf(fd)) != 0; }

// Needs write access beyond FILE_APPEND_DATA; where it is refused the caller
// counts a failure and the file rotates at the next chance.
bool Truncate(int fd) {
  HANDLE h = HandleOf(fd);
  FILE_END_OF_FILE_INFO eof{};
  return ::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof) != 0;
}

bool Lock(int fd) {
  OVERLAPPED at{};
  return ::LockFileEx(HandleOf(fd), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at) != 0;
}

void Unlock(int fd) {
  OVERLAPPED at{};
  ::UnlockFileEx(HandleOf(fd), 0, MAXDWORD, MAXDWORD, &at);
}

bool IdOfPath(const std::string& path, FileId* id) {
  HANDLE h = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = ::GetFileInformationByHandle(h, &info) != 0;
  ::CloseHandle(h);
  if (ok) *id = IdOf(info);
  return ok;
}

bool Replace(const std::string& from, const std::string& to) {
  if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  DWORD e = ::GetLastError();
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

bool Remove(const std::string& path) {
  if (::DeleteFileA(path.c_str())) return true;
  DWORD e = ::GetLastError();
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

long ProcessId() { return static_cast<long>(::GetCurrentProcessId()); }
long ThreadId() { return static_cast<long>(::GetCurrentThreadId()); }

bool LocalTime(int64_t seconds, struct tm* out) {
  __time64_t t = seconds;
  return ::_localtime64_s(out, &t) == 0;
}

void WallClock(int64_t* seconds, int* millis) {
  FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  ticks -= 116444736000000000ull;  // 1601 to 1970
  *seconds = static_cast<int64_t>(ticks / 10000000u);
  *millis = static_cast<int>(ticks % 10000000u / 10000u);
}

// No fork on Windows: nothing to guard.
void AtFork(void (*)(), void (*)(), void (*)()) {}

// The CRT's copy of the environment is looked up on every line here.
void TakeEnvStamp(const char* const*, int, EnvStamp* stamp) { *stamp = EnvStamp(); }
bool EnvUnchanged(const EnvStamp&) { return false; }

}  // namespace vrl::log_host
