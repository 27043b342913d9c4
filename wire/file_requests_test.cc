/*
 * Pins the wire layout of each file request by comparing every encoded byte with a map of expected
 * offsets. Offsets are mostly written as literal numbers, so a changed constant in the header
 * fails here instead of moving both sides together. Output buffers start as 0xAA, which makes any
 * byte the encoder forgets stand out. The remaining tests cover short answers and malformed name
 * fields.
 */
#include "wire/file_requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace vrl::transfer {
namespace {

// Bytes that the encoder set, as offset -> value; every other byte must be 0.
using Expected = std::map<size_t, uint8_t>;

// A failing ASSERT leaves only this helper, at the first wrong offset; the calling test goes on.
void ExpectBytes(const uint8_t* buf, size_t n, const Expected& want) {
  for (size_t i = 0; i < n; ++i) {
    auto it = want.find(i);
    uint8_t expected = it == want.end() ? 0 : it->second;
    ASSERT_EQ(buf[i], expected) << "offset " << i;
  }
}

void AddU32(Expected& e, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    uint8_t b = static_cast<uint8_t>(v >> (8 * i));
    // Zero bytes are left out because a missing entry already means 0: 0x100 at offset 100 adds
    // just the entry 101 -> 1.
    if (b) e[off + i] = b;
  }
}
void AddText(Expected& e, size_t off, const std::string& t) {
  for (size_t i = 0; i < t.size(); ++i) e[off + i] = static_cast<uint8_t>(t[i]);
}

TEST(FileRequests, StartLayout) {
  uint8_t out[kStartParamSize];
  std::memset(out, 0xAA, sizeof out);
  EncodeFileStart({"PROG.DLL", 0x100, 0x01020304, 0x0A0B0C0D, 0}, out);
  Expected e;
  AddText(e, 0, "PROG.DLL");
  AddU32(e, 100, 0x100);
  AddU32(e, 104, 0x01020304);
  AddU32(e, 108, 0x0A0B0C0D);
  ExpectBytes(out, sizeof out, e);

  FileStart back;
  ASSERT_TRUE(DecodeFileStart(out, sizeof out, &back));
  EXPECT_EQ(back.name, "PROG.DLL");
  EXPECT_EQ(back.kind, 0x100u);
  EXPECT_EQ(back.size, 0x01020304u);
  EXPECT_EQ(back.block_count, 0x0A0B0C0Du);
  // One byte short of the layout must be refused.
  EXPECT_FALSE(DecodeFileStart(out, sizeof out - 1, &back));
}

TEST(FileRequests, DataLayout) {
  static uint8_t out[kDataParamSize];
  std::memset(out, 0xAA, sizeof out);
  uint8_t block[kBlockSize];
  // The pattern runs from 1 to 251 and never yields 0, so a data byte that was not copied cannot
  // pass for padding.
  for (size_t i = 0; i < kBlockSize; ++i) block[i] = static_cast<uint8_t>(i % 251 + 1);
  // A size of 7901 gives BlockCount 1, so block 1 is the last one. It carries a single byte of the
  // file yet still declares the full 7900.
  FileDataHead h{"SFDATA.L", 0x101, 7901, 1, 1, kBlockSize, 0};
  EncodeFileData(h, block, out);
  Expected e;
  AddText(e, 0, "SFDATA.L");
  AddU32(e, 100, 0x101);
  AddU32(e, 104, 7901);
  AddU32(e, 108, 1);
  AddU32(e, 112, 1);
  AddU32(e, 116, kBlockSize);
  for (size_t i = 0; i < kBlockSize; ++i) e[124 + i] = block[i];
  ExpectBytes(out, sizeof out, e);

  FileDataHead back;
  ASSERT_TRUE(DecodeFileDataHead(out, sizeof out, &back));
  EXPECT_EQ(back.buffersum, 1u);
  EXPECT_EQ(back.buffernum, 1u);
  EXPECT_EQ(back.data_size, kBlockSize);
  EXPECT_EQ(back.size, 7901u);
  EXPECT_FALSE(DecodeFileDataHead(out, kDataParamSize - 1, &back));

  // The buffer still holds the non-zero pattern of the first call, so these zeros can only come
  // from the null branch.
  EncodeFileData(h, nullptr, out);  // a null block is zeros, not stale bytes
  for (size_t i = 0; i < kBlockSize; ++i) ASSERT_EQ(out[124 + i], 0);
}

TEST(FileRequests, FinishLayoutCarriesTheStatusRecord) {
  uint8_t out[kFinishParamSize];
  std::memset(out, 0xAA, sizeof out);
  FileFinish f;
  f.name = "X.DLL";
  f.kind = 0x102;
  f.size = 15800;
  // 15800 / 7900 is exactly 2; an exact multiple is not reduced, so the blocks would be numbered 0
  // to 2.
  f.block_count = 2;
  f.finish_flag = 1;
  // Each time has its own repeated byte, so two swapped fields would show up.
  f.status = {0x11111111, 0x22222222, 0x33333333, 15800, 0x21, "/tmp/a/X.DLL"};
  EncodeFileFinish(f, out);
  Expected e;
  AddText(e, 0, "X.DLL");
  AddU32(e, 100, 0x102);
  e[104] = 1;  // finish mark
  AddU32(e, 108, 15800);
  AddU32(e, 112, 2);
  e[116] = 1;  // finish flag
  AddU32(e, 120, 0x11111111);
  AddU32(e, 124, 0x22222222);
  AddU32(e, 128, 0x33333333);
  AddU32(e, 132, 15800);
  // Record offsets are relative to 120: the attribute is at 120 + 16 and the path at 120 + 18.
  // Offset 137 between them has no entry and must be zero.
  e[136] = 0x21;
  AddText(e, 138, "/tmp/a/X.DLL");
  ExpectBytes(out, sizeof out, e);

  FileFinish back;
  ASSERT_TRUE(DecodeFileFinish(out, sizeof out, &back));
  EXPECT_EQ(back.status.full_name, "/tmp/a/X.DLL");
  EXPECT_EQ(back.status.last_write_time, 0x22222222u);
  EXPECT_EQ(back.status.size, 15800);
  EXPECT_EQ(back.finish_mark, 1);
  EXPECT_EQ(back.finish_flag, 1);
}

TEST(FileRequests, DeleteLayoutAndCleanHasZeroName) {
  uint8_t out[kDeleteParamSize];
  std::memset(out, 0xAA, sizeof out);
  EncodeFileDelete({0x102, "A.TXT", 0}, out);
  Expected e;
  AddU32(e, 0, 0x102);
  AddText(e, 4, "A.TXT");
  ExpectBytes(out, sizeof out, e);

  // Refilled so that the empty name must actively clear its field rather than inherit zeros from
  // the call before.
  std::memset(out, 0xAA, sizeof out);
  EncodeFileDelete({0x100, "", 0}, out);
  Expected clean;
  AddU32(clean, 0, 0x100);
  ExpectBytes(out, sizeof out, clean);
}

TEST(FileRequests, AnswerResultIsNeverReadPastWhatArrived) {
  // 115 bytes, one short of holding the four result bytes at 112 to 115.
  Bytes param(start_off::u32Result + 3, 0);
  uint32_t r = 99;
  EXPECT_FALSE(ReadAnswerResult(param, start_off::u32Result, &r));
  param.resize(kStartParamSize, 0);
  PutU32LE(param.data() + start_off::u32Result, 3);
  ASSERT_TRUE(ReadAnswerResult(param, start_off::u32Result, &r));
  EXPECT_EQ(r, 3u);
}

// The entries with an embedded NUL give their length explicitly, because a string built from the
// bare literal would end at that NUL.
TEST(FileRequests, NameFieldChecks) {
  const struct {
    const char* name;
    std::string field;  // zero-padded to 100
    NameField want;
  } kCases[] = {
      {"plain", "A.DLL", NameField::kOk},
      {"empty", "", NameField::kEmpty},
      {"99 bytes", std::string(99, 'n'), NameField::kOk},
      {"100 bytes", std::string(100, 'n'), NameField::kUnterminated},
      {"NUL inside", std::string("ab\0cd", 5), NameField::kBytesAfterNul},
      {"empty then bytes", std::string("\0x", 2), NameField::kBytesAfterNul},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    uint8_t field[kNameFieldSize] = {};
    // Copies without a terminator: 99 bytes leave one zero from the initialiser, while 100 bytes
    // fill the field and leave none.
    std::memcpy(field, c.field.data(), c.field.size());
    EXPECT_EQ(CheckNameField(field), c.want);
  }
}

}  // namespace
}  // namespace vrl::transfer
