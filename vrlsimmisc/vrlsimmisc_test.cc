/*
 * Pins down how VRLTestGetMQTestTopPathA joins a root directory and two names into the caller's
 * buffer, and which codes it returns. The root comes from VRL_SIM_ROOT, then from an absolute
 * XDG_DATA_HOME, then from HOME. These variables belong to the whole process, and the fixture
 * resets only the first.
 */
#include "vrlsimmisc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

namespace {

class TopPath : public ::testing::Test {
 protected:
  // The final 1 replaces an existing value, which matters because a test may unset or rewrite the
  // variable.
  void SetUp() override { ::setenv("VRL_SIM_ROOT", "/srv/simroot", 1); }
};

TEST_F(TopPath, RootFromTheEnvironment) {
  char buf[260];
  ASSERT_EQ(VRLTestGetMQTestTopPathA("PJT", "FCS0101", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/srv/simroot/PJT/FCS0101");
  ::setenv("VRL_SIM_ROOT", "/srv/simroot//", 1);
  // Trailing slashes on the root must not show up in the joined path.
  ASSERT_EQ(VRLTestGetMQTestTopPathA("PJT", "FCS0101", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/srv/simroot/PJT/FCS0101");
  ::unsetenv("VRL_SIM_ROOT");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  ASSERT_EQ(VRLTestGetMQTestTopPathA("P", "S", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/data/vrlsim/P/S");
  ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/u", 1);
  ASSERT_EQ(VRLTestGetMQTestTopPathA("P", "S", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/home/u/.local/share/vrlsim/P/S");
}

TEST_F(TopPath, RefusedNamesAndCapacity) {
  char buf[260];
  const char* bad[] = {"", ".", "..", "a/b", "a\\b", "/", "\\x", nullptr};
  for (const char* name : bad) {
    SCOPED_TRACE(name ? name : "(null)");
    // Old text is planted so that the empty string checked below proves a refusal clears the
    // buffer.
    std::strcpy(buf, "old");
    EXPECT_EQ(VRLTestGetMQTestTopPathA(name, "S", buf, sizeof buf), 123);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(VRLTestGetMQTestTopPathA("P", name, buf, sizeof buf), 123);
  }
  // Names that only look odd are fine: "..." and a double-byte name whose
  // second byte is 0x5C.
  ASSERT_EQ(VRLTestGetMQTestTopPathA("...", "\x95\x5C", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "/srv/simroot/.../\x95\x5C");
  // "/srv/simroot/P/S" is 16 bytes: 17 fit exactly, 16 do not.
  EXPECT_EQ(VRLTestGetMQTestTopPathA("P", "S", buf, 17), 0);
  EXPECT_STREQ(buf, "/srv/simroot/P/S");
  EXPECT_EQ(VRLTestGetMQTestTopPathA("P", "S", buf, 16), 206);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(VRLTestGetMQTestTopPathA("P", "S", nullptr, 260), 87);
  EXPECT_EQ(VRLTestGetMQTestTopPathA("P", "S", buf, 0), 87);
}

}  // namespace
