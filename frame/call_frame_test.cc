#include "frame/call_frame.h"

#include <gtest/gtest.h>

#include "testing/log_recorder.h"

namespace vrl {
namespace {

struct Args {
  const char* p = "PJT";
  const char* s = "FCS0101";
  const char* t = "UCA1";
  const char* d = "C:/dll";
  const char* i = "127.0.0.1";
  uint32_t dom = 1;
  uint32_t st = 1;
};

TEST(CheckArguments, ValidationTable) {
  const struct {
    const char* name;
    Args args;
    int flags[7];
    uint32_t want;
    const char* message;
  } kCases[] = {
      {"all valid", {}, {1, 1, 1, 1, 1, 1, 1}, 0, nullptr},
      {"empty project wins over everything",
       {"", nullptr, nullptr, "", "", 0, 99},
       {1, 1, 1, 1, 1, 1, 1},
       VRLERR_COMMON_INVALIDPROJECT,
       "F(<-, (null), (null), , , 0, 99): Invalid project name."},
      {"null project", {nullptr}, {1, 0, 0, 0, 0, 0, 0}, VRLERR_COMMON_INVALIDPROJECT,
       "F((null)<-, FCS0101, UCA1, C:/dll, 127.0.0.1, 1, 1): Invalid project name."},
      {"station", {.s = ""}, {1, 1, 1, 1, 1, 1, 1}, VRLERR_COMMON_INVALIDSTATION,
       "F(PJT, <-, UCA1, C:/dll, 127.0.0.1, 1, 1): Invalid station name."},
      {"target", {.t = ""}, {1, 1, 1, 1, 1, 1, 1}, VRLERR_COMMON_INVALIDPARAM,
       "F(PJT, FCS0101, <-, C:/dll, 127.0.0.1, 1, 1): Invalid target program name."},
      {"dll path", {.d = nullptr}, {1, 1, 1, 1, 1, 1, 1}, VRLERR_COMMON_INVALIDPARAM,
       "F(PJT, FCS0101, UCA1, (null)<-, 127.0.0.1, 1, 1): Invalid target dll path."},
      {"ip", {.i = ""}, {1, 1, 1, 1, 1, 1, 1}, VRLERR_COMMON_INVALIDPARAM,
       "F(PJT, FCS0101, UCA1, C:/dll, <-, 1, 1): Invalid IP address."},
      {"host name passes as ip", {.i = "station-a"}, {1, 1, 1, 1, 1, 1, 1}, 0, nullptr},
      {"domain 0", {.dom = 0}, {1, 1, 1, 1, 1, 1, 1}, VRLERR_COMMON_INVALIDNUMBER,
       "F(PJT, FCS0101, UCA1, C:/dll, 127.0.0.1, 0<-, 1): Invalid Domain number."},
      {"domain 65", {.dom = 65}, {1, 1, 1, 1, 1, 1, 1}, VRLERR_COMMON_INVALIDNUMBER,
       "F(PJT, FCS0101, UCA1, C:/dll, 127.0.0.1, 65<-, 1): Invalid Domain number."},
      {"domain 64 + 256 counts by low byte", {.dom = 64 + 256}, {1, 1, 1, 1, 1, 1, 1}, 0, nullptr},
      {"station 0x141 shows as 65", {.st = 0x141}, {1, 1, 1, 1, 1, 1, 1},
       VRLERR_COMMON_INVALIDNUMBER,
       "F(PJT, FCS0101, UCA1, C:/dll, 127.0.0.1, 1, 65<-): Invalid station number."},
      {"flag 2 skips", {"", "", "", "", "", 0, 0}, {2, 2, 2, 2, 2, 2, 2}, 0, nullptr},
      {"flag 0 skips", {"", "", "", "", "", 0, 0}, {0, 0, 0, 0, 0, 0, 0}, 0, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    const Args& a = c.args;
    EXPECT_EQ(CheckArguments(log, a.p, c.flags[0], a.s, c.flags[1], a.t, c.flags[2], a.d,
                             c.flags[3], a.i, c.flags[4], a.dom, c.flags[5], a.st, c.flags[6],
                             "F"),
              c.want);
    if (c.message == nullptr) {
      EXPECT_TRUE(log.calls().empty());
    } else {
      EXPECT_EQ(log.reports(), LogRecorder::FullReport(c.want, c.message));
    }
  }
}

TEST(RunExport, ExceptionBecomesCodeWithReport) {
  LogRecorder log;
  SetDefaultServicesForTesting(&log, nullptr, nullptr);
  VRLRESULT rc = RunExport("X", [](Services&) -> VRLRESULT { throw std::bad_alloc(); });
  SetDefaultServicesForTesting(nullptr, nullptr, nullptr);
  EXPECT_EQ(rc, VRLERR_KESHCTRL_NOMEMORY);
  ASSERT_FALSE(log.calls().empty());
  EXPECT_EQ(log.calls()[0].kind, LogCall::kInit);
  EXPECT_EQ(log.calls()[0].text, "KESH");
  EXPECT_EQ(log.calls()[0].number, 0x5070u);
  EXPECT_EQ(log.reports().size(), 3u);
}

}  // namespace
}  // namespace vrl
