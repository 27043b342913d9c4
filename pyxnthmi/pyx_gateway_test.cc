// The bus gateway from the Windows driver's side of the wire: a UDP client
// that speaks its datagrams, against a gateway over a bus folder of its own.
#include "pyxnthmi/pyx_gateway.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "PyxNthmi.h"

namespace pyxgw {
namespace {

constexpr uint32_t kLoopback = 0x7F000001u;

std::vector<uint8_t> BusRequest(uint8_t domain, uint8_t station, uint16_t cmd) {
  std::vector<uint8_t> m(32 + 8, 0);
  m[0x0C] = station;
  m[0x0D] = domain;
  m[0x1C] = static_cast<uint8_t>(cmd);
  m[0x1D] = static_cast<uint8_t>(cmd >> 8);
  m[0x1E] = 4;  // apwl: 4 words of data
  return m;
}

// A UDP socket on loopback, as one handle of the Windows driver has two.
struct Udp {
  Udp() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Udp() { close(fd); }
  std::vector<uint8_t> Take() {
    std::vector<uint8_t> d(4096);
    ssize_t n = recv(fd, d.data(), d.size(), 0);
    d.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return d;
  }
  int fd;
  uint16_t port;
};

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pyxgw-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("PYX_BUS_DIR", dir_.c_str(), 1);
    ASSERT_TRUE(NewToken(token_.data()));
    Start(8);
  }
  void TearDown() override {
    gw_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Start(size_t sessions) {
    GatewayOptions o;
    o.max_sessions = sessions;
    o.clock = [this] { return now_ms_; };
    o.log = [this](const std::string& line) { log_.push_back(line); };
    gw_ = std::make_unique<Gateway>(token_.data(), std::move(o));
    ASSERT_TRUE(gw_->Bind(kLoopback, 0));
  }
  std::vector<uint8_t> Req(uint8_t op, uint64_t session, uint32_t seq, uint32_t a, uint32_t b,
                           uint32_t c, const void* payload, size_t n) {
    std::vector<uint8_t> d(kRequestHeader + n, 0);
    Put32(d.data(), kMagic);
    d[4] = op;
    memcpy(d.data() + 8, token_.data(), kTokenSize);
    Put64(d.data() + 40, session);
    Put32(d.data() + 48, seq);
    Put32(d.data() + 52, a);
    Put32(d.data() + 56, b);
    Put32(d.data() + 60, c);
    if (n > 0) memcpy(d.data() + kRequestHeader, payload, n);
    return d;
  }
  // Sends one datagram from `from`, lets the gateway handle it, and returns
  // what came back to `from` (empty: nothing).
  std::vector<uint8_t> Exchange(Udp& from, const std::vector<uint8_t>& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(gw_->port());
    sendto(from.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    EXPECT_TRUE(gw_->Step(1000));
    return from.Take();
  }
  // Sends from `from` without waiting for anything to come back.
  void Send(Udp& from, const std::vector<uint8_t>& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(gw_->port());
    sendto(from.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Moves the fake clock and lets the gateway do what is due.
  void Advance(uint64_t ms) {
    now_ms_ += ms;
    ASSERT_TRUE(gw_->Step(0));
  }
  // The keeper's answer to the newest ping waiting at `keeper` (false: none
  // came), naming `held`.
  bool Pong(Udp& keeper, const std::vector<uint64_t>& held) {
    std::vector<uint8_t> ping;
    for (std::vector<uint8_t> d = keeper.Take(); !d.empty(); d = keeper.Take()) ping = d;
    if (ping.size() != kPushHeader || ping[4] != kPushPing) return false;
    std::vector<uint8_t> ids(8 * held.size());
    for (size_t i = 0; i < held.size(); ++i) Put64(ids.data() + 8 * i, held[i]);
    Send(keeper,
         Req(kOpPong, 0, 0, static_cast<uint32_t>(Get64(&ping[8])), 0, 0, ids.data(), ids.size()));
    return gw_->Step(1000);
  }
  // Opens a session; returns its id (0: refused).
  uint64_t Open(Udp& control, Udp& data, const char* device = "/dev/mq00", uint16_t keeper = 0) {
    auto a = Exchange(control, Req(kOpOpen, 0, 1, keeper, data.port, 0, device, strlen(device)));
    if (a.size() < kAnswerHeader || a[4] != (kOpOpen | kAnswerBit)) return 0;
    last_err_ = Get32(&a[24]);
    return static_cast<int32_t>(Get32(&a[20])) == 0 ? Get64(&a[8]) : 0;
  }

  std::string dir_;
  std::array<uint8_t, kTokenSize> token_{};
  std::unique_ptr<Gateway> gw_;
  uint32_t last_err_ = 0;
  uint64_t now_ms_ = 1000000;
  std::vector<std::string> log_;
};

// A Windows handle registers a code, writes to a station, gets the answer
// pushed to its data socket; a write to nobody comes back as the bus's
// not-delivered report; close ends the session.
TEST_F(GatewayTest, RelaysMessagesReportsAndClose) {
  int32_t station = -1;
  ASSERT_EQ(PyxOpenStation(&station, "/dev/mq00", 1, 1, PYX_MODE_NONBLOCK), 0);
  Udp control, data;
  const uint64_t id = Open(control, data);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(gw_->sessions(), 1u);

  uint8_t code[2] = {0x34, 0x12};
  auto a = Exchange(control, Req(kOpIoctl, id, 2, PYX_IOCTL_REGIST_APCMD, 0, 0, code, 2));
  ASSERT_GE(a.size(), kAnswerHeader);
  EXPECT_EQ(Get32(&a[20]), 0u);

  auto m = BusRequest(1, 1, 0x1234);
  a = Exchange(control, Req(kOpWrite, id, 3, 0, 0, 0, m.data(), m.size()));
  ASSERT_GE(a.size(), kAnswerHeader);
  EXPECT_EQ(Get32(&a[16]), 3u);
  EXPECT_EQ(static_cast<int32_t>(Get32(&a[20])), static_cast<int32_t>(m.size()));

  std::array<uint8_t, PYX_RECV_SIZE> got{};
  ASSERT_EQ(PyxRead(station, got.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
  const uint32_t source = Get32(&got[4]);
  ASSERT_EQ(PyxSendTo(station, source, PYX_RECV_MESSAGE, got.data() + 8, 40), 40);
  ASSERT_TRUE(gw_->Step(1000));
  auto push = data.Take();
  ASSERT_EQ(push.size(), kPushHeader + kRecvSize);
  EXPECT_EQ(push[4], kPushMessage);
  EXPECT_EQ(Get64(&push[8]), id);
  EXPECT_EQ(Get32(&push[kPushHeader]), PYX_RECV_MESSAGE);

  auto nobody = BusRequest(9, 9, 0x1234);
  Exchange(control, Req(kOpWrite, id, 4, 0, 0, 0, nobody.data(), nobody.size()));
  push = data.Take();
  ASSERT_EQ(push.size(), kPushHeader + kRecvSize);
  EXPECT_EQ(Get32(&push[kPushHeader]), PYX_RECV_REPORT);

  a = Exchange(control, Req(kOpClose, id, 5, 0, 0, 0, nullptr, 0));
  ASSERT_GE(a.size(), kAnswerHeader);
  EXPECT_EQ(Get32(&a[20]), 0u);
  EXPECT_EQ(gw_->sessions(), 0u);
  PyxClose(station);
}

// The bus end of a gateway handle is lost: the Windows side hears of it.
TEST_F(GatewayTest, DeviceLossIsPushed) {
  Udp control, data;
  ASSERT_NE(Open(control, data), 0u);
  EXPECT_EQ(PyxResetDevice("/dev/mq00"), 1);
  ASSERT_TRUE(gw_->Step(1000));
  auto push = data.Take();
  ASSERT_EQ(push.size(), kPushHeader);
  EXPECT_EQ(push[4], kPushLost);
}

// Nothing without the token, nothing malformed, nothing for a session that
// is not there or from another socket: dropped, counted, never answered.
TEST_F(GatewayTest, DropsWhatItMustNotTrust) {
  Udp control, data, other;
  const uint64_t id = Open(control, data);
  ASSERT_NE(id, 0u);
  const char dev[] = "/dev/mq00";

  auto bad_token = Req(kOpOpen, 0, 1, 0, data.port, 0, dev, 9);
  bad_token[8 + 31] ^= 1;
  EXPECT_TRUE(Exchange(other, bad_token).empty());
  EXPECT_EQ(gw_->counters().bad_token, 1u);

  std::vector<std::vector<uint8_t>> malformed = {
      {},
      std::vector<uint8_t>(kRequestHeader - 1, 0),
      std::vector<uint8_t>(kDatagramMax + 1, 0),
      Req(kOpOpen, 0, 1, 0, 0, 0, dev, 9),                 // no data port
      Req(kOpOpen, 0, 1, 0, data.port, 0, nullptr, 0),     // no device
      Req(kOpOpen, 0, 1, 0, data.port, 0, "/dev\0mq", 7),  // a NUL inside
      Req(kOpOpen, 0, 1, 0, 70000, 0, dev, 9),             // port out of range
      Req(kOpOpen, 5, 1, 0, data.port, 0, dev, 9),         // open with a session
      Req(0x7F, id, 1, 0, 0, 0, nullptr, 0),               // unknown op
      Req(kOpIoctl, id, 1, PYX_IOCTL_REGIST_APCMD, 0, 0, std::string(kIoctlMax + 1, 'x').data(),
          kIoctlMax + 1),
  };
  auto bad_magic = Req(kOpClose, id, 1, 0, 0, 0, nullptr, 0);
  bad_magic[0] ^= 1;
  malformed.push_back(bad_magic);
  auto reserved = Req(kOpClose, id, 1, 0, 0, 0, nullptr, 0);
  reserved[6] = 1;
  malformed.push_back(reserved);
  for (size_t i = 0; i < malformed.size(); ++i) {
    EXPECT_TRUE(Exchange(control, malformed[i]).empty()) << "case " << i;
  }
  EXPECT_EQ(gw_->counters().malformed, malformed.size());

  EXPECT_TRUE(Exchange(control, Req(kOpClose, id + 1, 1, 0, 0, 0, nullptr, 0)).empty());
  EXPECT_TRUE(Exchange(other, Req(kOpClose, id, 1, 0, 0, 0, nullptr, 0)).empty());
  EXPECT_EQ(gw_->counters().unknown, 2u);
  EXPECT_EQ(gw_->sessions(), 1u);
}

// Bounded: opens beyond the limit are refused with the limit's error, and a
// closed session makes room again. Driver errors come back as wire numbers.
TEST_F(GatewayTest, LimitsSessionsAndReportsErrors) {
  Start(2);
  Udp c1, d1, c2, d2, c3, d3;
  const uint64_t first = Open(c1, d1);
  ASSERT_NE(first, 0u);
  ASSERT_NE(Open(c2, d2), 0u);
  EXPECT_EQ(Open(c3, d3), 0u);
  EXPECT_EQ(last_err_, kErrTooMany);
  EXPECT_EQ(gw_->counters().refused, 1u);
  Exchange(c1, Req(kOpClose, first, 2, 0, 0, 0, nullptr, 0));
  EXPECT_NE(Open(c3, d3), 0u);

  Udp c4, d4;
  EXPECT_EQ(Open(c4, d4, "/dev/xx99"), 0u);
  EXPECT_EQ(last_err_, kErrTooMany);  // still full
  Start(2);
  EXPECT_EQ(Open(c4, d4, "/dev/xx99"), 0u);
  EXPECT_EQ(last_err_, kErrNodev);
}

// A process that is killed or crashes leaves its sessions behind, and so
// does one whose close never arrived: the gateway ends them, so that more
// dying processes than the session limit leave the bus open for the next.
TEST_F(GatewayTest, SessionsEndWithTheirProcess) {
  Start(2);
  const GatewayOptions defaults;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Udp keeper, c1, d1, c2, d2;
    ASSERT_NE(Open(c1, d1, "/dev/mq00", keeper.port), 0u);
    ASSERT_NE(Open(c2, d2, "/dev/mq00", keeper.port), 0u);
    EXPECT_EQ(gw_->clients(), 1u);
    Udp c3, d3;
    EXPECT_EQ(Open(c3, d3), 0u);  // full
    // Silent: nothing ends before the liveness time has passed.
    Advance(defaults.liveness_ms - 1);
    EXPECT_EQ(gw_->sessions(), 2u);
    EXPECT_FALSE(keeper.Take().empty()) << "no ping came";
    Advance(1);
    EXPECT_EQ(gw_->sessions(), 0u);
    EXPECT_EQ(gw_->clients(), 0u);
    for (Udp* d : {&d1, &d2}) {  // a client still there hears its handle lost
      auto push = d->Take();
      ASSERT_EQ(push.size(), kPushHeader);
      EXPECT_EQ(push[4], kPushLost);
    }
  }
  EXPECT_EQ(gw_->counters().client_gone, 6u);
  EXPECT_EQ(log_.back().substr(log_.back().size() - 6), "0 live");
}

// A process that answers keeps its sessions as long as it lives; a session
// it no longer names ends after two of its answers, not after one.
TEST_F(GatewayTest, AnsweringProcessKeepsWhatItHolds) {
  const GatewayOptions defaults;
  Udp keeper, c1, d1, c2, d2;
  const uint64_t kept = Open(c1, d1, "/dev/mq00", keeper.port);
  const uint64_t forgotten = Open(c2, d2, "/dev/mq00", keeper.port);
  ASSERT_NE(kept, 0u);
  ASSERT_NE(forgotten, 0u);
  for (int i = 0; i < 12; ++i) {  // three liveness periods, answered
    Advance(defaults.liveness_ms / 4);
    ASSERT_TRUE(Pong(keeper, {kept, forgotten}));
  }
  EXPECT_EQ(gw_->sessions(), 2u);
  Advance(defaults.liveness_ms / 4);
  ASSERT_TRUE(Pong(keeper, {kept}));
  EXPECT_EQ(gw_->sessions(), 2u);
  Advance(defaults.liveness_ms / 4);
  ASSERT_TRUE(Pong(keeper, {kept}));
  EXPECT_EQ(gw_->sessions(), 1u);
  EXPECT_EQ(gw_->counters().not_held, 1u);
  EXPECT_EQ(d2.Take().size(), kPushHeader);
  // A pong from a socket that is no keeper counts for nothing.
  Udp stranger;
  Send(stranger, Req(kOpPong, 0, 0, 1, 0, 0, nullptr, 0));
  ASSERT_TRUE(gw_->Step(1000));
  EXPECT_EQ(gw_->counters().unknown, 1u);
}

// A client without a keeper keeps a session while it makes requests, and
// loses it after the idle time without one.
TEST_F(GatewayTest, SessionWithoutKeeperEndsWhenIdle) {
  const GatewayOptions defaults;
  Udp c, d;
  const uint64_t id = Open(c, d);
  ASSERT_NE(id, 0u);
  Advance(defaults.idle_ms - 1);
  auto a = Exchange(c, Req(kOpStats, id, 2, 0, 0, 0, nullptr, 0));
  ASSERT_GE(a.size(), kAnswerHeader);
  Advance(defaults.idle_ms - 1);
  EXPECT_EQ(gw_->sessions(), 1u);
  Advance(1);
  EXPECT_EQ(gw_->sessions(), 0u);
  EXPECT_EQ(gw_->counters().idle, 1u);
  EXPECT_TRUE(Exchange(c, Req(kOpStats, id, 3, 0, 0, 0, nullptr, 0)).empty());
}

TEST(GatewayBind, LoopbackOnly) {
  uint8_t token[kTokenSize] = {};
  GatewayOptions o;
  o.max_sessions = 1;
  Gateway gw(token, std::move(o));
  EXPECT_FALSE(gw.Bind(0x0A000001u, 0));
  EXPECT_FALSE(gw.Bind(0, 0));
}

// The file: mode 0600, and what it holds is what the driver parses.
TEST(GatewayFile, WrittenPrivateAndParsed) {
  char tmpl[] = "/tmp/pyxgwf-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/pyx-gateway";
  uint8_t token[kTokenSize];
  ASSERT_TRUE(NewToken(token));
  ASSERT_TRUE(WriteGatewayFile(path, 0x7F3D0001u, 40123, token));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[200] = {};
  const size_t n = fread(line, 1, sizeof line, f);
  fclose(f);
  uint32_t addr = 0;
  uint16_t port = 0;
  uint8_t back[kTokenSize] = {};
  ASSERT_TRUE(ParseGatewayLine(line, n, &addr, &port, back));
  EXPECT_EQ(addr, 0x7F3D0001u);
  EXPECT_EQ(port, 40123);
  EXPECT_TRUE(TokenEquals(token, back));
  std::filesystem::remove_all(dir);

  const std::string tok(64, 'a');
  for (const std::string& bad :
       {"10.0.0.1 40123 " + tok, "127.0.0.1 0 " + tok, "127.0.0.1 70000 " + tok,
        "127.0.0.1 40123 " + tok.substr(1), "127.0.0.256 1 " + tok,
        "127.0.0.1 1 " + std::string(63, 'a') + "G"}) {
    EXPECT_FALSE(ParseGatewayLine(bad.data(), bad.size(), &addr, &port, back)) << bad;
  }
}

// The file goes only into a folder that is the user's own with mode 0700:
// one open to others, or another user's, is refused before anything is
// written into it.
TEST(GatewayFile, OnlyInAPrivateFolder) {
  char tmpl[] = "/tmp/pyxgwp-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  uint8_t token[kTokenSize] = {};
  std::string why;
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  EXPECT_FALSE(WriteGatewayFile(dir + "/pyx-gateway", 0x7F000001u, 1, token, &why));
  EXPECT_EQ(errno, EACCES);
  EXPECT_NE(why.find("mode 0755"), std::string::npos) << why;
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  if (geteuid() == 0) {  // another user's folder, whatever its mode
    ASSERT_EQ(chown(dir.c_str(), 4242, 4242), 0);
    why.clear();
    EXPECT_FALSE(WriteGatewayFile(dir + "/pyx-gateway", 0x7F000001u, 1, token, &why));
    EXPECT_NE(why.find("owner uid 4242"), std::string::npos) << why;
    ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
  }
  // A link in the folder's place is not followed.
  ASSERT_EQ(mkdir((dir + "/real").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir + "/real").c_str(), (dir + "/link").c_str()), 0);
  EXPECT_FALSE(WriteGatewayFile(dir + "/link/pyx-gateway", 0x7F000001u, 1, token));
  EXPECT_TRUE(WriteGatewayFile(dir + "/real/pyx-gateway", 0x7F000001u, 1, token));
  EXPECT_EQ(std::filesystem::directory_iterator(dir + "/real")->path().filename(), "pyx-gateway");
  std::filesystem::remove_all(dir);
}

// The default place: the runtime folder when it is private, else a folder
// of the user's state folder made for it; never a name in /tmp.
TEST(GatewayFile, DefaultPlace) {
  char tmpl[] = "/tmp/pyxgwd-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const char* saved[] = {getenv("XDG_RUNTIME_DIR"), getenv("XDG_STATE_HOME"), getenv("HOME")};
  const std::string keep[] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : "",
                              saved[2] ? saved[2] : ""};
  ASSERT_EQ(mkdir((dir + "/run").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/home").c_str(), 0700), 0);
  setenv("HOME", (dir + "/home").c_str(), 1);
  unsetenv("XDG_STATE_HOME");
  std::string path, why;

  setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  ASSERT_TRUE(DefaultGatewayFile(&path, &why)) << why;
  EXPECT_EQ(path, dir + "/run/pyx-gateway");

  ASSERT_EQ(chmod((dir + "/run").c_str(), 0755), 0);  // not private: not taken
  ASSERT_TRUE(DefaultGatewayFile(&path, &why)) << why;
  EXPECT_EQ(path, dir + "/home/.local/state/pyx/pyx-gateway");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/home/.local/state/pyx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  unsetenv("XDG_RUNTIME_DIR");
  setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
  ASSERT_TRUE(DefaultGatewayFile(&path, &why)) << why;
  EXPECT_EQ(path, dir + "/state/pyx/pyx-gateway");
  ASSERT_EQ(chmod((dir + "/state/pyx").c_str(), 0750), 0);  // made open by someone: refused
  EXPECT_FALSE(DefaultGatewayFile(&path, &why));
  EXPECT_NE(why.find("mode 0750"), std::string::npos) << why;

  const char* names[] = {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "HOME"};
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) {
      setenv(names[i], keep[i].c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pyxgw
