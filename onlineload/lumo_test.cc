// The bus access object against a recording bus: registration per mode, the
// message it writes, and the answer wait with its shared retry counter.
#include "onlineload/lumo.h"

#include <gtest/gtest.h>

#include "VRLKESHCtrl.h"
#include "onlineload/online_load_uca.h"
#include "testing/loading_station.h"
#include "testing/log_recorder.h"

namespace vrl::online {
namespace {

const char* kLumoInvalidMode = "[CVRLKESHLumo::RegistAPCmd()] Invalid mode!";

// Builds the complete list a test expects from log.reports(): the given texts in order, each an
// event of the bus class. Comparing whole lists also catches extra entries.
std::vector<LogCall> Events258(std::initializer_list<const char*> texts) {
  std::vector<LogCall> out;
  for (const char* t : texts) out.push_back({LogCall::kEvent, kEventLumo, 0, t, ""});
  return out;
}

// Uses the derived class because its SetDeviceName fills the command codes, which the base class
// leaves empty. The two codes are 0x0680 and 0x0681, seen in the parameters as 80 06 and 81 06,
// low byte first. The last row differs from the real device only by a trailing space and must
// already count as an unknown mode.
TEST(Lumo, RegistrationPerMode) {
  const struct {
    const char* device;
    bool ok;
    // Expected driver calls in order: control code, then the exact parameter bytes.
    std::vector<std::pair<uint32_t, Bytes>> ioctls;
    std::vector<const char*> events;
    bool open_after;
  } kCases[] = {
      {"/dev/mq00",
       true,
       {{kIoctlRegistApCmd, {0x80, 0x06}}, {kIoctlRegistApCmd, {0x81, 0x06}}},
       {},
       true},
      {"/DEV/MQ00",
       true,
       {{kIoctlRegistApCmd, {0x80, 0x06}}, {kIoctlRegistApCmd, {0x81, 0x06}}},
       {},
       true},
      {"/dev/zq00", true, {{kIoctlSimMode, {0xF0, 0xFF, 0x00, 0x00}}}, {}, true},
      {"/Dev/Zq00", true, {{kIoctlSimMode, {0xF0, 0xFF, 0x00, 0x00}}}, {}, true},
      // Any other device opens, but has no mode: the owner closes it.
      {"/dev/xq00", false, {}, {kLumoInvalidMode}, true},
      {"/dev/mq00 ", false, {}, {kLumoInvalidMode}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.device);
    ScriptedBus bus;
    LogRecorder log;
    CVRLKESHOnlineLoadUCA lumo(bus, log);
    lumo.SetDeviceName(c.device);
    EXPECT_EQ(lumo.OpenAndIOCtrl(), c.ok);
    // Must stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(bus.ioctls().size(), c.ioctls.size());
    for (size_t i = 0; i < c.ioctls.size(); ++i) {
      EXPECT_EQ(bus.ioctls()[i].code, c.ioctls[i].first);
      EXPECT_EQ(bus.ioctls()[i].buffer, c.ioctls[i].second);
    }
    EXPECT_EQ(log.events(), std::vector<std::string>(c.events.begin(), c.events.end()));
    EXPECT_EQ(lumo.is_open(), c.open_after);
    // In the invalid-mode rows OpenAndIOCtrl returns false while a handle is still open, so a
    // false result does not free the owner from calling Close.
    EXPECT_EQ(bus.OpenHandles(), c.open_after ? 1u : 0u);
    lumo.Close();
    lumo.Close();  // a second Close does nothing
    // Two calls, one close at the driver: the second finds the open flag already cleared.
    EXPECT_EQ(bus.closes(), 1);
    EXPECT_EQ(bus.OpenHandles(), 0u);
  }
}

// The constructor alone selects the real device, so no SetDeviceName is needed here. With no codes
// the registration loop has nothing to do, and the open succeeds without a single control call.
TEST(Lumo, EmptyCodeListInRealModeRegistersNothing) {
  ScriptedBus bus;
  LogRecorder log;
  CVRLKESHLumo lumo(bus, log);  // the base class keeps its list empty
  EXPECT_EQ(lumo.device_name(), "/dev/mq00");
  EXPECT_TRUE(lumo.OpenAndIOCtrl());
  EXPECT_TRUE(bus.ioctls().empty());
  lumo.Close();
  EXPECT_EQ(bus.OpenHandles(), 0u);
}

TEST(Lumo, FailuresOfOpenAndRegistration) {
  {
    SCOPED_TRACE("open");
    ScriptedBus bus;
    LogRecorder log;
    bus.FailOpen(1);
    CVRLKESHOnlineLoadUCA lumo(bus, log);
    lumo.SetDeviceName("/dev/mq00");
    EXPECT_FALSE(lumo.OpenAndIOCtrl());
    // A failed open must stop the sequence: registering would use a handle that was never
    // obtained.
    EXPECT_TRUE(bus.ioctls().empty());
    EXPECT_EQ(log.reports(), Events258({"[CVRLKESHLumo::Open()] 'PyxOpen' could not be succeed!"}));
    EXPECT_FALSE(lumo.is_open());
  }
  {
    SCOPED_TRACE("real registration, first code");
    ScriptedBus bus;
    LogRecorder log;
    bus.FailIoctl(1);
    CVRLKESHOnlineLoadUCA lumo(bus, log);
    lumo.SetDeviceName("/dev/mq00");
    EXPECT_FALSE(lumo.OpenAndIOCtrl());
    EXPECT_EQ(bus.ioctls().size(), 1u);  // the second code is not tried
    EXPECT_EQ(
        log.reports(),
        Events258({"[CVRLKESHLumo::RegistAPCmd()] 'PyxIoctl' could not be succeed!(real mode)"}));
    EXPECT_FALSE(lumo.is_open());
    EXPECT_EQ(bus.OpenHandles(), 0u);
    // RegistAPCmd has already closed the device, so this call must not reach the driver again and
    // the count stays at one.
    lumo.Close();
    EXPECT_EQ(bus.closes(), 1);
  }
  {
    SCOPED_TRACE("simulator registration");
    ScriptedBus bus;
    LogRecorder log;
    bus.FailIoctl(1);
    CVRLKESHOnlineLoadUCA lumo(bus, log);
    lumo.SetDeviceName("/dev/zq00");
    EXPECT_FALSE(lumo.OpenAndIOCtrl());
    EXPECT_EQ(
        log.reports(),
        Events258(
            {"[CVRLKESHLumo::RegistAPCmd()] 'PyxIoctl' could not be succeed(simulator mode)!"}));
    EXPECT_EQ(bus.OpenHandles(), 0u);
  }
}

TEST(Lumo, SendMessageWritesTheWholeMessage) {
  ScriptedBus bus;
  LogRecorder log;
  CVRLKESHLumo lumo(bus, log);
  ASSERT_TRUE(lumo.OpenAndIOCtrl());
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(lumo.SendMessage(2, 5, 0x0680, data, sizeof data));
  ASSERT_EQ(bus.written().size(), 1u);
  EXPECT_EQ(bus.write_counts()[0], 2060);
  // Comparing the full array also proves that bytes without a field are zero. The destination is
  // 0x0205 stored low byte first, which puts station 5 before domain 2.
  Message want{};
  want[0x00] = 1;     // seqNo
  want[0x0C] = 5;     // station
  want[0x0D] = 2;     // domain
  want[0x18] = 8;     // flags
  want[0x1C] = 0x80;  // cmdCode
  want[0x1D] = 0x06;
  want[0x1E] = 3;  // apwl: 6 bytes = 3 words
  for (int i = 0; i < 6; ++i) want[0x20 + i] = data[i];
  EXPECT_EQ(bus.written()[0], want);

  // Too much data for one message: refused before anything is written.
  std::vector<uint8_t> big(bus::kDataSize + 1);
  EXPECT_FALSE(lumo.SendMessage(2, 5, 0x0680, big.data(), big.size()));
  EXPECT_EQ(bus.written().size(), 1u);
  // The oversized call never reached the driver, so the next write is the second one and is the
  // one that fails.
  bus.FailWrite(2);
  EXPECT_FALSE(lumo.SendMessage(2, 5, 0x0680, data, sizeof data));
  lumo.Close();
  EXPECT_FALSE(lumo.SendMessage(2, 5, 0x0680, data, sizeof data));  // closed
  EXPECT_TRUE(log.reports().empty());                               // SendMessage logs nothing
}

TEST(Lumo, SequenceNumbersRunOneToNinetyNineAndSurviveAReopen) {
  ScriptedBus bus;
  LogRecorder log;
  CVRLKESHLumo lumo(bus, log);
  ASSERT_TRUE(lumo.OpenAndIOCtrl());
  // Null data with length 0 is a valid request: a header and an empty data area.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(lumo.SendMessage(1, 1, 0x600, nullptr, 0));
  lumo.Close();
  ASSERT_TRUE(lumo.OpenAndIOCtrl());
  for (int i = 0; i < 52; ++i) ASSERT_TRUE(lumo.SendMessage(1, 1, 0x600, nullptr, 0));
  lumo.Close();
  // 50 messages before the reopen and 52 after it. Index i carries number i + 1 up to index 98,
  // which carries 99; index 99 starts again at 1, so index 101 carries 3.
  ASSERT_EQ(bus.written().size(), 102u);
  EXPECT_EQ(GetU32LE(bus.written()[0].data()), 1u);
  EXPECT_EQ(GetU32LE(bus.written()[50].data()), 51u);  // not reset by the reopen
  EXPECT_EQ(GetU32LE(bus.written()[98].data()), 99u);
  EXPECT_EQ(GetU32LE(bus.written()[99].data()), 1u);  // the 100th
  EXPECT_EQ(GetU32LE(bus.written()[101].data()), 3u);
}

// One scripted wait: what the driver does on each round.
struct Round {
  // The first two kinds are outcomes of the wait itself. The others are results of the read that
  // follows a wait which found something.
  enum Kind { kTimeout, kLost, kEmptyRead, kFailedRead, kForeignKind, kMessage } kind;
  // Used only by kForeignKind and kMessage; the other kinds leave it zeroed.
  Message message{};
};
Round Timeout() { return {Round::kTimeout}; }
Round Lost() { return {Round::kLost}; }
Round EmptyRead() { return {Round::kEmptyRead}; }
Round FailedRead() { return {Round::kFailedRead}; }
// The message carries the awaited command code, so the recvKind is what keeps it from being taken
// as the answer.
Round ForeignKind() { return {Round::kForeignKind, LoadingAnswer(0x680, 0)}; }
Round Msg(const Message& m) { return {Round::kMessage, m}; }

// In the second row three time-outs spend all retries before three messages that must be skipped:
// another command, a marked one and one without data. Had any of them cost a retry, the wait would
// have ended there. The rows with failed reads show in the same way that these are counted apart:
// after three time-outs one more failed read still leads to the answer.
TEST(Lumo, WaitForReceiveMessage) {
  // The payload AA BB sets this message apart from the skipped ones, so the final comparison shows
  // which message was delivered.
  const Message answer = LoadingAnswer(0x680, 0, {0xAA, 0xBB});
  const struct {
    const char* name;
    std::vector<Round> rounds;
    std::vector<int> reopen_fails;  // open calls (1-based, the first open is 1) that fail
    uint32_t want;
    // Shows whether the limit is tested before the reopen. Four lost waits give 1 + 3 = 4 opens,
    // as the fourth returns without reopening; a loss that comes fourth after other causes leaves
    // the count at 1.
    int opens;  // opens in all, the first one included
  } kCases[] = {
      {"answer at once", {Msg(answer)}, {}, 0, 1},
      {"skipped messages use up no retry",
       {Timeout(), Timeout(), Timeout(), Msg(LoadingAnswer(0x681, 0)),
        Msg(RawMessage(0x680, 12, 0, 0xFFFF)), Msg(RawMessage(0x680, 0, 0)), Msg(answer)},
       {},
       0,
       1},
      {"mixed causes share one counter: the fourth ends it",
       {Timeout(), EmptyRead(), ForeignKind(), Lost()},
       {},
       VRLERR_KESHCTRL_BUSIO,
       1},
      {"three mixed, then the answer", {Lost(), ForeignKind(), Timeout(), Msg(answer)}, {}, 0, 2},
      {"four time-outs",
       {Timeout(), Timeout(), Timeout(), Timeout()},
       {},
       VRLERR_KESHCTRL_BUSIO,
       1},
      {"each of three abandoned waits reopens", {Lost(), Lost(), Lost(), Msg(answer)}, {}, 0, 4},
      {"a fourth abandoned wait ends it without a reopen",
       {Lost(), Lost(), Lost(), Lost()},
       {},
       VRLERR_KESHCTRL_BUSIO,
       4},
      {"reopen after an abandoned wait fails", {Lost()}, {2}, VRLERR_KESHCTRL_REOPEN, 2},
      {"a failed read reopens without counting",
       {Timeout(), Timeout(), Timeout(), FailedRead(), Msg(answer)},
       {},
       0,
       2},
      {"reopen after a failed read fails", {FailedRead()}, {2}, VRLERR_KESHCTRL_REOPEN, 2},
      {"failed reads are bounded",
       {FailedRead(), FailedRead(), FailedRead(), FailedRead(), Msg(answer)},
       {},
       VRLERR_KESHCTRL_BUSIO,
       4},
      {"no data and p_sts: not delivered",
       {Msg(RawMessage(0x680, 0, 1))},
       {},
       VRLERR_KESHCTRL_NODEST,
       1},
      {"data and p_sts: transfer failed",
       {Msg(RawMessage(0x680, 12, 3))},
       {},
       VRLERR_KESHCTRL_BUSIO,
       1},
      {"p_sts judged before the command code",
       {Msg(RawMessage(0x123, 12, 3))},
       {},
       VRLERR_KESHCTRL_BUSIO,
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedBus bus;
    LogRecorder log;
    // Set before the first open, which counts as number 1, so 2 means the first reopen.
    for (int n : c.reopen_fails) bus.FailOpen(n);
    CVRLKESHOnlineLoadUCA lumo(bus, log);
    lumo.SetDeviceName("/dev/mq00");
    ASSERT_TRUE(lumo.OpenAndIOCtrl());
    // Rounds that need a wait outcome other than "ready" are forced by wait
    // number; the others queue what the read returns.
    uint64_t wait_no = 0;
    for (const Round& r : c.rounds) {
      // Each round costs exactly one wait, so the position in the list is also the number of the
      // wait. That holds across reopens and lets the whole script be laid down before the call.
      ++wait_no;
      switch (r.kind) {
        case Round::kTimeout:
          // A forced time-out or loss leads to no read, so the queued reads stay in order for the
          // later waits.
          bus.ForceWait(wait_no, WaitResult::kTimedOut);
          break;
        case Round::kLost:
          bus.ForceWait(wait_no, WaitResult::kLost);
          break;
        case Round::kEmptyRead:
          bus.QueueEmptyRead();
          break;
        case Round::kFailedRead:
          bus.QueueFailedRead();
          break;
        case Round::kForeignKind:
          bus.QueueReceive(3, r.message);
          break;
        case Round::kMessage:
          bus.QueueAnswer(r.message);
          break;
      }
    }
    Message got{};
    EXPECT_EQ(lumo.WaitForReceiveMessage(got.data(), 0x680), c.want);
    // After a failure the buffer may hold a skipped message, so its content is checked only on
    // success.
    if (c.want == 0) {
      EXPECT_EQ(got, answer);
    }
    EXPECT_EQ(bus.opens(), c.opens);
    // Waits after a skipped message or a reopen get the full period too, not what is left of an
    // earlier one.
    for (const auto& w : bus.Waits()) EXPECT_EQ(w.timeout_ms, kAnswerWaitMs);
    // The wait itself logs nothing. The one exception comes from Open, which writes an event when
    // a reopen fails.
    EXPECT_TRUE(log.reports().empty() || c.want == VRLERR_KESHCTRL_REOPEN);
    lumo.Close();
    // Holds for rows that reopened several times as well: each reopen closed the old handle before
    // asking for a new one.
    EXPECT_EQ(bus.OpenHandles(), 0u);
  }
}

TEST(Lumo, TimeOutsAreTheBusWaits) {
  // Nothing queued: each wait on the handle finds nothing and times out at
  // once; four of them end the wait after 40 minutes of it.
  ScriptedBus bus;
  LogRecorder log;
  // The base class is enough, since nothing here depends on registered codes.
  CVRLKESHLumo lumo(bus, log);
  ASSERT_TRUE(lumo.OpenAndIOCtrl());
  Message got{};
  EXPECT_EQ(lumo.WaitForReceiveMessage(got.data(), 0x680), VRLERR_KESHCTRL_BUSIO);
  // The first wait plus three retries makes four full periods, 2400000 ms in all, added up by the
  // scripted bus without real waiting.
  EXPECT_EQ(bus.WaitedMs(), 4u * 600000u);
  // A wait that timed out must not be followed by a read.
  EXPECT_EQ(bus.reads(), 0);
  lumo.Close();
}

}  // namespace
}  // namespace vrl::online
