// The loading conversation against a scripted station on a recording bus:
// the bytes of every request, and each failure with what is still sent and
// what each level logs.
#include "onlineload/online_load_uca.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "VRLKESHCtrl.h"
#include "testing/bus_test_station.h"
#include "testing/fake_platform.h"
#include "testing/forwarding_bus.h"
#include "testing/loading_station.h"
#include "testing/log_recorder.h"

namespace vrl::online {
namespace {

// The id the scripted station hands out in its answer to the loading start. Expected requests
// carry 0 in the first message and this value in the rest.
constexpr uint32_t kLoadId = ScriptedStation::kLoadId;
using Station = ScriptedStation;

// The data of one request, written at the protocol's byte offsets.
Bytes RequestData(uint8_t level, uint8_t phase, uint16_t count, uint16_t index, uint32_t load_id,
                  uint16_t body_length, uint16_t more, const Bytes& body) {
  // Starts from a zeroed 24-byte header, so a byte the library sets unexpectedly shows up as a
  // mismatch. The offsets are written out instead of using the library's encoder, which would hide
  // an error made on both sides.
  Bytes d(24, 0);
  d[2] = level;
  d[3] = phase;
  d[0x0A] = static_cast<uint8_t>(count);
  d[0x0B] = static_cast<uint8_t>(count >> 8);
  d[0x0C] = static_cast<uint8_t>(index);
  d[0x0D] = static_cast<uint8_t>(index >> 8);
  for (int i = 0; i < 4; ++i) d[0x10 + i] = static_cast<uint8_t>(load_id >> (8 * i));
  // Only the low byte is written, which is enough for the lengths used here: 0, 32 and 40.
  d[0x14] = static_cast<uint8_t>(body_length);
  d[0x16] = static_cast<uint8_t>(more);
  for (uint8_t b : body) d.push_back(b);
  return d;
}

// Builds the 32-byte entry by hand. The name starts at 0x0C and the bytes after it stay zero; a
// 16-character name fills 0x0C to 0x1B.
Bytes EntryBytes(uint16_t kind, const std::string& name) {
  Bytes e(32, 0);
  e[0] = static_cast<uint8_t>(kind);
  e[1] = static_cast<uint8_t>(kind >> 8);
  e[2] = 0x20;
  for (size_t i = 0; i < name.size(); ++i) e[0x0C + i] = static_cast<uint8_t>(name[i]);
  return e;
}

// Builds the whole bus message around the data. Sequence number and length are written as single
// bytes, so it suits only short conversations and data below 512 bytes.
Message Expected(uint32_t seq, uint16_t cmd, const Bytes& data) {
  Message m{};
  m[0] = static_cast<uint8_t>(seq);
  m[0x0C] = 7;  // station
  m[0x0D] = 3;  // domain
  m[0x18] = 8;
  m[0x1C] = static_cast<uint8_t>(cmd);
  m[0x1D] = static_cast<uint8_t>(cmd >> 8);
  // The length is counted in 16-bit units: 64 bytes of data are written as 32.
  m[0x1E] = static_cast<uint8_t>(data.size() / 2);
  std::copy(data.begin(), data.end(), m.begin() + 0x20);
  return m;
}

// Ties a fresh bus, log and loader together. The loader is declared last because it takes
// references to the other two, and members are built in order of declaration.
struct Fixture {
  ScriptedBus bus;
  LogRecorder log;
  CVRLKESHOnlineLoadUCA lumo{bus, log};

  explicit Fixture(const char* device = "/dev/mq00") { lumo.SetDeviceName(device); }
  // Plays one whole conversation. The responder is installed before the device opens, and the
  // device is closed before the handles are counted, so a leaked handle fails the test.
  uint32_t Run(const Station& s) {
    s.Install(bus);
    // EXPECT is used because the ASSERT macros of GoogleTest return without a value, which a
    // function returning uint32_t cannot do.
    EXPECT_TRUE(lumo.OpenAndIOCtrl());
    // Domain 3 and station 7 must match the two address bytes that Expected writes.
    uint32_t rc = lumo.LoadUCA(3, 7);
    lumo.Close();
    EXPECT_EQ(bus.OpenHandles(), 0u);
    return rc;
  }
  // The (level, phase) of each written request, in order.
  std::vector<std::pair<int, int>> Steps() const {
    std::vector<std::pair<int, int>> out;
    // Data begins at 0x20 in the message, so 0x22 and 0x23 are the level and phase that
    // RequestData puts at offsets 2 and 3.
    for (const Message& m : bus.written()) out.push_back({m[0x22], m[0x23]});
    return out;
  }
};

// The loading start's 40-byte body, built once by a lambda that is called on the spot so that the
// constant can be const.
const Bytes kStartBody = [] {
  Bytes b(40, 0);
  b[0] = 1;
  b[4] = 1;
  return b;
}();

// One entry gives N = 3, so the area runs as 1, 2 and 3 of 3 between a loading start and a loading
// finish that both carry count and index 0.
TEST(OnlineLoadUCA, ConversationBytesForOneEntry) {
  Fixture f;
  ASSERT_TRUE(f.lumo.AddLoadEntry("UCA01"));
  EXPECT_EQ(f.Run(Station{}), 0u);
  EXPECT_EQ(f.lumo.load_id(), kLoadId);
  const std::vector<Message> want = {
      Expected(1, 0x680, RequestData(1, 1, 0, 0, 0, 40, 1, kStartBody)),
      Expected(2, 0x680, RequestData(2, 1, 3, 1, kLoadId, 0, 1, {})),
      Expected(3, 0x680, RequestData(3, 3, 3, 2, kLoadId, 32, 1, EntryBytes(0x04BA, "UCA01"))),
      Expected(4, 0x680, RequestData(2, 2, 3, 3, kLoadId, 0, 0, {})),
      Expected(5, 0x680, RequestData(1, 2, 0, 0, kLoadId, 0, 0, {})),
  };
  // Stops the test on a wrong count, because the loop below indexes the written messages by the
  // size of the wanted list.
  ASSERT_EQ(f.bus.written().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.bus.written()[i], want[i]);
    // Each write hands over the full 2060-byte message, however little of it is data.
    EXPECT_EQ(f.bus.write_counts()[i], 2060);
  }
  // The data lengths of the table: 64, 24, 56, 24, 24 bytes.
  EXPECT_EQ(f.bus.written()[0][0x1E], 32);
  // The entry request holds 24 + 32 = 56 bytes, which makes 28 units.
  EXPECT_EQ(f.bus.written()[2][0x1E], 28);
  EXPECT_EQ(f.bus.Pending(), 0u);  // the finish sign was taken
  EXPECT_TRUE(f.log.reports().empty());
}

// Mixes the two kinds so that an entry sent out of order, or with another entry's kind, changes
// the bytes. Three entries make N = 5 and seven requests in all.
TEST(OnlineLoadUCA, ThreeEntriesGoInOrderAsTwoToFourOfFive) {
  Fixture f("/dev/zq00");
  ASSERT_TRUE(f.lumo.AddUnLoadEntry("A"));
  ASSERT_TRUE(f.lumo.AddLoadEntry("BBBBBBBBBBBBBBBB"));  // 16: fills the field
  ASSERT_TRUE(f.lumo.AddUnLoadEntry("C"));
  Station s;
  // The station has to answer with the simulator codes, since the loader waits for exactly the
  // codes its device name selects.
  s.request = 0x600;
  s.sign = 0x601;
  EXPECT_EQ(f.Run(s), 0u);
  const std::vector<Message> want = {
      Expected(1, 0x600, RequestData(1, 1, 0, 0, 0, 40, 1, kStartBody)),
      Expected(2, 0x600, RequestData(2, 1, 5, 1, kLoadId, 0, 1, {})),
      Expected(3, 0x600, RequestData(3, 3, 5, 2, kLoadId, 32, 1, EntryBytes(0x04C4, "A"))),
      Expected(4, 0x600,
               RequestData(3, 3, 5, 3, kLoadId, 32, 1, EntryBytes(0x04BA, "BBBBBBBBBBBBBBBB"))),
      Expected(5, 0x600, RequestData(3, 3, 5, 4, kLoadId, 32, 1, EntryBytes(0x04C4, "C"))),
      Expected(6, 0x600, RequestData(2, 2, 5, 5, kLoadId, 0, 0, {})),
      Expected(7, 0x600, RequestData(1, 2, 0, 0, kLoadId, 0, 0, {})),
  };
  ASSERT_EQ(f.bus.written().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.bus.written()[i], want[i]);
  }
  // The simulator device's registration, not the code list.
  ASSERT_EQ(f.bus.ioctls().size(), 1u);
  EXPECT_EQ(f.bus.ioctls()[0].code, kIoctlSimMode);
}

// An empty list counts as success. Run still opens and closes the device, so this also shows that
// opening writes no message and logs nothing.
TEST(OnlineLoadUCA, NoEntriesSendNothing) {
  Fixture f;
  EXPECT_EQ(f.Run(Station{}), 0u);
  EXPECT_TRUE(f.bus.written().empty());
  EXPECT_TRUE(f.log.reports().empty());
}

// Spells out the event prefix separately from the source's own macro, so a change to the logged
// text makes these tests fail.
#define T257(step, what) "[CVRLKESHOnlineLoadUCA::" step "()] " what

// Each row gives the station's behaviour, the result, the requests written and the exact events.
// Indexes count within the area, so refused_index 3 is the second entry, the area start being 1.
// In the event texts 0x20507004 is VRLERR_KESHCTRL_BUSIO.
TEST(OnlineLoadUCA, Failures) {
  using Steps = std::vector<std::pair<int, int>>;
  // The steps of a conversation in which all seven requests go out: loading start, area start,
  // three entries, area finish and loading finish.
  const Steps kAll3 = {{1, 1}, {2, 1}, {3, 3}, {3, 3}, {3, 3}, {2, 2}, {1, 2}};
  const struct {
    const char* name;
    Station station;
    // With three entries, write 1 is the loading start, 3 to 5 are the entries and 6 is the area
    // finish. A failed write does not appear among the steps.
    int fail_write;  // write number that fails, 0 for none
    uint32_t want;
    Steps steps;
    std::vector<std::string> events;
  } kCases[] = {
      {"start not delivered",
       {.start_not_delivered = true},
       0,
       kLoadNotDelivered,
       {{1, 1}},
       {T257("LoadUCA", "'SendStartUCALoadingReq' dst simulator not found. This is offlineload.")}},
      {"start refused",
       {.start_treturn = 1},
       0,
       VRLERR_KESHCTRL_BUSIO,
       {{1, 1}},
       {T257("LoadUCA", "'SendStartUCALoadingReq' could not be succeed!")}},
      {"start not written",
       {},
       1,
       VRLERR_KESHCTRL_BUSIO,
       {},
       {T257("SendStartUCALoadingReq", "'SendMessage' could not be succeed!"),
        T257("LoadUCA", "'SendStartUCALoadingReq' could not be succeed!")}},
      {"second entry refused: the rest skipped, loading still finished",
       {.refused_index = 3, .entry_treturn = 5},
       0,
       VRLERR_KESHCTRL_BUSIO,
       {{1, 1}, {2, 1}, {3, 3}, {3, 3}, {1, 2}},
       {T257("SendAreaUCALoadingReq", "hdr.tReturn = 5"),
        T257("SendAreaLoading", "'SendAreaUCALoadingReq() = 0x20507004' could not be succeed!"),
        T257("LoadUCA", "'SendAreaLoading' could not be succeed!")}},
      {"area start refused, negative tReturn widened",
       {.area_start_treturn = -32768},
       0,
       VRLERR_KESHCTRL_BUSIO,
       {{1, 1}, {2, 1}, {1, 2}},
       {T257("SendAreaLoadingStartReq", "hdr.tReturn = ffff8000"),
        T257("SendAreaLoading", "'SendAreaLoadingStartReq() = 0x20507004' could not be succeed!"),
        T257("LoadUCA", "'SendAreaLoading' could not be succeed!")}},
      {"area finish not written",
       {},
       6,
       VRLERR_KESHCTRL_BUSIO,
       {{1, 1}, {2, 1}, {3, 3}, {3, 3}, {3, 3}, {1, 2}},
       {T257("SendAreaLoadingFinishReq", "'SendMessage' could not be succeed!"),
        T257("SendAreaLoading", "'SendAreaLoadingFinishReq() = 0x20507004' could not be succeed!"),
        T257("LoadUCA", "'SendAreaLoading' could not be succeed!")}},
      {"area finish refused: no finish sign awaited",
       {.area_finish_treturn = 2},
       0,
       VRLERR_KESHCTRL_BUSIO,
       kAll3,
       {T257("SendAreaLoadingFinishReq", "hdr.tReturn = 2"),
        T257("SendAreaLoading", "'SendAreaLoadingFinishReq() = 0x20507004' could not be succeed!"),
        T257("LoadUCA", "'SendAreaLoading' could not be succeed!")}},
      {"loading finish refused after a good area",
       {.finish_treturn = 9},
       0,
       VRLERR_KESHCTRL_BUSIO,
       kAll3,
       {T257("SendFinishUCALoadingReq", "hdr.tReturn = 9"),
        T257("LoadUCA", "'SendFinishUCALoadingReq' could not be succeed!")}},
      {"area failure wins over a failing loading finish",
       {.refused_index = 2, .entry_treturn = 1, .finish_treturn = 9},
       0,
       VRLERR_KESHCTRL_BUSIO,
       {{1, 1}, {2, 1}, {3, 3}, {1, 2}},
       {T257("SendAreaUCALoadingReq", "hdr.tReturn = 1"),
        T257("SendAreaLoading", "'SendAreaUCALoadingReq() = 0x20507004' could not be succeed!"),
        T257("LoadUCA", "'SendAreaLoading' could not be succeed!"),
        T257("SendFinishUCALoadingReq", "hdr.tReturn = 9"),
        T257("LoadUCA", "'SendFinishUCALoadingReq' could not be succeed!")}},
      {"finish sign: tReturn set, detail 0 is success",
       {.sign_treturn = 3, .sign_detail = 0},
       0,
       0,
       kAll3,
       {}},
      {"finish sign: common file",
       {.sign_treturn = -1, .sign_detail = 0xE720},
       0,
       VRLERR_KESHCTRL_ISCOMMONFILE,
       kAll3,
       {T257("RecvAreaLoadingFinishSign", "return value = VRLERR_KESHCTRL_ISCOMMONFILE."),
        T257("SendAreaLoading", "'RecvAreaLoadingFinishSign() = 0x2050700c' could not be succeed!"),
        T257("LoadUCA", "'SendAreaLoading' could not be succeed!")}},
      {"finish sign: other detail, both widened",
       {.sign_treturn = -2, .sign_detail = 0x8001},
       0,
       VRLERR_KESHCTRL_KESHONLD,
       kAll3,
       {T257("RecvAreaLoadingFinishSign",
             "return value = VRLERR_KESHCTRL_KESHONLD.(0xfffffffe, 0xffff8001!=e720)"),
        T257("SendAreaLoading", "'RecvAreaLoadingFinishSign() = 0x2050700e' could not be succeed!"),
        T257("LoadUCA", "'SendAreaLoading' could not be succeed!")}},
      {"finish sign: small detail",
       {.sign_treturn = 4, .sign_detail = 0x12},
       0,
       VRLERR_KESHCTRL_KESHONLD,
       kAll3,
       {T257("RecvAreaLoadingFinishSign",
             "return value = VRLERR_KESHCTRL_KESHONLD.(0x4, 0x12!=e720)"),
        T257("SendAreaLoading", "'RecvAreaLoadingFinishSign() = 0x2050700e' could not be succeed!"),
        T257("LoadUCA", "'SendAreaLoading' could not be succeed!")}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps entries, events and a pending write failure from reaching
    // the next one.
    Fixture f;
    ASSERT_TRUE(f.lumo.AddLoadEntry("E1"));
    ASSERT_TRUE(f.lumo.AddLoadEntry("E2"));
    ASSERT_TRUE(f.lumo.AddLoadEntry("E3"));
    if (c.fail_write) f.bus.FailWrite(c.fail_write);
    EXPECT_EQ(f.Run(c.station), c.want);
    EXPECT_EQ(f.Steps(), c.steps);
    // Compares the full list in order, from the failing step up through SendAreaLoading to
    // LoadUCA, so a missing, extra or reordered line fails.
    EXPECT_EQ(f.log.events(), c.events);
    for (const LogCall& call : f.log.reports()) {
      EXPECT_EQ(call.kind, LogCall::kEvent);  // the event log alone
      EXPECT_EQ(call.number, kEventOnline);
    }
  }
}

TEST(OnlineLoadUCA, WaitFailuresPassTheirCodeOn) {
  // A station that answers the area start with "not delivered" and then
  // stays silent: the area's wait code reaches LoadUCA; the loading finish
  // times out four times and its code is logged but loses to the area's.
  Fixture f;
  ASSERT_TRUE(f.lumo.AddLoadEntry("E1"));
  // Answers just the loading start and the area start. The loading finish gets no reply, which is
  // what makes its wait run out.
  f.bus.SetResponder([&](const Message& m, ScriptedBus& b) {
    uint8_t level = m[0x22], phase = m[0x23];
    if (level == 1 && phase == 1) {
      Bytes body(40, 0);
      PutU32LE(body.data(), kLoadId);
      b.QueueAnswer(LoadingAnswer(0x680, 0, body));
    } else if (level == 2 && phase == 1) {
      // Ends the area start's wait at once, so this step adds nothing to the waited time checked
      // at the end.
      b.QueueAnswer(RawMessage(0x680, 0, 1));
    }
  });
  ASSERT_TRUE(f.lumo.OpenAndIOCtrl());
  // The code comes back unchanged, not as kLoadNotDelivered, because it arose after the loading
  // start had been accepted.
  EXPECT_EQ(f.lumo.LoadUCA(3, 7), VRLERR_KESHCTRL_NODEST);
  f.lumo.Close();
  EXPECT_EQ(
      f.log.events(),
      (std::vector<std::string>{
          T257("SendAreaLoadingStartReq", "'WaitForReceiveMessage' could not be succeed!"),
          T257("SendAreaLoading", "'SendAreaLoadingStartReq() = 0x20507005' could not be succeed!"),
          T257("LoadUCA", "'SendAreaLoading' could not be succeed!"),
          T257("SendFinishUCALoadingReq", "'WaitForReceiveMessage' could not be succeed!"),
          T257("LoadUCA", "'SendFinishUCALoadingReq' could not be succeed!")}));
  // The fake clock shows four full waits, all of them from the loading finish.
  EXPECT_EQ(f.bus.WaitedMs(), 4u * kAnswerWaitMs);
}

// The area finish is accepted but the sign never matches 0x681, so the wait gives up and its code
// becomes the result.
TEST(OnlineLoadUCA, FinishSignLostInTheWait) {
  Fixture f;
  ASSERT_TRUE(f.lumo.AddLoadEntry("E1"));
  Station s;
  s.sign = 0x999;  // the station signs with a code nobody waits for
  EXPECT_EQ(f.Run(s), VRLERR_KESHCTRL_BUSIO);
  // The innermost step logs first, so the event at index 0 comes from the wait itself and not from
  // the levels above it.
  EXPECT_EQ(f.log.events()[0],
            T257("RecvAreaLoadingFinishSign", "'WaitForReceiveMessage' could not be succeed!"));
}

// The real bus with every wait cut to a few seconds: a test against it that
// goes wrong fails instead of sitting out 10-minute waits.
class CappedWaits final : public ForwardingBus {
 public:
  CappedWaits() : ForwardingBus(BusDriver::Default()) {}
  WaitResult WaitReadable(int32_t handle, uint32_t timeout_ms) override {
    // Shorter waits pass through unchanged and longer ones are cut: 600000 ms becomes 5000. The
    // cap applies to each call, so a step that waits several times can still take longer than 5
    // seconds.
    return inner().WaitReadable(handle, std::min<uint32_t>(timeout_ms, 5000));
  }
};

// Repeats the byte checks on the default bus driver with a station at the other end, in both modes
// and with one and three entries. Registration and delivery to listeners take part here, which the
// scripted bus does not show.
TEST(OnlineLoadUCA, ConversationOnTheSubstituteBus) {
  // Declared first so that it is destroyed after the stations and loaders that work in its
  // directory.
  TempDir dir;
  ::setenv("PYX_BUS_DIR", dir.Path("bus").c_str(), 1);
  for (const bool simulator : {false, true})
    for (const int entries : {1, 3}) {
      SCOPED_TRACE(std::string(simulator ? "simulator bus, " : "control bus, ") +
                   std::to_string(entries) + " entries");
      const char* device = simulator ? "/dev/zq00" : "/dev/mq00";
      const uint16_t code = simulator ? 0x600 : 0x680;
      // A station at domain 3, station 7 answering every request; the finish
      // sign goes to the bus's listeners, so only the registration (real
      // mode: 0x681; simulator mode: everything) brings it to the library.
      BusTestStation station(device, 3, 7,
                             [&](const BusTestStation::Request& r, BusTestStation::Reply& reply) {
                               const uint8_t* d = r.message.data() + 0x20;
                               Bytes body;
                               // Only the answer to the loading start carries a body, whose first
                               // four bytes are the load id. The other answers are a bare header.
                               if (d[2] == 1 && d[3] == 1) {
                                 body.assign(40, 0);
                                 PutU32LE(body.data(), kLoadId);
                               }
                               reply.Send(LoadingAnswer(code, 0, body));
                               // The area finish is answered first and the sign follows, the order
                               // in which the loader waits for them. Its code is one above the
                               // request code: 0x601 or 0x681.
                               if (d[2] == 2 && d[3] == 2)
                                 reply.SendToListeners(LoadingAnswer(code + 1, 0, Bytes(4, 0)));
                             });
      ASSERT_TRUE(station.ok());
      CappedWaits capped;
      LogRecorder log;
      CVRLKESHOnlineLoadUCA lumo(capped, log);
      lumo.SetDeviceName(device);
      // Holds N for the run: 3 with one entry and 5 with three.
      const uint16_t n = static_cast<uint16_t>(entries + 2);
      std::vector<Message> want = {Expected(1, code, RequestData(1, 1, 0, 0, 0, 40, 1, kStartBody)),
                                   Expected(2, code, RequestData(2, 1, n, 1, kLoadId, 0, 1, {}))};
      for (int i = 0; i < entries; ++i) {
        std::string name = "E" + std::to_string(i + 1);
        // With a single entry the index never reaches 1, so only the three-entry runs mix loading
        // and unloading.
        bool load = i != 1;  // the second entry unloads
        ASSERT_TRUE(load ? lumo.AddLoadEntry(name.c_str()) : lumo.AddUnLoadEntry(name.c_str()));
        // Sequence numbers count every message, so the two starts before the entries make the
        // first entry 3, while its index in the area is 2.
        want.push_back(Expected(static_cast<uint32_t>(3 + i), code,
                                RequestData(3, 3, n, static_cast<uint16_t>(2 + i), kLoadId, 32, 1,
                                            EntryBytes(load ? 0x04BA : 0x04C4, name))));
      }
      // The area finish carries n as both count and index. With three entries it is message 6,
      // numbered 5 of 5.
      want.push_back(Expected(static_cast<uint32_t>(3 + entries), code,
                              RequestData(2, 2, n, n, kLoadId, 0, 0, {})));
      // The last message, number 7 with three entries, returns to count and index 0.
      want.push_back(Expected(static_cast<uint32_t>(4 + entries), code,
                              RequestData(1, 2, 0, 0, kLoadId, 0, 0, {})));
      ASSERT_TRUE(lumo.OpenAndIOCtrl());
      EXPECT_EQ(lumo.LoadUCA(3, 7), 0u);
      lumo.Close();
      EXPECT_TRUE(log.reports().empty());
      std::vector<BusTestStation::Request> got = station.Requests();
      // The sizes must match before the loop indexes both lists.
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        // The wanted message is copied into Bytes because the station records requests in that
        // type.
        EXPECT_EQ(got[i].message, Bytes(want[i].begin(), want[i].end()));  // all 2060 bytes
      }
    }
  {
    SCOPED_TRACE("nobody at the destination: the bus's report ends it at once");
    // The stations of the loop above have been destroyed by now, and station 8 was never set up,
    // so nothing answers.
    CappedWaits capped;
    LogRecorder log;
    CVRLKESHOnlineLoadUCA lumo(capped, log);
    lumo.SetDeviceName("/dev/mq00");
    ASSERT_TRUE(lumo.AddLoadEntry("E1"));
    ASSERT_TRUE(lumo.OpenAndIOCtrl());
    // The start's undelivered report is turned into kLoadNotDelivered, so no area request or
    // loading finish follows.
    EXPECT_EQ(lumo.LoadUCA(3, 8), kLoadNotDelivered);
    lumo.Close();
  }
}

TEST(OnlineLoadUCA, ReopensAfterTheBusAdapterWasReset) {
  // The station resets this process's adapter when the loading start
  // arrives: the handle polls as lost, the object reopens and registers
  // again, and the answer, repeated to the listeners, reaches the new handle.
  TempDir dir;
  ::setenv("PYX_BUS_DIR", dir.Path("bus").c_str(), 1);
  // The reply does not look at the request, since this test sends nothing but a loading start.
  BusTestStation station("/dev/mq00", 3, 7,
                         [&](const BusTestStation::Request&, BusTestStation::Reply& reply) {
                           Bytes body(40, 0);
                           PutU32LE(body.data(), kLoadId);
                           // The reset has to come before the answer: this way the old handle is
                           // lost while the loader is still waiting, and only a handle opened
                           // afterwards can receive the reply.
                           reply.ResetHostAdapter();
                           reply.RepeatToListeners(LoadingAnswer(0x680, 0, body));
                         });
  ASSERT_TRUE(station.ok());
  CappedWaits capped;
  LogRecorder log;
  CVRLKESHOnlineLoadUCA lumo(capped, log);
  lumo.SetDeviceName("/dev/mq00");
  ASSERT_TRUE(lumo.OpenAndIOCtrl());
  // Calls the single step instead of LoadUCA, because the station would reset the adapter again on
  // each further request.
  EXPECT_EQ(lumo.SendStartUCALoadingReq(3, 7), 0u);
  EXPECT_EQ(lumo.load_id(), kLoadId);
  EXPECT_TRUE(lumo.is_open());
  // A reopening that succeeds leaves no trace in the log.
  EXPECT_TRUE(log.reports().empty());
  lumo.Close();
}

// Needs no open device: adding entries and naming the device only change the object's own lists.
TEST(LoadArea, EntriesAndCodeLists) {
  ScriptedBus bus;
  LogRecorder log;
  CVRLKESHOnlineLoadUCA lumo(bus, log);
  // No codes exist until a device name is set.
  EXPECT_TRUE(lumo.command_codes().empty());
  EXPECT_TRUE(lumo.AddLoadEntry("ABCDEFGHIJKLMNOP"));
  EXPECT_FALSE(lumo.AddLoadEntry("ABCDEFGHIJKLMNOPQ"));  // 17
  EXPECT_FALSE(lumo.AddUnLoadEntry("ABCDEFGHIJKLMNOPQ"));
  // An empty name is accepted and gives an entry whose name field is all zeros.
  EXPECT_TRUE(lumo.AddUnLoadEntry(""));
  // Two of the four calls were refused, and neither refusal left anything in the list.
  ASSERT_EQ(lumo.area_entries().size(), 2u);
  EXPECT_EQ(Bytes(lumo.area_entries()[0].bytes.begin(), lumo.area_entries()[0].bytes.end()),
            EntryBytes(0x04BA, "ABCDEFGHIJKLMNOP"));
  EXPECT_EQ(Bytes(lumo.area_entries()[1].bytes.begin(), lumo.area_entries()[1].bytes.end()),
            EntryBytes(0x04C4, ""));
  EXPECT_EQ(lumo.area_entries()[0].name(), "ABCDEFGHIJKLMNOP");
  EXPECT_TRUE(log.reports().empty());

  const struct {
    const char* device;
    std::vector<int16_t> codes;
  } kModes[] = {
      {"/DEV/ZQ00", {0x600, 0x601}}, {"/dev/mq00", {0x680, 0x681}}, {"/dev/other", {0x680, 0x681}}};
  for (const auto& m : kModes) {
    // Setting the simulator name first means codes left over from it would show up as extra
    // elements in the comparison below.
    lumo.SetDeviceName("/dev/zq00");
    lumo.SetDeviceName(m.device);  // the last call decides, two codes only
    EXPECT_EQ(lumo.command_codes(), m.codes) << m.device;
    // The name is kept exactly as given: "/DEV/ZQ00" selects the simulator codes but is not turned
    // into lower case.
    EXPECT_EQ(lumo.device_name(), m.device);
  }
}

}  // namespace
}  // namespace vrl::online
