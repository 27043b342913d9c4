// keshsim as a process behind a test, and small helpers for waiting and
// counting descriptors. Needs nothing of the simulator's code, so a test that
// drives the real shared library can use it without linking the internals.
#ifndef VRL_TESTS_INTEGRATION_SIM_PROCESS_H_
#define VRL_TESTS_INTEGRATION_SIM_PROCESS_H_

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vrl::testing {

// Polls `done` every millisecond for at most `ms`; true once it held.
inline bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Descriptors the process holds now (for leak checks), leaving out those
// whose target starts with `ignore_prefix` (e.g. the log service's folder:
// it may keep its files open between calls).
inline int OpenFdCount(const std::string& ignore_prefix = "") {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int own = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    if (!ignore_prefix.empty()) {
      char target[4096];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
      if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind(ignore_prefix, 0) == 0) {
        continue;
      }
    }
    ++n;
  }
  ::closedir(d);
  return n;
}

// The keshsim binary built with the tests (KESHSIM_PATH), or $KESHSIM.
inline std::string KeshsimPath() {
  if (const char* p = std::getenv("KESHSIM"); p && *p) return p;
#ifdef KESHSIM_PATH
  return KESHSIM_PATH;
#else
  return "keshsim";
#endif
}

// keshsim as a process in the foreground; its output goes to files in a
// fresh folder. Start() waits for the ready line; Stop() sends SIGTERM and
// waits, then SIGKILL if it has not ended within 5 s.
class SimProcess {
 public:
  SimProcess() = default;
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess() {
    keep_dir_ = false;
    Stop();
  }

  bool Start(const std::string& plant_text, const std::vector<std::string>& extra_args = {},
             std::string* error = nullptr, int wait_ms = 10000) {
    char tmpl[] = "/tmp/keshsim-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Fail(error, "mkdtemp failed");
    dir_ = tmpl;
    {
      std::ofstream plant(dir_ + "/plant.toml");
      plant << plant_text;
    }
    std::vector<std::string> args = {KeshsimPath(), "--foreground", "--plant",
                                     dir_ + "/plant.toml"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A test that talks to the simulator over the bus names the bus folder
    // (PYX_BUS_DIR); one that does not gets a folder of its own, so that
    // simulators of tests running side by side never take each other's bus
    // (keshsim refuses a taken bus). The same for the simulator stations'
    // folders and the file stores: their defaults are under $HOME, which
    // every run of the suite on the machine shares.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.push_back(*e);
    for (const char* var : {"PYX_BUS_DIR", "VRL_SIM_ROOT", "KESHSIM_DATA_DIR"}) {
      if (const char* v = std::getenv(var); v == nullptr || *v == '\0') {
        const std::string sub = var == std::string("PYX_BUS_DIR")    ? "/bus"
                                : var == std::string("VRL_SIM_ROOT") ? "/simroot"
                                                                     : "/data";
        env_text.push_back(std::string(var) + "=" + dir_ + sub);
      }
    }
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return Fail(error, "cannot start " + args[0]);
    }
    bool ready = WaitFor(
        [this] {
          if (Exited()) return true;
          return Stdout().find("keshsim ready") != std::string::npos;
        },
        wait_ms);
    if (!ready || pid_ < 0) {
      std::string why = "keshsim not ready: " + Stderr();
      Stop();
      return Fail(error, why);
    }
    return true;
  }

  // SIGTERM, bounded wait, SIGKILL. Returns the exit status (-1 if killed).
  int Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      bool ended = WaitFor([this] { return Exited(); }, 5000);
      if (!ended) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
        status_ = -1;
        pid_ = -1;
      }
    }
    if (!dir_.empty() && !keep_dir_) {
      // With the bus, station and store folders keshsim made in it.
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
    return status_;
  }

  pid_t pid() const { return pid_; }
  std::string Stdout() const { return ReadFile(dir_ + "/stdout"); }
  std::string Stderr() const { return ReadFile(dir_ + "/stderr"); }
  // Keeps the output files after Stop(), for a test that reads them then.
  void KeepOutput() { keep_dir_ = true; }

 private:
  static bool Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
  }
  bool Exited() {
    if (pid_ <= 0) return true;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pid_ = -1;
      return true;
    }
    return false;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  pid_t pid_ = -1;
  int status_ = -1;
  std::string dir_;
  bool keep_dir_ = false;
};

}  // namespace vrl::testing

#endif  // VRL_TESTS_INTEGRATION_SIM_PROCESS_H_
