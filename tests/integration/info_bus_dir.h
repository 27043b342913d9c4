// A bus folder of the test's own (PYX_BUS_DIR), so that tests using the
// substitute bus run in parallel without meeting each other's stations.
// Removed with everything in it when the test ends.
#ifndef VRL_TESTS_INTEGRATION_INFO_BUS_DIR_H_
#define VRL_TESTS_INTEGRATION_INFO_BUS_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vrl::testing {

class TestBusDir {
 public:
  TestBusDir() {
    char tmpl[] = "/tmp/info-bus-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    ::setenv("PYX_BUS_DIR", (dir_ + "/bus").c_str(), 1);
  }
  ~TestBusDir() {
    ::unsetenv("PYX_BUS_DIR");
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TestBusDir(const TestBusDir&) = delete;
  TestBusDir& operator=(const TestBusDir&) = delete;
  bool ok() const { return !dir_.empty(); }

 private:
  std::string dir_;
};

}  // namespace vrl::testing

#endif  // VRL_TESTS_INTEGRATION_INFO_BUS_DIR_H_
