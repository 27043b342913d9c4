#include "platform/platform.h"

#include <gtest/gtest.h>

namespace vrl {
namespace {

TEST(Wildcard, WindowsRules) {
  EXPECT_TRUE(MatchWildcard("*.*", "noext"));
  EXPECT_TRUE(MatchWildcard("*.*", "a.b"));
  EXPECT_TRUE(MatchWildcard("*.dll", "x.dll"));
  EXPECT_FALSE(MatchWildcard("*.dll", "x.dl"));
  EXPECT_TRUE(MatchWildcard("a?c", "abc"));
}

}  // namespace
}  // namespace vrl
