// The real libVRLKESHCtrl.so in a process at its descriptor limit: the
// exports that open a management connection report the socket's creation,
// not its connection, so a host tool can tell "out of resources" from
// "station unreachable". With one descriptor to spare the same calls get as
// far as the connect. Runs in a forked child: the test process keeps its
// own limit. Address 127.80.3.1, where nothing listens.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "VRLKESHCtrl.h"
#include "vrlcommon.h"

namespace vrl::testing {
namespace {

constexpr const char* kIp = "127.80.3.1";

struct Call {
  const char* name;
  std::function<VRLRESULT()> run;
  const char* create_text;   // the creation row
  const char* connect_text;  // what the connect failure says
};

const std::vector<Call>& Calls() {
  static const std::vector<Call> calls = {
      {"VRLGetKESHMngStatus",
       [] {
         uint16_t s = 0;
         return VRLGetKESHMngStatus("PJT", "FCS0101", kIp, 1, 1, &s);
       },
       "VRLGetKESHMngStatus() error. CTimeOutSocket.Create()",
       "VRLGetKESHMngStatus() error. CTimeOutSocket.Connect(127.80.3.1, 20184)"},
      {"VRLKESHSetKESHMngStatus", [] { return VRLKESHSetKESHMngStatus(kIp, 7); },
       "[VRLKESHSetKESHMngStatus()] 'CTimeOutSocket.Create()' could not be succeed!",
       "[VRLKESHSetKESHMngStatus()] 'CTimeOutSocket.Connect()' could not be succeed!"},
      {"VRLStartKESHbySocket", [] { return VRLStartKESHbySocket("PJT", "FCS0101", kIp, 1, 1); },
       "SocketCommBase::Connect() error. CTimeOutSocket.Create()",
       "SocketCommBase::Connect() error. CTimeOutSocket.Connect("},
      {"VRLKESHCleanDB", [] { return VRLKESHCleanDB("PJT", "FCS0101", kIp, 1, 1); },
       "VRLKESHCleanDB() error. CTimeOutSocket.Create()",
       "VRLKESHCleanDB() error. CTimeOutSocket.Connect(127.80.3.1, 20184)"},
      {"VRLKESHOnlineUnLoadUCA",
       [] { return VRLKESHOnlineUnLoadUCA("PJT", "FCS0101", "UCA1", kIp, 1, 1); },
       "[VRLKESHOnlineUnLoadUCA()] 'CTimeOutSocket.Create()' could not be succeed!",
       "[VRLKESHOnlineUnLoadUCA()] 'CTimeOutSocket.Connect()' could not be succeed!"},
  };
  return calls;
}

// The lowest descriptor number free now: with the soft limit there, the
// next descriptor the process asks for is refused.
int LowestFreeFd() {
  int fd = ::dup(0);
  if (fd >= 0) ::close(fd);
  return fd;
}

// In the child: each call's result, code and last error text, one line per
// call and phase, written to `out` (opened before the limit came down).
void RunChild(int out, int spare) {
  std::string lines;
  for (const Call& c : Calls()) c.run();  // log files open, libraries loaded
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(2);
  lim.rlim_cur = static_cast<rlim_t>(LowestFreeFd() + spare);
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
  for (const Call& c : Calls()) {
    const VRLRESULT rc = c.run();
    uint32_t module = 0, code = 0;
    char text[512] = {};
    VRLGetLastError(&module, &code, text, sizeof text);
    lines += std::string(c.name) + "\t" + std::to_string(rc) + "\t" + std::to_string(code) + "\t" +
             text + "\n";
  }
  const char* p = lines.data();
  size_t left = lines.size();
  while (left > 0) {
    ssize_t n = ::write(out, p, left);
    if (n <= 0) ::_exit(4);
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(0);
}

struct Result {
  std::string name, text;
  uint32_t rc = 0, code = 0;
};

// Runs the calls in a child whose soft limit leaves `spare` descriptors.
std::vector<Result> RunAtLimit(int spare) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    RunChild(pipe_fds[1], spare);
  }
  ::close(pipe_fds[1]);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
    all.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  EXPECT_TRUE(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child status " << status;
  std::vector<Result> out;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    Result r;
    std::istringstream f(line);
    std::string rc, code;
    std::getline(f, r.name, '\t');
    std::getline(f, rc, '\t');
    std::getline(f, code, '\t');
    std::getline(f, r.text);
    r.rc = static_cast<uint32_t>(std::stoul(rc));
    r.code = static_cast<uint32_t>(std::stoul(code));
    out.push_back(r);
  }
  return out;
}

class DescriptorLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vrl-fdlimit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/log");
    std::filesystem::create_directories(dir_ + "/bus");
    ::setenv("VRL_LOG_DIR", (dir_ + "/log").c_str(), 1);
    ::setenv("PYX_BUS_DIR", (dir_ + "/bus").c_str(), 1);
    ::unsetenv("PYX_DEVICE");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(DescriptorLimit, CreationFailsOnItsOwnRowAndOneSpareReachesTheConnect) {
  const std::vector<Result> at_limit = RunAtLimit(0);
  ASSERT_EQ(at_limit.size(), Calls().size());
  for (size_t i = 0; i < at_limit.size(); ++i) {
    SCOPED_TRACE(at_limit[i].name);
    EXPECT_EQ(at_limit[i].rc, VRLERR_KESHCTRL_CONNECT);
    EXPECT_EQ(at_limit[i].text, Calls()[i].create_text);
  }
  // The control: one descriptor free, the socket is made and the refused
  // connect is what gets reported.
  const std::vector<Result> spare = RunAtLimit(1);
  ASSERT_EQ(spare.size(), Calls().size());
  for (size_t i = 0; i < spare.size(); ++i) {
    SCOPED_TRACE(spare[i].name);
    EXPECT_EQ(spare[i].rc, VRLERR_KESHCTRL_CONNECT);
    EXPECT_EQ(spare[i].text.rfind(Calls()[i].connect_text, 0), 0u) << spare[i].text;
  }
}

}  // namespace
}  // namespace vrl::testing
