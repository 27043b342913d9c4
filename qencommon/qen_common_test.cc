#include "QENCommon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(QENCatDir, JoinsWithOneSeparatorWithinCapacity) {
  const struct {
    const char* dir;
    const char* name;
    int cap;
    int want_rc;
    const char* want;
  } kCases[] = {
      {"/a", "b", 260, 0, "/a/b"},
      {"/a/", "b", 260, 0, "/a/b"},   // trailing separator given
      {"/a\\", "b", 260, 0, "/a/b"},  // ... as a backslash
      {"/a", "/b", 260, 0, "/a/b"},   // never two
      {"/a/", "\\\\b", 260, 0, "/a/b"},
      {"/a", "SIM\\*.*", 260, 0, "/a/SIM/*.*"},  // a fixed component with '\'
      {"/a", "WexSim\\Uca", 260, 0, "/a/WexSim/Uca"},
      {"/a", "b/", 260, 0, "/a/b/"},
      {"/a", "", 260, 0, "/a"},
      {"", "b", 260, 0, "b"},
      {"", "/b", 260, 0, "/b"},
      {"/a", "b", 5, 0, "/a/b"},   // exact fit: 4 bytes + terminator
      {"/a", "bc", 5, 206, "/a"},  // one byte over: untouched
      {"/a/", "bc", 5, 206, "/a/"},
      {"/a", "b", 4, 206, "/a"},
      // 0x95 0x5C is one double-byte character: its 0x5C is no separator.
      {"/\x95\x5C", "b", 260, 0, "/\x95\x5C/b"},
      {"/a", "\x95\x5C", 260, 0, "/a/\x95\x5C"},
      {"/a", "\x95\x5C\\x", 260, 0, "/a/\x95\x5C/x"},
      {"/\x95", "b", 260, 0, "/\x95/b"},  // a stray lead byte at the end
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name + " cap " + std::to_string(c.cap));
    char buf[300];
    std::memset(buf, 'X', sizeof buf);
    std::memcpy(buf, c.dir, std::strlen(c.dir) + 1);
    EXPECT_EQ(QENCatDir(buf, c.name, c.cap), c.want_rc);
    EXPECT_STREQ(buf, c.want);
    EXPECT_EQ(buf[c.cap], 'X');  // nothing written past capacity
  }
}

TEST(QENCatDir, RefusesWhatItCannotRead) {
  char buf[8] = "/abc";
  EXPECT_EQ(QENCatDir(nullptr, "b", 8), 87);
  EXPECT_EQ(QENCatDir(buf, nullptr, 8), 87);
  EXPECT_EQ(QENCatDir(buf, "b", 0), 87);
  EXPECT_EQ(QENCatDir(buf, "b", 4), 87);  // the folder is not terminated within 4 bytes
  EXPECT_STREQ(buf, "/abc");
}

TEST(QENCatDir, FullLengthPathAtTheLimit) {
  char buf[260];
  std::string dir(250, 'd');
  std::memcpy(buf, dir.c_str(), dir.size() + 1);
  EXPECT_EQ(QENCatDir(buf, "12345678", 260), 0);  // 259 bytes + terminator
  EXPECT_EQ(std::strlen(buf), 259u);
  EXPECT_EQ(QENCatDir(buf, "x", 260), 206);
  EXPECT_EQ(std::strlen(buf), 259u);
}

}  // namespace
