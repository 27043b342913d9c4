// A partition at each point of the management channel's exchanges, in fake
// time: the station goes silent after the n-th request. Each call must end
// with VRLERR_KESHCTRL_SOCKET after exactly the time-out of the receive that
// waited (60 s for an answer header, 10 s for the rest of an answer), send
// nothing after the silent request, and leave no socket or file open; the
// next call, over a healed link, succeeds. partition_test shows one of these
// on a real link in real time.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "VRLKESHCtrl.h"
#include "frame/call_frame.h"
#include "testing/fake_platform.h"
#include "testing/log_recorder.h"
#include "testing/recording_station.h"

namespace vrl::testing {
namespace {

using transfer::RecordingStation;
using transfer::StationAnswer;

constexpr const char* kIp = "10.201.0.2";
constexpr uint32_t kBlock = 7900;
constexpr uint64_t kHeaderWaitMs = 60000;
constexpr uint64_t kParamWaitMs = 10000;

class PartitionSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDefaultServicesForTesting(&log_, &host_, nullptr);
    // Three blocks and a short last one: start, blocks 0..3, finish.
    dll_.Write("src/Release/NETUCA.DLL", Content(3 * kBlock + 100));
    folder_ = dll_.Path("src");
  }
  void TearDown() override { SetDefaultServicesForTesting(nullptr, nullptr, nullptr); }

  static std::string Content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 7900);
    return s;
  }

  // A station that answers every request until the `silent_at`-th (from 0),
  // which it receives and never answers.
  RecordingStation SilentAt(size_t silent_at) {
    RecordingStation station([silent_at](const transfer::ReceivedFrame&, size_t index) {
      return index == silent_at ? StationAnswer::Silent() : StationAnswer();
    });
    host_.AddPeer(station.Script(), kIp, 20184);
    return station;
  }

  // The call ended after one time-out of `wait_ms` and released everything.
  void ExpectEndedAfter(uint64_t wait_ms) {
    EXPECT_EQ(host_.WaitedMs(), wait_ms) << "the clock moved by more than one time-out";
    EXPECT_EQ(host_.LastWaitMs(), wait_ms);
    EXPECT_EQ(host_.OpenHandles(), 0u);
    EXPECT_EQ(host_.BlockedRecvs(), 0u);
  }

  FakePlatform host_;
  LogRecorder log_;
  TempDir dll_;
  std::string folder_;
};

// SendUCA's requests: 0 status 7, 1 start, 2..5 blocks 0..3, 6 finish, 7 status 3.
TEST_F(PartitionSeamTest, OfflineLoadEndsAfterTheAnswerTimeOutWhereverTheLinkGoesSilent) {
  const struct {
    const char* where;  // the request that gets no answer
    size_t silent_at;
  } kCases[] = {
      {"the change to offline load", 0},
      {"the start request", 1},
      {"after the start: block 0", 2},
      {"after block 1: block 2", 4},
      {"before the finish: the finish request", 6},
      {"the change back to sleep", 7},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.where);
    FakePlatform fresh;
    SetDefaultServicesForTesting(&log_, &fresh, nullptr);
    RecordingStation station([&c](const transfer::ReceivedFrame&, size_t index) {
      return index == c.silent_at ? StationAnswer::Silent() : StationAnswer();
    });
    fresh.AddPeer(station.Script(), kIp, 20184);
    EXPECT_EQ(VRLKESHSendUCA("PJT", "FCS0101", "NETUCA", folder_.c_str(), kIp, 1, 1),
              VRLERR_KESHCTRL_SOCKET);
    EXPECT_EQ(station.frames().size(), c.silent_at + 1) << "something was sent after the silence";
    EXPECT_EQ(fresh.WaitedMs(), kHeaderWaitMs);
    EXPECT_EQ(fresh.OpenHandles(), 0u) << "socket or DLL left open";
    EXPECT_EQ(fresh.BlockedRecvs(), 0u);

    // Healed: the same call goes through and the station has the file.
    RecordingStation healed;
    fresh.AddPeer(healed.Script(), kIp, 20184);
    ASSERT_EQ(VRLKESHSendUCA("PJT", "FCS0101", "NETUCA", folder_.c_str(), kIp, 1, 1), 0u);
    ASSERT_EQ(healed.files().size(), 1u);
    EXPECT_EQ(healed.files()[0].substr(0, 3 * kBlock + 100), Content(3 * kBlock + 100));
    EXPECT_EQ(healed.statuses(), (std::vector<uint16_t>{7, 3}));
    EXPECT_EQ(fresh.OpenHandles(), 0u);
    SetDefaultServicesForTesting(&log_, &host_, nullptr);
  }
}

TEST_F(PartitionSeamTest, OnlineLoadEndsAfterTheAnswerTimeOutBeforeTheBusIsTouched) {
  // 0 status 8, 1 start, 2..5 blocks, 6 finish: silent mid-transfer.
  RecordingStation station = SilentAt(3);
  EXPECT_EQ(VRLKESHOnlineLoadUCA("PJT", "FCS0101", "NETUCA", folder_.c_str(), kIp, 1, 1),
            VRLERR_KESHCTRL_SOCKET);
  EXPECT_EQ(station.frames().size(), 4u);
  EXPECT_EQ(station.statuses(), std::vector<uint16_t>{8}) << "nothing sets the status back";
  ExpectEndedAfter(kHeaderWaitMs);
}

TEST_F(PartitionSeamTest, StatusAndStartStopEndAfterTheTimeOutOfTheReceiveThatWaited) {
  // A request the station takes and never answers: 60 s for the header.
  const struct {
    const char* what;
    std::function<VRLRESULT()> call;
  } kCalls[] = {
      {"status read",
       [] {
         uint16_t s;
         return VRLGetKESHMngStatus("PJT", "FCS0101", kIp, 1, 1, &s);
       }},
      {"status change", [] { return VRLKESHSetKESHMngStatus(kIp, 7); }},
      {"start over TCP", [] { return VRLStartKESHbySocket("PJT", "FCS0101", kIp, 1, 1); }},
      {"stop over TCP", [] { return VRLStopKESHbySocket("PJT", "FCS0101", kIp, 1, 1); }},
  };
  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.what);
    FakePlatform fresh;
    SetDefaultServicesForTesting(&log_, &fresh, nullptr);
    RecordingStation station(
        [](const transfer::ReceivedFrame&, size_t) { return StationAnswer::Silent(); });
    fresh.AddPeer(station.Script(), kIp, 20184);
    EXPECT_EQ(c.call(), VRLERR_KESHCTRL_SOCKET);
    EXPECT_EQ(fresh.WaitedMs(), kHeaderWaitMs);
    EXPECT_EQ(fresh.OpenHandles(), 0u);

    RecordingStation healed;
    fresh.AddPeer(healed.Script(), kIp, 20184);
    EXPECT_EQ(c.call(), 0u);
    EXPECT_EQ(fresh.OpenHandles(), 0u);
    SetDefaultServicesForTesting(&log_, &host_, nullptr);
  }
}

TEST_F(PartitionSeamTest, StatusReadCutBetweenHeaderAndParameterEndsAfterTenSeconds) {
  // Once the whole request is in (92 + 18 bytes, in however many sends), the
  // answer's header arrives; its 18 parameter bytes never do.
  auto received = std::make_shared<size_t>(0);
  PeerScript script;
  script.OnSend([received](const Bytes& chunk, PeerScript& s) {
    *received += chunk.size();
    if (*received != 92 + 18) return;
    Bytes header(92, 0);
    PutU32LE(header.data() + 0, 0x58962156);  // u32Mark
    PutU32LE(header.data() + 68, 0x100);      // u32Command
    PutU32LE(header.data() + 84, 18);         // u32ParamSize
    s.Data(std::move(header));
  });
  host_.AddPeer(std::move(script), kIp, 20184);
  uint16_t status = 0;
  EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", kIp, 1, 1, &status), VRLERR_KESHCTRL_SOCKET);
  ExpectEndedAfter(kParamWaitMs);

  RecordingStation healed;
  host_.AddPeer(healed.Script(), kIp, 20184);
  EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", kIp, 1, 1, &status), 0u);
  EXPECT_EQ(host_.OpenHandles(), 0u);
}

}  // namespace
}  // namespace vrl::testing
