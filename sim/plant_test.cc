/*
 * Checks how a plant description becomes stations and how fault specifications become a FaultSet.
 * Apart from the default plant, the tests hand the parsers a short text and look at the result,
 * the error or the collected warnings; no simulator is started. Refusals are told apart by a piece
 * of the error message, so rewording a message in the parser means changing the table here as
 * well.
 */
#include "sim/plant.h"

#include <gtest/gtest.h>

#include "sim/fault_modes.h"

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

  // p still holds FCS0305 here, so this also shows that a parse replaces earlier stations instead
  // of adding to them.
  ASSERT_TRUE(ParsePlant("", &p, &error)) << "an empty plant parses (keshsim refuses it)";
  EXPECT_TRUE(p.stations.empty());
}

TEST(Plant, RefusesWhatCannotRun) {
  // Each text breaks a rule, and error_part is a piece of the message expected for it. Keys left
  // out take defaults: where A and B have different addresses but no domain or number, both end up
  // as domain 1 station 1 and the second is refused.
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
      {"[[station]]\nname = \"A\"\nip = \"localhost\"\n", "must be a loopback address"},
      {"[[station]]\nname = \"ABCDEFGHIJKLMNOP\"\nip = \"127.0.0.2\"\n", "longer than 15"},
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\nmng_status = 70000\n",
       "'mng_status' must be 0..65535"},
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\nfaults = [\"explode\"]\n",
       "unknown fault 'explode'"},
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\nfaults = \"no-answer\"\n",
       "must be an array"},
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\n[[station]]\nname = \"B\"\nip = "
       "\"127.0.0.2\"\nnumber = 2\n",
       "station 2: address 127.0.0.2 is used by another station"},
      {"[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\n[[station]]\nname = \"B\"\nip = "
       "\"127.0.0.3\"\n",
       "station 2: domain 1 station 1 is used by another station"},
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

TEST(Plant, WarnsAboutWhatItDoesNotKnow) {
  Plant p;
  std::string error;
  std::vector<std::string> warnings;
  ASSERT_TRUE(ParsePlant("colour = 1\n[[station]]\nname = \"A\"\nip = \"127.0.0.2\"\n"
                         "speed = 3\n[station.disk]\nsize = 1\n",
                         &p, &error, &warnings))
      << error;
  // The comparison is exact, order included: the table 'disk' is reported before the key 'speed',
  // although 'speed' stands first in the text.
  EXPECT_EQ(warnings, (std::vector<std::string>{"ignored top-level key 'colour'",
                                                "station 1: ignored table 'disk'",
                                                "station 1: ignored key 'speed'"}));
}

TEST(FaultSet, ParsesNamesAndValues) {
  FaultSet f;
  std::string error;
  ASSERT_TRUE(FaultSet::ParseList("no-answer,station-result=7,set-result=0xffff", &f, &error))
      << error;
  // ToString has an order of its own and writes values in decimal: set-result moves ahead of
  // station-result, and 0xffff comes out as 65535.
  EXPECT_EQ(f.ToString(), "no-answer,set-result=65535,station-result=7");
  FaultSet back;
  ASSERT_TRUE(FaultSet::ParseList(f.ToString(), &back, &error));
  EXPECT_EQ(back.bits, f.bits);

  // In turn: a value missing, a value where none is taken, one too large (0xffff still passes
  // above), one that is no number, an empty one, and an unknown name.
  const char* bad[] = {"set-result", "no-answer=1", "set-result=70000", "set-result=x",
                       "station-result=", "nothing"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    FaultSet g;
    EXPECT_FALSE(g.Parse(b, &error));
    // A refused specification must leave the set as it was, here empty.
    EXPECT_TRUE(g.empty());
  }
  // Walks the table itself, so a fault added there is tried here without a change to this test.
  for (const FaultInfo& info : FaultTable()) {
    FaultSet g;
    std::string spec = std::string(info.name) + (info.takes_value ? "=1" : "");
    EXPECT_TRUE(g.Parse(spec, &error)) << spec;
  }
}

}  // namespace
}  // namespace vrl::sim
