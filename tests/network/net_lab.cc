/*
 * Builds a small network of namespaces through a shell script, runs programs inside it, and slows,
 * cuts or resets its link while tests talk across it. The NetLab constructor brings the namespaces
 * up and opens a descriptor for each; children enter one by setns after the fork, and InHost moves
 * the calling thread itself. Running children are kept in pids_ under mu_ and mirrored to a file
 * in the lab's folder, and the destructor kills those left before the script takes the lab down.
 * LabSim runs keshsim on the station side and must be destroyed before the lab it refers to.
 */
#include "tests/network/net_lab.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

// Children get this environment, which is how the folders set by the NetLab constructor reach
// keshctl and keshsim. It belongs to the whole process, so with two labs the later one's folders
// apply.
extern char** environ;

namespace vrl::nettest {
namespace {

#ifndef VRL_NETLAB_SCRIPT
#define VRL_NETLAB_SCRIPT "netlab.sh"
#endif

// A file that cannot be opened reads as empty, so a caller can poll an output file before anything
// is in it.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// argv[0] as a path: itself when it holds a '/', else found in PATH or the
// system folders (root's tools live in sbin, which a test's PATH may lack).
std::string ResolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // A shell would take an empty entry as the current directory; here it is passed over. An unset
    // PATH makes one, from the leading ':'.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string BaseName(const std::string& path) {
  size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// fork, enter the namespace, exec. The child does only system calls between
// fork and exec, as a child of a threaded process must.
pid_t SpawnIn(int ns_fd, const std::vector<std::string>& argv, const std::string& out_file,
              const std::string& err_file) {
  if (argv.empty()) return -1;
  std::string program = ResolveProgram(argv[0]);
  if (program.empty()) return -1;
  // execve wants writable strings, so cargv points into this copy, which must not change
  // afterwards. Both are built before the fork, because allocating in the child could hang on a
  // lock another thread held.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  auto open_out = [](const std::string& f) {
    // Close-on-exec keeps these descriptors out of the program; the copies dup2 makes on 0, 1 and
    // 2 lack the flag and stay open.
    return ::open(f.empty() ? "/dev/null" : f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  0644);
  };
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = open_out(out_file);
  int err = open_out(err_file);
  pid_t pid = -1;
  if (in >= 0 && out >= 0 && err >= 0) {
    pid = ::fork();
    if (pid == 0) {
      // setns moves just the calling thread, here the child's only one, so the parent stays where
      // it is. A negative ns_fd skips the move. The parent already has a valid pid by now, so a
      // failure shows only as exit status 126, or 127 when exec fails.
      if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) != 0) ::_exit(126);
      if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      ::execve(program.c_str(), cargv.data(), environ);
      ::_exit(127);
    }
  }
  for (int fd : {in, out, err}) {
    if (fd >= 0) ::close(fd);
  }
  return pid;
}

// Waits for a child for at most `timeout_ms`, then kills it. Exit status, or -1.
int WaitChild(pid_t pid, int timeout_ms) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // A child ended by a signal has no exit status and gives -1, the same as a timeout.
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (r < 0 && errno != EINTR) return -1;
    // Checked after waitpid, so even a timeout of 0 collects a child that has already ended. The
    // blocking wait after SIGKILL leaves no zombie.
    if (Clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// For the script calls, which run in the caller's own namespace and are not entered in pids_.
// `scratch` is a path prefix that no other running call may share. The text is standard output
// followed by standard error, not interleaved as it was printed.
int RunPlain(const std::vector<std::string>& argv, std::string* out, const std::string& scratch,
             int timeout_ms) {
  std::string out_file = scratch + ".out";
  pid_t pid = SpawnIn(-1, argv, out_file, scratch + ".err");
  int rc = pid > 0 ? WaitChild(pid, timeout_ms) : -1;
  if (out) *out = ReadWhole(out_file) + ReadWhole(scratch + ".err");
  ::unlink(out_file.c_str());
  ::unlink((scratch + ".err").c_str());
  return rc;
}

// With the process id these numbers keep namespaces and folders of several labs apart; g_runs does
// the same for the scratch files of runs.
std::atomic<int> g_labs{0};
std::atomic<int> g_runs{0};

std::string Fmt(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// One command to wirefilter's management socket; its answer.
bool WireCommand(const std::string& socket_path, const std::string& command, std::string* answer) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must fit with its terminating zero, which the copy below includes.
  if (socket_path.size() >= sizeof sa.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(sa.sun_path, socket_path.c_str(), socket_path.size() + 1);
  bool ok = ::connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0;
  // The session opens with a banner and a prompt; each answer ends in the prompt.
  auto read_to_prompt = [fd](std::string* text) {
    auto end = Clock::now() + std::chrono::seconds(3);
    // The 3 s cover the whole answer; the short poll lets the deadline be seen when nothing
    // arrives.
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      text->append(buf, static_cast<size_t>(n));
      // The prompt can arrive split over two reads, so the test is on all text so far, not on the
      // last piece.
      if (text->size() >= 2 && text->compare(text->size() - 2, 2, "$ ") == 0) return true;
    }
    return false;
  };
  std::string banner;
  // The banner has to be read first, or its prompt would be taken for the end of the command's
  // answer.
  ok = ok && read_to_prompt(&banner);
  std::string line = command + "\n";
  ok = ok && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  answer->clear();
  ok = ok && read_to_prompt(answer);
  ::close(fd);
  // The prompt only shows that the answer is complete; whether the command was accepted is in its
  // text.
  return ok && answer->find("1000 Success") != std::string::npos;
}

}  // namespace

// The probe runs once per process and its result is kept; an empty string means a lab can be
// built. On exit status 3 the script's output is itself the reason, while other failures are
// reported with their status.
const std::string& NetLab::Unavailable() {
  static const std::string reason = [] {
    if (::geteuid() != 0) return std::string("not root: network namespaces need root");
    std::string out;
    std::string scratch = "/tmp/vrlnet-probe-" + std::to_string(::getpid());
    int rc = RunPlain({"bash", VRL_NETLAB_SCRIPT, "probe"}, &out, scratch, 30000);
    if (rc == 0) return std::string();
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (rc == 3) return out;
    return "netlab.sh probe failed (" + std::to_string(rc) + "): " + out;
  }();
  return reason;
}

std::string NetLab::StationIp(int i) { return "10.201.0." + std::to_string(2 + i); }
std::string NetLab::SimIp(int i) { return "127.201.0." + std::to_string(2 + i); }

NetLab::NetLab(int stations) {
  if (!Unavailable().empty()) {
    error_ = Unavailable();
    return;
  }
  const int n = ++g_labs;
  const std::string pid = std::to_string(::getpid());
  id_ = "vrl" + pid + "x" + std::to_string(n);
  // Set before the script runs, so that after a failed "up" the destructor still calls "down".
  // When no lab can be built it stays empty and "down" is skipped.
  dir_ = "/tmp/vrlnet-" + pid + "-" + std::to_string(n);
  std::string out;
  int rc = RunPlain({"bash", VRL_NETLAB_SCRIPT, "up", dir_, id_, std::to_string(stations), pid},
                    &out, dir_ + "-up", 60000);
  if (rc != 0) {
    error_ = "netlab.sh up failed: " + out;
    return;
  }
  // NsFd relies on this order: host, network, station.
  const char* suffix[3] = {"-h", "-n", "-s"};
  for (int i = 0; i < 3; ++i) {
    ns_fd_[i] = ::open(("/run/netns/" + id_ + suffix[i]).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd_[i] < 0) error_ = "cannot open the namespace " + id_ + suffix[i];
  }
  // Everything the library, keshctl and keshsim write goes below the lab.
  for (const char* sub : {"log", "bus", "simroot", "data", "src"}) ::mkdir(Path(sub).c_str(), 0700);
  ::setenv("VRL_LOG_DIR", Path("log").c_str(), 1);
  ::setenv("PYX_BUS_DIR", Path("bus").c_str(), 1);
  ::setenv("VRL_SIM_ROOT", Path("simroot").c_str(), 1);
  ::setenv("KESHSIM_DATA_DIR", Path("data").c_str(), 1);
}

NetLab::~NetLab() {
  std::map<pid_t, std::string> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Kill goes through Wait, which takes mu_ and erases from pids_, so the loop must run on a
    // copy and without the lock.
    left = pids_;
  }
  for (const auto& [pid, name] : left) Kill(pid, SIGKILL);
  for (int& fd : ns_fd_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (!dir_.empty()) {
    std::string out;
    RunPlain({"bash", VRL_NETLAB_SCRIPT, "down", dir_}, &out, dir_ + "-down", 60000);
  }
}

int NetLab::NsFd(Side side) const {
  return ns_fd_[side == Side::kHost ? 0 : side == Side::kNetwork ? 1 : 2];
}

// Callers hold mu_. The list is written to a second file and renamed over the first, so a reader
// finds the old list or the new one, not half of one.
void NetLab::WritePids() {
  // Rewritten whole, so that "down" never signals a pid that is no longer ours.
  std::string text;
  for (const auto& [pid, name] : pids_) text += std::to_string(pid) + " " + name + "\n";
  std::string tmp = Path("pids.new");
  std::ofstream(tmp) << text;
  ::rename(tmp.c_str(), Path("pids").c_str());
}

pid_t NetLab::Spawn(Side side, const std::vector<std::string>& argv, const std::string& out_file,
                    const std::string& err_file) {
  if (!ok()) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  pid_t pid = SpawnIn(NsFd(side), argv, out_file, err_file);
  if (pid > 0) {
    // Linux keeps at most 15 characters of a process name, so a longer one is cut to the same
    // length.
    pids_[pid] = BaseName(ResolveProgram(argv[0])).substr(0, 15);
    WritePids();
  }
  return pid;
}

int NetLab::Wait(pid_t pid, int timeout_ms) {
  // Waits without the lock, so other threads can start and collect children meanwhile. The pid
  // stays listed until the child is gone.
  int rc = WaitChild(pid, timeout_ms);
  std::lock_guard<std::mutex> lock(mu_);
  pids_.erase(pid);
  WritePids();
  return rc;
}

void NetLab::Kill(pid_t pid, int sig) {
  // kill() with -1 would signal every process it may reach, and with 0 the caller's own group; -1
  // is also what a failed Spawn returns.
  if (pid <= 0) return;
  ::kill(pid, sig);
  // A process asked to end gets 5 s before it is killed.
  Wait(pid, sig == SIGKILL ? 10000 : 5000);
}

// Returns the exit status, or -1 when the program did not start, ran out of time or died by a
// signal. Output goes through files, so a child with much to print cannot block on a full pipe
// while this waits.
int NetLab::Run(Side side, const std::vector<std::string>& argv, std::string* out, std::string* err,
                int timeout_ms) {
  std::string scratch = Path("run-" + std::to_string(++g_runs));
  pid_t pid = Spawn(side, argv, scratch + ".out", scratch + ".err");
  int rc = pid > 0 ? Wait(pid, timeout_ms) : -1;
  if (out) *out = ReadWhole(scratch + ".out");
  if (err) *err = ReadWhole(scratch + ".err");
  ::unlink((scratch + ".out").c_str());
  ::unlink((scratch + ".err").c_str());
  return rc;
}

std::string NetLab::Sha256(Side side, const std::string& path) {
  std::string out;
  if (Run(side, {"sha256sum", "-b", path}, &out) != 0 || out.size() < 64) return "";
  // sha256sum prints the 64 hex digits first, then the file name.
  return out.substr(0, 64);
}

long NetLab::HostSnmp(const std::string& group, const std::string& field) {
  InHost in(*this);
  if (!in.ok()) return -1;
  // The thread's own view: /proc/self/net would show the main thread's namespace.
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string names, values;
  // Each group takes two lines, names and then values, both opening with the group's label.
  // Reading them in step pairs each name with its value.
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (names.rfind(group + ":", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == field) return std::atol(value.c_str());
    }
  }
  return -1;
}

bool NetLab::HostSysctl(const std::string& key, const std::string& value) {
  InHost in(*this);
  if (!in.ok()) return false;
  // The net sysctls belong to the namespace of the thread that opens them.
  std::ofstream f("/proc/sys/" + key);
  f << value << "\n";
  // The kernel refuses a bad value at the write, which may happen only when the buffer is flushed,
  // so the state is tested after the close.
  f.close();
  return !f.fail();
}

bool NetLab::Shape(const LinkShape& shape, std::string* error) {
  std::string delay = Fmt(shape.delay_ms);
  // A delay of 10 with a jitter of 2 is sent as "delay 10+2U", without jitter as "delay 10".
  if (shape.jitter_ms > 0) delay += "+" + Fmt(shape.jitter_ms) + "U";
  std::string answer;
  // Loss is sent even when it is 0, which clears the loss of an earlier shape. If that second
  // command fails, the new delay is already in force.
  if (!WireCommand(Path("wire.mgmt"), "delay " + delay, &answer) ||
      !WireCommand(Path("wire.mgmt"), "loss " + Fmt(shape.loss_pct), &answer)) {
    if (error) *error = "wirefilter refused the shape: " + answer;
    return false;
  }
  return true;
}

bool NetLab::Nft(Side side, const std::string& script) {
  std::string file = Path("rules-" + std::to_string(++g_runs) + ".nft");
  std::ofstream(file) << script;
  std::string err;
  int rc = Run(side, {"nft", "-f", file}, nullptr, &err);
  ::unlink(file.c_str());
  if (rc != 0) std::fprintf(stderr, "nft: %s\n", err.c_str());
  return rc == 0;
}

// Dropped frames give neither end an error, so a connection sees silence, where ResetStation makes
// it see a reset.
bool NetLab::Partition() {
  if (partitioned_) return true;
  partitioned_ = Nft(Side::kNetwork,
                     "table bridge vrlnet_cut {\n"
                     "  chain forward { type filter hook forward priority 0; drop; }\n"
                     "}\n");
  return partitioned_;
}

bool NetLab::ResetStation() {
  if (resetting_) return true;
  // The rule looks at the port alone, so it hits open connections at their next segment as well as
  // new ones.
  resetting_ = Nft(Side::kStation,
                   "table inet vrlnet_reset {\n"
                   "  chain input { type filter hook input priority 0; "
                   "tcp dport 20184 reject with tcp reset; }\n"
                   "}\n");
  return resetting_;
}

bool NetLab::Heal() {
  bool ok = true;
  if (partitioned_) {
    // The flag stays set when the delete fails, so a later Heal tries again.
    partitioned_ = !Nft(Side::kNetwork, "delete table bridge vrlnet_cut\n");
    ok = ok && !partitioned_;
    // The cut leaves address resolution half done on both ends: its last
    // probe lost on the cut wire, and a packet sent now would queue behind
    // it and be dropped as unreachable when it fails (the first call after
    // a heal then failed to connect, more often the slower the machine).
    // Resolution starts afresh, so a healed link carries the next call.
    for (auto [side, dev] : {std::pair{Side::kHost, "hN"}, std::pair{Side::kStation, "sN"}}) {
      std::string err;
      if (Run(side, {"ip", "neigh", "flush", "dev", dev}, nullptr, &err) != 0) {
        std::fprintf(stderr, "ip neigh flush: %s\n", err.c_str());
        ok = false;
      }
    }
  }
  if (resetting_) {
    resetting_ = !Nft(Side::kStation, "delete table inet vrlnet_reset\n");
    ok = ok && !resetting_;
  }
  return ok;
}

// The move holds for the calling thread, so the object must be destroyed on the thread that made
// it. Nesting works, since back_ is whatever namespace the thread was in: a status read inside a
// test's own InHost returns to the lab's host side.
NetLab::InHost::InHost(const NetLab& lab) {
  back_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ok_ =
      back_ >= 0 && lab.NsFd(Side::kHost) >= 0 && ::setns(lab.NsFd(Side::kHost), CLONE_NEWNET) == 0;
}

NetLab::InHost::~InHost() {
  if (back_ >= 0) {
    if (ok_) ::setns(back_, CLONE_NEWNET);
    ::close(back_);
  }
}

LabSim::LabSim(NetLab& lab, std::string plant, std::vector<std::string> extra_args)
    : lab_(lab), extra_(std::move(extra_args)) {
  plant_path_ = lab_.Path("plant.toml");
  std::ofstream(plant_path_) << plant;
}

LabSim::~LabSim() { Stop(); }

bool LabSim::Start(std::string* error) {
  if (pid_ > 0) return true;
  // Each start writes to files of its own, so the ready line of an earlier run cannot be mistaken
  // for this one's.
  ++starts_;
  std::string out = lab_.Path("keshsim-" + std::to_string(starts_) + ".out");
  std::vector<std::string> args = {KeshsimPath(), "--foreground", "--plant",     plant_path_,
                                   "--data-dir",  data_dir(),     "--log-level", "warn"};
  args.insert(args.end(), extra_.begin(), extra_.end());
  pid_ = lab_.Spawn(NetLab::Side::kStation, args, out,
                    lab_.Path("keshsim-" + std::to_string(starts_) + ".err"));
  if (pid_ <= 0) {
    if (error) *error = "cannot start " + KeshsimPath();
    pid_ = -1;
    return false;
  }
  bool exited = false;
  bool ready = WaitFor(
      [&] {
        if (::kill(pid_, 0) != 0) exited = true;
        int st;
        // An ended child still answers kill(pid, 0) until it is collected, so only this call
        // notices an early exit and spares the full 15 s.
        if (::waitpid(pid_, &st, WNOHANG) == pid_) exited = true;
        return exited || ReadWhole(out).find("keshsim ready") != std::string::npos;
      },
      15000);
  if (!ready || exited) {
    if (error) *error = "keshsim not ready: " + Stderr();
    Stop();
    return false;
  }
  return true;
}

// Gives keshsim no chance to tidy up. The plant file and data folder stay, so a later Start runs
// on what was left there.
void LabSim::Kill() {
  lab_.Kill(pid_, SIGKILL);
  pid_ = -1;
}

void LabSim::Stop() {
  if (pid_ > 0) lab_.Kill(pid_, SIGTERM);
  pid_ = -1;
}

std::string LabSim::Stderr() const {
  return ReadWhole(lab_.Path("keshsim-" + std::to_string(starts_) + ".err"));
}

std::vector<std::string> LabSim::Files(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      out.push_back(e->d_name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes listings comparable. A missing folder gives an empty
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t LabSim::IncomingBytes(const std::string& station) const {
  const std::string folder = StationDir(station) + "/incoming";
  uint64_t total = 0;
  for (const std::string& f : Files(folder)) {
    struct stat st;
    // A file that goes away between the listing and this call is left out of the sum.
    if (::stat((folder + "/" + f).c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

// A second keshsim process reads the same plant and data folder and prints its listing; its exit
// status is not passed on.
std::string LabSim::ListStores(const std::string& station) {
  std::string out;
  lab_.Run(NetLab::Side::kStation,
           {KeshsimPath(), "--plant", plant_path_, "--data-dir", data_dir(), "--list-stores",
            "--station", station},
           &out);
  return out;
}

std::string LabPlant(int count, int mng_status) {
  return "[[station_range]]\ncount = " + std::to_string(count) +
         "\nname = \"FCS01{number:02}\"\nfirst_ip = \"" + NetLab::SimIp(0) +
         "\"\ndomain = 1\nnumber = 1\nmng_status = " + std::to_string(mng_status) + "\n";
}

// A non-empty environment variable wins over the path from the build; the bare name is left for
// ResolveProgram to find.
std::string KeshsimPath() {
  if (const char* p = std::getenv("KESHSIM"); p && *p) return p;
#ifdef KESHSIM_PATH
  return KESHSIM_PATH;
#else
  return "keshsim";
#endif
}

std::string KeshctlPath() {
  if (const char* p = std::getenv("KESHCTL"); p && *p) return p;
#ifdef KESHCTL_PATH
  return KESHCTL_PATH;
#else
  return "keshctl";
#endif
}

bool WriteRandomFile(const std::string& path, uint64_t size, uint32_t seed) {
  // Makes each parent folder in turn: for /tmp/a/b first /tmp, then /tmp/a. The search starts at 1
  // to pass the root's slash. Failures are ignored, as a folder may exist already; a real one
  // shows at fopen.
  for (size_t cut = path.find('/', 1); cut != std::string::npos; cut = path.find('/', cut + 1)) {
    ::mkdir(path.substr(0, cut).c_str(), 0755);
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  // The generator's sequence is set by the C++ standard, so the same seed and size give the same
  // bytes anywhere of one byte order.
  std::mt19937 gen(seed);
  std::vector<uint32_t> chunk(1 << 14);
  bool ok = true;
  for (uint64_t done = 0; ok && done < size;) {
    for (auto& v : chunk) v = gen();
    // A chunk is 16384 words, or 65536 bytes, and the last write is cut to fit: 100000 bytes go
    // out as 65536 and 34464.
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, chunk.size() * 4));
    ok = std::fwrite(chunk.data(), 1, n, f) == n;
    done += n;
  }
  // fclose comes first so that the file is closed even after a failed write; it also reports
  // errors in data still buffered.
  return std::fclose(f) == 0 && ok;
}

bool WaitFor(const std::function<bool()>& done, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  // The condition is tested before the clock, so it runs at least once, even with 0 ms, and once
  // more after the last sleep.
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vrl::nettest
