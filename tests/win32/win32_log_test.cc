// The log and error service DLL on a Windows API (wine here): per-thread
// last error, one line per call, rotation, several processes appending to
// and rotating one file, and the folder under local application data.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vrlcommon.h"

namespace {

namespace fs = std::filesystem;
std::string g_self;  // this program, for the child processes

std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

// A fresh log folder per test. It stays behind: the service keeps its files
// open for the life of the process, and an open file cannot leave its folder
// on Windows (the folder lives in the wine prefix, under the build folder).
class Folder {
 public:
  Folder() {
    char base[MAX_PATH];
    ::GetTempPathA(sizeof base, base);
    path_ = std::string(base) + "vrl-logtest-" + std::to_string(::GetCurrentProcessId()) + "-" +
            std::to_string(::GetTickCount64()) + "-" + std::to_string(counter_++);
    fs::create_directories(path_);
  }
  std::string Path(const std::string& rel) const { return path_ + "\\" + rel; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

class LogDll : public ::testing::Test {
 protected:
  void SetUp() override {
    _putenv_s("VRL_LOG_DIR", dir_.Path("logs").c_str());
    _putenv_s("VRL_LOG_MAX_BYTES", "");
    _putenv_s("VRL_LOG_MAX_FILES", "");
  }
  Folder dir_;
};

TEST_F(LogDll, OneLinePerCallAndTheLastErrorPerThread) {
  VRLInitLog2("W1", 0x5070);
  VRLPutEventLog("", 256, "first line");
  VRLSetError(0x5070, 42, "main thread's error");
  std::thread other([] {
    uint32_t module = 0, code = 0;
    char text[64];
    EXPECT_EQ(VRLGetLastError(&module, &code, text, sizeof text), -1);  // none on this thread
    VRLSetError(0x5070, 7, "other thread's error");
    EXPECT_EQ(VRLGetLastError(&module, &code, text, sizeof text), 0);
    EXPECT_EQ(code, 7u);
  });
  other.join();
  uint32_t module = 0, code = 0;
  char text[64];
  ASSERT_EQ(VRLGetLastError(&module, &code, text, sizeof text), 0);
  EXPECT_EQ(code, 42u);
  EXPECT_STREQ(text, "main thread's error");
  VRLPutErrorLog("LibVRLKESHCtrl.dll");

  auto lines = Lines(dir_.Path("logs\\W1_event.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" first line"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" " + std::to_string(::GetCurrentProcessId()) + " "), std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find('\r'), std::string::npos);
  auto errors = Lines(dir_.Path("logs\\W1_error.log"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("main thread's error"), std::string::npos) << errors[0];
}

// Four processes append to one file that rotates under them: every line
// lands in one of the generations, whole. (Between processes the bound is
// approximate: each one counts only its own writes.)
TEST_F(LogDll, SeveralProcessesRotateOneFileAndLoseNoLine) {
  _putenv_s("VRL_LOG_MAX_BYTES", "16384");
  _putenv_s("VRL_LOG_MAX_FILES", "100");
  constexpr int kProcs = 4, kLines = 1500;
  std::vector<PROCESS_INFORMATION> children;
  for (int p = 0; p < kProcs; ++p) {
    std::string cmd =
        "\"" + g_self + "\" --child " + std::to_string(p) + " " + std::to_string(kLines);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &si, &pi));
    children.push_back(pi);
  }
  for (auto& pi : children) {
    ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
    DWORD rc = 1;
    ::GetExitCodeProcess(pi.hProcess, &rc);
    EXPECT_EQ(rc, 0u);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
  }
  std::map<std::string, int> seen;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_.Path("logs"))) {
    ++files;
    for (const auto& line : Lines(e.path())) {
      auto at = line.find(" p=");
      ASSERT_NE(at, std::string::npos) << line;
      ++seen[line.substr(at)];
    }
  }
  EXPECT_GT(files, 2u);  // it did rotate
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcs * kLines));
  for (const auto& [text, n] : seen) EXPECT_EQ(n, 1) << text;
}

TEST(LogDllFolder, UnderLocalApplicationData) {
  char saved[MAX_PATH] = "";
  ::GetEnvironmentVariableA("VRL_LOG_DIR", saved, sizeof saved);
  _putenv_s("VRL_LOG_DIR", "");
  char dir[MAX_PATH];
  ASSERT_EQ(VRLGetLogDirectory(dir, sizeof dir), 0);
  const char* local = std::getenv("LOCALAPPDATA");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(std::string(dir), std::string(local) + "\\vrl\\log");
  _putenv_s("VRL_LOG_DIR", saved);
}

}  // namespace

int main(int argc, char** argv) {
  g_self = argv[0];
  if (argc == 4 && std::string(argv[1]) == "--child") {
    const int p = std::atoi(argv[2]), n = std::atoi(argv[3]);
    for (int i = 0; i < n; ++i) {
      VRLInitLog2("MP", 0x5070);
      char text[96];
      std::snprintf(text, sizeof text, "p=%d n=%05d %s", p, i, "payload-payload-payload");
      VRLPutEventLog("", 256, text);
    }
    return VRLGetLogFailures() == 0 ? 0 : 3;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
