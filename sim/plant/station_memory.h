// The memory of a simulated station, as the station-information reader sees
// it over the bus: the object "TLQRS01", the access-count table of the data
// the station exchanges with other stations, and the custom block programs
// with their error logs. Built once from the plant description; answers
// object reads, address reads and program lookups.
//
// Layout (little-endian, as the station program keeps it):
//   object "TLQRS01" (512 bytes)  0x08 program count block, 0x0C program table
//                                 block, 0x144 access-count header
//   access-count header (128)     0x14 record count, 0x18 address of record 0
//   record (32 each)              0x00 item descriptor, 0x08 block descriptor,
//                                 0x10 reads, 0x14 writes, 0x18 read errors,
//                                 0x1A write errors
//   item descriptor (32)          0x00 tag (16), 0x10 item id, 0x14 item (8),
//                                 0x1C first index, 0x1E second index
//   block descriptor (64)         0x00 block id, 0x04 block name (16)
//   program count block (256)     0x40 program limit (programs + 1)
//   program table block (256)     0x08 pointer table
//   pointer table                 one u32 descriptor address per program
//   program descriptor (128)      0x04 name (16), 0x14 block type, 0x78 error log
//   error log (288)               0x06 entry count, 16 entries of 12 from 0x10
// Bytes between the fields carry non-zero filler, as a real station's do, so
// a reader that runs past a name field shows it.
//
// Thread use: one StationMemory may be read from several threads.
#ifndef VRL_SIM_STATION_MEMORY_H_
#define VRL_SIM_STATION_MEMORY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wire/bus_message.h"
#include "wire/station_memory.h"

namespace vrl::sim {

// One data item that the station reads from or writes to another station.
struct AccessItem {
  std::string tag;   // up to 16 bytes (a 16-byte tag has no terminator)
  std::string item;  // up to 8 bytes
  int16_t first_index = 0;
  int16_t second_index = 0;
  std::string block;  // block name, up to 16 bytes; items may share a block
  uint32_t reads = 0;
  uint32_t writes = 0;
  uint16_t read_errors = 0;
  uint16_t write_errors = 0;
  // Growth per second of simulated time, so a polling tool sees counters move.
  uint32_t reads_per_s = 0;
  uint32_t writes_per_s = 0;
};

struct ErrorLogEntry {
  uint16_t func = 0;   // UCA function code
  uint16_t error = 0;  // error code the function reported
  uint8_t kind = 0;    // processing kind
  uint8_t reason = 0;
  uint16_t count = 0;
  int32_t time = 0;  // seconds since 1970 UTC
};

inline constexpr size_t kErrorLogSlots = bus::chain_off::kErrorLogSlots;
inline constexpr uint16_t kBlockTypeCustom = bus::kBlockTypeCustom;

struct CustomProgram {
  std::string name;  // up to 16 bytes
  uint16_t block_type = kBlockTypeCustom;
  std::vector<ErrorLogEntry> log;  // at most kErrorLogSlots
  // What the log header claims; by default the number of entries. A station
  // may claim more than it keeps (or a negative count).
  std::optional<int16_t> entry_count;
  // The name in the program descriptor; by default `name`. A station whose
  // lookup and descriptor disagree is described with another one.
  std::optional<std::string> descriptor_name;
  // Answer byte of a program lookup: 0, 41, 42 or 51 give the program number,
  // any other value tells the library that the program is unknown.
  uint8_t lookup_answer = 0;
};

struct MemoryDescription {
  std::vector<AccessItem> items;
  std::vector<CustomProgram> programs;
  // What the access-count header claims; by default the number of items.
  std::optional<int32_t> record_count;
};

// Limits of a description (the plant parser refuses larger ones).
inline constexpr size_t kMaxAccessItems = 200000;
inline constexpr size_t kMaxPrograms = 1000;

// Communication error codes of a memory-read answer.
inline constexpr uint16_t kCommErrorAddress = 0x8E10;  // range outside the station's memory
inline constexpr uint16_t kCommErrorObject = 0x8E11;   // no object of that name
inline constexpr uint16_t kCommErrorLength = 0x8E12;   // count 0 or above one answer
// Lookup answer byte for a program the station does not have.
inline constexpr uint8_t kLookupUnknown = 0x01;

inline constexpr const char* kStationObject = bus::kStationObjectName;
inline constexpr uint32_t kObjectSize = bus::object_off::kObjectSize;
inline constexpr uint32_t kMaxReadBytes = bus::kMemoryReadMaxChunk;

struct ProgramLookupResult {
  uint8_t answer = kLookupUnknown;
  int16_t number = 0;
};

class StationMemory {
 public:
  // Lays the description out in memory. Names longer than their fields are
  // cut; more than kErrorLogSlots log entries keep the first ones.
  explicit StationMemory(const MemoryDescription& description);

  // Reads `count` bytes at `offset` within the named object, or at a station
  // address, into `out` (room for `count` bytes). Returns 0 or a communication
  // error code (nothing written then). `now_ms` is the simulated time since
  // the station started; counters that grow are brought up to it first.
  uint16_t ReadObject(const std::string& object, uint32_t offset, uint32_t count, uint8_t* out,
                      uint64_t now_ms);
  uint16_t ReadAddress(uint32_t address, uint32_t count, uint8_t* out, uint64_t now_ms);

  // Sets the four counters of access record `index` as they read from now
  // on (a growing counter grows on from the value set). False for an index
  // past the records.
  bool SetCounters(size_t index, uint32_t reads, uint32_t writes, uint16_t read_errors,
                   uint16_t write_errors, uint64_t now_ms);
  size_t record_count() const { return record_total_; }

  // The lookup answer for a program name (compared within 16 bytes).
  ProgramLookupResult LookupProgram(const std::string& name) const;

  // Where things are, for tests and tools.
  uint32_t access_header_address() const { return access_header_; }
  uint32_t record_address(size_t index) const {
    return records_ + static_cast<uint32_t>(index) * 32;
  }
  uint32_t error_log_address(size_t program) const { return error_logs_.at(program); }
  uint32_t base() const { return kBase; }
  uint32_t size() const { return static_cast<uint32_t>(memory_.size()); }

  static constexpr uint32_t kBase = 0x00100000;

 private:
  uint32_t Allocate(uint32_t bytes);
  void Advance(uint64_t now_ms);  // under mu_

  struct Growing {
    uint32_t record;  // address of the record
    uint32_t reads, writes, reads_per_s, writes_per_s;
  };

  mutable std::mutex mu_;
  std::vector<uint8_t> object_;
  std::vector<uint8_t> memory_;  // from kBase upward
  std::vector<Growing> growing_;
  std::vector<std::string> program_names_;
  std::vector<uint8_t> lookup_answers_;
  std::vector<uint32_t> error_logs_;
  uint32_t access_header_ = 0;
  uint32_t records_ = 0;
  size_t record_total_ = 0;
};

// Answers a memory read (0x02C2, 0x02C3) or a program lookup (0x0309) of `n`
// request bytes as the station would; false (nothing written) for any other
// message or one too short for its family. `wire_size` is the answer's length.
bool AnswerInfoRequest(StationMemory& memory, const uint8_t* request, size_t n, uint64_t now_ms,
                       std::array<uint8_t, 2060>* answer, size_t* wire_size);

}  // namespace vrl::sim

#endif  // VRL_SIM_STATION_MEMORY_H_
