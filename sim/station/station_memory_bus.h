// Station memory on the bus: every station answers memory reads (0x02C2
// object read, 0x02C3 address read) and program lookups (0x0309) from the
// StationMemory built from its plant description ([station.memory]).
//
// The memory is built at the station's first such request; its counters
// that grow count from then. The fault no-answer leaves requests unanswered
// here as elsewhere.
//
// Thread use: handlers run on the simulator's loop thread.
#ifndef VRL_SIM_STATION_MEMORY_BUS_H_
#define VRL_SIM_STATION_MEMORY_BUS_H_

#include <chrono>

#include "sim/station/bus_station.h"
#include "sim/station/sim_station.h"
#include "sim/plant/station_memory.h"

namespace vrl::sim {

// A station's memory, kept as an extension of the station.
struct StationMemoryExt final : SimStation::Extension {
  explicit StationMemoryExt(const MemoryDescription& d)
      : memory(d), since(std::chrono::steady_clock::now()) {}
  uint64_t ElapsedMs() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - since)
                                     .count());
  }
  StationMemory memory;
  std::chrono::steady_clock::time_point since;
};

void RegisterStationMemoryHandlers(BusDispatcher& dispatcher);

}  // namespace vrl::sim

#endif  // VRL_SIM_STATION_MEMORY_BUS_H_
