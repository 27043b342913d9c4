// One simulated station: what the plant description says of it, and the
// state its services share while the simulator runs. Each service of the
// station (management over TCP, bus, file stores, memory, loader) keeps its
// own state beside this; what two services must agree on lives here.
#ifndef VRL_SIM_STATION_H_
#define VRL_SIM_STATION_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/plant/fault_modes.h"
#include "sim/plant/station_memory.h"

namespace vrl::sim {

struct StationConfig {
  std::string project = "PJT";
  std::string name;         // station name, e.g. "FCS0101"
  uint32_t domain = 1;      // 1..64
  uint32_t number = 1;      // 1..64
  std::string ip;           // loopback address its management service listens on
  uint16_t mng_status = 4;  // initial management status (monitoring)
  uint16_t key_code = 0;
  bool running = true;       // initial run state of the station program
  bool simulator = false;    // also attached to the simulator bus
  FaultSet faults;           // deliberate faults (fault_modes.h); none by default
  MemoryDescription memory;  // what station memory holds ([station.memory], plant_memory.h)
  // UCAs the station treats as common files: an online load or unload naming
  // one is refused with the common-file finish sign (uca_loader.h).
  std::vector<std::string> common_files;
};

// Mutable state shared by a station's services; every access under mu.
struct StationState {
  mutable std::mutex mu;
  uint16_t mng_status = 4;
  uint16_t key_code = 0;
  bool running = true;

  explicit StationState(const StationConfig& c)
      : mng_status(c.mng_status), key_code(c.key_code), running(c.running) {}
};

}  // namespace vrl::sim

#endif  // VRL_SIM_STATION_H_
