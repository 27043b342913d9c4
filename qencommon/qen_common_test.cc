#include "QENCommon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string Cat(std::string dir, const char* name, int cap, int* rc) {
  char buf[300];
  std::memset(buf, 'X', sizeof buf);
  std::memcpy(buf, dir.c_str(), dir.size() + 1);
  *rc = QENCatDir(buf, name, cap);
  return buf;
}

TEST(QENCatDir, Cases) {
  const struct {
    const char* dir;
    const char* name;
    int cap;
    int want_rc;
    const char* want;
  } kCases[] = {
      {"/a", "b", 260, 0, "/a/b"},
      {"/a/", "b", 260, 0, "/a/b"},
      {"/a\\", "b", 260, 0, "/a\\b"},
      {"/a", "SIM\\x", 260, 0, "/a/SIM/x"},
      {"/a", "b", 5, 0, "/a/b"},       // exact fit: 4 bytes + terminator
      {"/a", "bc", 5, -1, "/a"},       // one byte over: untouched
      {"/\x95\x5C", "b", 260, 0, "/\x95\x5C/b"},  // 0x5C is a second byte, not a separator
      {"", "b", 260, 0, "b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    int rc = 0;
    EXPECT_EQ(Cat(c.dir, c.name, c.cap, &rc), c.want);
    EXPECT_EQ(rc != 0, c.want_rc != 0);
  }
}

}  // namespace
