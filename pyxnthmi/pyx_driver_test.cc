// The substitute bus through its C interface, as the library and the
// simulator use it. Each test has its own bus folder (PYX_BUS_DIR).
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "PyxNthmi.h"
#include "pyxnthmi/pyx_wire.h"

namespace {

using Buffer = std::array<uint8_t, PYX_RECV_SIZE>;
using Msg = std::array<uint8_t, PYX_MESSAGE_MAX>;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t Get32(const uint8_t* p) { return pyx::Get32(p); }
uint16_t Get16(const uint8_t* p) { return pyx::Get16(p); }

Msg Request(uint8_t domain, uint8_t station, uint16_t cmd, uint32_t seq = 7, uint16_t apwl = 80) {
  Msg m{};
  m[0] = static_cast<uint8_t>(seq);
  m[0x0C] = station;
  m[0x0D] = domain;
  Put16(&m[0x1C], cmd);
  Put16(&m[0x1E], apwl);
  for (size_t i = 0x20; i < 0x20 + 2u * apwl; ++i) m[i] = static_cast<uint8_t>(i);
  return m;
}

uint32_t StationAddress(uint32_t d, uint32_t s) { return PYX_SOURCE_STATION | d << 8 | s; }

class BusFolder {
 public:
  BusFolder() {
    char tmpl[] = "/tmp/pyxtest-XXXXXX";
    path_ = mkdtemp(tmpl);
    setenv("PYX_BUS_DIR", path_.c_str(), 1);
    unsetenv("PYX_DEVICE");
    unsetenv("PYX_READ_TIMEOUT_MS");
  }
  ~BusFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class PyxDriver : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int32_t h : open_) PyxClose(h);
  }
  int32_t Open(const char* device = "/dev/mq00") {
    int32_t h = -1;
    EXPECT_EQ(PyxOpen(&h, device, 0), 0) << strerror(errno);
    open_.push_back(h);
    return h;
  }
  int32_t Station(uint32_t d, uint32_t s, const char* device = "/dev/mq00") {
    int32_t h = -1;
    EXPECT_EQ(PyxOpenStation(&h, device, d, s, PYX_MODE_WAIT), 0) << strerror(errno);
    open_.push_back(h);
    return h;
  }
  void Forget(int32_t h) { std::erase(open_, h); }
  static int32_t Register(int32_t h, uint16_t code) {
    PyxIoctlParam p{&code, 2};
    return PyxIoctl(h, PYX_IOCTL_REGIST_APCMD, &p);
  }
  static int32_t SimMode(int32_t h) {
    uint8_t b[4] = {0xF0, 0xFF, 0, 0};
    PyxIoctlParam p{b, 4};
    return PyxIoctl(h, PYX_IOCTL_SIM_MODE, &p);
  }
  static short Poll(int32_t h, int ms) {
    pollfd p{h, POLLIN, 0};
    return poll(&p, 1, ms) > 0 ? p.revents : 0;
  }
  static PyxHandleStats Stats(int32_t h) {
    PyxHandleStats s{};
    EXPECT_EQ(PyxGetHandleStats(h, &s), 0);
    return s;
  }

  BusFolder folder_;
  std::vector<int32_t> open_;
};

TEST_F(PyxDriver, RequestReachesTheStationAndTheAnswerComesBack) {
  int32_t st = Station(2, 5);
  int32_t host = Open();
  Msg req = Request(2, 5, 0x0661);
  ASSERT_EQ(PyxWrite(host, req.data(), PYX_MESSAGE_MAX), PYX_MESSAGE_MAX);

  Buffer in;
  ASSERT_EQ(PyxRead(st, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
  EXPECT_EQ(Get32(&in[0]), PYX_RECV_MESSAGE);
  const uint32_t host_addr = Get32(&in[4]);
  EXPECT_EQ(host_addr, Stats(host).address);
  EXPECT_EQ(0, std::memcmp(&in[8], req.data(), PYX_MESSAGE_MAX));
  EXPECT_EQ(Get32(&in[2068]), uint32_t{PYX_MESSAGE_MAX});

  Msg answer = req;
  answer[0x28] = 0x2A;
  ASSERT_EQ(PyxSendTo(st, host_addr, PYX_RECV_MESSAGE, answer.data(), PYX_MESSAGE_MAX),
            PYX_MESSAGE_MAX);
  EXPECT_EQ(Poll(host, 2000), POLLIN);
  ASSERT_EQ(PyxRead(host, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
  EXPECT_EQ(Get32(&in[0]), PYX_RECV_MESSAGE);
  EXPECT_EQ(Get32(&in[4]), StationAddress(2, 5));
  EXPECT_EQ(in[8 + 0x28], 0x2A);
  EXPECT_EQ(Poll(host, 0), 0);  // nothing else waiting

  // A short message (a memory read's 80 bytes) arrives as it was written,
  // zero behind it.
  Msg shortreq = Request(2, 5, 0x02C3, 9, 24);
  shortreq[100] = 0xEE;  // beyond the 80 bytes: must not travel
  ASSERT_EQ(PyxWrite(host, shortreq.data(), 80), 80);
  ASSERT_EQ(PyxRead(st, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
  EXPECT_EQ(Get32(&in[2068]), 80u);
  EXPECT_EQ(in[8 + 100], 0);
}

TEST_F(PyxDriver, NoStationGivesANotDeliveredReport) {
  int32_t host = Open();
  Msg req = Request(3, 9, 0x0662, 42);
  ASSERT_EQ(PyxWrite(host, req.data(), PYX_MESSAGE_MAX), PYX_MESSAGE_MAX);
  EXPECT_EQ(Poll(host, 2000), POLLIN);
  Buffer in;
  ASSERT_EQ(PyxRead(host, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
  EXPECT_EQ(Get32(&in[0]), PYX_RECV_REPORT);
  EXPECT_EQ(Get32(&in[4]), StationAddress(3, 9));
  EXPECT_EQ(Get32(&in[8]), 42u);            // seqNo echoed
  EXPECT_EQ(Get16(&in[8 + 0x1C]), 0x0662);  // cmdCode echoed
  EXPECT_EQ(Get16(&in[8 + 0x1E]), 0);       // apwl 0
  EXPECT_EQ(in[8 + 0x19], PYX_PSTS_NO_DESTINATION);
  EXPECT_EQ(Stats(host).reports, 1u);

  // A station on the other bus is no station of this one; a station that
  // has gone leaves no address behind.
  Station(3, 9, "/dev/zq00");
  int32_t gone = Station(4, 4);
  PyxClose(gone);
  Forget(gone);
  ASSERT_EQ(PyxWrite(host, req.data(), PYX_MESSAGE_MAX), PYX_MESSAGE_MAX);
  Msg req2 = Request(4, 4, 0x0661);
  ASSERT_EQ(PyxWrite(host, req2.data(), PYX_MESSAGE_MAX), PYX_MESSAGE_MAX);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(PyxRead(host, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
    EXPECT_EQ(Get32(&in[0]), PYX_RECV_REPORT);
  }
}

TEST_F(PyxDriver, RegistrationAndSimulatorModeChooseWhoHearsListenerMessages) {
  setenv("PYX_READ_TIMEOUT_MS", "0", 1);  // everything below is queued before it is read
  int32_t st = Station(1, 1);
  int32_t start = Open(), stop = Open(), none = Open(), sim = Open();
  ASSERT_EQ(Register(start, 0x0661), 0);
  ASSERT_EQ(Register(start, 0x0661), 0);  // again: harmless
  ASSERT_EQ(Register(stop, 0x0662), 0);
  ASSERT_EQ(SimMode(sim), 0);
  int32_t other_bus = Open("/dev/zq00");
  ASSERT_EQ(SimMode(other_bus), 0);

  Msg m = Request(0, 0, 0x0661);
  ASSERT_EQ(PyxSendTo(st, PYX_TO_LISTENERS, PYX_RECV_MESSAGE, m.data(), PYX_MESSAGE_MAX),
            PYX_MESSAGE_MAX);
  Buffer in;
  for (int32_t h : {start, sim}) {
    ASSERT_EQ(PyxRead(h, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
    EXPECT_EQ(Get16(&in[8 + 0x1C]), 0x0661);
    EXPECT_EQ(Get32(&in[4]), StationAddress(1, 1));
  }
  for (int32_t h : {stop, none}) {
    EXPECT_EQ(PyxRead(h, in.data(), PYX_RECV_SIZE), 0);
    EXPECT_EQ(Stats(h).filtered, 1u);
  }
  EXPECT_EQ(Poll(other_bus, 0), 0);  // the other bus hears nothing

  // A message addressed to a handle is delivered whatever it registered.
  Msg req = Request(1, 1, 0x0661);
  ASSERT_GT(PyxWrite(start, req.data(), PYX_MESSAGE_MAX), 0);
  ASSERT_EQ(PyxRead(st, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
  Msg wrong = Request(0, 0, 0x0777);
  ASSERT_GT(PyxSendTo(st, Get32(&in[4]), PYX_RECV_MESSAGE, wrong.data(), PYX_MESSAGE_MAX), 0);
  ASSERT_EQ(PyxRead(start, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
  EXPECT_EQ(Get16(&in[8 + 0x1C]), 0x0777);
}

TEST_F(PyxDriver, ControlCodesCheckTheirParameters) {
  int32_t h = Open();
  uint16_t code = 0x0661;
  uint8_t three[3] = {};
  uint8_t wrong_sim[4] = {0xF0, 0xFF, 0, 1};
  PyxIoctlParam two{&code, 2}, bad_len{three, 3}, bad_sim{wrong_sim, 4}, null_buf{nullptr, 2};
  const struct {
    const char* name;
    int32_t handle;
    uint32_t code;
    PyxIoctlParam* param;
    int err;
  } kCases[] = {
      {"registration", h, PYX_IOCTL_REGIST_APCMD, &two, 0},
      {"unknown code", h, 0xE000F800u, &two, ENOTTY},
      {"registration of 3 bytes", h, PYX_IOCTL_REGIST_APCMD, &bad_len, EINVAL},
      {"simulator mode with other bytes", h, PYX_IOCTL_SIM_MODE, &bad_sim, EINVAL},
      {"no parameter block", h, PYX_IOCTL_REGIST_APCMD, nullptr, EINVAL},
      {"no buffer", h, PYX_IOCTL_REGIST_APCMD, &null_buf, EINVAL},
      {"not a handle", 999, PYX_IOCTL_REGIST_APCMD, &two, EBADF},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int32_t rc = PyxIoctl(c.handle, c.code, c.param);
    if (c.err == 0) {
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(PyxGetLastError(), c.err);
    }
  }
}

TEST_F(PyxDriver, BadWritesAndReadsFailClearly) {
  int32_t h = Open();
  Msg m = Request(1, 1, 0x0661);
  Msg too_long_data = Request(1, 1, 0x0661, 1, 100);  // 200 data bytes
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  int32_t closed = Open();
  PyxClose(closed);
  Forget(closed);
  const struct {
    const char* name;
    int32_t handle;
    const void* msg;
    int32_t count;
    int err;
  } kWrites[] = {
      {"shorter than the header", h, m.data(), 31, EINVAL},
      {"longer than a message", h, m.data(), 2061, EINVAL},
      {"negative count", h, m.data(), -1, EINVAL},
      {"no message", h, nullptr, 2060, EINVAL},
      {"apwl beyond what is written", h, too_long_data.data(), 32 + 199, EINVAL},
      {"closed handle", closed, m.data(), 2060, EBADF},
      {"descriptor that is no handle", pipefd[1], m.data(), 2060, EBADF},
  };
  for (const auto& c : kWrites) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_LT(PyxWrite(c.handle, c.msg, c.count), 0);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(PyxGetLastError(), c.err);
  }
  Buffer in;
  EXPECT_LT(PyxRead(h, in.data(), PYX_RECV_SIZE - 1), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_LT(PyxRead(closed, in.data(), PYX_RECV_SIZE), 0);
  EXPECT_EQ(errno, EBADF);
  EXPECT_LT(PyxRead(pipefd[0], in.data(), PYX_RECV_SIZE), 0);
  EXPECT_EQ(errno, EBADF);
  EXPECT_NE(PyxClose(closed), 0);  // twice
  EXPECT_EQ(PyxGetLastError(), EBADF);
  close(pipefd[0]);
  close(pipefd[1]);

  // The last error is per thread.
  std::thread other([&] {
    EXPECT_EQ(PyxGetLastError(), 0);
    EXPECT_NE(PyxOpen(nullptr, "/dev/mq00", 0), 0);
    EXPECT_EQ(PyxGetLastError(), EINVAL);
  });
  other.join();
  EXPECT_EQ(PyxGetLastError(), EBADF);
}

TEST_F(PyxDriver, OpenChecksDeviceModeAndFolder) {
  int32_t h = 123;
  EXPECT_NE(PyxOpen(&h, "/dev/xq00", 0), 0);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(PyxGetLastError(), ENODEV);
  EXPECT_NE(PyxOpen(&h, nullptr, 0), 0);
  EXPECT_NE(PyxOpen(&h, "/dev/mq00", 2), 0);
  EXPECT_EQ(PyxGetLastError(), EINVAL);
  ASSERT_EQ(PyxOpen(&h, "/DEV/MQ00", 0), 0);  // letter case does not matter
  open_.push_back(h);

  struct stat st;
  ASSERT_EQ(stat((folder_.path() + "/mq00").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A bus folder others may enter is refused, and so is one too deep for a
  // socket address.
  chmod((folder_.path() + "/mq00").c_str(), 0755);
  EXPECT_NE(PyxOpen(&h, "/dev/mq00", 0), 0);
  EXPECT_EQ(PyxGetLastError(), EACCES);
  std::string open_top = folder_.path() + "/open";
  mkdir(open_top.c_str(), 0777);
  chmod(open_top.c_str(), 0777);
  setenv("PYX_BUS_DIR", open_top.c_str(), 1);
  EXPECT_NE(PyxOpen(&h, "/dev/mq00", 0), 0);
  EXPECT_EQ(PyxGetLastError(), EACCES);
  std::string deep = folder_.path() + "/" + std::string(100, 'd');
  setenv("PYX_BUS_DIR", deep.c_str(), 1);
  EXPECT_NE(PyxOpen(&h, "/dev/mq00", 0), 0);
  EXPECT_EQ(PyxGetLastError(), ENAMETOOLONG);
  setenv("PYX_BUS_DIR", folder_.path().c_str(), 1);
}

TEST_F(PyxDriver, DeviceNameFollowsTheEnvironment) {
  char name[260];
  ASSERT_EQ(PyxGetDeviceName(name, 0), 0);
  EXPECT_STREQ(name, "/dev/mq00");
  setenv("PYX_DEVICE", "/dev/zq00", 1);
  ASSERT_EQ(PyxGetDeviceName(name, 0), 0);
  EXPECT_STREQ(name, "/dev/zq00");
  EXPECT_NE(PyxGetDeviceName(name, 1), 0);
  EXPECT_NE(PyxGetDeviceName(nullptr, 0), 0);
}

TEST_F(PyxDriver, MalformedDatagramsAreDroppedAndCounted) {
  int32_t host = Open();
  int32_t st = Station(1, 2);
  const uint32_t host_addr = Stats(host).address;
  char host_name[pyx::kNameMax];
  pyx::AddressName(host_addr, host_name);
  const std::string dir = folder_.path() + "/mq00";

  // A raw socket in the bus folder, posing as station 1/3.
  int raw = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un me{}, to{};
  me.sun_family = to.sun_family = AF_UNIX;
  snprintf(me.sun_path, sizeof me.sun_path, "%s/s-0103", dir.c_str());
  snprintf(to.sun_path, sizeof to.sun_path, "%s/%s", dir.c_str(), host_name);
  ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  auto send_raw = [&](uint32_t magic, uint32_t kind, uint32_t source, uint8_t flags, size_t msg_len,
                      uint16_t apwl) {
    std::vector<uint8_t> d(pyx::kEnvelopeSize + msg_len, 0);
    pyx::Put32(&d[0], magic);
    pyx::Put32(&d[4], kind);
    pyx::Put32(&d[8], source);
    d[12] = flags;
    if (msg_len >= 32) Put16(&d[16 + 0x1E], apwl);
    ASSERT_EQ(sendto(raw, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
  };
  const uint32_t self = StationAddress(1, 3);
  send_raw(0x12345678, 1, self, 0, 2060, 80);                   // wrong magic
  send_raw(pyx::kMagic, 1, self, 0, 31, 0);                     // shorter than a header
  send_raw(pyx::kMagic, 1, self, 0, 2061, 80);                  // longer than a message
  send_raw(pyx::kMagic, 1, self, 0, 100, 80);                   // apwl beyond the message
  send_raw(pyx::kMagic, 1, self, 0x80, 2060, 80);               // unknown flag
  send_raw(pyx::kMagic, 1, StationAddress(1, 2), 0, 2060, 80);  // forged source
  ASSERT_EQ(sendto(raw, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  send_raw(pyx::kMagic, 1, self, 0, 2060, 80);  // the one good message
  close(raw);

  Buffer in;
  ASSERT_EQ(PyxRead(host, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
  EXPECT_EQ(Get32(&in[4]), self);
  EXPECT_EQ(Stats(host).malformed, 7u);
  EXPECT_EQ(Stats(host).delivered, 1u);

  // Garbage alone: PyxRead gives "nothing read", with a clean buffer.
  setenv("PYX_READ_TIMEOUT_MS", "20", 1);
  int32_t quick = Open();
  char quick_name[pyx::kNameMax];
  pyx::AddressName(Stats(quick).address, quick_name);
  int raw2 = socket(AF_UNIX, SOCK_DGRAM, 0);
  snprintf(to.sun_path, sizeof to.sun_path, "%s/%s", dir.c_str(), quick_name);
  ASSERT_EQ(sendto(raw2, "garbage-garbage-garbage-garbage-garbage-garbage-", 48, 0,
                   reinterpret_cast<sockaddr*>(&to), sizeof to),
            48);
  close(raw2);
  in.fill(0xAA);
  EXPECT_EQ(PyxRead(quick, in.data(), PYX_RECV_SIZE), 0);
  EXPECT_EQ(in, Buffer{});
  EXPECT_EQ(Stats(quick).malformed, 1u);
  (void)st;
}

// Each address may also send from its sending socket ("t" and its name);
// a datagram from there is checked against that address like one from the
// receiving socket, and a report still only counts from the handle itself.
TEST_F(PyxDriver, SendingSocketsAreCheckedByTheirName) {
  setenv("PYX_READ_TIMEOUT_MS", "0", 1);  // each datagram is queued before the read
  int32_t host = Open();
  const uint32_t host_addr = Stats(host).address;
  char host_name[pyx::kNameMax];
  pyx::AddressName(host_addr, host_name);
  const std::string dir = folder_.path() + "/mq00";
  const struct {
    const char* bound;  // the raw socket's name in the bus folder
    uint32_t kind, source;
    bool delivered;
  } kCases[] = {
      {"ts-0104", PYX_RECV_MESSAGE, StationAddress(1, 4), true},
      {"ts-0104", PYX_RECV_MESSAGE, StationAddress(1, 5), false},  // forged source
      {"tt-0104", PYX_RECV_MESSAGE, StationAddress(1, 4), false},  // no address's name
      {"Ts-0104", PYX_RECV_MESSAGE, StationAddress(1, 4), false},
      {"t", PYX_RECV_MESSAGE, StationAddress(1, 4), false},
      {nullptr, PYX_RECV_REPORT, host_addr, false},  // "t" + the host's own name
      {nullptr, PYX_RECV_MESSAGE, host_addr, false},
  };
  for (const auto& c : kCases) {
    const std::string bound = c.bound ? c.bound : std::string("t") + host_name;
    SCOPED_TRACE(bound);
    const PyxHandleStats before = Stats(host);
    int raw = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un me{}, to{};
    me.sun_family = to.sun_family = AF_UNIX;
    snprintf(me.sun_path, sizeof me.sun_path, "%s/%s", dir.c_str(), bound.c_str());
    snprintf(to.sun_path, sizeof to.sun_path, "%s/%s", dir.c_str(), host_name);
    ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    std::vector<uint8_t> d(pyx::kEnvelopeSize + PYX_MESSAGE_MAX, 0);
    pyx::Envelope env;
    env.kind = c.kind;
    env.source = c.source;
    pyx::EncodeEnvelope(env, d.data());
    Msg m = Request(1, 4, 0x0661);
    std::memcpy(&d[pyx::kEnvelopeSize], m.data(), m.size());
    ASSERT_EQ(sendto(raw, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
    close(raw);
    unlink(me.sun_path);
    Buffer in;
    const int32_t n = PyxRead(host, in.data(), PYX_RECV_SIZE);
    EXPECT_EQ(n, c.delivered ? PYX_RECV_SIZE : 0);
    if (c.delivered) {
      EXPECT_EQ(Get32(&in[4]), c.source);
    }
    EXPECT_EQ(Stats(host).malformed - before.malformed, c.delivered ? 0u : 1u);
  }
}

// A handle keeps its sending socket connected to the station it writes to;
// a station that goes away, and one that takes its address afterwards, are
// both seen at the next message. The same holds for a station answering a
// handle that was closed and one opened after it.
TEST_F(PyxDriver, ADestinationThatGoesAndComesBackIsFoundAgain) {
  int32_t host = Open();
  int32_t st = Station(2, 7);
  Msg req = Request(2, 7, 0x0661);
  Buffer in;
  ASSERT_EQ(PyxWrite(host, req.data(), PYX_MESSAGE_MAX), PYX_MESSAGE_MAX);
  ASSERT_EQ(PyxRead(st, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
  const uint32_t host_addr = Get32(&in[4]);
  ASSERT_EQ(PyxSendTo(st, host_addr, PYX_RECV_MESSAGE, req.data(), PYX_MESSAGE_MAX),
            PYX_MESSAGE_MAX);
  ASSERT_EQ(PyxRead(host, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
  EXPECT_EQ(Get32(&in[0]), PYX_RECV_MESSAGE);

  EXPECT_EQ(PyxClose(st), 0);
  Forget(st);
  ASSERT_EQ(PyxWrite(host, req.data(), PYX_MESSAGE_MAX), PYX_MESSAGE_MAX);
  ASSERT_EQ(PyxRead(host, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
  EXPECT_EQ(Get32(&in[0]), PYX_RECV_REPORT);
  EXPECT_EQ(in[8 + 0x19], PYX_PSTS_NO_DESTINATION);

  st = Station(2, 7);
  req[0] = 0x55;
  ASSERT_EQ(PyxWrite(host, req.data(), PYX_MESSAGE_MAX), PYX_MESSAGE_MAX);
  ASSERT_EQ(PyxRead(st, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
  EXPECT_EQ(in[8], 0x55);
  EXPECT_EQ(Poll(host, 0), 0);

  // The station side: its answer to a closed handle comes back as a report,
  // then it reaches the next handle, and the first again would too.
  EXPECT_EQ(PyxClose(host), 0);
  Forget(host);
  ASSERT_EQ(PyxSendTo(st, host_addr, PYX_RECV_MESSAGE, req.data(), PYX_MESSAGE_MAX),
            PYX_MESSAGE_MAX);
  ASSERT_EQ(PyxRead(st, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
  EXPECT_EQ(Get32(&in[0]), PYX_RECV_REPORT);
  int32_t a = Open(), b = Open();
  for (int32_t h : {a, b, a}) {
    ASSERT_EQ(PyxSendTo(st, Stats(h).address, PYX_RECV_MESSAGE, req.data(), PYX_MESSAGE_MAX),
              PYX_MESSAGE_MAX);
    ASSERT_EQ(PyxRead(h, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
    EXPECT_EQ(Get32(&in[4]), StationAddress(2, 7));
  }

  // Closing leaves no socket file behind, the sending one included.
  for (int32_t h : {a, b, st}) {
    EXPECT_EQ(PyxClose(h), 0);
    Forget(h);
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path() + "/mq00"));
}

// A process out of descriptors still talks: without a sending socket the
// message goes from the receiving one, and the sending socket is made once a
// descriptor is free again. In a child, whose descriptor limit it lowers.
TEST_F(PyxDriver, WithoutADescriptorForTheSendingSocketMessagesStillGo) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int32_t st = -1, host = -1;
    if (PyxOpenStation(&st, "/dev/mq00", 6, 1, 0) != 0 || PyxOpen(&host, "/dev/mq00", 0) != 0)
      _exit(2);
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(3);
    std::vector<int> fillers;
    for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
    if (errno != EMFILE || fillers.empty()) _exit(4);
    // Both ways with no descriptor to spare, then again with one.
    for (int round = 0; round < 2; ++round) {
      Msg req = Request(6, 1, 0x0661, 20 + round);
      Buffer in;
      if (PyxWrite(host, req.data(), PYX_MESSAGE_MAX) != PYX_MESSAGE_MAX) _exit(10 + round);
      if (PyxRead(st, in.data(), PYX_RECV_SIZE) != PYX_RECV_SIZE || in[8] != 20 + round)
        _exit(12 + round);
      if (PyxSendTo(st, Get32(&in[4]), PYX_RECV_MESSAGE, &in[8], PYX_MESSAGE_MAX) !=
          PYX_MESSAGE_MAX)
        _exit(14 + round);
      if (PyxRead(host, in.data(), PYX_RECV_SIZE) != PYX_RECV_SIZE ||
          Get32(&in[0]) != PYX_RECV_MESSAGE || in[8] != 20 + round)
        _exit(16 + round);
      if (round == 0) {
        close(fillers.back());  // room for the host's sending socket
        fillers.pop_back();
      }
    }
    if (dup(0) >= 0) _exit(18);  // the freed descriptor went to the sending socket
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PyxDriver, ReadGivesNothingAfterItsWait) {
  setenv("PYX_READ_TIMEOUT_MS", "30", 1);
  int32_t h = Open();
  Buffer in;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(PyxRead(h, in.data(), PYX_RECV_SIZE), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));

  // A non-blocking handle does not wait, whatever the environment says.
  setenv("PYX_READ_TIMEOUT_MS", "10000", 1);
  int32_t nb = -1;
  ASSERT_EQ(PyxOpen(&nb, "/dev/mq00", PYX_MODE_NONBLOCK), 0);
  open_.push_back(nb);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(PyxRead(nb, in.data(), PYX_RECV_SIZE), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  int32_t st = -1;
  ASSERT_EQ(PyxOpenStation(&st, "/dev/mq00", 1, 1, PYX_MODE_NONBLOCK), 0);
  open_.push_back(st);
  EXPECT_EQ(PyxRead(st, in.data(), PYX_RECV_SIZE), 0);
}

TEST_F(PyxDriver, ResetLosesTheBusEndUntilReopened) {
  int32_t st = Station(2, 2);
  int32_t host = Open();
  int32_t other_bus = Open("/dev/zq00");
  Msg req = Request(2, 2, 0x0661);
  ASSERT_GT(PyxWrite(host, req.data(), PYX_MESSAGE_MAX), 0);
  Buffer in;
  ASSERT_EQ(PyxRead(st, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
  const uint32_t host_addr = Get32(&in[4]);

  EXPECT_EQ(PyxResetDevice("/dev/mq00"), 1);  // the handle; the station is another node
  EXPECT_TRUE(Poll(host, 0) & POLLHUP);
  EXPECT_EQ(Poll(st, 0), 0);
  EXPECT_EQ(Poll(other_bus, 0), 0);
  EXPECT_LT(PyxRead(host, in.data(), PYX_RECV_SIZE), 0);
  EXPECT_EQ(errno, ENETRESET);
  EXPECT_LT(PyxWrite(host, req.data(), PYX_MESSAGE_MAX), 0);
  EXPECT_EQ(errno, ENETRESET);
  EXPECT_EQ(PyxClose(host), 0);
  Forget(host);

  // Nobody reaches the lost handle; a new one works.
  ASSERT_GT(PyxSendTo(st, host_addr, 1, req.data(), PYX_MESSAGE_MAX), 0);
  ASSERT_EQ(PyxRead(st, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
  EXPECT_EQ(Get32(&in[0]), PYX_RECV_REPORT);
  host = Open();
  ASSERT_GT(PyxWrite(host, req.data(), PYX_MESSAGE_MAX), 0);
  ASSERT_EQ(PyxRead(st, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
  EXPECT_EQ(Get32(&in[0]), PYX_RECV_MESSAGE);
}

TEST_F(PyxDriver, OneStationPerAddressAndStaleAddressesAreTakenOver) {
  Station(5, 6);
  int32_t h = -1;
  EXPECT_NE(PyxOpenStation(&h, "/dev/mq00", 5, 6, 0), 0);
  EXPECT_EQ(PyxGetLastError(), EADDRINUSE);
  Station(5, 6, "/dev/zq00");  // the same address on the other bus is another station
  EXPECT_NE(PyxOpenStation(&h, "/dev/mq00", 0, 6, 0), 0);
  EXPECT_NE(PyxOpenStation(&h, "/dev/mq00", 5, 256, 0), 0);

  // A station process that died leaves its socket file; the next one takes it.
  int dead = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s/mq00/s-0707", folder_.path().c_str());
  ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(dead);
  Station(7, 7);
}

TEST_F(PyxDriver, CloseRemovesTheSocketFile) {
  int32_t h = Open();
  char name[pyx::kNameMax];
  pyx::AddressName(Stats(h).address, name);
  const std::string path = folder_.path() + "/mq00/" + name;
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(PyxClose(h), 0);
  Forget(h);
  EXPECT_NE(lstat(path.c_str(), &st), 0);
}

// A host killed inside a wait leaves its handle's file; the next process
// that opens or closes its last handle on that bus removes it, and leaves a
// live handle of another process alone.
TEST_F(PyxDriver, StaleHandlesOfEndedProcessesAreRemoved) {
  auto bound = [&](const char* name) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s/mq00/%s", folder_.path().c_str(), name);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  const std::string dir = folder_.path() + "/mq00/";
  struct stat st;
  int32_t first = Open();      // makes the folder
  close(bound("h-00000abc"));  // its process ended without PyxClose
  int live = bound("h-00000abd");
  EXPECT_EQ(PyxClose(first), 0);  // the last handle of this process on the bus
  Forget(first);
  EXPECT_NE(lstat((dir + "h-00000abc").c_str(), &st), 0);
  EXPECT_EQ(lstat((dir + "h-00000abd").c_str(), &st), 0);

  close(bound("h-00000abe"));
  int32_t again = Open();  // the first handle again
  EXPECT_NE(lstat((dir + "h-00000abe").c_str(), &st), 0);
  EXPECT_EQ(lstat((dir + "h-00000abd").c_str(), &st), 0);
  close(live);
  EXPECT_EQ(PyxClose(again), 0);
  Forget(again);
}

TEST_F(PyxDriver, MessagesCrossProcesses) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The station process: answers one request with result 0x55, then ends.
    int32_t st = -1;
    char ok = PyxOpenStation(&st, "/dev/mq00", 9, 9, 0) == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    Buffer in;
    int rc = PyxRead(st, in.data(), PYX_RECV_SIZE);
    if (rc != PYX_RECV_SIZE) _exit(3);
    in[8 + 0x28] = 0x55;
    PyxSendTo(st, Get32(&in[4]), PYX_RECV_MESSAGE, &in[8], PYX_MESSAGE_MAX);
    PyxClose(st);
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  int32_t host = Open();
  Msg req = Request(9, 9, 0x0662);
  ASSERT_GT(PyxWrite(host, req.data(), PYX_MESSAGE_MAX), 0);
  ASSERT_EQ(Poll(host, 5000), POLLIN);
  Buffer in;
  ASSERT_EQ(PyxRead(host, in.data(), PYX_RECV_SIZE), PYX_RECV_SIZE);
  EXPECT_EQ(in[8 + 0x28], 0x55);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(PyxDriver, CloseFromAnotherThreadEndsAWaitingRead) {
  setenv("PYX_READ_TIMEOUT_MS", "10000", 1);
  int32_t h = Open();
  Forget(h);
  std::thread closer([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PyxClose(h);
  });
  Buffer in;
  auto start = std::chrono::steady_clock::now();
  EXPECT_LT(PyxRead(h, in.data(), PYX_RECV_SIZE), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  closer.join();
}

}  // namespace
