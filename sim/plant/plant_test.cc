/*
 * Pins what ParsePlant accepts and refuses, from listed stations and generated ranges to the
 * totals a plant may hold, and how FaultSet turns text into faults and back. Most plant tests
 * parse inline TOML and look at the resulting stations, or run a table of texts and search the
 * message for an expected part. DefaultPlant is checked without any text. The totals are tried on
 * both sides of their limits, so a change of those constants in plant.h needs new numbers here.
 */
#include "sim/plant/plant.h"

#include <gtest/gtest.h>

#include "sim/plant/fault_modes.h"

namespace vrl::sim {
namespace {

TEST(Plant, DefaultPlantRunsFourStationsOnTheirOwnAddresses) {
  Plant p = DefaultPlant();
  ASSERT_EQ(p.stations.size(), 4u);
  EXPECT_EQ(p.stations[0].name, "FCS0101");
  EXPECT_EQ(p.stations[0].ip, "127.0.0.11");
  EXPECT_EQ(p.stations[2].running, false);
  EXPECT_EQ(p.stations[2].mng_status, 3);
  EXPECT_TRUE(p.stations[3].simulator);
}

// Gives the keys in the text values other than their defaults, so a key that was ignored would
// show.
TEST(Plant, ReadsEveryKey) {
  Plant p;
  std::string error;
  std::vector<std::string> warnings;
  ASSERT_TRUE(ParsePlant(R"(
[[station]]
project = "PRJ2"
name = "FCS0305"
domain = 3
number = 5
ip = "127.1.2.3"
mng_status = 11
key_code = 18
running = false
simulator = true
faults = ["no-answer", "set-result=0x10"]
)",
                         &p, &error, &warnings))
      << error;
  ASSERT_EQ(p.stations.size(), 1u);
  const StationConfig& c = p.stations[0];
  EXPECT_EQ(c.project, "PRJ2");
  EXPECT_EQ(c.name, "FCS0305");
  EXPECT_EQ(c.domain, 3u);
  EXPECT_EQ(c.number, 5u);
  EXPECT_EQ(c.ip, "127.1.2.3");
  EXPECT_EQ(c.mng_status, 11);
  EXPECT_EQ(c.key_code, 18);
  EXPECT_FALSE(c.running);
  EXPECT_TRUE(c.simulator);
  EXPECT_TRUE(c.faults.Has(Fault::kNoAnswer));
  EXPECT_TRUE(c.faults.Has(Fault::kSetResult));
  EXPECT_EQ(c.faults.set_result, 16u);
  EXPECT_TRUE(warnings.empty());

  // p still holds the station from before, so the empty result also shows that parsing replaces
  // the old contents.
  ASSERT_TRUE(ParsePlant("", &p, &error)) << "an empty plant parses (keshsim refuses it)";
  EXPECT_TRUE(p.stations.empty());
}

TEST(Plant, RefusesWhatCannotRun) {
  // Covers missing keys, ranges, types, addresses, faults and clashes between two stations. The
  // two clash cases keep apart: with a shared address, number = 2 separates the numbering; with a
  // shared numbering, the addresses differ.
  const struct {
    const char* text;
    const char* error_part;
  } cases[] = {
      {"[[station]]\nip = \"127.0.0.2\"\n", "station 1: 'name' is missing"},
      {"[[station]]\nname = \"A\"\n", "station 1: 'ip' is missing"},
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\ndomain = 0\n", "'domain' must be 1..64"},
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\nnumber = 65\n", "'number' must be 1..64"},
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\ndomain = \"1\"\n",
       "'domain' must be an integer"},
      {"[[station]]\nname = \"A\"\nip = \"10.0.0.1\"\n", "must be a loopback address"},
      {"[[station]]\nname = \"A\"\nip = \"localhost\"\n", "must be a dotted IPv4 address"},
      {"[[station]]\nname = \"ABCDEFGHIJKLMNOP\"\nip = \"127.0.0.2\"\n", "longer than 15"},
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\nmng_status = 70000\n",
       "'mng_status' must be 0..65535"},
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\nfaults = [\"explode\"]\n",
       "unknown fault 'explode'"},
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\nfaults = \"no-answer\"\n",
       "must be an array"},
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\n[[station]]\nname = \"B\"\nip = "
       "\"127.0.0.2\"\nnumber = 2\n",
       "station 2 (line 4) (PJT/B): address 127.0.0.2 is also that of station 1 (line 1) (PJT/A)"},
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\n[[station]]\nname = \"B\"\nip = "
       "\"127.0.0.3\"\n",
       "station 2 (line 4) (PJT/B): domain 1 station 1 is also station 1 (line 1) (PJT/A)"},
      {"station = 3\n", "must be an array of tables"},
      {"[[station]]\nname = \"A\nip = 1\n", "line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Plant p;
    std::string error;
    EXPECT_FALSE(ParsePlant(c.text, &p, &error));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

TEST(PlantRange, GeneratesAddressesNamesAndNumbering) {
  Plant p;
  std::string error;
  std::vector<std::string> warnings;
  ASSERT_TRUE(
      ParsePlant("[[station]]\nname = \"LISTED\"\nip = \"127.0.0.2\"\n"
                 "[[station_range]]\ncount = 256\nname = \"F{domain:02}{number:02}-{index}\"\n"
                 "first_ip = \"127.82.0.250\"\nnumber = 60\nproject = \"P2\"\n"
                 "mng_status = 3\nsimulator = true\nfaults = [\"no-answer\"]\n"
                 "common_files = [\"C1\"]\n",
                 &p, &error, &warnings))
      << error;
  // One listed station and 256 generated; the listed one comes first, so p.stations[n] is the n-th
  // of the range.
  ASSERT_EQ(p.stations.size(), 257u);
  EXPECT_EQ(p.stations[0].name, "LISTED");
  const StationConfig& first = p.stations[1];
  EXPECT_EQ(first.name, "F0160-1");
  EXPECT_EQ(first.ip, "127.82.0.250");
  EXPECT_EQ(first.domain, 1u);
  EXPECT_EQ(first.number, 60u);
  EXPECT_EQ(first.project, "P2");
  EXPECT_EQ(first.mng_status, 3);
  EXPECT_TRUE(first.simulator);
  EXPECT_TRUE(first.faults.Has(Fault::kNoAnswer));
  EXPECT_EQ(first.common_files, std::vector<std::string>{"C1"});
  // Station 64 of domain 1 is the fifth; the sixth starts domain 2 at 1, on
  // the address after 127.82.0.255.
  EXPECT_EQ(p.stations[5].name, "F0164-5");
  EXPECT_EQ(p.stations[5].ip, "127.82.0.254");
  // 60 + 5 = 65 is past 64, so the number restarts at 1 in domain 2.
  EXPECT_EQ(p.stations[6].name, "F0201-6");
  EXPECT_EQ(p.stations[6].ip, "127.82.0.255");
  // 250 + 6 = 256 carries into the third octet; .0 and .255 are used like other addresses.
  EXPECT_EQ(p.stations[7].ip, "127.82.1.0");
  const StationConfig& last = p.stations[256];
  // Number 60 + 255 = 315; 314 / 64 = 4 remainder 58, hence domain 5 and station 59.
  EXPECT_EQ(last.name, "F0559-256");  // the 315th number from 1: domain 5, station 59
  // 250 + 255 = 505 = 256 + 249, so one carry and a last octet of 249.
  EXPECT_EQ(last.ip, "127.82.1.249");
  EXPECT_TRUE(warnings.empty());

  // Defaults: domain 1 number 1, one address each, widths optional.
  ASSERT_TRUE(
      ParsePlant("[[station_range]]\ncount = 3\nname = \"S{number}\"\n"
                 "first_ip = \"127.9.0.1\"\n",
                 &p, &error))
      << error;
  // Three, not 260: the second parse replaces the stations of the first.
  ASSERT_EQ(p.stations.size(), 3u);
  EXPECT_EQ(p.stations[2].name, "S3");
  EXPECT_EQ(p.stations[2].ip, "127.9.0.3");
  EXPECT_EQ(p.stations[2].domain, 1u);
  EXPECT_EQ(p.stations[2].project, "PJT");
}

TEST(PlantRange, RefusesWhatCannotRun) {
  const std::string head = "[[station_range]]\nname = \"S{index}\"\n";
  // The edges are passed by one: from domain 64 station 63 the third station would need number 65,
  // and 14 letters plus a two-digit index make 16 bytes, one over the name's 15. In the 4096 case
  // the listed station stands after the range in the text, yet the message names the range,
  // because listed stations are read first.
  const struct {
    std::string text;
    const char* error_part;
  } cases[] = {
      {head + "first_ip = \"127.0.1.1\"\n", "station_range 1: 'count' is missing"},
      {head + "count = 0\nfirst_ip = \"127.0.1.1\"\n", "'count' must be 1..4096"},
      {head + "count = 4097\nfirst_ip = \"127.0.1.1\"\n", "'count' must be 1..4096"},
      {head + "count = 2\n", "station_range 1: 'first_ip' is missing"},
      {head + "count = 2\nfirst_ip = \"10.0.0.1\"\n", "'first_ip' must be a loopback address"},
      {head + "count = 2\nfirst_ip = \"localhost\"\n", "'first_ip' must be a dotted IPv4 address"},
      {"[[station_range]]\ncount = 2\nfirst_ip = \"127.0.1.1\"\n", "'name' is missing"},
      // Overflow of the addresses and of the numbering.
      {head + "count = 2\nfirst_ip = \"127.255.255.255\"\n",
       "station_range 1, station 2: the addresses run past 127.255.255.255"},
      {head + "count = 3\nfirst_ip = \"127.0.1.1\"\ndomain = 64\nnumber = 63\n",
       "station_range 1, station 3: the numbering runs past domain 64 station 64"},
      // Names.
      {"[[station_range]]\ncount = 1\nname = \"S{colour}\"\nfirst_ip = \"127.0.1.1\"\n",
       "unknown field '{colour}'"},
      {"[[station_range]]\ncount = 1\nname = \"S{index\"\nfirst_ip = \"127.0.1.1\"\n",
       "without its '}'"},
      {"[[station_range]]\ncount = 1\nname = \"S{index:0}\"\nfirst_ip = \"127.0.1.1\"\n",
       "the width in '{index:0}' must be 1..9"},
      {"[[station_range]]\ncount = 1\nname = \"ABCDEFGHIJKLMN{index:2}\"\nfirst_ip = "
       "\"127.0.1.1\"\n",
       "station_range 1, station 1: the name 'ABCDEFGHIJKLMN01' is empty or longer than 15"},
      // Duplicates against listed stations and between ranges.
      {"[[station]]\nname = \"A\"\nip = \"127.0.1.2\"\nnumber = 9\n" + head +
           "count = 2\nfirst_ip = \"127.0.1.1\"\n",
       "station_range 1 (line 5), station 2 (PJT/S2): address 127.0.1.2 is also that of "
       "station 1 (line 1) (PJT/A)"},
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\nnumber = 2\n" + head +
           "count = 2\nfirst_ip = \"127.0.1.1\"\n",
       "station_range 1 (line 5), station 2 (PJT/S2): domain 1 station 2 is also station 1"},
      {head + "count = 2\nfirst_ip = \"127.0.1.1\"\n" + head +
           "count = 2\nfirst_ip = \"127.0.2.1\"\n",
       "station_range 2 (line 5), station 1 (PJT/S1): domain 1 station 1 is also station_range 1 "
       "(line 1), station 1"},
      // Two stations of one project and name: -s NAME could reach neither.
      {"[[station]]\nname = \"S1\"\nip = \"127.0.1.9\"\nnumber = 9\n" + head +
           "count = 1\nfirst_ip = \"127.0.1.1\"\n",
       "station_range 1 (line 5), station 1 (PJT/S1): PJT/S1 is also the name of station 1 "
       "(line 1)"},
      {"[[station]]\nname = \"A\"\nip = \"127.0.1.9\"\n[[station]]\nname = \"A\"\n"
       "ip = \"127.0.1.8\"\nnumber = 2\n",
       "station 2 (line 4) (PJT/A): PJT/A is also the name of station 1 (line 1) (PJT/A)"},
      // Unknown keys, with line and the nearest known key.
      {head + "count = 2\nfirst_ip = \"127.0.1.1\"\ncolour = 1\n",
       "line 5: station_range 1: unknown key 'colour'"},
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\nnumbr = 3\n",
       "line 4: station 1: unknown key 'numbr' (did you mean 'number'?)"},
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\n[station.disk]\nsize = 1\n",
       "line 4: station 1: unknown table 'disk'"},
      {"colour = 1\n[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\n",
       "line 1: top level: unknown key 'colour'"},
      {"[[station]]\nname = \"A\"\nip = \"10.0.0.300\"\n", "must be a dotted IPv4 address"},
      {head + "count = 4096\nfirst_ip = \"127.1.0.1\"\n[[station]]\nname = \"A\"\nip = "
              "\"127.0.0.2\"\n",
       "station_range 1: the plant would hold more than 4096 stations"},
      {"station_range = 3\n", "'station_range' must be an array of tables"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Plant p;
    std::string error;
    EXPECT_FALSE(ParsePlant(c.text, &p, &error));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

// A range copies its tables into every station it makes: the plant as a
// whole is bounded, and a plant beyond the bound is refused before anything
// is copied (the first case once took keshsim and keshctl to 4 GB and more).
TEST(PlantRange, BoundsWhatThePlantHoldsInAll) {
  // Writes n program tables named P0, P1 and so on. TOML attaches a
  // [[station_range.memory.program]] table to the latest station_range, so this text has to follow
  // its range.
  auto programs = [](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) {
      t += "[[station_range.memory.program]]\nname = \"P" + std::to_string(i) + "\"\n";
    }
    return t;
  };
  // 25 names, so 4000 stations reach the limit of 100000 exactly and 4001 pass it with 100025.
  std::string names = "common_files = [";
  for (int i = 0; i < 25; ++i) names += (i ? ", \"C" : "\"C") + std::to_string(i) + "\"";
  names += "]\n";
  const std::string range = "[[station_range]]\nname = \"S{index}\"\nfirst_ip = \"127.1.0.1\"\n";
  // Totals are tried at the limit and just past it: 200000 + 5 * 160000 = 1000000 passes and
  // 200000 + 5 * 160001 = 1000005 does not; 1000 * 100 programs pass and 1001 * 100 do not. Listed
  // stations have number 9, clear of the five generated ones. Among 4000 generated stations number
  // 9 would clash, but the totals are checked before stations are generated, so the message is
  // about the limit.
  const struct {
    std::string text;
    const char* error_part;  // nullptr: accepted
  } cases[] = {
      {range + "count = 4096\n[station_range.memory]\ngenerated_items = 200000\n",
       "station_range 1: its 4096 stations would hold 819200000 memory items (200000 each); a "
       "plant holds at most 1000000 (lower 'count' or its memory items)"},
      // Listed stations count too (they are read before the ranges).
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\nnumber = 9\n[station.memory]\n"
       "generated_items = 200000\n" +
           range + "count = 5\n[station_range.memory]\ngenerated_items = 160000\n",
       nullptr},
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\nnumber = 9\n[station.memory]\n"
       "generated_items = 200000\n" +
           range + "count = 5\n[station_range.memory]\ngenerated_items = 160001\n",
       "station_range 1: its 5 stations would hold 800005 memory items (160001 each), the plant "
       "1000005 in all; a plant holds at most 1000000"},
      {range + "count = 1000\n" + programs(100), nullptr},
      {range + "count = 1001\n" + programs(100),
       "station_range 1: its 1001 stations would hold 100100 custom programs (100 each); a plant "
       "holds at most 100000 (lower 'count' or its custom programs)"},
      {range + "count = 4000\n" + names, nullptr},
      {range + "count = 4001\n" + names,
       "its 4001 stations would hold 100025 common file names (25 each)"},
      {range + "count = 4000\n" + names + "[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\n" +
           "number = 9\ncommon_files = [\"X\"]\n",
       "station_range 1: its 4000 stations would hold 100000 common file names (25 each), the "
       "plant 100001 in all"},
  };
  for (const auto& c : cases) {
    // Texts with 100 programs run to thousands of characters; the start is enough to recognise a
    // case.
    SCOPED_TRACE(c.text.substr(0, 200));
    Plant p;
    std::string error;
    // Must be handled before the search below, as find cannot take a null pointer.
    if (c.error_part == nullptr) {
      EXPECT_TRUE(ParsePlant(c.text, &p, &error)) << error;
      continue;
    }
    EXPECT_FALSE(ParsePlant(c.text, &p, &error));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

// keshctl reads plants of real stations: any IPv4 address, in a list or a
// range; the simulator's reading keeps to loopback.
TEST(Plant, AnyIpv4AddressForTheTool) {
  // The range starts at number 5 because the listed station already has domain 1 station 1 by
  // default.
  const std::string text =
      "[[station]]\nname = \"A\"\nip = \"10.1.2.3\"\n"
      "[[station_range]]\ncount = 2\nname = \"R{index}\"\nfirst_ip = \"192.168.0.255\"\n"
      "number = 5\n";
  Plant p;
  std::string error;
  EXPECT_FALSE(ParsePlant(text, &p, &error));
  EXPECT_NE(error.find("must be a loopback address"), std::string::npos) << error;
  ASSERT_TRUE(ParsePlant(text, &p, &error, nullptr, /*any_ipv4=*/true)) << error;
  ASSERT_EQ(p.stations.size(), 3u);
  EXPECT_EQ(p.stations[0].ip, "10.1.2.3");
  EXPECT_EQ(p.stations[2].ip, "192.168.1.0");
  // The second station would need an address past the last IPv4 one, where a 32-bit sum would wrap
  // to 0.0.0.0.
  EXPECT_FALSE(
      ParsePlant("[[station_range]]\ncount = 2\nname = \"R{index}\"\n"
                 "first_ip = \"255.255.255.255\"\n",
                 &p, &error, nullptr, true));
  EXPECT_NE(error.find("run past 255.255.255.255"), std::string::npos) << error;
}

TEST(FaultSet, ParsesNamesAndValues) {
  FaultSet f;
  std::string error;
  ASSERT_TRUE(FaultSet::ParseList("no-answer,station-result=7,set-result=0xffff", &f, &error))
      << error;
  // ToString has its own order and writes decimal: set-result comes before station-result though
  // it was given last, and 0xffff comes out as 65535.
  EXPECT_EQ(f.ToString(), "no-answer,set-result=65535,station-result=7");
  FaultSet back;
  ASSERT_TRUE(FaultSet::ParseList(f.ToString(), &back, &error));
  EXPECT_EQ(back.bits, f.bits);

  // In turn: a value missing, a value on a fault that takes none, one over 65535, one that is no
  // number, an empty one, and an unknown name.
  const char* bad[] = {"set-result",   "no-answer=1",     "set-result=70000",
                       "set-result=x", "station-result=", "nothing"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    FaultSet g;
    EXPECT_FALSE(g.Parse(b, &error));
    // A refused text must leave the set empty, with no bit set before the value was checked.
    EXPECT_TRUE(g.empty());
  }
  // Walks the table itself, so a fault added there is tested without a change here; 1 must be a
  // valid value for those that take one.
  for (const FaultInfo& info : FaultTable()) {
    FaultSet g;
    std::string fault = std::string(info.name) + (info.takes_value ? "=1" : "");
    EXPECT_TRUE(g.Parse(fault, &error)) << fault;
  }
}

}  // namespace
}  // namespace vrl::sim
