// -s NAME reads the same plant description as keshsim, through keshsim's own
// parser, so that a file keshsim runs is a file keshctl understands.
#include <stdexcept>

#include "cli/station_args.h"
#include "sim/plant/plant.h"

namespace vrl::cli {

std::vector<PlantStation> LoadPlantStations(const std::string& path) {
  sim::Plant plant;
  if (path.empty()) {
    plant = sim::DefaultPlant();
  } else {
    std::string error;
    // Plants of real stations hold any IPv4 address; only keshsim keeps to
    // loopback for the stations it serves.
    if (!sim::LoadPlantFile(path, &plant, &error, nullptr, /*any_ipv4=*/true)) {
      throw std::runtime_error("plant " + path + ": " + error);
    }
  }
  std::vector<PlantStation> out;
  for (const auto& s : plant.stations) {
    out.push_back({s.project, s.name, s.ip, s.domain, s.number, s.simulator});
  }
  return out;
}

}  // namespace vrl::cli
