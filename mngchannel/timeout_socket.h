// CTimeOutSocket: one TCP connection to a station's management service, for
// the length of one exported call. Its receives can be bounded by a period
// armed beforehand, so that a silent station cannot block a caller for ever.
//
// Everything goes through the Platform seam (connect, send, readiness wait,
// receive, clock), so tests run the 60 s and 10 s periods on a fake clock.
//
// Not thread-safe: a socket belongs to the thread that runs the exported
// call. Move-only; the destructor closes the connection if it is still open.
#ifndef VRL_MNGCHANNEL_TIMEOUT_SOCKET_H_
#define VRL_MNGCHANNEL_TIMEOUT_SOCKET_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "wire/mng_frame.h"  // kMngPort

namespace vrl::mng {

class CTimeOutSocket {
 public:
  explicit CTimeOutSocket(Platform& platform) : platform_(&platform) {}
  CTimeOutSocket(CTimeOutSocket&&) noexcept = default;
  CTimeOutSocket& operator=(CTimeOutSocket&&) noexcept = default;
  ~CTimeOutSocket() = default;  // fd_ closes itself

  // Makes the stream socket (IPv4, close-on-exec). False when it is already
  // created or the host cannot make one (out of descriptors, say);
  // LastError() tells why.
  bool Create();
  // Connects the created socket to `host` (dotted address or host name) on
  // `port`; no time-out of its own. False when not created, already
  // connected, the host is missing or empty, or the connection fails;
  // LastError() tells why (a Windows error number). The socket stays created
  // after a failure and is closed by Close or the destructor.
  bool Connect(const char* host, uint16_t port = kMngPort);
  // Sends the whole buffer: returns `n`, or -1 when the send failed (a short
  // send is a failure too and also gives -1).
  int Send(const void* data, size_t n);
  // Receives up to `n` bytes (n > 0): 1..n bytes received; 0 when the peer
  // has closed (at once, without waiting for the armed period); -1 on error,
  // when not connected, or when the armed period ran out first.
  //
  // A small read may take more than `n` bytes off the connection (an answer
  // header and its parameter usually arrive together): the rest is kept here
  // and handed out by the next Receive without waiting. Read the connection
  // only through Receive.
  int Receive(void* buf, size_t n);

  // Arms the time-out: a Receive after this fails with -1 unless data or a
  // close arrive within `period_ms` of this call. Returns the timer's
  // identifier (never 0 on this host). Covers receives until StopTimeOut.
  uint32_t StartTimeOut(uint32_t period_ms);
  void StopTimeOut();

  // Closes the connection; the socket is not reused afterwards.
  void Close();

  bool IsConnected() const { return connected_ && fd_.valid(); }
  // For inspection and tests; reading it directly would bypass what Receive
  // has buffered.
  int fd() const { return fd_.get(); }
  // Windows error number of the last failed step; kErrorTimedOut after a
  // receive whose armed period ran out.
  uint32_t LastError() const { return last_error_; }

  // Takes over an already connected descriptor (tests, simulator tools).
  void Attach(UniqueFd fd);

 private:
  Platform* platform_;
  UniqueFd fd_;
  bool connected_ = false;
  uint32_t timer_id_ = 0;  // 0: no time-out armed
  uint32_t next_timer_id_ = 1;
  uint64_t deadline_ms_ = 0;  // platform clock at which the armed period ends
  uint32_t last_error_ = 0;
  // Read-ahead: bytes received and not yet handed out are rbuf_[rpos_, rlen_).
  static constexpr size_t kReadAhead = 1024;
  std::array<uint8_t, kReadAhead> rbuf_;  // only bytes received are read: not cleared
  size_t rpos_ = 0;
  size_t rlen_ = 0;
};

}  // namespace vrl::mng

#endif  // VRL_MNGCHANNEL_TIMEOUT_SOCKET_H_
