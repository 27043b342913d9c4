// Start and stop over the bus against a scripted bus and a fake platform:
// the messages, the answer loop's rules, every report and the handle
// accounting. Waits never sleep: an empty script times out at once.
#include "bus/bus_start_stop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "testing/fake_platform.h"
#include "testing/log_recorder.h"
#include "testing/scripted_bus.h"
#include "wire/bus_message.h"

namespace vrl::bus {
namespace {

constexpr uint32_t kMinusOne = 0xFFFFFFFFu;

using Reports = std::vector<LogCall>;

// Joins expected reports in the order given. The tests compare whole vectors, so a missing, extra
// or reordered report fails them.
Reports Concat(std::initializer_list<Reports> parts) {
  Reports out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The entries expected from one Report call, built by the recorder itself so that the tables need
// only the code and the text.
Reports Full(uint32_t code, const std::string& text) { return LogRecorder::FullReport(code, text); }
Reports Event(const std::string& text) { return {{LogCall::kEvent, kEventExport, 0, text, ""}}; }
// The entries expected from ReportNoEvent: setting the error and writing the error log, with no
// event entry. Only the two senders report this way.
Reports NoEvent(uint32_t code, const std::string& text) {
  return {{LogCall::kSetError, kModuleId, code, text, ""},
          {LogCall::kErrorLog, 0, 0, kModuleFileName, ""}};
}

// An answer message: the given code, data (apwl 80) unless told otherwise,
// the station's result at 0x28.
Message AnswerMsg(uint16_t code, uint32_t result, uint8_t p_sts = 0, uint16_t apwl = 80,
                  uint16_t skip = 0) {
  // Starts from zeros, so bytes not set below stay 0. The sequence number is not set to match the
  // request, which works because the answer loop does not compare it.
  Message m{};
  MessageHeader h;
  h.cmdCode = code;
  // A value of 0 here makes a message without data: skipped when p_sts is 0, taken as not
  // delivered when it is set.
  h.apwl = apwl;
  h.p_sts = p_sts;
  h.skipWord = skip;
  EncodeHeader(h, m.data());
  PutU32LE(m.data() + ss_off::result, result);
  return m;
}

enum class Export { kStart, kStop, kAsyncStart, kAsyncStop };
const char* NameOf(Export e) {
  switch (e) {
    case Export::kStart:
      return "VRLStartKESH";
    case Export::kStop:
      return "VRLStopKESH";
    case Export::kAsyncStart:
      return "VRLAsyncStartKESH";
    case Export::kAsyncStop:
      return "VRLAsyncStopKESH";
  }
  return "";
}

// GoogleTest builds a new fixture object for each test, so the recorder and the bus start empty
// every time. The request counters are outside the fixture and need the reset in SetUp.
class BusStartStop : public ::testing::Test {
 protected:
  // The counters last for the whole process. Without this, the sequence number expected in a
  // written message would depend on which tests ran before.
  void SetUp() override { ResetRequestCountersForTesting(); }

  // The defaults are the values spelled out in CallLine, so a test that compares with CallLine has
  // to keep them.
  uint32_t Run(Export e, const char* project = "PJT", const char* station = "FCS0205",
               const char* ip = "10.0.0.7", uint32_t domain = 2, uint32_t station_no = 5) {
    Services s{log_, host_, bus_};
    switch (e) {
      case Export::kStart:
        return StartKESH(s, project, station, ip, domain, station_no);
      case Export::kStop:
        return StopKESH(s, project, station, ip, domain, station_no);
      case Export::kAsyncStart:
        return AsyncStartKESH(s, project, station, ip, domain, station_no);
      case Export::kAsyncStop:
        return AsyncStopKESH(s, project, station, ip, domain, station_no);
    }
    // Reached only for a value outside the enumerators.
    return 0;
  }
  static std::string CallLine(Export e) {
    return std::string("Call ") + NameOf(e) + "(PJT, FCS0205, 10.0.0.7, 2, 5)[LibVRLKESHCtrl.dll].";
  }
  // The reports after the call line.
  Reports After() const {
    // Works on a copy, so the recorder keeps its full list and After can be called again.
    Reports r = log_.reports();
    if (!r.empty()) r.erase(r.begin());
    return r;
  }
  // Checks both sides: no handle left open, and no close that the scripted bus counts as bad.
  void ExpectHandlesBalanced() {
    EXPECT_EQ(bus_.OpenHandles(), 0u);
    EXPECT_EQ(bus_.BadCloses(), 0u);
  }

  LogRecorder log_;
  FakePlatform host_;
  ScriptedBus bus_;
};

TEST_F(BusStartStop, StartWritesItsMessageAndTakesTheAnswer) {
  // The answer is made from the request at the moment it is written, so it exists only if the body
  // really sent something.
  bus_.OnWrite([](const Bytes& m, ScriptedBus& b) {
    Message answer;
    EncodeStartStopAnswer(m.data(), m.size(), 0, &answer);
    b.Answer(answer);
  });
  EXPECT_EQ(Run(Export::kStart), 0u);

  EXPECT_EQ(bus_.Opens(), std::vector<std::string>{"/dev/mq00"});
  ASSERT_EQ(bus_.Ioctls().size(), 1u);
  EXPECT_EQ(bus_.Ioctls()[0].code, 0xE000F808u);
  // The start code 0x0661 is registered with its low byte first.
  EXPECT_EQ(bus_.Ioctls()[0].buffer, (Bytes{0x61, 0x06}));
  ASSERT_EQ(bus_.Writes().size(), 1u);
  const Bytes w = bus_.Writes()[0].message;
  ASSERT_EQ(w.size(), kMessageSize);
  Message expected;
  // The leading 1 is the first number after the reset in SetUp, and the final `true` asks for an
  // answer. Comparing the whole message also covers the bytes that no field sets.
  EncodeStartStop({1, cmd::kStart, "PJT", "FCS0205", "10.0.0.7", 2, 5, true}, &expected);
  EXPECT_EQ(w, Bytes(expected.begin(), expected.end()));
  EXPECT_EQ(bus_.Closes().size(), 1u);
  ExpectHandlesBalanced();
  ASSERT_EQ(bus_.Waits().size(), 1u);
  EXPECT_EQ(bus_.Waits()[0].timeout_ms, kAnswerWaitMs);
  // The complete list: the call line and the success line, with nothing between them.
  EXPECT_EQ(log_.reports(),
            Concat({Event(CallLine(Export::kStart)),
                    Event("VRLStartKESH(PJT, FCS0205, 10.0.0.7, 2, 5) succeed(=0)!")}));
}

TEST_F(BusStartStop, StopTakesTheAnswerQuietly) {
  // Queued before the request goes out; the loop finds it at its first wait.
  bus_.Answer(AnswerMsg(cmd::kStop, 0));
  EXPECT_EQ(Run(Export::kStop), 0u);
  EXPECT_EQ(bus_.Ioctls()[0].buffer, (Bytes{0x62, 0x06}));
  // Byte 0x6B carries the answer-wanted flag: 1 here, 0 in the async test below.
  EXPECT_EQ(bus_.Writes()[0].message[0x6B], 1);
  EXPECT_EQ(bus_.Closes().size(), 1u);
  ExpectHandlesBalanced();
  EXPECT_EQ(log_.reports(), Event(CallLine(Export::kStop)));  // no success line
}

// The answer loop's rules, for both waiting exports. Each case scripts what
// the bus delivers after the request and tells what start and stop make of it.
struct LoopCase {
  const char* name;
  // Runs when the request is written and gets the code the export waits for, so one script serves
  // start and stop.
  std::function<void(ScriptedBus&, uint16_t code)> script;
  uint32_t want_start;
  uint32_t want_stop;
  // Counts every wait, including those that ended in a skipped message, a lost handle or an empty
  // read.
  size_t waits;           // waits of 45 000 ms the loop made
  // 0 means that stop makes as many waits as start.
  size_t stop_waits = 0;  // when stop ends earlier than start
};

// Most messages that should be skipped carry the result 9 and are followed by one with 0. If the
// loop took the wrong message, the export would return 9, so the return value alone shows the
// mistake.
const LoopCase kLoopCases[] = {
    {"answer with result 0", [](ScriptedBus& b, uint16_t c) { b.Answer(AnswerMsg(c, 0)); }, 0, 0,
     1},
    {"recvKind 3 is skipped",
     [](ScriptedBus& b, uint16_t c) { b.Answer(AnswerMsg(c, 9), 3).Answer(AnswerMsg(c, 0)); }, 0, 0,
     2},
    {"recvKind 0 is skipped",
     [](ScriptedBus& b, uint16_t c) { b.Answer(AnswerMsg(c, 9), 0).Answer(AnswerMsg(c, 0)); }, 0, 0,
     2},
    {"recvKind 2 with data is an answer",
     [](ScriptedBus& b, uint16_t c) { b.Answer(AnswerMsg(c, 0x31), 2); }, 0x31, 0x31, 1},
    {"0xFFFF at 0x0E is skipped though the code matches",
     [](ScriptedBus& b, uint16_t c) {
       // Code, data and p_sts would all pass; only the word at 0x0E causes the skip.
       b.Answer(AnswerMsg(c, 9, 0, 80, 0xFFFF)).Answer(AnswerMsg(c, 0));
     },
     0, 0, 2},
    {"no data with p_sts 0 is skipped and the next wait is whole again",
     [](ScriptedBus& b, uint16_t c) { b.Answer(AnswerMsg(c, 9, 0, 0)).Answer(AnswerMsg(c, 0)); }, 0,
     0, 2},
    {"no data with p_sts set: not delivered",
     [](ScriptedBus& b, uint16_t c) { b.Answer(AnswerMsg(c, 0, 1, 0), 2); }, VRLERR_KESHCTRL_NODEST,
     VRLERR_KESHCTRL_NODEST, 1},
    {"another command code is skipped",
     [](ScriptedBus& b, uint16_t c) {
       // Sends the other kind's code: a waiting start sees a stop answer, and the reverse.
       b.Answer(AnswerMsg(c == cmd::kStart ? cmd::kStop : cmd::kStart, 9)).Answer(AnswerMsg(c, 0));
     },
     0, 0, 2},
    {"data with p_sts set: start skips it, stop takes it",
     [](ScriptedBus& b, uint16_t c) { b.Answer(AnswerMsg(c, 7, 4)).Answer(AnswerMsg(c, 0)); }, 0, 7,
     2, 1},
    {"data with p_sts set and another code is skipped by both",
     [](ScriptedBus& b, uint16_t c) {
       // For start the code is 0x0671 instead of 0x0661. Stop does not skip on p_sts, so here it
       // is the code comparison that makes it go on waiting.
       b.Answer(AnswerMsg(static_cast<uint16_t>(c + 0x10), 7, 4)).Answer(AnswerMsg(c, 0));
     },
     0, 0, 2},
    {"the station's own result passes through",
     [](ScriptedBus& b, uint16_t c) { b.Answer(AnswerMsg(c, 0x8EC6)); }, 0x8EC6, 0x8EC6, 1},
    {"nothing read: wait again",
     [](ScriptedBus& b, uint16_t c) { b.ReadZero().Answer(AnswerMsg(c, 0)); }, 0, 0, 2},
    {"silence: time-out", [](ScriptedBus&, uint16_t) {}, VRLERR_KESHCTRL_TIMEOUT,
     VRLERR_KESHCTRL_TIMEOUT, 1},
    {"skipped, then silence: time-out",
     [](ScriptedBus& b, uint16_t c) { b.Answer(AnswerMsg(c, 9, 0, 0)); }, VRLERR_KESHCTRL_TIMEOUT,
     VRLERR_KESHCTRL_TIMEOUT, 2},
    {"lost handle: reopened and registered, then the answer",
     [](ScriptedBus& b, uint16_t c) { b.Lost().Answer(AnswerMsg(c, 0)); }, 0, 0, 2},
    {"failed read: reopened and registered, then the answer",
     [](ScriptedBus& b, uint16_t c) { b.ReadError(EIO).Answer(AnswerMsg(c, 0)); }, 0, 0, 2},
};

// Runs every row for both waiting exports and checks the accounting as well as the result: waits,
// opens, registrations, closes, and messages left unread.
TEST_F(BusStartStop, AnswerLoopRules) {
  for (const LoopCase& c : kLoopCases) {
    for (Export e : {Export::kStart, Export::kStop}) {
      SCOPED_TRACE(std::string(c.name) + " / " + NameOf(e));
      // Local objects instead of the fixture's, so the counts below belong to a single case.
      ScriptedBus bus;
      FakePlatform host;
      LogRecorder log;
      const uint16_t code = e == Export::kStart ? cmd::kStart : cmd::kStop;
      // The callback holds `c` and `code` by reference; both outlive the export call that triggers
      // it.
      bus.OnWrite([&](const Bytes&, ScriptedBus& b) { c.script(b, code); });
      Services s{log, host, bus};
      const uint32_t got = e == Export::kStart ? StartKESH(s, "PJT", "FCS0205", "10.0.0.7", 2, 5)
                                               : StopKESH(s, "PJT", "FCS0205", "10.0.0.7", 2, 5);
      EXPECT_EQ(got, e == Export::kStart ? c.want_start : c.want_stop);
      // For data with p_sts set, start waits twice, while stop ends after 1.
      const size_t waits = e == Export::kStop && c.stop_waits ? c.stop_waits : c.waits;
      ASSERT_EQ(bus.Waits().size(), waits);
      for (const auto& w : bus.Waits()) EXPECT_EQ(w.timeout_ms, kAnswerWaitMs);
      EXPECT_EQ(bus.OpenHandles(), 0u);
      EXPECT_EQ(bus.BadCloses(), 0u);
      // Every open is followed by the registration of the code.
      EXPECT_EQ(bus.Ioctls().size(), bus.Opens().size());
      // Low byte first. A reopen has to register the same code as the first open did.
      for (const auto& io : bus.Ioctls())
        EXPECT_EQ(io.buffer, (Bytes{static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8)}));
      // Equal counts cover the reopening cases too: a lost handle or a failed read gives two opens
      // and two closes.
      EXPECT_EQ(bus.Closes().size(), bus.Opens().size());
      // When stop takes the first message, the second stays in the script: 1 wait is fewer than
      // the 2 of start, so one event is left.
      EXPECT_EQ(bus.PendingEvents(), waits < c.waits ? 1u : 0u);
      EXPECT_EQ(bus.Writes().size(), 1u);  // the request is never repeated
    }
  }
}

// Checks the exact texts and codes for the ways the loop can end. Start expects its closing report
// last in every row, while stop expects at most one report.
TEST_F(BusStartStop, ReportsOfTheLoopEnds) {
  const struct {
    const char* name;
    Export e;
    // Called from the write callback, when the first open and registration are already done. A
    // failure armed here therefore hits the reopen and not the first steps.
    std::function<void(ScriptedBus&)> setup;
    uint32_t want;
    Reports reports;  // after the call line
  } kCases[] = {
      {"start time-out", Export::kStart, [](ScriptedBus&) {}, VRLERR_KESHCTRL_TIMEOUT,
       Concat({Full(VRLERR_KESHCTRL_TIMEOUT,
                    "VRLStartKESH():WaitForSingleObject(), Error code = 0x20507006, TIME OUT"),
               Full(VRLERR_KESHCTRL_TIMEOUT, "VRLStartKESH() Error code = 0x20507006")})},
      {"stop time-out", Export::kStop, [](ScriptedBus&) {}, VRLERR_KESHCTRL_TIMEOUT,
       Full(VRLERR_KESHCTRL_TIMEOUT,
            "VRLStopKESH():WaitForSingleObject(), Error code = 0x20507006, TIME OUT")},
      {"start not delivered: the closing report only", Export::kStart,
       [](ScriptedBus& b) { b.Answer(AnswerMsg(cmd::kStart, 0, 1, 0), 2); }, VRLERR_KESHCTRL_NODEST,
       Full(VRLERR_KESHCTRL_NODEST, "VRLStartKESH() Error code = 0x20507005")},
      {"stop not delivered: no report",
       Export::kStop,
       [](ScriptedBus& b) { b.Answer(AnswerMsg(cmd::kStop, 0, 1, 0), 2); },
       VRLERR_KESHCTRL_NODEST,
       {}},
      {"start: the station refused", Export::kStart,
       [](ScriptedBus& b) { b.Answer(AnswerMsg(cmd::kStart, 1)); }, 1,
       Full(1, "VRLStartKESH() Error code = 0x1")},
      {"stop: the station refused, the error service gets 0", Export::kStop,
       [](ScriptedBus& b) { b.Answer(AnswerMsg(cmd::kStop, 2)); }, 2,
       Full(0, "VRLStopKESH() error. answer was 0x2")},
      {"start: reopen after a lost handle fails", Export::kStart,
       [](ScriptedBus& b) {
         b.Lost();
         // The first open is over by now, so this fails the one made after the lost handle.
         b.FailNext(ScriptedBus::Op::kOpen, ENODEV);
       },
       VRLERR_KESHCTRL_BUSIO,
       Concat({Full(VRLERR_KESHCTRL_BUSIO, "VRLStartKESH():PyxOpen(), Error code = 0x20507004"),
               Full(VRLERR_KESHCTRL_BUSIO, "VRLStartKESH() Error code = 0x20507004")})},
      {"stop: reopen after a lost handle fails, -1 to the error service", Export::kStop,
       [](ScriptedBus& b) {
         // Same script as the start row above, but stop hands over -1 and prints the driver's
         // error, 19 for ENODEV.
         b.Lost();
         b.FailNext(ScriptedBus::Op::kOpen, ENODEV);
       },
       VRLERR_KESHCTRL_BUSIO, Full(kMinusOne, "VRLStopKESH():PyxOpen(), Error code = 19")},
      {"start: reopen after a failed read fails", Export::kStart,
       [](ScriptedBus& b) {
         b.ReadError(EIO);
         b.FailNext(ScriptedBus::Op::kOpen, EACCES);
       },
       VRLERR_KESHCTRL_BUSIO,
       Concat({Full(VRLERR_KESHCTRL_BUSIO, "VRLStartKESH():PyxOpen(), Error code = 0x20507004"),
               Full(VRLERR_KESHCTRL_BUSIO, "VRLStartKESH() Error code = 0x20507004")})},
      {"start: registration after a lost handle fails", Export::kStart,
       [](ScriptedBus& b) {
         b.Lost();
         // Lets the reopen succeed and fails the registration that follows it.
         b.FailNext(ScriptedBus::Op::kIoctl, EINVAL);
       },
       VRLERR_KESHCTRL_BUSIO,
       Concat({Full(VRLERR_KESHCTRL_BUSIO,
                    "VRLStartKESH():RegistAPCmdToOpnedPYXHandle(), Error code = 0x20507004"),
               Full(VRLERR_KESHCTRL_BUSIO, "VRLStartKESH() Error code = 0x20507004")})},
      {"stop: registration after a lost handle fails", Export::kStop,
       [](ScriptedBus& b) {
         b.Lost();
         b.FailNext(ScriptedBus::Op::kIoctl, EINVAL);
       },
       VRLERR_KESHCTRL_BUSIO,
       Full(VRLERR_KESHCTRL_BUSIO,
            "VRLStopKESH():RegistAPCmdToOpnedPYXHandle(), Error code = 0x20507004")},
      {"start: registration after a failed read fails", Export::kStart,
       [](ScriptedBus& b) {
         b.ReadError(EIO);
         b.FailNext(ScriptedBus::Op::kIoctl, EINVAL);
       },
       VRLERR_KESHCTRL_BUSIO,
       Concat({Full(VRLERR_KESHCTRL_BUSIO,
                    "VRLStartKESH():RegistAPCmdToOpnedPYXHandle(), Error code = 0x20507004"),
               Full(VRLERR_KESHCTRL_BUSIO, "VRLStartKESH() Error code = 0x20507004")})},
      {"stop: reopen after a failed read fails, -1 to the error service", Export::kStop,
       [](ScriptedBus& b) {
         // A failed read leads to the same reopen report as a lost handle; only the driver's error
         // differs, 13 for EACCES.
         b.ReadError(EIO);
         b.FailNext(ScriptedBus::Op::kOpen, EACCES);
       },
       VRLERR_KESHCTRL_BUSIO, Full(kMinusOne, "VRLStopKESH():PyxOpen(), Error code = 13")},
      {"stop: registration after a failed read fails", Export::kStop,
       [](ScriptedBus& b) {
         // The one registration failure whose text ends without an error code.
         b.ReadError(EIO);
         b.FailNext(ScriptedBus::Op::kIoctl, EINVAL);
       },
       VRLERR_KESHCTRL_BUSIO,
       Full(VRLERR_KESHCTRL_BUSIO, "VRLStopKESH():RegistAPCmdToOpnedPYXHandle().")},
      {"a driver that signals and never delivers: the loop gives up", Export::kStop,
       [](ScriptedBus& b) {
         // Scripts 21 empty reads, more than the 16 the loop allows, so it has to stop by its own
         // count and not because the script ran dry and timed out.
         for (int i = 0; i < kMaxFruitlessRounds + 5; ++i) b.ReadZero();
       },
       VRLERR_KESHCTRL_BUSIO,
       Full(VRLERR_KESHCTRL_BUSIO,
            "VRLStopKESH() error. No answer could be read from the bus in 16 attempts, "
            "Error code = 0")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedBus bus;
    FakePlatform host;
    LogRecorder log;
    bus.OnWrite([&](const Bytes&, ScriptedBus& b) { c.setup(b); });
    Services s{log, host, bus};
    const uint32_t got = c.e == Export::kStart ? StartKESH(s, "PJT", "FCS0205", "10.0.0.7", 2, 5)
                                               : StopKESH(s, "PJT", "FCS0205", "10.0.0.7", 2, 5);
    EXPECT_EQ(got, c.want);
    Reports r = log.reports();
    ASSERT_FALSE(r.empty());
    // Drops the call line, so the table lists only what follows it.
    r.erase(r.begin());
    EXPECT_EQ(r, c.reports);
    EXPECT_EQ(bus.OpenHandles(), 0u);
    EXPECT_EQ(bus.BadCloses(), 0u);
  }
}

// A wait that itself fails (neither signalled, timed out nor abandoned) is
// followed by a read all the same: the answer already waiting is taken on the
// handle as it is, without a reopen.
TEST_F(BusStartStop, AFailedWaitStillReads) {
  // Start and stop share the loop, but they reach it with different codes and skip rules, so both
  // are run.
  for (Export e : {Export::kStart, Export::kStop}) {
    SCOPED_TRACE(NameOf(e));
    ScriptedBus bus;
    FakePlatform host;
    LogRecorder log;
    const uint16_t code = e == Export::kStart ? cmd::kStart : cmd::kStop;
    bus.OnWrite([&](const Bytes&, ScriptedBus& b) { b.Answer(AnswerMsg(code, 0x55)); });
    // Makes the first wait report a failure although an answer is queued.
    bus.ForceWait(1, WaitResult::kFailed);
    Services s{log, host, bus};
    const uint32_t got = e == Export::kStart ? StartKESH(s, "PJT", "FCS0205", "10.0.0.7", 2, 5)
                                             : StopKESH(s, "PJT", "FCS0205", "10.0.0.7", 2, 5);
    EXPECT_EQ(got, 0x55u);
    // One wait and one open show that the answer was read at once, on the handle opened at the
    // start.
    EXPECT_EQ(bus.Waits().size(), 1u);
    EXPECT_EQ(bus.Opens().size(), 1u);
    EXPECT_EQ(bus.OpenHandles(), 0u);
    EXPECT_EQ(bus.BadCloses(), 0u);
  }
}

// Fails the open, the registration or the write before the answer loop is reached. The rows show
// how the kinds differ: the waiting forms return the bus-I/O code for a failed write, the async
// forms return 0.
TEST_F(BusStartStop, FirstStepFailures) {
  const struct {
    const char* name;
    Export e;
    ScriptedBus::Op op;
    uint32_t want;
    // For a failed first open, the waiting stop reports the bus-I/O code, unlike its failed reopen
    // in the loop, which reports -1. The async forms report -1 here.
    Reports reports;  // after the call line
    // 0 when the open failed and there was nothing to close, otherwise 1.
    size_t closes;
  } kCases[] = {
      {"start: open", Export::kStart, ScriptedBus::Op::kOpen, VRLERR_KESHCTRL_BUSIO,
       Concat({Full(VRLERR_KESHCTRL_BUSIO, "VRLStartKESH():PyxOpen(), Error code = 19"),
               Full(VRLERR_KESHCTRL_BUSIO, "VRLStartKESH() Error code = 0x20507004")}),
       0},
      {"start: registration", Export::kStart, ScriptedBus::Op::kIoctl, VRLERR_KESHCTRL_BUSIO,
       Concat({Full(VRLERR_KESHCTRL_BUSIO,
                    "VRLStartKESH():RegistAPCmdToOpnedPYXHandle(), Error code = 0x20507004"),
               Full(VRLERR_KESHCTRL_BUSIO, "VRLStartKESH() Error code = 0x20507004")}),
       1},
      {"start: write", Export::kStart, ScriptedBus::Op::kWrite, VRLERR_KESHCTRL_BUSIO,
       Concat({NoEvent(kMinusOne, "SendStartKESHMessage_PYX():PyxWrite(), Error code = 19"),
               Full(VRLERR_KESHCTRL_BUSIO,
                    "VRLStartKESH():SendStartKESHMessage_PYX(), Error code = 0x20507004"),
               Full(VRLERR_KESHCTRL_BUSIO, "VRLStartKESH() Error code = 0x20507004")}),
       1},
      {"stop: open", Export::kStop, ScriptedBus::Op::kOpen, VRLERR_KESHCTRL_BUSIO,
       Full(VRLERR_KESHCTRL_BUSIO, "VRLStopKESH():PyxOpen(), Error code = 19"), 0},
      {"stop: registration", Export::kStop, ScriptedBus::Op::kIoctl, VRLERR_KESHCTRL_BUSIO,
       Full(VRLERR_KESHCTRL_BUSIO,
            "VRLStopKESH():RegistAPCmdToOpnedPYXHandle(), Error code = 0x20507004"),
       1},
      {"stop: write", Export::kStop, ScriptedBus::Op::kWrite, VRLERR_KESHCTRL_BUSIO,
       Concat({NoEvent(kMinusOne, "SendStopKESHMessage_PYX():PyxWrite(), Error code = 19"),
               Full(VRLERR_KESHCTRL_BUSIO,
                    "VRLStopKESH():SendStopKESHMessage_PYX(), Error code = 0x20507004")}),
       1},
      {"async start: open, -1 to the error service", Export::kAsyncStart, ScriptedBus::Op::kOpen,
       VRLERR_KESHCTRL_BUSIO, Full(kMinusOne, "VRLAsyncStartKESH():PyxOpen(), Error code = 19"), 0},
      {"async stop: open", Export::kAsyncStop, ScriptedBus::Op::kOpen, VRLERR_KESHCTRL_BUSIO,
       Full(kMinusOne, "VRLAsyncStopKESH():PyxOpen(), Error code = 19"), 0},
      {"async start: registration", Export::kAsyncStart, ScriptedBus::Op::kIoctl,
       VRLERR_KESHCTRL_BUSIO,
       Full(VRLERR_KESHCTRL_BUSIO,
            "VRLAsyncStartKESH():RegistAPCmdToOpnedPYXHandle(), Error code = 0x20507004"),
       1},
      {"async start: a failed write still returns 0", Export::kAsyncStart, ScriptedBus::Op::kWrite,
       0,
       Concat({NoEvent(kMinusOne, "SendStartKESHMessage_PYX():PyxWrite(), Error code = 19"),
               Event("VRLAsyncStartKESH(PJT, FCS0205, 10.0.0.7, 2, 5) succeed!")}),
       1},
      {"async stop: a failed write still returns 0", Export::kAsyncStop, ScriptedBus::Op::kWrite, 0,
       Concat({NoEvent(kMinusOne, "SendStopKESHMessage_PYX():PyxWrite(), Error code = 19"),
               Event("VRLAsyncStopKESH(PJT, FCS0205, 10.0.0.7, 2, 5) succeed!")}),
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedBus bus;
    FakePlatform host;
    LogRecorder log;
    // Armed before the export is called, so it hits the first operation of that type. ENODEV
    // appears as 19 in the texts that print the driver's error.
    bus.FailNext(c.op, ENODEV);
    Services s{log, host, bus};
    uint32_t got = 0;
    switch (c.e) {
      case Export::kStart:
        got = StartKESH(s, "PJT", "FCS0205", "10.0.0.7", 2, 5);
        break;
      case Export::kStop:
        got = StopKESH(s, "PJT", "FCS0205", "10.0.0.7", 2, 5);
        break;
      case Export::kAsyncStart:
        got = AsyncStartKESH(s, "PJT", "FCS0205", "10.0.0.7", 2, 5);
        break;
      case Export::kAsyncStop:
        got = AsyncStopKESH(s, "PJT", "FCS0205", "10.0.0.7", 2, 5);
        break;
    }
    EXPECT_EQ(got, c.want);
    Reports r = log.reports();
    ASSERT_FALSE(r.empty());
    // The call line comes first, whichever step fails later.
    EXPECT_EQ(r.front(), Event(CallLine(c.e)).front());
    r.erase(r.begin());
    EXPECT_EQ(r, c.reports);
    EXPECT_EQ(bus.Closes().size(), c.closes);  // once, or never when the open failed
    EXPECT_EQ(bus.OpenHandles(), 0u);
    EXPECT_EQ(bus.BadCloses(), 0u);
    // No row gets as far as the answer loop, so no wait may be recorded.
    EXPECT_TRUE(bus.Waits().empty());
  }
}

// The async form is checked from both ends: the message does not ask for an answer, and the bus
// sees no wait.
TEST_F(BusStartStop, AsyncSendsWithoutAnswerWantedAndDoesNotWait) {
  EXPECT_EQ(Run(Export::kAsyncStop), 0u);
  ASSERT_EQ(bus_.Writes().size(), 1u);
  const Bytes w = bus_.Writes()[0].message;
  // The low byte of the stop code 0x0662.
  EXPECT_EQ(w[0x1C], 0x62);
  EXPECT_EQ(w[0x6B], 0);
  EXPECT_TRUE(bus_.Waits().empty());
  ExpectHandlesBalanced();
  EXPECT_EQ(After(), Event("VRLAsyncStopKESH(PJT, FCS0205, 10.0.0.7, 2, 5) succeed!"));
}

TEST_F(BusStartStop, ValidationBeforeTheDevice) {
  // Domain 0 is rejected although the other arguments are valid.
  EXPECT_EQ(Run(Export::kStart, "PJT", "FCS0205", "10.0.0.7", 0, 5), VRLERR_COMMON_INVALIDNUMBER);
  // Station number 65 is rejected; the loop below shows that 64 is accepted.
  EXPECT_EQ(Run(Export::kAsyncStop, "PJT", "FCS0205", "10.0.0.7", 2, 65),
            VRLERR_COMMON_INVALIDNUMBER);
  // The project and both numbers are bad here, and the project's code is the one returned.
  EXPECT_EQ(Run(Export::kStop, "", "FCS0205", nullptr, 0, 0), VRLERR_COMMON_INVALIDPROJECT);
  EXPECT_EQ(Run(Export::kAsyncStart, "PJT", nullptr, nullptr, 1, 1), VRLERR_COMMON_INVALIDSTATION);
  // None of the four rejected calls opened the device.
  EXPECT_TRUE(bus_.Opens().empty());

  // Only the low 8 bits count, and the address is neither needed nor checked.
  for (const char* ip : {static_cast<const char*>(nullptr), ""}) {
    ScriptedBus bus;
    LogRecorder log;
    Services s{log, host_, bus};
    // The numbers are chosen to exceed 8 bits: 257 is 0x101 and keeps 1, while 0x140 keeps 0x40,
    // which is 64. Both results pass the checks, so the call succeeds.
    EXPECT_EQ(AsyncStartKESH(s, "ABCDEFGHIJKLMNOPQRST", "FCS0101", ip, 257, 0x140), 0u);
    const Bytes w = bus.Writes().at(0).message;
    // The header has the station number before the domain, while the body at 0x68 has the domain
    // first.
    EXPECT_EQ(w[0x0C], 0x40);
    EXPECT_EQ(w[0x0D], 0x01);
    EXPECT_EQ(w[0x68], 0x01);
    EXPECT_EQ(w[0x69], 0x40);
    // The 16-byte address field is all zeros for a null address as well as for an empty one.
    for (size_t i = 0x58; i < 0x68; ++i) EXPECT_EQ(w[i], 0) << i;
    // The project field holds 16 bytes, so the 20-letter name is cut after P. The call line below
    // still shows it whole.
    EXPECT_EQ(std::string(w.begin() + 0x38, w.begin() + 0x48), "ABCDEFGHIJKLMNOP");
    // A null address is logged as "(null)" and an empty one as nothing, and the numbers appear
    // after masking.
    EXPECT_EQ(log.events().front(), "Call VRLAsyncStartKESH(ABCDEFGHIJKLMNOPQRST, FCS0101, " +
                                        std::string(ip ? "" : "(null)") +
                                        ", 1, 64)[LibVRLKESHCtrl.dll].");
  }
}

TEST_F(BusStartStop, RequestCountersRunPerKind) {
  // 102 start messages with a stop after every tenth: starts run 1..100, 0,
  // 1; stops have their own numbers.
  std::vector<uint32_t> starts, stops;
  for (int i = 1; i <= 102; ++i) {
    ASSERT_EQ(SendStartKESHMessage_PYX(log_, bus_, 0, "P", "S", nullptr, 1, 1, false),
              VRLERR_KESHCTRL_BUSIO);  // no handle open: the write fails, the number is used
    // True for i = 10, 20, ..., 100, so ten stop numbers are used up.
    if (i % 10 == 0) {
      SendStopKESHMessage_PYX(log_, bus_, 0, "P", "S", nullptr, 1, 1, false);
    }
  }
  int32_t h = -1;
  // With a real handle the next two writes succeed, and their messages show how far the failed
  // ones moved the counters.
  ASSERT_EQ(bus_.Open(&h, "/dev/mq00", 0), 0);
  SendStartKESHMessage_PYX(log_, bus_, h, "P", "S", nullptr, 1, 1, false);
  SendStopKESHMessage_PYX(log_, bus_, h, "P", "S", nullptr, 1, 1, false);
  bus_.Close(h);
  // The failed writes are not recorded, so index 0 is the start and index 1 the stop.
  ASSERT_EQ(bus_.Writes().size(), 2u);
  // Starts 100, 101 and 102 took the numbers 100, 0 and 1, so the next one gets 2.
  EXPECT_EQ(GetU32LE(bus_.Writes()[0].message.data()), 2u);   // the 103rd start
  EXPECT_EQ(GetU32LE(bus_.Writes()[1].message.data()), 11u);  // the 11th stop

  // Starts both kinds from 1 again, so the lists below do not depend on the messages sent above.
  ResetRequestCountersForTesting();
  for (int i = 1; i <= 102; ++i) starts.push_back(NextStartSeqNo());
  for (int i = 1; i <= 3; ++i) stops.push_back(NextStopSeqNo());
  EXPECT_EQ(starts[0], 1u);
  EXPECT_EQ(starts[99], 100u);
  // Index 100 is the 101st number, where the sequence wraps to 0 and not to 1.
  EXPECT_EQ(starts[100], 0u);
  EXPECT_EQ(starts[101], 1u);
  EXPECT_EQ(stops, (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(BusStartStop, RegistrationClosesTheHandleOnFailure) {
  int32_t h = -1;
  ASSERT_EQ(bus_.Open(&h, "/dev/mq00", 0), 0);
  BusHandle handle(&bus_, h);
  const uint16_t codes[3] = {0x680, 0x681, 0x682};
  // Lets the first code through and fails the second, so the failure comes with one code already
  // registered.
  bus_.FailCall(ScriptedBus::Op::kIoctl, 2, EINVAL);
  EXPECT_FALSE(RegistAPCmdToOpnedPYXHandle(handle, bus_, codes, 3));
  // The function has closed the handle itself, and the caller can tell from the object it passed
  // in.
  EXPECT_FALSE(handle.valid());
  EXPECT_EQ(bus_.Ioctls().size(), 2u);  // the third is not tried
  EXPECT_EQ(bus_.OpenHandles(), 0u);

  ASSERT_EQ(bus_.Open(&h, "/dev/mq00", 0), 0);
  BusHandle second(&bus_, h);
  // With a count of 0 or less the loop body never runs: no code is read, the result is true and
  // the handle stays open.
  EXPECT_TRUE(RegistAPCmdToOpnedPYXHandle(second, bus_, codes, 0));
  EXPECT_TRUE(RegistAPCmdToOpnedPYXHandle(second, bus_, codes, -1));
  EXPECT_TRUE(second.valid());
}

}  // namespace
}  // namespace vrl::bus
