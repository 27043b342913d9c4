/*
 * Tests the argument checks, the order of log calls in a report, the export wrapper and text
 * formatting. Most tests give the code a LogRecorder and compare the recorded calls with an exact
 * list. The RunExport tests install their fakes as process-wide defaults and put null back before
 * the fakes go out of scope. One test goes through the real log service and reads the files it
 * wrote.
 */
#include "frame/call_frame.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>

#include "testing/fake_platform.h"
#include "testing/log_recorder.h"

namespace vrl {
namespace {

// The defaults pass every check, so a table row names only the fields it breaks. Rows without
// field names fill the members from the top, so reordering them would change what those rows test.
struct Args {
  const char* p = "PJT";
  const char* s = "FCS0101";
  const char* t = "UCA1";
  const char* d = "C:/dll";
  const char* i = "127.0.0.1";
  uint32_t dom = 1;
  uint32_t st = 1;
};

// Runs each row through the positional form with "F" as the function name. When several values are
// bad, the expected message shows which check comes first. In the row with station number 326, the
// station name and domain are bad too but their flags are 0, so the report is about 326 & 0xFF =
// 70.
TEST(CheckArguments, ValidationTable) {
  const struct {
    const char* name;
    Args args;
    // One flag for each argument, in parameter order: project, station, target, dll path, ip,
    // domain, station number. Values other than 1, even 2, -1 or 257, switch the check off.
    int flags[7];
    uint32_t want;
    // Null marks a row that must succeed.
    const char* message;
  } kCases[] = {
      {"all valid", {}, {1, 1, 1, 1, 1, 1, 1}, 0, nullptr},
      {"empty project wins over everything",
       {"", nullptr, nullptr, "", "", 0, 99},
       {1, 1, 1, 1, 1, 1, 1},
       VRLERR_COMMON_INVALIDPROJECT,
       "F(<-, (null), (null), , , 0, 99): Invalid project name."},
      {"null project",
       {nullptr},
       {1, 0, 0, 0, 0, 0, 0},
       VRLERR_COMMON_INVALIDPROJECT,
       "F((null)<-, FCS0101, UCA1, C:/dll, 127.0.0.1, 1, 1): Invalid project name."},
      {"station",
       {.s = ""},
       {1, 1, 1, 1, 1, 1, 1},
       VRLERR_COMMON_INVALIDSTATION,
       "F(PJT, <-, UCA1, C:/dll, 127.0.0.1, 1, 1): Invalid station name."},
      {"target",
       {.t = ""},
       {1, 1, 1, 1, 1, 1, 1},
       VRLERR_COMMON_INVALIDPARAM,
       "F(PJT, FCS0101, <-, C:/dll, 127.0.0.1, 1, 1): Invalid target program name."},
      {"dll path",
       {.d = nullptr},
       {1, 1, 1, 1, 1, 1, 1},
       VRLERR_COMMON_INVALIDPARAM,
       "F(PJT, FCS0101, UCA1, (null)<-, 127.0.0.1, 1, 1): Invalid target dll path."},
      {"ip",
       {.i = ""},
       {1, 1, 1, 1, 1, 1, 1},
       VRLERR_COMMON_INVALIDPARAM,
       "F(PJT, FCS0101, UCA1, C:/dll, <-, 1, 1): Invalid IP address."},
      {"host name passes as ip", {.i = "station-a"}, {1, 1, 1, 1, 1, 1, 1}, 0, nullptr},
      {"domain 0",
       {.dom = 0},
       {1, 1, 1, 1, 1, 1, 1},
       VRLERR_COMMON_INVALIDNUMBER,
       "F(PJT, FCS0101, UCA1, C:/dll, 127.0.0.1, 0<-, 1): Invalid Domain number."},
      {"domain 65",
       {.dom = 65},
       {1, 1, 1, 1, 1, 1, 1},
       VRLERR_COMMON_INVALIDNUMBER,
       "F(PJT, FCS0101, UCA1, C:/dll, 127.0.0.1, 65<-, 1): Invalid Domain number."},
      {"domain 64 + 256 counts by low byte", {.dom = 64 + 256}, {1, 1, 1, 1, 1, 1, 1}, 0, nullptr},
      {"station 0x141 shows as 65",
       {.st = 0x141},
       {1, 1, 1, 1, 1, 1, 1},
       VRLERR_COMMON_INVALIDNUMBER,
       "F(PJT, FCS0101, UCA1, C:/dll, 127.0.0.1, 1, 65<-): Invalid station number."},
      {"domain 256 counts as 0",
       {.dom = 256},
       {1, 1, 1, 1, 1, 1, 1},
       VRLERR_COMMON_INVALIDNUMBER,
       "F(PJT, FCS0101, UCA1, C:/dll, 127.0.0.1, 0<-, 1): Invalid Domain number."},
      {"station 64 and domain 1 are the edges",
       {.dom = 1, .st = 64},
       {1, 1, 1, 1, 1, 1, 1},
       0,
       nullptr},
      {"station before ip",
       {.s = nullptr, .i = ""},
       {1, 1, 1, 1, 1, 1, 1},
       VRLERR_COMMON_INVALIDSTATION,
       "F(PJT, (null)<-, UCA1, C:/dll, , 1, 1): Invalid station name."},
      {"target before dll path",
       {.t = "", .d = ""},
       {1, 1, 1, 1, 1, 1, 1},
       VRLERR_COMMON_INVALIDPARAM,
       "F(PJT, FCS0101, <-, , 127.0.0.1, 1, 1): Invalid target program name."},
      {"domain before station",
       {.dom = 99, .st = 0},
       {1, 1, 1, 1, 1, 1, 1},
       VRLERR_COMMON_INVALIDNUMBER,
       "F(PJT, FCS0101, UCA1, C:/dll, 127.0.0.1, 99<-, 0): Invalid Domain number."},
      {"unchecked bad values still show",
       {.s = "", .dom = 0, .st = 326},
       {1, 0, 1, 1, 0, 0, 1},
       VRLERR_COMMON_INVALIDNUMBER,
       "F(PJT, , UCA1, C:/dll, 127.0.0.1, 0, 70<-): Invalid station number."},
      {"flag 2 skips", {"", "", "", "", "", 0, 0}, {2, 2, 2, 2, 2, 2, 2}, 0, nullptr},
      {"flag 0 skips", {"", "", "", "", "", 0, 0}, {0, 0, 0, 0, 0, 0, 0}, 0, nullptr},
      {"flag -1 and 257 skip",
       {"", "", "", "", "", 0, 0},
       {-1, 257, -1, 257, -1, 257, -1},
       0,
       nullptr},
      {"only the flagged ip",
       {"", "", "", "", "", 0, 0},
       {0, 0, 0, 0, 1, 0, 0},
       VRLERR_COMMON_INVALIDPARAM,
       "F(, , , , <-, 0, 0): Invalid IP address."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each row keeps an earlier report from hiding a missing one.
    LogRecorder log;
    const Args& a = c.args;
    EXPECT_EQ(CheckArguments(log, a.p, c.flags[0], a.s, c.flags[1], a.t, c.flags[2], a.d,
                             c.flags[3], a.i, c.flags[4], a.dom, c.flags[5], a.st, c.flags[6], "F"),
              c.want);
    if (c.message == nullptr) {
      // Looks at all calls and not only at reports, so a success that logged anything would fail
      // here.
      EXPECT_TRUE(log.calls().empty());
    } else {
      EXPECT_EQ(log.reports(), LogRecorder::FullReport(c.want, c.message));
    }
  }
}

TEST(CheckArguments, SeparatorOfTheMarkerIsByteExact) {
  // The marker stands right behind the value, with nothing between; a
  // double-byte name passes through untouched.
  LogRecorder log;
  // The second byte of the project name, 0x5C, equals an ASCII backslash, so escaping or path
  // handling of the text would show up as a difference. The project passes because it is not
  // empty; the empty station is the first failure.
  EXPECT_EQ(CheckArguments(log, "\x83\x5C", 1, "", 1, nullptr, 0, nullptr, 0, "10.0.0.1", 0, 3, 0,
                           4, 0, "VRLStartKESH"),
            VRLERR_COMMON_INVALIDSTATION);
  // A full report is three calls. The assertion stops the test before the index below could run
  // past the end.
  ASSERT_EQ(log.reports().size(), 3u);
  EXPECT_EQ(log.reports()[0].text,
            "VRLStartKESH(\x83\x5C, <-, (null), (null), 10.0.0.1, 3, 4): Invalid station name.");
}

// The named selection is the positional core under other names: for every
// set of checked arguments, over values that all fail, the same result and
// the same report (so the same order of checks and the same texts).
TEST(CheckArguments, NamedSelectionMatchesThePositionalCore) {
  // Must keep the order of the positional flags, since flags[i] is taken from bits[i].
  const unsigned bits[] = {kCheckProject, kCheckStation, kCheckTarget,   kCheckDllPath,
                           kCheckIp,      kCheckDomain,  kCheckStationNo};
  // kCheckAll has the seven low bits set, so the loop covers all 128 sets from 0 to 127. For 34,
  // which is station and ip, both forms must report the station; for 0 both must return 0 and log
  // nothing.
  for (unsigned checked = 0; checked <= kCheckAll; ++checked) {
    SCOPED_TRACE(checked);
    int flags[7];
    for (int i = 0; i < 7; ++i) flags[i] = (checked & bits[i]) != 0 ? 1 : 0;
    LogRecorder positional, named;
    // Each value here fails if checked: 0x100 has the low byte 0, and 65 is one above the limit.
    // The nulls for station and dll path match the two fields the named call below leaves at their
    // defaults.
    const uint32_t want =
        CheckArguments(positional, "", flags[0], nullptr, flags[1], "", flags[2], nullptr, flags[3],
                       "", flags[4], 0x100, flags[5], 65, flags[6], "F");
    const uint32_t got = CheckArguments(named, "F",
                                        {.project = "",
                                         .target = "",
                                         .ip = "",
                                         .domain = 0x100,
                                         .station_no = 65,
                                         .checked = checked});
    EXPECT_EQ(got, want);
    EXPECT_EQ(named.calls(), positional.calls());
  }
}

TEST(ErrorReport, ThreeCallsInOrder) {
  LogRecorder log;
  log.Report(0x20507002, "A() error. CSocket.Send()");
  EXPECT_EQ(log.calls(), LogRecorder::FullReport(0x20507002, "A() error. CSocket.Send()"));
  // The recorder keeps adding calls, so it is cleared before each kind of report to make the exact
  // comparisons possible.
  log.Clear();
  log.ReportNoEvent(0x20507007, "B");
  // The error is set before the error log is written, and no event entry follows.
  const std::vector<LogCall> first_two = {{LogCall::kSetError, kModuleId, 0x20507007, "B", ""},
                                          {LogCall::kErrorLog, 0, 0, "LibVRLKESHCtrl.dll", ""}};
  EXPECT_EQ(log.calls(), first_two);
  log.Clear();
  log.Event(kEventLumo, "[CVRLKESHLumo::Open()] 'PyxOpen' could not be succeed!");
  // An event alone sets no error and writes no error log, so exactly one call is recorded.
  ASSERT_EQ(log.calls().size(), 1u);
  EXPECT_EQ(log.calls()[0],
            (LogCall{LogCall::kEvent, 258, 0,
                     "[CVRLKESHLumo::Open()] 'PyxOpen' could not be succeed!", ""}));
}

TEST(ErrorReport, ReachesTheSiblingServiceFiles) {
  TempDir dir;
  ::setenv("VRL_LOG_DIR", dir.path().c_str(), 1);
  // The log directory is set before the service is opened and written to, because the files are
  // then read back from that directory.
  LogService& service = LogService::Default();
  service.InitLog(kLogName, kModuleId);
  service.Report(VRLERR_COMMON_INVALIDPROJECT, "VRLStartKESH(<-, S, 1, 1): Invalid project name.");
  const std::string error = dir.Read("KESH_error.log");
  const std::string event = dir.Read("KESH_event.log");
  // The error line carries the module id and the result code as hex digits without a prefix. Only
  // this part is searched for, so whatever stands in front of it on the line is not checked.
  EXPECT_NE(error.find(" 5070 20000165 LibVRLKESHCtrl.dll: VRLStartKESH(<-, S, 1, 1): Invalid "
                       "project name.\n"),
            std::string::npos)
      << error;
  // The event line carries the event class instead of the code: kEventExport is 256, shown as
  // 0100.
  EXPECT_NE(event.find(" 0100 VRLStartKESH(<-, S, 1, 1): Invalid project name.\n"),
            std::string::npos)
      << event;
}

TEST(RunExport, OpensTheContextThenRunsTheWork) {
  LogRecorder log;
  FakePlatform host;
  // The null bus selects the real driver, which this work never calls.
  SetDefaultServicesForTesting(&log, &host, nullptr);
  Platform* seen = nullptr;
  VRLRESULT rc = RunExport("X", [&](Services& s) -> VRLRESULT {
    // Keeps the address, so the check below proves that the work got the installed platform itself
    // and not a copy.
    seen = &s.platform;
    EXPECT_EQ(log.calls().size(), 1u);  // the context is open before the work
    return VRLERR_KESHCTRL_TIMEOUT;
  });
  // The defaults point at locals of this test and must be reset before those are destroyed.
  SetDefaultServicesForTesting(nullptr, nullptr, nullptr);
  EXPECT_EQ(rc, VRLERR_KESHCTRL_TIMEOUT);
  EXPECT_EQ(seen, &host);
  // An error code that the work returns is passed on without a report: only the opening of the log
  // context is recorded.
  EXPECT_EQ(log.calls(), (std::vector<LogCall>{{LogCall::kInit, 0x5070, 0, "KESH", ""}}));
}

// The thrown 42 does not derive from std::exception, so only a catch-all handler can stop it. An
// exception that got past RunExport would end the process, as the function is noexcept.
TEST(RunExport, ExceptionBecomesCodeWithReport) {
  const struct {
    const char* name;
    std::function<VRLRESULT(Services&)> work;
    uint32_t want;
    const char* text;
  } kCases[] = {
      {"no memory", [](Services&) -> VRLRESULT { throw std::bad_alloc(); },
       VRLERR_KESHCTRL_NOMEMORY, "X() error. Out of memory."},
      {"anything else", [](Services&) -> VRLRESULT { throw 42; }, VRLERR_KESHCTRL_FILE,
       "X() error. Internal failure."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    SetDefaultServicesForTesting(&log, nullptr, nullptr);
    VRLRESULT rc = RunExport("X", c.work);
    SetDefaultServicesForTesting(nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, c.want);
    ASSERT_FALSE(log.calls().empty());
    // The context was opened before the work threw, so the report has an open log to go to.
    EXPECT_EQ(log.calls()[0], (LogCall{LogCall::kInit, 0x5070, 0, "KESH", ""}));
    EXPECT_EQ(log.reports(), LogRecorder::FullReport(c.want, c.text));
  }
}

// The result is 5002 characters long, so a formatter that cut its output at a smaller fixed buffer
// would fail. The empty text covers the other end, a result of length zero.
TEST(Format, LongTextsAreWhole) {
  std::string long_arg(5000, 'a');
  EXPECT_EQ(Format("%s-%d", long_arg.c_str(), 7), long_arg + "-7");
  EXPECT_EQ(Format("%s", ""), "");
}

}  // namespace
}  // namespace vrl
