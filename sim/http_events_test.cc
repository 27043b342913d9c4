#include "sim/http_events.h"

#include <gtest/gtest.h>

namespace vrl::sim {
namespace {

TEST(HttpEvents, ParsePlaceholder) {}

}  // namespace
}  // namespace vrl::sim
