/*
 * Checks the frame codec, the receive routine and the socket beneath it, mostly against a scripted
 * peer on a fake host whose clock the test controls. The codec tests pin byte positions, and the
 * receive tests build frames with the same codec, feed them through a peer script and compare
 * result, output and log calls. The socket tests then cover timeouts, creation, connecting and
 * sending directly. One last test uses a real socket pair, because the fake clock cannot show that
 * a wait really ends.
 */
#include "mngchannel/mng_frame.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "testing/fake_platform.h"
#include "testing/log_recorder.h"

namespace vrl::mng {
namespace {

// An answer frame as a service would send it.
Bytes Answer(uint32_t command, Bytes param, uint32_t mark = kMngMark) {
  MngFrameHeader h;
  h.u32Mark = mark;
  h.szSrcAddr = "127.0.0.5";
  h.szDstAddr = "0.0.0.0";
  h.u32Command = command;
  // Taken from the actual block, so these frames are consistent; a test that needs a false size
  // uses Header instead.
  h.u32ParamSize = static_cast<uint32_t>(param.size());
  Bytes out(kMngHeaderSize);
  EncodeHeader(h, out.data());
  out.insert(out.end(), param.begin(), param.end());
  return out;
}

// Builds a header with no parameter behind it, so a test can announce any size without supplying
// the bytes. u32Mark keeps its default, which has to be the valid mark for the size check to be
// reached.
Bytes Header(uint32_t command, uint32_t param_size) {
  Bytes out(kMngHeaderSize);
  MngFrameHeader h;
  h.u32Command = command;
  h.u32ParamSize = param_size;
  EncodeHeader(h, out.data());
  return out;
}

// Pins the layout against hand-placed bytes instead of decoding it again, since an encoder and
// decoder that share a wrong offset would still agree with each other.
TEST(MngFrameCodec, RequestHeaderGoldenBytes) {
  uint8_t raw[kMngHeaderSize];
  std::memset(raw, 0xAA, sizeof raw);  // every byte must be written
  EncodeHeader(RequestHeader("127.0.0.1", kCmdGetMngStatus, 18, 1), raw);
  uint8_t want[kMngHeaderSize] = {};
  // Least significant byte first, so these four bytes read as 0x58962156.
  const uint8_t mark[] = {0x56, 0x21, 0x96, 0x58};
  std::memcpy(want + 0, mark, 4);
  want[16] = 1;                            // u32NoReply
  std::memcpy(want + 28, "0.0.0.0", 7);    // szSrcAddr
  std::memcpy(want + 48, "127.0.0.1", 9);  // szDstAddr
  want[68] = 0x00;                         // u32Command 0x100
  want[69] = 0x01;
  want[84] = 18;  // u32ParamSize
  // Compares all 92 bytes, so the positions left at 0 in want are pinned too: a byte the encoder
  // skipped would still hold 0xAA.
  EXPECT_EQ(0, std::memcmp(raw, want, sizeof raw));
}

// Gives nearly every field its own value, so that two swapped fields or a reversed byte order show
// up after the round trip.
TEST(MngFrameCodec, RoundTripAndAddressCut) {
  MngFrameHeader h;
  h.u32NoReply = 7;
  h.szSrcAddr = "10.20.30.40";
  h.u16SrcDomain = 0x0102;
  h.u16SrcStation = 0x0304;
  h.szDstAddr = "abcdefghijklmnopqrstuvwxyz";  // longer than the field
  h.u16DstDomain = 0xFFFE;
  h.u16DstStation = 9;
  h.u32Command = 0x300;
  h.u32Return = 0xDEADBEEF;
  h.u32ParamSize = 40;
  uint8_t raw[kMngHeaderSize];
  EncodeHeader(h, raw);
  // The 26 letters do not fit the 16-byte field: 15 are kept, a to o, and index 15 holds the
  // terminating zero.
  EXPECT_EQ(raw[mng_off::szDstAddr + 15], 0) << "the field stays terminated";
  MngFrameHeader back;
  ASSERT_TRUE(DecodeHeader(raw, sizeof raw, &back));
  EXPECT_EQ(back.szDstAddr, "abcdefghijklmno");
  back.szDstAddr = h.szDstAddr;
  EXPECT_EQ(back.u32Mark, kMngMark);
  EXPECT_EQ(back.u32NoReply, 7u);
  EXPECT_EQ(back.szSrcAddr, h.szSrcAddr);
  EXPECT_EQ(back.u16SrcDomain, 0x0102);
  EXPECT_EQ(back.u16SrcStation, 0x0304);
  EXPECT_EQ(back.u16DstDomain, 0xFFFE);
  EXPECT_EQ(back.u16DstStation, 9);
  EXPECT_EQ(back.u32Command, 0x300u);
  EXPECT_EQ(back.u32Return, 0xDEADBEEFu);
  EXPECT_EQ(back.u32ParamSize, 40u);
  // One byte short of a header must be refused rather than decoded in part.
  EXPECT_FALSE(DecodeHeader(raw, kMngHeaderSize - 1, &back));
}

// With no zero byte anywhere, the decoder has to stop at the field's 16 bytes instead of running
// on to a terminator. The mark is wrong here as well, yet decoding succeeds: judging the mark is
// left to WaitForReceiveFrame.
TEST(MngFrameCodec, UnterminatedAddressFieldsStayInside) {
  uint8_t raw[kMngHeaderSize];
  std::memset(raw, 'A', sizeof raw);
  MngFrameHeader h;
  ASSERT_TRUE(DecodeHeader(raw, sizeof raw, &h));
  EXPECT_EQ(h.szSrcAddr, std::string(16, 'A'));
  EXPECT_EQ(h.szDstAddr, std::string(16, 'A'));
}

// A peer script plus what WaitForReceiveFrame must make of it.
struct Case {
  const char* name;
  PeerScript peer;
  // Passed as expected_command, so -1 accepts any command.
  int32_t expected;
  uint32_t want;
  const char* cause;          // nullptr: no report
  size_t want_param = 0;      // on success
  uint32_t last_wait_ms = 0;  // 0: not checked
};

// Runs each script on its own host and log, so neither waits nor reports carry over from one row
// to the next.
TEST(WaitForReceiveFrame, AnswersFromScriptedPeer) {
  // 92 header bytes and 18 parameter bytes make 110, which is what the cut positions in the table
  // count from.
  Bytes status_answer = Answer(kCmdGetMngStatus, Bytes(18, 0x11));
  Bytes reserved_set = status_answer;
  // These three ranges lie between and after the fields the codec uses. Filled with 0xFF, they
  // must not change how the frame is judged.
  for (size_t i = 20; i < 28; ++i) reserved_set[i] = 0xFF;
  for (size_t i = 76; i < 84; ++i) reserved_set[i] = 0xFF;
  for (size_t i = 88; i < 92; ++i) reserved_set[i] = 0xFF;
  // One above the limit; together with the row that sends exactly kMaxMngParamSize bytes it fixes
  // both sides of the bound.
  Bytes oversize = Header(kCmdGetMngStatus, kMaxMngParamSize + 1);
  // Only the header is sent, so the parameter size cause shows that the refusal came before any
  // wait for the body.
  Bytes huge = Header(kCmdGetMngStatus, 0xFFFFFFFFu);

  // The rows go from accepted frames to refused headers, closed or reset connections, and
  // timeouts. Cutting at 50 ends inside the 92-byte header, while cutting at 100 leaves 8 of the
  // 18 parameter bytes. The two delay rows sit 1 ms either side of the header period: 59 999 ms
  // still succeeds, 60 001 ms does not.
  Case cases[] = {
      {"whole answer", PeerScript().Data(status_answer), 0x100, 0, nullptr, 18},
      {"header in two segments 40 + 52", PeerScript().Segments(status_answer, {40, 92}), 0x100, 0,
       nullptr, 18},
      {"parameter byte by byte", PeerScript().Segments(status_answer, {92, 93, 94, 100, 105}),
       0x100, 0, nullptr, 18},
      {"any command with -1", PeerScript().Data(Answer(0x212, Bytes(3, 1))), -1, 0, nullptr, 3},
      {"parameter size 0", PeerScript().Data(Answer(kCmdGetMngStatus, {})), 0x100, 0, nullptr, 0},
      {"reserved bytes ignored", PeerScript().Data(reserved_set), 0x100, 0, nullptr, 18},
      {"largest accepted parameter", PeerScript().Data(Answer(0x211, Bytes(kMaxMngParamSize, 7))),
       0x211, 0, nullptr, kMaxMngParamSize},
      {"bad mark", PeerScript().Data(Answer(kCmdGetMngStatus, Bytes(18), 0x58962157)), 0x100,
       VRLERR_KESHCTRL_INVALIDANSWER, "Invalid frame(header mark)."},
      {"other command id", PeerScript().Data(Answer(kCmdSetMngStatus, Bytes(22))), 0x100,
       VRLERR_KESHCTRL_INVALIDANSWER, "Invalid frame(command id)."},
      {"oversize parameter announced", PeerScript().Data(oversize), 0x100,
       VRLERR_KESHCTRL_INVALIDANSWER, "Invalid frame(parameter size)."},
      {"4 GiB parameter announced", PeerScript().Data(huge), 0x100, VRLERR_KESHCTRL_INVALIDANSWER,
       "Invalid frame(parameter size)."},
      {"peer closes at once", PeerScript().Close(), 0x100, VRLERR_KESHCTRL_SOCKET,
       "Socket Closed."},
      {"peer closes inside the header",
       PeerScript().Data(Bytes(status_answer.begin(), status_answer.begin() + 50)).Close(), 0x100,
       VRLERR_KESHCTRL_SOCKET, "Socket Closed."},
      {"peer closes inside the parameter",
       PeerScript().Data(Bytes(status_answer.begin(), status_answer.begin() + 100)).Close(), 0x100,
       VRLERR_KESHCTRL_SOCKET, "Socket Closed."},
      {"connection reset", PeerScript().Error(kErrorConnReset), 0x100, VRLERR_KESHCTRL_SOCKET,
       "Socket Error."},
      {"silent peer: 60 s for the header", PeerScript().Silence(), 0x100, VRLERR_KESHCTRL_SOCKET,
       "Socket Error.", 0, kHeaderTimeoutMs},
      {"stall after header: 10 s for the parameter",
       PeerScript().Data(Header(kCmdGetMngStatus, 18)).Silence(), 0x100, VRLERR_KESHCTRL_SOCKET,
       "Socket Error.", 0, kParamTimeoutMs},
      {"answer just inside 60 s", PeerScript().Delay(kHeaderTimeoutMs - 1).Data(status_answer),
       0x100, 0, nullptr, 18},
      {"answer just too late", PeerScript().Delay(kHeaderTimeoutMs + 1).Data(status_answer), 0x100,
       VRLERR_KESHCTRL_SOCKET, "Socket Error."},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform host;
    LogRecorder log;
    {
      // The inner block destroys the socket before the handle count below is taken; no Close is
      // called, so the count also covers release by the destructor.
      CTimeOutSocket socket(host);
      socket.Attach(UniqueFd(host.Peer(c.peer)));
      MngFrameHeader header;
      // Starts with old content, so the row with parameter size 0 proves that success replaces the
      // buffer rather than leaving it alone.
      Bytes param = {9, 9, 9};
      EXPECT_EQ(WaitForReceiveFrame(log, socket, &header, &param, c.expected), c.want);
      if (c.want == 0) {
        EXPECT_EQ(param.size(), c.want_param);
        EXPECT_TRUE(log.reports().empty());
      } else {
        ASSERT_NE(c.cause, nullptr);
        std::string text = std::string("WaitForReceiveFrame()[LibVRLKESHCtrl.dll], ") + c.cause;
        // Two steps only: no event-log line.
        std::vector<LogCall> want = {{LogCall::kSetError, kModuleId, c.want, text, ""},
                                     {LogCall::kErrorLog, 0, 0, kModuleFileName, ""}};
        // Compares the whole list, so an additional report or a different order fails as well.
        EXPECT_EQ(log.reports(), want);
      }
      if (c.last_wait_ms) {
        EXPECT_EQ(host.LastWaitMs(), c.last_wait_ms);
      }
    }
    EXPECT_EQ(host.BlockedRecvs(), 0u);
    EXPECT_EQ(host.OpenHandles(), 0u);
  }
}

// Sends a complete frame whose only mismatch is the command, to separate what is handed out early
// from what is handed out on success alone.
TEST(WaitForReceiveFrame, HeaderIsHandedOutWhenLaterChecksFail) {
  FakePlatform host;
  LogRecorder log;
  Bytes frame = Answer(kCmdSetMngStatus, Bytes(22));
  // Answer has no argument for this field, so it is patched into the encoded bytes.
  PutU32LE(frame.data() + mng_off::u32Return, 5);
  CTimeOutSocket socket(host);
  socket.Attach(UniqueFd(host.Peer(PeerScript().Data(frame))));
  MngFrameHeader header;
  Bytes param = {1, 2, 3};
  EXPECT_EQ(WaitForReceiveFrame(log, socket, &header, &param, kCmdGetMngStatus),
            VRLERR_KESHCTRL_INVALIDANSWER);
  EXPECT_EQ(header.u32Command, kCmdSetMngStatus);
  EXPECT_EQ(header.u32Return, 5u);
  EXPECT_EQ(param, (Bytes{1, 2, 3})) << "parameter untouched on failure";
}

TEST(WaitForReceiveFrame, EveryReceiveIsArmedWithItsPeriod) {
  FakePlatform host;
  LogRecorder log;
  Bytes frame = Answer(kCmdGetMngStatus, Bytes(18, 1));
  CTimeOutSocket socket(host);
  // The cuts give segments of 40, 52, 8 and 10 bytes: two receives for the header and two for the
  // parameter.
  socket.Attach(UniqueFd(host.Peer(PeerScript().Segments(frame, {40, 92, 100}))));
  MngFrameHeader header;
  Bytes param;
  ASSERT_EQ(WaitForReceiveFrame(log, socket, &header, &param, kCmdGetMngStatus), 0u);
  std::vector<uint32_t> periods;
  for (const WaitRecord& w : host.Waits()) periods.push_back(w.timeout_ms);
  // The exact list shows that the period is renewed for each receive and changes at the header's
  // end.
  EXPECT_EQ(periods, (std::vector<uint32_t>{kHeaderTimeoutMs, kHeaderTimeoutMs, kParamTimeoutMs,
                                            kParamTimeoutMs}));
}

// Both frames, 97 and 95 bytes, arrive in one piece. The first call asks for less than that, so
// the socket has to keep the surplus for the second.
TEST(WaitForReceiveFrame, BytesReadAheadServeTheNextFrame) {
  FakePlatform host;
  LogRecorder log;
  Bytes two = Answer(0x211, Bytes(5, 1));
  Bytes second = Answer(0x212, Bytes(3, 2));
  two.insert(two.end(), second.begin(), second.end());
  CTimeOutSocket socket(host);
  socket.Attach(UniqueFd(host.Peer(PeerScript().Data(two).Close())));
  MngFrameHeader header;
  Bytes param;
  ASSERT_EQ(WaitForReceiveFrame(log, socket, &header, &param, 0x211), 0u);
  EXPECT_EQ(param, Bytes(5, 1));
  // Taken between the two calls; an unchanged count afterwards means the second frame needed no
  // new wait.
  uint64_t waits = host.Calls(FakePlatform::Op::kWaitReadable);
  ASSERT_EQ(WaitForReceiveFrame(log, socket, &header, &param, 0x212), 0u);
  EXPECT_EQ(param, Bytes(3, 2));
  EXPECT_EQ(host.Calls(FakePlatform::Op::kWaitReadable), waits) << "served from what was read";
  // The stored bytes are used up by now, so the third call sees the peer's close.
  EXPECT_EQ(WaitForReceiveFrame(log, socket, &header, &param, -1), VRLERR_KESHCTRL_SOCKET)
      << "then the close";
}

// Time spent between arming and receiving counts against the period: 1000 ms armed with 400 ms
// gone leaves a wait of 600 ms.
TEST(CTimeOutSocket, PeriodCountsFromArming) {
  FakePlatform host;
  CTimeOutSocket socket(host);
  socket.Attach(UniqueFd(host.Peer(PeerScript().Silence())));
  socket.StartTimeOut(1000);
  host.AdvanceMs(400);
  uint8_t b;
  EXPECT_EQ(socket.Receive(&b, 1), -1);
  EXPECT_EQ(host.LastWaitMs(), 600u);
  EXPECT_EQ(socket.LastError(), kErrorTimedOut);
}

// Create makes the descriptor, so a host out of descriptors fails there,
// with the host's error, and nothing is left to close.
TEST(CTimeOutSocket, CreateMakesTheSocket) {
  FakePlatform host;
  CTimeOutSocket socket(host);
  // Applies to the next such call only, which is why the later Create on this host succeeds.
  host.FailNext(FakePlatform::Op::kTcpSocket, kErrorTooManyOpenFiles);
  EXPECT_FALSE(socket.Create());
  EXPECT_EQ(socket.LastError(), kErrorTooManyOpenFiles);
  EXPECT_EQ(host.OpenHandles(), 0u);
  EXPECT_FALSE(socket.Connect("127.0.0.1")) << "nothing created";
  // Without a descriptor, Connect has to fail before it reaches the host.
  EXPECT_EQ(host.Calls(FakePlatform::Op::kTcpConnect), 0u);

  ASSERT_TRUE(socket.Create());
  EXPECT_EQ(host.OpenHandles(), 1u);
  EXPECT_FALSE(socket.IsConnected());
  EXPECT_EQ(socket.Send("a", 1), -1) << "created, not connected";
  socket.Close();
  EXPECT_EQ(host.OpenHandles(), 0u);
}

TEST(CTimeOutSocket, ConnectAndSendFailures) {
  FakePlatform host;
  CTimeOutSocket socket(host);
  EXPECT_FALSE(socket.Connect("127.0.0.1")) << "Connect before Create";
  ASSERT_TRUE(socket.Create());
  // A second Create is refused while the first descriptor is still held.
  EXPECT_FALSE(socket.Create());
  EXPECT_FALSE(socket.Connect(nullptr));
  EXPECT_FALSE(socket.Connect(""));
  // Covers the three attempts so far, before Create, with null and with an empty address: they are
  // turned down without a host call.
  EXPECT_EQ(host.Calls(FakePlatform::Op::kTcpConnect), 0u);
  EXPECT_FALSE(socket.Connect("127.0.0.1")) << "no peer queued: refused";
  EXPECT_EQ(socket.LastError(), kErrorConnectionRefused);

  host.AddPeer(PeerScript(), "127.0.0.9", kMngPort);
  // Connects without another Create, so the refused attempt above has not used up the socket.
  ASSERT_TRUE(socket.Connect("127.0.0.9"));
  EXPECT_EQ(socket.Send("abc", 3), 3);
  host.FailNext(FakePlatform::Op::kSend, kErrorConnReset);
  EXPECT_EQ(socket.Send("abc", 3), -1);
  // Holds the first three bytes once: the failed Send delivered nothing.
  EXPECT_EQ(host.PeerAt(0).sent, (Bytes{'a', 'b', 'c'}));
  socket.Close();
  EXPECT_EQ(socket.Send("abc", 3), -1);
  EXPECT_EQ(host.OpenHandles(), 0u);
}

// The one real-time check of the mechanism behind both periods: a receive
// armed on the real host against a peer that never writes ends with -1 once
// the period is over, and a closed peer gives 0 at once. (The Win32 host has
// its own, tests/win32.)
#ifndef _WIN32
TEST(CTimeOutSocket, RealHostTimeOutAndClose) {
  Platform& host = Platform::Default();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Each end of the pair gets one owner, so the peer's end can be closed separately further down.
  UniqueFd other(sv[1]);
  CTimeOutSocket socket(host);
  socket.Attach(UniqueFd(sv[0]));
  uint8_t b;
  uint64_t start = host.NowMs();
  socket.StartTimeOut(80);
  EXPECT_EQ(socket.Receive(&b, 1), -1);
  socket.StopTimeOut();
  uint64_t took = host.NowMs() - start;
  EXPECT_GE(took, 80u);
  // The upper bound is wide so that a busy machine does not fail the test; the lower one is exact
  // because the wait must not end early.
  EXPECT_LT(took, 5000u);

  // Closes the peer's end, which the next receive must see as 0 and not as an error.
  other.reset();
  start = host.NowMs();
  socket.StartTimeOut(60000);
  EXPECT_EQ(socket.Receive(&b, 1), 0);
  // With 60 000 ms armed, ending within a second shows that the close ended the wait, not the
  // timer.
  EXPECT_LT(host.NowMs() - start, 1000u);
}
#endif

}  // namespace
}  // namespace vrl::mng
