// The real libVRLKESHCtrl.so against a keshsim process (management service
// and bus stations): every export, on its success path and on each failure
// path the project's tests reach, leaves the process with the descriptors
// (sockets, files, bus handles) and the threads it had before the call. The
// log service's own files, which it keeps open, are left aside.
// Addresses 127.80.2.x; the test's own bus folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "VRLKESHCtrl.h"
#include "tests/integration/sim_process.h"

namespace vrl::testing {
namespace {

namespace fs = std::filesystem;

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

struct Station {
  const char* ip;
  int number;          // bus address: domain 1, this station number
  const char* faults;  // "" none; nullptr: nobody at this address
};

const Station kStations[] = {
    {"127.80.2.1", 1, ""},
    {"127.80.2.2", 2, "close-on-accept"},
    {"127.80.2.3", 3, "close-after-header"},
    {"127.80.2.4", 4, "bad-mark"},
    {"127.80.2.5", 5, "short-answer"},
    {"127.80.2.6", 6, "wrong-command"},
    {"127.80.2.7", 7, "status-mismatch"},
    {"127.80.2.8", 8, "oversize-param"},
    {"127.80.2.9", 9, "return-failure"},
    {"127.80.2.10", 10, "station-result=1"},
    {"127.80.2.11", 11, "no-answer"},
    {"127.80.2.12", 12, nullptr},
};

std::string Plant() {
  std::string out;
  for (const Station& s : kStations) {
    if (s.faults == nullptr) continue;
    out += "[[station]]\nname = \"FCS01" + std::to_string(s.number) +
           "\"\nnumber = " + std::to_string(s.number) + "\nip = \"" + s.ip +
           "\"\nsimulator = true\n" + "common_files = [\"COMMON1\"]\n";
    if (*s.faults) out += std::string("faults = [\"") + s.faults + "\"]\n";
  }
  return out;
}

struct Export {
  const char* name;
  bool waits_for_answer;  // would sit out a long time-out on a silent station
  std::function<VRLRESULT(const Station&)> call;
};

TEST(Resources, EveryExportGivesBackItsDescriptorsAndThreads) {
  char tmpl[] = "/tmp/vrl-resources-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string log_dir = dir + "/log";
  fs::create_directories(log_dir);
  fs::create_directories(dir + "/bus");
  ::setenv("VRL_LOG_DIR", log_dir.c_str(), 1);
  ::setenv("PYX_BUS_DIR", (dir + "/bus").c_str(), 1);
  ::unsetenv("PYX_DEVICE");
  ::setenv("VRL_SIM_ROOT", (dir + "/simroot").c_str(), 1);

  SimProcess sim;
  std::string error;
  ASSERT_TRUE(sim.Start(Plant(), {}, &error)) << error;

  // A custom program's folder, and a project to install it into.
  fs::create_directories(dir + "/dev/Prog/Release");
  fs::copy_file(std::string(VRL_CUSTOM_TESTDATA) + "/dll/basic64.dll",
                dir + "/dev/Prog/Release/Prog.dll");
  fs::create_directories(dir + "/project");
  const std::string prog = dir + "/dev/Prog", project = dir + "/project";
  // The UCAs the online-load exports load: one to load, one the plant marks
  // as a common file.
  const std::string uca = dir + "/uca";
  fs::create_directories(uca + "/Release");
  for (const char* f : {"UCA1.dll", "UCA1.pdb", "COMMON1.dll"}) {
    FILE* out = std::fopen((uca + "/Release/" + f).c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(f, out);
    std::fclose(out);
  }

  uint16_t s16 = 0, key = 0;
  uint32_t s32 = 0;
  const Export station_exports[] = {
      {"VRLGetKESHMngStatus", true,
       [&](const Station& s) { return VRLGetKESHMngStatus("PJT", "S", s.ip, 1, 1, &s16); }},
      {"VRLGetKESHMngStatus1", true,
       [&](const Station& s) { return VRLGetKESHMngStatus1("PJT", "S", s.ip, 1, 1, &s32); }},
      {"VRLGetKESHStatus", true,
       [&](const Station& s) { return VRLGetKESHStatus("PJT", "S", s.ip, 1, 1, &s16); }},
      {"VRLGetKESHStatusAndKeyCode", true,
       [&](const Station& s) {
         return VRLGetKESHStatusAndKeyCode("PJT", "S", s.ip, 1, 1, &s16, &key);
       }},
      {"VRLKESHSetKESHMngStatus", true,
       [](const Station& s) { return VRLKESHSetKESHMngStatus(s.ip, 4); }},
      {"VRLStartKESHbySocket", true,
       [](const Station& s) { return VRLStartKESHbySocket("PJT", "x", s.ip, 1, s.number); }},
      {"VRLStopKESHbySocket", true,
       [](const Station& s) { return VRLStopKESHbySocket("PJT", "x", s.ip, 1, s.number); }},
      {"VRLAsyncStartKESHbySocket", false,
       [](const Station& s) { return VRLAsyncStartKESHbySocket("PJT", "x", s.ip, 1, s.number); }},
      {"VRLAsyncStopKESHbySocket", false,
       [](const Station& s) { return VRLAsyncStopKESHbySocket("PJT", "x", s.ip, 1, s.number); }},
      // The bus ones go by domain and station number; the station name is
      // the one the simulator knows, so the healthy station really acts.
      {"VRLStartKESH", true,
       [](const Station& s) {
         std::string name = "FCS01" + std::to_string(s.number);
         return VRLStartKESH("PJT", name.c_str(), s.ip, 1, s.number);
       }},
      {"VRLStopKESH", true,
       [](const Station& s) {
         std::string name = "FCS01" + std::to_string(s.number);
         return VRLStopKESH("PJT", name.c_str(), s.ip, 1, s.number);
       }},
      {"VRLAsyncStartKESH", false,
       [](const Station& s) { return VRLAsyncStartKESH("PJT", "x", s.ip, 1, s.number); }},
      {"VRLAsyncStopKESH", false,
       [](const Station& s) { return VRLAsyncStopKESH("PJT", "x", s.ip, 1, s.number); }},
      // Online load: status changes and the DLL over TCP, the loading over
      // the bus; a load, then its unload, then an unload of what is no
      // longer loaded, and the same on the simulator bus (whose station
      // folder is named after the station). Only a running station program
      // loads: started before (the stop above stopped it), stopped after.
      {"VRLStartKESH for the online loads", true,
       [](const Station& s) {
         std::string name = "FCS01" + std::to_string(s.number);
         return VRLStartKESH("PJT", name.c_str(), s.ip, 1, s.number);
       }},
      {"VRLKESHOnlineLoadUCA", true,
       [&](const Station& s) {
         std::string name = "FCS01" + std::to_string(s.number);
         return VRLKESHOnlineLoadUCA("PJT", name.c_str(), "UCA1", uca.c_str(), s.ip, 1, s.number);
       }},
      {"VRLKESHOnlineLoadUCA common file", true,
       [&](const Station& s) {
         std::string name = "FCS01" + std::to_string(s.number);
         return VRLKESHOnlineLoadUCA("PJT", name.c_str(), "COMMON1", uca.c_str(), s.ip, 1,
                                     s.number);
       }},
      {"VRLKESHOnlineUnLoadUCA", true,
       [](const Station& s) {
         std::string name = "FCS01" + std::to_string(s.number);
         return VRLKESHOnlineUnLoadUCA("PJT", name.c_str(), "UCA1", s.ip, 1, s.number);
       }},
      {"VRLKESHOnlineUnLoadUCA again", true,
       [](const Station& s) {
         std::string name = "FCS01" + std::to_string(s.number);
         return VRLKESHOnlineUnLoadUCA("PJT", name.c_str(), "UCA1", s.ip, 1, s.number);
       }},
      {"VRLKESHSimOnlineLoadUCA", false,
       [&](const Station& s) {
         std::string name = "FCS01" + std::to_string(s.number);
         return VRLKESHSimOnlineLoadUCA("PJT", name.c_str(), "UCA1", uca.c_str(), s.ip, 1,
                                        s.number);
       }},
      {"VRLKESHSimOnlineLoadUCA common file", false,
       [&](const Station& s) {
         std::string name = "FCS01" + std::to_string(s.number);
         return VRLKESHSimOnlineLoadUCA("PJT", name.c_str(), "COMMON1", uca.c_str(), s.ip, 1,
                                        s.number);
       }},
      {"VRLKESHSimOnlineUnLoadUCA", false,
       [](const Station& s) {
         std::string name = "FCS01" + std::to_string(s.number);
         return VRLKESHSimOnlineUnLoadUCA("PJT", name.c_str(), "UCA1", s.ip, 1, s.number);
       }},
      {"VRLKESHSimOnlineUnLoadUCA again", false,
       [](const Station& s) {
         std::string name = "FCS01" + std::to_string(s.number);
         return VRLKESHSimOnlineUnLoadUCA("PJT", name.c_str(), "UCA1", s.ip, 1, s.number);
       }},
      {"VRLStopKESH after the online loads", true,
       [](const Station& s) {
         std::string name = "FCS01" + std::to_string(s.number);
         return VRLStopKESH("PJT", name.c_str(), s.ip, 1, s.number);
       }},
  };

  int calls = 0, failures = 0;
  auto judge = [&](const std::string& what, const std::function<VRLRESULT()>& call) {
    SCOPED_TRACE(what);
    const int fds = OpenFdCount(log_dir);
    const int threads = ThreadCount();
    VRLRESULT rc = call();
    EXPECT_EQ(OpenFdCount(log_dir), fds);
    EXPECT_EQ(ThreadCount(), threads);
    ++calls;
    failures += rc != 0;
    return rc;
  };
  // What the healthy station (the first) answers to the online-load rows:
  // the table must reach their success and refusal paths, not only faults.
  std::vector<std::pair<std::string, VRLRESULT>> online_healthy;
  for (const Export& e : station_exports) {
    for (const Station& s : kStations) {
      bool silent = s.faults && std::string(s.faults) == "no-answer";
      if (silent && e.waits_for_answer) continue;
      VRLRESULT rc = judge(
          std::string(e.name) + " at " + s.ip + " (" + (s.faults ? s.faults : "nobody there") + ")",
          [&] { return e.call(s); });
      if (&s == &kStations[0] && std::string(e.name).find("Online") != std::string::npos) {
        online_healthy.push_back({e.name, rc});
      }
    }
  }
  const std::vector<std::pair<std::string, VRLRESULT>> online_want = {
      {"VRLKESHOnlineLoadUCA", 0},
      {"VRLKESHOnlineLoadUCA common file", VRLERR_KESHCTRL_ISCOMMONFILE},
      {"VRLKESHOnlineUnLoadUCA", 0},
      {"VRLKESHOnlineUnLoadUCA again", VRLERR_KESHCTRL_BUSIO},
      {"VRLKESHSimOnlineLoadUCA", 0},
      {"VRLKESHSimOnlineLoadUCA common file", VRLERR_KESHCTRL_ISCOMMONFILE},
      {"VRLKESHSimOnlineUnLoadUCA", 0},
      {"VRLKESHSimOnlineUnLoadUCA again", VRLERR_KESHCTRL_BUSIO},
  };
  EXPECT_EQ(online_healthy, online_want);
  EXPECT_EQ(judge("VRLStartKESH healthy", [] { return VRLStartKESH("PJT", "FCS011", "", 1, 1); }),
            0u);

  // Local files: success and the failures of the lookup and the copy.
  char path[260];
  VRLFindData find{};
  char version[16], comment[80];
  uint32_t size = 0;
  VRLFileTime t{};
  const std::pair<const char*, std::function<VRLRESULT()>> local[] = {
      {"VRLCheckKESHMngStatus", [] { return VRLCheckKESHMngStatus(); }},
      {"CheckCustomProg", [&] { return CheckCustomProg(prog.c_str(), "Prog", path, &find); }},
      {"CheckCustomProg missing", [&] { return CheckCustomProg(prog.c_str(), "No", path, &find); }},
      {"CheckCustomProg long name",
       [&] { return CheckCustomProg(prog.c_str(), "ABCDEFGHIJKLMNOPQ", path, &find); }},
      {"VRLKESHGetCustomInfo",
       [&] {
         return VRLKESHGetCustomInfo(nullptr, nullptr, prog.c_str(), "Prog", version, comment,
                                     &size, &t);
       }},
      {"VRLKESHGetCustomInfo missing",
       [&] {
         return VRLKESHGetCustomInfo(nullptr, nullptr, prog.c_str(), "No", version, comment, &size,
                                     &t);
       }},
      {"VRLKESHEntryCustom",
       [&] { return VRLKESHEntryCustom(nullptr, nullptr, prog.c_str(), "Prog", project.c_str()); }},
      {"VRLKESHEntryCustom no destination",
       [&] {
         return VRLKESHEntryCustom(nullptr, nullptr, prog.c_str(), "Prog", (dir + "/none").c_str());
       }},
      {"EntryCopy", [&] { return EntryCopy((dir + "/dev").c_str(), project.c_str(), "Prog"); }},
      {"EntryCopy missing source",
       [&] { return EntryCopy((dir + "/dev").c_str(), project.c_str(), "None"); }},
      {"MakeDirectory", [&] { return MakeDirectory((dir + "/m/a/b").c_str(), 1); }},
      {"MakeDirectory no parent", [&] { return MakeDirectory((dir + "/n/a/b").c_str(), 0); }},
  };
  for (const auto& [what, call] : local) judge(what, call);

  // Argument refusals, which must not open anything.
  const std::pair<const char*, std::function<VRLRESULT()>> invalid[] = {
      {"start, domain 0", [] { return VRLStartKESH("PJT", "S", "127.80.2.1", 0, 1); }},
      {"stop, no project", [] { return VRLStopKESH(nullptr, "S", "127.80.2.1", 1, 1); }},
      {"status, no address", [&] { return VRLGetKESHMngStatus("P", "S", "", 1, 1, &s16); }},
      {"by socket, station 65",
       [] { return VRLStartKESHbySocket("PJT", "S", "127.80.2.1", 1, 65); }},
      {"set status, null address", [] { return VRLKESHSetKESHMngStatus(nullptr, 3); }},
      {"online load, name too long",
       [&] {
         return VRLKESHOnlineLoadUCA("PJT", "FCS011", "UCA1234567890ABCD", uca.c_str(),
                                     "127.80.2.1", 1, 1);
       }},
      {"online load, DLL missing",
       [&] {
         return VRLKESHOnlineLoadUCA("PJT", "FCS011", "NODLL", uca.c_str(), "127.80.2.1", 1, 1);
       }},
      {"simulator load, DLL missing",
       [&] {
         return VRLKESHSimOnlineLoadUCA("PJT", "FCS011", "NODLL", uca.c_str(), "127.80.2.1", 1, 1);
       }},
      {"simulator unload, domain 0",
       [] { return VRLKESHSimOnlineUnLoadUCA("PJT", "FCS011", "UCA1", "127.80.2.1", 0, 1); }},
  };
  for (const auto& [what, call] : invalid) EXPECT_NE(judge(what, call), 0u) << what;

  EXPECT_GT(failures, 60) << "the table must really walk the failure paths";
  EXPECT_GT(calls - failures, 15);
  EXPECT_EQ(sim.Stop(), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vrl::testing
