// A plant network in network namespaces behind a test: the host computer
// (where the test's library calls and keshctl run), the network (bridges,
// taps and a vde wire whose delay, jitter and loss can be set) and the
// station computer (where keshsim runs). netlab.sh beside this file builds
// and tears down the namespaces; this class drives it and everything that
// runs in the lab.
//
// Every NetLab is torn down by its destructor: processes it started (by pid),
// the lab's daemons, the namespaces, its folder. If the test process dies
// first, netlab.sh's watcher does the same.
//
// The library calls of a test run in the host namespace inside an InHost
// scope (it moves the calling thread only). The environment of the test
// process (and of everything it starts) points the log, bus, simulator and
// store folders into the lab's folder.
#ifndef VRL_TESTS_NETWORK_NET_LAB_H_
#define VRL_TESTS_NETWORK_NET_LAB_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vrl::nettest {

// The wire between host and station, the same in both directions.
struct LinkShape {
  double delay_ms = 0;   // one way
  double jitter_ms = 0;  // each frame's delay varies uniformly by up to this (in order)
  double loss_pct = 0;   // of the frames in each direction

  // The shortest round trip the wire allows.
  double MinRttMs() const { return 2 * (delay_ms - jitter_ms); }
};

class NetLab {
 public:
  enum class Side { kHost, kNetwork, kStation };

  static constexpr const char* kHostIp = "10.201.0.1";

  // Why no lab can be built on this machine ("" when one can); netlab.sh
  // probes once per process.
  static const std::string& Unavailable();

  // Builds a lab with `stations` station addresses (1..250).
  explicit NetLab(int stations = 1);
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Station i (from 0): the address the host reaches it at, and the loopback
  // address in the station namespace that keshsim must listen on for it.
  static std::string StationIp(int i = 0);
  static std::string SimIp(int i = 0);

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& relative) const { return dir_ + "/" + relative; }

  // The wire. False (with the wire's answer in `error`) when it refuses.
  bool Shape(const LinkShape& shape, std::string* error = nullptr);
  // A partition: the network drops every frame between host and station.
  bool Partition();
  // The station answers every segment to the management port with a reset,
  // as a station does for a connection it no longer knows.
  bool ResetStation();
  // Takes both back.
  bool Heal();

  // Starts argv[0] (a path, or a name looked up in PATH) in the namespace of
  // `side` with standard output and error to the given files ("" for
  // /dev/null); the pid is listed for the teardown. -1 on failure.
  pid_t Spawn(Side side, const std::vector<std::string>& argv, const std::string& out_file = "",
              const std::string& err_file = "");
  // Waits for a spawned process for at most `timeout_ms` (then kills it);
  // its exit status, or -1 when it was killed by a signal or the wait ran out.
  int Wait(pid_t pid, int timeout_ms = 60000);
  // Signals a spawned process and reaps it.
  void Kill(pid_t pid, int sig);
  // Spawn and Wait, with standard output (and error) collected.
  int Run(Side side, const std::vector<std::string>& argv, std::string* out = nullptr,
          std::string* err = nullptr, int timeout_ms = 60000);

  // The SHA-256 of a file, computed by sha256sum in the namespace of `side`
  // (empty when it cannot be read).
  std::string Sha256(Side side, const std::string& path);
  // A counter of /proc/net/snmp in the host namespace, e.g. ("Tcp", "RetransSegs").
  long HostSnmp(const std::string& group, const std::string& field);
  // Writes a sysctl of the host namespace (e.g. "net/ipv4/tcp_syn_retries").
  bool HostSysctl(const std::string& key, const std::string& value);

  // The calling thread in the host namespace while in scope.
  class InHost {
   public:
    explicit InHost(const NetLab& lab);
    ~InHost();
    InHost(const InHost&) = delete;
    InHost& operator=(const InHost&) = delete;
    bool ok() const { return ok_; }

   private:
    int back_ = -1;
    bool ok_ = false;
  };

 private:
  bool Nft(Side side, const std::string& script);
  int NsFd(Side side) const;
  void WritePids();

  std::string error_;
  std::string dir_;
  std::string id_;
  int ns_fd_[3] = {-1, -1, -1};
  std::mutex mu_;
  std::map<pid_t, std::string> pids_;  // running, by pid: the program's name
  bool partitioned_ = false;
  bool resetting_ = false;
};

// keshsim in the station namespace of a lab, its stores in the lab's folder
// (data/), which survive a Kill() and are found again by the next Start().
class LabSim {
 public:
  // `plant` is the plant file's text; its stations must listen on SimIp(i).
  LabSim(NetLab& lab, std::string plant, std::vector<std::string> extra_args = {});
  ~LabSim();
  LabSim(const LabSim&) = delete;
  LabSim& operator=(const LabSim&) = delete;

  // Starts it and waits for its ready line (false with the reason).
  bool Start(std::string* error = nullptr);
  // SIGKILL: the station computer loses power.
  void Kill();
  // SIGTERM and a bounded wait.
  void Stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  std::string data_dir() const { return lab_.Path("data"); }
  // A station's folder in the stores, e.g. StationDir("FCS0101") + "/uca".
  std::string StationDir(const std::string& station, const std::string& project = "PJT") const {
    return data_dir() + "/" + project + "/" + station;
  }
  // Files of a folder, sorted ("" entries skipped); empty when it is missing.
  static std::vector<std::string> Files(const std::string& folder);
  // Bytes of the transfers the station has in progress (its incoming files).
  uint64_t IncomingBytes(const std::string& station) const;
  // keshsim --list-stores for one station.
  std::string ListStores(const std::string& station);
  std::string Stderr() const;

 private:
  NetLab& lab_;
  std::string plant_path_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
  int starts_ = 0;
};

// A plant of `count` stations FCS0101.. (project PJT, domain 1, numbers from
// 1), station i on SimIp(i), in management status `mng_status`.
std::string LabPlant(int count = 1, int mng_status = 4);

// The keshsim and keshctl built with the tests.
std::string KeshsimPath();
std::string KeshctlPath();

// A file of `size` pseudo-random bytes (the seed picks them); parents made.
bool WriteRandomFile(const std::string& path, uint64_t size, uint32_t seed);

// Polls `done` every 2 ms for at most `ms`.
bool WaitFor(const std::function<bool()>& done, int ms);

using Clock = std::chrono::steady_clock;
inline double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace vrl::nettest

#endif  // VRL_TESTS_NETWORK_NET_LAB_H_
