// VRLKESHSendUCA across a slow link of the network lab (tests/network/),
// beside the reference client sending the same frames over the same link in
// the same run, the two taking turns; both against the stop-and-wait bound
// of one 7,900-byte block per round trip. With --connect, also how long a
// connection into a partition takes before the system gives up.
//
//   network_bench [runs=3] [--rtt MS ...] [--connect]
//
// Needs root (network namespaces), iproute2, nftables and vde2. Default
// round trips 2, 20 and 100 ms, with 10 % jitter; the file is sized for
// about 300 blocks on the fast links and 60 on the slowest.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VRLKESHCtrl.h"
#include "bench/reference_client.h"
#include "tests/network/net_lab.h"

namespace {

using vrl::nettest::Clock;
using vrl::nettest::LabPlant;
using vrl::nettest::LabSim;
using vrl::nettest::LinkShape;
using vrl::nettest::NetLab;
using vrl::nettest::SecondsSince;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One row: the library and the reference client in turns over one link.
bool TransferRow(double rtt_ms, int runs) {
  NetLab lab(1);
  if (!lab.ok()) {
    std::fprintf(stderr, "network_bench: %s\n", lab.error().c_str());
    return false;
  }
  LinkShape shape{rtt_ms / 2, rtt_ms / 20, 0};
  std::string error;
  LabSim sim(lab, LabPlant(1));
  if (!lab.Shape(shape, &error) || !sim.Start(&error)) {
    std::fprintf(stderr, "network_bench: %s\n", error.c_str());
    return false;
  }
  const uint64_t blocks = rtt_ms >= 50 ? 60 : 300;
  const uint64_t size = blocks * vrl::bench::kBlock + 100;
  const std::string folder = lab.Path("src/bench");
  if (!vrl::nettest::WriteRandomFile(folder + "/Release/NETBENCH.DLL", size, 7)) return false;
  const std::string ip = NetLab::StationIp(0);

  NetLab::InHost in(lab);
  if (!in.ok()) return false;
  vrl::bench::Reference ref(ip);
  std::vector<double> lib_s, ref_s;
  int failures = 0;
  for (int i = 0; i <= runs; ++i) {  // run 0 warms the link up and is not counted
    Clock::time_point t0 = Clock::now();
    failures += !ref.Send(folder + "/Release/NETBENCH.DLL", "NETBENCH.DLL");
    const double r = SecondsSince(t0);
    t0 = Clock::now();
    failures += VRLKESHSendUCA("PJT", "FCS0101", "NETBENCH", folder.c_str(), ip.c_str(), 1, 1) != 0;
    const double l = SecondsSince(t0);
    if (i == 0) continue;
    ref_s.push_back(r);
    lib_s.push_back(l);
  }
  const double mb = static_cast<double>(size) / 1e6;
  const double lib = mb / Median(lib_s), refm = mb / Median(ref_s);
  const double bound = vrl::bench::kBlock / (rtt_ms / 1000) / 1e6;
  const double ratio = lib / refm;
  std::printf("%6.0f ms  %8.3f  %9.3f  %8.3f  %6.2f  %6.2f  %5.3f %s%s\n", rtt_ms, bound, refm, lib,
              refm / bound, lib / bound, ratio, ratio >= 0.90 ? "met" : "MISSED",
              failures ? "  (failures!)" : "");
  return failures == 0;
}

// How long a status read takes to fail when the station is cut off before
// the connection exists: on the flat LAN with and without a fresh neighbour
// entry, and as behind a router (the neighbour pinned, so only TCP's SYN
// retries decide).
void ConnectIntoPartition() {
  NetLab lab(1);
  LabSim sim(lab, LabPlant(1));
  std::string error;
  if (!lab.ok() || !lab.Shape({1, 0, 0}, &error) || !sim.Start(&error)) {
    std::fprintf(stderr, "network_bench: %s%s\n", lab.error().c_str(), error.c_str());
    return;
  }
  const std::string ip = NetLab::StationIp(0);
  auto read = [&](const char* what) {
    NetLab::InHost in(lab);
    uint16_t status = 0;
    Clock::time_point t = Clock::now();
    VRLRESULT r = VRLGetKESHMngStatus("PJT", "FCS0101", ip.c_str(), 1, 1, &status);
    std::printf("  %-52s 0x%08X after %6.1f s\n", what, r, SecondsSince(t));
  };
  std::string syn;
  lab.Run(NetLab::Side::kHost, {"cat", "/proc/sys/net/ipv4/tcp_syn_retries"}, &syn);
  std::printf("connect into a partition (net.ipv4.tcp_syn_retries = %s):\n",
              syn.empty() ? "?" : syn.substr(0, syn.find('\n')).c_str());
  read("(link up: the status read that fills the neighbour table)");
  lab.Partition();
  read("flat LAN, neighbour entry fresh");
  lab.Run(NetLab::Side::kHost, {"ip", "neigh", "flush", "all"});
  read("flat LAN, no neighbour entry");
  lab.Heal();
  read("(healed)");
  std::string link;
  lab.Run(NetLab::Side::kStation, {"ip", "-o", "link", "show", "sN"}, &link);
  size_t at = link.find("link/ether ");
  std::string mac = at == std::string::npos ? "" : link.substr(at + 11, 17);
  lab.Run(NetLab::Side::kHost,
          {"ip", "neigh", "replace", ip, "lladdr", mac, "dev", "hN", "nud", "permanent"});
  lab.Partition();
  read("behind a router (neighbour pinned): SYN retries only");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool connect = false;
  std::vector<double> rtts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rtt") == 0 && i + 1 < argc) {
      rtts.push_back(std::atof(argv[++i]));
    } else if (std::strcmp(argv[i], "--connect") == 0) {
      connect = true;
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  if (rtts.empty()) rtts = {2, 20, 100};
  if (!NetLab::Unavailable().empty()) {
    std::fprintf(stderr, "network_bench: no network lab here: %s\n", NetLab::Unavailable().c_str());
    return 1;
  }
  std::printf("VRLKESHSendUCA over the lab's wire, %d runs each (median), MB/s:\n", runs);
  std::printf("   rtt   s&w bound  reference   library  ref/bd  lib/bd  lib/ref (goal >= 0.90)\n");
  bool ok = true;
  for (double rtt : rtts) ok = TransferRow(rtt, runs) && ok;
  if (connect) ConnectIntoPartition();
  return ok ? 0 : 1;
}
