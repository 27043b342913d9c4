// A bare management service on a thread of the test process, for the tests
// that must act at a chosen moment of an exchange: look at the process's
// descriptors while a call waits, answer late, or reset the connection. One
// connection at a time; every wait bounded; the destructor stops the thread.
#ifndef VRL_TESTS_RELIABILITY_RAW_STATION_H_
#define VRL_TESTS_RELIABILITY_RAW_STATION_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "wire/bytes.h"
#include "wire/mng_frame.h"

namespace vrl::reliability {

struct RawReply {
  Bytes data;  // sent after delay_ms
  int delay_ms = 0;
  bool reset = false;  // close with a reset (no data sent)
};

class RawStation {
 public:
  // Called on the station's thread with the request it read.
  using Handler = std::function<RawReply(const mng::MngFrameHeader& header, const Bytes& param)>;
  // Called on accept, before anything is read; may reset the connection at
  // once by returning true.
  using OnAccept = std::function<bool()>;

  RawStation(const std::string& ip, Handler handler, OnAccept on_accept = nullptr)
      : handler_(std::move(handler)), on_accept_(std::move(on_accept)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(mng::kMngPort);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("cannot listen on " + ip);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawStation() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  RawStation(const RawStation&) = delete;
  RawStation& operator=(const RawStation&) = delete;

  int requests() const { return requests_; }

  static void Reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }

 private:
  // Reads exactly n bytes within 5 s; false on close, error or time-out.
  bool ReadAll(int fd, uint8_t* p, size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (n > 0 && !stop_) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 50) <= 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        continue;
      }
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return n == 0;
  }

  void Serve() {
    while (!stop_) {
      pollfd pf{listen_fd_, POLLIN, 0};
      if (::poll(&pf, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (on_accept_ && on_accept_()) {
        Reset(fd);
        continue;
      }
      // Answer requests on this connection until the client closes it.
      for (;;) {
        uint8_t h[mng::kMngHeaderSize];
        if (!ReadAll(fd, h, sizeof h)) break;
        mng::MngFrameHeader header;
        mng::DecodeHeader(h, sizeof h, &header);
        if (header.u32ParamSize > mng::kMaxMngParamSize) break;
        Bytes param(header.u32ParamSize);
        if (!param.empty() && !ReadAll(fd, param.data(), param.size())) break;
        ++requests_;
        if (header.u32NoReply) continue;
        RawReply reply = handler_(header, param);
        if (reply.delay_ms > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
        }
        if (reply.reset) {
          Reset(fd);
          fd = -1;
          break;
        }
        if (::send(fd, reply.data.data(), reply.data.size(), MSG_NOSIGNAL) < 0) break;
      }
      if (fd >= 0) ::close(fd);
    }
  }

  Handler handler_;
  OnAccept on_accept_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace vrl::reliability

#endif  // VRL_TESTS_RELIABILITY_RAW_STATION_H_
