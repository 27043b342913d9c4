/*
 * Builds the stations, opens their listeners and runs one event loop on a thread of its own. The
 * constructor merges the simulator-wide faults into each station's and registers the status
 * handlers. Open() binds a management listener per station, then opens the added services, and
 * starts the management service only when all of that has succeeded. Start() adds the loop thread,
 * and Stop() joins it before taking the rest down. RunOnLoop() lets other threads reach state that
 * the loop uses.
 */
#include "sim/station/simulator.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "platform/format.h"
#include "sim/station/file_service.h"

namespace vrl::sim {

std::string RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return std::string("descriptor limit unknown: ") + std::strerror(errno);
  }
  // Kept because rlim_cur is overwritten below: soft 1024 and hard 4096 give "raised from 1024 to
  // 4096".
  const rlim_t was = rl.rlim_cur;
  if (rl.rlim_cur != rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      return Format("descriptor limit stays %llu: %s", static_cast<unsigned long long>(was),
                    std::strerror(errno));
    }
    return Format("descriptor limit raised from %llu to %llu", static_cast<unsigned long long>(was),
                  static_cast<unsigned long long>(rl.rlim_cur));
  }
  return Format("descriptor limit %llu", static_cast<unsigned long long>(was));
}

Simulator::Simulator(Plant plant, SimulatorOptions options) : options_(std::move(options)) {
  LogSink sink = options_.log ? options_.log : StderrLogSink();
  LogLevel min = options_.log_level;
  // Captures copies, so the filter does not depend on this object. kOff ranks highest, so the
  // first test alone would still let through a line logged at kOff.
  log_ = [sink, min](LogLevel level, const std::string& line) {
    if (level >= min && min != LogLevel::kOff) sink(level, line);
  };
  for (StationConfig& c : plant.stations) {
    // Fault bits add up (0x1 here and 0x4 in the options give 0x5), but a result value from the
    // options replaces the station's own only when the options set that fault. The merge must
    // precede the SimStation, which copies its faults from the configuration when built.
    FaultSet f = c.faults;
    f.bits |= options_.faults.bits;
    if (options_.faults.Has(Fault::kSetResult)) f.set_result = options_.faults.set_result;
    if (options_.faults.Has(Fault::kStationResult)) {
      f.station_result = options_.faults.station_result;
    }
    c.faults = f;
    stations_.push_back(std::make_unique<SimStation>(std::move(c)));
  }
  RegisterStatusHandlers(dispatcher_);
  if (!options_.data_dir.empty()) AddService(std::make_unique<FileService>(options_.data_dir));
}

Simulator::~Simulator() { Stop(); }

void Simulator::AddService(std::unique_ptr<SimService> service) {
  services_.push_back(std::move(service));
}

void Simulator::Log(LogLevel level, const std::string& line) const { log_(level, line); }

bool Simulator::Open(std::string* error) {
  if (opened_) return true;
  if (!loop_.ok()) {
    *error = "cannot create the event loop";
    return false;
  }
  MngServiceOptions mng_options = options_.mng;
  mng_options.log_level = options_.log_level;
  mng_ = std::make_unique<MngService>(loop_, dispatcher_, mng_options, log_,
                                      options_.trace ? options_.trace : StdoutTraceSink());
  for (auto& s : stations_) {
    if (!mng_->Listen(*s, error)) {
      // opened_ is still false here, so a later Open() builds the management service anew.
      mng_.reset();
      return false;
    }
  }
  for (auto& svc : services_) {
    if (!svc->Open(*this, error)) {
      *error = std::string(svc->name()) + ": " + *error;
      mng_.reset();
      return false;
    }
  }
  mng_->Start();
  opened_ = true;
  return true;
}

bool Simulator::Start(std::string* error) {
  if (running()) return true;
  if (!Open(error)) return false;
  thread_ = std::thread([this] { loop_.Run(); });
  for (auto& svc : services_) svc->Start(*this);
  return true;
}

// The loop thread is joined first, so that no loop callback runs while services and connections
// are torn down. Do not call this on the loop thread, which cannot join itself. The destructor
// comes here too, so a service's Stop() must bear being called twice, or without a prior Open().
void Simulator::Stop() {
  if (thread_.joinable()) {
    loop_.Quit();
    thread_.join();
  }
  for (auto& svc : services_) svc->Stop();
  if (mng_) mng_->Stop();
  mng_.reset();
  opened_ = false;
}

void Simulator::RunOnLoop(const std::function<void()>& fn) {
  if (!thread_.joinable()) {
    fn();
    return;
  }
  std::promise<void> done;
  // Capturing fn and done by reference holds only because this call waits until both have been
  // used.
  loop_.Post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

size_t Simulator::MngConnectionCount() {
  size_t n = 0;
  // mng_ is null before Open() and after Stop(), which counts as 0.
  RunOnLoop([&] { n = mng_ ? mng_->connection_count() : 0; });
  return n;
}

SimStation* Simulator::FindByIp(const std::string& ip) const {
  for (auto& s : stations_) {
    if (s->config().ip == ip) return s.get();
  }
  return nullptr;
}

SimStation* Simulator::FindByName(const std::string& project, const std::string& name) const {
  for (auto& s : stations_) {
    if (s->config().project == project && s->config().name == name) return s.get();
  }
  return nullptr;
}

SimStation* Simulator::FindByAddress(uint32_t domain, uint32_t number) const {
  for (auto& s : stations_) {
    if (s->config().domain == domain && s->config().number == number) return s.get();
  }
  return nullptr;
}

std::vector<std::string> Simulator::ListenerLines() const {
  std::vector<std::string> out;
  for (auto& s : stations_) {
    const StationConfig& c = s->config();
    // Read from the station, not its configuration, so faults changed by SetFaults() show up.
    std::string faults = s->faults().ToString();
    // The run state at start; each start or stop is logged with its result.
    out.push_back(Format("%s/%s domain %u station %u: %s:%u, management status %u, %s%s%s%s",
                         c.project.c_str(), c.name.c_str(), c.domain, c.number, c.ip.c_str(),
                         options_.mng.port, static_cast<unsigned>(c.mng_status),
                         c.running ? "running" : "stopped", c.simulator ? ", simulator bus" : "",
                         faults.empty() ? "" : ", faults ", faults.c_str()));
  }
  return out;
}

}  // namespace vrl::sim
