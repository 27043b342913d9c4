#include "tests/reliability/export_cases.h"

#include <filesystem>

#include <cstdlib>

#include "testing/loading_station.h"
#include "testing/recording_station.h"

namespace vrl::reliability {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIp = "127.80.0.1";

// Results every TCP export may give when the channel fails under it.
const std::set<uint32_t> kTcpFailures = {VRLERR_KESHCTRL_CONNECT, VRLERR_KESHCTRL_SOCKET,
                                         VRLERR_KESHCTRL_INVALIDANSWER};
// Results of the bus start/stop exports.
const std::set<uint32_t> kBusFailures = {VRLERR_KESHCTRL_BUSIO, VRLERR_KESHCTRL_REOPEN,
                                         VRLERR_KESHCTRL_NODEST, VRLERR_KESHCTRL_TIMEOUT};
// Results of the custom-program exports (a failed folder creation gives
// VRLERR_KESHCTRL_SYSTEM plus the error; the sweep fails calls with
// kErrorAccessDenied, so that is 0x20507005).
const std::set<uint32_t> kCustomFailures = {
    VRLERR_KESHCTRL_NOTFOUND,     VRLERR_KESHCTRL_NAMETOOLONG, VRLERR_KESHCTRL_NOMEMORY,
    VRLERR_KESHCTRL_ACCESSDENIED, VRLERR_KESHCTRL_FILEBUSY,    VRLERR_KESHCTRL_COPYFAILED,
    VRLERR_KESHCTRL_FILE,         VRLERR_COMMON_INVALIDPARAM,  VRLERR_KESHCTRL_SYSTEM + 5};

std::set<uint32_t> With(std::set<uint32_t> a, std::initializer_list<uint32_t> more) {
  a.insert(more);
  return a;
}

void Peer(Env& e, const Bytes& answer) {
  e.host.AddPeer(PeerScript().Data(answer), kIp, mng::kMngPort);
}

// A custom program's development folder with its built DLL and a source
// file, and a destination project folder.
void CustomTree(Env& e, const std::string& testdata) {
  e.dir.MakeDir("dev/Prog/Release");
  fs::copy_file(testdata + "/dll/basic32.dll", e.dir.Path("dev/Prog/Release/Prog.dll"));
  e.dir.Write("dev/Prog/main.c", "int main(void) { return 0; }\n");
  e.dir.Write("dev/Prog/sub/notes.txt", "notes\n");
  e.dir.MakeDir("project");
}

// A station that takes every frame of a transfer and answers it, and the
// local files the offline-load exports send: a DLL, two database files (one
// of two blocks) and a system folder of two files.
void LoadingStation(Env& e) {
  e.host.AddPeer(transfer::RecordingStation().Script(), kIp, mng::kMngPort);
  LoadingFiles(e);
}

}  // namespace

void LoadingFiles(Env& e) {
  e.dir.Write("load/proj/Release/prog.dll", "dll bytes");
  e.dir.Write("load/db/SFDATA.L", std::string(7901, 'L'));
  e.dir.Write("load/db/SFDATA.A", "A");
  e.dir.Write("load/sys/SIM/B.TXT", "b");
  e.dir.Write("load/sys/SIM/A.TXT", "a");
}

namespace {

// Offline load: the channel's codes, a local file that cannot be read, the
// second database file, a status the station would not take.
const std::set<uint32_t> kLoadFailures = {
    VRLERR_KESHCTRL_CONNECT, VRLERR_KESHCTRL_SOCKET, VRLERR_KESHCTRL_INVALIDANSWER,
    VRLERR_KESHCTRL_FILE,    VRLERR_KESHCTRL_SENDDB, VRLERR_KESHCTRL_STATUSMISMATCH};

// A station memory with two access-count records and a custom program
// with one error log entry.
void InfoStation(Env& e) {
  sim::MemoryDescription d;
  d.items.push_back({"FIC100", "PV", 3, 0, "BDSET-1L", 10, 20, 1, 2});
  d.items.push_back({"FIC100", "SV", 0, 5, "BDSET-1L", 1, 1, 0, 0});
  sim::CustomProgram p;
  p.name = "PROG1";
  p.log = {{0x9016, 0xE5F7, 2, 5, 1, -1}};
  d.programs.push_back(p);
  e.UseInfoStation(std::move(d));
}

// The reader fails with -1 where the device cannot be opened, the station
// number or address is wrong or no answer matches; a failed read gives the
// driver's error number (a 16-bit value, as the bus statuses).
const std::set<uint32_t> kInfoFailures = {VRLERR_KESHCTRL_BUSIO, VRLERR_COMMON_NOTSUPPORTED,
                                          VRLERR_COMMON_NOMOREDATA, VRLERR_COMMON_INVALIDPARAM,
                                          0xFFFFFFFFu};

// --- online load -------------------------------------------------------------

// A station on the scripted bus that answers the whole loading conversation:
// every request with `request` and tReturn 0, the area finish followed by the
// finish sign `sign`.
void AnswerLoading(ScriptedBus& bus, uint16_t request, uint16_t sign) {
  bus.OnWrite([request, sign](const Bytes& m, ScriptedBus& b) {
    if (m.size() < 0x20 + 4) return;
    const uint8_t* d = m.data() + 0x20;
    const uint8_t level = d[2], phase = d[3];
    auto answer = [&b](const online::Message& a) { b.Answer(Bytes(a.begin(), a.end())); };
    if (level == 1 && phase == 1) {
      Bytes body(40, 0);
      PutU32LE(body.data(), online::ScriptedStation::kLoadId);
      answer(online::LoadingAnswer(request, 0, body));
    } else if (level == 2 && phase == 2) {
      answer(online::LoadingAnswer(request, 0));
      answer(online::LoadingAnswer(sign, 0, Bytes(4, 0)));
    } else {
      answer(online::LoadingAnswer(request, 0));
    }
  });
}

// The real station: the management service takes the status changes and the
// DLL, the bus station the loading.
void OnlineStation(Env& e) {
  e.host.AddPeer(transfer::RecordingStation().Script(), kIp, mng::kMngPort);
  e.dir.Write("online/Release/UCA1.dll", "dll bytes");
  AnswerLoading(e.bus, 0x680, 0x681);
}

// The simulator: its UCA folder under VRL_SIM_ROOT, the DLL and PDB to copy
// (and, for the unload, the copies to delete), the simulator bus station.
void SimOnlineStation(Env& e) {
  ::setenv("VRL_SIM_ROOT", e.dir.Path("sim").c_str(), 1);
  e.dir.MakeDir("sim/PJT/FCS0101/WexSim/Uca");
  e.dir.Write("online/Release/UCA1.dll", "dll bytes");
  e.dir.Write("online/Release/UCA1.pdb", "pdb bytes");
  e.dir.Write("sim/PJT/FCS0101/WexSim/Uca/UCA1.dll", "old dll");
  e.dir.Write("sim/PJT/FCS0101/WexSim/Uca/UCA1.pdb", "old pdb");
  AnswerLoading(e.bus, 0x600, 0x601);
}

// The channel's codes, the bus's, a local file problem, the station's
// refusals of the loading (0xFF: no station at the bus address).
const std::set<uint32_t> kOnlineFailures = {VRLERR_KESHCTRL_CONNECT,
                                            VRLERR_KESHCTRL_SOCKET,
                                            VRLERR_KESHCTRL_INVALIDANSWER,
                                            VRLERR_KESHCTRL_STATUSMISMATCH,
                                            VRLERR_KESHCTRL_BUSIO,
                                            VRLERR_KESHCTRL_REOPEN,
                                            VRLERR_KESHCTRL_NODEST,
                                            VRLERR_KESHCTRL_FILE,
                                            VRLERR_KESHCTRL_KESHONLD,
                                            VRLERR_KESHCTRL_ISCOMMONFILE,
                                            0xFFu};

}  // namespace

std::vector<ExportCase> ExportCases(const std::string& testdata) {
  std::vector<ExportCase> c;
  // --- management channel --------------------------------------------------
  c.push_back({"VRLGetKESHMngStatus", [](Env& e) { Peer(e, StatusAnswer(0x00120004)); },
               [](Env&) {
                 uint16_t s = 0;
                 return VRLGetKESHMngStatus("PJT", "FCS0101", kIp, 1, 1, &s);
               },
               kTcpFailures});
  c.push_back({"VRLGetKESHMngStatus1", [](Env& e) { Peer(e, StatusAnswer(0x00120004)); },
               [](Env&) {
                 uint32_t w = 0;
                 return VRLGetKESHMngStatus1("PJT", "FCS0101", kIp, 1, 1, &w);
               },
               kTcpFailures});
  c.push_back({"VRLGetKESHStatus", [](Env& e) { Peer(e, StatusAnswer(0x00120004)); },
               [](Env&) {
                 uint16_t s = 0;
                 return VRLGetKESHStatus("PJT", "FCS0101", kIp, 1, 1, &s);
               },
               kTcpFailures});
  c.push_back({"VRLGetKESHStatusAndKeyCode", [](Env& e) { Peer(e, StatusAnswer(0x00120004)); },
               [](Env&) {
                 uint16_t s = 0, k = 0;
                 return VRLGetKESHStatusAndKeyCode("PJT", "FCS0101", kIp, 1, 1, &s, &k);
               },
               kTcpFailures});
  c.push_back(
      {"VRLCheckKESHMngStatus", [](Env&) {}, [](Env&) { return VRLCheckKESHMngStatus(); }, {}});
  c.push_back({"VRLKESHSetKESHMngStatus", [](Env& e) { Peer(e, SetStatusAnswer(7)); },
               [](Env&) { return VRLKESHSetKESHMngStatus(kIp, 7); },
               With(kTcpFailures, {VRLERR_KESHCTRL_STATUSMISMATCH})});
  // The station's own result is passed on unchanged, so any value could
  // come back; a healthy station answers 0 and the sweep fails only calls of
  // this side, so the channel's codes are all that may appear.
  c.push_back({"VRLStartKESHbySocket", [](Env& e) { Peer(e, StationAnswer(0)); },
               [](Env&) { return VRLStartKESHbySocket("PJT", "FCS0101", kIp, 1, 1); },
               kTcpFailures});
  c.push_back({"VRLStopKESHbySocket", [](Env& e) { Peer(e, StationAnswer(0)); },
               [](Env&) { return VRLStopKESHbySocket("PJT", "FCS0101", kIp, 1, 1); },
               kTcpFailures});
  c.push_back({"VRLAsyncStartKESHbySocket", [](Env& e) { e.host.AddPeer(PeerScript(), kIp); },
               [](Env&) { return VRLAsyncStartKESHbySocket("PJT", "FCS0101", kIp, 1, 1); },
               kTcpFailures});
  c.push_back({"VRLAsyncStopKESHbySocket", [](Env& e) { e.host.AddPeer(PeerScript(), kIp); },
               [](Env&) { return VRLAsyncStopKESHbySocket("PJT", "FCS0101", kIp, 1, 1); },
               kTcpFailures});
  // --- bus start/stop ------------------------------------------------------
  c.push_back({"VRLStartKESH", [](Env& e) { AnswerStartStop(e.bus); },
               [](Env&) { return VRLStartKESH("PJT", "FCS0101", kIp, 1, 1); }, kBusFailures});
  c.push_back({"VRLStopKESH", [](Env& e) { AnswerStartStop(e.bus); },
               [](Env&) { return VRLStopKESH("PJT", "FCS0101", kIp, 1, 1); }, kBusFailures});
  c.push_back({"VRLAsyncStartKESH", [](Env&) {},
               [](Env&) { return VRLAsyncStartKESH("PJT", "FCS0101", kIp, 1, 1); }, kBusFailures});
  c.push_back({"VRLAsyncStopKESH", [](Env&) {},
               [](Env&) { return VRLAsyncStopKESH("PJT", "FCS0101", kIp, 1, 1); }, kBusFailures});
  // --- offline load ------------------------------------------------------
  c.push_back(
      {"VRLKESHSendUCA", LoadingStation,
       [](Env& e) { return VRLKESHSendUCA("PJT", "FCS0101", "PROG", e.uca.c_str(), kIp, 1, 1); },
       kLoadFailures});
  c.push_back({"VRLKESHSendDB", LoadingStation,
               [](Env& e) { return VRLKESHSendDB("PJT", "FCS0101", e.db.c_str(), kIp, 1, 1); },
               kLoadFailures});
  c.push_back({"VRLKESHSendSystem", LoadingStation,
               [](Env& e) { return VRLKESHSendSystem("PJT", "FCS0101", e.sys.c_str(), kIp, 1, 1); },
               kLoadFailures});
  c.push_back(
      {"VRLKESHDeleteSystemFile", LoadingStation,
       [](Env& e) { return VRLKESHDeleteSystemFile("PJT", "FCS0101", e.sys.c_str(), kIp, 1, 1); },
       // A listing that cannot start gives -1, the station left in
       // offline load.
       With(kLoadFailures, {0xFFFFFFFFu})});
  c.push_back({"VRLKESHCleanDB", LoadingStation,
               [](Env&) { return VRLKESHCleanDB("PJT", "FCS0101", kIp, 1, 1); }, kLoadFailures});
  // --- station information and error log -----------------------------------
  c.push_back({"VRLOpenKeshInf_VRLGetKeshInf", InfoStation,
               [](Env&) {
                 // The device stays open across calls until the close, so a
                 // careful caller closes on every path.
                 int32_t count = 0;
                 if (uint32_t rc = VRLOpenKeshInf(0, 0x0101, &count)) {
                   VRLCloseKeshInf();
                   return rc;
                 }
                 char** row = nullptr;
                 int32_t n = 0;
                 uint32_t rc;
                 while ((rc = VRLGetKeshInf(&row)) == 0) ++n;
                 VRLCloseKeshInf();
                 if (rc != VRLERR_COMMON_NOMOREDATA) return rc;
                 return n == count ? 0u : static_cast<uint32_t>(VRLERR_KESHCTRL_BUSIO);
               },
               kInfoFailures, false, true});
  c.push_back({"VRLGetKeshErrorLog", InfoStation,
               [](Env&) {
                 int32_t entries = 0;
                 char** cells = nullptr;
                 return VRLGetKeshErrorLog(0x0101, "PROG1", &entries, &cells);
               },
               kInfoFailures, false, true});
  c.push_back({"VRLGetKeshInfOption", [](Env&) {},
               [](Env&) {
                 int32_t* ids = nullptr;
                 char** names = nullptr;
                 int32_t count = 0;
                 return VRLGetKeshInfOption(&ids, &names, &count);
               },
               kInfoFailures, false});
  c.push_back({"VRLGetKeshErrorDetails", [](Env&) {},
               [](Env&) {
                 char detail[128];
                 return VRLGetKeshErrorDetails(0xE5F7, detail);
               },
               kInfoFailures, false});
  // --- online load ---------------------------------------------------------
  c.push_back({"VRLKESHOnlineLoadUCA", OnlineStation,
               [](Env& e) {
                 return VRLKESHOnlineLoadUCA("PJT", "FCS0101", "UCA1", e.online.c_str(), kIp, 1, 1);
               },
               kOnlineFailures});
  c.push_back({"VRLKESHOnlineUnLoadUCA", OnlineStation,
               [](Env&) { return VRLKESHOnlineUnLoadUCA("PJT", "FCS0101", "UCA1", kIp, 1, 1); },
               kOnlineFailures});
  c.push_back({"VRLKESHSimOnlineLoadUCA", SimOnlineStation,
               [](Env& e) {
                 return VRLKESHSimOnlineLoadUCA("PJT", "FCS0101", "UCA1", e.online.c_str(), kIp, 1,
                                                1);
               },
               kOnlineFailures});
  c.push_back({"VRLKESHSimOnlineUnLoadUCA", SimOnlineStation,
               [](Env&) { return VRLKESHSimOnlineUnLoadUCA("PJT", "FCS0101", "UCA1", kIp, 1, 1); },
               kOnlineFailures});
  // --- custom programs -----------------------------------------------------
  c.push_back({"CheckCustomProg", [testdata](Env& e) { CustomTree(e, testdata); },
               [](Env& e) {
                 char path[260];
                 VRLFindData fd;
                 return CheckCustomProg(e.prog.c_str(), "Prog", path, &fd);
               },
               kCustomFailures, false});
  c.push_back({"VRLKESHGetCustomInfo", [testdata](Env& e) { CustomTree(e, testdata); },
               [](Env& e) {
                 char version[16], comment[80];
                 uint32_t size = 0;
                 VRLFileTime t;
                 return VRLKESHGetCustomInfo(nullptr, nullptr, e.prog.c_str(), "Prog", version,
                                             comment, &size, &t);
               },
               kCustomFailures, false});
  c.push_back({"VRLKESHEntryCustom", [testdata](Env& e) { CustomTree(e, testdata); },
               [](Env& e) {
                 return VRLKESHEntryCustom(nullptr, nullptr, e.prog.c_str(), "Prog",
                                           e.project.c_str());
               },
               kCustomFailures, false});
  c.push_back({"EntryCopy", [testdata](Env& e) { CustomTree(e, testdata); },
               [](Env& e) { return EntryCopy(e.dev.c_str(), e.project.c_str(), "Prog"); },
               kCustomFailures, false});
  c.push_back({"MakeDirectory", [](Env&) {},
               [](Env& e) { return MakeDirectory(e.new_folder.c_str(), 1); }, kCustomFailures,
               false});
  return c;
}

}  // namespace vrl::reliability
