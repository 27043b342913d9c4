// The host seam. Everything that can block, fail or depend on time goes
// through a Platform: tests pass a fake that answers at once, records what it
// was asked and can fail any call with a chosen error. Default() is the POSIX
// host.
//
// Errors are Windows error numbers (win_error.h) on every host, so that the
// documented result codes keep their values. Files with no write permission
// bit are read-only: deleting, renaming over or overwriting them fails with
// kErrorAccessDenied, whoever the user is.
#ifndef VRL_PLATFORM_PLATFORM_H_
#define VRL_PLATFORM_PLATFORM_H_

#include <sys/types.h>

// windows.h defines CopyFile, DeleteFile and CreateDirectory as macros, which
// would rename this class's methods in the files that read it afterwards.
#if defined(_WIN32) && (defined(CopyFile) || defined(DeleteFile) || defined(CreateDirectory))
#error "include platform/platform.h before windows.h"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_rules.h"
#include "platform/win_error.h"

namespace vrl {

// Owner of a file descriptor; closes it once. Every descriptor the platform
// hands out is close-on-exec.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class WaitResult { kReady, kTimedOut, kLost, kFailed };

// n > 0: bytes moved; n == 0: peer closed (receive) or end of file (read);
// n < 0: failed with `error`.
struct IoResult {
  ssize_t n = 0;
  uint32_t error = 0;
};

// Windows file attribute bits.
inline constexpr uint32_t kAttrReadOnly = 0x01;
inline constexpr uint32_t kAttrHidden = 0x02;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;

// File times are 100-ns intervals since 1601-01-01 UTC.
struct FileStat {
  uint64_t size = 0;
  uint32_t attributes = 0;
  uint64_t creation_time = 0;  // birth time where the file system has it, else change time
  uint64_t access_time = 0;
  uint64_t write_time = 0;
  int64_t write_unix = 0;  // seconds since 1970, for local-time formatting
  bool is_directory = false;
};

struct DirEntry {
  std::string name;
  FileStat stat;
};

// What a path names once symbolic links are followed (GetNodeKind).
enum class NodeKind { kMissing, kFile, kDirectory, kOther };

class Platform {
 public:
  virtual ~Platform() = default;

  // Clock: milliseconds of a monotonic clock; wall time in seconds since 1970.
  virtual uint64_t NowMs() = 0;
  virtual int64_t WallSeconds() = 0;

  // Waits until `fd` is readable: POLLIN alone is kReady, POLLHUP/POLLERR is
  // kLost, a time-out is kTimedOut, a failed poll or POLLNVAL is kFailed.
  // Signals do not end the wait early: it resumes with the time left.
  virtual WaitResult WaitReadable(int fd, uint32_t timeout_ms) = 0;

  // Sockets. TcpSocket makes an IPv4 stream socket (close-on-exec), not yet
  // connected: a host out of descriptors or buffers fails here, apart from
  // any peer. TcpConnect connects such a socket to `host` (dotted address or
  // host name, resolved to IPv4 addresses, tried in turn) on `port`; no
  // time-out of its own. Send moves the whole buffer or fails (never SIGPIPE).
  virtual uint32_t TcpSocket(UniqueFd* out) = 0;
  virtual uint32_t TcpConnect(int fd, const std::string& host, uint16_t port) = 0;
  // TcpSocket then TcpConnect, for code that wants a connected socket at once.
  uint32_t TcpOpen(const std::string& host, uint16_t port, UniqueFd* out);
  virtual IoResult Send(int fd, const uint8_t* data, size_t n) = 0;
  virtual IoResult Recv(int fd, uint8_t* buf, size_t n) = 0;

  // Files.
  // Regular files only: a folder, FIFO or device gives kErrorAccessDenied.
  virtual uint32_t OpenForRead(const std::string& path, UniqueFd* out) = 0;
  virtual IoResult Read(int fd, uint8_t* buf, size_t n) = 0;
  virtual uint32_t StatPath(const std::string& path, FileStat* out) = 0;
  virtual uint32_t StatFd(int fd, FileStat* out) = 0;
  // Copies content, permission bits and times. An existing `to` fails with
  // kErrorFileExists when fail_if_exists, else must be a writable regular
  // file (kErrorAccessDenied) other than `from` itself (kErrorSharingViolation).
  // A copy that fails part way leaves no partial `to` behind.
  virtual uint32_t CopyFile(const std::string& from, const std::string& to,
                            bool fail_if_exists) = 0;
  virtual uint32_t DeleteFile(const std::string& path) = 0;
  // Never replaces: an existing `to` gives kErrorAlreadyExists.
  virtual uint32_t RenameFile(const std::string& from, const std::string& to) = 0;
  virtual uint32_t CreateDirectory(const std::string& path) = 0;
  // Lists `folder` with a Windows wildcard `pattern` ("*.*" matches every
  // name, with or without a dot; letter case does not count); "." and ".."
  // are left out. Sorted by name. A missing folder is kErrorPathNotFound;
  // nothing matching is success with an empty list.
  virtual uint32_t ListDirectory(const std::string& folder, const std::string& pattern,
                                 std::vector<DirEntry>* out) = 0;

  // The path of an existing local file the system named itself, found as
  // Windows would: per component the exact name, else the one entry that
  // differs only in ASCII letter case (the first in byte order). When nothing
  // matches, the path comes back unchanged (its open then fails as usual).
  virtual std::string ResolveCase(const std::string& path) = 0;

  // What `path` names after following symbolic links (kOther: a device,
  // pipe or socket; kMissing: nothing, e.g. a dangling link), and in
  // `*is_link` whether its last component is a link itself. Lets a tree copy
  // keep off directory links and special files, which ListDirectory does not
  // tell apart. Returns 0 or the error of the link's own status (2, 3, 5);
  // a failure answers kMissing.
  virtual uint32_t GetNodeKind(const std::string& path, NodeKind* kind, bool* is_link) = 0;

  // The process's working folder, as an absolute path: where relative paths
  // are taken from.
  virtual uint32_t CurrentFolder(std::string* out) = 0;

  static Platform& Default();
};

// Windows wildcard match ('*' any run, '?' one byte; "*.*" matches all).
bool MatchWildcard(const std::string& pattern, const std::string& name);

// A dotted IPv4 address "a.b.c.d" (four decimal parts of 0..255, no leading
// zeros: what inet_pton takes) as a number in host order; false for
// anything else, which is left to the resolver.
bool ParseDottedIPv4(const char* text, uint32_t* address);

}  // namespace vrl

#endif  // VRL_PLATFORM_PLATFORM_H_
