#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/cp932.h"
#include "vrlsimmisc.h"

namespace {

// A name from outside must not choose where files are written.
bool SafeComponent(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  std::string_view s(name);
  if (s == "." || s == "..") return false;
  return !vrl::HasSeparator(s);
}

std::string SimRoot() {
  if (const char* root = std::getenv("VRL_SIM_ROOT"); root && *root) return root;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/vrlsim";
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::string(home) + "/.local/share/vrlsim";
  }
  return std::string();
}

}  // namespace

extern "C" VRLSIMMISC_API int32_t VRLTestGetMQTestTopPathA(const char* projectName,
                                                           const char* stationName,
                                                           char* topPath, int32_t capacity) {
  if (topPath == nullptr || capacity <= 0) return -1;
  if (!SafeComponent(projectName) || !SafeComponent(stationName)) return -1;
  std::string root = SimRoot();
  if (root.empty()) return -1;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string path = root + "/" + projectName + "/" + stationName;
  if (path.size() + 1 > static_cast<size_t>(capacity)) return -1;
  std::memcpy(topPath, path.c_str(), path.size() + 1);
  return 0;
}
