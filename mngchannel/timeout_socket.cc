/*
 * Wraps a platform TCP handle with a connected flag, a small read-ahead buffer and one optional
 * time-out. Create, Connect and then Send or Receive is the required order, and Attach replaces
 * the first two. Failures return false or -1 and leave the cause in last_error_.
 */
#include "mngchannel/timeout_socket.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vrl::mng {

bool CTimeOutSocket::Create() {
  if (fd_.valid()) {
    last_error_ = kErrorInvalidHandle;
    return false;
  }
  UniqueFd fd;
  last_error_ = platform_->TcpSocket(&fd);
  if (last_error_ != 0 || !fd.valid()) {
    // Success without a usable handle still needs a nonzero error.
    if (last_error_ == 0) last_error_ = kErrorGenFailure;
    return false;
  }
  fd_ = std::move(fd);
  return true;
}

bool CTimeOutSocket::Connect(const char* host, uint16_t port) {
  if (!fd_.valid() || connected_) {
    last_error_ = kErrorInvalidHandle;
    return false;
  }
  if (host == nullptr || host[0] == '\0') {
    last_error_ = kErrorHostUnknown;
    return false;
  }
  last_error_ = platform_->TcpConnect(fd_.get(), host, port);
  connected_ = last_error_ == 0;
  return connected_;
}

int CTimeOutSocket::Send(const void* data, size_t n) {
  if (!IsConnected()) {
    last_error_ = kErrorInvalidHandle;
    return -1;
  }
  IoResult r = platform_->Send(fd_.get(), static_cast<const uint8_t*>(data), n);
  // A short send counts as failure, reported as a broken pipe.
  if (r.n < 0 || static_cast<size_t>(r.n) != n) {
    last_error_ = r.n < 0 ? r.error : kErrorBrokenPipe;
    return -1;
  }
  return static_cast<int>(n);
}

int CTimeOutSocket::Receive(void* buf, size_t n) {
  if (!IsConnected() || n == 0) {
    last_error_ = IsConnected() ? kErrorInvalidParameter : kErrorInvalidHandle;
    return -1;
  }
  // Buffered bytes are served first, without waiting; fewer than n may be returned.
  if (rpos_ < rlen_) {
    size_t take = std::min(n, rlen_ - rpos_);
    std::memcpy(buf, rbuf_.data() + rpos_, take);
    rpos_ += take;
    return static_cast<int>(take);
  }
  if (timer_id_ != 0) {
    // The period counts from arming, not from this receive.
    uint64_t now = platform_->NowMs();
    // A deadline already passed gives 0 instead of wrapping around.
    uint64_t left64 = deadline_ms_ > now ? deadline_ms_ - now : 0;
    uint32_t left = static_cast<uint32_t>(std::min<uint64_t>(left64, 0xFFFFFFFFu));
    switch (platform_->WaitReadable(fd_.get(), left)) {
      case WaitResult::kReady:
      case WaitResult::kLost:  // reset or hang-up: the receive below tells which
        break;
      case WaitResult::kTimedOut:
        last_error_ = kErrorTimedOut;
        return -1;
      case WaitResult::kFailed:
        last_error_ = kErrorGenFailure;
        return -1;
    }
  }
  // Small reads fetch a full buffer: if 4 bytes are asked for and 20 arrive, 16 stay for later
  // calls.
  if (n < kReadAhead) {
    IoResult r = platform_->Recv(fd_.get(), rbuf_.data(), rbuf_.size());
    if (r.n < 0) {
      last_error_ = r.error;
      return -1;
    }
    size_t got = static_cast<size_t>(r.n);
    size_t take = std::min(n, got);
    std::memcpy(buf, rbuf_.data(), take);
    rpos_ = take;
    rlen_ = got;
    return static_cast<int>(take);
  }
  // Capped so that the count fits the int result.
  size_t want = std::min<size_t>(n, 0x7FFFFFFF);
  IoResult r = platform_->Recv(fd_.get(), static_cast<uint8_t*>(buf), want);
  if (r.n < 0) {
    last_error_ = r.error;
    return -1;
  }
  return static_cast<int>(r.n);
}

uint32_t CTimeOutSocket::StartTimeOut(uint32_t period_ms) {
  deadline_ms_ = platform_->NowMs() + period_ms;
  timer_id_ = next_timer_id_++;
  // Skips 0 on wrap-around, since 0 means no timer.
  if (next_timer_id_ == 0) next_timer_id_ = 1;
  return timer_id_;
}

void CTimeOutSocket::StopTimeOut() { timer_id_ = 0; }

void CTimeOutSocket::Close() {
  fd_.reset();
  connected_ = false;
  timer_id_ = 0;
  // Leftover bytes must not reach the next connection.
  rpos_ = rlen_ = 0;
}

void CTimeOutSocket::Attach(UniqueFd fd) {
  fd_ = std::move(fd);
  connected_ = fd_.valid();
  rpos_ = rlen_ = 0;
}

}  // namespace vrl::mng
