// keshsim's command line: help, refusals with their exit codes, and the
// detached mode with a pid file (stopped here by that pid).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/integration/sim_process.h"

namespace vrl::testing {
namespace {

// Runs `args` after the keshsim path through the shell; output of both streams.
int RunKeshsim(const std::string& args, std::string* out) {
  std::string cmd = "'" + KeshsimPath() + "' " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  out->clear();
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out->append(buf, n);
  int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// True while `pid` runs (a zombie waiting for a reaper counts as ended).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class TempFolder {
 public:
  TempFolder() {
    char t[] = "/tmp/keshsim-cli-XXXXXX";
    path_ = ::mkdtemp(t) ? t : "";
  }
  ~TempFolder() {
    std::string rm = "rm -rf '" + path_ + "'";
    [[maybe_unused]] int rc = std::system(rm.c_str());
  }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + "/" + name) << text;
    return path_ + "/" + name;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(KeshsimCommandLine, HelpAndRefusals) {
  std::string out;
  EXPECT_EQ(RunKeshsim("--help", &out), 0);
  for (const char* part : {"--plant", "--log-level", "--trace", "--foreground", "--fault",
                           "close-after-header", "no-answer"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(RunKeshsim("--print-plant", &out), 0);
  EXPECT_NE(out.find("ip = \"127.0.0.11\""), std::string::npos);

  TempFolder dir;
  std::string bad = dir.Write("bad.toml", "[[station]]\nname = \"A\"\nip = \"10.1.2.3\"\n");
  EXPECT_EQ(RunKeshsim("--foreground --plant '" + bad + "'", &out), 2);
  EXPECT_NE(out.find("must be a loopback address"), std::string::npos) << out;
  EXPECT_EQ(RunKeshsim("--foreground --fault explode", &out), 2);
  EXPECT_NE(out.find("unknown fault 'explode'"), std::string::npos) << out;
  EXPECT_EQ(RunKeshsim("--foreground --log-level loud", &out), 2);
  std::string empty = dir.Write("empty.toml", "# nothing\n");
  EXPECT_EQ(RunKeshsim("--foreground --plant '" + empty + "'", &out), 2);
  EXPECT_NE(out.find("no station"), std::string::npos) << out;
}

TEST(KeshsimCommandLine, AddressInUseIsAClearFailure) {
  SimProcess first;
  std::string error;
  const std::string plant = "[[station]]\nname = \"A\"\nip = \"127.20.4.1\"\n";
  ASSERT_TRUE(first.Start(plant, {}, &error)) << error;
  TempFolder dir;
  std::string path = dir.Write("p.toml", plant);
  std::string out;
  EXPECT_EQ(RunKeshsim("--foreground --plant '" + path + "'", &out), 1);
  EXPECT_NE(out.find("cannot listen on 127.20.4.1:20184"), std::string::npos) << out;
  EXPECT_NE(first.Stdout().find("PJT/A domain 1 station 1: 127.20.4.1:20184"), std::string::npos);
}

TEST(KeshsimCommandLine, DetachesAndStopsOnSigterm) {
  TempFolder dir;
  std::string plant = dir.Write("p.toml", "[[station]]\nname = \"A\"\nip = \"127.20.4.2\"\n");
  std::string pid_file = dir.path() + "/keshsim.pid";
  // Its own bus folder: the detached simulator attaches its station to the bus.
  ::setenv("PYX_BUS_DIR", (dir.path() + "/bus").c_str(), 1);
  std::string out;
  // Returns once the detached simulator serves.
  ASSERT_EQ(RunKeshsim("--plant '" + plant + "' --pid-file '" + pid_file + "'", &out), 0) << out;
  EXPECT_NE(out.find("keshsim ready (pid "), std::string::npos) << out;
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 1);
  EXPECT_TRUE(Alive(pid)) << "the detached simulator runs";
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Not our child: watch the pid file go and the process end.
  EXPECT_TRUE(WaitFor([&] { return !Alive(pid); }, 5000));
  EXPECT_TRUE(WaitFor([&] { return !std::ifstream(pid_file).good(); }, 1000));
  if (Alive(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace vrl::testing
