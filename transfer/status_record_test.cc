/*
 * Checks one record built from a stat with an ordinary, a too early and a too late time, then
 * encodes and decodes it to see that path and times survive.
 */
#include "transfer/status_record.h"

#include <gtest/gtest.h>

namespace vrl::transfer {
namespace {

TEST(FileRequests, StatusRecordTimesAndAttributes) {
  FileStat st;
  st.size = 7901;
  st.attributes = 0x21;
  // The last term is one tick short of a second, so getting 1700000000 shows that fractions are
  // dropped, not rounded.
  st.write_time = 116444736000000000ull + 1700000000ull * 10000000ull + 9999999;
  st.creation_time = 1;                    // before 1970: clamped to 0
  st.access_time = 0xFFFFFFFFFFFFFFFFull;  // beyond 2106: clamped to the top
  FileStatusRecord r = MakeStatusRecord(st, "/data/SFDATA.L");
  EXPECT_EQ(r.last_write_time, 1700000000u);
  EXPECT_EQ(r.creation_time, 0u);
  EXPECT_EQ(r.last_access_time, 0xFFFFFFFFu);
  EXPECT_EQ(r.size, 7901);
  EXPECT_EQ(r.attribute, 0x21);
  uint8_t out[kStatusRecordSize];
  EncodeStatusRecord(r, out);
  FileStatusRecord back;
  DecodeStatusRecord(out, &back);
  EXPECT_EQ(back.full_name, "/data/SFDATA.L");
  EXPECT_EQ(back.last_write_time, r.last_write_time);
  EXPECT_EQ(back.last_access_time, r.last_access_time);
}

}  // namespace
}  // namespace vrl::transfer
