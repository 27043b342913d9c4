/*
 * Tests the station memory from outside, through reads, lookups and address getters. Two tests
 * walk the address chains as a bus reader would, from the object down and with literal offsets, so
 * a shift in the layout shows up here. The others cover descriptions whose claims differ from
 * their content, ranges at the edges of memory, and counters that grow with the time passed in.
 * Object() and At() do the reads that are expected to succeed.
 */
#include "sim/plant/station_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wire/bytes.h"

namespace vrl::sim {
namespace {

// EXPECT_EQ records a failed read and goes on, so the caller then works on zeros. ASSERT_EQ would
// not compile here, as it returns without a value.
std::vector<uint8_t> Object(StationMemory& m, uint32_t offset, uint32_t count) {
  std::vector<uint8_t> out(count);
  EXPECT_EQ(m.ReadObject(kStationObject, offset, count, out.data(), 0), 0);
  return out;
}
std::vector<uint8_t> At(StationMemory& m, uint32_t address, uint32_t count, uint64_t now_ms = 0) {
  std::vector<uint8_t> out(count);
  EXPECT_EQ(m.ReadAddress(address, count, out.data(), now_ms), 0) << std::hex << address;
  return out;
}

// Item 0 fills all 16 tag bytes and has no growth; item 1 fills its 8-byte item name and grows by
// 10 reads and 1 write per second. Both name one block, and the second log entry has a negative
// time.
MemoryDescription TwoItemsOneProgram() {
  MemoryDescription d;
  d.items.push_back({"ABCDEFGHIJKLMNOP", "PV", 3, 0, "BDSET-1", 0x80000000u, 20, 1, 2});
  d.items.push_back({"FIC100", "SVLONGER", 0, 5, "BDSET-1", 7, 8, 0, 0, 10, 1});
  CustomProgram p;
  p.name = "PROG1";
  p.log = {{0x500D, 0xE5F7, 3, 2, 4, 1700000000}, {0x9016, 0xE501, 2, 5, 1, -5}};
  d.programs.push_back(p);
  return d;
}

TEST(StationMemory, AccessCountChainAsTheReaderFollowsIt) {
  StationMemory m(TwoItemsOneProgram());
  // The object gives the header's address and the header gives that of record 0, so no address
  // getter is needed.
  uint32_t header_address = GetU32LE(Object(m, 0, 512).data() + 0x144);
  std::vector<uint8_t> header = At(m, header_address, 128);
  ASSERT_EQ(GetU32LE(header.data() + 0x14), 2u);
  uint32_t table = GetU32LE(header.data() + 0x18);

  std::vector<uint8_t> r0 = At(m, table, 32);
  EXPECT_EQ(GetU32LE(r0.data() + 0x10), 0x80000000u);
  EXPECT_EQ(GetU32LE(r0.data() + 0x14), 20u);
  EXPECT_EQ(GetU16LE(r0.data() + 0x18), 1);
  EXPECT_EQ(GetU16LE(r0.data() + 0x1A), 2);
  std::vector<uint8_t> item = At(m, GetU32LE(r0.data() + 0x00), 32);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(item.data()), 16), "ABCDEFGHIJKLMNOP");
  EXPECT_NE(item[0x10], 0);  // no terminator behind a full tag
  EXPECT_EQ(GetText(item.data() + 0x14, 8), "PV");
  EXPECT_EQ(static_cast<int16_t>(GetU16LE(item.data() + 0x1C)), 3);
  EXPECT_EQ(static_cast<int16_t>(GetU16LE(item.data() + 0x1E)), 0);
  std::vector<uint8_t> block = At(m, GetU32LE(r0.data() + 0x08), 64);
  EXPECT_EQ(GetText(block.data() + 0x04, 16), "BDSET-1");

  std::vector<uint8_t> r1 = At(m, table + 32, 32);
  EXPECT_EQ(GetU32LE(r1.data() + 0x08), GetU32LE(r0.data() + 0x08));  // shared block
  std::vector<uint8_t> item1 = At(m, GetU32LE(r1.data() + 0x00), 32);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(item1.data() + 0x14), 8), "SVLONGER");
}

TEST(StationMemory, ProgramChainAsTheReaderFollowsIt) {
  StationMemory m(TwoItemsOneProgram());
  ProgramLookupResult found = m.LookupProgram("PROG1");
  EXPECT_EQ(found.answer, 0);
  ASSERT_EQ(found.number, 1);
  EXPECT_EQ(m.LookupProgram("NOSUCH").answer, kLookupUnknown);
  EXPECT_EQ(m.LookupProgram("NOSUCH").number, 0);

  std::vector<uint8_t> obj = Object(m, 0, 512);
  std::vector<uint8_t> count = At(m, GetU32LE(obj.data() + 0x08), 256);
  EXPECT_EQ(static_cast<int16_t>(GetU16LE(count.data() + 0x40)), 2);
  std::vector<uint8_t> table = At(m, GetU32LE(obj.data() + 0x0C), 256);
  uint32_t pointers = GetU32LE(table.data() + 0x08);
  // Program numbers start at 1 and pointers take 4 bytes, so program 1 is at offset 0.
  uint32_t desc_address = GetU32LE(At(m, pointers + (found.number - 1) * 4, 4).data());
  std::vector<uint8_t> desc = At(m, desc_address, 128);
  EXPECT_EQ(GetText(desc.data() + 0x04, 16), "PROG1");
  EXPECT_EQ(GetU16LE(desc.data() + 0x14), 0x50B0);
  std::vector<uint8_t> log = At(m, GetU32LE(desc.data() + 0x78), 288);
  EXPECT_EQ(static_cast<int16_t>(GetU16LE(log.data() + 0x06)), 2);
  // The second entry: entries start at 0x10 and take 12 bytes each, which gives offset 0x1C.
  const uint8_t* e1 = log.data() + 0x10 + 12;
  EXPECT_EQ(GetU16LE(e1), 0x9016);
  EXPECT_EQ(GetU16LE(e1 + 2), 0xE501);
  EXPECT_EQ(e1[4], 2);
  EXPECT_EQ(e1[5], 5);
  EXPECT_EQ(GetU16LE(e1 + 6), 1);
  EXPECT_EQ(static_cast<int32_t>(GetU32LE(e1 + 8)), -5);
}

TEST(StationMemory, DescriptionOverrides) {
  MemoryDescription d;
  // The header must repeat this claim although the description has no items.
  d.record_count = -1;
  CustomProgram p;
  p.name = "REAL";
  p.descriptor_name = "OTHER";
  p.block_type = 0x1234;
  p.entry_count = 20;
  p.lookup_answer = 42;
  // Two entries more than the 16 slots, with codes 0x1000 to 0x1011, so the last one kept is
  // 0x100F. Had the next been written too, its place would read 0x1010 instead of 0.
  for (int i = 0; i < 18; ++i) p.log.push_back({static_cast<uint16_t>(0x1000 + i), 0, 1, 1, 1, 0});
  d.programs.push_back(p);
  StationMemory m(d);
  std::vector<uint8_t> header = At(m, m.access_header_address(), 128);
  EXPECT_EQ(static_cast<int32_t>(GetU32LE(header.data() + 0x14)), -1);
  EXPECT_EQ(m.LookupProgram("REAL").answer, 42);
  std::vector<uint8_t> log = At(m, m.error_log_address(0), 288);
  EXPECT_EQ(GetU16LE(log.data() + 0x06), 20);
  EXPECT_EQ(GetU16LE(log.data() + 0x10 + 15 * 12), 0x100F);  // 16 kept, no more
  EXPECT_EQ(GetU16LE(log.data() + 0x10 + 16 * 12), 0);
}

TEST(StationMemory, ReadsOutsideWhatItHasAreRefused) {
  StationMemory m(TwoItemsOneProgram());
  // Smaller than the largest count asked for below: the 1982-byte case must be refused before
  // anything is copied.
  uint8_t buf[1980];
  // One past the last byte: 4 bytes at end - 4 just fit, while at end - 2 they would run 2 bytes
  // over.
  const uint32_t end = m.base() + m.size();
  const struct {
    const char* name;
    bool object;
    uint32_t where, count;
    uint16_t want;
  } kCases[] = {
      {"whole object", true, 0, 512, 0},
      {"past the object", true, 500, 14, kCommErrorAddress},
      {"offset overflow", true, 0xFFFFFFF0u, 32, kCommErrorAddress},
      {"below memory", false, m.base() - 2, 4, kCommErrorAddress},
      {"last bytes", false, end - 4, 4, 0},
      {"past the end", false, end - 2, 4, kCommErrorAddress},
      {"address overflow", false, 0xFFFFFFFEu, 4, kCommErrorAddress},
      {"zero count", false, m.base(), 0, kCommErrorLength},
      {"more than one answer holds", false, m.base(), 1982, kCommErrorLength},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    uint16_t got = c.object ? m.ReadObject(kStationObject, c.where, c.count, buf, 0)
                            : m.ReadAddress(c.where, c.count, buf, 0);
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(m.ReadObject("TLQRS02", 0, 4, buf, 0), kCommErrorObject);
}

TEST(StationMemory, GrowingCountersFollowTheClock) {
  StationMemory m(TwoItemsOneProgram());
  uint32_t record = m.record_address(1);
  EXPECT_EQ(GetU32LE(At(m, record, 32, 0).data() + 0x10), 7u);
  std::vector<uint8_t> later = At(m, record, 32, 2500);
  EXPECT_EQ(GetU32LE(later.data() + 0x10), 32u);  // 7 + 10/s for 2.5 s
  EXPECT_EQ(GetU32LE(later.data() + 0x14), 10u);  // 8 + 1/s, whole counts only
  // Item 0 has no rates, so the same clock leaves its count alone.
  EXPECT_EQ(GetU32LE(At(m, m.record_address(0), 32, 2500).data() + 0x10), 0x80000000u);
}

}  // namespace
}  // namespace vrl::sim
