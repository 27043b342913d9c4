// The five offline-load bodies against a recording station: the status
// bracket, the files sent, where each failure leaves the status, and the
// codes and reports of the failure rows.
#include "transfer/offline_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "VRLKESHCtrl.h"
#include "testing/fake_platform.h"
#include "testing/log_recorder.h"
#include "testing/recording_station.h"

namespace vrl::transfer {
namespace {

using Op = FakePlatform::Op;
// Both the address the fake station is queued under and the address handed to the exports, so a
// connection to anywhere else finds no peer. The expected report texts are built from it too.
constexpr const char* kIp = "127.40.0.1";

// Fixture for one station per export call: a test queues a station with Station(), runs an export
// through services(), then reads the recorded frames from station_ and the log calls from log_.
// Files come from dir_, and TearDown checks that the connection was given back.
class OfflineLoadTest : public ::testing::Test {
 protected:
  // Queues the station the next export connects to.
  void Station(RecordingStation::Judge judge = nullptr) {
    // Assigning a new recorder drops the frames of the previous station, so the checks after the
    // next export see that export alone. log_ is not reset here: a test that reads its first or
    // last event or its error codes clears it first where earlier calls would get in the way.
    station_ = RecordingStation(std::move(judge));
    host_.AddPeer(station_.Script(), kIp, 20184);
  }
  // One Services value serves several exports in a test. Its log calls land in log_ and its
  // connections go through host_, so clearing log_ or queuing another station takes effect without
  // building it again.
  Services services() { return Services{log_, host_, BusDriver::Default()}; }
  // Names of the files sent, in order.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& f : station_.frames()) {
      // 0x210 is the request that starts a file, sent before its data. A file whose start the
      // station refuses is therefore counted as sent as well.
      if (f.header.u32Command == 0x210) {
        FileStart s;
        DecodeFileStart(f.param.data(), f.param.size(), &s);
        out.push_back(s.name);
      }
    }
    return out;
  }
  std::vector<std::string> Deleted() const {
    std::vector<std::string> out;
    for (const auto& f : station_.frames()) {
      // The parameter of a delete request begins with the 32-bit kind, so the name field starts at
      // offset 4. A cleaning uses the same command with an empty name and would appear here as an
      // empty string.
      if (f.header.u32Command == 0x220) out.push_back(GetText(f.param.data() + 4, 100));
    }
    return out;
  }
  // Codes handed to the error service, in order.
  std::vector<uint32_t> ErrorCodes() const {
    std::vector<uint32_t> out;
    // One failure leaves several log calls, of which the kSetError call carries the code to the
    // error service. Filtering on it gives one entry per report.
    for (const auto& c : log_.reports())
      if (c.kind == LogCall::kSetError) out.push_back(c.code);
    return out;
  }
  bool HasEvent(const std::string& text) const {
    // The whole text must match, not a part of it, so punctuation and spacing in the expected
    // strings count.
    for (const auto& e : log_.events())
      if (e == text) return true;
    return false;
  }
  // Runs after each test of the fixture, failures included: no handle may stay open, and no
  // receive may have waited for an answer that the station was not going to send.
  void TearDown() override {
    EXPECT_EQ(host_.OpenHandles(), 0u);
    EXPECT_EQ(host_.BlockedRecvs(), 0u);
  }

  // Google Test builds a new fixture for each test, so files, queued stations and log entries do
  // not carry over between tests. Within one test they add up, which is why the order of the
  // writes below matters.
  TempDir dir_;
  FakePlatform host_;
  LogRecorder log_;
  RecordingStation station_;
};

// Answers the n-th status change (1-based) with `answer`.
RecordingStation::Judge FailStatusChange(int n, StationAnswer answer) {
  // The counter is shared because the lambda captures by value and its call operator is const:
  // copies of the judge go on with the same count, and the count can still change.
  auto count = std::make_shared<int>(0);
  return [=](const ReceivedFrame& f, size_t) {
    // The command is tested first, so other requests do not advance the count. With n = 2 the
    // change to offline load is number 1 and gets the default answer, and the change to sleep is
    // number 2 and gets the given one.
    if (f.header.u32Command == 0x101 && ++*count == n) return answer;
    return StationAnswer();
  };
}

// In the status lists 7 is offline load and 3 is sleep, so {7, 3} means that the bracket was
// opened and closed once. Each export gets its own station, since each opens its own connection.
TEST_F(OfflineLoadTest, HappyPathsHoldTheStatusAroundTheirWork) {
  dir_.Write("proj/Release/prog.dll", "dll bytes");  // found whatever its case
  // The length makes this file need more than one data request, while the one-byte SFDATA.A needs
  // one. The command list checked after SendDB shows the difference.
  dir_.Write("db/SFDATA.L", std::string(7901, 'L'));
  dir_.Write("db/SFDATA.A", "A");
  dir_.Write("sys/SIM/B.TXT", "b");
  dir_.Write("sys/SIM/A.TXT", "a");
  Services sv = services();

  Station();
  EXPECT_EQ(SendUCA(sv, "PJT", "FCS0101", "PROG", dir_.Path("proj").c_str(), kIp, 1, 1), 0u);
  EXPECT_EQ(station_.statuses(), (std::vector<uint16_t>{7, 3}));
  EXPECT_EQ(Sent(), std::vector<std::string>{"PROG.DLL"});
  // SendFile passes on a full block padded with zeros whatever the length of the file. The
  // comparison therefore covers the nine bytes of "dll bytes" and leaves the padding out.
  EXPECT_EQ(station_.files().at(0).substr(0, 9), "dll bytes");
  // front() requires the call line to come before any other event. No clearing is needed, as this
  // is the first export of the test.
  EXPECT_EQ(log_.events().front(), "Call VRLKESHSendUCA(PJT, FCS0101, PROG, " + dir_.Path("proj") +
                                       ", " + kIp + ", 1, 1)[LibVRLKESHCtrl.dll].");

  Station();
  EXPECT_EQ(SendDB(sv, "PJT", "FCS0101", dir_.Path("db").c_str(), kIp, 1, 1), 0u);
  EXPECT_EQ(station_.statuses(), (std::vector<uint16_t>{7, 3}));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SFDATA.L", "SFDATA.A"}));
  // 0x101 changes the status, 0x210 starts a file, 0x211 carries a block and 0x212 finishes the
  // file. SFDATA.L gives 210, 211, 211, 212 and SFDATA.A gives 210, 211, 212, both between the two
  // status changes on a single connection.
  EXPECT_EQ(station_.commands(),
            (std::vector<uint32_t>{0x101, 0x210, 0x211, 0x211, 0x212, 0x210, 0x211, 0x212, 0x101}));

  Station();
  EXPECT_EQ(SendSystem(sv, "PJT", "FCS0101", dir_.Path("sys").c_str(), kIp, 1, 1), 0u);
  EXPECT_EQ(station_.statuses(), (std::vector<uint16_t>{7, 3}));
  // B.TXT was written to the folder first, yet A.TXT is sent first: the expected order is that of
  // the names, not that of creation.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"A.TXT", "B.TXT"}));

  Station();
  log_.Clear();
  EXPECT_EQ(DeleteSystemFile(sv, "PJT", "FCS0101", dir_.Path("sys").c_str(), kIp, 1, 1), 0u);
  EXPECT_EQ(station_.statuses(), (std::vector<uint16_t>{7, 3}));
  EXPECT_EQ(Deleted(), (std::vector<std::string>{"A.TXT", "B.TXT"}));
  // back() requires the finish line, with its result, to be the last event, after the sleep change
  // and whatever the file requests logged.
  EXPECT_EQ(log_.events().back(), "Finish VRLKESHDeleteSystemFile(PJT, FCS0101, " +
                                      dir_.Path("sys") + ", " + kIp + ", 1, 1) = 0.");

  Station();
  log_.Clear();
  EXPECT_EQ(CleanDB(sv, "PJT", "FCS0101", kIp, 300, 0), 0u);  // numbers are not checked
  EXPECT_EQ(station_.statuses(), (std::vector<uint16_t>{7, 3}));
  EXPECT_EQ(station_.commands(), (std::vector<uint32_t>{0x101, 0x220, 0x220, 0x220, 0x101}));
  std::vector<uint32_t> kinds;
  for (const auto& f : station_.frames())
    if (f.header.u32Command == 0x220) kinds.push_back(GetU32LE(f.param.data()));
  EXPECT_EQ(kinds, (std::vector<uint32_t>{0x102, 0x100, 0x101}));
  // The domain was passed as 300 but is printed as 44: 300 - 256 = 44, so the line shows the low
  // eight bits of the number.
  EXPECT_EQ(log_.events().back(),
            std::string("Finish VRLKESHCleanDB(PJT, FCS0101, ") + kIp + ", 44, 0) = 0.");
}

TEST_F(OfflineLoadTest, RefusalsBeforeAnyConnection) {
  Services sv = services();
  std::string long_folder(300, 'f');
  EXPECT_EQ(SendUCA(sv, "", "S", "P", "/x", kIp, 1, 1), VRLERR_COMMON_INVALIDPROJECT);
  // SendDB refuses domain 65 as out of range, while CleanDB in the test above accepts 300. The
  // number check belongs to the single export, not to all five.
  EXPECT_EQ(SendDB(sv, "P", "S", "/x", kIp, 65, 1), VRLERR_COMMON_INVALIDNUMBER);
  EXPECT_EQ(SendSystem(sv, "P", "S", "", kIp, 1, 1), VRLERR_COMMON_INVALIDPARAM);
  EXPECT_EQ(CleanDB(sv, "P", "S", nullptr, 1, 1), VRLERR_COMMON_INVALIDPARAM);
  // A name that cannot fit its field is refused before the station is touched.
  log_.Clear();
  // 96 bytes and the four of ".DLL" make 100, one more than the 99 allowed, so this is the
  // shortest name that is refused. A name of 95 bytes would just fit.
  EXPECT_EQ(SendUCA(sv, "P", "S", std::string(96, 'N').c_str(), "/x", kIp, 1, 1),
            VRLERR_KESHCTRL_NAMETOOLONG);
  EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{VRLERR_KESHCTRL_NAMETOOLONG});
  EXPECT_EQ(SendUCA(sv, "P", "S", "..\\PROG", "/x", kIp, 1, 1), VRLERR_COMMON_INVALIDPARAM);
  // A source folder that cannot be joined fails before the connection.
  log_.Clear();
  // DeleteSystemFile joins its listing pattern before it connects. SendUCA, SendDB and SendSystem
  // join after the change to offline load, so the same kind of failure there leaves a 7 in the
  // status list, as the rows of the table test show.
  EXPECT_EQ(DeleteSystemFile(sv, "P", "S", long_folder.c_str(), kIp, 1, 1), VRLERR_KESHCTRL_FILE);
  // The number at the end is the returned code in decimal: 542142477 is 0x2050700D,
  // VRLERR_KESHCTRL_FILE.
  EXPECT_TRUE(HasEvent("VRLKESHDeleteSystemFile() error. QENCatDir(" + long_folder +
                       ", 'SIM\\*.*', 260) = 542142477"));
  // The count covers the whole test so far, so this check has to stay ahead of the SendDB call
  // below, which does try to connect.
  EXPECT_EQ(host_.Calls(Op::kTcpConnect), 0u);

  // No station: create succeeds, connect fails.
  log_.Clear();
  EXPECT_EQ(SendDB(sv, "P", "S", "/x", kIp, 1, 1), VRLERR_KESHCTRL_CONNECT);
  std::vector<LogCall> reports = log_.reports();
  ASSERT_FALSE(reports.empty());
  reports.erase(reports.begin());  // the call line
  EXPECT_EQ(reports, LogRecorder::FullReport(VRLERR_KESHCTRL_CONNECT,
                                             std::string("VRLKESHSendDB() error. "
                                                         "CTimeOutSocket.Connect(") +
                                                 kIp + ", 20184)"));
}

// The station is left in offline load, not taken out of it: after a failed path or transfer the
// status list ends at 7 with no 3 behind it.
TEST_F(OfflineLoadTest, SendUCAAndSendDBLeaveOfflineLoadAfterAFailure) {
  Services sv = services();
  dir_.Write("db/SFDATA.L", "L");
  // The Release folder exists but is empty, so both path joins succeed and the failure comes from
  // opening the DLL inside SendFile.
  dir_.MakeDir("proj/Release");

  Station();  // missing DLL
  EXPECT_EQ(SendUCA(sv, "P", "S", "PROG", dir_.Path("proj").c_str(), kIp, 1, 1),
            VRLERR_KESHCTRL_FILE);
  EXPECT_EQ(station_.statuses(), std::vector<uint16_t>{7});
  // SendFile opens the file and takes its status before the start request, so the station hears of
  // no file when the open fails.
  EXPECT_EQ(station_.Count(0x210), 0u);
  EXPECT_TRUE(HasEvent("VRLKESHSendUCA() error. SendFile(PROG.DLL, " +
                       dir_.Path("proj/Release/PROG.DLL") +
                       ", VRL_KESH_UCA_FILE, &l_Socket, _T('0.0.0.0'),\t0, 0, 0)"));

  Station();  // SFDATA.A missing after SFDATA.L went through
  log_.Clear();
  // A failure on the second file is returned as VRLERR_KESHCTRL_SENDDB. The same failure on
  // SFDATA.L gives VRLERR_KESHCTRL_FILE, so the code tells which of the two did not go through.
  EXPECT_EQ(SendDB(sv, "P", "S", dir_.Path("db").c_str(), kIp, 1, 1), VRLERR_KESHCTRL_SENDDB);
  EXPECT_EQ(station_.statuses(), std::vector<uint16_t>{7});
  EXPECT_EQ(Sent(), std::vector<std::string>{"SFDATA.L"});
  EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{VRLERR_KESHCTRL_SENDDB});

  Station(FailStatusChange(1, StationAnswer::Status(7, 5)));  // offline load refused
  log_.Clear();
  EXPECT_EQ(SendUCA(sv, "P", "S", "PROG", dir_.Path("proj").c_str(), kIp, 1, 1), 5u);
  EXPECT_EQ(station_.commands(), std::vector<uint32_t>{0x101});
  EXPECT_EQ(log_.reports().back().text,
            std::string("VRLKESHSendUCA() error. SetKESHMngStatus(VRLKESHMNG_OFFLD_STATUS, ") +
                kIp + ", &l_Socket)");

  // Completes the folder for the next case. Written any earlier, it would let the SendDB call
  // above succeed.
  dir_.Write("db/SFDATA.A", "A");
  Station(FailStatusChange(2, StationAnswer::Status(7)));  // sleep answered with another status
  // The answer carries no error code but names status 7 where 3 was asked for, and that alone
  // makes the export fail although both files have arrived.
  EXPECT_EQ(SendDB(sv, "P", "S", dir_.Path("db").c_str(), kIp, 1, 1),
            VRLERR_KESHCTRL_STATUSMISMATCH);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SFDATA.L", "SFDATA.A"}));
}

TEST_F(OfflineLoadTest, SendSystemAlwaysSetsSleepOnceOfflineLoadIsSet) {
  Services sv = services();
  dir_.Write("sys/SIM/A.TXT", "a");
  // The folder's name sorts between A.TXT and C.TXT, so a listing that stopped at a subfolder
  // instead of passing over it would lose C.TXT and D.TXT.
  dir_.MakeDir("sys/SIM/B_DIR");
  dir_.Write("sys/SIM/C.TXT", "c");
  dir_.Write("sys/SIM/D.TXT", "d");
  dir_.MakeDir("empty/SIM");
  dir_.MakeDir("nosim");

  Station();  // a subfolder is skipped, the file after it is sent
  EXPECT_EQ(SendSystem(sv, "P", "S", dir_.Path("sys").c_str(), kIp, 1, 1), 0u);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"A.TXT", "C.TXT", "D.TXT"}));

  Station();  // no plain files: nothing to send, still sleep
  EXPECT_EQ(SendSystem(sv, "P", "S", dir_.Path("empty").c_str(), kIp, 1, 1), 0u);
  EXPECT_EQ(station_.commands(), (std::vector<uint32_t>{0x101, 0x101}));

  Station();  // no SIM folder
  log_.Clear();
  // A listing that cannot start returns the same code as a failed connection, so the report text
  // is what tells the two apart. The sleep change still follows.
  EXPECT_EQ(SendSystem(sv, "P", "S", dir_.Path("nosim").c_str(), kIp, 1, 1),
            VRLERR_KESHCTRL_CONNECT);
  EXPECT_EQ(station_.statuses(), (std::vector<uint16_t>{7, 3}));
  EXPECT_TRUE(HasEvent("VRLKESHSendSystem() error. CFileFind.FindFile(" +
                       dir_.Path("nosim/SIM/*.*") + ")"));

  // A refused transfer ends the listing; the sleep after it fails unreported.
  auto judge = [](const ReceivedFrame& f, size_t) {
    // In a start request the name field comes first, at offset 0, unlike the delete request, where
    // the kind precedes it.
    if (f.header.u32Command == 0x210 && GetText(f.param.data(), 100) == "C.TXT")
      return StationAnswer::Result(9);
    if (f.header.u32Command == 0x101 && GetU16LE(f.param.data()) == 3)
      return StationAnswer::Status(3, 4);
    return StationAnswer();
  };
  Station(judge);
  log_.Clear();
  EXPECT_EQ(SendSystem(sv, "P", "S", dir_.Path("sys").c_str(), kIp, 1, 1), 9u);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"A.TXT", "C.TXT"}));
  EXPECT_EQ(station_.statuses(), (std::vector<uint16_t>{7, 3}));
  // The sleep change failed with 4 as well, but the transfer's 9 is both the result and the only
  // code handed to the error service. When nothing failed before it, as in the next case, the
  // sleep's own code is returned.
  EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{9});

  Station(FailStatusChange(2, StationAnswer::Status(3, 4)));  // only the sleep fails
  EXPECT_EQ(SendSystem(sv, "P", "S", dir_.Path("empty").c_str(), kIp, 1, 1), 4u);

  // Whatever the change to offline load returned, the result is 0x20507002.
  for (StationAnswer a :
       {StationAnswer::Status(7, 1), StationAnswer::Status(4), StationAnswer::Closed()}) {
    // The three answers are an error code, a wrong status and a closed connection. SendSystem maps
    // them all to one code, whereas SendUCA, SendDB, DeleteSystemFile and CleanDB pass a refusal's
    // code through, such as 5 in the table test.
    Station(FailStatusChange(1, a));
    EXPECT_EQ(SendSystem(sv, "P", "S", dir_.Path("sys").c_str(), kIp, 1, 1),
              VRLERR_KESHCTRL_SOCKET);
    EXPECT_EQ(station_.commands(), std::vector<uint32_t>{0x101});
  }
}

TEST_F(OfflineLoadTest, DeleteSystemFileGoesOnAfterFailedDeletions) {
  Services sv = services();
  dir_.Write("sys/SIM/A.TXT", "a");
  dir_.MakeDir("sys/SIM/B_DIR");
  dir_.Write("sys/SIM/C.TXT", "c");
  dir_.Write("sys/SIM/Z.TXT", "z");
  dir_.MakeDir("nosim");

  Station([](const ReceivedFrame& f, size_t) {
    if (f.header.u32Command != 0x220) return StationAnswer();
    std::string name = GetText(f.param.data() + 4, 100);
    // The two refusals take different paths in ExchangeDelete. Result(6) is a completed exchange
    // whose result is not zero, while Return(1) fails on the header's return field. Neither breaks
    // the connection, so Z.TXT is still requested.
    if (name == "A.TXT") return StationAnswer::Result(6);
    if (name == "C.TXT") return StationAnswer::Return(1);
    return StationAnswer();
  });
  EXPECT_EQ(DeleteSystemFile(sv, "P", "S", dir_.Path("sys").c_str(), kIp, 1, 1), 0u);
  EXPECT_EQ(Deleted(), (std::vector<std::string>{"A.TXT", "C.TXT", "Z.TXT"}));
  EXPECT_EQ(station_.statuses(), (std::vector<uint16_t>{7, 3}));

  Station();  // listing cannot start: offline load stays
  log_.Clear();
  // Unlike SendSystem with the same folder, this returns 0xFFFFFFFF and sends no sleep change, so
  // the station stays at 7.
  EXPECT_EQ(DeleteSystemFile(sv, "P", "S", dir_.Path("nosim").c_str(), kIp, 1, 1), 0xFFFFFFFFu);
  EXPECT_EQ(station_.statuses(), std::vector<uint16_t>{7});
  EXPECT_EQ(ErrorCodes(), std::vector<uint32_t>{0xFFFFFFFFu});
  EXPECT_TRUE(HasEvent("VRLKESHDeleteSystemFile() error. CFileFind.FindFile(" +
                       dir_.Path("nosim/SIM/*.*") + ") = FALSE"));
}

TEST_F(OfflineLoadTest, CleanDBReportsEachRefusalAndReturnsTheSleepResult) {
  Services sv = services();
  Station([](const ReceivedFrame& f, size_t) {
    // Refuses the three cleanings and accepts both status changes. The refusals are reported one
    // by one, but the result is that of the sleep change, here 0. The report texts print the code
    // in hexadecimal, so 0x21 appears as 21.
    return f.header.u32Command == 0x220 ? StationAnswer::Result(0x21) : StationAnswer();
  });
  EXPECT_EQ(CleanDB(sv, "P", "S", kIp, 1, 1), 0u);
  EXPECT_EQ(ErrorCodes(), (std::vector<uint32_t>{0x21, 0x21, 0x21}));
  EXPECT_TRUE(
      HasEvent("VRLKESHCleanDB() error. KESHCleanDirectory(VRL_KESH_WEXC_FILE, socket) = 21"));
  EXPECT_TRUE(
      HasEvent("VRLKESHCleanDB() error. KESHCleanDirectory(VRL_KESH_UCA_FILE, socket) = 21"));
  EXPECT_TRUE(
      HasEvent("VRLKESHCleanDB() error. KESHCleanDirectory(VRL_KESH_WEXINFO_FILE, socket) = 21"));
  EXPECT_EQ(station_.statuses(), (std::vector<uint16_t>{7, 3}));

  Station(FailStatusChange(2, StationAnswer::Status(3, 2)));
  log_.Clear();
  EXPECT_EQ(CleanDB(sv, "P", "S", kIp, 1, 1), 2u);
  // A refused sleep still ends with a finish line, which carries the code. A refused change to
  // offline load, checked next, returns without one.
  EXPECT_EQ(log_.events().back(),
            std::string("Finish VRLKESHCleanDB(P, S, ") + kIp + ", 1, 1) = 2.");

  Station(FailStatusChange(1, StationAnswer::Status(7, 3)));
  log_.Clear();
  EXPECT_EQ(CleanDB(sv, "P", "S", kIp, 1, 1), 3u);
  EXPECT_EQ(station_.commands(), std::vector<uint32_t>{0x101});
  EXPECT_FALSE(log_.events().back().starts_with("Finish"));
}

// One row per failure of the offline-load exports: the export's own report
// (error service with its code, error log, event log, in the system's words
// byte for byte), the result, and the status changes the station saw (where
// the failure leaves the status).
TEST_F(OfflineLoadTest, EveryFailureRowReportsItsOwnTextAndCode) {
  dir_.Write("proj/Release/PROG.DLL", "p");
  dir_.Write("db/SFDATA.L", "l");
  dir_.Write("db/SFDATA.A", "a");
  dir_.Write("onlyl/SFDATA.L", "l");
  dir_.MakeDir("nodb");
  dir_.Write("sys/SIM/A.TXT", "a");
  const std::string proj = dir_.Path("proj"), db = dir_.Path("db"), sys = dir_.Path("sys");
  const std::string onlyl = dir_.Path("onlyl"), nodb = dir_.Path("nodb");
  const std::string ip = kIp;
  // Folders whose joins do not fit the 260-byte buffer ("/Release" 8 bytes,
  // "/SFDATA.L" 9, "/SIM/*.*" 8; at most 259 bytes of path).
  const std::string f252 = "/" + std::string(251, 'd');  // + "/Release" = 260
  // 250 + 8 = 258 fits and lets the first join pass, then "/PROG" makes 263 and fails the second.
  // These folders need not exist, as the joins fail on length before any file is opened.
  const std::string f250 = "/" + std::string(249, 'd');  // + "/Release" fits, + "/PROG" not
  const std::string f251 = "/" + std::string(250, 'd');  // + "/SFDATA.L" = 260
  const StationAnswer kRefuse5 = StationAnswer::Status(7, 5);
  const StationAnswer kSleep4 = StationAnswer::Status(3, 4);
  using Call = std::function<uint32_t(Services&)>;
  auto uca = [&](const std::string& d) -> Call {
    // The capture by value copies the string behind the reference, so the stored call stays valid
    // after uca() has returned. The three helpers below depend on the same thing.
    return [=](Services& s) { return SendUCA(s, "P", "S", "PROG", d.c_str(), kIp, 1, 1); };
  };
  auto sdb = [&](const std::string& d) -> Call {
    return [=](Services& s) { return SendDB(s, "P", "S", d.c_str(), kIp, 1, 1); };
  };
  auto ssys = [&](const std::string& d) -> Call {
    return [=](Services& s) { return SendSystem(s, "P", "S", d.c_str(), kIp, 1, 1); };
  };
  auto del = [&](const std::string& d) -> Call {
    return [=](Services& s) { return DeleteSystemFile(s, "P", "S", d.c_str(), kIp, 1, 1); };
  };
  Call clean = [](Services& s) { return CleanDB(s, "P", "S", kIp, 1, 1); };
  const struct {
    const char* what;
    Call call;
    bool station;  // false: nobody listens
    RecordingStation::Judge judge;
    uint32_t want;  // returned
    uint32_t code;  // handed to the error service
    std::string text;
    // Lists the changes requested, including a refused one: {7} fits both a refused offline load
    // and a failure after it, {7, 3} shows that sleep was asked for, and {} that no connection was
    // made.
    std::vector<uint16_t> statuses;
  } kRows[] = {
      {"SendUCA connect",
       uca(proj),
       false,
       nullptr,
       0x20507001,
       0x20507001,
       "VRLKESHSendUCA() error. CTimeOutSocket.Connect(" + ip + ", 20184)",
       {}},
      {"SendUCA offline load refused",
       uca(proj),
       true,
       FailStatusChange(1, kRefuse5),
       5,
       5,
       "VRLKESHSendUCA() error. SetKESHMngStatus(VRLKESHMNG_OFFLD_STATUS, " + ip + ", &l_Socket)",
       {7}},
      {"SendUCA join Release",
       uca(f252),
       true,
       nullptr,
       0x2050700d,
       0x2050700d,
       "VRLKESHSendUCA() error. QENCatDir(" + f252 + ", 'Release', MAX_PATH)",
       {7}},
      {"SendUCA join program",
       uca(f250),
       true,
       nullptr,
       0x2050700d,
       0x2050700d,
       "VRLKESHSendUCA() error. QENCatDir(" + f250 + "/Release, PROG, MAX_PATH)",
       {7}},
      {"SendUCA sleep refused",
       uca(proj),
       true,
       FailStatusChange(2, kSleep4),
       4,
       4,
       "VRLKESHSendUCA() error. SetKESHMngStatus(VRLKESHMNG_SLEEP_STATUS, " + ip + ", &l_Socket",
       {7, 3}},
      {"SendDB connect",
       sdb(db),
       false,
       nullptr,
       0x20507001,
       0x20507001,
       "VRLKESHSendDB() error. CTimeOutSocket.Connect(" + ip + ", 20184)",
       {}},
      {"SendDB offline load refused",
       sdb(db),
       true,
       FailStatusChange(1, kRefuse5),
       5,
       5,
       "VRLKESHSendDB() error. SetKESHMngStatus(VRLKESHMNG_OFFLD_STATUS, " + ip + ", &l_Socket)",
       {7}},
      {"SendDB join SFDATA.L",
       sdb(f251),
       true,
       nullptr,
       0x2050700d,
       0x2050700d,
       "VRLKESHSendDB() error. QENCatDir(" + f251 + ", SFDATA_L_FILE_NAME, MAX_PATH",
       {7}},
      {"SendDB SFDATA.L missing",
       sdb(nodb),
       true,
       nullptr,
       0x2050700d,
       0x2050700d,
       "VRLKESHSendDB() error. SendFile(SFDATA_L_FILE_NAME, " + nodb +
           "/SFDATA.L, VRL_KESH_WEXINFO_FILE, &l_Socket, _T('0.0.0.0'), 0, 0, 0)",
       {7}},
      {"SendDB SFDATA.A missing",
       sdb(onlyl),
       true,
       nullptr,
       0x2050700f,
       0x2050700f,
       "VRLKESHSendDB() error. SendFile(SFDATA_A_FILE_NAME, " + onlyl +
           "/SFDATA.A, VRL_KESH_WEXINFO_FILE, &l_Socket, _T('0.0.0.0'), 0, 0, 0)",
       {7}},
      {"SendDB sleep refused",
       sdb(db),
       true,
       FailStatusChange(2, kSleep4),
       4,
       4,
       "VRLKESHSendDB() error. SetKESHMngStatus(VRLKESHMNG_SLEEP_STATUS, " + ip + ", &l_Socket)",
       {7, 3}},
      {"SendSystem connect",
       ssys(sys),
       false,
       nullptr,
       0x20507001,
       0x20507001,
       "VRLKESHSendSystem() error. CTimeOutSocket.Connect(" + ip + ", 20184)",
       {}},
      {"SendSystem offline load refused",
       ssys(sys),
       true,
       FailStatusChange(1, kRefuse5),
       0x20507002,
       0x20507002,
       "VRLKESHSendSystem() error. SetKESHMngStatus(VRLKESHMNG_OFFLD_STATUS, " + ip + ", socket)",
       {7}},
      {"SendSystem join pattern",
       ssys(f252),
       true,
       nullptr,
       0x20507001,
       0x20507001,
       "VRLKESHSendSystem() error. QENCatDir(" + f252 + ", 'SIM\\*.*', 260)",
       {7, 3}},
      {"SendSystem transfer refused",
       ssys(sys),
       true,
       [](const ReceivedFrame& f, size_t) {
         return f.header.u32Command == 0x210 ? StationAnswer::Result(9) : StationAnswer();
       },
       9,
       9,
       "VRLKESHSendSystem() error. SendFile(A.TXT, " + sys +
           "/SIM/A.TXT, VRL_KESH_WEXC_FILE, sock, IPAddr, 0, 0 0)",
       {7, 3}},
      {"SendSystem sleep refused",
       ssys(sys),
       true,
       FailStatusChange(2, kSleep4),
       4,
       4,
       "VRLKESHSendSystem() error. SetKESHMngStatus(VRLKESHMNG_SLEEP_STATUS, " + ip + ", sock)",
       {7, 3}},
      {"DeleteSystemFile connect",
       del(sys),
       false,
       nullptr,
       0x20507001,
       0x20507001,
       "VRLKESHDeleteSystemFile() error. CTimeOutSocket.Connect(" + ip + ", 20184)",
       {}},
      {"DeleteSystemFile offline load refused",
       del(sys),
       true,
       FailStatusChange(1, kRefuse5),
       5,
       5,
       "VRLKESHDeleteSystemFile() error. SetKESHMngStatus(VRLKESHMNG_OFFLD_STATUS, " + ip +
           ", socket) = 5",
       {7}},
      {"DeleteSystemFile sleep refused",
       del(sys),
       true,
       FailStatusChange(2, kSleep4),
       4,
       4,
       "VRLKESHDeleteSystemFile() error. SetKESHMngStatus(VRLKESHMNG_SLEEP_STATUS, " + ip +
           ", socket) = 4",
       {7, 3}},
      {"CleanDB connect",
       clean,
       false,
       nullptr,
       0x20507001,
       0x20507001,
       "VRLKESHCleanDB() error. CTimeOutSocket.Connect(" + ip + ", 20184)",
       {}},
      {"CleanDB offline load refused",
       clean,
       true,
       FailStatusChange(1, kRefuse5),
       5,
       5,
       "VRLKESHCleanDB() error. SetKESHMngStatus(VRLKESHMNG_OFFLD_STATUS, " + ip + ", socket) = 5",
       {7}},
      {"CleanDB sleep refused",
       clean,
       true,
       FailStatusChange(2, kSleep4),
       4,
       4,
       "VRLKESHCleanDB() error. SetKESHMngStatus(VRLKESHMNG_SLEEP_STATUS, " + ip + ", socket) = 4",
       {7, 3}},
  };
  Services sv = services();
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.what);
    // Rows without a station need this reset too. Without it statuses() would still hold the
    // changes of the row before, and the expected empty list would not match.
    station_ = RecordingStation();
    if (r.station) Station(r.judge);
    log_.Clear();
    EXPECT_EQ(r.call(sv), r.want);
    // The export's report is its last error report, whole and in order.
    const std::vector<LogCall> want = LogRecorder::FullReport(r.code, r.text);
    const std::vector<LogCall> got = log_.reports();
    size_t last = got.size();
    // Inner steps may report codes of their own before the export does, so the search keeps the
    // last kSetError. If there is none, last stays at got.size() and the assertion below stops the
    // test before the index is used.
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i].kind == LogCall::kSetError) last = i;
    ASSERT_LT(last, got.size());
    EXPECT_EQ(got[last].text, r.text);  // readable when it differs
    EXPECT_EQ(got[last].code, r.code);
    // Compares up to three entries from the last error report onwards. The min() keeps the range
    // inside the list, so a report cut short shows up as a mismatch and not as a read past the
    // end.
    EXPECT_EQ(
        std::vector<LogCall>(got.begin() + static_cast<ptrdiff_t>(last),
                             got.begin() + static_cast<ptrdiff_t>(std::min(got.size(), last + 3))),
        want);
    EXPECT_EQ(station_.statuses(), r.statuses);
  }
}

// Every platform call of each export's success scenario failed in turn: the
// export returns a code, closes what it opened and never waits for an answer
// that cannot come.
TEST(OfflineLoadSweep, EveryPlatformCallFailedInTurn) {
  TempDir dir;
  dir.Write("proj/Release/PROG.DLL", std::string(7901, 'u'));
  dir.Write("db/SFDATA.L", "l");
  dir.Write("db/SFDATA.A", std::string(7900, 'a'));
  dir.Write("sys/SIM/A.TXT", "a");
  dir.Write("sys/SIM/B.TXT", "b");
  const std::string proj = dir.Path("proj"), db = dir.Path("db"), sys = dir.Path("sys");
  const struct {
    const char* name;
    std::function<uint32_t(Services&)> call;
  } kExports[] = {
      {"SendUCA",
       [&](Services& s) { return SendUCA(s, "P", "S", "PROG", proj.c_str(), kIp, 1, 1); }},
      {"SendDB", [&](Services& s) { return SendDB(s, "P", "S", db.c_str(), kIp, 1, 1); }},
      {"SendSystem", [&](Services& s) { return SendSystem(s, "P", "S", sys.c_str(), kIp, 1, 1); }},
      {"DeleteSystemFile",
       [&](Services& s) { return DeleteSystemFile(s, "P", "S", sys.c_str(), kIp, 1, 1); }},
      {"CleanDB", [&](Services& s) { return CleanDB(s, "P", "S", kIp, 1, 1); }},
  };
  for (const auto& e : kExports) {
    SCOPED_TRACE(e.name);
    // How often each platform operation is called in a successful run. These counts set how many
    // failures are injected below.
    uint64_t calls[static_cast<size_t>(Op::kCount)] = {};
    {
      FakePlatform host;
      LogRecorder log;
      RecordingStation station;
      host.AddPeer(station.Script(), kIp, 20184);
      Services sv{log, host, BusDriver::Default()};
      // Must succeed, or the counts would stop at the first failure and the calls after it would
      // go untested.
      ASSERT_EQ(e.call(sv), 0u);
      for (size_t op = 0; op < static_cast<size_t>(Op::kCount); ++op) {
        calls[op] = host.Calls(static_cast<Op>(op));
      }
    }
    for (size_t op = 0; op < static_cast<size_t>(Op::kCount); ++op) {
      if (!FakePlatform::IsFallible(static_cast<Op>(op))) continue;
      // n is 1-based and includes the last call: an operation called three times gives three runs,
      // failing its first, second and third call in turn.
      for (uint64_t n = 1; n <= calls[op]; ++n) {
        SCOPED_TRACE(std::string(FakePlatform::OpName(static_cast<Op>(op))) + " #" +
                     std::to_string(n));
        // Host, log and station are new for each run, so exactly one failure is injected and
        // nothing is left over from the run before.
        FakePlatform host;
        LogRecorder log;
        RecordingStation station;
        host.AddPeer(station.Script(), kIp, 20184);
        host.FailCall(static_cast<Op>(op), n, kErrorAccessDenied);
        Services sv{log, host, BusDriver::Default()};
        uint32_t rc = e.call(sv);
        // A failed deletion or cleaning is not the export's failure.
        bool may_succeed =
            std::string(e.name) == "DeleteSystemFile" || std::string(e.name) == "CleanDB";
        if (!may_succeed) {
          EXPECT_NE(rc, 0u);
        }
        if (rc != 0) {  // the returned code was handed to the error service
          bool reported = false;
          // Accepts the returned code anywhere among the error reports, since a later step may
          // have reported a different one.
          for (const LogCall& c : log.reports())
            reported |= c.kind == LogCall::kSetError && c.code == rc;
          EXPECT_TRUE(reported) << std::hex << rc;
        }
        // This test does not use the fixture, so the checks made by its TearDown are repeated here
        // for each run.
        EXPECT_EQ(host.OpenHandles(), 0u);
        EXPECT_EQ(host.BlockedRecvs(), 0u);
      }
    }
  }
}

}  // namespace
}  // namespace vrl::transfer
