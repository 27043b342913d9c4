// Station address arguments of keshctl: given one by one (--project,
// --station, --ip, --domain, --number) or looked up by name in a plant
// description (-s NAME), the file format that keshsim reads.
#ifndef VRL_CLI_STATION_ARGS_H_
#define VRL_CLI_STATION_ARGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrl::cli {

// What the user typed; empty optionals were not given.
struct StationOptions {
  std::string lookup;  // -s NAME ("FCS0101" or "PJT/FCS0101"): the last -s given
  std::optional<std::string> project, station, ip;
  std::string domain_text, number_text, address_text;  // numbers as typed
  // A command over several stations: every -s value (a name, a glob or a
  // range), --all, the size of the pool, and --dry-run.
  std::vector<std::string> selection;
  bool all = false;
  int jobs = 0;  // 0: the default
  bool dry_run = false;

  // True when the values ask for more than one station (or --all): the
  // command then runs once per selected station.
  bool Many() const;
  // True when any of the address options was given.
  bool HasAddressOptions() const;
};

// A station as an export needs it.
struct Station {
  std::string project;
  std::string station;
  std::string ip;
  uint32_t domain = 0;
  uint32_t number = 0;
  bool from_plant = false;
};

// Which arguments a command cannot do without.
struct Needs {
  bool project = false, station = false, ip = false, numbers = false;
};

// A station from the plant description: project, name, ip, domain, number.
struct PlantStation {
  std::string project, name, ip;
  uint32_t domain = 0, number = 0;
  bool simulator = false;  // also on the simulator bus
};

// A -s value that selects by pattern: a glob ('*', '?', '[...]') or a range
// FIRST..LAST.
bool IsSelectionPattern(const std::string& value);

// The stations of `plant` that a selection names, in plant order, each once.
// Each value is a name (NAME or PROJECT/NAME, exactly as for one station), a
// glob over NAME (over PROJECT/NAME when it holds a '/'), or a range
// FIRST..LAST of two names: the plant's stations from the first to the last,
// both included. `all` takes the whole plant. Throws UsageError for a name
// that is not there, a pattern that matches nothing, or a range whose first
// station comes after its last.
std::vector<PlantStation> SelectStations(const std::vector<PlantStation>& plant,
                                         const std::vector<std::string>& selection, bool all,
                                         const std::string& plant_path);

// Up to three names of the plant nearest to `lookup` (a typo away), as
// PROJECT/NAME, nearest first.
std::vector<std::string> NearestNames(const std::vector<PlantStation>& plant,
                                      const std::string& lookup);

// The stations of the plant file `path`, or of the built-in default plant
// when path is empty. Throws std::runtime_error with a readable message when
// the file cannot be read or parsed.
std::vector<PlantStation> LoadPlantStations(const std::string& path);

// The plant file keshctl uses: --plant, else env KESHCTL_PLANT (keshctl's
// own choice), else env KESHSIM_PLANT (the one keshsim reads too), else
// empty (the built-in default plant).
std::string PlantPath(const std::string& option_value);

// Resolves the options against the plant (when -s is given) and checks that
// what the command needs is there; explicit options win over the plant's
// values. Throws UsageError when something is missing or malformed.
Station ResolveStation(const StationOptions& o, const Needs& needs, const std::string& plant_path);

// The 16-bit station address of the information commands: --address
// (0x0105 or 261), else domain << 8 | number from the options or the plant.
uint16_t ResolveAddress(const StationOptions& o, const std::string& plant_path);

// A number as typed: decimal or 0x-hexadecimal, within 32 bits.
std::optional<uint32_t> ParseNumber(std::string_view text);

struct UsageError {
  std::string message;
};

}  // namespace vrl::cli

#endif  // VRL_CLI_STATION_ARGS_H_
