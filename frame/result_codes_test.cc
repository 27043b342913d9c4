/*
 * Guards the table of result codes that callers depend on. One test looks for duplicates, one
 * compares the table with a separate list of numbers, and one checks the text made for named and
 * unnamed codes.
 */
#include "frame/result_codes.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <utility>

namespace vrl {
namespace {

TEST(ResultCodes, ValuesAndNamesAreUnique) {
  std::set<uint32_t> values;
  // Holds strings and not pointers, so two rows with equal text count as duplicates.
  std::set<std::string> names;
  for (const auto& row : ResultCodeTable()) {
    // insert() gives false in second when the value is already there.
    EXPECT_TRUE(values.insert(row.value).second) << row.name;
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
  }
}

TEST(ResultCodes, DocumentedValues) {
  // Callers compare against these numbers: a slip in the table is a break of
  // the interface, whatever the name says.
  const std::pair<const char*, uint32_t> kDocumented[] = {
      {"VRL_SUCCESS", 0x00000000},
      {"VRLERR_KESHCTRL_CONNECT", 0x20507001},
      {"VRLERR_KESHCTRL_SOCKET", 0x20507002},
      {"VRLERR_KESHCTRL_REOPEN", 0x20507003},
      {"VRLERR_KESHCTRL_BUSIO", 0x20507004},
      {"VRLERR_KESHCTRL_NODEST", 0x20507005},
      {"VRLERR_KESHCTRL_TIMEOUT", 0x20507006},
      {"VRLERR_KESHCTRL_INVALIDANSWER", 0x20507007},
      {"VRLERR_KESHCTRL_ISCOMMONFILE", 0x2050700c},
      {"VRLERR_KESHCTRL_FILE", 0x2050700d},
      {"VRLERR_KESHCTRL_KESHONLD", 0x2050700e},
      {"VRLERR_KESHCTRL_SENDDB", 0x2050700f},
      {"VRLERR_KESHCTRL_STATUSMISMATCH", 0x20507010},
      {"VRLERR_KESHCTRL_NOMEMORY", 0x20507011},
      {"VRLERR_KESHCTRL_NAMETOOLONG", 0x20507012},
      {"VRLERR_KESHCTRL_FILEBUSY", 0x20507013},
      {"VRLERR_KESHCTRL_ACCESSDENIED", 0x20507014},
      {"VRLERR_KESHCTRL_COPYFAILED", 0x20507015},
      {"VRLERR_KESHCTRL_NOTFOUND", 0x205070ff},
      {"VRLERR_COMMON_NOTSUPPORTED", 0x2000010a},
      {"VRLERR_COMMON_INVALIDPARAM", 0x20000116},
      {"VRLERR_COMMON_NOMOREDATA", 0x20000118},
      {"VRLERR_COMMON_INVALIDPROJECT", 0x20000165},
      {"VRLERR_COMMON_INVALIDSTATION", 0x20000167},
      {"VRLERR_COMMON_INVALIDNUMBER", 0x20000168},
  };
  // The loop below finds a listed code that is missing or renamed; the size check finds a row
  // added to the table but not to this list.
  EXPECT_EQ(ResultCodeTable().size(), std::size(kDocumented));
  for (const auto& [name, value] : kDocumented) {
    const ResultCodeInfo* row = FindResultCode(value);
    // Stops before a null row is dereferenced.
    ASSERT_NE(row, nullptr) << name;
    EXPECT_STREQ(row->name, name);
    EXPECT_NE(std::string(row->meaning), "");
  }
}

TEST(ResultCodes, Names) {
  EXPECT_EQ(ResultName(0x20507007), "VRLERR_KESHCTRL_INVALIDANSWER");
  EXPECT_EQ(ResultName(0x20000168), "VRLERR_COMMON_INVALIDNUMBER");
  // The family starts at 0x20507000, so 0x50 gives +80. The next case, 0x10b, gives +267 and shows
  // that the offset may exceed one byte.
  EXPECT_EQ(ResultName(0x20507050), "VRLERR_KESHCTRL_SYSTEM+80");
  EXPECT_EQ(ResultName(0x2050710b), "VRLERR_KESHCTRL_SYSTEM+267");
  // Below the family's range, so the code is printed as eight hex digits.
  EXPECT_EQ(ResultName(5), "0x00000005");
  EXPECT_EQ(VRLERR_KESHCTRL_NOTFOUND, static_cast<int>(0x205070ffu));
}

}  // namespace
}  // namespace vrl
