// The [station.memory] part of a plant description: what the station keeps
// in memory for the station-information reader.
//
//   [station.memory]
//   record_count = 3        # what the access-count header claims; default: the items
//   generated_items = 0     # this many extra items named GEN00000.PV.. (benchmarks), max 200000
//
//   [[station.memory.item]] # one data item exchanged with another station
//   tag = "FIC100"          # required, at most 16 bytes
//   item = "PV"             # required, at most 8 bytes
//   index = [3, 0]          # optional: first and second index, -32768..32767
//   block = "BDSET-1L"      # required, at most 16 bytes
//   reads = 120             # counters 0..4294967295 (read and write errors 0..65535)
//   read_errors = 0
//   writes = 60
//   write_errors = 0
//   reads_per_s = 2         # optional growth per second, so polling shows movement
//   writes_per_s = 1
//
//   [[station.memory.program]]  # a user custom block program
//   name = "PROG1"          # required, at most 16 bytes
//   block_type = 0x50B0     # default 0x50B0
//   entry_count = 20        # optional: what the log header claims, -32768..32767
//   descriptor_name = "X"   # optional: the name the program descriptor holds
//   lookup_answer = 0       # answer byte of a program lookup, default 0
//
//   [[station.memory.program.log]]  # at most 16 entries
//   func = 0x500D           # UCA function code 0..65535
//   error = 0xE5F7          # error code 0..65535
//   kind = 3                # processing kind 0..255
//   reason = 2              # 0..255
//   count = 4               # 0..65535
//   time = 1700000000       # seconds since 1970 UTC (signed 32-bit) or a date-time
//                           # with offset, e.g. 2024-05-01T08:30:00+09:00
#ifndef VRL_SIM_PLANT_MEMORY_H_
#define VRL_SIM_PLANT_MEMORY_H_

#include <string>
#include <vector>

#include <set>
#include <toml++/toml.h>

#include "sim/plant/station_memory.h"

namespace vrl::sim {

// Reads the memory table of a station. `where` names the station in
// messages ("station 2"). False with `error` set on a value of the wrong type
// or out of range, and on a key nobody reads (a typo in a fixture must not
// pass unnoticed).
bool ParseMemoryTable(const toml::table& memory, const std::string& where, MemoryDescription* out,
                      std::string* error, std::vector<std::string>* warnings);

// The first key of `t` that is not in `known`, as a message with its line
// ("line 7: station 1: unknown key 'numbr' (did you mean 'number'?)");
// empty when every key is known.
std::string UnknownKeyMessage(const toml::table& t, const std::set<std::string>& known,
                              const std::string& where);

}  // namespace vrl::sim

#endif  // VRL_SIM_PLANT_MEMORY_H_
