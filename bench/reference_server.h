// A bare management server for the benchmarks: one thread, one epoll
// instance, listeners on port 20184 of the given addresses, and each frame
// answered with nothing but what the protocol needs, in the sizes keshsim
// answers with: 0x100 (management status 4), 0x101 (the status asked for,
// result 0), the file transfer 0x210 / 0x211 / 0x212 (the request's fields
// echoed, the verdict 0, the data thrown away). No log, no record, no
// checks beyond the frame's mark and size. keshsim must come close to it.
//
//   pid_t pid = vrl::bench::ReferenceServer::Spawn({"127.31.0.1"}, &error);
//   ...             // serve; kill(pid, SIGTERM) and waitpid to stop it
//
// Spawn forks: call it before the benchmark starts threads of its own.
#ifndef VRL_BENCH_REFERENCE_SERVER_H_
#define VRL_BENCH_REFERENCE_SERVER_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vrl::bench {

class ReferenceServer {
 public:
  static constexpr uint16_t kPort = 20184;
  static constexpr size_t kHeader = 92;

  ReferenceServer() = default;
  ~ReferenceServer() {
    for (int fd : listeners_) ::close(fd);
    for (auto& [fd, c] : conns_) ::close(fd);
    if (epoll_ >= 0) ::close(epoll_);
  }
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  bool Listen(const std::vector<std::string>& ips, std::string* error) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return Fail(error, "epoll_create1");
    for (const std::string& ip : ips) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kPort);
      if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return Fail(error, "address " + ip);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // inherited by accept
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
        ::close(fd);
        return Fail(error, "listen on " + ip + ": " + std::strerror(errno));
      }
      listeners_.push_back(fd);
      Watch(fd, kListener);
    }
    return true;
  }

  // Serves until `stop_fd` is readable (a signalfd, an eventfd, a pipe).
  void Serve(int stop_fd) {
    Watch(stop_fd, kStop);
    epoll_event ev[64];
    for (;;) {
      int n = ::epoll_wait(epoll_, ev, 64, -1);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        const int fd = static_cast<int>(ev[i].data.u64 & 0xFFFFFFFF);
        const uint32_t kind = static_cast<uint32_t>(ev[i].data.u64 >> 32);
        if (kind == kStop) return;
        if (kind == kListener) {
          Accept(fd);
        } else {
          Read(fd);
        }
      }
    }
  }

  // A child process that listens on `ips` and serves until SIGTERM. Returns
  // its pid once it listens, or -1 with `error`.
  static pid_t Spawn(const std::vector<std::string>& ips, std::string* error) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      ::close(ready[0]);
      ::sigprocmask(SIG_BLOCK, &term, nullptr);
      const int stop = ::signalfd(-1, &term, SFD_CLOEXEC);
      std::string why;
      ReferenceServer server;
      const char verdict = server.Listen(ips, &why) && stop >= 0 ? 'y' : 'n';
      [[maybe_unused]] ssize_t w = ::write(ready[1], &verdict, 1);
      ::close(ready[1]);
      if (verdict == 'y') server.Serve(stop);
      ::_exit(0);
    }
    ::close(ready[1]);
    char verdict = 'n';
    const bool got = ::read(ready[0], &verdict, 1) == 1;
    ::close(ready[0]);
    if (!got || verdict != 'y') {
      ::waitpid(pid, nullptr, 0);
      if (error) *error = "the reference server could not listen";
      return -1;
    }
    return pid;
  }

 private:
  static constexpr uint32_t kListener = 1, kConnection = 2, kStop = 3;

  struct Conn {
    uint8_t header[kHeader];
    size_t have = 0;  // bytes of the header, then of the parameter
    bool in_param = false;
    uint32_t command = 0;
    std::vector<uint8_t> param;
  };

  static bool Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
  }
  static uint32_t U32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  static void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }

  void Watch(int fd, uint32_t kind) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(kind) << 32 | static_cast<uint32_t>(fd);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }

  void Accept(int listener) {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      conns_[fd] = std::make_unique<Conn>();
      Watch(fd, kConnection);
    }
  }

  void Close(int fd) {
    conns_.erase(fd);
    ::close(fd);  // leaves the epoll set with it
  }

  void Read(int fd) {
    Conn& c = *conns_[fd];
    uint8_t buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) Close(fd);
      return;
    }
    const uint8_t* p = buf;
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      if (!c.in_param) {
        const size_t take = std::min(left, kHeader - c.have);
        std::memcpy(c.header + c.have, p, take);
        c.have += take;
        p += take;
        left -= take;
        if (c.have < kHeader) return;
        if (U32(c.header) != 0x58962156u || U32(c.header + 84) > 65536) {
          Close(fd);
          return;
        }
        c.command = U32(c.header + 68);
        c.param.resize(U32(c.header + 84));
        c.have = 0;
        c.in_param = true;
      }
      const size_t take = std::min(left, c.param.size() - c.have);
      std::memcpy(c.param.data() + c.have, p, take);
      c.have += take;
      p += take;
      left -= take;
      if (c.have < c.param.size()) return;
      if (!Answer(fd, c)) {
        Close(fd);
        return;
      }
      c.have = 0;
      c.in_param = false;
    }
  }

  // The answer frame of the request in `c`; one write.
  bool Answer(int fd, Conn& c) {
    uint8_t h[kHeader] = {};
    PutU32(h, 0x58962156u);
    std::memcpy(h + 48, c.header + 28, 16);  // to where it came from
    PutU32(h + 68, c.command);
    uint8_t param[420] = {};
    size_t size = 0;
    switch (c.command) {
      case 0x100:
        size = 18;
        param[0] = 4;  // monitoring
        break;
      case 0x101:
        size = 22;
        if (c.param.size() >= 2) std::memcpy(param, c.param.data(), 2);
        break;
      case 0x210:  // start: the fields echoed, the verdict at 112
      case 0x212:  // finish: the same, the verdict at 400
        size = c.command == 0x210 ? 132 : 420;
        std::memcpy(param, c.param.data(), std::min(size, c.param.size()));
        PutU32(param + (c.command == 0x210 ? 112 : 400), 0);
        break;
      case 0x211:  // a data block: the fields before the data
        size = 124;
        std::memcpy(param, c.param.data(), std::min(size, c.param.size()));
        break;
      default:
        return false;
    }
    PutU32(h + 84, static_cast<uint32_t>(size));
    iovec iov[2] = {{h, kHeader}, {param, size}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    // Answers are small: the socket's buffer takes them whole.
    return ::sendmsg(fd, &m, MSG_NOSIGNAL) == static_cast<ssize_t>(kHeader + size);
  }

  int epoll_ = -1;
  std::vector<int> listeners_;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
};

}  // namespace vrl::bench

#endif  // VRL_BENCH_REFERENCE_SERVER_H_
