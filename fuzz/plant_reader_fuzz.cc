// The plant file reader over any text: TOML, the station tables with their
// memory sub-tables, and the expansion of [[station_range]]. Each input is
// read as keshsim reads it (loopback addresses only) and as keshctl does
// (any IPv4 address). Whatever the text: no crash, no hang, memory within
// the plant's bounds; a refusal says why; an accepted plant keeps every rule
// of plant.h, what the simulator's reading accepts the tool's accepts alike,
// and the memory image of its first stations builds and reads.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_checks.h"
#include "sim/plant/plant.h"
#include "sim/plant/station_memory.h"

namespace {

using vrl::fuzz::Check;
using vrl::sim::Plant;
using vrl::sim::StationConfig;

void CheckPlant(const Plant& p, bool any_ipv4) {
  std::set<std::string> ips;
  std::set<std::pair<uint32_t, uint32_t>> numbers;
  std::set<std::pair<std::string, std::string>> names;
  uint64_t items = 0, programs = 0, common = 0;
  for (const StationConfig& c : p.stations) {
    Check(!c.name.empty() && c.name.size() <= 15);
    Check(c.domain >= 1 && c.domain <= 64 && c.number >= 1 && c.number <= 64);
    in_addr a;
    Check(::inet_pton(AF_INET, c.ip.c_str(), &a) == 1);
    Check(any_ipv4 || vrl::sim::IsLoopbackAddress(c.ip));
    Check(ips.insert(c.ip).second);
    Check(numbers.insert({c.domain, c.number}).second);
    Check(names.insert({c.project, c.name}).second);
    Check(c.memory.items.size() <= vrl::sim::kMaxAccessItems);
    Check(c.memory.programs.size() <= vrl::sim::kMaxPrograms);
    for (const auto& prog : c.memory.programs) {
      Check(prog.log.size() <= vrl::sim::kErrorLogSlots);
    }
    items += c.memory.items.size();
    programs += c.memory.programs.size();
    common += c.common_files.size();
  }
  Check(items <= vrl::sim::kMaxPlantItems);
  Check(programs <= vrl::sim::kMaxPlantPrograms);
  Check(common <= vrl::sim::kMaxPlantCommonFiles);
}

// The station's memory as keshsim lays it out, read where the reader starts.
void BuildMemory(const Plant& p) {
  size_t built = 0;
  for (const StationConfig& c : p.stations) {
    if (built == 4) break;
    // The image of a large table is the benchmark's business, not the
    // reader's: it would only slow the search.
    if (c.memory.items.size() > 4096) continue;
    ++built;
    vrl::sim::StationMemory m(c.memory);
    uint8_t object[vrl::sim::kObjectSize];
    Check(m.ReadObject(vrl::sim::kStationObject, 0, sizeof object, object, 1000) == 0);
    uint8_t header[128];
    Check(m.ReadAddress(m.access_header_address(), sizeof header, header, 1000) == 0);
    // Every record, late enough that growing counters have run far.
    uint8_t chunk[vrl::sim::kMaxReadBytes];
    const uint64_t end = uint64_t{m.record_address(0)} + uint64_t{m.record_count()} * 32;
    for (uint64_t at = m.record_address(0); at < end; at += sizeof chunk) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sizeof chunk, end - at));
      Check(m.ReadAddress(static_cast<uint32_t>(at), n, chunk, uint64_t{1} << 40) == 0);
    }
    for (const auto& prog : c.memory.programs) (void)m.LookupProgram(prog.name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Plant sim_plant, tool_plant;
  std::string sim_error, tool_error;
  const bool sim_ok = vrl::sim::ParsePlant(text, &sim_plant, &sim_error, nullptr, false);
  const bool tool_ok = vrl::sim::ParsePlant(text, &tool_plant, &tool_error, nullptr, true);
  Check(sim_ok || !sim_error.empty());
  Check(tool_ok || !tool_error.empty());
  if (sim_ok) {
    CheckPlant(sim_plant, false);
    Check(tool_ok && tool_plant.stations.size() == sim_plant.stations.size());
    for (size_t i = 0; i < sim_plant.stations.size(); ++i) {
      Check(tool_plant.stations[i].name == sim_plant.stations[i].name);
      Check(tool_plant.stations[i].ip == sim_plant.stations[i].ip);
    }
    BuildMemory(sim_plant);
  }
  if (tool_ok) CheckPlant(tool_plant, true);
  return 0;
}
