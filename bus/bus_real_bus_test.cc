// Start and stop over the real substitute bus (libPyxNthmi) against a test
// station that answers as each case needs. Waits are real ones here (the
// answers come within milliseconds); the time-out is reached through the
// fake platform's clock (FakeClockBus).
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "PyxNthmi.h"
#include "bus/bus_start_stop.h"
#include "frame/bus_driver.h"
#include "frame/log_service.h"
#include "testing/bus_test_station.h"
#include "testing/fake_platform.h"
#include "testing/forwarding_bus.h"
#include "testing/log_recorder.h"
#include "wire/bus_message.h"

namespace vrl::bus {
namespace {

using Request = BusTestStation::Request;
using Reply = BusTestStation::Reply;

// Runs the start and stop functions against stations placed on a private bus folder. SetUp creates
// the folder and points PYX_BUS_DIR at it, so it has to run before a station or the library opens
// the bus; TearDown removes it. Run makes one waiting call with the fixture's log, and the tests
// then compare its return value with what the station received and what log_ recorded. The
// asynchronous calls build their own Services.
class RealBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/busrealtest-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("PYX_BUS_DIR", dir_.c_str(), 1);
    // Values inherited from the caller's environment would otherwise reach the tests.
    unsetenv("PYX_DEVICE");
    unsetenv("PYX_READ_TIMEOUT_MS");
    ResetRequestCountersForTesting();
  }
  void TearDown() override {
    // With an error_code, remove_all reports a file system error through it and does not throw out
    // of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The defaults match the station at domain 2, station 5 that most cases set up; a test passes
  // its own bus to replace the real driver.
  uint32_t Run(bool start, uint32_t domain = 2, uint32_t station = 5,
               BusDriver& bus = BusDriver::Default()) {
    Services s{log_, Platform::Default(), bus};
    return start ? StartKESH(s, "PJT", "FCS0205", "10.0.0.7", domain, station)
                 : StopKESH(s, "PJT", "FCS0205", "10.0.0.7", domain, station);
  }

  std::string dir_;
  LogRecorder log_;
};

// Takes the message by value, so the edit changes a copy and the message it was made from stays
// whole.
Message With(Message m, std::function<void(uint8_t*)> edit) {
  edit(m.data());
  return m;
}

// In the skip cases the message to be ignored carries a result other than 0 and a good answer with
// 0 follows. A call that wrongly took the first message would return 9 and fail the comparison.
TEST_F(RealBus, AnswerRulesAgainstAStation) {
  const struct {
    const char* name;
    std::function<void(const Request&, Reply&)> answer;
    uint32_t want_start;
    uint32_t want_stop;
  } kCases[] = {
      {"plain answer",
       [](const Request& r, Reply& y) { y.Send(BusTestStation::StartStopAnswer(r, 0)); }, 0, 0},
      {"another recvKind is skipped",
       [](const Request& r, Reply& y) {
         y.Send(BusTestStation::StartStopAnswer(r, 9), 5);
         y.Send(BusTestStation::StartStopAnswer(r, 0));
       },
       0, 0},
      {"0xFFFF at 0x0E is skipped",
       [](const Request& r, Reply& y) {
         y.Send(With(BusTestStation::StartStopAnswer(r, 9),
                     [](uint8_t* m) { PutU16LE(m + msg_off::skipWord, 0xFFFF); }));
         y.Send(BusTestStation::StartStopAnswer(r, 0));
       },
       0, 0},
      {"no data with p_sts 0 is skipped",
       [](const Request& r, Reply& y) {
         y.Send(With(BusTestStation::StartStopAnswer(r, 9),
                     [](uint8_t* m) { PutU16LE(m + msg_off::apwl, 0); }));
         y.Send(BusTestStation::StartStopAnswer(r, 0));
       },
       0, 0},
      {"no data with p_sts set: not delivered",
       [](const Request& r, Reply& y) {
         // The result field says 0 here, yet the call must fail: p_sts decides before the result
         // counts. No good answer follows, so the call has to end on this message.
         y.Send(With(BusTestStation::StartStopAnswer(r, 0),
                     [](uint8_t* m) {
                       PutU16LE(m + msg_off::apwl, 0);
                       m[msg_off::p_sts] = 3;
                     }),
                2, kHeaderSize);
       },
       VRLERR_KESHCTRL_NODEST, VRLERR_KESHCTRL_NODEST},
      {"another command code is skipped",
       [](const Request& r, Reply& y) {
         y.Send(With(BusTestStation::StartStopAnswer(r, 9),
                     [](uint8_t* m) { PutU16LE(m + msg_off::cmdCode, 0x0663); }));
         y.Send(BusTestStation::StartStopAnswer(r, 0));
       },
       0, 0},
      {"data with p_sts set: start skips, stop takes",
       [](const Request& r, Reply& y) {
         // The one case where the two differ: start passes over the 7 and returns the 0 that
         // follows, while stop returns the 7.
         y.Send(With(BusTestStation::StartStopAnswer(r, 7),
                     [](uint8_t* m) { m[msg_off::p_sts] = 4; }));
         y.Send(BusTestStation::StartStopAnswer(r, 0));
       },
       0, 7},
      {"the station's result passes through",
       [](const Request& r, Reply& y) { y.Send(BusTestStation::StartStopAnswer(r, 0x1234)); },
       0x1234, 0x1234},
  };
  for (const auto& c : kCases) {
    for (bool start : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (start ? " / start" : " / stop"));
      // A new station for each round, destroyed at the end of it, keeps the address free for the
      // next one and makes the request count that of a single call.
      BusTestStation station("/dev/mq00", 2, 5, c.answer);
      ASSERT_TRUE(station.ok());
      EXPECT_EQ(Run(start), start ? c.want_start : c.want_stop);
      // One request even where answers were skipped: skipping means waiting on, not asking again.
      ASSERT_EQ(station.RequestCount(), 1u);
      const Request r = station.Requests()[0];
      EXPECT_EQ(r.message.size(), kMessageSize);
      EXPECT_EQ(r.header.cmdCode, start ? cmd::kStart : cmd::kStop);
      // The domain is the high byte and the station the low one, so 2 and 5 give 0x0205.
      EXPECT_EQ(r.header.dest, 0x0205);
      EXPECT_EQ(r.message[ss_off::answerWanted], 1);
    }
  }
}

TEST_F(RealBus, NoStationAtTheAddressIsNotDelivered) {
  // Differs from the address called only in the station number, so a match on the domain alone
  // would show up in the request count.
  BusTestStation elsewhere("/dev/mq00", 2, 6, nullptr);
  BusTestStation simulator_bus("/dev/zq00", 2, 5, nullptr);  // the other bus does not count
  EXPECT_EQ(Run(true), VRLERR_KESHCTRL_NODEST);
  EXPECT_EQ(Run(false), VRLERR_KESHCTRL_NODEST);
  EXPECT_EQ(elsewhere.RequestCount() + simulator_bus.RequestCount(), 0u);
}

TEST_F(RealBus, ReopenAfterTheBusEndIsLost) {
  // The station resets this host's adapter on the request; the library's
  // handle polls POLLHUP, is reopened and registered again, and takes the
  // answer that the station offers to the listeners of the code.
  for (bool start : {true, false}) {
    SCOPED_TRACE(start ? "start" : "stop");
    BusTestStation station("/dev/mq00", 2, 5, [](const Request& r, Reply& y) {
      // The reset has to come before the answer, so that the answer can reach the library only
      // through the reopened handle.
      y.ResetHostAdapter();
      y.RepeatToListeners(BusTestStation::StartStopAnswer(r, 0x77));
    });
    ASSERT_TRUE(station.ok());
    // A result other than 0 proves that the value came from the station's answer and is not a
    // plain success code.
    EXPECT_EQ(Run(start), 0x77u);
    EXPECT_EQ(station.RequestCount(), 1u);  // the request is not repeated
  }
}

TEST_F(RealBus, SilentStationTimesOut) {
  BusTestStation station("/dev/mq00", 2, 5, nullptr);
  FakePlatform host;
  FakeClockBus bus(host);
  EXPECT_EQ(Run(true, 2, 5, bus), VRLERR_KESHCTRL_TIMEOUT);
  // A single wait of the full answer time: the silent station is not polled in slices, and the
  // fake clock spares the test the real delay.
  ASSERT_EQ(host.Waits().size(), 1u);
  EXPECT_EQ(host.Waits()[0].timeout_ms, kAnswerWaitMs);
  EXPECT_EQ(log_.reports().back(), LogRecorder::FullReport(VRLERR_KESHCTRL_TIMEOUT,
                                                           "VRLStartKESH() Error code = 0x20507006")
                                       .back());
}

TEST_F(RealBus, AsyncDoesNotWaitForAnAnswer) {
  BusTestStation station("/dev/mq00", 2, 5, nullptr);
  Services s{log_, Platform::Default(), BusDriver::Default()};
  EXPECT_EQ(AsyncStartKESH(s, "PJT", "FCS0205", nullptr, 2, 5), 0u);
  EXPECT_EQ(AsyncStopKESH(s, "PJT", "FCS0205", nullptr, 2, 5), 0u);
  EXPECT_EQ(AsyncStopKESH(s, "PJT", "FCS0209", nullptr, 2, 9), 0u);  // nobody there: still 0
  // The calls return without waiting for the station, so its count may lag behind; this gives it
  // up to 400 times 5 ms, about 2 seconds.
  for (int i = 0; i < 400 && station.RequestCount() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Three calls but two requests, as the third went to station 9, where nobody listens.
  ASSERT_EQ(station.RequestCount(), 2u);
  for (const Request& r : station.Requests()) EXPECT_EQ(r.message[ss_off::answerWanted], 0);
}

TEST_F(RealBus, AsyncReturnsZeroWhenTheWriteFails) {
  // A bus folder damaged at the station's address (a socket name that is a
  // symbolic link to itself): the driver's write fails with ELOOP.
  int32_t h = -1;
  ASSERT_EQ(PyxOpen(&h, "/dev/mq00", 0), 0);  // makes the bus folder
  PyxClose(h);
  // The relative target is resolved inside mq00, so the link leads back to itself. The name is the
  // station's address, domain 2 and station 5, and the folder must exist by now.
  ASSERT_EQ(::symlink("s-0205", (dir_ + "/mq00/s-0205").c_str()), 0);

  Services s{log_, Platform::Default(), BusDriver::Default()};
  EXPECT_EQ(AsyncStartKESH(s, "PJT", "FCS0205", nullptr, 2, 5), 0u);
  const std::vector<LogCall> r = log_.reports();
  ASSERT_EQ(r.size(), 4u);
  // The failed write is visible only in the log: the call still returns 0 and its last report
  // still says that it succeeded.
  EXPECT_EQ(r[1],
            (LogCall{LogCall::kSetError, kModuleId, 0xFFFFFFFFu,
                     Format("SendStartKESHMessage_PYX():PyxWrite(), Error code = %d", ELOOP), ""}));
  EXPECT_EQ(r[2].kind, LogCall::kErrorLog);
  EXPECT_EQ(r[3].text, "VRLAsyncStartKESH(PJT, FCS0205, (null), 2, 5) succeed!");

  // The waiting export reports the failed send and returns the bus-I/O code.
  log_.Clear();
  // The link is still in place, so this call meets the same write error, but passes it on to its
  // caller.
  EXPECT_EQ(StartKESH(s, "PJT", "FCS0205", nullptr, 2, 5), VRLERR_KESHCTRL_BUSIO);
  EXPECT_EQ(log_.reports().back().text, "VRLStartKESH() Error code = 0x20507004");
}

}  // namespace
}  // namespace vrl::bus
