// Platform operations added after the POSIX host was written, kept apart so
// that host can change without these.
#include <sys/stat.h>

#include <cerrno>

#include "platform/platform.h"

namespace vrl {

uint32_t Platform::GetNodeKind(const std::string& path, NodeKind* kind, bool* is_link) {
  *kind = NodeKind::kMissing;
  *is_link = false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return WinErrorFromErrno(errno);  // ENOENT: file not found, ENOTDIR: path not found
  }
  if (S_ISLNK(st.st_mode)) {
    *is_link = true;
    if (::stat(path.c_str(), &st) != 0) return 0;  // dangling, a loop, or unreachable
  }
  if (S_ISREG(st.st_mode)) *kind = NodeKind::kFile;
  else if (S_ISDIR(st.st_mode)) *kind = NodeKind::kDirectory;
  else *kind = NodeKind::kOther;
  return 0;
}

}  // namespace vrl
