// The bus device lost at each wait. For every export of the table that waits
// on the bus (start/stop and the online-load conversation), the success
// scenario's bus waits are counted; then the scenario runs once per wait k
// with the device reported lost at wait k, in three ways:
//   once      lost at wait k only; the answer is still on its way, so the
//             design's reopen must carry the call through to success
//   no reopen lost at wait k and the reopen's PyxOpen fails
//   for good  lost at wait k and at every wait after it
// Each run: the export's documented code for that way, the lost handle
// closed exactly once (no close of a handle that is not open), exactly one
// reopen per loss where the design reopens, nothing open afterwards and the
// process's descriptors back to their count.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>

#include "testing/forwarding_bus.h"
#include "tests/reliability/export_cases.h"

namespace vrl::reliability {
namespace {

size_t ProcessFds() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

enum class Way { kOnce, kNoReopen, kForGood };
const char* WayName(Way w) {
  switch (w) {
    case Way::kOnce:
      return "once";
    case Way::kNoReopen:
      return "no reopen";
    case Way::kForGood:
      return "for good";
  }
  return "?";
}

// The scripted bus with its waits counted and the chosen ones reported as a
// lost device, and the closes of each opened handle counted (a reopen may
// get the same handle number back, so handles are told apart by their open).
class LosingBus final : public ForwardingBus {
 public:
  explicit LosingBus(ScriptedBus& inner) : ForwardingBus(inner), bus_(inner) {}
  void LoseAt(uint64_t k, Way way) {
    lose_at_ = k;
    way_ = way;
  }
  uint64_t bus_waits() const { return bus_waits_; }
  const std::vector<size_t>& lost_handles() const { return lost_; }
  unsigned Closes(size_t open_number) const { return closes_.at(open_number); }

  int32_t Open(int32_t* h, const char* d, int32_t m) override {
    int32_t rc = inner().Open(h, d, m);
    if (rc == 0) {
      open_[*h] = closes_.size();
      closes_.push_back(0);
    }
    return rc;
  }
  int32_t Close(int32_t h) override {
    auto it = open_.find(h);
    if (it != open_.end()) {
      ++closes_[it->second];
      open_.erase(it);
    }
    return inner().Close(h);
  }
  WaitResult WaitReadable(int32_t h, uint32_t timeout_ms) override {
    ++bus_waits_;
    const bool lose = lose_at_ != 0 &&
                      (bus_waits_ == lose_at_ || (way_ == Way::kForGood && bus_waits_ > lose_at_));
    if (lose && open_.count(h) != 0) {
      lost_.push_back(open_.at(h));
      if (way_ == Way::kNoReopen) bus_.FailNext(ScriptedBus::Op::kOpen, ENODEV);
      return WaitResult::kLost;
    }
    return inner().WaitReadable(h, timeout_ms);
  }

 private:
  ScriptedBus& bus_;
  std::map<int32_t, size_t> open_;  // open handle -> its open number, from 0
  std::vector<unsigned> closes_;
  uint64_t lose_at_ = 0;
  Way way_ = Way::kOnce;
  uint64_t bus_waits_ = 0;
  std::vector<size_t> lost_;
};

// What each waiting export documents when its device cannot be had back:
// the start/stop answer loop ends with VRLERR_KESHCTRL_BUSIO (reopen failed,
// or 16 fruitless rounds); the loading conversation's wait gives
// VRLERR_KESHCTRL_REOPEN or, its retries used up, VRLERR_KESHCTRL_BUSIO,
// which the real station's operations report as such, and a simulator load
// as the loading's failure too (the copies stay).
struct Expect {
  uint32_t no_reopen;
  uint32_t for_good;
};
const std::map<std::string, Expect> kExpected = {
    {"VRLStartKESH", {VRLERR_KESHCTRL_BUSIO, VRLERR_KESHCTRL_BUSIO}},
    {"VRLStopKESH", {VRLERR_KESHCTRL_BUSIO, VRLERR_KESHCTRL_BUSIO}},
    {"VRLKESHOnlineLoadUCA", {VRLERR_KESHCTRL_REOPEN, VRLERR_KESHCTRL_BUSIO}},
    {"VRLKESHOnlineUnLoadUCA", {VRLERR_KESHCTRL_REOPEN, VRLERR_KESHCTRL_BUSIO}},
    {"VRLKESHSimOnlineLoadUCA", {VRLERR_KESHCTRL_REOPEN, VRLERR_KESHCTRL_BUSIO}},
    {"VRLKESHSimOnlineUnLoadUCA", {VRLERR_KESHCTRL_REOPEN, VRLERR_KESHCTRL_BUSIO}},
};

struct Outcome {
  uint32_t rc = 0;
  uint64_t bus_waits = 0;
  uint64_t opens = 0;
};

Outcome RunCase(const ExportCase& c, uint64_t k, Way way, std::vector<std::string>* problems) {
  Env e;
  c.script(e);
  LosingBus bus(e.Bus());
  bus.LoseAt(k, way);
  SetDefaultServicesForTesting(&e.log, &e.host, &bus);
  Outcome r;
  r.rc = c.call(e);
  r.bus_waits = bus.bus_waits();
  r.opens = e.Bus().Calls(ScriptedBus::Op::kOpen);
  // The lost handles: each closed exactly once, and nothing else closed
  // that was not open.
  for (size_t open_number : bus.lost_handles()) {
    if (bus.Closes(open_number) != 1) {
      problems->push_back("lost handle (open #" + std::to_string(open_number) + ") closed " +
                          std::to_string(bus.Closes(open_number)) + " times");
    }
  }
  if (e.Bus().BadCloses() != 0) problems->push_back("close of a handle not open");
  if (e.Bus().OpenHandles() != 0) problems->push_back("bus handle left open");
  if (e.host.OpenHandles() != 0) problems->push_back("platform handle left open");
  SetDefaultServicesForTesting(&e.log, &e.host, &e.Bus());
  return r;
}

TEST(BusLostAtEachWait, EveryWaitOfEveryWaitingExport) {
  const std::vector<ExportCase> all = ExportCases(VRL_CUSTOM_TESTDATA);
  const size_t fds_before = ProcessFds();
  std::set<std::string> seen;
  for (const ExportCase& c : all) {
    std::vector<std::string> problems;
    const Outcome base = RunCase(c, 0, Way::kOnce, &problems);
    if (base.bus_waits == 0) continue;  // no wait on the bus
    ASSERT_EQ(base.rc, 0u) << c.name;
    ASSERT_TRUE(problems.empty()) << c.name << ": " << problems.front();
    ASSERT_TRUE(kExpected.count(c.name)) << c.name << " waits on the bus: add its codes";
    seen.insert(c.name);
    const Expect& want = kExpected.at(c.name);
    for (uint64_t k = 1; k <= base.bus_waits; ++k) {
      for (Way way : {Way::kOnce, Way::kNoReopen, Way::kForGood}) {
        SCOPED_TRACE(std::string(c.name) + ": lost at wait " + std::to_string(k) + " of " +
                     std::to_string(base.bus_waits) + ", " + WayName(way));
        problems.clear();
        const Outcome r = RunCase(c, k, way, &problems);
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
        switch (way) {
          case Way::kOnce:
            // One reopen, then the answer that was on its way.
            EXPECT_EQ(r.rc, 0u) << std::hex << r.rc;
            EXPECT_EQ(r.opens, base.opens + 1);
            EXPECT_EQ(r.bus_waits, base.bus_waits + 1);
            break;
          case Way::kNoReopen:
            EXPECT_EQ(r.rc, want.no_reopen) << std::hex << r.rc;
            EXPECT_EQ(r.bus_waits, k);  // the call ends at the failed reopen
            break;
          case Way::kForGood:
            EXPECT_EQ(r.rc, want.for_good) << std::hex << r.rc;
            break;
        }
      }
    }
  }
  EXPECT_EQ(seen.size(), kExpected.size()) << "an export of the table no longer waits on the bus";
  EXPECT_EQ(ProcessFds(), fds_before) << "a descriptor outlived its run";
}

}  // namespace
}  // namespace vrl::reliability
