// What the network tests share: the skip when no lab can be built, a lab with
// keshsim running in it, and the station's names.
#ifndef VRL_TESTS_NETWORK_LAB_TEST_H_
#define VRL_TESTS_NETWORK_LAB_TEST_H_

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "VRLKESHCtrl.h"
#include "tests/network/net_lab.h"

namespace vrl::nettest {

constexpr const char* kProject = "PJT";
constexpr const char* kStation = "FCS0101";

// The name LabPlant gives station i (from 0).
inline std::string StationName(int i) {
  std::string n = std::to_string(i + 1);
  return "FCS01" + std::string(n.size() < 2 ? 2 - n.size() : 0, '0') + n;
}

// Sockets this process holds now: once a call has returned, the library's
// are closed, however the link failed.
inline int OpenSockets() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (struct dirent* e = ::readdir(d)) {
    char target[64];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind("socket:", 0) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

// A lab of `stations` station addresses with keshsim serving LabPlant(stations).
class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetLab::Unavailable().empty()) {
      GTEST_SKIP() << "no network lab on this machine: " << NetLab::Unavailable();
    }
  }

  // Builds the lab and starts keshsim; fails the test when either cannot.
  void Build(int stations = 1, const LinkShape& shape = {}) {
    lab_ = std::make_unique<NetLab>(stations);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    std::string error;
    ASSERT_TRUE(lab_->Shape(shape, &error)) << error;
    sim_ = std::make_unique<LabSim>(*lab_, LabPlant(stations));
    ASSERT_TRUE(sim_->Start(&error)) << error;
    ip_ = NetLab::StationIp(0);
  }

  // The station's management status, read over the lab's link (0xFFFF when
  // the read fails, the result code on standard error).
  uint16_t MngStatus(int station = 0) {
    NetLab::InHost in(*lab_);
    uint16_t status = 0xFFFF;
    if (const VRLRESULT rc = VRLGetKESHMngStatus(kProject, StationName(station).c_str(),
                                                 NetLab::StationIp(station).c_str(), 1,
                                                 static_cast<uint32_t>(station + 1), &status)) {
      std::fprintf(stderr, "status read of station %d failed: 0x%08x\n", station,
                   static_cast<unsigned>(rc));
      return 0xFFFF;
    }
    return status;
  }

  // A UCA DLL of `size` bytes at src/<dir>/Release/<program>.DLL; the folder
  // to give the exports.
  std::string WriteDll(const std::string& dir, const std::string& program, uint64_t size,
                       uint32_t seed) {
    std::string folder = lab_->Path("src/" + dir);
    EXPECT_TRUE(WriteRandomFile(folder + "/Release/" + program + ".DLL", size, seed));
    return folder;
  }

  // The checksum of a source file and of what the station stored, each taken
  // on its own side of the link.
  void ExpectSameFile(const std::string& source, const std::string& stored) {
    std::string here = lab_->Sha256(NetLab::Side::kHost, source);
    std::string there = lab_->Sha256(NetLab::Side::kStation, stored);
    ASSERT_EQ(here.size(), 64u) << source;
    EXPECT_EQ(here, there) << source << " -> " << stored;
  }

  std::unique_ptr<NetLab> lab_;
  std::unique_ptr<LabSim> sim_;
  std::string ip_;
};

}  // namespace vrl::nettest

#endif  // VRL_TESTS_NETWORK_LAB_TEST_H_
