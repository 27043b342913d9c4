// The station simulator: owns the stations of a plant and runs their
// services on one event-loop thread of its own. The management service is
// built in; other services (the bus side, file stores, station memory, the
// UCA loader) hook in as SimService objects and as handlers registered with
// the management dispatcher, and keep per-station state as SimStation
// extensions.
//
// Life: construct, register handlers and services, Open() (binds every
// listener; no thread yet, so a daemon can fork after it), Start() (the loop
// thread), Stop() (joins and closes everything; also done by the destructor).
#ifndef VRL_SIM_SIMULATOR_H_
#define VRL_SIM_SIMULATOR_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/station/event_loop.h"
#include "sim/plant/fault_modes.h"
#include "sim/station/mng_service.h"
#include "sim/plant/plant.h"
#include "sim/station/sim_log.h"
#include "sim/station/sim_station.h"

namespace vrl::sim {

class Simulator;

// Raises this process's soft descriptor limit to its hard limit, as a server
// that holds a listener and bus handles per station and a socket per client
// needs (nothing here uses select, so a high limit costs nothing). Returns a
// line for the log telling the limit in force.
std::string RaiseDescriptorLimit();

// A service beside the management service.
class SimService {
 public:
  virtual ~SimService() = default;
  virtual const char* name() const = 0;
  // Binds or opens what it needs; no threads yet. False stops Open().
  virtual bool Open(Simulator& sim, std::string* error) = 0;
  // The loop runs now (its thread exists); start threads of its own here.
  virtual void Start(Simulator& /*sim*/) {}
  // After the loop thread has stopped.
  virtual void Stop() {}
};

struct SimulatorOptions {
  MngServiceOptions mng;
  LogLevel log_level = LogLevel::kInfo;
  LogSink log;           // null: stderr
  TraceSink trace;       // null: stdout
  FaultSet faults;       // committed by every station, on top of its own
  std::string data_dir;  // the stations' file stores (file_service.h); none when empty
};

class Simulator {
 public:
  explicit Simulator(Plant plant, SimulatorOptions options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Before Open(): the handlers of the management service (0x100, 0x101 and
  // 0x300 are registered already) and further services.
  MngDispatcher& mng_dispatcher() { return dispatcher_; }
  void AddService(std::unique_ptr<SimService> service);

  bool Open(std::string* error);
  // Opens first if that has not been done.
  bool Start(std::string* error);
  void Stop();
  bool running() const { return thread_.joinable(); }

  const std::vector<std::unique_ptr<SimStation>>& stations() const { return stations_; }
  SimStation* FindByIp(const std::string& ip) const;
  SimStation* FindByName(const std::string& project, const std::string& name) const;
  SimStation* FindByAddress(uint32_t domain, uint32_t number) const;

  EventLoop& loop() { return loop_; }
  void Log(LogLevel level, const std::string& line) const;
  const LogSink& log_sink() const { return log_; }

  // Runs `fn` on the loop thread and waits for it (runs it here when the
  // loop is not running).
  void RunOnLoop(const std::function<void()>& fn);
  // Management connections open now.
  size_t MngConnectionCount();

  // One line per station: "PJT/FCS0101 domain 1 station 1: 127.0.0.11:20184".
  std::vector<std::string> ListenerLines() const;

 private:
  SimulatorOptions options_;
  LogSink log_;
  std::vector<std::unique_ptr<SimStation>> stations_;
  MngDispatcher dispatcher_;
  EventLoop loop_;
  std::unique_ptr<MngService> mng_;
  std::vector<std::unique_ptr<SimService>> services_;
  bool opened_ = false;
  std::thread thread_;
};

}  // namespace vrl::sim

#endif  // VRL_SIM_SIMULATOR_H_
