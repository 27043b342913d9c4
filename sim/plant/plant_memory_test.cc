/*
 * Checks the parsing of the memory table through ParsePlant, not by calling ParseMemoryTable, so
 * the messages carry the station they belong to. Station puts a minimal valid station in front of
 * a memory text, and the tests then compare the parsed fields or the refusal. The last test takes
 * DefaultPlant instead and checks which of its stations have memory contents to show.
 */
#include "sim/plant/plant_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/plant/plant.h"

namespace vrl::sim {
namespace {

// The memory text follows three header lines and lands inside the station's table, so 'memory = 3'
// becomes a key of that station.
std::string Station(const std::string& memory) {
  return "[[station]]\nname = \"FCS0101\"\nip = \"127.0.0.11\"\n" + memory;
}

// Uses values at their limits: a 16-byte tag, an 8-byte item name, and 4294967295 and 65535 as
// counters.
TEST(PlantMemory, FullDescription) {
  const std::string text = Station(R"(
[station.memory]
record_count = -1
generated_items = 3
[[station.memory.item]]
tag = "ABCDEFGHIJKLMNOP"
item = "ITEMNAME"
index = [2, 7]
block = "BDSET-1L"
reads = 4294967295
read_errors = 65535
writes = 5
write_errors = 6
reads_per_s = 10
writes_per_s = 20
[[station.memory.item]]
tag = "T"
item = "I"
index = [-3]
block = "B"
[[station.memory.program]]
name = "PROG1"
block_type = 0x50B1
entry_count = 20
descriptor_name = "PROG2"
lookup_answer = 41
[[station.memory.program.log]]
func = 0x500D
error = 0xE5F7
kind = 3
reason = 2
count = 65535
time = -5
[[station.memory.program.log]]
time = 2024-05-01T16:30:00+09:00
)");
  Plant plant;
  std::string error;
  std::vector<std::string> warnings;
  ASSERT_TRUE(ParsePlant(text, &plant, &error, &warnings)) << error;
  EXPECT_TRUE(warnings.empty());
  const MemoryDescription& m = plant.stations.at(0).memory;
  // record_count is what the header claims, so -1 is kept although the station has five items.
  EXPECT_EQ(m.record_count, -1);
  // Two listed items and then three generated ones.
  ASSERT_EQ(m.items.size(), 5u);
  const AccessItem& a = m.items[0];
  EXPECT_EQ(a.tag, "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(a.item, "ITEMNAME");
  EXPECT_EQ(a.first_index, 2);
  EXPECT_EQ(a.second_index, 7);
  EXPECT_EQ(a.block, "BDSET-1L");
  EXPECT_EQ(a.reads, 4294967295u);
  EXPECT_EQ(a.read_errors, 65535);
  EXPECT_EQ(a.writes, 5u);
  EXPECT_EQ(a.write_errors, 6);
  EXPECT_EQ(a.reads_per_s, 10u);
  EXPECT_EQ(a.writes_per_s, 20u);
  EXPECT_EQ(m.items[1].first_index, -3);
  // An index of one integer leaves the second at 0.
  EXPECT_EQ(m.items[1].second_index, 0);
  EXPECT_EQ(m.items[2].tag, "GEN00000");
  EXPECT_EQ(m.items[4].tag, "GEN00002");
  ASSERT_EQ(m.programs.size(), 1u);
  const CustomProgram& p = m.programs[0];
  EXPECT_EQ(p.name, "PROG1");
  EXPECT_EQ(p.block_type, 0x50B1);
  EXPECT_EQ(p.entry_count, 20);
  EXPECT_EQ(p.descriptor_name, "PROG2");
  EXPECT_EQ(p.lookup_answer, 41);
  ASSERT_EQ(p.log.size(), 2u);
  EXPECT_EQ(p.log[0].func, 0x500D);
  EXPECT_EQ(p.log[0].error, 0xE5F7);
  EXPECT_EQ(p.log[0].kind, 3);
  EXPECT_EQ(p.log[0].reason, 2);
  EXPECT_EQ(p.log[0].count, 65535);
  EXPECT_EQ(p.log[0].time, -5);
  // 19844 days * 86400 + 27000 seconds = 1714548600.
  EXPECT_EQ(p.log[1].time, 1714548600);  // 07:30 UTC
}

// Messages are compared whole, so the wording and the station, item, program and log numbers are
// part of the contract. These refusals carry no line number; unknown keys, which do, have their
// own test.
TEST(PlantMemory, Refused) {
  const struct {
    const char* name;
    const char* memory;
    const char* message;
  } kCases[] = {
      {"tag too long",
       "[[station.memory.item]]\ntag = \"ABCDEFGHIJKLMNOPQ\"\nitem = \"I\"\nblock = \"B\"\n",
       "station 1 memory item 1: 'tag' is longer than 16 bytes"},
      {"item missing", "[[station.memory.item]]\ntag = \"T\"\nblock = \"B\"\n",
       "station 1 memory item 1: 'item' is missing"},
      {"index out of range",
       "[[station.memory.item]]\ntag = \"T\"\nitem = \"I\"\nblock = \"B\"\nindex = [1, 40000]\n",
       "station 1 memory item 1: 'index' must be -32768..32767"},
      {"three indexes",
       "[[station.memory.item]]\ntag = \"T\"\nitem = \"I\"\nblock = \"B\"\nindex = [1, 2, 3]\n",
       "station 1 memory item 1: 'index' must be an array of one or two integers"},
      {"negative counter",
       "[[station.memory.item]]\ntag = \"T\"\nitem = \"I\"\nblock = \"B\"\nreads = -1\n",
       "station 1 memory item 1: 'reads' must be 0..4294967295"},
      {"time without offset",
       "[[station.memory.program]]\nname = \"P\"\n[[station.memory.program.log]]\ntime = "
       "2024-05-01T16:30:00\n",
       "station 1 memory program 1 log 1: 'time' needs a time zone offset (Z or +hh:mm)"},
      {"time past 2038",
       "[[station.memory.program]]\nname = \"P\"\n[[station.memory.program.log]]\ntime = "
       "2040-01-01T00:00:00Z\n",
       "station 1 memory program 1 log 1: 'time' is outside the 32-bit seconds since 1970"},
      {"too many generated items", "[station.memory]\ngenerated_items = 200001\n",
       "station 1 memory: 'generated_items' must be 0..200000"},
      {"memory not a table", "memory = 3\n", "station 1: 'memory' must be a table"},
      {"item not a table array", "[station.memory]\nitem = 3\n",
       "station 1 memory: 'item' must be an array of tables ([[...item]])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Plant plant;
    // The error string is new for each case, so a message can't be left over from the case before.
    std::string error;
    EXPECT_FALSE(ParsePlant(Station(c.memory), &plant, &error));
    EXPECT_EQ(error, c.message);
  }
  // One entry more than the log's 16 slots. The entries are valid in themselves; their number
  // alone causes the refusal.
  std::string seventeen = "[[station.memory.program]]\nname = \"P\"\n";
  for (int i = 0; i < 17; ++i) seventeen += "[[station.memory.program.log]]\ncount = 1\n";
  Plant plant;
  std::string error;
  EXPECT_FALSE(ParsePlant(Station(seventeen), &plant, &error));
  EXPECT_EQ(error, "station 1 memory program 1: 'log' has 17 entries; a log keeps 16");
}

TEST(PlantMemory, UnknownKeysAreRefusedWithTheirLine) {
  Plant plant;
  std::string error;
  EXPECT_FALSE(ParsePlant(Station("[station.memory]\n[[station.memory.item]]\ntag = "
                                  "\"T\"\nitem = \"I\"\nblock = \"B\"\nreadz = 2\n"),
                          &plant, &error));
  EXPECT_NE(error.find(": station 1 memory item 1: unknown key 'readz' (did you mean 'reads'?)"),
            std::string::npos)
      << error;
  // rfind at position 0 matches at the start of the string or not at all.
  EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
  // No key of the memory table is within two edits of 'colour', so no suggestion is made.
  EXPECT_FALSE(ParsePlant(Station("[station.memory]\ncolour = 1\n"), &plant, &error));
  EXPECT_NE(error.find("station 1 memory: unknown key 'colour'"), std::string::npos) << error;
}

TEST(PlantMemory, DefaultPlantHasRowsToShow) {
  Plant plant = DefaultPlant();
  ASSERT_FALSE(plant.stations.empty());
  const StationConfig& first = plant.stations[0];
  EXPECT_EQ(first.name, "FCS0101");
  EXPECT_EQ(first.memory.items.size(), 4u);
  ASSERT_EQ(first.memory.programs.size(), 1u);
  EXPECT_EQ(first.memory.programs[0].name, "UCAPRG01");
  EXPECT_EQ(first.memory.programs[0].log.size(), 4u);
  EXPECT_EQ(first.memory.programs[0].log[0].time, 1714548600);
  // Starts at 1: the first station is the one with items.
  for (size_t i = 1; i < plant.stations.size(); ++i) {
    EXPECT_TRUE(plant.stations[i].memory.items.empty());
  }
}

}  // namespace
}  // namespace vrl::sim
