// The POSIX host's waits and sockets on real descriptors over loopback
// (127.10.0.x, ephemeral ports). The only real-time waits of the suite are
// here, each a fraction of a second.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace vrl {
namespace {

// A listening socket on a loopback address with a port of the kernel's choice.
class Listener {
 public:
  explicit Listener(const char* address) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    socklen_t n = sizeof sa;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &n);
    port_ = ntohs(sa.sin_port);
  }
  uint16_t port() const { return port_; }
  UniqueFd Accept() { return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

uint64_t Ms(std::chrono::steady_clock::time_point t0) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count());
}

TEST(PosixWait, PollOutcomesFollowTheBusRule) {
  Platform& host = Platform::Default();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  EXPECT_EQ(host.WaitReadable(r.get(), 0), WaitResult::kTimedOut);
  ASSERT_EQ(::write(w.get(), "x", 1), 1);
  EXPECT_EQ(host.WaitReadable(r.get(), 1000), WaitResult::kReady);  // POLLIN alone
  w.reset();
  EXPECT_EQ(host.WaitReadable(r.get(), 1000), WaitResult::kLost);  // POLLIN|POLLHUP
  char c;
  ASSERT_EQ(::read(r.get(), &c, 1), 1);
  EXPECT_EQ(host.WaitReadable(r.get(), 1000), WaitResult::kLost);  // POLLHUP alone
  int closed = r.release();
  ::close(closed);
  EXPECT_EQ(host.WaitReadable(closed, 1000), WaitResult::kFailed);  // POLLNVAL
  EXPECT_EQ(host.WaitReadable(-5, 0), WaitResult::kFailed);
}

void NoOp(int) {}

TEST(PosixWait, SignalDoesNotShortenTheWait) {
  struct sigaction sa {};
  sa.sa_handler = NoOp;  // no SA_RESTART: poll() comes back with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, nullptr), 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  pthread_t waiter = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread kicker([&] {
    for (int i = 0; i < 5 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::pthread_kill(waiter, SIGUSR1);
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  WaitResult res = Platform::Default().WaitReadable(r.get(), 150);
  uint64_t took = Ms(t0);
  done = true;
  kicker.join();
  EXPECT_EQ(res, WaitResult::kTimedOut);
  EXPECT_GE(took, 150u);
}

TEST(PosixSocket, ConnectSendReceiveAndTimeOut) {
  Platform& host = Platform::Default();
  Listener listener("127.10.0.1");
  UniqueFd client;
  ASSERT_EQ(host.TcpOpen("127.10.0.1", listener.port(), &client), 0u);
  UniqueFd server = listener.Accept();
  ASSERT_TRUE(server.valid());

  // Nothing sent yet: the receive wait times out, on the real clock.
  const uint64_t t0 = host.NowMs();
  EXPECT_EQ(host.WaitReadable(client.get(), 60), WaitResult::kTimedOut);
  EXPECT_GE(host.NowMs() - t0, 60u);

  const uint8_t req[] = {1, 2, 3, 4};
  EXPECT_EQ(host.Send(client.get(), req, 4).n, 4);
  uint8_t buf[8];
  ASSERT_EQ(::recv(server.get(), buf, sizeof buf, 0), 4);
  ASSERT_EQ(::send(server.get(), "ok", 2, 0), 2);
  EXPECT_EQ(host.WaitReadable(client.get(), 1000), WaitResult::kReady);
  IoResult r = host.Recv(client.get(), buf, sizeof buf);
  EXPECT_EQ(r.n, 2);

  // An orderly close reads as end of stream.
  server.reset();
  EXPECT_NE(host.WaitReadable(client.get(), 1000), WaitResult::kTimedOut);
  EXPECT_EQ(host.Recv(client.get(), buf, sizeof buf).n, 0);

  // Sending to a peer that is gone fails with a number, never SIGPIPE.
  IoResult s{};
  for (int i = 0; i < 50 && s.n >= 0; ++i) s = host.Send(client.get(), req, sizeof req);
  EXPECT_LT(s.n, 0);
  EXPECT_TRUE(s.error == kErrorBrokenPipe || s.error == kErrorConnReset) << s.error;
}

TEST(PosixSocket, ConnectByNameAndRefusal) {
  Platform& host = Platform::Default();
  Listener listener("127.0.0.1");  // "localhost" names only this one
  UniqueFd fd;
  ASSERT_EQ(host.TcpOpen("localhost", listener.port(), &fd), 0u);
  EXPECT_TRUE(fd.valid());
  UniqueFd accepted = listener.Accept();
  EXPECT_TRUE(accepted.valid());

  uint16_t unused;
  {
    Listener gone("127.10.0.2");
    unused = gone.port();
  }
  UniqueFd none;
  EXPECT_EQ(host.TcpOpen("127.10.0.2", unused, &none), kErrorConnectionRefused);
  EXPECT_FALSE(none.valid());
  // A name the resolver refuses before asking anyone (not a host name's
  // form): the host is unknown, as on the Win32 host.
  EXPECT_EQ(host.TcpOpen("no such host!", unused, &none), kErrorHostUnknown);
}

}  // namespace
// The socket is made before any address is known: IPv4 stream,
// close-on-exec, and still usable for a second address after a refusal
// (what the connect's walk over a name's addresses relies on).
TEST(PosixSocket, CreationApartFromTheConnect) {
  Platform& host = Platform::Default();
  UniqueFd fd;
  ASSERT_EQ(host.TcpSocket(&fd), 0u);
  ASSERT_TRUE(fd.valid());
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  int v = 0;
  socklen_t n = sizeof v;
  ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_DOMAIN, &v, &n), 0);
  EXPECT_EQ(v, AF_INET);
  ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &v, &n), 0);
  EXPECT_EQ(v, SOCK_STREAM);

  uint16_t unused;
  {
    Listener gone("127.10.0.3");
    unused = gone.port();
  }
  EXPECT_EQ(host.TcpConnect(fd.get(), "127.10.0.3", unused), kErrorConnectionRefused);
  Listener listener("127.10.0.4");
  ASSERT_EQ(host.TcpConnect(fd.get(), "127.10.0.4", listener.port()), 0u);
  EXPECT_TRUE(listener.Accept().valid());
  EXPECT_EQ(host.TcpConnect(-1, "127.10.0.4", listener.port()), kErrorNotSocket);
  // The short numeric form is not dotted: the resolver reads it, to the same address.
  UniqueFd other;
  ASSERT_EQ(host.TcpSocket(&other), 0u);
  ASSERT_EQ(host.TcpConnect(other.get(), "127.10.4", listener.port()), 0u);
  EXPECT_TRUE(listener.Accept().valid());
}

}  // namespace vrl
