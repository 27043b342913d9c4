// The five offline-load exports against the simulator over loopback, end to
// end: the files stored at the station compared with their sources, the
// status bracket as the station saw it, the failure rows that matter, and the
// simulator's own refusals (names, block order, interrupted transfers).
// Each test has its own address in 127.40.0.0/16.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "VRLKESHCtrl.h"
#include "frame/call_frame.h"
#include "mngchannel/mng_frame.h"
#include "mngchannel/timeout_socket.h"
#include "sim/station/file_service.h"
#include "testing/fake_platform.h"
#include "testing/log_recorder.h"
#include "tests/integration/sim_fixture.h"
#include "wire/file_requests.h"

namespace vrl::testing {
namespace {

using sim::RequestRecord;
using namespace vrl::transfer;

// The fixed seed gives the same bytes on every run. Each draw fills four bytes, lowest first, and
// the inner bound cuts the last draw short: 7901 bytes take 1976 draws, the last giving one byte.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = gen();
    for (size_t k = 0; k < 4 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// A file that cannot be opened reads as an empty string, the same as an empty file; Exists() tells
// the two apart.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// One simulated station with its file stores in a temporary data folder.
class Station {
 public:
  // The station starts in status 4, which is neither the 7 nor the 3 the exports set, so both
  // changes can be seen in Status() and in the journal.
  explicit Station(const std::string& ip, sim::FaultSet faults = {}) : ip_(ip) {
    sim::StationConfig c = TestStation(ip);
    c.faults = faults;
    c.mng_status = 4;
    sim::SimulatorOptions options;
    options.data_dir = data_.path();
    sim_ = std::make_unique<InProcessSim>(PlantOf({c}), options);
  }
  const char* ip() const { return ip_.c_str(); }
  // Stores lie at <data folder>/<project>/<station>/<store>; the project and name here are the
  // defaults of TestStation().
  std::string Store(const char* folder) const { return data_.path() + "/PJT/FCS0101/" + folder; }
  std::string Stored(const char* folder, const std::string& name) const {
    return ReadFile(Store(folder) + "/" + name);
  }
  sim::FileStores& stores() { return *sim_->station().FindExt<sim::StationFiles>()->stores; }
  // The simulator runs on its own thread and shares this state, so the status is read under the
  // station's mutex.
  uint16_t Status() {
    std::lock_guard<std::mutex> lock(sim_->station().state().mu);
    return sim_->station().state().mng_status;
  }
  // The journal in short: "S7" for a change to status 7, "start@7 NAME",
  // "data@7 NAME", "finish@7 NAME", "delete@7 NAME" with the status in force
  // and, when refused, "=0x..." with the result.
  std::vector<std::string> Journal() {
    // Built anew from the whole request list at each call, so it also holds what earlier transfers
    // of the same test left. Tests therefore compare the tail, or what follows a size noted
    // before.
    std::vector<std::string> out;
    for (const RequestRecord& r : stores().Requests()) {
      std::string line;
      // For a status change, kind holds the new status; for the file commands the line uses
      // mng_status, the status in force at the time.
      if (r.command == 0x101) {
        line = "S" + std::to_string(r.kind);
      } else {
        const char* what = r.command == 0x210   ? "start"
                           : r.command == 0x211 ? "data"
                           : r.command == 0x212 ? "finish"
                                                : "delete";
        line = std::string(what) + "@" + std::to_string(r.mng_status) + " " + r.name;
      }
      if (r.result != 0) line += Format("=0x%X", r.result);
      out.push_back(line);
    }
    return out;
  }
  InProcessSim& sim() { return *sim_; }

 private:
  std::string ip_;
  // Declared before sim_ so that it is destroyed after it: the simulator stops before its data
  // folder goes away.
  TempDir data_;
  std::unique_ptr<InProcessSim> sim_;
};

class TransferExports : public ::testing::Test {
 protected:
  // The exports take their services from process-wide defaults, so the recorder has to be in place
  // before a test calls one. TearDown() takes it out while log_ still exists, as members are
  // destroyed after it.
  void SetUp() override { SetDefaultServicesForTesting(&log_, nullptr, nullptr); }
  void TearDown() override { SetDefaultServicesForTesting(nullptr, nullptr, nullptr); }

  TempDir src_;
  LogRecorder log_;
};

TEST_F(TransferExports, SendUCAStoresEveryFileByteForByteInsideTheBracket) {
  Station st("127.40.1.1");
  // The sizes sit around the 7900-byte block: no data, exactly one full block, one byte into a
  // second block, and 64 MiB, which is 67108864 bytes or 8495 blocks.
  const struct {
    const char* prog;
    size_t size;
  } kCases[] = {{"EMPTY", 0}, {"ONEBLK", 7900}, {"ONEMORE", 7901}, {"BIG", 64u << 20}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.prog);
    // The seed follows the size, so each program gets different contents and a file stored under
    // the wrong name would not compare equal.
    const std::string data = RandomBytes(c.size, static_cast<uint32_t>(c.size + 1));
    src_.Write(std::string("proj/Release/") + c.prog + ".DLL", data);
    size_t before = st.Journal().size();
    ASSERT_EQ(VRLKESHSendUCA("PJT", "FCS0101", c.prog, src_.Path("proj").c_str(), st.ip(), 1, 1),
              0u);
    // Compared inside EXPECT_TRUE, so a mismatch in the 64 MiB case does not print both strings.
    EXPECT_TRUE(st.Stored("uca", std::string(c.prog) + ".DLL") == data);
    EXPECT_EQ(st.Status(), VRLKESHMNG_SLEEP_STATUS);
    std::vector<std::string> j = st.Journal();
    // Drops the entries of the earlier cases, which went to the same station.
    std::vector<std::string> mine(j.begin() + static_cast<ptrdiff_t>(before), j.end());
    const std::string name = std::string(c.prog) + ".DLL";
    // The journal holds a single data entry per file whatever the number of blocks: the empty file
    // and the one of 8495 blocks both give these five lines.
    EXPECT_EQ(mine, (std::vector<std::string>{"S7", "start@7 " + name, "data@7 " + name,
                                              "finish@7 " + name, "S3"}));
  }
  EXPECT_TRUE(st.sim().WaitIdle());
}

TEST_F(TransferExports, SendDBSendsBothFilesAndStopsAtAMissingOne) {
  Station st("127.40.1.2");
  // 20000 bytes make three blocks, the last holding 4200 bytes; the 3-byte file fits in one.
  const std::string l = RandomBytes(20000, 1), a = RandomBytes(3, 2);
  src_.Write("db/SFDATA.L", l);
  src_.Write("db/sfdata.a", a);  // found whatever its letter case
  ASSERT_EQ(VRLKESHSendDB("PJT", "FCS0101", src_.Path("db").c_str(), st.ip(), 1, 1), 0u);
  EXPECT_EQ(st.Stored("database", "SFDATA.L"), l);
  EXPECT_EQ(st.Stored("database", "SFDATA.A"), a);
  EXPECT_EQ(st.Status(), VRLKESHMNG_SLEEP_STATUS);

  // "SFDATA.A" missing after "SFDATA.L" went through: its own code, offline
  // load stays, the new "SFDATA.L" is kept and the old "SFDATA.A" too.
  src_.Write("db2/SFDATA.L", "new L");
  // The files go one after the other, so the first is already finished at the station when the
  // second turns out to be missing, and it is not taken back.
  EXPECT_EQ(VRLKESHSendDB("PJT", "FCS0101", src_.Path("db2").c_str(), st.ip(), 1, 1),
            VRLERR_KESHCTRL_SENDDB);
  EXPECT_EQ(st.Stored("database", "SFDATA.L"), "new L");
  EXPECT_EQ(st.Stored("database", "SFDATA.A"), a);
  EXPECT_EQ(st.Status(), VRLKESHMNG_OFFLD_STATUS);
  std::vector<std::string> j = st.Journal();
  EXPECT_EQ(j.back(), "finish@7 SFDATA.L");
  // The last four entries are S7, start, data and finish of SFDATA.L. With S7 at this place and
  // the finish last, no S3 was sent after the failure.
  EXPECT_EQ(j[j.size() - 4], "S7");
}

TEST_F(TransferExports, SendUCAWithoutItsDllLeavesOfflineLoad) {
  Station st("127.40.1.3");
  // The folder exists but holds no DLL. The status change comes before the file is looked for, so
  // the journal shows S7 and no start.
  src_.MakeDir("proj/Release");
  EXPECT_EQ(VRLKESHSendUCA("PJT", "FCS0101", "NONE", src_.Path("proj").c_str(), st.ip(), 1, 1),
            VRLERR_KESHCTRL_FILE);
  EXPECT_EQ(st.Status(), VRLKESHMNG_OFFLD_STATUS);
  EXPECT_EQ(st.Journal(), std::vector<std::string>{"S7"});
}

TEST_F(TransferExports, SendSystemSkipsSubfoldersAndAlwaysEndsInSleep) {
  Station st("127.40.1.4");
  src_.Write("sys/SIM/A.TXT", "a");
  src_.MakeDir("sys/SIM/B_DIR");
  src_.Write("sys/SIM/B_DIR/INNER.TXT", "inner");
  // 9000 bytes need a second block, so a file of more than one block follows the skipped folder in
  // the listing.
  src_.Write("sys/SIM/C.TXT", RandomBytes(9000, 3));
  ASSERT_EQ(VRLKESHSendSystem("PJT", "FCS0101", src_.Path("sys").c_str(), st.ip(), 1, 1), 0u);
  EXPECT_EQ(st.Stored("system", "A.TXT"), "a");
  EXPECT_EQ(st.Stored("system", "C.TXT"), src_.Read("sys/SIM/C.TXT"));
  EXPECT_FALSE(Exists(st.Store("system") + "/B_DIR"));
  EXPECT_FALSE(Exists(st.Store("system") + "/INNER.TXT"));
  EXPECT_EQ(st.Status(), VRLKESHMNG_SLEEP_STATUS);

  // Without a SIM folder the call fails, but the bracket is still closed with S3, unlike SendUCA
  // and SendDB, which leave the station in status 7 when a local file is missing.
  src_.MakeDir("nosim");
  EXPECT_EQ(VRLKESHSendSystem("PJT", "FCS0101", src_.Path("nosim").c_str(), st.ip(), 1, 1),
            VRLERR_KESHCTRL_CONNECT);
  EXPECT_EQ(st.Status(), VRLKESHMNG_SLEEP_STATUS);
  std::vector<std::string> j = st.Journal();
  EXPECT_EQ(std::vector<std::string>(j.end() - 2, j.end()), (std::vector<std::string>{"S7", "S3"}));
}

TEST_F(TransferExports, DeleteSystemFileGoesOnWhenTheStationHasNoSuchFile) {
  Station st("127.40.1.5");
  src_.Write("sys/SIM/A.TXT", "a");
  src_.Write("sys/SIM/B.TXT", "b");
  src_.Write("sys/SIM/C.TXT", "c");
  ASSERT_EQ(VRLKESHSendSystem("PJT", "FCS0101", src_.Path("sys").c_str(), st.ip(), 1, 1), 0u);
  // The station lacks B.TXT; the local listing has Z.TXT last.
  ::unlink((st.Store("system") + "/B.TXT").c_str());
  // Together these cover both differences: Z.TXT is in the local folder but not at the station,
  // KEEP.TXT is at the station but not in the local folder.
  src_.Write("sys/SIM/Z.TXT", "z");
  std::ofstream(st.Store("system") + "/KEEP.TXT") << "not in the listing";

  ASSERT_EQ(VRLKESHDeleteSystemFile("PJT", "FCS0101", src_.Path("sys").c_str(), st.ip(), 1, 1), 0u);
  // The deletions follow the local listing, so a file the station alone has is never named in a
  // request and stays.
  EXPECT_EQ(sim::FileStores::ListFolder(st.Store("system")).size(), 1u);  // KEEP.TXT
  EXPECT_EQ(st.Status(), VRLKESHMNG_SLEEP_STATUS);
  std::vector<std::string> j = st.Journal();
  const std::string nf = Format("=0x%X", sim::kFsNotFound);
  // The two "not found" answers neither stop the loop nor change the return value of 0: C.TXT is
  // still deleted after B.TXT was refused.
  EXPECT_EQ(std::vector<std::string>(j.end() - 6, j.end()),
            (std::vector<std::string>{"S7", "delete@7 A.TXT", "delete@7 B.TXT" + nf,
                                      "delete@7 C.TXT", "delete@7 Z.TXT" + nf, "S3"}));
}

TEST_F(TransferExports, CleanDBEmptiesTheThreeStores) {
  Station st("127.40.1.6");
  src_.Write("proj/Release/P.DLL", "p");
  src_.Write("db/SFDATA.L", "l");
  src_.Write("db/SFDATA.A", "a");
  src_.Write("sys/SIM/S.TXT", "s");
  ASSERT_EQ(VRLKESHSendUCA("PJT", "FCS0101", "P", src_.Path("proj").c_str(), st.ip(), 1, 1), 0u);
  ASSERT_EQ(VRLKESHSendDB("PJT", "FCS0101", src_.Path("db").c_str(), st.ip(), 1, 1), 0u);
  ASSERT_EQ(VRLKESHSendSystem("PJT", "FCS0101", src_.Path("sys").c_str(), st.ip(), 1, 1), 0u);
  ASSERT_EQ(VRLKESHCleanDB("PJT", "FCS0101", st.ip(), 1, 1), 0u);
  // Each store was given at least one file above, so an empty folder here comes from the cleaning
  // and not from a store that was never filled.
  for (const char* store : {"uca", "database", "system"}) {
    EXPECT_TRUE(sim::FileStores::ListFolder(st.Store(store)).empty()) << store;
  }
  std::vector<std::string> j = st.Journal();
  // Cleaning a store is a delete request with an empty name, hence the space at the end of these
  // entries; there is one for each store.
  EXPECT_EQ(std::vector<std::string>(j.end() - 5, j.end()),
            (std::vector<std::string>{"S7", "delete@7 ", "delete@7 ", "delete@7 ", "S3"}));
}

TEST_F(TransferExports, CleanDBRefusedThreeTimesStillEndsInSleep) {
  // Every answer carries u32Return 1: the status changes do not look at it,
  // the cleanings do.
  sim::FaultSet faults;
  faults.Add(sim::Fault::kReturnFailure);
  Station st("127.40.1.7", faults);
  // The export returns 0 although each cleaning is refused, so the refusals show in the log alone,
  // and the test counts them there.
  EXPECT_EQ(VRLKESHCleanDB("PJT", "FCS0101", st.ip(), 1, 1), 0u);
  EXPECT_EQ(st.Status(), VRLKESHMNG_SLEEP_STATUS);
  size_t cleaning_reports = 0;
  for (const LogCall& c : log_.reports()) {
    // The comparison adds 1 or 0. The kind is checked as well as the text, so the same wording
    // reported in another way is not counted.
    cleaning_reports += c.kind == LogCall::kEvent &&
                        c.text.starts_with("VRLKESHCleanDB() error. KESHCleanDirectory(");
  }
  EXPECT_EQ(cleaning_reports, 3u);
}

// A raw client: frames straight from the encoders, for what no well-behaved
// library sends.
class RawClient {
 public:
  // These are EXPECT because a constructor cannot use ASSERT, which returns from the function on
  // failure.
  explicit RawClient(const char* ip) : socket_(Platform::Default()) {
    EXPECT_TRUE(socket_.Create());
    EXPECT_TRUE(socket_.Connect(ip));
  }
  // Sends one request and returns the answer's verdict: u32Return for data
  // blocks, the result field otherwise.
  uint32_t Request(uint32_t command, const Bytes& param) {
    // Room for the header comes first and the parameters are appended after it. The header carries
    // param.size(), so the announced length agrees with what is sent.
    Bytes frame(mng::kMngHeaderSize);
    mng::EncodeHeader(mng::RequestHeader("0.0.0.0", command, static_cast<uint32_t>(param.size())),
                      frame.data());
    frame.insert(frame.end(), param.begin(), param.end());
    EXPECT_EQ(socket_.Send(frame.data(), frame.size()), static_cast<int>(frame.size()));
    LogRecorder log;
    mng::MngFrameHeader h;
    Bytes answer;
    EXPECT_EQ(mng::WaitForReceiveFrame(log, socket_, &h, &answer, static_cast<int32_t>(command)),
              0u);
    if (command == 0x211) return h.u32Return;
    // Starts at a value that is not 0, so a result that was never filled in cannot pass for
    // success.
    uint32_t result = 0xFFFFFFFF;
    // The result field lies at a different offset in each parameter layout. Commands other than
    // start and finish are read as a delete, so a new command needs its own case here.
    size_t off = command == 0x210   ? start_off::u32Result
                 : command == 0x212 ? finish_off::u32Result
                                    : delete_off::u32Result;
    ReadAnswerResult(answer, off, &result);
    return result;
  }
  int fd() const { return socket_.fd(); }

 private:
  mng::CTimeOutSocket socket_;
};

// The encoder is given an empty name and the raw bytes are copied over the start of the block
// afterwards, so a bad name reaches the station as written. The copy stops at the field's size; a
// longer name would run into the fields behind it.
Bytes Start(const std::string& raw_name, uint32_t kind, uint32_t size) {
  Bytes p(kStartParamSize);
  EncodeFileStart({"", kind, size, BlockCount(size), 0}, p.data());
  std::memcpy(p.data(), raw_name.data(), std::min(raw_name.size(), kNameFieldSize));
  return p;
}
// Cuts block `index` out of the whole file: index 1 starts at byte 7900. What the file does not
// fill stays zero, and the block size sent is kBlockSize even for a short last block. An index
// past the end gives a block of zeros.
Bytes Block(const std::string& name, uint32_t kind, const std::string& file, uint32_t index) {
  Bytes p(kDataParamSize);
  uint8_t block[kBlockSize] = {};
  size_t off = static_cast<size_t>(index) * kBlockSize;
  if (off < file.size())
    std::memcpy(block, file.data() + off, std::min<size_t>(kBlockSize, file.size() - off));
  uint32_t size = static_cast<uint32_t>(file.size());
  EncodeFileData({name, kind, size, BlockCount(size), index, kBlockSize, 0}, block, p.data());
  return p;
}
// The block count comes from the size in the same way as in Start() and Block(), so the three
// requests agree as long as the caller gives them the same size.
Bytes Finish(const std::string& name, uint32_t kind, uint32_t size) {
  Bytes p(kFinishParamSize);
  FileFinish f;
  f.name = name;
  f.kind = kind;
  f.size = size;
  f.block_count = BlockCount(size);
  EncodeFileFinish(f, p.data());
  return p;
}

TEST_F(TransferExports, SimulatorRefusesBadNamesAndBlockOrderAndKeepsItsStore) {
  Station st("127.40.2.1");
  // Puts a file under the very name the refused transfer uses later, so that the test can see
  // whether it was touched.
  src_.Write("sys/SIM/x", "old x");
  ASSERT_EQ(VRLKESHSendSystem("PJT", "FCS0101", src_.Path("sys").c_str(), st.ip(), 1, 1), 0u);
  const std::vector<sim::StoredFile> before = sim::FileStores::ListFolder(st.Store("system"));

  RawClient client(st.ip());
  // A name that climbs out of the store, one with a separator in it, and one of 100 letters. Each
  // is tried in a start and in a delete.
  for (const std::string& bad : {std::string("../x"), std::string("a/b"), std::string(100, 'n')}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(client.Request(0x210, Start(bad, 0x102, 5)), sim::kFsBadName);
    Bytes del(kDeleteParamSize);
    EncodeFileDelete({0x102, "", 0}, del.data());
    // The same overwriting as in Start(), but in a delete request the name lies 4 bytes in.
    std::memcpy(del.data() + 4, bad.data(), std::min(bad.size(), kNameFieldSize));
    EXPECT_EQ(client.Request(0x220, del), sim::kFsBadName);
  }
  const std::string file = RandomBytes(3 * 7900, 4);
  // This start is accepted and announces three blocks, which makes the two requests after it wrong
  // by their order alone.
  ASSERT_EQ(client.Request(0x210, Start("x", 0x102, 3 * 7900)), 0u);
  EXPECT_EQ(client.Request(0x211, Block("x", 0x102, file, 1)), sim::kFsSequence);  // 0 skipped
  // The finish is refused too, since block 0 was never stored and the transfer is not complete.
  EXPECT_EQ(client.Request(0x212, Finish("x", 0x102, 3 * 7900)), sim::kFsSequence);

  EXPECT_EQ(st.Stored("system", "x"), "old x");
  const std::vector<sim::StoredFile> after = sim::FileStores::ListFolder(st.Store("system"));
  ASSERT_EQ(after.size(), before.size());
  EXPECT_FALSE(Exists(st.Store("system") + "/../x"));
  EXPECT_FALSE(Exists(st.Store("system") + "/a"));
  // The client is still connected here, so the partial file went away because of the refusal and
  // not because the connection closed.
  EXPECT_TRUE(sim::FileStores::ListFolder(st.Store("incoming")).empty());
}

TEST_F(TransferExports, KilledClientLeavesTheEarlierFileIntact) {
  Station st("127.40.2.2");
  src_.Write("proj/Release/P.DLL", "earlier version");
  ASSERT_EQ(VRLKESHSendUCA("PJT", "FCS0101", "P", src_.Path("proj").c_str(), st.ip(), 1, 1), 0u);

  // The frames of a 40-block transfer, built before the fork: the child only
  // connects, writes and reads.
  const std::string file = RandomBytes(40 * 7900, 5);
  // The start announces all 40 blocks, but only the first 20 are built and sent, so the transfer
  // stops halfway.
  const uint32_t size = static_cast<uint32_t>(file.size());
  std::vector<Bytes> frames;
  auto frame = [](uint32_t cmd, const Bytes& p) {
    Bytes f(mng::kMngHeaderSize);
    mng::EncodeHeader(mng::RequestHeader("0.0.0.0", cmd, static_cast<uint32_t>(p.size())),
                      f.data());
    f.insert(f.end(), p.begin(), p.end());
    return f;
  };
  frames.push_back(frame(0x210, Start("P.DLL", 0x100, size)));
  for (uint32_t i = 0; i < 20; ++i) frames.push_back(frame(0x211, Block("P.DLL", 0x100, file, i)));
  const std::string ip = st.ip();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The simulator's threads do not exist in the child, and a lock one of them held at the fork
  // would stay locked there. The child therefore allocates nothing and uses data prepared before
  // the fork.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(20184);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    // _exit() ends the child without running the test program's exit handlers. The codes 1, 2 and
    // 3 stand for a failed connect, write and read.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
    for (const Bytes& f : frames) {
      if (::write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) ::_exit(2);
      // The answer: the request's layout, or a data block's first 124 bytes.
      size_t param = f.size() - mng::kMngHeaderSize;
      // The answer to a data block does not send the block back, so it is shorter than the
      // request; waiting for the full size would block for ever.
      size_t want = mng::kMngHeaderSize + (param == kDataParamSize ? data_off::data : param);
      static uint8_t buf[16384];
      size_t got = 0;
      while (got < want) {
        // Reads no more than what is left of this answer, as TCP may deliver it in pieces; the
        // loop goes on until all of it has arrived.
        ssize_t n = ::read(fd, buf, sizeof buf < want - got ? sizeof buf : want - got);
        if (n <= 0) ::_exit(3);
        got += static_cast<size_t>(n);
      }
    }
    // Sent after the answer to the last block has been read, so the parent knows that the station
    // has handled all 20.
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    ::pause();  // killed here, in the middle of the transfer
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own write end. If the child exits early, no writer is left and
  // read() returns 0, which fails the test instead of hanging it.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // Makes sure that a partial file exists before the kill; otherwise the empty folder checked
  // below would prove nothing.
  ASSERT_TRUE(WaitFor([&] { return !sim::FileStores::ListFolder(st.Store("incoming")).empty(); }));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The kernel closes the killed child's socket, but the simulator notices that on its own thread.
  // The checks below have to wait until it has dropped the connection.
  EXPECT_TRUE(st.sim().WaitIdle());
  EXPECT_EQ(st.Stored("uca", "P.DLL"), "earlier version");
  EXPECT_TRUE(sim::FileStores::ListFolder(st.Store("incoming")).empty());
  std::vector<std::string> j = st.Journal();
  // The status is 3 because SendUCA ended in sleep and the raw frames never change it.
  EXPECT_EQ(j.back(), "data@3 P.DLL");  // 20 blocks, then nothing: no finish
}

// What users run to see what their tool sent, against the folders the
// running simulator wrote.
TEST_F(TransferExports, KeshsimListsTheStoresAndTheRequests) {
  Station st("127.40.2.3");
  src_.Write("proj/Release/LISTED.DLL", RandomBytes(12345, 6));
  ASSERT_EQ(VRLKESHSendUCA("PJT", "FCS0101", "LISTED", src_.Path("proj").c_str(), st.ip(), 1, 1),
            0u);
  src_.Write("plant.toml", PlantText({TestStation(st.ip())}));
  // The three ".." climb from uca over FCS0101 and PJT back to the data folder. The path resolves
  // because the send above has created the uca folder.
  const std::string data_dir = st.Store("uca") + "/../../..";
  // Runs keshsim as a separate command while the simulator is still up. A nonzero exit status
  // fails the test, and if the command cannot be started the empty output fails the searches.
  auto run = [&](const char* what) {
    std::string cmd = KeshsimPath() + " " + what + " --plant " + src_.Path("plant.toml") +
                      " --data-dir " + data_dir + " --station FCS0101";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      EXPECT_EQ(::pclose(p), 0);
    }
    return out;
  };
  std::string stores = run("--list-stores");
  EXPECT_NE(stores.find("PJT/FCS0101"), std::string::npos) << stores;
  EXPECT_NE(stores.find("LISTED.DLL"), std::string::npos) << stores;
  EXPECT_NE(stores.find("12345"), std::string::npos) << stores;
  std::string requests = run("--list-requests");
  // 4 is the status the Station constructor sets, so this is the first change the journal can
  // hold.
  EXPECT_NE(requests.find("status 4 -> 7"), std::string::npos) << requests;
  EXPECT_NE(requests.find("file-finish uca/LISTED.DLL size 12345 (status 7)"), std::string::npos)
      << requests;
  EXPECT_NE(requests.find("status 7 -> 3"), std::string::npos) << requests;
}

}  // namespace
}  // namespace vrl::testing
