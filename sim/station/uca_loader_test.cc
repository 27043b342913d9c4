// The station's loader against the library's own conversation (through a
// recording bus), and against requests a careless tool might send.
#include "sim/station/uca_loader.h"

#include "sim/plant/plant.h"

#include <gtest/gtest.h>

#include <set>

#include "VRLKESHCtrl.h"
#include "onlineload/online_load_uca.h"
#include "testing/fake_platform.h"
#include "testing/loading_station.h"
#include "testing/log_recorder.h"
#include "wire/bytes.h"

namespace vrl::sim {
namespace {

using bus::Message;
using online::CVRLKESHOnlineLoadUCA;

struct Plant {
  std::set<std::string> real_store{"UCA1", "UCA2", "COMMON1"};
  std::set<std::string> sim_folder{"SIMUCA"};
  std::set<std::string> common{"COMMON1"};
};

UcaLoader MakeLoader(const Plant& p) {
  return UcaLoader({[p](LoadBus bus, const std::string& name) {
                      return (bus == LoadBus::kReal ? p.real_store : p.sim_folder).count(name) > 0;
                    },
                    [p](const std::string& name) { return p.common.count(name) > 0; }, nullptr});
}

// Connects the loader to the bus as the station: every written message is
// handed to it and its replies are queued for the reader.
void Attach(ScriptedBus& bus, UcaLoader& loader, LoadBus which) {
  bus.SetResponder([&loader, which](const Message& m, ScriptedBus& b) {
    for (const UcaLoader::Reply& r : loader.OnMessage(which, m.data(), m.size())) {
      b.QueueAnswer(r.message);
    }
  });
}

struct LoadRun {
  uint32_t rc;
  std::vector<std::string> events;
};

LoadRun Load(UcaLoader& loader, const char* device,
             std::vector<std::pair<bool, const char*>> entries) {
  ScriptedBus bus;
  LogRecorder log;
  Attach(bus, loader, std::string(device) == "/dev/zq00" ? LoadBus::kSim : LoadBus::kReal);
  CVRLKESHOnlineLoadUCA lumo(bus, log);
  lumo.SetDeviceName(device);
  for (auto [load, name] : entries) {
    EXPECT_TRUE(load ? lumo.AddLoadEntry(name) : lumo.AddUnLoadEntry(name));
  }
  EXPECT_TRUE(lumo.OpenAndIOCtrl());
  uint32_t rc = lumo.LoadUCA(1, 1);
  lumo.Close();
  EXPECT_EQ(bus.Pending(), 0u);  // nothing the library left unread
  return {rc, log.events()};
}

TEST(UcaLoader, AnswersTheLibrarysConversation) {
  Plant p;
  UcaLoader loader = MakeLoader(p);
  EXPECT_EQ(Load(loader, "/dev/mq00", {{true, "UCA1"}, {true, "UCA2"}}).rc, 0u);
  EXPECT_EQ(loader.Loaded(), (std::vector<std::string>{"UCA1", "UCA2"}));
  EXPECT_EQ(Load(loader, "/dev/mq00", {{false, "UCA1"}}).rc, 0u);
  EXPECT_EQ(loader.Loaded(), (std::vector<std::string>{"UCA2"}));
  EXPECT_EQ(loader.OpenLoadings(), 0u);  // every loading was finished

  // Load of a file the store does not have: the entry is refused, the
  // loading is still finished, nothing changes.
  LoadRun r = Load(loader, "/dev/mq00", {{true, "UCA1"}, {true, "MISSING"}});
  EXPECT_EQ(r.rc, VRLERR_KESHCTRL_BUSIO);
  EXPECT_EQ(r.events[0], "[CVRLKESHOnlineLoadUCA::SendAreaUCALoadingReq()] hdr.tReturn = 4");
  EXPECT_EQ(loader.Loaded(), (std::vector<std::string>{"UCA2"}));
  EXPECT_EQ(loader.OpenLoadings(), 0u);

  // Unload of something not loaded.
  EXPECT_EQ(Load(loader, "/dev/mq00", {{false, "UCA1"}}).events[0],
            "[CVRLKESHOnlineLoadUCA::SendAreaUCALoadingReq()] hdr.tReturn = 5");

  // A common file: the finish sign says so and nothing of the area is loaded.
  r = Load(loader, "/dev/mq00", {{true, "UCA1"}, {true, "COMMON1"}});
  EXPECT_EQ(r.rc, VRLERR_KESHCTRL_ISCOMMONFILE);
  EXPECT_EQ(loader.Loaded(), (std::vector<std::string>{"UCA2"}));

  // The simulator bus loads from the simulator's folder, not the store.
  EXPECT_EQ(Load(loader, "/dev/zq00", {{true, "UCA1"}}).rc, VRLERR_KESHCTRL_BUSIO);
  EXPECT_EQ(Load(loader, "/dev/zq00", {{true, "SIMUCA"}}).rc, 0u);
  EXPECT_TRUE(loader.IsLoaded("SIMUCA"));
}

// A request of the conversation with free header fields.
Message Request(uint16_t cmd, uint8_t level, uint8_t phase, uint16_t count, uint16_t index,
                uint32_t load_id, const Bytes& body = {}, uint16_t body_length = 0xFFFF) {
  uint8_t data[bus::kDataSize] = {};
  online::LoadingHeader h;
  h.level = level;
  h.phase = phase;
  h.msgCount = count;
  h.msgIndex = index;
  h.loadId = load_id;
  h.bodyLength = body_length == 0xFFFF ? static_cast<uint16_t>(body.size()) : body_length;
  online::EncodeLoadingHeader(h, data);
  std::copy(body.begin(), body.end(), data + online::kLoadingHeaderSize);
  bus::MessageHeader f;
  f.cmdCode = cmd;
  f.apwl = static_cast<uint16_t>((online::kLoadingHeaderSize + body.size()) / 2);
  Message m;
  bus::EncodeMessage(f, data, online::kLoadingHeaderSize + body.size(), &m);
  return m;
}

int16_t TReturn(const UcaLoader::Reply& r) {
  return static_cast<int16_t>(GetU16LE(r.message.data() + 0x20 + online::hdr_off::tReturn));
}

Bytes Entry(uint16_t kind, const char* name) {
  online::AreaUCAEntry e;
  online::AreaUCAEntry::Make(kind, name, &e);
  return Bytes(e.bytes.begin(), e.bytes.end());
}

TEST(UcaLoader, RefusesRequestsOutOfSequence) {
  Plant p;
  UcaLoader loader = MakeLoader(p);
  const uint16_t c = 0x680;
  auto one = [&](const Message& m) {
    auto replies = loader.OnMessage(LoadBus::kReal, m.data(), m.size());
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? int16_t{-99} : TReturn(replies[0]);
  };
  // Start: the answer's body carries the id, which is never 0.
  auto start = loader.OnMessage(LoadBus::kReal, Request(c, 1, 1, 0, 0, 0, Bytes(40, 0)).data(),
                                bus::kMessageSize);
  ASSERT_EQ(start.size(), 1u);
  ASSERT_EQ(TReturn(start[0]), 0);
  uint32_t id = GetU32LE(start[0].message.data() + 0x20 + online::kStartAnswerLoadIdOffset);
  EXPECT_NE(id, 0u);

  EXPECT_EQ(one(Request(c, 2, 1, 3, 1, id + 1)), kTrUnknownLoad);
  EXPECT_EQ(one(Request(c, 3, 3, 3, 2, id, Entry(0x04BA, "UCA1"))), kTrSequence);  // no area
  EXPECT_EQ(one(Request(c, 2, 1, 1, 1, id)), kTrSequence);                         // N < 2
  EXPECT_EQ(one(Request(c, 2, 1, 3, 2, id)), kTrSequence);                         // index 2
  EXPECT_EQ(one(Request(c, 2, 1, 4, 1, id)), 0);
  EXPECT_EQ(one(Request(c, 3, 3, 4, 3, id, Entry(0x04BA, "UCA1"))), kTrSequence);  // skips 2
  EXPECT_EQ(one(Request(c, 3, 3, 5, 2, id, Entry(0x04BA, "UCA1"))), kTrSequence);  // count
  EXPECT_EQ(one(Request(c, 3, 3, 4, 2, id, Entry(0x04BA, "UCA1"))), 0);
  EXPECT_EQ(one(Request(c, 2, 2, 4, 4, id)), kTrSequence);  // entry 3 missing; area closed
  EXPECT_EQ(one(Request(c, 3, 3, 4, 3, id, Entry(0x04BA, "UCA2"))), kTrSequence);
  EXPECT_TRUE(loader.Loaded().empty());

  // Malformed entries.
  EXPECT_EQ(one(Request(c, 2, 1, 3, 1, id)), 0);
  EXPECT_EQ(one(Request(c, 3, 3, 3, 2, id, Entry(0x04BA, "UCA1"), 31)), kTrMalformed);
  EXPECT_EQ(one(Request(c, 2, 1, 3, 1, id)), 0);
  EXPECT_EQ(one(Request(c, 3, 3, 3, 2, id, Entry(0x1234, "UCA1"))), kTrMalformed);
  EXPECT_EQ(one(Request(c, 2, 1, 3, 1, id)), 0);
  EXPECT_EQ(one(Request(c, 3, 3, 3, 2, id, Entry(0x04BA, "../UCA1"))), kTrMalformed);
  EXPECT_EQ(one(Request(c, 1, 2, 0, 0, id)), 0);
  EXPECT_EQ(one(Request(c, 1, 2, 0, 0, id)), kTrUnknownLoad);  // finished already
  EXPECT_EQ(loader.OpenLoadings(), 0u);

  // Not a request of this bus, or no data: no reply at all.
  EXPECT_TRUE(loader
                  .OnMessage(LoadBus::kSim, Request(c, 1, 1, 0, 0, 0, Bytes(40, 0)).data(),
                             bus::kMessageSize)
                  .empty());
  Message empty = Request(c, 1, 1, 0, 0, 0);
  PutU16LE(empty.data() + 0x1E, 0);
  EXPECT_TRUE(loader.OnMessage(LoadBus::kReal, empty.data(), empty.size()).empty());
  // Shorter than its header: refused, never read past what arrived.
  Message short_one = Request(c, 1, 1, 0, 0, 0);
  EXPECT_EQ(TReturn(loader.OnMessage(LoadBus::kReal, short_one.data(), 40)[0]), kTrMalformed);
  EXPECT_TRUE(loader.OnMessage(LoadBus::kReal, short_one.data(), 31).empty());
}

TEST(UcaLoader, AbandonedLoadingsAreBounded) {
  Plant p;
  UcaLoader loader = MakeLoader(p);
  for (size_t i = 0; i < kMaxOpenLoadings + 5; ++i) {
    Message m = Request(0x680, 1, 1, 0, 0, 0, Bytes(40, 0));
    loader.OnMessage(LoadBus::kReal, m.data(), m.size());
  }
  EXPECT_EQ(loader.OpenLoadings(), kMaxOpenLoadings);
}

// A stopped station program takes no load: the library hears "not
// delivered" at the loading start (0xFF), on either bus, and nothing changes;
// started again, the station loads.
TEST(UcaLoader, AStoppedStationTakesNoLoad) {
  Plant p;
  bool running = false;
  UcaLoader loader({[p](LoadBus bus, const std::string& name) {
                      return (bus == LoadBus::kReal ? p.real_store : p.sim_folder).count(name) > 0;
                    },
                    nullptr, [&running] { return running; }});
  for (const char* device : {"/dev/mq00", "/dev/zq00"}) {
    SCOPED_TRACE(device);
    const LoadBus which = std::string(device) == "/dev/zq00" ? LoadBus::kSim : LoadBus::kReal;
    const char* name = which == LoadBus::kSim ? "SIMUCA" : "UCA1";
    LoadRun run = Load(loader, device, {{true, name}});
    EXPECT_EQ(run.rc, 0xFFu);
    EXPECT_EQ(loader.OpenLoadings(), 0u);
    EXPECT_FALSE(loader.IsLoaded(name));
    Message m = Request(UcaLoader::RequestCode(which), 1, 1, 0, 0, 0, Bytes(40, 0));
    std::vector<UcaLoader::Reply> replies = loader.OnMessage(which, m.data(), m.size());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].size, bus::kHeaderSize);
    bus::MessageHeader h;
    ASSERT_TRUE(bus::DecodeHeader(replies[0].message.data(), replies[0].size, &h));
    EXPECT_EQ(h.apwl, 0);
    EXPECT_EQ(h.p_sts, kNotTakenStatus);
  }
  running = true;
  EXPECT_EQ(Load(loader, "/dev/mq00", {{true, "UCA1"}}).rc, 0u);
  EXPECT_TRUE(loader.IsLoaded("UCA1"));
}

TEST(UcaLoader, ListKeptInAFile) {
  TempDir dir;
  Plant p;
  {
    UcaLoader loader = MakeLoader(p);
    ASSERT_TRUE(loader.PersistTo(dir.Path(kLoadedListFile)));
    EXPECT_TRUE(loader.Loaded().empty());
    EXPECT_EQ(Load(loader, "/dev/mq00", {{true, "UCA2"}, {true, "UCA1"}}).rc, 0u);
  }
  EXPECT_EQ(dir.Read(kLoadedListFile), "UCA1\nUCA2\n");
  // A later simulator starts with what the file holds, less what no loading
  // could have put there.
  dir.Write(kLoadedListFile, "UCA1\n../x\n0123456789ABCDEFG\nUCA2\n");
  UcaLoader again = MakeLoader(p);
  ASSERT_TRUE(again.PersistTo(dir.Path(kLoadedListFile)));
  EXPECT_EQ(again.Loaded(), (std::vector<std::string>{"UCA1", "UCA2"}));
  EXPECT_EQ(Load(again, "/dev/mq00", {{false, "UCA1"}}).rc, 0u);
  EXPECT_EQ(UcaLoader::ReadLoadedFile(dir.Path(kLoadedListFile)), std::vector<std::string>{"UCA2"});
}

TEST(UcaLoader, PlantMarksCommonFiles) {
  vrl::sim::Plant plant;
  std::string error;
  ASSERT_TRUE(
      ParsePlant("[[station]]\nname = \"FCS0101\"\nip = \"127.60.1.1\"\n"
                 "simulator = true\ncommon_files = [\"COMMON1\", \"0123456789ABCDEF\"]\n",
                 &plant, &error))
      << error;
  EXPECT_TRUE(plant.stations[0].simulator);
  EXPECT_EQ(plant.stations[0].common_files,
            (std::vector<std::string>{"COMMON1", "0123456789ABCDEF"}));
  EXPECT_FALSE(
      ParsePlant("[[station]]\nname = \"FCS0101\"\nip = \"127.60.1.1\"\n"
                 "common_files = [\"0123456789ABCDEFG\"]\n",
                 &plant, &error));
  EXPECT_NE(error.find("common_files"), std::string::npos);
  EXPECT_FALSE(
      ParsePlant("[[station]]\nname = \"FCS0101\"\nip = \"127.60.1.1\"\n"
                 "common_files = \"COMMON1\"\n",
                 &plant, &error));
}

}  // namespace
}  // namespace vrl::sim
