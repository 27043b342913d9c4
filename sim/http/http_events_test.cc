/*
 * Feeds hand-built trace records to an EventHub and checks every view it gives of them: the trace
 * text, the journal of requests paired with answers, the counts, and the numbered events for
 * streams. Small builders make stations, management frames and bus messages, and each record
 * points into the builder that made it, so the builder has to outlive the OnRecord call. Ids and
 * journal sequence numbers start at 1 in a fresh hub, so the expected numbers follow from the
 * order in which a test sends its records.
 */
#include "sim/http/http_events.h"

#include <gtest/gtest.h>

#include "platform/format.h"
#include "sim/station/bus_trace.h"
#include "wire/bus_message.h"
#include "wire/mng_frame.h"

namespace vrl::sim {
namespace {

// The project is left unset, so the expected ids below carry the default one, as in PJT/FCS0101.
// Tests compare stations by pointer, and the unique_ptr keeps those pointers stable when a test
// adds further stations to the vector.
std::vector<std::unique_ptr<SimStation>> Stations() {
  std::vector<std::unique_ptr<SimStation>> out;
  for (const char* name : {"FCS0101", "FCS0102"}) {
    StationConfig c;
    c.name = name;
    c.ip = "127.0.0.11";
    out.push_back(std::make_unique<SimStation>(c));
  }
  return out;
}

// A frame as the management service hands it over (mng_service.cc).
struct Frame {
  // The record points at this header and at param, so a copied Frame would still refer to the one
  // it was copied from. A temporary lives to the end of its full expression, long enough for
  // OnRecord(Frame(...).r).
  mng::MngFrameHeader h;
  std::vector<uint8_t> param;
  TraceRecord r;
  Frame(const SimStation* s, bool tx, uint32_t command, uint32_t ret, size_t n = 2,
        uint64_t connection = 1) {
    h.szSrcAddr = "127.0.0.11";
    h.u16SrcDomain = 1;
    h.u16SrcStation = 1;
    h.u32Command = command;
    h.u32Return = ret;
    h.u32ParamSize = static_cast<uint32_t>(n);
    // The parameter bytes count up from 1: n = 2 gives 01 02, and past 255 they wrap to 0.
    for (size_t i = 0; i < n; ++i) param.push_back(static_cast<uint8_t>(i + 1));
    r.channel = TraceRecord::Channel::kMng;
    r.tx = tx;
    r.station = s;
    r.connection = connection;
    r.local_ip = 0x7F00000B;
    r.local_port = 20184;
    r.peer_ip = 0x7F000001;
    r.peer_port = 40000;
    r.frame = &h;
    // Taken after param is filled, because push_back may move the bytes.
    r.data = param.data();
    // The size says how many bytes are at hand and the length how many there were; a test lowers
    // the size alone to play a record that was cut.
    r.size = r.length = n;
  }
};

// A bus message with a fixed header, for seqNo 9 and command 0x0661. An n below the header size
// makes a message too short to decode, although the buffer behind it is whole.
struct BusMessage {
  // Zeroed, so the bytes after the 0xAB set below show as 00 in the trace.
  bus::Message m{};
  TraceRecord r;
  BusMessage(const SimStation* s, bool tx, uint32_t peer, size_t n = bus::kMessageSize) {
    bus::MessageHeader h;
    h.seqNo = 9;
    h.cmdCode = 0x0661;
    h.apwl = 2;
    h.dest = bus::MakeDest(1, 1);
    bus::EncodeHeader(h, m.data());
    m[bus::kHeaderSize] = 0xAB;
    r.channel = TraceRecord::Channel::kBus;
    r.tx = tx;
    r.station = s;
    r.device = "/dev/mq00";
    r.bus_peer = peer;
    r.recv_kind = 1;
    r.data = m.data();
    r.size = r.length = n;
  }
};

TEST(TraceRecords, FormatAsTheTracePrintsThem) {
  auto st = Stations();
  Frame f(st[0].get(), false, 0x101, 0);
  EXPECT_EQ(FormatTrace(f.r),
            "127.0.0.11:20184 <- 127.0.0.1:40000 rx " + mng::DescribeHeader(f.h) + "\n    01 02\n");
  BusMessage b(st[0].get(), true, 0x1a2b3c4d);
  EXPECT_EQ(FormatTrace(b.r),
            "bus /dev/mq00 PJT/FCS0101 tx to node 0x1a2b3c4d (kind 1): seqNo 9 dest 1/1 cmdCode "
            "0x0661 apwl 2 p_sts 0x00 flags 0x00 word04 0 word0E 0x0000, 2060 bytes\n"
            "    ab 00 00 00\n");
  // Peer 0 prints as "listeners" rather than as a node number, and 10 bytes are too few for a
  // header.
  BusMessage few(st[0].get(), false, 0, 10);
  EXPECT_EQ(FormatTrace(few.r),
            "bus /dev/mq00 PJT/FCS0101 rx from listeners (kind 1): 10 bytes, shorter than a "
            "header\n");
  // Bytes a keeper cut are told, not shown.
  Frame big(st[0].get(), false, 0x211, 0, 100);
  // Of 100 bytes 3 are left, so the text must report 100 - 3 = 97 more.
  big.r.size = 3;
  EXPECT_NE(FormatTrace(big.r).find("    01 02 03\n    ... (97 more bytes)\n"), std::string::npos)
      << FormatTrace(big.r);
}

// The hex lines of a trace entry are what printf made of them before.
TEST(HttpEvents, HexLinesAsPrintfMadeThem) {
  uint8_t bytes[70];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 5);
  // The sizes sit on both sides of the 32-byte line: 0 gives no line, 32 one full line, 33 a
  // second line with one byte, 70 two full lines and one of 6.
  for (size_t n : {0, 1, 31, 32, 33, 64, 70}) {
    std::string want;
    for (size_t i = 0; i < n; i += 32) {
      want += "    ";
      for (size_t j = i; j < std::min(n, i + 32); ++j) want += Format("%02x ", bytes[j]);
      // The space after the line's last byte turns into the line break, so no line ends in a
      // blank.
      want.back() = '\n';
    }
    // The leading x shows that the lines are appended and that what the string held stays.
    std::string got = "x";
    AppendHexLines(&got, bytes, n);
    EXPECT_EQ(got, "x" + want) << n;
  }
}

// Five records make three entries: the first two pair up as entry 1, the next two as entry 2, and
// the bus request stays alone as entry 3.
TEST(HttpEvents, JournalPairsAnswersCountsAndPages) {
  auto st = Stations();
  EventHub hub(st);
  hub.OnRecord(Frame(st[0].get(), false, 0x100, 0).r);
  hub.OnRecord(Frame(st[0].get(), true, 0x100, 0).r);
  hub.OnRecord(Frame(st[1].get(), false, 0x101, 0, 2, 2).r);
  hub.OnRecord(Frame(st[1].get(), true, 0x101, 7, 2, 2).r);  // a failed answer
  hub.OnRecord(BusMessage(st[0].get(), false, 0x1a2b3c4d).r);

  // A null station asks for the entries of all stations.
  nlohmann::json j = hub.JournalTail(nullptr, 100);
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["station"], "PJT/FCS0101");
  EXPECT_EQ(j[0]["peer"], "127.0.0.1:40000");
  EXPECT_EQ(j[0]["command"], "0x100");
  EXPECT_EQ(j[0]["request"]["cmd"], "0x100");
  EXPECT_EQ(j[0]["answer"]["return"], "0x0");
  EXPECT_EQ(j[1]["station"], "PJT/FCS0102");
  EXPECT_EQ(j[1]["answer"]["return"], "0x7");
  EXPECT_TRUE(j[2]["answer"].is_null());  // no answer went out
  EXPECT_EQ(j[2]["channel"], "bus");
  EXPECT_EQ(j[2]["command"], "0x0661");
  EXPECT_EQ(j[2]["peer"], "node 0x1a2b3c4d");
  EXPECT_EQ(j[2]["request"]["seqNo"], "9");
  EXPECT_EQ(j[2]["request"]["bytes"], "2060");
  EXPECT_EQ(hub.JournalTail(st[1].get(), 100).size(), 1u);

  // Windows: the last `limit` above `since` and below `before`, and where the rest is.
  const struct {
    const SimStation* station;
    // A `before` of 0 sets no upper bound. `older` is 0 when nothing is left below the window,
    // otherwise the window's first number, ready to be the next `before`: with limit 2 of three
    // entries the window is 2 to 3, entry 1 remains, and older is 2.
    uint64_t since, before, limit;
    uint64_t first, last, count, older;
  } kWindows[] = {
      {nullptr, 0, 0, 100, 1, 3, 3, 0},   {nullptr, 0, 0, 2, 2, 3, 2, 2},
      {nullptr, 0, 2, 2, 1, 1, 1, 0},     {nullptr, 1, 0, 100, 2, 3, 2, 0},
      {st[0].get(), 0, 0, 1, 3, 3, 1, 3}, {st[1].get(), 2, 0, 10, 0, 0, 0, 0},
  };
  for (const auto& w : kWindows) {
    EventHub::Window got = hub.JournalWindow(w.station, w.since, w.before, w.limit);
    EXPECT_EQ(got.first, w.first) << w.since << " " << w.before << " " << w.limit;
    EXPECT_EQ(got.last, w.last);
    EXPECT_EQ(got.count, w.count);
    EXPECT_EQ(got.older, w.older);
  }
  // Written a few at a time, the station's entries only.
  std::string text;
  // Carried from call to call, so that the pieces join into one valid JSON array.
  bool comma = false;
  uint64_t from = 1;
  // One entry at most: entry 1 is written and `from` moves to 2. The next call passes over entry
  // 2, which is the other station's, writes entry 3 and leaves `from` at 4, past the end.
  EXPECT_EQ(hub.JournalJson(st[0].get(), &from, 3, 1, &comma, &text), 1u);
  EXPECT_EQ(from, 2u);
  hub.JournalJson(st[0].get(), &from, 3, 10, &comma, &text);
  EXPECT_EQ(from, 4u);
  nlohmann::json both = nlohmann::json::parse("[" + text + "]");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1]["seq"], 3);

  EventHub::StationCounts c = hub.CountsOf(st[0].get());
  ASSERT_EQ(c.commands.size(), 2u);
  EXPECT_EQ(c.commands[0].command, 0x100u);
  EXPECT_EQ(c.commands[1].channel, TraceRecord::Channel::kBus);
  EXPECT_EQ(hub.CountsOf(st[1].get()).failed_mng, 1u);
  EventHub::Totals t = hub.totals();
  EXPECT_EQ(t.mng_requests, 2u);
  EXPECT_EQ(t.bus_requests, 1u);
  EXPECT_EQ(t.failed_answers, 1u);
  EXPECT_EQ(t.journal_entries, 3u);

  // Events are counted per record, not per pair, hence 5 here against 3 journal entries.
  EXPECT_EQ(hub.last_id(), 5u);
  std::vector<EventHub::Event> after = hub.EventsAfter(3, 10);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, 4u);
  EXPECT_EQ(after[1].type, "bus");
  nlohmann::json e = nlohmann::json::parse(after[0].data);
  EXPECT_EQ(e["dir"], "tx");
  EXPECT_EQ(e["where"], "127.0.0.11:20184");
  EXPECT_EQ(e["fields"]["return"], "0x7");
  EXPECT_EQ(e["text"], FormatTrace(Frame(st[1].get(), true, 0x101, 7, 2, 2).r));
  EXPECT_TRUE(hub.EventsAfter(5, 10).empty());
}

TEST(HttpEvents, KeepsTheLastEventsAndBoundedBytes) {
  auto st = Stations();
  EventHub hub(st);
  int wakes = 0;
  hub.SetWake([&] { ++wakes; });
  hub.OnRecord(Frame(st[0].get(), false, 0x100, 0).r);
  EXPECT_EQ(wakes, 0);  // nobody waits: nobody is woken
  // A wake is given once after waiting is set; the second record below finds it already spent.
  hub.SetWaiting(true);
  hub.OnRecord(Frame(st[0].get(), false, 0x100, 0).r);
  hub.OnRecord(Frame(st[0].get(), false, 0x100, 0).r);
  EXPECT_EQ(wakes, 1);  // once per wait

  for (size_t i = 0; i < EventHub::kMaxEvents + 10; ++i) {
    hub.OnRecord(Frame(st[0].get(), false, 0x211, 0, 7900, i + 10).r);
  }
  // Three records came before the loop, so kMaxEvents + 13 were sent in all. The ring holds the
  // last kMaxEvents of them, which begin at id 13 + 1 = 14, while the journal total still counts
  // those that dropped out.
  EXPECT_EQ(hub.oldest_id(), 14u);
  EXPECT_EQ(hub.totals().journal_entries, EventHub::kMaxEvents + 13);
  // The newest keep their first kKeptBytes; the oldest lost theirs to the ring.
  nlohmann::json newest = nlohmann::json::parse(hub.EventsAfter(hub.last_id() - 1, 1)[0].data);
  const std::string text = newest["text"];
  EXPECT_NE(text.find(Format("... (%zu more bytes)", 7900 - EventHub::kKeptBytes)),
            std::string::npos);
  // A full hex line is 4 blanks and 32 times 3 characters, 100 for 32 bytes. Four characters a
  // byte would be 128, which leaves room for the header line.
  EXPECT_LT(text.size(), 4 * EventHub::kKeptBytes);
  nlohmann::json oldest = nlohmann::json::parse(hub.EventsAfter(0, 1)[0].data);
  EXPECT_EQ(oldest["id"], 14);
  // The oldest event still in the ring keeps its header and its true length but no parameter
  // bytes, so all 7900 are told as missing.
  EXPECT_NE(oldest["text"].get<std::string>().find("... (7900 more bytes)"), std::string::npos);

  hub.Shutdown();
  EXPECT_TRUE(hub.shut_down());
}

// A stream's events are written without a JSON tree: each must be the text
// the JSON library makes of it (keys sorted, its escapes), whatever the
// record holds, quotes, control bytes and non-ASCII names included.
TEST(HttpEvents, EventTextIsWhatTheJsonLibraryWrites) {
  auto st = Stations();
  StationConfig odd;
  odd.project = "P\"J\\T";
  odd.name = "\x83\x65ST\x01";  // code page 932 bytes, not UTF-8, and a control byte
  odd.ip = "127.0.0.12";
  st.push_back(std::make_unique<SimStation>(odd));
  StationConfig escaped;  // plain ASCII, but every byte JSON escapes
  escaped.project = "Q\"\\\b\f\n\r\t";
  escaped.name = "N\x01\x1f\x7f";
  escaped.ip = "127.0.0.13";
  st.push_back(std::make_unique<SimStation>(escaped));
  EventHub hub(st);
  Frame frame(st[0].get(), true, 0x100, 7, 18);
  // The record points at this header, so the change reaches the hub as long as it is made before
  // OnRecord.
  frame.h.szDstAddr = "dst\"\t";
  hub.OnRecord(frame.r);
  hub.OnRecord(Frame(st[2].get(), false, 0x211, 0, 300).r);
  hub.OnRecord(BusMessage(st[1].get(), false, 0x0101).r);
  hub.OnRecord(BusMessage(st[1].get(), true, 0x0101, 10).r);  // shorter than a header
  hub.OnRecord(Frame(st[3].get(), false, 0x100, 0).r);
  const auto events = hub.EventsAfter(0, 10);
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) {
    const nlohmann::json j = nlohmann::json::parse(e.data);
    // Parsing the text and dumping it again must give the same bytes, which catches a wrong key
    // order, spacing or escape as well as broken JSON.
    EXPECT_EQ(e.data, DumpJson(j));
    EXPECT_FALSE(j["fields"].empty()) << e.data;
  }
  // The fields as the journal's tree writes them, for each kind of header.
  KeptHeader mng_header;
  mng_header.frame = KeptFrameHeader::Of(frame.h);
  KeptHeader bus_header;
  bus_header.channel = TraceRecord::Channel::kBus;
  bus_header.bus_decoded = true;
  bus_header.bus.seqNo = 3;
  bus_header.bus.cmdCode = 0x0661;
  bus_header.bus.p_sts = 1;
  bus_header.recv_kind = 2;
  bus_header.length = 2060;
  // The bus values stay set while the decoded flag is off, so both writers must go by the flag in
  // the same way.
  KeptHeader short_header = bus_header;
  short_header.bus_decoded = false;
  for (const KeptHeader& h : {mng_header, bus_header, short_header}) {
    std::string fields;
    EventHub::AppendFields(&fields, h);
    EXPECT_EQ(fields, DumpJson(EventHub::Fields(h)));
  }
  // The name that is not UTF-8 comes out as the library replaces it.
  const std::string id = odd.project + "/" + odd.name;
  // Event 1 came from the third station, the one with the odd name.
  EXPECT_NE(events[1].data.find("\"station\":" + DumpJson(nlohmann::json(id))), std::string::npos);
}

}  // namespace
}  // namespace vrl::sim
