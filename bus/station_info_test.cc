/*
 * Tests the station memory reads and the access-count cursor against a simulated station.
 * StationMemory holds the table, InfoTestStation answers requests from it, records the bytes
 * written and can be told to fail, and RecordingConsole keeps the printed lines. Most tests check
 * three things together: the return code, what was sent, and the shared state left behind. Tests
 * that run several cases build a new station and SharedBus for each, because request numbers and
 * the open device would otherwise carry over.
 */
#include "bus/station_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "VRLKESHCtrl.h"
#include "sim/plant/station_memory.h"
#include "testing/info_test_station.h"
#include "wire/bytes.h"

namespace vrl::bus {
namespace {

using Lines = std::vector<std::string>;

// After the names, two indexes and the block name come the counts in the order read, write, read
// error, write error. The items cover one index, a second index without a first, and both indexes.
// The read count 0x80000000 shows how a value beyond the signed range is displayed.
sim::MemoryDescription ThreeItems() {
  sim::MemoryDescription d;
  d.items.push_back({"ABCDEFGHIJKLMNOP", "PV", 3, 0, "BDSET-1", 0x80000000u, 5, 1, 2});
  d.items.push_back({"FIC100", "SV", 0, 5, "BDSET-1", 10, 20, 0, 0});
  d.items.push_back({"LIC200", "MV", 2, 7, "BDSET-2", 1, 2, 3, 4});
  return d;
}

class StationInfoTest : public ::testing::Test {
 protected:
  // Members are built in the order declared below, not in the order of this list. bus_ takes the
  // address of memory_, and ctx_ binds to bus_, console_ and shared_, so ctx_ has to stay last.
  explicit StationInfoTest(sim::MemoryDescription d = ThreeItems())
      : memory_(d), bus_(&memory_), ctx_{bus_.driver(), console_, shared_} {}

  sim::StationMemory memory_;
  InfoTestStation bus_;
  RecordingConsole console_;
  SharedBus shared_;
  InfoContext ctx_;
};

TEST_F(StationInfoTest, MemoryReadRequestBytes) {
  std::vector<uint8_t> dest(512);
  ASSERT_EQ(ReadStationObject(ctx_, 2, 5, dest, 512), 0);
  ASSERT_EQ(ReadStationMemory(ctx_, 2, 5, 0x00100010, dest, 32), 0);
  // Each read fits in one chunk, so two calls give two messages, numbered 1 and 2.
  ASSERT_EQ(bus_.written().size(), 2u);
  // Only the header and 48 data bytes go on the wire.
  Bytes object(80, 0), address(80, 0);
  // The request number 1 comes first, in little-endian order.
  const uint8_t head_obj[] = {1, 0, 0, 0, 1, 0};
  std::memcpy(object.data(), head_obj, sizeof head_obj);
  // Station 5 and domain 2 have a byte each, the station first.
  object[0x0C] = 5;
  object[0x0D] = 2;
  object[0x18] = 8;
  object[0x1C] = 0xC2;
  object[0x1D] = 0x02;
  object[0x1E] = 24;
  std::memcpy(object.data() + 0x38, "TLQRS01", 7);
  object[0x4A] = 0x02;  // 512, big-endian
  // The address read differs from the object read in its number, its command byte at 0x1C, the
  // cleared name and the eight bytes at 0x44.
  address = object;
  address[0] = 2;
  address[0x1C] = 0xC3;
  std::memset(address.data() + 0x38, 0, 12);
  // Big-endian start address 0x00100010 followed by the count 0x20, which is 32. The copy also
  // overwrites the 512 inherited from the object request.
  const uint8_t be[] = {0x00, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20};
  std::memcpy(address.data() + 0x44, be, sizeof be);
  EXPECT_EQ(bus_.written()[0], object);
  EXPECT_EQ(bus_.written()[1], address);
  EXPECT_TRUE(console_.lines.empty());
}

TEST_F(StationInfoTest, OddCountReadsTheNextWord) {
  const uint32_t addr = memory_.record_address(1);
  uint8_t want[6];
  ASSERT_EQ(memory_.ReadAddress(addr, 6, want, 0), 0);
  // The vector is longer than the span handed over and filled with 0xEE, so a write past the sixth
  // byte would show.
  std::vector<uint8_t> dest(8, 0xEE);
  ASSERT_EQ(ReadStationMemory(ctx_, 1, 1, addr, std::span(dest).first(6), 5), 0);
  // 5 bytes are rounded up to 3 words, so 6 are requested and 6 are stored.
  EXPECT_EQ(bus_.MemoryReads().at(0).byte_count, 6u);
  EXPECT_EQ(0, std::memcmp(dest.data(), want, 6));
  EXPECT_EQ(dest[6], 0xEE);
  // A destination without room for the rounded count is refused before sending.
  EXPECT_EQ(ReadStationMemory(ctx_, 1, 1, addr, std::span(dest).first(5), 5), -1);
  // Still one message: the five-byte destination was refused without sending.
  EXPECT_EQ(bus_.written().size(), 1u);
}

TEST(StationInfoChunks, LongReadGoesInChunksWithIncreasingNumbers) {
  sim::MemoryDescription d;
  // 200 items make the table long enough for 4000 bytes to be read from its start.
  for (int i = 0; i < 200; ++i) d.items.push_back({"T" + std::to_string(i), "PV", 0, 0, "B"});
  sim::StationMemory memory(d);
  InfoTestStation bus(&memory);
  RecordingConsole console;
  SharedBus shared;
  InfoContext ctx{bus.driver(), console, shared};
  ASSERT_EQ(OpenSharedBus(ctx), 0);
  // Starting from 41 makes the next number 42 and shows that numbering continues from the shared
  // value.
  shared.request_number = 41;
  const uint32_t start = memory.record_address(0);
  std::vector<uint8_t> want(4000), got(4000);
  // Fetches the expected bytes directly from the simulated memory, in pieces of 1000, without
  // going through the code under test.
  for (uint32_t off = 0; off < 4000; off += 1000) {
    ASSERT_EQ(memory.ReadAddress(start + off, 1000, want.data() + off, 0), 0);
  }
  ASSERT_EQ(ReadStationMemory(ctx, 1, 3, start, got, 4000), 0);
  EXPECT_EQ(got, want);
  std::vector<MemoryReadRequest> reads = bus.MemoryReads();
  ASSERT_EQ(reads.size(), 3u);
  // Two full chunks make 3960 bytes, which leaves 40 of the 4000.
  const uint32_t sizes[] = {1980, 1980, 40};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reads[i].seqNo, 42 + i);
    EXPECT_EQ(reads[i].byte_count, sizes[i]);
    // Offsets advance by the bytes already read: start, start + 1980, start + 3960.
    EXPECT_EQ(reads[i].offset, start + 1980 * i);
  }
  EXPECT_EQ(shared.request_number, 44u);
  // The object read counts its offset from 0 in the same way.
  std::vector<uint8_t> obj(512);
  ASSERT_EQ(ReadStationObject(ctx, 1, 3, obj, 512), 0);
  EXPECT_EQ(bus.MemoryReads().at(3).offset, 0u);
  // The number goes on from 44, since both kinds of read draw from the same counter.
  EXPECT_EQ(bus.MemoryReads().at(3).seqNo, 45u);
}

TEST_F(StationInfoTest, FailuresBeforeAnyRequest) {
  std::vector<uint8_t> dest(64);
  // The values just outside 1..64, and 256, whose low byte is 0.
  for (uint32_t station : {0u, 65u, 256u}) {
    SCOPED_TRACE(station);
    EXPECT_EQ(ReadStationObject(ctx_, 1, station, dest, 64), -1);
    EXPECT_EQ(ReadStationMemory(ctx_, 1, station, 0x00100000, dest, 64), -1);
  }
  // The station check comes before the device is opened, so the driver has not been called for a
  // name.
  EXPECT_EQ(bus_.driver().Calls(ScriptedBus::Op::kGetDeviceName), 0u);  // not even the name
  EXPECT_TRUE(bus_.driver().Opens().empty());

  // Domain numbers are not checked: domain 0 is sent as it is.
  EXPECT_EQ(ReadStationObject(ctx_, 0, 64, dest, 64), 0);
  EXPECT_EQ(bus_.written().at(0)[0x0D], 0);
  EXPECT_EQ(bus_.written().at(0)[0x0C], 64);

  EXPECT_EQ(ReadStationMemory(ctx_, 1, 1, 0x00100001, dest, 4), -1);
  // The printed value is the remainder, not the address.
  EXPECT_EQ(console_.lines, Lines{"error: spaddr % 2 = 0x1\n"});
  EXPECT_EQ(bus_.written().size(), 1u);
  // The odd address still used a request number.
  EXPECT_EQ(shared_.request_number, 2u);
  // A count of 0 (or less) sends nothing and succeeds.
  EXPECT_EQ(ReadStationMemory(ctx_, 1, 1, 0x00100000, dest, 0), 0);
  // (-8 + 1) / 2 is -3, which counts as nothing to read.
  EXPECT_EQ(ReadStationMemory(ctx_, 1, 1, 0x00100000, dest, -8), 0);
  EXPECT_EQ(bus_.written().size(), 1u);
}

TEST_F(StationInfoTest, DeviceNameOrOpenFailing) {
  std::vector<uint8_t> dest(16);
  ScriptedBus& driver = bus_.driver();
  driver.FailNext(ScriptedBus::Op::kGetDeviceName, 5);
  // The caller gets -1; the driver's own code 5 is not passed on for a failing name or open.
  EXPECT_EQ(ReadStationObject(ctx_, 1, 1, dest, 16), -1);
  EXPECT_EQ(driver.Calls(ScriptedBus::Op::kGetDeviceName), 1u);
  EXPECT_TRUE(driver.Opens().empty());
  driver.FailNext(ScriptedBus::Op::kOpen, 19);
  EXPECT_EQ(ReadStationObject(ctx_, 1, 1, dest, 16), -1);
  // The list holds attempts, so the failed open is in it.
  EXPECT_EQ(driver.Opens(), Lines{"/dev/mq00"});
  // A failed open leaves the shared state as it was, which lets the last call below try again and
  // succeed.
  EXPECT_EQ(shared_.open_count, 0);
  EXPECT_EQ(shared_.handle, -1);
  EXPECT_TRUE(bus_.written().empty());
  // The device name is whatever the driver gives for index 0.
  driver.SetDeviceName("/dev/zq00");
  EXPECT_EQ(ReadStationObject(ctx_, 1, 1, dest, 16), 0);
  EXPECT_EQ(driver.Opens(), (Lines{"/dev/mq00", "/dev/zq00"}));
}

TEST_F(StationInfoTest, AnswerMatchingBySeqNo) {
  std::vector<uint8_t> dest(16);
  const struct {
    const char* name;
    int foreign, empty;
    int32_t want;
    Lines printed;
  } kCases[] = {
      {"one foreign answer first", 1, 0, 0, {"request id error 1001,1\n"}},
      {"fifteen foreign answers first", 15, 0, 0, {"request id error 1001,1\n"}},
      {"sixteen foreign answers", 16, 0, -1, {"request id error 1001,1\n"}},
      {"reads that bring nothing count too", 0, 16, -1, {}},
      {"a few empty reads", 0, 3, 0, {}},
  };
  // The limit is 16 reads, empty or not. With 15 foreign answers the sixteenth read brings the
  // match; with 16 foreign or 16 empty ones no try is left. Foreign answers print a single line
  // however many there are, and empty reads print nothing.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sim::StationMemory memory(ThreeItems());
    InfoTestStation bus(&memory);
    RecordingConsole console;
    // A new SharedBus makes the expected number 1 in every case, as the printed texts require.
    SharedBus shared;
    InfoContext ctx{bus.driver(), console, shared};
    bus.foreign_before_answer = c.foreign;
    bus.empty_reads_before_answer = c.empty;
    EXPECT_EQ(ReadStationObject(ctx, 1, 1, dest, 16), c.want);
    EXPECT_EQ(console.lines, c.printed);
  }
}

TEST_F(StationInfoTest, FailuresOfTheExchangeArePassedThrough) {
  // Larger than the 96 bytes requested, so the destination size cannot be what makes a case fail.
  std::vector<uint8_t> dest(4000);
  const struct {
    const char* name;
    std::function<void(InfoTestStation&)> fault;
    int32_t want;
    const char* printed;
  } kCases[] = {
      {"write fails", [](InfoTestStation& b) { b.driver().FailNext(ScriptedBus::Op::kWrite, 32); },
       32, "driver write error \n"},
      {"read fails", [](InfoTestStation& b) { b.driver().FailNext(ScriptedBus::Op::kRead, 5); }, 5,
       "driver read error 5\n"},
      {"p_sts", [](InfoTestStation& b) { b.answer_p_sts = 0x41; }, 0x41,
       "PYX answer frame p_sts error 0x41\n"},
      {"p_sts before the communication error",
       [](InfoTestStation& b) {
         // Both errors are set at once. ReadMatchingAnswer tests p_sts before ReadMemory looks at
         // the communication error, so 2 is returned and 0x8E10 is not reported.
         b.answer_p_sts = 2;
         b.answer_comm_error = 0x8E10;
       },
       2, "PYX answer frame p_sts error 0x2\n"},
      {"communication error", [](InfoTestStation& b) { b.answer_comm_error = 0x8E10; }, 0x8E10,
       "communication error 0x8e10\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    sim::StationMemory memory(ThreeItems());
    InfoTestStation bus(&memory);
    RecordingConsole console;
    SharedBus shared;
    InfoContext ctx{bus.driver(), console, shared};
    // The fault is set before the first request, so it hits the one write or read that this short
    // transfer needs.
    c.fault(bus);
    EXPECT_EQ(ReadStationMemory(ctx, 1, 1, memory.record_address(0), dest, 96), c.want);
    EXPECT_EQ(console.lines, Lines{c.printed});
    // A failed exchange does not close the handle; the next read would use it again.
    EXPECT_EQ(shared.open_count, 1);  // the device stays open after a failure
  }
  // A station's own answer for an address it does not have.
  EXPECT_EQ(ReadStationMemory(ctx_, 1, 1, 0x00000100, dest, 4), sim::kCommErrorAddress);
}

TEST_F(StationInfoTest, SharedHandleOpensOnceAndCloseStartsNumberingAgain) {
  std::vector<uint8_t> dest(512);
  ASSERT_EQ(ReadStationObject(ctx_, 1, 1, dest, 512), 0);
  ASSERT_EQ(ReadStationObject(ctx_, 1, 1, dest, 512), 0);
  ScriptedBus& driver = bus_.driver();
  // Two reads, one open: the second found open_count set.
  EXPECT_EQ(driver.Opens(), Lines{"/dev/mq00"});
  // Kept because CloseSharedBus overwrites the handle with -1, and the value is needed for the
  // check of the closes below.
  const int32_t first_handle = shared_.handle;
  EXPECT_EQ(shared_.request_number, 2u);
  EXPECT_EQ(CloseSharedBus(ctx_), 0);
  EXPECT_EQ(shared_.handle, -1);
  EXPECT_EQ(shared_.open_count, 0);
  EXPECT_EQ(shared_.request_number, 0u);
  ASSERT_EQ(ReadStationObject(ctx_, 1, 1, dest, 512), 0);
  // Close set the counter to 0, so the first request after it is number 1 again.
  EXPECT_EQ(bus_.MemoryReads().back().seqNo, 1u);
  // The name is asked for again at each real open, not remembered from the first.
  EXPECT_EQ(driver.Calls(ScriptedBus::Op::kGetDeviceName), 2u);
  EXPECT_EQ(driver.Opens().size(), 2u);
  EXPECT_EQ(driver.Closes(), std::vector<int32_t>{first_handle});
  EXPECT_EQ(CloseSharedBus(ctx_), 0);
  // Closing with nothing open hands the driver -1 and passes its answer on.
  EXPECT_EQ(CloseSharedBus(ctx_), -1);
  EXPECT_EQ(driver.Closes().back(), -1);
  // Each handle that was opened has been closed; the extra close with -1 did not disturb that.
  EXPECT_EQ(driver.OpenHandles(), 0u);
}

TEST_F(StationInfoTest, AccessCountTableRowByRow) {
  InfoCursor cursor;
  // A value the station would not give, so that an untouched output would be noticed.
  int32_t count = -5;
  ASSERT_EQ(OpenAccessCounts(ctx_, cursor, 0x0102, &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(cursor.station_address, 0x0102);
  // 0x0102 splits into domain 1 and station 2, which appear as separate bytes in the request.
  EXPECT_EQ(bus_.written().at(0)[0x0C], 2);
  EXPECT_EQ(bus_.written().at(0)[0x0D], 1);
  Cell cells[kAccessColumns];
  // Columns run name, block, read, read error, write, write error, total. In the first row the
  // read count prints as signed, -2147483648, while the total is unsigned: 2147483648 + 1 + 5 + 2
  // = 2147483656. Index pair (3,0) gives [3], (2,7) gives [2,7], and (0,5) gives no index at all.
  const char* want[][kAccessColumns] = {
      {"ABCDEFGHIJKLMNOP.PV[3]", "BDSET-1", "-2147483648", "1", "5", "2", "2147483656"},
      {"FIC100.SV", "BDSET-1", "10", "0", "20", "0", "30"},
      {"LIC200.MV[2,7]", "BDSET-2", "1", "3", "2", "4", "10"},
  };
  for (const auto& row : want) {
    ASSERT_EQ(ReadAccessCountRow(ctx_, cursor, cells), 0);
    for (int i = 0; i < kAccessColumns; ++i) EXPECT_STREQ(cells[i], row[i]) << i;
  }
  EXPECT_EQ(ReadAccessCountRow(ctx_, cursor, cells),
            static_cast<int32_t>(VRLERR_COMMON_NOMOREDATA));
  EXPECT_STREQ(cells[0], "*** ERR 0x20000118 ***");
  // An error fills the first cell; the last column is left empty instead of keeping the previous
  // row's total.
  EXPECT_STREQ(cells[6], "");
  // 2 + 9 = 11 messages, so the call that reported the end sent nothing.
  EXPECT_EQ(bus_.written().size(), 2u + 3 * 3);  // object, header, three reads per record
}

TEST_F(StationInfoTest, CursorAfterFailures) {
  InfoCursor cursor;
  int32_t count = 0;
  ASSERT_EQ(OpenAccessCounts(ctx_, cursor, 0x0101, &count), 0);
  // A copy from the good open, to compare with after the failing one.
  const InfoCursor opened = cursor;

  // A failing open leaves the cursor and gives a count of 0.
  bus_.answer_comm_error = 0x8E10;
  count = 9;
  // Another station address is used on purpose: a cursor changed too early would hold 0x0203.
  EXPECT_EQ(OpenAccessCounts(ctx_, cursor, 0x0203, &count), 0x8E10);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(cursor.station_address, opened.station_address);
  EXPECT_EQ(cursor.record_count, opened.record_count);

  // A failing record read still moves on to the next record.
  Cell cells[kAccessColumns];
  EXPECT_EQ(ReadAccessCountRow(ctx_, cursor, cells), 0x8E10);
  EXPECT_STREQ(cells[0], "*** ERR 0x8e10 ***");
  // The index moved past the first record although it could not be read, so the next good read
  // returns FIC100 and not the first item.
  EXPECT_EQ(cursor.next_index, 1);
  bus_.answer_comm_error = 0;
  ASSERT_EQ(ReadAccessCountRow(ctx_, cursor, cells), 0);
  EXPECT_STREQ(cells[0], "FIC100.SV");

  // The cursor survives a close of the shared bus.
  CloseSharedBus(ctx_);
  // Closing reset the shared bus but not the cursor, so this read opens the device again and
  // continues with the third record.
  ASSERT_EQ(ReadAccessCountRow(ctx_, cursor, cells), 0);
  EXPECT_STREQ(cells[0], "LIC200.MV[2,7]");
}

TEST(StationInfoCounts, HeaderCountsThatAreNotPositive) {
  // INT32_MIN is the extreme case: the comparison with next_index 0 must be signed.
  for (int32_t claimed : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(claimed);
    sim::MemoryDescription d = ThreeItems();
    d.record_count = claimed;
    sim::StationMemory memory(d);
    InfoTestStation bus(&memory);
    RecordingConsole console;
    SharedBus shared;
    InfoContext ctx{bus.driver(), console, shared};
    InfoCursor cursor;
    int32_t count = 7;
    ASSERT_EQ(OpenAccessCounts(ctx, cursor, 0x0101, &count), 0);
    // The claimed count reaches the caller unchanged, even when it is negative.
    EXPECT_EQ(count, claimed);
    Cell cells[kAccessColumns];
    EXPECT_EQ(ReadAccessCountRow(ctx, cursor, cells),
              static_cast<int32_t>(VRLERR_COMMON_NOMOREDATA));
    EXPECT_STREQ(cells[0], "*** ERR 0x20000118 ***");
    // Only the object and the header were read; with no record to fetch, the row call sent
    // nothing.
    EXPECT_EQ(bus.written().size(), 2u);
  }
}

TEST(StationInfoCounts, HeaderClaimingMoreRecordsThanExist) {
  sim::MemoryDescription d = ThreeItems();
  // The largest positive count, so the cursor's own limit does not stop the reads within this
  // test.
  d.record_count = 0x7FFFFFFF;
  sim::StationMemory memory(d);
  InfoTestStation bus(&memory);
  RecordingConsole console;
  SharedBus shared;
  InfoContext ctx{bus.driver(), console, shared};
  InfoCursor cursor;
  int32_t count = 0;
  ASSERT_EQ(OpenAccessCounts(ctx, cursor, 0x0101, &count), 0);
  Cell cells[kAccessColumns];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ReadAccessCountRow(ctx, cursor, cells), 0);
  // Past the real records the reads land where the station keeps other
  // things; whatever comes back is shown within the cells, or as an error.
  for (int i = 0; i < 50; ++i) {
    int32_t rc = ReadAccessCountRow(ctx, cursor, cells);
    // Whatever bytes came back, each cell must contain its terminating zero within kCellSize.
    for (const Cell& cell : cells) EXPECT_NE(std::memchr(cell, 0, kCellSize), nullptr);
    if (rc != 0) {
      // When a read fails, the first cell must hold the error text and not remains of the previous
      // row.
      EXPECT_EQ(std::strncmp(cells[0], "*** ERR", 7), 0);
    }
  }
  // The last index reads past the table's 32-bit end without trouble.
  cursor.next_index = 0x7FFFFFFE;
  // Index 0x7FFFFFFE is still below the claimed count, so a read is attempted, at an address whose
  // 32-bit arithmetic wraps. The index then equals the count, and a further call would stop before
  // incrementing it past the int32_t limit.
  EXPECT_NE(ReadAccessCountRow(ctx, cursor, cells), 0);
  EXPECT_EQ(cursor.next_index, 0x7FFFFFFF);
}

TEST(InfoTables, OptionsAndTitles) {
  int32_t* ids = nullptr;
  char** names = nullptr;
  int32_t count = 0;
  GetInfoOptions(&ids, &names, &count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(ids[0], 0);
  EXPECT_EQ(ids[1], 1);
  EXPECT_STREQ(names[0], "KESH Other Station Data Access Count");
  EXPECT_STREQ(names[1], "KESH User Custom Block Error Log");

  char** titles = nullptr;
  int32_t* kinds = nullptr;
  ASSERT_TRUE(GetInfoFieldTitles(0, &titles, &kinds, &count));
  ASSERT_EQ(count, 7);
  const char* t0[] = {"Data", "BDSET", "Read", "Read(Error)", "Write", "Write(Error)", "Total", ""};
  const int32_t k0[] = {0, 0, 1, 1, 1, 1, 1};
  // Runs to 8, one more than the reported count, to include the closing empty text; the kinds have
  // no such entry and stop at 7.
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(titles[i], t0[i]);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(kinds[i], k0[i]);
  ASSERT_TRUE(GetInfoFieldTitles(1, &titles, &kinds, &count));
  ASSERT_EQ(count, 6);
  const char* t1[] = {"funcName", "errorCode", "funcId", "reason", "count", "time", ""};
  const int32_t k1[] = {0, 1, 0, 0, 1, 1};
  for (int i = 0; i < 7; ++i) EXPECT_STREQ(titles[i], t1[i]);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(kinds[i], k1[i]);
  // Marker values: with kinds on either side of the valid 0 and 1, both outputs must keep them.
  count = 99;
  titles = nullptr;
  EXPECT_FALSE(GetInfoFieldTitles(2, &titles, &kinds, &count));
  EXPECT_FALSE(GetInfoFieldTitles(-1, &titles, &kinds, &count));
  EXPECT_EQ(count, 99);
  EXPECT_EQ(titles, nullptr);
}

}  // namespace
}  // namespace vrl::bus
