#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstring>

#include "platform/cp932.h"
#include "platform/platform.h"

namespace vrl {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// A file with no write permission bit is read-only, whoever the user is.
bool HasWriteBit(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0; }

uint64_t MonotonicNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t ToFileTime(const struct timespec& ts) {
  return FileTimeFromUnix(static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec));
}

std::string BaseName(const std::string& path) {
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

void FillStat(const struct stat& st, const struct statx* sx, const std::string& name,
              FileStat* out) {
  out->size = static_cast<uint64_t>(st.st_size);
  out->is_directory = S_ISDIR(st.st_mode);
  uint32_t attr = 0;
  if (out->is_directory)
    attr |= kAttrDirectory;
  else
    attr |= kAttrArchive;
  if (!HasWriteBit(st.st_mode)) attr |= kAttrReadOnly;
  if (IsHiddenName(name)) attr |= kAttrHidden;
  out->attributes = attr;
  out->access_time = ToFileTime(st.st_atim);
  out->write_time = ToFileTime(st.st_mtim);
  out->write_unix = st.st_mtim.tv_sec;
  if (sx && (sx->stx_mask & STATX_BTIME)) {
    timespec b{static_cast<time_t>(sx->stx_btime.tv_sec), static_cast<long>(sx->stx_btime.tv_nsec)};
    out->creation_time = ToFileTime(b);
  } else {
    out->creation_time = ToFileTime(st.st_ctim);
  }
}

uint32_t StatImpl(int dirfd, const char* path, int flags, const std::string& name, FileStat* out) {
  struct stat st;
  if (::fstatat(dirfd, path, &st, flags) != 0) return WinErrorFromErrno(errno);
  struct statx sx;
  bool have_sx = ::statx(dirfd, path, flags, STATX_BTIME, &sx) == 0;
  FillStat(st, have_sx ? &sx : nullptr, name, out);
  return 0;
}

// ENOENT for a path whose parent folder is missing is "path not found".
uint32_t MissingError(const std::string& path) {
  size_t cut = path.find_last_of('/');
  if (cut == std::string::npos || cut == 0) return kErrorFileNotFound;
  struct stat st;
  std::string parent = path.substr(0, cut);
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kErrorPathNotFound;
  return kErrorFileNotFound;
}

uint32_t ErrorFor(int err, const std::string& path) {
  if (err == ENOENT) return MissingError(path);
  return WinErrorFromErrno(err);
}

// Blocking connect; returns 0 or an errno value. A connect interrupted by a
// signal goes on in the kernel and must not be started again (that gives
// EALREADY): wait for it to finish and take its outcome.
int ConnectOne(int fd, const struct sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINTR && errno != EINPROGRESS) return errno;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return errno;
    break;
  }
  int err = 0;
  socklen_t n = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0) return errno;
  return err;
}

// Owner of an open listing: an allocation failing midway must not leak it.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirListing = std::unique_ptr<DIR, DirCloser>;

class PosixPlatform final : public Platform {
 public:
  uint64_t NowMs() override { return MonotonicNs() / 1000000u; }

  int64_t WallSeconds() override { return static_cast<int64_t>(::time(nullptr)); }

  WaitResult WaitReadable(int fd, uint32_t timeout_ms) override {
    if (fd < 0) return WaitResult::kFailed;  // poll() would skip it and report a time-out
    // The deadline is kept in nanoseconds and the rest rounded up, so the
    // wait never ends before its time-out, however often a signal cuts it.
    const uint64_t deadline = MonotonicNs() + uint64_t{timeout_ms} * 1000000u;
    for (;;) {
      uint64_t now = MonotonicNs();
      uint64_t left_ms = now >= deadline ? 0 : (deadline - now + 999999u) / 1000000u;
      int left = static_cast<int>(std::min<uint64_t>(left_ms, 0x7FFFFFFF));
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, left);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return WaitResult::kFailed;
      }
      if (rc == 0) {
        if (MonotonicNs() < deadline) continue;  // woke early: wait the rest
        return WaitResult::kTimedOut;
      }
      if (p.revents & POLLNVAL) return WaitResult::kFailed;
      if (p.revents & (POLLHUP | POLLERR)) return WaitResult::kLost;
      if (p.revents & POLLIN) return WaitResult::kReady;
      return WaitResult::kFailed;
    }
  }

  uint32_t TcpSocket(UniqueFd* out) override {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd.valid()) return WinsockErrorFromErrno(errno);
    // Requests are written in small pieces (header, then parameter); without
    // this the second piece waits for the peer's delayed acknowledgement.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *out = std::move(fd);
    return 0;
  }

  uint32_t TcpConnect(int fd, const std::string& host, uint16_t port) override {
    if (fd < 0) return kErrorNotSocket;
    // A dotted address (what stations are given as) needs no resolver; the
    // forms only the resolver reads ("127.1", host names) go to it.
    struct sockaddr_in dotted;
    std::memset(&dotted, 0, sizeof dotted);
    uint32_t address = 0;
    if (ParseDottedIPv4(host.c_str(), &address)) {
      dotted.sin_addr.s_addr = htonl(address);
      dotted.sin_family = AF_INET;
      dotted.sin_port = htons(port);
      int err = ConnectOne(fd, reinterpret_cast<const struct sockaddr*>(&dotted), sizeof dotted);
      return err == 0 ? 0 : WinsockErrorFromErrno(err);
    }
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;  // the socket is IPv4, as the stations' addresses are
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo* list = nullptr;
    char service[8];
    std::snprintf(service, sizeof service, "%u", port);
    if (::getaddrinfo(host.c_str(), service, &hints, &list) != 0 || list == nullptr) {
      return kErrorHostUnknown;
    }
    // A refused or unreachable address leaves the socket unconnected, and
    // both hosts let it try the next one.
    uint32_t error = kErrorHostUnknown;
    for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      int err = ConnectOne(fd, ai->ai_addr, ai->ai_addrlen);
      if (err == 0) {
        ::freeaddrinfo(list);
        return 0;
      }
      error = WinsockErrorFromErrno(err);
    }
    ::freeaddrinfo(list);
    return error;
  }

  IoResult Send(int fd, const uint8_t* data, size_t n) override {
    size_t done = 0;
    while (done < n) {
      // A station that drops us must give EPIPE, not SIGPIPE to the host app.
      ssize_t rc = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return IoResult{-1, WinsockErrorFromErrno(errno)};
      }
      done += static_cast<size_t>(rc);
    }
    return IoResult{static_cast<ssize_t>(done), 0};
  }

  IoResult Recv(int fd, uint8_t* buf, size_t n) override {
    for (;;) {
      ssize_t rc = ::recv(fd, buf, n, 0);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return IoResult{-1, WinsockErrorFromErrno(errno)};
      return IoResult{rc, 0};
    }
  }

  uint32_t OpenForRead(const std::string& path, UniqueFd* out) override {
    // O_NONBLOCK so that a FIFO in the place of a file cannot hang the caller
    // in open(); only regular files are read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return ErrorFor(errno, path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return WinErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode)) return kErrorAccessDenied;  // as Windows answers an open of a folder
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    *out = std::move(fd);
    return 0;
  }

  IoResult Read(int fd, uint8_t* buf, size_t n) override {
    for (;;) {
      ssize_t rc = ::read(fd, buf, n);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return IoResult{-1, WinErrorFromErrno(errno)};
      return IoResult{rc, 0};
    }
  }

  uint32_t StatPath(const std::string& path, FileStat* out) override {
    uint32_t rc = StatImpl(AT_FDCWD, path.c_str(), 0, BaseName(path), out);
    if (rc == kErrorFileNotFound) return MissingError(path);
    return rc;
  }

  uint32_t StatFd(int fd, FileStat* out) override {
    return StatImpl(fd, "", AT_EMPTY_PATH, std::string(), out);
  }

  uint32_t CopyFile(const std::string& from, const std::string& to, bool fail_if_exists) override {
    UniqueFd in;
    if (uint32_t rc = OpenForRead(from, &in)) return rc;
    struct stat src;
    if (::fstat(in.get(), &src) != 0) return WinErrorFromErrno(errno);
    struct stat dst;
    if (::stat(to.c_str(), &dst) == 0) {
      if (fail_if_exists) return kErrorFileExists;
      // Truncating the source would lose it; Windows refuses this copy too.
      if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return kErrorSharingViolation;
      // Only a regular file is overwritten: a folder, device or FIFO in its
      // place is refused (a FIFO would block the open, a device is no copy).
      if (!S_ISREG(dst.st_mode) || !HasWriteBit(dst.st_mode)) return kErrorAccessDenied;
    }
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | (fail_if_exists ? O_EXCL : 0);
    UniqueFd out(::open(to.c_str(), flags | O_NONBLOCK, 0600));
    if (!out.valid()) return ErrorFor(errno, to);
    struct stat opened;
    if (::fstat(out.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
      return kErrorAccessDenied;  // swapped for something else since the check
    }
    // A copy that fails half way leaves no partial file behind, as on Windows.
    auto fail = [&](uint32_t error) {
      out.reset();
      ::unlink(to.c_str());
      return error;
    };
    uint8_t buf[65536];
    for (;;) {
      IoResult r = Read(in.get(), buf, sizeof buf);
      if (r.n < 0) return fail(r.error);
      if (r.n == 0) break;
      size_t done = 0;
      while (done < static_cast<size_t>(r.n)) {
        ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(r.n) - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(WinErrorFromErrno(errno));
        done += static_cast<size_t>(w);
      }
    }
    // The copy keeps the source's attributes (read-only included) and times,
    // as a Windows copy does.
    ::fchmod(out.get(), src.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
    struct timespec times[2] = {src.st_atim, src.st_mtim};
    ::futimens(out.get(), times);
    if (::close(out.release()) != 0) {
      int err = errno;
      ::unlink(to.c_str());
      return WinErrorFromErrno(err);
    }
    return 0;
  }

  uint32_t DeleteFile(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return ErrorFor(errno, path);
    if (S_ISDIR(st.st_mode)) return kErrorAccessDenied;
    if (S_ISREG(st.st_mode) && !HasWriteBit(st.st_mode)) return kErrorAccessDenied;
    if (::unlink(path.c_str()) != 0) return ErrorFor(errno, path);
    return 0;
  }

  uint32_t RenameFile(const std::string& from, const std::string& to) override {
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return ErrorFor(errno, from);
    // Windows never renames over an existing entry; RENAME_NOREPLACE makes
    // the check and the move one step.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {  // a file system without it
      if (::lstat(to.c_str(), &st) == 0) return kErrorAlreadyExists;
      if (::rename(from.c_str(), to.c_str()) == 0) return 0;
      err = errno;
    }
    if (err == EEXIST) return kErrorAlreadyExists;
    return ErrorFor(err, to);
  }

  uint32_t CreateDirectory(const std::string& path) override {
    if (::mkdir(path.c_str(), 0777) != 0) {
      if (errno == EEXIST) return kErrorAlreadyExists;
      if (errno == ENOENT) return kErrorPathNotFound;
      return WinErrorFromErrno(errno);
    }
    return 0;
  }

  uint32_t ListDirectory(const std::string& folder, const std::string& pattern,
                         std::vector<DirEntry>* out) override {
    out->clear();
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return errno == ENOENT ? kErrorPathNotFound : WinErrorFromErrno(errno);
    DirListing dir(::fdopendir(dfd));
    if (!dir) {
      ::close(dfd);
      return WinErrorFromErrno(errno);
    }
    while (struct dirent* de = ::readdir(dir.get())) {
      std::string name = de->d_name;
      if (name == "." || name == "..") continue;
      if (!MatchWildcard(pattern, name)) continue;
      DirEntry entry;
      entry.name = name;
      if (StatImpl(dfd, de->d_name, AT_SYMLINK_NOFOLLOW, name, &entry.stat) != 0) continue;
      out->push_back(std::move(entry));
    }
    dir.reset();
    std::sort(out->begin(), out->end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return 0;
  }

  std::string ResolveCase(const std::string& path) override {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) == 0) return path;
    std::string resolved = path[0] == '/' ? "/" : "";
    size_t pos = path[0] == '/' ? 1 : 0;
    while (pos <= path.size()) {
      size_t next = path.find('/', pos);
      if (next == std::string::npos) next = path.size();
      std::string part = path.substr(pos, next - pos);
      pos = next + 1;
      if (part.empty()) continue;
      std::string candidate = resolved + part;
      if (::lstat(candidate.c_str(), &st) != 0) {
        std::string folder = resolved.empty() ? "." : resolved;
        DirListing dir(::opendir(folder.c_str()));
        if (!dir) return path;
        std::string best;
        while (struct dirent* de = ::readdir(dir.get())) {
          std::string name = de->d_name;
          if (EqualsIgnoreAsciiCase(name, part) && (best.empty() || name < best)) best = name;
        }
        dir.reset();
        if (best.empty()) return path;
        candidate = resolved + best;
      }
      resolved = candidate;
      if (pos <= path.size()) resolved += "/";
    }
    if (!resolved.empty() && resolved.back() == '/' && path.back() != '/') resolved.pop_back();
    return resolved;
  }

  uint32_t GetNodeKind(const std::string& path, NodeKind* kind, bool* is_link) override {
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
    if (S_ISREG(st.st_mode))
      *kind = NodeKind::kFile;
    else if (S_ISDIR(st.st_mode))
      *kind = NodeKind::kDirectory;
    else
      *kind = NodeKind::kOther;
    return 0;
  }

  uint32_t CurrentFolder(std::string* out) override {
    // Deep working folders exceed PATH_MAX; grow until the path fits.
    std::string buf(256, '\0');
    for (;;) {
      if (::getcwd(buf.data(), buf.size()) != nullptr) {
        buf.resize(std::strlen(buf.c_str()));
        *out = std::move(buf);
        return 0;
      }
      if (errno != ERANGE || buf.size() >= (size_t{1} << 20)) return WinErrorFromErrno(errno);
      buf.resize(buf.size() * 2);
    }
  }
};

}  // namespace

Platform& Platform::Default() {
  static PosixPlatform platform;
  return platform;
}

}  // namespace vrl
