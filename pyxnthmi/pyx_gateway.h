// The bus gateway: the Linux end of the Windows substitute driver. For each
// handle a Windows process opens, it opens a real handle on this host's
// substitute bus (libPyxNthmi), so routing, registration, not-delivered
// reports and device loss have one implementation. It binds loopback only
// and admits only datagrams that carry its token (a secret in a file only
// its user can read); everything else is dropped and counted.
#ifndef VRL_PYXNTHMI_PYX_GATEWAY_H_
#define VRL_PYXNTHMI_PYX_GATEWAY_H_

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "pyxnthmi/pyx_gateway_wire.h"

namespace pyxgw {

struct GatewayCounters {
  uint64_t bad_token = 0;  // well-formed but without the token
  uint64_t malformed = 0;  // short, long, wrong magic or fields out of range
  uint64_t unknown = 0;    // a session id the gateway does not have
  uint64_t refused = 0;    // opens refused at the session limit
};

class Gateway {
 public:
  Gateway(const uint8_t* token, size_t max_sessions);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Binds UDP at a loopback address (host order; anything else is refused).
  bool Bind(uint32_t addr, uint16_t port);
  uint16_t port() const { return port_; }
  // One round: waits up to timeout_ms for datagrams or bus messages and
  // handles what came. False when the wait itself failed.
  bool Step(int timeout_ms);

  size_t sessions() const;
  const GatewayCounters& counters() const { return counters_; }

 private:
  struct Session {
    bool used = false;
    bool lost = false;
    uint64_t id = 0;
    int32_t handle = -1;
    sockaddr_in control{};
    sockaddr_in data{};
  };
  void OnDatagram(const uint8_t* d, size_t n, const sockaddr_in& from);
  void Answer(const sockaddr_in& to, uint8_t op, uint64_t id, uint32_t seq, int32_t result,
              uint32_t err, uint32_t address, const uint8_t* payload, size_t payload_size);
  void Relay(Session& s);
  Session* Find(uint64_t id, const sockaddr_in& from);
  void CloseSession(Session& s);

  uint8_t token_[kTokenSize];
  int fd_ = -1;
  uint16_t port_ = 0;
  uint32_t addr_ = 0;
  std::vector<Session> sessions_;
  GatewayCounters counters_;
};

// Errno of this host to the wire's error numbers.
uint32_t ErrToWire(int err);

// A fresh token from the kernel's random source; false if it gave none.
bool NewToken(uint8_t* token);

// Writes "addr port token" to path with mode 0600: a new file beside it,
// made with O_EXCL, renamed over path. False (errno set) on failure.
bool WriteGatewayFile(const std::string& path, uint32_t addr, uint16_t port, const uint8_t* token);

}  // namespace pyxgw

#endif  // VRL_PYXNTHMI_PYX_GATEWAY_H_
