/*
 * Checks the byte-order and text helpers by writing at chosen offsets and comparing raw bytes,
 * then reading the same bytes back, so an error shared by a writer and its reader still shows.
 */
#include "wire/bytes.h"

#include <gtest/gtest.h>

namespace vrl {
namespace {

TEST(Bytes, ByteOrderAtTheOffsets) {
  uint8_t b[8] = {};
  PutU16LE(b, 0x1234);
  PutU16BE(b + 2, 0x1234);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x34, 0x12, 0x12, 0x34}));
  EXPECT_EQ(GetU16LE(b), 0x1234);
  EXPECT_EQ(GetU16BE(b + 2), 0x1234);
  PutU32LE(b, 0x89ABCDEFu);
  PutU32BE(b + 4, 0x89ABCDEFu);
  EXPECT_EQ(Bytes(b, b + 8), (Bytes{0xEF, 0xCD, 0xAB, 0x89, 0x89, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(GetU32LE(b), 0x89ABCDEFu);
  EXPECT_EQ(GetU32BE(b + 4), 0x89ABCDEFu);
  PutU64LE(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 0x08);
  EXPECT_EQ(b[7], 0x01);
  EXPECT_EQ(GetU64LE(b), 0x0102030405060708ull);
}

TEST(Bytes, TextFieldsStayInsideTheirWidth) {
  uint8_t f[6];
  // The 0xAA fill exposes stray writes: the field is 4 bytes wide, so f[4] and f[5] must still
  // hold 0xAA after each call.
  std::memset(f, 0xAA, sizeof f);
  PutText(f, 4, "abcdef");
  EXPECT_EQ(Bytes(f, f + 6), (Bytes{'a', 'b', 'c', 0, 0xAA, 0xAA}));  // cut to stay terminated
  PutTextFull(f, 4, "abcdef");
  EXPECT_EQ(Bytes(f, f + 6), (Bytes{'a', 'b', 'c', 'd', 0xAA, 0xAA}));
  EXPECT_EQ(GetText(f, 4), "abcd");  // no terminator: never past the width
  PutText(f, 4, nullptr);
  EXPECT_EQ(GetText(f, 4), "");
  // The 'y' behind the first NUL must be ignored.
  const uint8_t g[4] = {'x', 0, 'y', 0};
  EXPECT_EQ(GetText(g, 4), "x");
}

}  // namespace
}  // namespace vrl
