// The simulated management service against raw clients over loopback
// (addresses 127.20.3.x): bad input ends only its own connection, with one
// log line; handlers can be added; many idle connections are cheap.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "tests/integration/sim_fixture.h"
#include "wire/mng_frame.h"

namespace vrl::sim {
namespace {

using testing::InProcessSim;
using testing::PlantOf;
using testing::TestStation;
using testing::WaitFor;

Bytes Frame(uint32_t command, Bytes param, uint32_t no_reply = 0, uint32_t mark = mng::kMngMark,
            int64_t announced = -1) {
  mng::MngFrameHeader h =
      mng::RequestHeader("127.0.0.1", command, static_cast<uint32_t>(param.size()), no_reply);
  h.u32Mark = mark;
  if (announced >= 0) h.u32ParamSize = static_cast<uint32_t>(announced);
  Bytes out(mng::kMngHeaderSize);
  mng::EncodeHeader(h, out.data());
  out.insert(out.end(), param.begin(), param.end());
  return out;
}

// A raw client on the real host; every wait bounded.
class Client {
 public:
  explicit Client(const std::string& ip) {
    EXPECT_EQ(host_.TcpOpen(ip, mng::kMngPort, &fd_), 0u) << ip;
  }
  void Send(const Bytes& b) {
    EXPECT_EQ(host_.Send(fd_.get(), b.data(), b.size()).n, static_cast<ssize_t>(b.size()));
  }
  void ShutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }
  // Reads one answer frame; false on close or time-out.
  bool Read(mng::MngFrameHeader* h, Bytes* param, uint32_t ms = 5000) {
    Bytes& raw = raw_header_;
    if (!ReadN(mng::kMngHeaderSize, &raw, ms)) return false;
    mng::DecodeHeader(raw.data(), raw.size(), h);
    return ReadN(h->u32ParamSize, param, ms);
  }
  // The 92 bytes of the last header Read took in, as they came.
  const Bytes& raw_header() const { return raw_header_; }
  // "a.b.c.d:port" of this end, as the service sees its peer.
  std::string LocalName() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
  }
  // True when the service closed the connection within `ms`.
  bool ClosedByPeer(uint32_t ms = 5000) {
    uint8_t b[256];
    for (;;) {
      if (host_.WaitReadable(fd_.get(), ms) == WaitResult::kTimedOut) return false;
      IoResult r = host_.Recv(fd_.get(), b, sizeof b);
      if (r.n <= 0) return true;  // closed or reset
    }
  }

 private:
  bool ReadN(size_t n, Bytes* out, uint32_t ms) {
    out->assign(n, 0);
    size_t have = 0;
    while (have < n) {
      if (host_.WaitReadable(fd_.get(), ms) == WaitResult::kTimedOut) return false;
      IoResult r = host_.Recv(fd_.get(), out->data() + have, n - have);
      if (r.n <= 0) return false;
      have += static_cast<size_t>(r.n);
    }
    return true;
  }

  Platform& host_ = Platform::Default();
  UniqueFd fd_;
  Bytes raw_header_;
};

uint32_t StatusWord(const std::string& ip) {
  Client c(ip);
  c.Send(Frame(mng::kCmdGetMngStatus, Bytes(18)));
  mng::MngFrameHeader h;
  Bytes p;
  if (!c.Read(&h, &p) || p.size() < 4) return 0xFFFFFFFFu;
  return GetU32LE(p.data());
}

TEST(MngService, BadInputClosesOnlyThatConnectionWithOneLine) {
  const char* ip = "127.20.3.1";
  SimulatorOptions options;
  options.mng.frame_timeout_ms = 150;
  InProcessSim sim(PlantOf({TestStation(ip)}), options);
  Bytes good = Frame(mng::kCmdGetMngStatus, Bytes(18));
  const struct {
    const char* name;
    Bytes bytes;
    bool shutdown_after;
    const char* line;
  } cases[] = {
      {"wrong mark", Frame(0x100, Bytes(18), 0, 0x12345678), false, "bad header mark 0x12345678"},
      {"unknown command", Frame(0x999, Bytes(4)), false, "unknown command 0x999"},
      {"parameter size above the bound", Frame(0x100, {}, 0, mng::kMngMark, 0x7FFFFFFF), false,
       "parameter size 2147483647 above the bound of 65536"},
      {"truncated header", Bytes(good.begin(), good.begin() + 50), true,
       "client closed inside a frame (50 of 92 bytes)"},
      {"truncated parameter", Bytes(good.begin(), good.begin() + 100), true,
       "client closed inside a frame (100 of 110 bytes)"},
      {"stall inside a frame", Bytes(good.begin(), good.begin() + 30), false,
       "stalled inside a frame for 150 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t warns_before = sim.LinesWith("warn: ").size();
    Client bad(ip);
    bad.Send(c.bytes);
    if (c.shutdown_after) bad.ShutdownWrite();
    // Another client is served meanwhile.
    EXPECT_EQ(StatusWord(ip), 4u);
    EXPECT_TRUE(bad.ClosedByPeer());
    ASSERT_TRUE(sim.WaitIdle());
    std::vector<std::string> warns = sim.LinesWith("warn: ");
    ASSERT_EQ(warns.size(), warns_before + 1);
    EXPECT_NE(warns.back().find(c.line), std::string::npos) << warns.back();
  }
}

TEST(MngService, IdleConnectionsTimeOut) {
  const char* ip = "127.20.3.2";
  SimulatorOptions options;
  options.mng.idle_timeout_ms = 100;
  InProcessSim sim(PlantOf({TestStation(ip)}), options);
  Client idle(ip);
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_TRUE(WaitFor([&] { return !sim.LinesWith("idle for 100 ms").empty(); }));
}

// The idle time-out counts from a connection's last input, not from its
// accept; and the lines of a connection name both of its ends.
TEST(MngService, ActiveConnectionsOutliveTheIdleTimeOut) {
  const char* ip = "127.20.3.6";
  SimulatorOptions options;
  options.mng.idle_timeout_ms = 1000;
  options.log_level = LogLevel::kDebug;
  InProcessSim sim(PlantOf({TestStation(ip)}), options);
  Client c(ip);
  const std::string name = std::string(ip) + ":20184 <- " + c.LocalName();
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
    c.Send(Frame(mng::kCmdGetMngStatus, Bytes(18)));
    mng::MngFrameHeader h;
    Bytes p;
    ASSERT_TRUE(c.Read(&h, &p)) << "closed while it was in use";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(sim.LinesWith("idle for").empty());
  EXPECT_EQ(sim.LinesWith(name + ": connected").size(), 1u);
  EXPECT_TRUE(c.ClosedByPeer());  // once it stays quiet
  EXPECT_EQ(sim.LinesWith(name + ": closed: idle for 1000 ms").size(), 1u);
}

// Below the debug level nothing of a connection's coming and going is logged.
TEST(MngService, QuietLevelsMakeNoConnectionLines) {
  const char* ip = "127.20.3.7";
  InProcessSim sim(PlantOf({TestStation(ip)}));  // info
  for (int i = 0; i < 3; ++i) ASSERT_EQ(StatusWord(ip), 4u);
  ASSERT_TRUE(sim.WaitIdle());
  EXPECT_TRUE(sim.LinesWith(":20184 <- ").empty());
}

TEST(SimStation, TheFrameRecordKeepsTheLastInOrder) {
  SimStation st(TestStation("127.20.3.8"));
  const uint8_t raw[mng::kMngHeaderSize] = {0x56, 0x21, 0x96, 0x58};
  auto record = [&](uint32_t n) {
    mng::MngFrameHeader h;
    h.u32Command = n;
    st.Record(h, raw, Bytes(n % 7, static_cast<uint8_t>(n)));
  };
  for (uint32_t n = 0; n < 300; ++n) record(n);
  std::vector<ReceivedFrame> f = st.ReceivedFrames();
  ASSERT_EQ(f.size(), SimStation::kMaxRecorded);
  for (size_t i = 0; i < f.size(); ++i) {
    const uint32_t n = static_cast<uint32_t>(300 - SimStation::kMaxRecorded + i);
    ASSERT_EQ(f[i].header.u32Command, n);
    ASSERT_EQ(f[i].param, Bytes(n % 7, static_cast<uint8_t>(n)));
    ASSERT_EQ(f[i].raw_header, Bytes(raw, raw + mng::kMngHeaderSize));
  }
  st.ClearReceivedFrames();
  record(7);
  ASSERT_EQ(st.ReceivedFrames().size(), 1u);
  EXPECT_EQ(st.ReceivedFrames()[0].header.u32Command, 7u);
}

TEST(MngService, PipelinedRequestsNoReplyAndAnswerHeader) {
  const char* ip = "127.20.3.3";
  StationConfig cfg = TestStation(ip, "FCS0407", 4, 7);
  cfg.key_code = 2;
  InProcessSim sim(PlantOf({cfg}));
  Client c(ip);
  Bytes set = Frame(mng::kCmdSetMngStatus,
                    Bytes{8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                    /*no_reply=*/1);
  Bytes both = set;
  Bytes get = Frame(mng::kCmdGetMngStatus, Bytes(18));
  both.insert(both.end(), get.begin(), get.end());
  both.insert(both.end(), get.begin(), get.end());
  c.Send(both);  // one segment: an unanswered set, then two reads
  for (int i = 0; i < 2; ++i) {
    mng::MngFrameHeader h;
    Bytes p;
    ASSERT_TRUE(c.Read(&h, &p));
    EXPECT_EQ(h.u32Command, mng::kCmdGetMngStatus);
    EXPECT_EQ(h.u32Mark, mng::kMngMark);
    EXPECT_EQ(h.szSrcAddr, ip);
    EXPECT_EQ(h.u16SrcDomain, 4);
    EXPECT_EQ(h.u16SrcStation, 7);
    EXPECT_EQ(h.szDstAddr, "0.0.0.0");
    ASSERT_EQ(p.size(), 18u);
    EXPECT_EQ(GetU32LE(p.data()), 0x00020008u) << "the unanswered set took effect first";
  }
}

TEST(MngService, AnswerFieldsSitAtTheirByteOffsets) {
  // Read off the raw bytes, not through the library's codec, so that a shared
  // mistake in the offsets cannot hide on both sides of the wire.
  const char* ip = "127.91.0.1";
  StationConfig cfg = TestStation(ip, "FCS0101");
  cfg.mng_status = 4;
  cfg.key_code = 0x12;
  cfg.running = false;
  InProcessSim sim(PlantOf({cfg}));
  Bytes set(22, 0);
  set[0] = 7;
  Bytes start(40, 0);
  start[0] = 1;
  std::memcpy(start.data() + 4, "FCS0101", 7);
  const struct {
    const char* name;
    uint32_t command;
    Bytes param;
    size_t answer_size;
    size_t word_at;  // where the 32-bit value to check sits in the answer parameter
    uint32_t word;
  } cases[] = {
      {"get status: status word, key code in the high half", 0x100, Bytes(18), 18, 0, 0x00120004},
      {"set status: dstStatus then a 16-bit result", 0x101, set, 22, 0, 0x00000007},
      {"start: the station's result at offset 20", 0x300, start, 40, 20, 0},
      {"start again: refused while running", 0x300, start, 40, 20, kStationResultAlreadyRunning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ip);
    client.Send(Frame(c.command, c.param));
    mng::MngFrameHeader h;
    Bytes p;
    ASSERT_TRUE(client.Read(&h, &p));
    ASSERT_EQ(client.raw_header().size(), mng::kMngHeaderSize);
    const uint8_t* raw = client.raw_header().data();
    EXPECT_EQ(GetU32LE(raw + 0), 0x58962156u);
    EXPECT_EQ(GetU32LE(raw + 16), 0u) << "u32NoReply";
    EXPECT_EQ(GetU32LE(raw + 68), c.command) << "the answer repeats the command";
    EXPECT_EQ(GetU32LE(raw + 72), 0u) << "u32Return";
    EXPECT_EQ(GetU32LE(raw + 84), c.answer_size);
    ASSERT_EQ(p.size(), c.answer_size);
    EXPECT_EQ(GetU32LE(p.data() + c.word_at), c.word);
  }
}

// Stands for the file-transfer handlers another service registers: state
// kept per connection across frames.
struct Counter : MngSession::Data {
  int frames = 0;
};

TEST(MngService, RegisteredHandlersKeepStatePerConnection) {
  const char* ip = "127.20.3.4";
  InProcessSim sim(PlantOf({TestStation(ip)}), [] {
    SimulatorOptions o;
    o.mng.trace = true;
    return o;
  }());
  // Handlers are registered before start in real use; this one goes in on
  // the loop thread of a running simulator.
  sim.sim().RunOnLoop([&] {
    sim.sim().mng_dispatcher().Register(0x210, [](const MngRequest& req, MngAnswer* a) {
      int n = ++req.session.Slot<Counter>().frames;
      a->param = Bytes{static_cast<uint8_t>(n)};
      a->u32Return = 0x77;
    });
  });
  for (int conn = 0; conn < 2; ++conn) {
    Client c(ip);
    for (int i = 1; i <= 3; ++i) {
      c.Send(Frame(0x210, Bytes(132)));
      mng::MngFrameHeader h;
      Bytes p;
      ASSERT_TRUE(c.Read(&h, &p));
      EXPECT_EQ(h.u32Return, 0x77u);
      EXPECT_EQ(p, Bytes{static_cast<uint8_t>(i)}) << "counted within this connection";
    }
  }
  std::string trace = sim.Trace();
  EXPECT_NE(trace.find(" rx cmd=0x210 mark=0x58962156 noreply=0 return=0x0 size=132"),
            std::string::npos)
      << trace.substr(0, 400);
  EXPECT_NE(trace.find(" tx cmd=0x210 mark=0x58962156 noreply=0 return=0x77 size=1"),
            std::string::npos);
  EXPECT_NE(trace.find("\n    01\n"), std::string::npos) << "the parameter in hex";
}

TEST(MngService, ManyIdleConnectionsStayCheap) {
  const char* ip = "127.20.3.5";
  // Each idle client costs two descriptors here (both ends live in this
  // process); take what the limit allows, up to 1000.
  struct rlimit rl;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::getrlimit(RLIMIT_NOFILE, &rl);
  size_t n = std::min<size_t>(1000, (rl.rlim_cur - 64) / 2);
  InProcessSim sim(PlantOf({TestStation(ip)}));
  std::vector<std::unique_ptr<Client>> idle;
  for (size_t i = 0; i < n; ++i) idle.push_back(std::make_unique<Client>(ip));
  ASSERT_TRUE(WaitFor([&] { return sim.sim().MngConnectionCount() == n; }));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(StatusWord(ip), 4u);
  idle.clear();
  EXPECT_TRUE(sim.WaitIdle());
}

}  // namespace
}  // namespace vrl::sim
