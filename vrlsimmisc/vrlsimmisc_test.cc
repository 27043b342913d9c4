#include "vrlsimmisc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

TEST(TopPath, RootAndRefusedNames) {
  setenv("VRL_SIM_ROOT", "/tmp/simroot", 1);
  char buf[260];
  ASSERT_EQ(VRLTestGetMQTestTopPathA("PJT", "FCS0101", buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), "/tmp/simroot/PJT/FCS0101");
  const char* bad[] = {"", ".", "..", "a/b", "a\\b", nullptr};
  for (const char* name : bad) {
    EXPECT_NE(VRLTestGetMQTestTopPathA(name, "S", buf, sizeof buf), 0);
    EXPECT_NE(VRLTestGetMQTestTopPathA("P", name, buf, sizeof buf), 0);
  }
  // A double-byte name whose second byte is 0x5C is not a separator.
  EXPECT_EQ(VRLTestGetMQTestTopPathA("\x95\x5C", "S", buf, sizeof buf), 0);
  EXPECT_NE(VRLTestGetMQTestTopPathA("PJT", "FCS0101", buf, 10), 0);
  unsetenv("VRL_SIM_ROOT");
}

}  // namespace
