// The four operations with every collaborator faked: a recording
// management service (FakePlatform peer), a scripted station on a recording
// bus, real files under a TempDir. Each case checks what reached the station,
// what was left on disk, the reports, and that nothing stayed open.
#include "onlineload/online_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "VRLKESHCtrl.h"
#include "testing/fake_platform.h"
#include "testing/loading_station.h"
#include "testing/log_recorder.h"
#include "testing/recording_station.h"
#include "vrlsimmisc.h"

namespace vrl::online {
namespace {

using transfer::RecordingStation;
using transfer::StationAnswer;
using Op = FakePlatform::Op;

constexpr const char* kIp = "127.60.0.1";
// The code of a report made for a failed call that has no error number of its own: -1 seen as an
// unsigned 32-bit value. The operation still returns a VRLERR code in those cases.
constexpr uint32_t kMinusOne = 0xFFFFFFFFu;

// An absent file gives nullopt and an empty one gives "", so a table can demand that a file does
// not exist.
std::optional<std::string> Content(const TempDir& dir, const std::string& name) {
  struct stat st;
  if (::stat(dir.Path(name).c_str(), &st) != 0) return std::nullopt;
  return dir.Read(name);
}

// Everything one operation runs against.
struct Rig {
  TempDir dir;
  FakePlatform host;
  LogRecorder log;
  ScriptedBus bus;
  // Built from log, host and bus, so it has to stay declared after them: members are initialised
  // in declaration order.
  Services services{log, host, bus};
  RecordingStation mng;

  // The judge picks the station's answer to each frame. VRL_SIM_ROOT belongs to the whole process:
  // every new Rig overwrites it and none restores it, so where a test holds two rigs the later
  // one's folder is the root in force.
  explicit Rig(RecordingStation::Judge judge = nullptr) : mng(std::move(judge)) {
    ::setenv("VRL_SIM_ROOT", dir.Path("sim").c_str(), 1);
    // Made up front, so that a first load starts from a folder that exists but is empty.
    dir.MakeDir("sim/PJT/FCS0101/WexSim/Uca");
    // The "-new" texts differ from the "-old" ones the tables write, so the content of a file
    // tells which copy it is.
    dir.Write("src/Release/UCA1.dll", "dll-new");
    dir.Write("src/Release/UCA1.pdb", "pdb-new");
  }
  // Kept out of the constructor so that a case can run with no management service to connect to.
  void Serve() { host.AddPeer(mng.Script(), kIp, 20184); }
  std::string Src() const { return dir.Path("src"); }
  // Reports handed to the error service: (code, text).
  std::vector<std::pair<uint32_t, std::string>> Errors() const {
    std::vector<std::pair<uint32_t, std::string>> out;
    // Other log calls are skipped and the order of the calls is kept, so comparing the whole list
    // also shows that nothing else was reported.
    for (const LogCall& c : log.calls())
      if (c.kind == LogCall::kSetError) out.push_back({c.code, c.text});
    return out;
  }
  // Belongs at the end of a case, after the operation has returned on either its success or its
  // failure path; both the host's handles and the bus's must be back to zero.
  void ExpectNothingOpen() {
    EXPECT_EQ(host.OpenHandles(), 0u);
    EXPECT_EQ(bus.OpenHandles(), 0u);
  }
};

// The names the station saw in its file start requests.
std::vector<std::string> SentNames(const RecordingStation& mng) {
  std::vector<std::string> out;
  // A 0x210 frame carries the name as text at the start of its parameter block, in a field of at
  // most 100 bytes.
  for (const auto& f : mng.frames())
    if (f.header.u32Command == 0x210) out.push_back(GetText(f.param.data(), 100));
  return out;
}

// The full successful path: status 8, the DLL sent to the management service, the load over the
// bus, then status 4. The domain is passed as 0x101 on purpose, to show that only its low 8 bits
// are used.
TEST(OnlineOps, RealLoad) {
  Rig rig;
  rig.Serve();
  ScriptedStation{}.Install(rig.bus);
  // Named "UCA1.DLL" by the operation, found as "UCA1.dll".
  EXPECT_EQ(OnlineLoadUCA(rig.services, "PJT", "FCS0101", "UCA1", rig.Src().c_str(), kIp, 0x101, 2),
            0u);
  // The three file frames lie between the two status changes, which share command 0x101 and differ
  // only in the status they carry.
  EXPECT_EQ(rig.mng.commands(), (std::vector<uint32_t>{0x101, 0x210, 0x211, 0x212, 0x101}));
  EXPECT_EQ(rig.mng.statuses(), (std::vector<uint16_t>{8, 4}));
  EXPECT_EQ(SentNames(rig.mng), std::vector<std::string>{"UCA1.DLL"});
  // One file only: the rig also holds a PDB, but the real load does not send it.
  ASSERT_EQ(rig.mng.files().size(), 1u);
  // Compares just the seven characters of "dll-new"; whatever the station recorded behind them is
  // not checked.
  EXPECT_EQ(rig.mng.files()[0].substr(0, 7), "dll-new");
  EXPECT_EQ(rig.bus.opened_devices(), std::vector<std::string>{"/dev/mq00"});
  // A complete exchange writes five messages. This is an ASSERT because the third is indexed next.
  ASSERT_EQ(rig.bus.written().size(), 5u);
  const Message& entry = rig.bus.written()[2];
  // The request code is a little-endian 16-bit value at offset 0x1C. The simulator operations
  // carry 0x600 in the same place.
  EXPECT_EQ(GetU16LE(entry.data() + 0x1C), 0x680);
  EXPECT_EQ(entry[0x0C], 2);  // station
  EXPECT_EQ(entry[0x0D], 1);  // domain: low 8 bits of 0x101
  // The body starts at 0x20 and the entry lies 24 bytes into it, at 56. It begins with the
  // operation, 0x04BA for a load and 0x04C4 for an unload, and the 16-byte name follows 12 bytes
  // later, at 68. The size of that field matches the 16-character limit on target names.
  EXPECT_EQ(GetU16LE(entry.data() + 0x20 + 24), 0x04BA);
  EXPECT_EQ(GetText(entry.data() + 0x20 + 24 + 12, 16), "UCA1");
  std::vector<std::string> events = rig.log.events();
  // front() and back() are undefined on an empty vector, so the test has to stop here if nothing
  // was logged.
  ASSERT_FALSE(events.empty());
  // The line shows domain 1 although 0x101 was passed, so the value is narrowed before the call is
  // logged.
  EXPECT_EQ(events.front(), "Call VRLKESHOnlineLoadUCA(PJT, FCS0101, UCA1, " + rig.Src() +
                                ", 127.60.0.1, 1, 2)[LibVRLKESHCtrl.dll].");
  EXPECT_EQ(events.back(), "Finish VRLKESHOnlineLoadUCA(PJT, FCS0101, UCA1, " + rig.Src() +
                               ", 127.60.0.1, 1, 2)= 0.");
  EXPECT_TRUE(rig.Errors().empty());
  rig.ExpectNothingOpen();
}

// Breaks the real load at one stage per row and checks that it stops there, returns the right
// code, makes one report and closes everything.
TEST(OnlineOps, RealLoadFailures) {
  const std::string long_path(300, 'p');
  // The statuses and bus_writes columns show how far a load got. {} and 0 mean it ended before any
  // status change, {8} and 0 that it ended before a bus message was written, and {8} and 5 that
  // the whole bus exchange ran but its result was bad. {8, 4} means the load itself was done and
  // only the last status change was refused. After a failure in between, the status stays at 8; it
  // is not set back.
  const struct {
    const char* name;
    const char* target;
    std::string dll_path;  // empty: the rig's source folder
    bool serve;
    StationAnswer status8;  // answer to the first status change
    ScriptedStation bus_station;
    bool bus_open_fails;
    uint32_t want;
    std::vector<uint16_t> statuses;
    size_t bus_writes;
    std::vector<std::pair<uint32_t, std::string>> errors;
    // Last and with a default, so that only the row about the second status change has to give it.
    StationAnswer status4 = {};  // answer to the second status change
  } kCases[] = {
      {"no management service",
       "UCA1",
       "",
       false,
       {},
       {},
       false,
       VRLERR_KESHCTRL_CONNECT,
       {},
       0,
       {{kMinusOne, "[VRLKESHOnlineLoadUCA()] 'CTimeOutSocket.Connect()' could not be succeed!"}}},
      {"online-load status refused",
       "UCA1",
       "",
       true,
       StationAnswer::Status(8, 5),
       {},
       false,
       5,
       {8},
       0,
       {{5,
         "[VRLKESHOnlineLoadUCA()] SetKESHMngStatus(VRLKESHMNG_ONLD_STATUS, 127.60.0.1, "
         "socket) = 5."}}},
      {"name longer than 16: refused before anything",
       "UCA1234567890ABCD",
       "",
       true,
       {},
       {},
       false,
       VRLERR_KESHCTRL_NAMETOOLONG,
       {},
       0,
       {{VRLERR_KESHCTRL_NAMETOOLONG,
         "[VRLKESHOnlineLoadUCA()] Target program name "
         "'UCA1234567890ABCD' is longer than 16 characters."}}},
      {"name with a separator",
       "../UCA1",
       "",
       true,
       {},
       {},
       false,
       VRLERR_COMMON_INVALIDPARAM,
       {},
       0,
       {{VRLERR_COMMON_INVALIDPARAM,
         "[VRLKESHOnlineLoadUCA()] Target program name '../UCA1' is not a plain file name."}}},
      {"no bus device: status left at online load",
       "UCA1",
       "",
       true,
       {},
       {},
       true,
       VRLERR_KESHCTRL_BUSIO,
       {8},
       0,
       {{VRLERR_KESHCTRL_BUSIO, "[VRLKESHOnlineLoadUCA()] ldExecutor.OpenAndIOCtrl() = FALSE."}}},
      {"no station on the bus: 0xFF after the transfer",
       "UCA1",
       "",
       true,
       {},
       {.start_not_delivered = true},
       false,
       0xFF,
       {8},
       1,
       {{0xFF, "[VRLKESHOnlineLoadUCA()] ldExecutor.LoadUCA(1, 2) = 0xff."}}},
      {"common file",
       "UCA1",
       "",
       true,
       {},
       {.sign_treturn = -1, .sign_detail = 0xE720},
       false,
       VRLERR_KESHCTRL_ISCOMMONFILE,
       {8},
       5,
       {{VRLERR_KESHCTRL_ISCOMMONFILE,
         "[VRLKESHOnlineLoadUCA()] ldExecutor.LoadUCA(1, 2) = 0x2050700c."}}},
      {"monitoring status refused after the load",
       "UCA1",
       "",
       true,
       {},
       {},
       false,
       6,
       {8, 4},
       5,
       {{6,
         "[VRLKESHOnlineLoadUCA()] SetKESHMngStatus(VRLKESHMNG_MON_STATUS, 127.60.0.1, "
         "socket) = 6."}},
       StationAnswer::Status(4, 6)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both status changes use command 0x101, so only their order tells them apart. The flag and
    // the two answers are declared before the rig because its station keeps a lambda that refers
    // to them.
    bool first_status = true;
    StationAnswer status8 = c.status8;
    StationAnswer status4 = c.status4;
    Rig rig([&](const transfer::ReceivedFrame& f, size_t) {
      if (f.header.u32Command == 0x101 && first_status) {
        first_status = false;
        return status8;
      }
      if (f.header.u32Command == 0x101) return status4;
      // File frames get the default answer, which lets the transfer go through; the rows differ
      // only in the status changes and the bus.
      return StationAnswer();
    });
    if (c.serve) rig.Serve();
    c.bus_station.Install(rig.bus);
    if (c.bus_open_fails) rig.bus.FailOpen(1);
    std::string path = c.dll_path.empty() ? rig.Src() : c.dll_path;
    EXPECT_EQ(OnlineLoadUCA(rig.services, "PJT", "FCS0101", c.target, path.c_str(), kIp, 1, 2),
              c.want);
    EXPECT_EQ(rig.mng.statuses(), c.statuses);
    EXPECT_EQ(rig.bus.written().size(), c.bus_writes);
    // The whole list is compared, so each failure must be reported exactly once.
    EXPECT_EQ(rig.Errors(), c.errors);
    // No finish line on failure.
    EXPECT_NE(rig.log.events().back().rfind("Finish", 0), 0u);
    rig.ExpectNothingOpen();
  }
}

// Both problems show up after status 8 was sent and before a file start request or the bus, so the
// status is left at 8.
TEST(OnlineOps, RealLoadLocalFileProblems) {
  {
    SCOPED_TRACE("DLL missing: SendFile's code, status left at 8");
    Rig rig;
    rig.Serve();
    EXPECT_EQ(OnlineLoadUCA(rig.services, "PJT", "FCS0101", "NODLL", rig.Src().c_str(), kIp, 1, 1),
              VRLERR_KESHCTRL_FILE);
    EXPECT_EQ(rig.mng.statuses(), std::vector<uint16_t>{8});
    // Only the last report is compared. Its number is the returned code in decimal: 542142477 is
    // 0x2050700D, while the LoadUCA reports print theirs in hexadecimal.
    EXPECT_EQ(rig.Errors().back().second,
              "[VRLKESHOnlineLoadUCA()] SendFile(NODLL.DLL, " + rig.Src() +
                  "/Release/NODLL.DLL, VRL_KESH_UCA_FILE, socket, IPAddr, 0, 0, 1) = 542142477.");
    EXPECT_TRUE(rig.bus.opened_devices().empty());
    rig.ExpectNothingOpen();
  }
  {
    SCOPED_TRACE("path too long for the buffer");
    Rig rig;
    rig.Serve();
    // The path has 256 characters and "/Release" adds 8, which makes 264; at most 259 fit beside
    // the terminator in MAX_PATH.
    std::string path = "/" + std::string(255, 'x');  // fits, but not with "/Release"
    EXPECT_EQ(OnlineLoadUCA(rig.services, "PJT", "FCS0101", "UCA1", path.c_str(), kIp, 1, 1),
              VRLERR_KESHCTRL_FILE);
    EXPECT_EQ(rig.mng.statuses(), std::vector<uint16_t>{8});
    ASSERT_EQ(rig.Errors().size(), 1u);
    // A prefix match: the number behind "= " is left open.
    EXPECT_EQ(rig.Errors()[0].second.rfind(
                  "[VRLKESHOnlineLoadUCA()] QENCatDir(" + path + ", 'Release', MAX_PATH) = ", 0),
              0u);
    // The path is put together before the file start request, so the station must not have seen
    // one.
    EXPECT_EQ(rig.mng.Count(0x210), 0u);
    rig.ExpectNothingOpen();
  }
}

// An unload takes no source folder and sends no file, but it makes the same two status changes and
// the same five-message exchange as a load. The second half has the station refuse it.
TEST(OnlineOps, RealUnload) {
  Rig rig;
  rig.Serve();
  ScriptedStation{}.Install(rig.bus);
  EXPECT_EQ(OnlineUnLoadUCA(rig.services, "PJT", "FCS0101", "UCA1", kIp, 1, 1), 0u);
  EXPECT_EQ(rig.mng.commands(), (std::vector<uint32_t>{0x101, 0x101}));  // no file
  EXPECT_EQ(rig.mng.statuses(), (std::vector<uint16_t>{8, 4}));
  ASSERT_EQ(rig.bus.written().size(), 5u);
  EXPECT_EQ(GetU16LE(rig.bus.written()[2].data() + 0x20 + 24), 0x04C4);
  // The call line is the only event: unlike the load, a successful unload logs no finish line.
  EXPECT_EQ(
      rig.log.events(),
      std::vector<std::string>{"Call VRLKESHOnlineUnLoadUCA(PJT, FCS0101, UCA1, 127.60.0.1, 1, 1)"
                               "[LibVRLKESHCtrl.dll]."});
  rig.ExpectNothingOpen();

  Rig refused;
  refused.Serve();
  ScriptedStation s;
  // The refusal is aimed at index 2, where the entry message sits in a complete exchange. The
  // station's own number, 5, does not surface: the operation returns VRLERR_KESHCTRL_BUSIO and the
  // report shows 0x20507004.
  s.refused_index = 2;
  s.entry_treturn = 5;
  s.Install(refused.bus);
  EXPECT_EQ(OnlineUnLoadUCA(refused.services, "PJT", "FCS0101", "UCA1", kIp, 1, 1),
            VRLERR_KESHCTRL_BUSIO);
  // A refused unload skips the change to status 4.
  EXPECT_EQ(refused.mng.statuses(), std::vector<uint16_t>{8});
  EXPECT_EQ(refused.Errors().back().second,
            "[VRLKESHOnlineUnLoadUCA()] ldExecutor.LoadUCA(1, 1) = 0x20507004.");
  refused.ExpectNothingOpen();
}

// --- simulator ----------------------------------------------------------------

const char* kUca = "sim/PJT/FCS0101/WexSim/Uca/";

// The path is relative to the rig's TempDir. A backup keeps the full name and adds BAK behind the
// extension, as in UCA1.dllBAK.
std::string SimFile(const char* suffix) { return std::string(kUca) + "UCA1" + suffix; }

// The simulator load backs up the files in the Uca folder, copies the new DLL and PDB over from
// src/Release and then loads over the bus. No row calls Serve, so the rows that succeed also show
// that no management service is needed.
TEST(OnlineOps, SimLoadTable) {
  // In after, nullopt demands that the file is absent; a file not listed is not checked. The
  // errors column lists only the first reports, so an empty one does not promise silence. %DIR%
  // stands for the TempDir, whose path is unknown until the rig exists. A file is put back only if
  // this very call backed it up: with just an old UCA1.pdbBAK present, a refused load leaves
  // "pdb-new" in place and the old backup untouched. If the bus device cannot be opened, nothing
  // is put back at all.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;  // extra files (relative)
    std::vector<std::string> read_only;
    std::vector<std::string> remove;  // rig files to remove first
    ScriptedStation station;
    bool bus_open_fails;
    uint32_t want;
    std::vector<std::pair<std::string, std::optional<std::string>>> after;
    std::vector<std::pair<uint32_t, std::string>> errors;  // leading reports, in order
  } kCases[] = {
      {"first load",
       {},
       {},
       {},
       ScriptedStation::Simulator(),
       false,
       0,
       {{SimFile(".dll"), "dll-new"},
        {SimFile(".pdb"), "pdb-new"},
        {SimFile(".dllBAK"), std::nullopt},
        {SimFile(".pdbBAK"), std::nullopt}},
       {{0, "[VRLKESHSimOnlineLoadUCA()] CVRLKESHFileBackUpMng::BackUp(%DIR%/" + SimFile(".dll") +
                ", ans) = 1."}}},
      {"reload keeps the previous files as backups",
       {{SimFile(".dll"), "dll-old"}, {SimFile(".pdb"), "pdb-old"}},
       {},
       {},
       ScriptedStation::Simulator(),
       false,
       0,
       {{SimFile(".dll"), "dll-new"},
        {SimFile(".pdb"), "pdb-new"},
        {SimFile(".dllBAK"), "dll-old"},
        {SimFile(".pdbBAK"), "pdb-old"}},
       {}},
      {"no simulator answering: the copies are the load",
       {{SimFile(".dll"), "dll-old"}},
       {},
       {},
       {.start_not_delivered = true},
       false,
       0,
       {{SimFile(".dll"), "dll-new"}, {SimFile(".dllBAK"), "dll-old"}},
       {}},
      {"bus load fails: previous DLL and PDB restored",
       {{SimFile(".dll"), "dll-old"}, {SimFile(".pdb"), "pdb-old"}},
       {},
       {},
       {.request = 0x600, .sign = 0x601, .refused_index = 2, .entry_treturn = 4},
       false,
       VRLERR_KESHCTRL_BUSIO,
       {{SimFile(".dll"), "dll-old"},
        {SimFile(".pdb"), "pdb-old"},
        {SimFile(".dllBAK"), std::nullopt},
        {SimFile(".pdbBAK"), std::nullopt}},
       {{VRLERR_KESHCTRL_BUSIO,
         "[VRLKESHSimOnlineLoadUCA()] ldExecutor.LoadUCA(1, 1) = 0x20507004."}}},
      {"bus load fails: a backup older than this call is not put back",
       {{SimFile(".pdbBAK"), "pdb-stale"}},
       {},
       {},
       {.request = 0x600, .sign = 0x601, .refused_index = 2, .entry_treturn = 4},
       false,
       VRLERR_KESHCTRL_BUSIO,
       {{SimFile(".dll"), "dll-new"},
        {SimFile(".pdb"), "pdb-new"},
        {SimFile(".pdbBAK"), "pdb-stale"}},
       {}},
      {"old DLL whose backup cannot be made: the copy fails",
       {{SimFile(".dll"), "dll-old"}, {SimFile(".dllBAK"), "dll-older"}},
       {SimFile(".dllBAK")},
       {},
       ScriptedStation::Simulator(),
       false,
       VRLERR_KESHCTRL_FILE,
       {{SimFile(".dll"), "dll-old"}, {SimFile(".dllBAK"), "dll-older"}},
       {{0, "[VRLKESHSimOnlineLoadUCA()] CVRLKESHFileBackUpMng::BackUp(%DIR%/" + SimFile(".dll") +
                ", ans) = 2."},
        {kMinusOne, "[VRLKESHSimOnlineLoadUCA()] ::CopyFile(%DIR%/src/Release/UCA1.dll, %DIR%/" +
                        SimFile(".dll") + ", TRUE) = FALSE."}}},
      {"source DLL missing: the backup is put back",
       {{SimFile(".dll"), "dll-old"}},
       {},
       {"src/Release/UCA1.dll"},
       ScriptedStation::Simulator(),
       false,
       VRLERR_KESHCTRL_FILE,
       {{SimFile(".dll"), "dll-old"}, {SimFile(".dllBAK"), std::nullopt}},
       {}},
      {"no PDB to copy: never fatal",
       {},
       {},
       {"src/Release/UCA1.pdb"},
       ScriptedStation::Simulator(),
       false,
       0,
       {{SimFile(".dll"), "dll-new"}, {SimFile(".pdb"), std::nullopt}},
       {}},
      {"no bus device: the copies stay, the backups are not put back",
       {{SimFile(".dll"), "dll-old"}, {SimFile(".pdb"), "pdb-old"}},
       {},
       {},
       ScriptedStation::Simulator(),
       true,
       VRLERR_KESHCTRL_BUSIO,
       {{SimFile(".dll"), "dll-new"},
        {SimFile(".pdb"), "pdb-new"},
        {SimFile(".dllBAK"), "dll-old"},
        {SimFile(".pdbBAK"), "pdb-old"}},
       {{VRLERR_KESHCTRL_BUSIO,
         "[VRLKESHSimOnlineLoadUCA()] ldExecutor.OpenAndIOCtrl() = FALSE."}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The setup order matters: the rig's constructor has written the source files, this adds the
    // row's own, and only then are files made read-only or removed. The read-only row writes the
    // same .dllBAK it locks.
    for (const auto& [name, content] : c.before) rig.dir.Write(name, content);
    for (const auto& name : c.read_only) ::chmod(rig.dir.Path(name).c_str(), 0444);
    for (const auto& name : c.remove) ::unlink(rig.dir.Path(name).c_str());
    c.station.Install(rig.bus);
    if (c.bus_open_fails) rig.bus.FailOpen(1);
    EXPECT_EQ(
        SimOnlineLoadUCA(rig.services, "PJT", "FCS0101", "UCA1", rig.Src().c_str(), kIp, 1, 1),
        c.want);
    for (const auto& [name, content] : c.after) EXPECT_EQ(Content(rig.dir, name), content) << name;
    auto errors = rig.Errors();
    // More reports than listed are allowed, fewer are not; stopping here also keeps the indexing
    // below in range.
    ASSERT_GE(errors.size(), c.errors.size());
    for (size_t i = 0; i < c.errors.size(); ++i) {
      std::string want = c.errors[i].second;
      // Loops because one report can hold the token twice, as the CopyFile one does for source and
      // target. The 5 is the length of "%DIR%".
      for (size_t at; (at = want.find("%DIR%")) != std::string::npos;) {
        want.replace(at, 5, rig.dir.path());
      }
      EXPECT_EQ(errors[i], std::make_pair(c.errors[i].first, want));
    }
    // Rows that end with a file error never get as far as the bus, and in the open-failure row no
    // device was opened. The others must have used the simulator's device, zq00, and not the mq00
    // of the real load.
    if (!c.bus_open_fails && c.want != VRLERR_KESHCTRL_FILE) {
      EXPECT_EQ(rig.bus.opened_devices(), std::vector<std::string>{"/dev/zq00"});
    }
    rig.ExpectNothingOpen();
  }
}

// The three calls share one rig, so reports pile up and each check looks at the last one.
TEST(OnlineOps, SimLoadPathProblems) {
  Rig rig;
  // The simulator's folder of a project named with a separator is refused.
  EXPECT_EQ(SimOnlineLoadUCA(rig.services, "P/J", "FCS0101", "UCA1", rig.Src().c_str(), kIp, 1, 1),
            VRLERR_KESHCTRL_FILE);
  EXPECT_EQ(rig.Errors().back(),
            std::make_pair(static_cast<uint32_t>(VRLERR_KESHCTRL_FILE),
                           std::string("[VRLKESHSimOnlineLoadUCA()] VRLTestGetMQTestTopPathA(P/J, "
                                       "FCS0101, ans, MAX_PATH) = 542142477.")));
  // 258 characters fit on their own, but "/Release/UCA1.dll" adds 17 and makes 275, over the limit
  // of 259.
  std::string long_path(258, 'd');
  EXPECT_EQ(SimOnlineLoadUCA(rig.services, "PJT", "FCS0101", "UCA1", long_path.c_str(), kIp, 1, 1),
            VRLERR_KESHCTRL_FILE);
  EXPECT_EQ(rig.Errors().back().second, "[VRLKESHSimOnlineLoadUCA()] GetDLLFileName(UCA1, " +
                                            long_path + ", ans) = 542142477.");
  // The name has 17 characters, one more than is allowed.
  EXPECT_EQ(SimOnlineLoadUCA(rig.services, "PJT", "FCS0101", "A234567890123456X", rig.Src().c_str(),
                             kIp, 1, 1),
            VRLERR_KESHCTRL_NAMETOOLONG);
  // Covers all three calls: each was refused before the bus was opened.
  EXPECT_TRUE(rig.bus.opened_devices().empty());
  rig.ExpectNothingOpen();
}

// The simulator's DLL and PDB are deleted only when the unload went through or no simulator took
// the start message. A refusal or a bus that cannot be opened leaves them, since the simulator may
// still be using them.
TEST(OnlineOps, SimUnload) {
  // The two members with defaults come last, so the rows that succeed can end at deleted.
  const struct {
    const char* name;
    ScriptedStation station;
    uint32_t want;
    bool deleted;
    bool bus_open_fails = false;
    std::vector<std::pair<uint32_t, std::string>> errors = {};
  } kCases[] = {
      {"unloaded and deleted", ScriptedStation::Simulator(), 0, true},
      {"no bus device: files stay",
       ScriptedStation::Simulator(),
       VRLERR_KESHCTRL_BUSIO,
       false,
       true,
       {{VRLERR_KESHCTRL_BUSIO,
         "[VRLKESHSimOnlineUnLoadUCA()] ldExecutor.OpenAndIOCtrl() = FALSE."}}},
      {"no simulator running: deleted", {.start_not_delivered = true}, 0, true},
      {"refused: files stay",
       {.request = 0x600, .sign = 0x601, .refused_index = 2, .entry_treturn = 5},
       VRLERR_KESHCTRL_BUSIO,
       false,
       false,
       {{VRLERR_KESHCTRL_BUSIO,
         "[VRLKESHSimOnlineUnLoadUCA()] ldExecutor.LoadUCA(1, 1) = 0x20507004."}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.dir.Write(SimFile(".dll"), "d");
    rig.dir.Write(SimFile(".pdb"), "p");
    rig.dir.Write(SimFile(".dllBAK"), "b");
    c.station.Install(rig.bus);
    if (c.bus_open_fails) rig.bus.FailOpen(1);
    EXPECT_EQ(SimOnlineUnLoadUCA(rig.services, "PJT", "FCS0101", "UCA1", kIp, 1, 1), c.want);
    // Compared in full, so the row without a running simulator also has to pass without a report,
    // where the real load fails with 0xFF.
    EXPECT_EQ(rig.Errors(), c.errors);
    EXPECT_EQ(Content(rig.dir, SimFile(".dll")).has_value(), !c.deleted);
    EXPECT_EQ(Content(rig.dir, SimFile(".pdb")).has_value(), !c.deleted);
    EXPECT_EQ(Content(rig.dir, SimFile(".dllBAK")), "b");  // backups are not touched
    if (!c.bus_open_fails) {
      // Holds for the undelivered start as well: the message is recorded as written even when no
      // simulator takes it.
      ASSERT_FALSE(rig.bus.written().empty());
      EXPECT_EQ(GetU16LE(rig.bus.written()[0].data() + 0x1C), 0x600);
    }
    rig.ExpectNothingOpen();
  }
  {
    SCOPED_TRACE("no simulator folder for the project: reported with the folder's own number");
    Rig rig;
    ScriptedStation::Simulator().Install(rig.bus);
    char top[260];
    // Asks the folder function itself for its number, so the expected report need not hard-code
    // it. The operation returns VRLERR_KESHCTRL_FILE and the folder's number appears only in the
    // text; the simulator load prints 542142477 at this point instead.
    const int32_t t = VRLTestGetMQTestTopPathA("P/J", "FCS0101", top, sizeof top);
    ASSERT_NE(t, 0);
    EXPECT_EQ(SimOnlineUnLoadUCA(rig.services, "P/J", "FCS0101", "UCA1", kIp, 1, 1),
              VRLERR_KESHCTRL_FILE);
    EXPECT_EQ(rig.Errors(),
              (std::vector<std::pair<uint32_t, std::string>>{
                  {VRLERR_KESHCTRL_FILE,
                   "[VRLKESHSimOnlineUnLoadUCA()] VRLTestGetMQTestTopPathA(P/J, FCS0101, Ans, "
                   "MAX_PATH) = " +
                       std::to_string(t) + "."}}));
    rig.ExpectNothingOpen();
  }
  {
    SCOPED_TRACE("a simulator folder too long for the DLL's name");
    Rig rig;
    ScriptedStation::Simulator().Install(rig.bus);
    // A root that leaves the top folder 250 characters long: it fits, but not
    // with "/WexSim/Uca/UCA1.dll" behind it.
    char top[260];
    // A short root first, only to measure the top folder it gives. If that is 60 characters long,
    // the next step adds a slash and 189 letters, and 60 + 1 + 189 is 250. The measured length
    // must not exceed 249, because the subtraction is unsigned.
    std::string root = rig.dir.Path("r");
    ::setenv("VRL_SIM_ROOT", root.c_str(), 1);
    ASSERT_EQ(VRLTestGetMQTestTopPathA("PJT", "FCS0101", top, sizeof top), 0);
    root += "/" + std::string(250 - 1 - std::strlen(top), 'r');
    ::setenv("VRL_SIM_ROOT", root.c_str(), 1);
    ASSERT_EQ(VRLTestGetMQTestTopPathA("PJT", "FCS0101", top, sizeof top), 0);
    // Confirms the setup before the operation runs: 250 characters are accepted as a folder, and
    // the 20 of "/WexSim/Uca/UCA1.dll" make 270, which is over 259.
    ASSERT_EQ(std::strlen(top), 250u);
    EXPECT_EQ(SimOnlineUnLoadUCA(rig.services, "PJT", "FCS0101", "UCA1", kIp, 1, 1),
              VRLERR_KESHCTRL_FILE);
    EXPECT_EQ(rig.Errors(),
              (std::vector<std::pair<uint32_t, std::string>>{
                  {VRLERR_KESHCTRL_FILE, "[VRLKESHSimOnlineUnLoadUCA()] GetSimDLLFileName(UCA1, " +
                                             std::string(top) + ", Ans) = FALSE."}}));
    rig.ExpectNothingOpen();
  }
  // Nothing there to delete is no failure.
  Rig rig;
  // The new rig has pointed VRL_SIM_ROOT at its own folder again, after the long root that the
  // block above left set.
  ScriptedStation::Simulator().Install(rig.bus);
  EXPECT_EQ(SimOnlineUnLoadUCA(rig.services, "PJT", "FCS0101", "UCA1", kIp, 1, 1), 0u);
}

TEST(OnlineOps, PathBuilders) {
  std::string ans = "keep";
  EXPECT_TRUE(GetDLLFileName("U", "/a", &ans));
  EXPECT_EQ(ans, "/a/Release/U.dll");
  // A folder that already ends with a slash does not get a second one.
  EXPECT_TRUE(GetPDBFileName("U", "/a/", &ans));
  EXPECT_EQ(ans, "/a/Release/U.pdb");
  EXPECT_TRUE(GetSimDLLFileName("U", "/t", &ans));
  EXPECT_EQ(ans, "/t/WexSim/Uca/U.dll");
  EXPECT_TRUE(GetSimPDBFileName("U", "/t", &ans));
  EXPECT_EQ(ans, "/t/WexSim/Uca/U.pdb");
  // 259 characters fit, 260 do not; ans stays as it was.
  std::string folder(259 - std::string("/Release/U.dll").size(), 'f');
  // "/Release/U.dll" has 14 characters, so the folder has 245 and the result exactly 259, which
  // leaves one byte of a 260-byte path for the terminator.
  EXPECT_TRUE(GetDLLFileName("U", folder.c_str(), &ans));
  EXPECT_EQ(ans.size(), 259u);
  ans = "keep";
  folder += 'f';
  EXPECT_FALSE(GetDLLFileName("U", folder.c_str(), &ans));
  // Here the folder alone is over the limit, before anything is appended.
  EXPECT_FALSE(GetDLLFileName("U", std::string(300, 'f').c_str(), &ans));
  EXPECT_EQ(ans, "keep");
}

}  // namespace
}  // namespace vrl::online
