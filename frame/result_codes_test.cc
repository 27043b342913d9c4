#include "frame/result_codes.h"

#include <gtest/gtest.h>

#include <set>

namespace vrl {
namespace {

TEST(ResultCodes, ValuesAndNamesAreUnique) {
  std::set<uint32_t> values;
  std::set<std::string> names;
  for (const auto& row : ResultCodeTable()) {
    EXPECT_TRUE(values.insert(row.value).second) << row.name;
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
  }
}

TEST(ResultCodes, Names) {
  EXPECT_EQ(ResultName(0x20507007), "VRLERR_KESHCTRL_INVALIDANSWER");
  EXPECT_EQ(ResultName(0x20000168), "VRLERR_COMMON_INVALIDNUMBER");
  EXPECT_EQ(ResultName(0x20507050), "VRLERR_KESHCTRL_SYSTEM+80");
  EXPECT_EQ(ResultName(5), "0x00000005");
  EXPECT_EQ(VRLERR_KESHCTRL_NOTFOUND, static_cast<int>(0x205070ffu));
}

}  // namespace
}  // namespace vrl
