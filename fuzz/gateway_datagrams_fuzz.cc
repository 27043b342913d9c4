// The bus gateway's datagrams as it receives them: a stream of items, each
// a control byte (bit 0: which of two Windows-side sockets sends it) and a
// big-endian 16-bit length, then the datagram. The gateway runs on a bus
// folder of its own with its token fixed (kToken below) and one station
// (domain 1, station 1) that answers every message it is sent, so writes
// come back as pushes. Session ids 1..8 and data port 1 in a datagram stand
// for the n-th session the gateway handed out in this input and the fuzz
// target's data socket (ids are random, ports are the kernel's), so that
// saved inputs replay; everything else goes as it is.
//
// Whatever arrives: no crash; at most one answer per datagram, well formed,
// with the request's op and sequence number; pushes well formed and for a
// session it has; never more sessions than its limit; and once the gateway
// is gone, every bus handle and socket it opened is closed again.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "PyxNthmi.h"
#include "fuzz/fuzz_checks.h"
#include "pyxnthmi/pyx_gateway.h"

namespace {

using namespace pyxgw;
using vrl::fuzz::Check;

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr size_t kSessions = 4;
constexpr uint8_t kToken[kTokenSize] = {
    0x50, 0x59, 0x58, 0x47, 0x2d, 0x66, 0x75, 0x7a, 0x7a, 0x2d, 0x74, 0x6f, 0x6b, 0x65, 0x6e, 0x2d,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

int UdpSocket(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  Check(fd >= 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(kLoopback);
  Check(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0);
  socklen_t len = sizeof sa;
  Check(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0);
  *port = ntohs(sa.sin_port);
  return fd;
}

struct World {
  vrl::fuzz::ScratchDir dir{"vrl-gwfuzz"};
  std::string bus = dir.path();
  int control[2];
  int data;
  uint16_t data_port;
  int32_t station = -1;

  World() {
    ::setenv("PYX_BUS_DIR", bus.c_str(), 1);
    uint16_t port;
    control[0] = UdpSocket(&port);
    control[1] = UdpSocket(&port);
    data = UdpSocket(&data_port);
    Check(PyxOpenStation(&station, "/dev/mq00", 1, 1, PYX_MODE_NONBLOCK) == 0);
    // Whatever the driver makes once per process is made before the first
    // input counts descriptors.
    int32_t h = -1;
    Check(PyxOpen(&h, "/dev/zq00", PYX_MODE_NONBLOCK) == 0 && PyxClose(h) == 0);
  }
  ~World() {
    PyxClose(station);
    for (int fd : {control[0], control[1], data}) ::close(fd);
  }

  // What the gateway left on the buses: every socket file but the
  // station's own two (its receiving and its sending socket).
  size_t LeftOnTheBus() const {
    size_t n = 0;
    for (const char* folder : {"/mq00", "/zq00"}) {
      DIR* d = ::opendir((bus + folder).c_str());
      if (d == nullptr) continue;
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        n += name != "." && name != ".." && name != "s-0101" && name != "ts-0101";
      }
      ::closedir(d);
    }
    return n;
  }
};

void Drain(int fd) {
  uint8_t buf[8192];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
}

// The station answers whatever it was sent, to whoever sent it: the
// message's header with no data (receive buffer: kind, source, message).
void Answer(int32_t station) {
  uint8_t in[kRecvSize];
  for (int i = 0; i < 16; ++i) {
    if (PyxRead(station, in, static_cast<int32_t>(sizeof in)) <= 0) return;
    uint8_t* m = in + 8;
    m[0x1E] = m[0x1F] = 0;  // apwl: no data words
    (void)PyxSendTo(station, Get32(in + 4), PYX_RECV_MESSAGE, m, 32);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  static World w;
  for (int fd : w.control) Drain(fd);
  Drain(w.data);
  Answer(w.station);  // nothing left over from the last input
  const int free_before = vrl::fuzz::LowestFreeDescriptor();
  {
    pyxgw::GatewayOptions options;
    options.max_sessions = kSessions;
    Gateway gw(kToken, std::move(options));
    Check(gw.Bind(kLoopback, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(gw.port());
    std::vector<uint64_t> ids;
    size_t at = 0;
    for (int items = 0; at + 3 <= size && items < 64; ++items) {
      const uint8_t ctl = input[at];
      size_t n = size_t{input[at + 1]} << 8 | input[at + 2];
      at += 3;
      if (n > size - at) n = size - at;
      std::vector<uint8_t> d(input + at, input + at + n);
      at += n;
      if (d.size() >= kRequestHeader) {
        const uint64_t id = Get64(&d[40]);
        if (id >= 1 && id <= ids.size()) Put64(&d[40], ids[id - 1]);
        if ((d[4] == kOpOpen || d[4] == kOpOpenStation) && Get32(&d[56]) == 1) {
          Put32(&d[56], w.data_port);
        }
      }
      const int from = w.control[ctl & 1];
      Check(::sendto(from, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(d.size()));
      Check(gw.Step(0));
      uint8_t a[256];
      const ssize_t got = ::recv(from, a, sizeof a, MSG_DONTWAIT);
      if (got >= 0) {
        Check(d.size() >= kRequestHeader);
        Check(static_cast<size_t>(got) >= kAnswerHeader && Get32(a) == kMagic);
        Check(a[4] == (d[4] | kAnswerBit) && a[5] == 0 && a[6] == 0 && a[7] == 0);
        Check(Get32(a + 16) == Get32(&d[48]));
        const int32_t result = static_cast<int32_t>(Get32(a + 20));
        if ((d[4] == kOpOpen || d[4] == kOpOpenStation) && result == 0) {
          Check(Get64(a + 8) != 0);
          ids.push_back(Get64(a + 8));
        }
        Check(::recv(from, a, sizeof a, MSG_DONTWAIT) < 0);  // one answer at most
      }
      Check(gw.sessions() <= kSessions);
      // The station answers; the gateway relays the answers to the data socket.
      Answer(w.station);
      Check(gw.Step(0));
      uint8_t push[kPushHeader + kRecvSize + 1];
      for (ssize_t p; (p = ::recv(w.data, push, sizeof push, MSG_DONTWAIT)) >= 0;) {
        Check(Get32(push) == kMagic);
        Check((push[4] == kPushMessage && static_cast<size_t>(p) == kPushHeader + kRecvSize) ||
              (push[4] == kPushLost && static_cast<size_t>(p) == kPushHeader));
        bool known = false;
        for (uint64_t id : ids) known = known || id == Get64(push + 8);
        Check(known);
      }
    }
  }
  Check(w.LeftOnTheBus() == 0);
  Check(vrl::fuzz::LowestFreeDescriptor() == free_before);
  return 0;
}
