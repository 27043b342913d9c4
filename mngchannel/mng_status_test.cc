// Status operations and the start/stop request objects against scripted
// peers: what goes on the wire, what is judged, what is logged, and that
// every path closes its socket.
#include <gtest/gtest.h>

#include "mngchannel/mng_frame.h"
#include "mngchannel/mng_status.h"
#include "mngchannel/socket_comm.h"
#include "testing/fake_platform.h"
#include "testing/log_recorder.h"

namespace vrl::mng {
namespace {

using Op = FakePlatform::Op;

// Builds a whole peer frame. The header's parameter size is taken from the real payload, so a
// payload of unusual length still forms a consistent frame, and what objects to it is the length
// check of the single command.
Bytes Answer(uint32_t command, Bytes param, uint32_t u32_return = 0) {
  MngFrameHeader h;
  h.u32Command = command;
  h.u32Return = u32_return;
  h.u32ParamSize = static_cast<uint32_t>(param.size());
  Bytes out(kMngHeaderSize);
  EncodeHeader(h, out.data());
  out.insert(out.end(), param.begin(), param.end());
  return out;
}

// The word is little-endian with the status in its low 16 bits and the key code in its high 16
// bits: 0x00120004 carries status 4 and key code 18. The 0xEE filler keeps the bytes behind the
// word nonzero, so a value taken from the wrong offset does not pass for an expected zero.
Bytes StatusAnswer(uint32_t word, uint32_t u32_return = 0, size_t size = 18) {
  Bytes p(size, 0xEE);
  // Below four bytes there is no room for the word, and writing it would run past the buffer.
  if (size >= 4) PutU32LE(p.data(), word);
  return Answer(kCmdGetMngStatus, p, u32_return);
}

// The status goes to offset 0 and the result to offset 2, each as 16 bits; the remaining bytes
// stay zero. Tests pass a size of 21 to get an answer one byte shorter than the default.
Bytes SetAnswer(uint16_t dst_status, uint16_t result, size_t size = 22) {
  Bytes p(size, 0);
  if (size >= 4) {
    PutU16LE(p.data(), dst_status);
    PutU16LE(p.data() + 2, result);
  }
  return Answer(kCmdSetMngStatus, p);
}

Bytes StationAnswer(uint32_t result, size_t size = 40, uint32_t u32_return = 0) {
  Bytes p(size, 0);
  // The result occupies bytes 20 to 23, so it is written only when the payload has at least 24
  // bytes. A 39-byte answer therefore still carries its result and fails on length alone.
  if (size >= 24) PutU32LE(p.data() + 20, result);
  return Answer(kCmdSetStationStatus, p, u32_return);
}

// Expected bytes of one request, header and parameter joined. The header comes from RequestHeader,
// which SocketCommBase also uses, so a comparison proves which values were handed to it, not how
// it lays them out.
Bytes Request(const char* ip, uint32_t command, Bytes param, uint32_t no_reply = 0) {
  Bytes out(kMngHeaderSize);
  EncodeHeader(RequestHeader(ip, command, static_cast<uint32_t>(param.size()), no_reply),
               out.data());
  out.insert(out.end(), param.begin(), param.end());
  return out;
}

// Members are initialised in declaration order, so log and host must stay above services, which is
// built from them.
struct Env {
  FakePlatform host;
  LogRecorder log;
  BusDriver* bus = nullptr;
  Services services{log, host, BusDriver::Default()};
};

const char* kIp = "127.0.0.7";
// The failure texts print the code of WaitForReceiveFrame with %d, so the expected text needs the
// same conversion to int; the unsigned value could print differently.
const std::string kWaitFailed = std::to_string(static_cast<int>(VRLERR_KESHCTRL_SOCKET));

TEST(GetKESHMngStatus, ReadsStatusOverTwoSends) {
  Env env;
  // The high half, 0x0012, must not reach the 16-bit output; only the 4 may.
  env.host.AddPeer(PeerScript().Data(StatusAnswer(0x00120004)), kIp, kMngPort);
  uint16_t status = 0;
  uint32_t word = 0;
  // Domain 0x101 shows up as 1 in the log lines below, because 0x101 & 0xFF = 1.
  EXPECT_EQ(GetKESHMngStatus(env.services, "PJT", "FCS0101", kIp, 0x101, 2, &status), 0u);
  EXPECT_EQ(status, 4);
  PeerRecord peer = env.host.PeerAt(0);
  EXPECT_EQ(peer.sent, Request(kIp, kCmdGetMngStatus, Bytes(18, 0)));
  // The joined bytes cannot show how they were split, so the number of sends is checked
  // separately: one for the header, one for the parameter.
  EXPECT_EQ(peer.sends.size(), 2u);
  EXPECT_TRUE(peer.closed);
  EXPECT_EQ(
      env.log.events(),
      (std::vector<std::string>{
          "Call VRLGetKESHMngStatus(PJT, FCS0101, 127.0.0.7, 1, 2, U16*)[LibVRLKESHCtrl.dll].",
          "Finish VRLGetKESHMngStatus(PJT, FCS0101, 127.0.0.7, 1, 2, ans=4) = 0."}));

  // This variant returns the whole word, key code included. A null project, an empty station and
  // zero numbers are passed to show that none of them is refused.
  env.host.AddPeer(PeerScript().Data(StatusAnswer(0x00120004)), kIp, kMngPort);
  EXPECT_EQ(GetKESHMngStatus1(env.services, nullptr, "", kIp, 0, 0, &word), 0u)
      << "only the address is checked";
  EXPECT_EQ(word, 0x00120004u);
  EXPECT_EQ(env.host.OpenHandles(), 0u);
}

TEST(GetKESHMngStatus, FailurePaths) {
  // Both read exports take the same paths; each names itself in its texts.
  const struct {
    const char* name;
    // Runs before the export is called and prepares the fake host: either a scripted peer, an
    // injected send failure, both, or nothing at all.
    std::function<void(Env&)> setup;
    uint32_t want;
    std::string report;  // the one full report after "<export>() error. ", "" for none
    // True where the output is written although the call returns an error.
    bool stored;
  } cases[] = {
      {"nothing listens", [](Env&) {}, VRLERR_KESHCTRL_CONNECT,
       "CTimeOutSocket.Connect(127.0.0.7, 20184) = 10061", false},
      {"header send fails",
       [](Env& e) {
         // The peer is needed even though the send fails, since the connect before it has to
         // succeed.
         e.host.AddPeer(PeerScript());
         e.host.FailNext(Op::kSend, kErrorConnReset);
       },
       VRLERR_KESHCTRL_SOCKET, "CTimeOutSocket.Send(Header, size)", false},
      {"parameter send fails",
       [](Env& e) {
         e.host.AddPeer(PeerScript());
         // The count starts at 1, so call 2 is the send that carries the parameter; the header
         // still goes out.
         e.host.FailCall(Op::kSend, 2, kErrorConnReset);
       },
       VRLERR_KESHCTRL_SOCKET, "CTimeOutSocket.Send(Parameter, size)", false},
      {"service closes", [](Env& e) { e.host.AddPeer(PeerScript().Close()); },
       VRLERR_KESHCTRL_SOCKET, "WaitForReceiveFrame() = " + kWaitFailed, false},
      {"short answer", [](Env& e) { e.host.AddPeer(PeerScript().Data(StatusAnswer(4, 0, 17))); },
       VRLERR_KESHCTRL_INVALIDANSWER, "Answer parameter size = 17", false},
      {"u32Return 1 keeps the status, no report",
       [](Env& e) { e.host.AddPeer(PeerScript().Data(StatusAnswer(8, 1))); },
       VRLERR_KESHCTRL_INVALIDANSWER, "", true},
  };
  // The name selects the export and is also the prefix of the texts it must log, so a report filed
  // under the other export's name fails the test.
  for (const std::string fn : {"VRLGetKESHMngStatus", "VRLGetKESHMngStatus1"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fn + ": " + c.name);
      Env env;
      c.setup(env);
      // 0xBEEF is not a status any of the scripts sends, so finding it afterwards proves that the
      // output was left untouched.
      uint16_t status = 0xBEEF;
      uint32_t word = 0xBEEF;
      if (fn == "VRLGetKESHMngStatus") {
        EXPECT_EQ(GetKESHMngStatus(env.services, "PJT", "FCS0101", kIp, 1, 1, &status), c.want);
        EXPECT_EQ(status, c.stored ? 8 : 0xBEEF);
      } else {
        EXPECT_EQ(GetKESHMngStatus1(env.services, "PJT", "FCS0101", kIp, 1, 1, &word), c.want);
        EXPECT_EQ(word, c.stored ? 8u : 0xBEEFu);
      }
      std::vector<LogCall> errors;
      // Functions called underneath may file reports of their own. Comparing rfind(..., 0) with 0
      // is a prefix test, which keeps just the reports filed by the export itself.
      for (const LogCall& call : env.log.reports()) {
        if (call.kind == LogCall::kSetError && call.text.rfind(fn + "()", 0) == 0) {
          errors.push_back(call);
        }
      }
      // Without a report the call has to end in its normal finish line, which shows the stored
      // status 8 together with the failing result.
      if (c.report.empty()) {
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(env.log.events().back(), "Finish " + fn +
                                               "(PJT, FCS0101, 127.0.0.7, 1, 1, ans=8) = " +
                                               std::to_string(static_cast<int>(c.want)) + ".");
      } else {
        const std::string report = fn + "() error. " + c.report;
        // ASSERT rather than EXPECT, because the next lines index the first element.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].text, report);
        EXPECT_EQ(errors[0].code, c.want);
        EXPECT_EQ(env.log.events().back(), report) << "the report ends the log, no finish line";
      }
      EXPECT_EQ(env.host.OpenHandles(), 0u);
    }
  }
}

TEST(GetKESHStatus, MapsStatusAndHandsOutKeyCode) {
  // Walks from 0 to 11 so that both unmapped ends of the table are covered along with the values
  // between them.
  for (uint16_t status = 0; status <= 11; ++status) {
    SCOPED_TRACE(status);
    // Indexed by the status read from the service; -1 means it has no simplified state. Status 4
    // becomes 2 and status 5 becomes 1, while 0 and 11 give an invalid-answer result.
    static const int kWant[12] = {-1, 3, 3, 3, 2, 1, 4, 3, 2, 3, 3, -1};
    Env env;
    // Each of the two exports makes its own connection, so the same answer is scripted twice.
    env.host.AddPeer(PeerScript().Data(StatusAnswer((18u << 16) | status)));
    env.host.AddPeer(PeerScript().Data(StatusAnswer((18u << 16) | status)));
    uint16_t state = 0xBEEF, state2 = 0xBEEF, key = 0;
    uint32_t want = kWant[status] < 0 ? VRLERR_KESHCTRL_INVALIDANSWER : 0;
    EXPECT_EQ(GetKESHStatus(env.services, "P", "S", kIp, 1, 1, &state), want);
    EXPECT_EQ(GetKESHStatusAndKeyCode(env.services, "P", "S", kIp, 1, 1, &state2, &key), want);
    // For an unmapped status the state must still hold its start value, since nothing may be
    // stored along with the error.
    uint16_t expect_state = kWant[status] < 0 ? 0xBEEF : static_cast<uint16_t>(kWant[status]);
    EXPECT_EQ(state, expect_state);
    EXPECT_EQ(state2, expect_state);
    EXPECT_EQ(key, 18) << "key code stored even when the status is unmapped";
  }
  // A fresh environment, so that the log holds the lines of a single successful call.
  Env env;
  env.host.AddPeer(PeerScript().Data(StatusAnswer(4)));
  uint16_t state = 0;
  ASSERT_EQ(GetKESHStatus(env.services, "P", "S", kIp, 1, 1, &state), 0u);
  std::vector<std::string> events = env.log.events();
  // The simplifying export writes its own call line and then runs the read, which adds a call line
  // and a finish line: three events, with no finish line from the outer export.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], "Call VRLGetKESHStatus(P, S, 127.0.0.7, 1, 1, U16*)[LibVRLKESHCtrl.dll].");
  EXPECT_EQ(events[1],
            "Call VRLGetKESHMngStatus(P, S, 127.0.0.7, 1, 1, U16*)[LibVRLKESHCtrl.dll].");
}

TEST(GetKESHStatus, FailingReturnOfTheReadIsPassedOnAndNothingStored) {
  // The read hands out its status with 0x20507007; the simplifying exports
  // return that result unchanged and store neither state nor key code.
  Env env;
  // Status 4 with key code 18 would map to state 2 if the return value were 0. Only the u32Return
  // of 1 makes the read fail, so untouched outputs show that the result is looked at before
  // anything is mapped or stored.
  env.host.AddPeer(PeerScript().Data(StatusAnswer((18u << 16) | 4, 1)));
  env.host.AddPeer(PeerScript().Data(StatusAnswer((18u << 16) | 4, 1)));
  uint16_t state = 0xBEEF, state2 = 0xBEEF, key = 0xBEEF;
  EXPECT_EQ(GetKESHStatus(env.services, "P", "S", kIp, 1, 1, &state),
            VRLERR_KESHCTRL_INVALIDANSWER);
  EXPECT_EQ(GetKESHStatusAndKeyCode(env.services, "P", "S", kIp, 1, 1, &state2, &key),
            VRLERR_KESHCTRL_INVALIDANSWER);
  EXPECT_EQ(state, 0xBEEF);
  EXPECT_EQ(state2, 0xBEEF);
  EXPECT_EQ(key, 0xBEEF);
  // The failing result shows in the finish line of the read; no full report may be filed at any
  // level.
  for (const LogCall& call : env.log.reports()) EXPECT_NE(call.kind, LogCall::kSetError);
}

// Each call lacks either an output pointer or an address, and both must be refused before a
// connection is tried. The connect counter is read after all of them, so one stray attempt
// anywhere fails the test.
TEST(StatusExports, NullOutputAndEmptyAddressOpenNoSocket) {
  Env env;
  uint16_t s16 = 0;
  uint32_t s32 = 0;
  EXPECT_EQ(GetKESHMngStatus(env.services, "P", "S", kIp, 1, 1, nullptr),
            VRLERR_COMMON_INVALIDPARAM);
  EXPECT_EQ(GetKESHMngStatus1(env.services, "P", "S", kIp, 1, 1, nullptr),
            VRLERR_COMMON_INVALIDPARAM);
  EXPECT_EQ(GetKESHStatus(env.services, "P", "S", kIp, 1, 1, nullptr), VRLERR_COMMON_INVALIDPARAM);
  EXPECT_EQ(GetKESHStatusAndKeyCode(env.services, "P", "S", kIp, 1, 1, &s16, nullptr),
            VRLERR_COMMON_INVALIDPARAM);
  EXPECT_EQ(GetKESHMngStatus(env.services, "P", "S", "", 1, 1, &s16), VRLERR_COMMON_INVALIDPARAM);
  EXPECT_EQ(GetKESHMngStatus1(env.services, "P", "S", nullptr, 1, 1, &s32),
            VRLERR_COMMON_INVALIDPARAM);
  EXPECT_EQ(KESHSetKESHMngStatus(env.services, "", 3), VRLERR_COMMON_INVALIDPARAM);
  EXPECT_EQ(env.host.Calls(Op::kTcpConnect), 0u);
  // This export returns 0 after logging its call line; the repeated counter check shows that it
  // does not contact the service either.
  EXPECT_EQ(CheckKESHMngStatus(env.services), 0u);
  EXPECT_EQ(env.log.events().back(), "Call VRLCheckKESHMngStatus()[LibVRLKESHCtrl.dll].");
  EXPECT_EQ(env.host.Calls(Op::kTcpConnect), 0u);
}

TEST(StatusExports, ValidationNamesTheCheckingExportAfterTheCallLines) {
  // Only the address is checked; the other values are shown as passed. The
  // simplifying exports check through the read they call, under its name.
  using Run = std::function<uint32_t(Env&)>;
  // Shared by the lambdas as valid output pointers, so that the address is the one thing left to
  // refuse.
  uint16_t s16 = 0, key = 0;
  uint32_t s32 = 0;
  const struct {
    const char* name;
    Run run;
    std::vector<std::string> calls;  // call lines, in order
    // The mark <- follows the refused argument. Numbers appear in both texts as their low bits:
    // 300 is shown as 44, because 300 & 0xFF = 44, and the new status 0x10008 as 8, because
    // 0x10008 & 0xFFFF = 8.
    std::string report;
  } cases[] = {
      {"read",
       [&](Env& e) { return GetKESHMngStatus(e.services, "", "S", "", 0, 300, &s16); },
       {"Call VRLGetKESHMngStatus(, S, , 0, 44, U16*)[LibVRLKESHCtrl.dll]."},
       "VRLGetKESHMngStatus(, S, (null), (null), <-, 0, 44): Invalid IP address."},
      {"read word",
       [&](Env& e) { return GetKESHMngStatus1(e.services, "P", nullptr, nullptr, 65, 1, &s32); },
       {"Call VRLGetKESHMngStatus1(P, (null), (null), 65, 1, U16*)[LibVRLKESHCtrl.dll]."},
       "VRLGetKESHMngStatus1(P, (null), (null), (null), (null)<-, 65, 1): Invalid IP address."},
      {"simplified",
       [&](Env& e) { return GetKESHStatus(e.services, "P", "S", "", 1, 2, &s16); },
       {"Call VRLGetKESHStatus(P, S, , 1, 2, U16*)[LibVRLKESHCtrl.dll].",
        "Call VRLGetKESHMngStatus(P, S, , 1, 2, U16*)[LibVRLKESHCtrl.dll]."},
       "VRLGetKESHMngStatus(P, S, (null), (null), <-, 1, 2): Invalid IP address."},
      {"simplified and key code",
       [&](Env& e) { return GetKESHStatusAndKeyCode(e.services, "P", "S", "", 1, 2, &s16, &key); },
       {"Call VRLGetKESHStatusAndKeyCode(P, S, , 1, 2, U16*)[LibVRLKESHCtrl.dll].",
        "Call VRLGetKESHMngStatus1(P, S, , 1, 2, U16*)[LibVRLKESHCtrl.dll]."},
       "VRLGetKESHMngStatus1(P, S, (null), (null), <-, 1, 2): Invalid IP address."},
      {"set",
       [&](Env& e) { return KESHSetKESHMngStatus(e.services, "", 0x10008); },
       {"Call VRLKESHSetKESHMngStatus(, 8)[LibVRLKESHCtrl.dll]."},
       "VRLKESHSetKESHMngStatus((null), (null), (null), (null), <-, 0, 0): Invalid IP address."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    EXPECT_EQ(c.run(env), VRLERR_COMMON_INVALIDPARAM);
    // The expected log is assembled complete and in order, first the call lines and then the calls
    // that make up a full report. Comparing whole lists also catches an extra line, not just a
    // missing one.
    std::vector<LogCall> want;
    for (const std::string& line : c.calls) {
      want.push_back({LogCall::kEvent, kEventExport, 0, line, ""});
    }
    for (const LogCall& call : LogRecorder::FullReport(VRLERR_COMMON_INVALIDPARAM, c.report)) {
      want.push_back(call);
    }
    EXPECT_EQ(env.log.reports(), want) << "no finish line after a refused argument";
    EXPECT_EQ(env.host.Calls(Op::kTcpConnect), 0u);
  }
}

// Calls the inner function on a socket that is already connected, and the new status is 3 in each
// case. An answer naming 3 is thus a match, and one naming 7 is a mismatch even though its result
// is 0.
TEST(SetKESHMngStatus, JudgesTheAnswer) {
  const struct {
    const char* name;
    PeerScript peer;
    uint32_t fail_send;  // 1-based send to fail, 0 none
    uint32_t want;
    const char* event;  // the one event line, nullptr none
  } cases[] = {
      {"changed", PeerScript().Data(SetAnswer(3, 0)), 0, 0, nullptr},
      {"status now in force differs", PeerScript().Data(SetAnswer(7, 0)), 0,
       VRLERR_KESHCTRL_STATUSMISMATCH, "SetKESHMngStatus(): param.dstStatus != newStatus error."},
      {"service refuses with 5", PeerScript().Data(SetAnswer(3, 5)), 0, 5, nullptr},
      {"short answer", PeerScript().Data(SetAnswer(3, 0, 21)), 0, VRLERR_KESHCTRL_INVALIDANSWER,
       "SetKESHMngStatus(): answer parameter too short (21 bytes)."},
      {"header send", PeerScript(), 1, VRLERR_KESHCTRL_SOCKET,
       "SetKESHMngStatus(): CSocket->Send(hdr) error."},
      {"parameter send", PeerScript(), 2, VRLERR_KESHCTRL_SOCKET,
       "SetKESHMngStatus(): CSocket->Send(param) error."},
      {"closed", PeerScript().Close(), 0, VRLERR_KESHCTRL_SOCKET,
       "SetKESHMngStatus(): WaitForReceiveFrame() error."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // Declared after env and so destroyed before it; the socket keeps using the platform it was
    // given.
    CTimeOutSocket socket(env.host);
    // Attach makes the socket count as connected without a Connect call, so the exchange starts
    // directly with the sends.
    socket.Attach(UniqueFd(env.host.Peer(c.peer)));
    // Send 1 carries the header and send 2 the parameter, which decides which of the two error
    // texts is expected.
    if (c.fail_send) env.host.FailCall(Op::kSend, c.fail_send, kErrorConnReset);
    EXPECT_EQ(SetKESHMngStatus(env.log, 3, kIp, socket), c.want);
    EXPECT_TRUE(socket.IsConnected()) << "the socket stays the caller's";
    std::vector<std::string> events = env.log.events();
    // A refusal by the service, such as 5, is handed back without an event line; reporting it is
    // left to the export above.
    if (c.event) {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), c.event);
    } else {
      EXPECT_TRUE(events.empty());
    }
    // WaitForReceiveFrame may file a full report itself. Any other one would mean that this
    // function did more than write its event line.
    for (const LogCall& call : env.log.reports()) {
      if (call.kind == LogCall::kSetError) {
        EXPECT_EQ(call.text.rfind("WaitForReceiveFrame()", 0), 0u) << "event log only";
      }
    }
    // Only when both sends succeed is there a complete request to compare: the header followed by
    // 22 bytes, with status 3 in the first one.
    if (c.fail_send == 0) {
      Bytes param(22, 0);
      param[0] = 3;
      EXPECT_EQ(env.host.Sent(socket.fd()), Request(kIp, kCmdSetMngStatus, param));
    }
  }
}

TEST(KESHSetKESHMngStatus, LowSixteenBitsAndReports) {
  Env env;
  env.host.AddPeer(PeerScript().Data(SetAnswer(7, 0)), kIp, kMngPort);
  // Only the low 16 bits count: 0xABC0007 & 0xFFFF = 7. The peer confirms 7, so the call succeeds
  // only if the cut value is also the one compared with the answer.
  EXPECT_EQ(KESHSetKESHMngStatus(env.services, kIp, 0xABC0007u), 0u);
  // The parameter starts directly behind the header, with the status as its first field.
  EXPECT_EQ(GetU16LE(env.host.PeerAt(0).sent.data() + kMngHeaderSize), 7);
  EXPECT_EQ(env.log.events(),
            (std::vector<std::string>{
                "Call VRLKESHSetKESHMngStatus(127.0.0.7, 7)[LibVRLKESHCtrl.dll].",
                "Finish VRLKESHSetKESHMngStatus(127.0.0.7, 7)[LibVRLKESHCtrl.dll]."}));

  // The log is cleared so that the positions below start at 0 again. No new peer is scripted, so
  // this call has nothing to connect to.
  env.log.Clear();
  EXPECT_EQ(KESHSetKESHMngStatus(env.services, kIp, 3), VRLERR_KESHCTRL_CONNECT);
  std::vector<LogCall> connect_reports = env.log.reports();
  ASSERT_EQ(connect_reports.size(), 4u);  // call line, then the report
  // Without the call line the remaining three entries can be compared directly with a full report.
  connect_reports.erase(connect_reports.begin());
  EXPECT_EQ(connect_reports,
            LogRecorder::FullReport(
                0xFFFFFFFFu,
                "[VRLKESHSetKESHMngStatus()] 'CTimeOutSocket.Connect()' could not be succeed!"))
      << "-1 goes to the error service, the result is the connect code";

  env.log.Clear();
  // The confirmed status 3 matches the request, so the failure comes from the result field alone.
  env.host.AddPeer(PeerScript().Data(SetAnswer(3, 5)), kIp, kMngPort);
  EXPECT_EQ(KESHSetKESHMngStatus(env.services, kIp, 3), 5u);
  std::vector<LogCall> reports = env.log.reports();
  // Entry 0 is the call line and entries 1 to 3 are the report, which is why the checks below look
  // at index 1.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[1].code, 5u);
  EXPECT_EQ(reports[1].text,
            "[VRLKESHSetKESHMngStatus()] 'SetKESHMngStatus(3, 127.0.0.7)' could not be succeed! "
            "(0x00000005)");
  EXPECT_EQ(env.host.OpenHandles(), 0u);
}

TEST(SocketCommOfSetStationStatus, Exchanges) {
  const uint16_t kStart = SocketCommOfSetStationStatus::kStart;
  const uint16_t kStop = SocketCommOfSetStationStatus::kStop;
  const struct {
    const char* name;
    uint16_t requested, no_reply;
    const char* station;
    PeerScript peer;
    uint32_t want;
    // False for the requests with the no-reply flag, which must finish without waiting even if the
    // peer stays silent.
    bool reads;  // an answer is waited for
  } cases[] = {
      {"start", kStart, 0, "FCS0101", PeerScript().Data(StationAnswer(0)), 0, true},
      {"station result passed on", kStop, 0, "FCS0101", PeerScript().Data(StationAnswer(7)), 7,
       true},
      {"39-byte answer", kStop, 0, "FCS0101", PeerScript().Data(StationAnswer(0, 39)),
       VRLERR_KESHCTRL_INVALIDANSWER, true},
      {"u32Return of the answer is not judged", kStart, 0, "FCS0101",
       PeerScript().Data(StationAnswer(0, 40, 1)), 0, true},
      {"wrong command in answer", kStop, 0, "X", PeerScript().Data(SetAnswer(1, 1)),
       VRLERR_KESHCTRL_INVALIDANSWER, true},
      {"async stop against a silent service", kStop, 1, "FCS0101", PeerScript().Silence(), 0,
       false},
      {"empty station name", kStart, 1, "", PeerScript(), 0, false},
      {"null station name", kStart, 1, nullptr, PeerScript(), 0, false},
      {"long station name cut", kStart, 1, "ABCDEFGHIJKLMNOPQRS", PeerScript(), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.host.AddPeer(c.peer, kIp, kMngPort);
    EXPECT_EQ(SetStationStatusBySocket(env.services, c.requested, c.no_reply, "PJT", c.station, kIp,
                                       1, 3),
              c.want);
    // CTimeOutSocket calls WaitReadable only while receiving under a running time-out, so the
    // counter tells whether an answer was waited for.
    EXPECT_EQ(env.host.Calls(Op::kWaitReadable) > 0, c.reads);
    uint8_t param[40];
    // The expected parameter comes from the encoder the request itself uses, so this loop checks
    // that the right values reach it. The layout is checked on its own below the loop.
    SocketCommOfSetStationStatus::EncodeParameter(c.requested, c.station, param);
    EXPECT_EQ(env.host.PeerAt(0).sent,
              Request(kIp, kCmdSetStationStatus, Bytes(param, param + 40), c.no_reply));
    EXPECT_EQ(env.host.PeerAt(0).sends.size(), 2u);
    EXPECT_EQ(env.host.OpenHandles(), 0u);
    // A successful run must leave the event log empty; failing cases may have logged something on
    // the way.
    EXPECT_TRUE(env.log.events().empty() || c.want != 0) << "no call or finish line";
  }
  uint8_t param[40];
  // The name has 19 letters and its field 16 bytes. A to O, 15 letters, fill bytes 4 to 18, and
  // byte 19 stays zero as the terminator.
  SocketCommOfSetStationStatus::EncodeParameter(2, "ABCDEFGHIJKLMNOPQRS", param);
  Bytes want(40, 0);
  // Status 2 is little-endian, so it sits in byte 0 and byte 1 stays zero.
  want[0] = 2;
  std::memcpy(want.data() + 4, "ABCDEFGHIJKLMNO", 15);
  EXPECT_EQ(Bytes(param, param + 40), want);
}

TEST(SocketCommOfSetStationStatus, ValidationAndFailureReports) {
  const struct {
    const char* name;
    const char* project;
    uint32_t domain, station_no;
    // Prepares the host before the call. The argument cases and the refused connect leave it
    // empty, since they need no peer.
    std::function<void(Env&)> setup;
    uint32_t want;
    std::string report;
  } cases[] = {
      {"domain 0", "PJT", 0, 1, [](Env&) {}, VRLERR_COMMON_INVALIDNUMBER,
       "SocketCommBase(PJT, (null), (null), (null), 127.0.0.7, 0<-, 1): Invalid Domain number."},
      {"empty project", "", 1, 1, [](Env&) {}, VRLERR_COMMON_INVALIDPROJECT,
       "SocketCommBase(<-, (null), (null), (null), 127.0.0.7, 1, 1): Invalid project name."},
      {"refused", "PJT", 1, 1, [](Env&) {}, VRLERR_KESHCTRL_CONNECT,
       "SocketCommBase::Connect() error. CTimeOutSocket.Connect(127.0.0.7, 20184) = 10061"},
      {"header send", "PJT", 1, 1,
       [](Env& e) {
         e.host.AddPeer(PeerScript());
         e.host.FailNext(Op::kSend, kErrorConnReset);
       },
       VRLERR_KESHCTRL_SOCKET,
       "SocketCommBase::SendHeader() error. CTimeOutSocket.Send(Header, size)"},
      {"parameter send", "PJT", 1, 1,
       [](Env& e) {
         e.host.AddPeer(PeerScript());
         e.host.FailCall(Op::kSend, 2, kErrorConnReset);
       },
       VRLERR_KESHCTRL_SOCKET,
       "SocketCommOfSetStationStatus::SendParameter() error. CTimeOutSocket.Send(Parameter, "
       "size)"},
      {"closed", "PJT", 1, 1, [](Env& e) { e.host.AddPeer(PeerScript().Close()); },
       VRLERR_KESHCTRL_SOCKET,
       "SocketCommBase::Receive() error. WaitForReceiveFrame() = " + kWaitFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    c.setup(env);
    // The no-reply flag is 0, so the exchange goes as far as the receive step and a closed
    // connection can be noticed. The null station is not refused; it appears as (null) in the
    // argument texts.
    EXPECT_EQ(SetStationStatusBySocket(env.services, 1, 0, c.project, nullptr, kIp, c.domain,
                                       c.station_no),
              c.want);
    std::vector<LogCall> reports = env.log.reports();
    // Guards the iterator arithmetic below, which would be undefined with fewer than three
    // entries.
    ASSERT_GE(reports.size(), 3u);
    // Only the tail is compared, because functions underneath may log before the request object
    // files its own report, which is three entries long.
    std::vector<LogCall> last(reports.end() - 3, reports.end());
    EXPECT_EQ(last, LogRecorder::FullReport(c.want, c.report));
    // A refused argument has to stop the request before Execute, so not even a connect attempt is
    // allowed.
    if (c.want == VRLERR_COMMON_INVALIDNUMBER || c.want == VRLERR_COMMON_INVALIDPROJECT) {
      EXPECT_EQ(env.host.Calls(Op::kTcpConnect), 0u);
    }
    // Holds for the early exits as well: after a failed connect Execute returns without closing,
    // and the handle is released when the request object is destroyed.
    EXPECT_EQ(env.host.OpenHandles(), 0u);
  }
}

}  // namespace
}  // namespace vrl::mng
