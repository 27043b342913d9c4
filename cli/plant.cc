#include <stdexcept>

#include "cli/station_args.h"

namespace vrl::cli {

std::vector<PlantStation> LoadPlantStations(const std::string&) {
  throw std::runtime_error("plant descriptions are not readable in this build");
}

}  // namespace vrl::cli
