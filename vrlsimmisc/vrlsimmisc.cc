#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/cp932.h"
#include "vrlsimmisc.h"

namespace {

// Windows error numbers, so a caller that logs the result sees a known one.
constexpr int32_t kPathNotFound = 3;
constexpr int32_t kInvalidName = 123;  // ERROR_INVALID_NAME
constexpr int32_t kInvalidParameter = 87;
constexpr int32_t kFilenameExcedRange = 206;

// The names come from the caller of the control library: they must not
// choose where files are written (no separator, no "." or "..").
bool SafeComponent(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  std::string_view s(name);
  if (s == "." || s == "..") return false;
  return !vrl::HasSeparator(s);
}

#ifdef _WIN32
constexpr char kSeparator = '\\';

// Either separator counts, never the second byte of a double-byte character.
bool TrailingSeparator(const std::string& s) { return vrl::EndsWithSeparator(s); }

// An environment variable in code page 932, the code page of every path
// the control library handles (its file calls convert from it), whatever
// the system's own; empty when unset. A character without a code page 932
// form becomes '?'.
std::string Env932(const wchar_t* name) {
  std::wstring value(MAX_PATH, L'\0');
  DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (n >= value.size()) {
    value.resize(n);
    n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  }
  if (n == 0 || n >= value.size()) return std::string();
  const int size = ::WideCharToMultiByte(vrl::kCodePage932, WC_NO_BEST_FIT_CHARS, value.data(),
                                         static_cast<int>(n), nullptr, 0, "?", nullptr);
  if (size <= 0) return std::string();
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(vrl::kCodePage932, WC_NO_BEST_FIT_CHARS, value.data(), static_cast<int>(n),
                        out.data(), size, "?", nullptr);
  return out;
}

// Under the user's local application data, as Windows programs keep their
// per-user data.
std::string SimRoot() {
  if (std::string root = Env932(L"VRL_SIM_ROOT"); !root.empty()) return root;
  if (std::string local = Env932(L"LOCALAPPDATA"); !local.empty()) return local + "\\vrlsim";
  return std::string();
}
#else
constexpr char kSeparator = '/';

bool TrailingSeparator(const std::string& s) { return !s.empty() && s.back() == '/'; }

std::string Home() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_dir)
    return pw.pw_dir;
  return std::string();
}

std::string SimRoot() {
  if (const char* root = std::getenv("VRL_SIM_ROOT"); root && *root) return root;
  // A relative XDG folder is to be ignored, as the XDG rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
    return std::string(xdg) + "/vrlsim";
  std::string home = Home();
  if (!home.empty()) return home + "/.local/share/vrlsim";
  return std::string();
}

#endif

}  // namespace

extern "C" VRLSIMMISC_API int32_t VRLTestGetMQTestTopPathA(const char* projectName,
                                                           const char* stationName, char* topPath,
                                                           int32_t capacity) {
  if (topPath == nullptr || capacity <= 0) return kInvalidParameter;
  topPath[0] = '\0';
  if (!SafeComponent(projectName) || !SafeComponent(stationName)) return kInvalidName;
  std::string root = SimRoot();
  if (root.empty()) return kPathNotFound;
  while (root.size() > 1 && TrailingSeparator(root)) root.pop_back();
  std::string path = root + (TrailingSeparator(root) ? "" : std::string(1, kSeparator)) +
                     projectName + kSeparator + stationName;
  if (path.size() + 1 > static_cast<size_t>(capacity)) return kFilenameExcedRange;
  std::memcpy(topPath, path.c_str(), path.size() + 1);
  return 0;
}
