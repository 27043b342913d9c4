// The code page 932 rule of the version texts, the same on Linux (glibc's
// table) and Windows (the system's conversion): a character becomes the
// bytes that decode back to it, else "?".
#include <gtest/gtest.h>

#include <string>

#include "custom/pe_version.h"

namespace vrl::custom {
namespace {

TEST(Cp932Rule, LookAlikesWithoutARoundTripBecomeQuestionMarks) {
  const struct {
    char16_t cp;
    const char* want;
  } kCases[] = {
      // One-way mappings of glibc's table; Windows has none of them.
      {u'\u301C', "?"},
      {u'\u2212', "?"},
      {u'\u00A5', "?"},
      {u'\u00A2', "?"},
      {u'\u00A3', "?"},
      {u'\u00AC', "?"},
      {u'\u2014', "?"},
      {u'\u2016', "?"},
      {u'\u203E', "?"},
      // Their round-trip partners convert on both hosts.
      {u'\uFF5E', "\x81\x60"},
      {u'\uFF0D', "\x81\x7C"},
      {u'\uFFE5', "\x81\x8F"},
      {u'\u2015', "\x81\x5C"},
      {u'\u2225', "\x81\x61"},
      {u'\uFFE0', "\x81\x91"},
      {u'\uFFE1', "\x81\x92"},
      {u'\uFFE2', "\x81\xCA"},
      {u'\u3042', "\x82\xA0"},
      {u'\u30BD', "\x83\x5C"},
      {u'\uFF71', "\xB1"},
      {u'\u2170', "\xFA\x40"},  // a character with two codes: the one both hosts pick
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.cp));
    EXPECT_EQ(Utf16ToCp932Cut(std::u16string(1, c.cp), 8), c.want);
  }
}

}  // namespace
}  // namespace vrl::custom
