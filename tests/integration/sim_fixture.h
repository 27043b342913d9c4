// Fixtures that put a station simulator behind a test: in-process on its own
// thread (InProcessSim), or as a keshsim process (SimProcess). Each test
// gives its own plant on its own loopback address, so tests run in parallel.
// Every wait is bounded; everything started is stopped by the destructor.
#ifndef VRL_TESTS_INTEGRATION_SIM_FIXTURE_H_
#define VRL_TESTS_INTEGRATION_SIM_FIXTURE_H_

#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/plant/plant.h"
#include "sim/station/simulator.h"
#include "tests/integration/sim_process.h"

namespace vrl::testing {

// One station of a test plant.
inline sim::StationConfig TestStation(const std::string& ip, const std::string& name = "FCS0101",
                                      uint32_t domain = 1, uint32_t number = 1) {
  sim::StationConfig c;
  c.project = "PJT";
  c.name = name;
  c.domain = domain;
  c.number = number;
  c.ip = ip;
  return c;
}

inline sim::Plant PlantOf(std::vector<sim::StationConfig> stations) {
  sim::Plant p;
  p.stations = std::move(stations);
  return p;
}

// The simulator on a thread of this process. Its log lines are collected
// (and not printed); throws std::runtime_error when it cannot start, e.g.
// when the address is taken.
class InProcessSim {
 public:
  explicit InProcessSim(sim::Plant plant, sim::SimulatorOptions options = {}) {
    options.log = [this](sim::LogLevel level, const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::string(sim::LogLevelName(level)) + ": " + line);
    };
    if (!options.trace) {
      options.trace = [this](const sim::TraceRecord& record) {
        const std::string text = sim::FormatTrace(record);
        std::lock_guard<std::mutex> lock(mu_);
        trace_ += text;
      };
    }
    sim_ = std::make_unique<sim::Simulator>(std::move(plant), std::move(options));
    std::string error;
    if (!sim_->Start(&error)) throw std::runtime_error("simulator: " + error);
  }
  ~InProcessSim() { sim_->Stop(); }

  sim::Simulator& sim() { return *sim_; }
  sim::SimStation& station(size_t i = 0) { return *sim_->stations().at(i); }

  std::vector<std::string> LogLines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Log lines containing `part`.
  std::vector<std::string> LinesWith(const std::string& part) const {
    std::vector<std::string> out;
    for (const std::string& l : LogLines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::string Trace() const {
    std::lock_guard<std::mutex> lock(mu_);
    return trace_;
  }
  // Waits until the simulator has closed every management connection.
  bool WaitIdle(int ms = 5000) {
    return WaitFor([this] { return sim_->MngConnectionCount() == 0; }, ms);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::string trace_;
  std::unique_ptr<sim::Simulator> sim_;
};

// The plant file of `stations`, for SimProcess.
inline std::string PlantText(const std::vector<sim::StationConfig>& stations) {
  std::ostringstream out;
  for (const sim::StationConfig& c : stations) {
    out << "[[station]]\nproject = \"" << c.project << "\"\nname = \"" << c.name
        << "\"\ndomain = " << c.domain << "\nnumber = " << c.number << "\nip = \"" << c.ip
        << "\"\nmng_status = " << c.mng_status << "\nkey_code = " << c.key_code
        << "\nrunning = " << (c.running ? "true" : "false") << "\n";
    std::string faults = c.faults.ToString();
    if (!faults.empty()) {
      out << "faults = [";
      std::istringstream list(faults);
      std::string item;
      bool first = true;
      while (std::getline(list, item, ',')) {
        out << (first ? "" : ", ") << '"' << item << '"';
        first = false;
      }
      out << "]\n";
    }
  }
  return out.str();
}

}  // namespace vrl::testing

#endif  // VRL_TESTS_INTEGRATION_SIM_FIXTURE_H_
