// Round trips and length checks of the online-load layouts (their golden
// bytes are in the conversation tests).
#include "wire/online_load.h"

#include <gtest/gtest.h>

namespace vrl::online {
namespace {

TEST(LoadingCodec, HeaderRoundTripAndShortInput) {
  LoadingHeader h{3, 3, -2, 5, 4, 0xDEADBEEF, 32, 1};
  uint8_t buf[kLoadingHeaderSize];
  EncodeLoadingHeader(h, buf);
  EXPECT_EQ(buf[8], 0xFE);
  EXPECT_EQ(buf[9], 0xFF);
  LoadingHeader back;
  ASSERT_TRUE(DecodeLoadingHeader(buf, sizeof buf, &back));
  EXPECT_EQ(back, h);
  EXPECT_FALSE(DecodeLoadingHeader(buf, sizeof buf - 1, &back));

  bus::MessageHeader f;
  bus::Message m;
  EXPECT_FALSE(bus::EncodeMessage(f, buf, bus::kDataSize + 1, &m));
  EXPECT_FALSE(bus::DecodeHeader(m.data(), bus::kHeaderSize - 1, &f));
  AreaUCAEntry e;
  EXPECT_FALSE(DecodeAreaUCAEntry(buf, kLoadingHeaderSize, &e));  // 24 < 32
}

TEST(LoadingCodec, EntryNameWithoutTerminator) {
  AreaUCAEntry e;
  ASSERT_TRUE(AreaUCAEntry::Make(kEntryLoad, "0123456789ABCDEF", &e));
  EXPECT_EQ(e.kind(), kEntryLoad);
  EXPECT_EQ(e.size(), 32);
  EXPECT_EQ(e.name(), "0123456789ABCDEF");  // read back never past the field
  EXPECT_EQ(e.bytes[0x1C], 0);
  EXPECT_FALSE(AreaUCAEntry::Make(kEntryLoad, "0123456789ABCDEFG", &e));
  ASSERT_TRUE(AreaUCAEntry::Make(kEntryUnload, nullptr, &e));
  EXPECT_EQ(e.name(), "");
}

}  // namespace
}  // namespace vrl::online
