// Every fallible call failed in turn. For each export's success scenario the
// platform calls, bus driver calls and allocations it makes are counted;
// then the scenario is run again once per call with that one call failing.
// Every run must end without a crash or an escaping exception, with a result
// of the export's documented set, with nothing left open (platform handles,
// bus handles, the process's descriptors), and with its error reports whole
// (each error entry followed by the module line).
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "testing/recording_station.h"
#include "tests/reliability/alloc_hook.h"
#include "tests/reliability/export_cases.h"

namespace vrl::reliability {
namespace {

using POp = FakePlatform::Op;
using BOp = ScriptedBus::Op;

size_t ProcessFds() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// The Windows error a failing platform call reports: what the host gives
// most often for that kind of call.
uint32_t ErrorFor(POp op) {
  switch (op) {
    case POp::kTcpSocket:
      return kErrorTooManyOpenFiles;
    case POp::kTcpConnect:
      return kErrorConnectionRefused;
    case POp::kSend:
    case POp::kRecv:
      return kErrorConnReset;
    case POp::kWaitReadable:
      return kErrorInvalidHandle;
    case POp::kCopyFile:
    case POp::kCreateDirectory:
      return kErrorAccessDenied;
    case POp::kRead:
      return kErrorGenFailure;
    default:
      return kErrorAccessDenied;
  }
}

constexpr BOp kBusOps[] = {BOp::kOpen, BOp::kIoctl, BOp::kWrite,
                           BOp::kRead, BOp::kClose, BOp::kWait};
const char* BusOpName(BOp op) {
  switch (op) {
    case BOp::kOpen:
      return "PyxOpen";
    case BOp::kClose:
      return "PyxClose";
    case BOp::kIoctl:
      return "PyxIoctl";
    case BOp::kWrite:
      return "PyxWrite";
    case BOp::kRead:
      return "PyxRead";
    case BOp::kWait:
      return "the wait on the handle";
    default:
      return "?";
  }
}

// What every run must leave behind, failed or not.
void ExpectClean(const ExportCase& c, Env& e, uint32_t rc) {
  EXPECT_TRUE(rc == 0 || c.allowed.count(rc) || (c.passes_16bit && rc <= 0xFFFF))
      << c.name << " gave 0x" << std::hex << rc;
  EXPECT_EQ(e.host.OpenHandles(), 0u) << ::testing::PrintToString(e.host.OpenHandleNames());
  EXPECT_EQ(e.Bus().OpenHandles(), 0u);
  // Closing the handle value -1 is what the station-information reader is
  // documented to do when nothing is open; a close of any other handle that
  // is not open would, on the real driver, close a descriptor of the host.
  const std::vector<int32_t> closes = e.Bus().Closes();
  const uint64_t minus_one = static_cast<uint64_t>(std::count(closes.begin(), closes.end(), -1));
  EXPECT_EQ(e.Bus().BadCloses(), minus_one) << ::testing::PrintToString(closes);
  EXPECT_EQ(e.host.BlockedRecvs(), 0u);
  const std::vector<LogCall> calls = e.log.calls();
  if (!c.logs) {
    EXPECT_TRUE(calls.empty()) << c.name << " is not to log";
    return;
  }
  bool any_error = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].kind != LogCall::kSetError) continue;
    any_error = true;
    ASSERT_LT(i + 1, calls.size()) << "error entry without its module line";
    EXPECT_EQ(calls[i + 1].kind, LogCall::kErrorLog) << calls[i].text;
    EXPECT_EQ(calls[i + 1].text, kModuleFileName);
  }
  if (rc != 0) {
    EXPECT_TRUE(any_error) << c.name << " failed with no error report";
  }
}

struct Counts {
  uint64_t platform[static_cast<size_t>(POp::kCount)] = {};
  uint64_t bus[static_cast<size_t>(BOp::kCount)] = {};
};

Counts Baseline(const ExportCase& c) {
  Counts out;
  Env e;
  c.script(e);
  uint32_t rc = c.call(e);
  EXPECT_EQ(rc, 0u) << c.name << ": the success scenario failed";
  ExpectClean(c, e, rc);
  for (size_t i = 0; i < static_cast<size_t>(POp::kCount); ++i) {
    out.platform[i] = e.host.Calls(static_cast<POp>(i));
  }
  for (BOp op : kBusOps) out.bus[static_cast<size_t>(op)] = e.Bus().Calls(op);
  return out;
}

class Torture : public ::testing::TestWithParam<size_t> {
 protected:
  static const std::vector<ExportCase>& Cases() {
    static const std::vector<ExportCase> cases = ExportCases(VRL_CUSTOM_TESTDATA);
    return cases;
  }
  const ExportCase& Case() const { return Cases().at(GetParam()); }
};

TEST_P(Torture, EveryPlatformAndBusCallFailedInTurn) {
  const ExportCase& c = Case();
  const size_t fds_before = ProcessFds();
  const Counts counts = Baseline(c);
  size_t runs = 0;
  for (size_t i = 0; i < static_cast<size_t>(POp::kCount); ++i) {
    const POp op = static_cast<POp>(i);
    if (!FakePlatform::IsFallible(op)) continue;
    for (uint64_t n = 1; n <= counts.platform[i]; ++n) {
      SCOPED_TRACE(std::string(FakePlatform::OpName(op)) + " #" + std::to_string(n));
      Env e;
      c.script(e);
      e.host.FailCall(op, n, ErrorFor(op));
      uint32_t rc = c.call(e);
      ExpectClean(c, e, rc);
      ++runs;
    }
  }
  for (BOp op : kBusOps) {
    for (uint64_t n = 1; n <= counts.bus[static_cast<size_t>(op)]; ++n) {
      SCOPED_TRACE(std::string(BusOpName(op)) + " #" + std::to_string(n));
      Env e;
      c.script(e);
      e.Bus().FailCall(op, n, EIO);
      uint32_t rc = c.call(e);
      ExpectClean(c, e, rc);
      ++runs;
    }
  }
  EXPECT_EQ(ProcessFds(), fds_before) << "a descriptor outlived its run";
  std::printf("%s: %zu runs with one call failing\n", c.name, runs);
}

// The scripted bus stands for the driver, a C library that never throws:
// its own bookkeeping is kept out of the allocation sweep.
class NonThrowingBus final : public BusDriver {
 public:
  explicit NonThrowingBus(BusDriver& inner) : inner_(inner) {}
  int32_t Open(int32_t* h, const char* d, int32_t m) override {
    SuspendAllocations s;
    return inner_.Open(h, d, m);
  }
  int32_t Close(int32_t h) override {
    SuspendAllocations s;
    return inner_.Close(h);
  }
  int32_t Ioctl(int32_t h, uint32_t c, void* b, uint32_t n) override {
    SuspendAllocations s;
    return inner_.Ioctl(h, c, b, n);
  }
  int32_t Write(int32_t h, const void* m, int32_t n) override {
    SuspendAllocations s;
    return inner_.Write(h, m, n);
  }
  int32_t Read(int32_t h, void* b, int32_t n) override {
    SuspendAllocations s;
    return inner_.Read(h, b, n);
  }
  int32_t GetDeviceName(char* b, int32_t i) override {
    SuspendAllocations s;
    return inner_.GetDeviceName(b, i);
  }
  int32_t GetLastError() override { return inner_.GetLastError(); }
  int LastErrno() override { return inner_.LastErrno(); }
  WaitResult WaitReadable(int32_t h, uint32_t timeout_ms) override {
    SuspendAllocations s;
    return inner_.WaitReadable(h, timeout_ms);
  }

 private:
  BusDriver& inner_;
};

TEST_P(Torture, EveryAllocationFailedInTurn) {
  const ExportCase& c = Case();
  // A listing or file left open on the way out of an allocation failure
  // shows here (and, under LeakSanitizer, as a leak).
  const size_t fds_before = ProcessFds();
  uint64_t count = 0;
  {
    Env e;
    c.script(e);
    NonThrowingBus bus(e.Bus());
    SetDefaultServicesForTesting(&e.log, &e.host, &bus);
    ArmAllocations(0);
    uint32_t rc = c.call(e);
    count = DisarmAllocations();
    ASSERT_EQ(rc, 0u);
  }
  std::printf("%s: %llu allocations\n", c.name, static_cast<unsigned long long>(count));
  for (uint64_t n = 1; n <= count; ++n) {
    SCOPED_TRACE("allocation #" + std::to_string(n) + " of " + std::to_string(count));
    Env e;
    c.script(e);
    NonThrowingBus bus(e.Bus());
    SetDefaultServicesForTesting(&e.log, &e.host, &bus);
    ArmAllocations(n);
    uint32_t rc = c.call(e);
    DisarmAllocations();
    // An allocation that fails may end the call with the out-of-memory code
    // or with any failure of the set: what failed to be built is reported as
    // whatever step it belonged to. The reports themselves may be what
    // failed, so only the result and the handles are judged.
    EXPECT_TRUE(rc == 0 || rc == VRLERR_KESHCTRL_NOMEMORY || c.allowed.count(rc) ||
                (c.passes_16bit && rc <= 0xFFFF))
        << c.name << " gave 0x" << std::hex << rc;
    EXPECT_EQ(e.host.OpenHandles(), 0u) << ::testing::PrintToString(e.host.OpenHandleNames());
    EXPECT_EQ(e.Bus().OpenHandles(), 0u);
  }
  EXPECT_EQ(ProcessFds(), fds_before) << "a descriptor outlived its run";
}

// The station closes the connection in place of its answer to each frame of
// each offline-load export in turn (one table over the cut points): the
// export gives the channel's code and nothing is left open. What it still
// sends after the cut is what its contract says it goes on with: the sleep
// status of a system send, the remaining deletions and cleanings.
TEST(CutAfterEachFrame, OfflineLoadExports) {
  const std::vector<ExportCase> all = ExportCases(VRL_CUSTOM_TESTDATA);
  for (const ExportCase& c : all) {
    if (std::string(c.name).rfind("VRLKESHSend", 0) != 0 &&
        std::string(c.name) != "VRLKESHDeleteSystemFile" &&
        std::string(c.name) != "VRLKESHCleanDB") {
      continue;
    }
    size_t frames = 0;
    {
      Env e;
      transfer::RecordingStation station;
      e.host.AddPeer(station.Script());
      LoadingFiles(e);
      ASSERT_EQ(c.call(e), 0u) << c.name;
      frames = station.frames().size();
    }
    ASSERT_GT(frames, 2u);
    for (size_t cut = 0; cut < frames; ++cut) {
      SCOPED_TRACE(std::string(c.name) + " closed at frame " + std::to_string(cut));
      Env e;
      transfer::RecordingStation station([cut](const transfer::ReceivedFrame&, size_t index) {
        return index == cut ? transfer::StationAnswer::Closed() : transfer::StationAnswer();
      });
      e.host.AddPeer(station.Script());
      LoadingFiles(e);
      uint32_t rc = c.call(e);
      EXPECT_TRUE(rc == VRLERR_KESHCTRL_SOCKET || rc == VRLERR_KESHCTRL_SENDDB)
          << "0x" << std::hex << rc;
      EXPECT_LE(station.frames().size(), frames);
      ExpectClean(c, e, rc);
    }
  }
}

std::string CaseName(const ::testing::TestParamInfo<size_t>& info) {
  static const std::vector<ExportCase> cases = ExportCases(VRL_CUSTOM_TESTDATA);
  return cases.at(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Exports, Torture,
                         ::testing::Range<size_t>(0, ExportCases(VRL_CUSTOM_TESTDATA).size()),
                         CaseName);

}  // namespace
}  // namespace vrl::reliability
