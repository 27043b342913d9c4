// The log service through its C interface, on real files in a temp folder.
#include "vrlcommon.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_platform.h"

namespace {

// A file that is missing or can't be opened gives an empty vector, so the callers check the count
// before they index. Binary mode keeps every byte except the newline that getline strips.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

// GoogleTest builds a new fixture for each test, so each one gets its own dir. The environment
// belongs to the whole process, though, so SetUp points the service at that dir again and clears
// any limits an earlier test set.
class LogService : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VRL_LOG_DIR", dir.Path("logs").c_str(), 1);
    ::unsetenv("VRL_LOG_MAX_BYTES");
    ::unsetenv("VRL_LOG_MAX_FILES");
  }
  vrl::TempDir dir;
};

TEST_F(LogService, SixteenThreadsLoseNoLineAndTearNone) {
  ::setenv("VRL_LOG_MAX_BYTES", "1000000000", 1);  // nothing rotates away here
  constexpr int kThreads = 16, kLines = 10000, kErrorEvery = 100;
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<long> tids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &tids] {
      tids[t] = static_cast<long>(::syscall(SYS_gettid));
      char text[96];
      for (int n = 0; n < kLines; ++n) {
        VRLInitLog2("MT", 0x5070);  // every export opens the context again
        std::snprintf(text, sizeof text, "t=%02d n=%05d %s", t, n, "payload-payload-payload");
        VRLPutEventLog("", 256, text);
        if (n % kErrorEvery == 0) {
          // The code packs thread and line into one number that can't collide, because n stays
          // below 100000: t=15, n=9900 gives 1509900, logged as 00170a0c.
          VRLSetError(0x5070, static_cast<uint32_t>(t * 100000 + n), text);
          // Only the module name is passed here. Code and text come from the VRLSetError just
          // above on the same thread, so the two calls must stay paired.
          VRLPutErrorLog("LibVRLKESHCtrl.dll");
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  // 160,000 lines: parsed by hand, a regex would dominate the run time.
  auto events = Lines(dir.Path("logs/MT_event.log"));
  ASSERT_EQ(events.size(), size_t{kThreads * kLines});
  std::vector<int> next(kThreads, 0);
  for (const auto& line : events) {
    // sscanf doesn't count %n in its result, so used starts at -1 to show whether the scan got
    // that far. It then holds the offset of the payload, which is compared separately to the end
    // of the line.
    int y, mo, d, h, mi, sec, ms, t, n, used = -1;
    long pid, tid;
    // A blank in the format also matches no blank at all, so the fixed columns are checked by
    // index as well. They come last in the chain, once the earlier tests have proved the line long
    // enough.
    const bool parsed =
        std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d %ld %ld 0100 t=%2d n=%5d %n", &y,
                    &mo, &d, &h, &mi, &sec, &ms, &pid, &tid, &t, &n, &used) == 11 &&
        used > 0 &&
        line.compare(static_cast<size_t>(used), std::string::npos, "payload-payload-payload") ==
            0 &&
        line[4] == '-' && line[10] == ' ' && line[19] == '.' && line[23] == ' ';
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(pid, static_cast<long>(::getpid()));
    // The range checks must come before tids[t] and next[t], since %2d can also read a value such
    // as 99 or -1.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(tid, tids[t]);
    EXPECT_EQ(n, next[t]) << "thread " << t;  // each thread's lines whole and in its order
    // Resuming from the number just read means one gap is reported once, not again for every later
    // line of that thread.
    next[t] = n + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
  // The error line carries the error that its own thread set just before.
  const std::regex error_re(
      R"(^\S+ \S+ \d+ (\d+) 5070 ([0-9a-f]{8}) LibVRLKESHCtrl\.dll: t=(\d\d) n=(\d{5}) payload-payload-payload$)");
  auto errors = Lines(dir.Path("logs/MT_error.log"));
  // 160,000 lines with one error per hundred make 1,600 error lines.
  ASSERT_EQ(errors.size(), size_t{kThreads * kLines / kErrorEvery});
  for (const auto& line : errors) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, error_re)) << line;
    int t = std::stoi(m[3]), n = std::stoi(m[4]);
    EXPECT_EQ(std::stoul(m[2], nullptr, 16), static_cast<unsigned long>(t * 100000 + n));
    EXPECT_EQ(std::stol(m[1]), tids[t]);
  }
}

TEST_F(LogService, RotationKeepsFilesWithinTheBound) {
  ::setenv("VRL_LOG_MAX_BYTES", "16384", 1);
  ::setenv("VRL_LOG_MAX_FILES", "2", 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      VRLInitLog2("ROT", 0x5070);
      for (int n = 0; n < 2000; ++n) {
        // Each text is at least 68 bytes, so 8,000 of them come to over 540,000 bytes. That is far
        // more than three files of 16,384 bytes hold, so old generations must be dropped.
        std::string text =
            "t=" + std::to_string(t) + " n=" + std::to_string(n) + " " + std::string(60, 'x');
        VRLPutEventLog("", 256, text.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  VRLInitLog2("ROT", 0x5070);
  // Written after the joins, so no other thread can follow it: it has to end the current file,
  // even if it causes a rotation itself.
  VRLPutEventLog("", 256, "the very last line");

  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path("logs"))) {
    names.insert(e.path().filename().string());
    EXPECT_LE(e.file_size(), 16384u) << e.path();
    for (const auto& line : Lines(e.path().string())) {
      EXPECT_TRUE(line.find(" 0100 t=") != std::string::npos ||
                  line.find("the very last line") != std::string::npos)
          << line;
    }
  }
  // A limit of 2 counts the numbered generations, with the current file on top. Comparing the
  // whole set also fails on any stray file left in the folder.
  EXPECT_EQ(names, (std::set<std::string>{"ROT_event.log", "ROT_event.1.log", "ROT_event.2.log"}));
  auto current = Lines(dir.Path("logs/ROT_event.log"));
  ASSERT_FALSE(current.empty());
  EXPECT_NE(current.back().find("the very last line"), std::string::npos);
}

TEST_F(LogService, ForkedChildWritesItsOwnIds) {
  // The service caches the process and thread ids; a child must not sign
  // its lines with the parent's.
  VRLInitLog2("FORK", 0x5070);
  // This line has to come before the fork, so that the parent's ids are already cached when the
  // child inherits its memory.
  VRLPutEventLog("", 256, "parent before");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it never returns into the test runner or runs the fixture's
  // destructor on the parent's folder.
  if (child == 0) {
    VRLInitLog2("FORK", 0x5070);
    VRLPutEventLog("", 256, "child");
    ::_exit(0);
  }
  int status = 0;
  // Waiting here fixes the order of the three lines, which the checks below rely on by index.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  VRLPutEventLog("", 256, "parent after");

  auto lines = Lines(dir.Path("logs/FORK_event.log"));
  ASSERT_EQ(lines.size(), 3u);
  // The blanks around each id make the match exact: " 123 " is not found inside "5123 ".
  const std::string me =
      " " + std::to_string(::getpid()) + " " + std::to_string(::syscall(SYS_gettid)) + " 0100 ";
  // The child's only thread is the one that forked: its id is the child's pid.
  const std::string it = " " + std::to_string(child) + " " + std::to_string(child) + " 0100 ";
  EXPECT_NE(lines[0].find(me + "parent before"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(it + "child"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(me + "parent after"), std::string::npos) << lines[2];
}

TEST_F(LogService, ProcessesRotatingOneFileLoseNoLine) {
  // Each process counts only its own bytes, so a file may pass the bound a
  // little; what must hold is that no rotation renames a generation over
  // another (which would drop its lines) and that no line is torn.
  ::setenv("VRL_LOG_MAX_BYTES", "16384", 1);
  ::setenv("VRL_LOG_MAX_FILES", "100", 1);
  // This makes 12,000 lines of roughly 77 bytes, about 57 files of 16,384 bytes. That stays under
  // the limit of 100, so no line may disappear by normal expiry; raise the limit along with these
  // counts.
  constexpr int kProcs = 4, kThreads = 2, kLines = 1500;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([p, t] {
          VRLInitLog2("MP", 0x5070);
          char text[96];
          for (int n = 0; n < kLines; ++n) {
            std::snprintf(text, sizeof text, "p=%d t=%d n=%05d %s", p, t, n, "payload-payload");
            VRLPutEventLog("", 256, text);
          }
        });
      }
      // _exit would end the process with its threads still writing, so they must be joined first.
      for (auto& th : threads) th.join();
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t c : children) {
    int status = 0;
    // All the children must have ended before the folder is listed, or files could be renamed
    // during the scan.
    ASSERT_EQ(::waitpid(c, &status, 0), c);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // One row per writing thread and one column per line number: process 3, thread 1 uses row 3 * 2
  // + 1 = 7.
  std::vector<std::vector<int>> seen(kProcs * kThreads, std::vector<int>(kLines, 0));
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path("logs"))) {
    const std::string name = e.path().filename().string();
    ASSERT_TRUE(name == "MP_event.log" ||
                std::regex_match(name, std::regex(R"(MP_event\.\d+\.log)")))
        << name;
    ++files;
    for (const auto& line : Lines(e.path().string())) {
      int p = -1, t = -1, n = -1, used = -1;
      const size_t at = line.find(" 0100 p=");
      ASSERT_NE(at, std::string::npos) << line;
      ASSERT_EQ(std::sscanf(line.c_str() + at, " 0100 p=%d t=%d n=%5d %n", &p, &t, &n, &used), 3)
          << line;
      // used counts from at, not from the start of the line. Comparing the whole remainder also
      // catches two lines run together.
      ASSERT_EQ(line.substr(at + static_cast<size_t>(used)), "payload-payload") << line;
      ASSERT_TRUE(p >= 0 && p < kProcs && t >= 0 && t < kThreads && n >= 0 && n < kLines) << line;
      ++seen[static_cast<size_t>(p * kThreads + t)][static_cast<size_t>(n)];
    }
  }
  EXPECT_GT(files, 10u);  // it did rotate, many times
  // A 0 here is a lost line and a 2 is one written twice.
  for (size_t w = 0; w < seen.size(); ++w)
    for (int n = 0; n < kLines; ++n) ASSERT_EQ(seen[w][static_cast<size_t>(n)], 1) << w << " " << n;
}

TEST_F(LogService, UnusableFolderLeavesEveryCallReturningNormally) {
  // A regular file where a folder should be stops root as well as anyone.
  dir.Write("blocker", "not a folder");
  ::setenv("VRL_LOG_DIR", dir.Path("blocker/logs").c_str(), 1);
  // And a folder where the log file should be.
  dir.MakeDir("occupied/OCC_event.log");
  dir.MakeDir("occupied/OCC_error.log");
  // The counter may already be above zero from earlier tests in this process, so only its growth
  // is checked.
  const uint64_t failures_before = VRLGetLogFailures();
  ::testing::internal::CaptureStderr();
  for (const char* name : {"BAD", "OCC"}) {
    // The second pass moves to the folder where directories occupy the names of both log files, so
    // there the open fails rather than the creation of the folder.
    if (std::string(name) == "OCC") ::setenv("VRL_LOG_DIR", dir.Path("occupied").c_str(), 1);
    for (int i = 0; i < 100; ++i) {
      // The calls return 0 even though the lines are lost; the failure counter checked below is
      // what shows the loss.
      EXPECT_EQ(VRLInitLog2(name, 0x5070), 0);
      EXPECT_EQ(VRLPutEventLog("", 256, "lost line"), 0);
      EXPECT_EQ(VRLSetError(0x5070, 0x20507001, "lost error"), 0);
      EXPECT_EQ(VRLPutErrorLog("LibVRLKESHCtrl.dll"), 0);
    }
  }
  EXPECT_EQ(VRLFlushLog(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing spilled on the host app
  EXPECT_GT(VRLGetLogFailures(), failures_before);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("blocker/logs")));
  // The error is still kept for the thread.
  uint32_t code = 0;
  // The module pointer and the text buffer are optional: null with a capacity of 0 still returns
  // the code.
  EXPECT_EQ(VRLGetLastError(nullptr, &code, nullptr, 0), 0);
  EXPECT_EQ(code, 0x20507001u);
}

TEST_F(LogService, LineFormatKeepsTheBytes) {
  // Repeated and unusable names: the last usable one stays.
  VRLInitLog2("KESH", 0x5070);
  VRLInitLog2("KESH", 0x5070);
  for (const char* bad : {"", "..", "a/b", "a\\b", static_cast<const char*>(nullptr)})
    EXPECT_EQ(VRLInitLog2(bad, 1), 0);
  const std::string sjis = "\x95\x5C\x83\x5C\x82\xA0";  // second bytes 0x5C stay as they are
  // The newline must come out as a backslash and an n, so that one call stays one line in the
  // file. The number is written as four hex digits, here 0102.
  VRLPutEventLog("PFX:", 0x102, ("start " + sjis + " two\nlines").c_str());
  VRLSetError(0x5070, 0x20000165, ("VRLKESHSendDB(<-...): " + sjis).c_str());
  VRLPutErrorLog("LibVRLKESHCtrl.dll");
  std::string big(5000, 'b');
  // A null prefix counts as empty, and the text is cut to 4,000 bytes. The 5 added in the size
  // check below is "0100 ".
  VRLPutEventLog(nullptr, 256, big.c_str());
  // A null text still writes a line, with nothing after the number.
  VRLPutEventLog("", 256, nullptr);

  auto events = Lines(dir.Path("logs/KESH_event.log"));
  ASSERT_EQ(events.size(), 3u);
  const std::string head = R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) )" +
                           std::to_string(::getpid()) + " " +
                           std::to_string(::syscall(SYS_gettid)) + " ";
  std::smatch m;
  // m refers into events[0] rather than copying it, so the vector must outlive its use. The suffix
  // is everything after the ids.
  ASSERT_TRUE(std::regex_search(events[0], m, std::regex(head)));
  // Local time of today (allow a day boundary during the test).
  std::time_t now = std::time(nullptr);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", std::localtime(&now));
  EXPECT_EQ(m[1].str().substr(0, 4), std::string(today).substr(0, 4));
  EXPECT_EQ(m.suffix().str(), "0102 PFX:start " + sjis + " two\\nlines");
  ASSERT_TRUE(std::regex_search(events[1], m, std::regex(head)));
  EXPECT_EQ(m.suffix().str().size(), 5u + 4000u);
  ASSERT_TRUE(std::regex_search(events[2], m, std::regex(head)));
  EXPECT_EQ(m.suffix().str(), "0100 ");

  auto errors = Lines(dir.Path("logs/KESH_error.log"));
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_TRUE(std::regex_search(errors[0], m, std::regex(head)));
  EXPECT_EQ(m.suffix().str(), "5070 20000165 LibVRLKESHCtrl.dll: VRLKESHSendDB(<-...): " + sjis);
  struct stat st;
  ASSERT_EQ(::stat(dir.Path("logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogService, LastErrorIsKeptPerThread) {
  char text[64];
  uint32_t module = 0, code = 0;
  // A new thread has set no error yet, whatever earlier tests did on the main one. The call
  // returns -1 but still has to terminate the buffer, which starts uninitialised.
  std::thread([&] { EXPECT_EQ(VRLGetLastError(&module, &code, text, sizeof text), -1); }).join();
  EXPECT_STREQ(text, "");
  VRLSetError(0x5070, 0x20507002, "main thread");
  std::thread([] {
    VRLSetError(0x1234, 7, "other thread");
    char t[64];
    uint32_t c = 0;
    EXPECT_EQ(VRLGetLastError(nullptr, &c, t, sizeof t), 0);
    EXPECT_EQ(c, 7u);
    EXPECT_STREQ(t, "other thread");
  }).join();
  // The other thread's error was set later, yet this thread must still get its own.
  EXPECT_EQ(VRLGetLastError(&module, &code, text, sizeof text), 0);
  EXPECT_EQ(module, 0x5070u);
  EXPECT_EQ(code, 0x20507002u);
  EXPECT_STREQ(text, "main thread");
  // Cut to the room, never inside a double-byte character.
  VRLSetError(1, 2,
              "ab\x95\x5C"
              "c");
  // Three bytes fit beside the terminator, but the third would be the first half of 95 5C, so the
  // cut falls back to "ab". With five bytes the pair fits and only the c is dropped.
  char small[4];
  EXPECT_EQ(VRLGetLastError(nullptr, nullptr, small, sizeof small), 0);
  EXPECT_STREQ(small, "ab");
  char five[5];
  EXPECT_EQ(VRLGetLastError(nullptr, nullptr, five, sizeof five), 0);
  EXPECT_STREQ(five, "ab\x95\x5C");
}

// The folder is looked up once and kept per thread: every way of changing
// the environment between two lines must still move the next line.
TEST_F(LogService, AChangedEnvironmentMovesTheNextLine) {
  // An empty result for a missing file makes the find fail the test, where back() on an empty
  // vector would be undefined.
  auto last_line = [](const std::string& path) {
    std::vector<std::string> lines = Lines(path);
    return lines.empty() ? std::string() : lines.back();
  };
  auto put = [](const char* text) {
    VRLInitLog2("ENV", 0x5070);
    VRLPutEventLog("", 256, text);
  };
  // Copied at once, because later setenv calls may invalidate the pointer getenv returned.
  const std::string saved_xdg = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
  put("first");
  EXPECT_NE(last_line(dir.Path("logs/ENV_event.log")).find("first"), std::string::npos);
  ::setenv("VRL_LOG_DIR", dir.Path("second").c_str(), 1);  // changed in place
  put("second");
  EXPECT_NE(last_line(dir.Path("second/ENV_event.log")).find("second"), std::string::npos);
  ::setenv("XDG_STATE_HOME", dir.Path("state").c_str(), 1);  // a name that was not there
  ::unsetenv("VRL_LOG_DIR");                                 // the entries move down
  put("third");
  EXPECT_NE(last_line(dir.Path("state/vrl/ENV_event.log")).find("third"), std::string::npos);
  ::setenv("VRL_LOG_DIR", dir.Path("logs").c_str(), 1);  // added at the end
  put("fourth");
  EXPECT_NE(last_line(dir.Path("logs/ENV_event.log")).find("fourth"), std::string::npos);
  // Another thread follows the same environment.
  std::thread([&] { put("fifth"); }).join();
  EXPECT_NE(last_line(dir.Path("logs/ENV_event.log")).find("fifth"), std::string::npos);
  // One line each shows that the later lines went only to the new folder, not to the old one as
  // well.
  EXPECT_EQ(Lines(dir.Path("second/ENV_event.log")).size(), 1u);
  EXPECT_EQ(Lines(dir.Path("state/vrl/ENV_event.log")).size(), 1u);
  if (saved_xdg.empty()) {
    ::unsetenv("XDG_STATE_HOME");
  } else {
    ::setenv("XDG_STATE_HOME", saved_xdg.c_str(), 1);
  }
}

TEST_F(LogService, FolderComesFromTheEnvironment) {
  char buf[512];
  // The order of choice is VRL_LOG_DIR as it stands, then XDG_STATE_HOME plus /vrl, then HOME plus
  // /.local/state/vrl. Each step below removes the variable that won before.
  ASSERT_EQ(VRLGetLogDirectory(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), dir.Path("logs"));
  ::unsetenv("VRL_LOG_DIR");
  ::setenv("XDG_STATE_HOME", "/state", 1);
  ASSERT_EQ(VRLGetLogDirectory(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/state/vrl");
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "/home/u", 1);
  ASSERT_EQ(VRLGetLogDirectory(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/home/u/.local/state/vrl");
  // The path has 24 characters and needs 25 bytes with its terminator. Too little room is an error
  // here, not a cut as with the error text.
  EXPECT_EQ(VRLGetLogDirectory(buf, 5), -1);
  EXPECT_EQ(VRLGetLogDirectory(nullptr, 100), -1);
}

}  // namespace
