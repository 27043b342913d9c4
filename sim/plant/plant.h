// The plant description: which stations the simulator runs, read from TOML.
//
//   [[station]]
//   project    = "PJT"          # default "PJT"
//   name       = "FCS0101"      # required, at most 15 bytes (the wire field)
//   domain     = 1              # 1..64, default 1
//   number     = 1              # station number 1..64, default 1
//   ip         = "127.0.0.11"   # required: a loopback address, one per station
//   mng_status = 4              # initial management status 0..65535, default 4
//   key_code   = 0              # 0..65535, default 0
//   running    = true           # initial run state of the station program
//   simulator  = false          # also attached to the simulator bus
//   faults     = ["no-answer"]  # deliberate faults, see fault_modes.h
//   common_files = ["COMMON1"]  # UCAs that are common files (online load refuses them)
//
// Each station may carry sub-tables for the services that own them
// ([station.memory], ...); a service reads its own keys in ParseStation.
// Keys and tables nobody reads are refused with their line: a typo in a test
// fixture ("numbr = 3") must not pass as the default.
//
// A [[station_range]] table generates `count` stations from a few lines:
//
//   [[station_range]]
//   count    = 256                    # 1..4096, required
//   name     = "FCS{domain:02}{number:02}"  # required; after expansion 1..15 bytes
//   first_ip = "127.82.0.1"           # required: the first station's address; each
//                                     # next station takes the next address
//   domain   = 1                      # the first station's domain, default 1
//   number   = 1                      # its station number, default 1; numbers count
//                                     # up to 64, then the next domain starts at 1
//   # project, mng_status, key_code, running, simulator, faults, common_files
//   # and [station_range.memory] as in [[station]], the same for every station
//
// The name's fields are {domain}, {number} and {index} (the 1-based place in
// the range), each with an optional zero-padded width 1..9 ("{number:02}").
// Generated stations follow the listed ones, in range order. Refused besides
// what a station is refused for: addresses that would leave 127.0.0.0/8,
// numbering past domain 64 station 64, an unknown field in the name, and
// more than 4096 stations in all.
//
// A range gives every station it generates a copy of its memory table and
// its common files, so its count multiplies them: besides each station's own
// bounds (plant_memory.h), the plant as a whole holds at most
// kMaxPlantItems memory items, kMaxPlantPrograms custom programs and
// kMaxPlantCommonFiles common file names. A plant that would hold more is
// refused, before any station is generated, with a message that names the
// range (or station) and the limit.
//
// Refused: a missing name or address, a value of the wrong type or out of
// range, an unknown key, an address outside 127.0.0.0/8 (unless any IPv4
// address is allowed: keshctl reads plants of real stations too), two
// stations on one address, two stations with the same domain and station
// number, two stations with the same project and name. A refusal of a
// shared value names both places.
#ifndef VRL_SIM_PLANT_H_
#define VRL_SIM_PLANT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/plant/station.h"

namespace vrl::sim {

// The most stations a plant holds (64 domains of 64 stations).
inline constexpr uint32_t kMaxRangeStations = 4096;
// What the stations of one plant hold in all (about 250 bytes an item in
// keshsim once its memory image is built).
inline constexpr uint64_t kMaxPlantItems = 1000000;
inline constexpr uint64_t kMaxPlantPrograms = 100000;
inline constexpr uint64_t kMaxPlantCommonFiles = 100000;

struct Plant {
  std::vector<StationConfig> stations;
};

// Parses a plant description. On failure returns false with one message
// naming the place ("station 2: ..."). `warnings` is kept for callers; no
// key is ignored any more. `any_ipv4` accepts stations outside 127.0.0.0/8
// (the tool's reading; the simulator serves loopback addresses only).
bool ParsePlant(std::string_view toml_text, Plant* out, std::string* error,
                std::vector<std::string>* warnings = nullptr, bool any_ipv4 = false);
bool LoadPlantFile(const std::string& path, Plant* out, std::string* error,
                   std::vector<std::string>* warnings = nullptr, bool any_ipv4 = false);

// The plant keshsim runs without a file: four stations of project "PJT",
//   FCS0101  domain 1 station 1  127.0.0.11  monitoring, running
//   FCS0102  domain 1 station 2  127.0.0.12  monitoring, running
//   FCS0201  domain 2 station 1  127.0.0.13  sleeping, stopped
//   SIM0101  domain 1 station 3  127.0.0.14  monitoring, running, on the simulator bus
Plant DefaultPlant();

// The default plant as a plant file, for --print-plant and as an example.
std::string DefaultPlantText();

// The one rule of naming a station (keshctl -s, keshsim --station, the
// control API's ?station=): "PROJECT/NAME" names that station; a bare "NAME"
// the station of that name in whichever project holds it (more than one
// match is the caller's to refuse or to list).
bool StationNamed(std::string_view lookup, const std::string& project, const std::string& name);

// True for a dotted IPv4 address in 127.0.0.0/8.
bool IsLoopbackAddress(const std::string& ip);

}  // namespace vrl::sim

#endif  // VRL_SIM_PLANT_H_
