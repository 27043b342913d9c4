// The bus gateway: the Linux end of the Windows substitute driver. For each
// handle a Windows process opens, it opens a real handle on this host's
// substitute bus (libPyxNthmi), so routing, registration, not-delivered
// reports and device loss have one implementation. It binds loopback only
// and admits only datagrams that carry its token (a secret in a file only
// its user can read); everything else is dropped and counted.
//
// Sessions end with their client: a close, the process's keeper falling
// silent (killed, crashed, hung), the process no longer holding the session,
// or, for a client without a keeper, the idle time (pyx_gateway_wire.h).
#ifndef VRL_PYXNTHMI_PYX_GATEWAY_H_
#define VRL_PYXNTHMI_PYX_GATEWAY_H_

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "pyxnthmi/pyx_gateway_wire.h"

namespace pyxgw {

struct GatewayCounters {
  uint64_t bad_token = 0;    // well-formed but without the token
  uint64_t malformed = 0;    // short, long, wrong magic or fields out of range
  uint64_t unknown = 0;      // a session id (or keeper) the gateway does not have
  uint64_t refused = 0;      // opens refused at the session limit
  uint64_t client_gone = 0;  // sessions ended: their keeper stopped answering
  uint64_t not_held = 0;     // sessions ended: their process no longer held them
  uint64_t idle = 0;         // sessions ended: no keeper and no request for the idle time
};

struct GatewayOptions {
  size_t max_sessions = 64;
  // A client whose keeper has answered no ping for this long is gone, and
  // its sessions end; pings go out every quarter of it.
  uint32_t liveness_ms = 8000;
  // A session without a keeper ends after this long without a request:
  // longer than the longest wait for an answer (10 minutes).
  uint32_t idle_ms = 15 * 60 * 1000;
  // Milliseconds of a monotonic clock (CLOCK_MONOTONIC when empty).
  std::function<uint64_t()> clock;
  // One line per session opened or ended, when set.
  std::function<void(const std::string&)> log;
};

class Gateway {
 public:
  Gateway(const uint8_t* token, GatewayOptions options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Binds UDP at a loopback address (host order; anything else is refused).
  bool Bind(uint32_t addr, uint16_t port);
  uint16_t port() const { return port_; }
  // One round: waits up to timeout_ms (less when a ping is due) for
  // datagrams or bus messages, handles what came, then pings and ends the
  // sessions whose time has come. False when the wait itself failed.
  bool Step(int timeout_ms);

  size_t sessions() const;  // live sessions
  size_t clients() const;   // keepers pinged
  const GatewayCounters& counters() const { return counters_; }

 private:
  struct Session {
    bool used = false;
    bool lost = false;
    uint64_t id = 0;
    int32_t handle = -1;
    sockaddr_in control{};
    sockaddr_in data{};
    sockaddr_in keeper{};  // port 0: none
    uint64_t opened_ms = 0;
    uint64_t last_request_ms = 0;
    int unheld = 0;  // pongs in a row that did not name it
  };
  struct Client {
    sockaddr_in keeper{};
    uint64_t last_pong_ms = 0;
  };
  enum class End { kClosed, kClientGone, kNotHeld, kIdle, kStopped };

  uint64_t Now() const;
  void OnDatagram(const uint8_t* d, size_t n, const sockaddr_in& from);
  void OnPong(uint32_t ping, const uint8_t* ids, size_t count, const sockaddr_in& from);
  void Answer(const sockaddr_in& to, uint8_t op, uint64_t id, uint32_t seq, int32_t result,
              uint32_t err, uint32_t address, const uint8_t* payload, size_t payload_size);
  void Relay(Session& s);
  Session* Find(uint64_t id, const sockaddr_in& from);
  Client* FindClient(const sockaddr_in& keeper);
  void EndSession(Session& s, End why);
  void Tick();
  void Log(const std::string& line) const;

  uint8_t token_[kTokenSize];
  GatewayOptions options_;
  int fd_ = -1;
  uint16_t port_ = 0;
  uint32_t addr_ = 0;
  std::vector<Session> sessions_;
  std::vector<Client> clients_;
  uint32_t ping_no_ = 0;
  uint64_t ping_sent_ms_ = 0;  // when ping ping_no_ went out
  uint64_t next_ping_ms_ = 0;
  GatewayCounters counters_;
};

// Errno of this host to the wire's error numbers.
uint32_t ErrToWire(int err);

// A fresh token from the kernel's random source; false if it gave none.
bool NewToken(uint8_t* token);

// Whether the folder open as `dir_fd` is the user's own (the effective uid)
// with no permission bits for group and others; when not, `why` says what
// it is instead.
bool PrivateFolder(int dir_fd, std::string* why);

// Where the gateway file goes by default: $XDG_RUNTIME_DIR/pyx-gateway when
// that is a private folder (PrivateFolder), else pyx-gateway in the folder
// "pyx" of the user's state folder ($XDG_STATE_HOME, else ~/.local/state),
// made with mode 0700 where missing. Never a fixed name in a shared folder.
// False (with `why`) when no such folder can be had.
bool DefaultGatewayFile(std::string* path, std::string* why);

// Writes "addr port token" to path with mode 0600: a new file beside it,
// made with O_EXCL, renamed over path, both inside the folder of `path` as
// it was checked: that folder must be a private one (PrivateFolder; else
// EACCES, with `why`). False (errno set) on failure.
bool WriteGatewayFile(const std::string& path, uint32_t addr, uint16_t port, const uint8_t* token,
                      std::string* why = nullptr);

}  // namespace pyxgw

#endif  // VRL_PYXNTHMI_PYX_GATEWAY_H_
