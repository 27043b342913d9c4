#include "sim/http/http_events.h"

#include <gtest/gtest.h>

#include "wire/bus_message.h"
#include "platform/format.h"
#include "wire/mng_frame.h"
#include "sim/station/bus_trace.h"

namespace vrl::sim {
namespace {

// The trace text as the management service writes it (mng_service.cc).
std::string FrameTrace(const char* dir, uint32_t command, uint32_t ret) {
  mng::MngFrameHeader h;
  h.szSrcAddr = "127.0.0.11";
  h.u16SrcDomain = 1;
  h.u16SrcStation = 1;
  h.u32Command = command;
  h.u32Return = ret;
  h.u32ParamSize = 2;
  return "127.0.0.11:20184 <- 127.0.0.1:40000 " + std::string(dir) + " " + mng::DescribeHeader(h) +
         "\n    01 02\n";
}

std::string BusTrace(const char* dir, uint32_t peer) {
  bus::Message m{};
  bus::MessageHeader h;
  h.seqNo = 9;
  h.cmdCode = 0x0661;
  h.apwl = 2;
  h.dest = bus::MakeDest(1, 1);
  bus::EncodeHeader(h, m.data());
  return TraceBusMessage("/dev/mq00 PJT/FCS0101", dir, peer, 1, m.data(), m.size());
}

TEST(HttpEvents, ParsesWhatTheTracePrintersWrite) {
  TraceLine t;
  ASSERT_TRUE(ParseTraceLine(FrameTrace("rx", 0x101, 0), &t));
  EXPECT_EQ(t.channel, "mng");
  EXPECT_EQ(t.dir, "rx");
  EXPECT_EQ(t.where, "127.0.0.11:20184");
  EXPECT_EQ(t.peer, "127.0.0.1:40000");
  EXPECT_EQ(t.command, "0x101");
  ASSERT_GE(t.fields.size(), 5u);
  EXPECT_EQ(t.fields[0], (std::pair<std::string, std::string>{"cmd", "0x101"}));

  ASSERT_TRUE(ParseTraceLine(BusTrace("rx", 0x1a2b3c4d), &t));
  EXPECT_EQ(t.channel, "bus");
  EXPECT_EQ(t.where, "/dev/mq00");
  EXPECT_EQ(t.station, "PJT/FCS0101");
  EXPECT_EQ(t.peer, "node 0x1a2b3c4d");
  EXPECT_EQ(t.command, "0x0661");
  bool seq = false, bytes = false;
  for (const auto& [k, v] : t.fields) {
    seq |= k == "seqNo" && v == "9";
    bytes |= k == "bytes" && v == "2060";
  }
  EXPECT_TRUE(seq && bytes);

  uint8_t few[10] = {};
  ASSERT_TRUE(ParseTraceLine(TraceBusMessage("/dev/zq00 PJT/SIM0101", "tx", 0, 1, few, 10), &t));
  EXPECT_EQ(t.peer, "listeners");
  EXPECT_TRUE(t.command.empty());

  for (const char* junk : {"", "hello", "bus", "a <- b zz cmd=1", "bus x y rx from (kind"}) {
    EXPECT_FALSE(ParseTraceLine(junk, &t)) << junk;
  }
}

// The hex lines of a trace entry are what printf made of them before.
TEST(HttpEvents, HexLinesAsPrintfMadeThem) {
  uint8_t bytes[70];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 5);
  for (size_t n : {0, 1, 31, 32, 33, 64, 70}) {
    std::string want;
    for (size_t i = 0; i < n; i += 32) {
      want += "    ";
      for (size_t j = i; j < std::min(n, i + 32); ++j) want += Format("%02x ", bytes[j]);
      want.back() = '\n';
    }
    std::string got = "x";
    AppendHexLines(&got, bytes, n);
    EXPECT_EQ(got, "x" + want) << n;
  }
}

TEST(HttpEvents, JournalPairsAnswersCountsAndResumes) {
  EventHub hub(std::unordered_map<std::string, std::string>{{"127.0.0.11", "PJT/FCS0101"}});
  hub.OnTrace(FrameTrace("rx", 0x100, 0));
  hub.OnTrace(FrameTrace("tx", 0x100, 0));
  hub.OnTrace(FrameTrace("rx", 0x101, 0));
  hub.OnTrace(FrameTrace("tx", 0x101, 7));  // a failed answer
  hub.OnTrace(BusTrace("rx", 0x1a2b3c4d));
  hub.OnTrace("not a trace\n");

  std::vector<JournalEntry> j = hub.Journal("", 0, 100);
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].station, "PJT/FCS0101");
  EXPECT_EQ(j[0].answer["return"], "0x0");
  EXPECT_EQ(j[1].answer["return"], "0x7");
  EXPECT_TRUE(j[2].answer.is_null());  // no answer went out
  EXPECT_EQ(j[2].channel, "bus");
  EXPECT_EQ(hub.Journal("", j[1].seq, 100).size(), 1u);
  EXPECT_EQ(hub.Journal("PJT/OTHER", 0, 100).size(), 0u);
  EXPECT_EQ(hub.Journal("", 0, 1)[0].seq, j[2].seq);  // the last ones

  auto c = hub.CountersByStation().at("PJT/FCS0101");
  EXPECT_EQ((c.requests[{"mng", "0x100"}]), 1u);
  EXPECT_EQ((c.requests[{"bus", "0x0661"}]), 1u);
  EXPECT_EQ(c.failures["mng"], 1u);

  EXPECT_EQ(hub.last_id(), 5u);
  std::vector<HubEvent> after = hub.WaitAfter(3, 10, 0);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, 4u);
  EXPECT_EQ(after[1].type, "bus");
  EXPECT_TRUE(hub.WaitAfter(5, 10, 0).empty());
  hub.Shutdown();
  EXPECT_TRUE(hub.WaitAfter(0, 10, 60000).empty());  // returns at once
}

TEST(HttpEvents, KeepsTheLastEventsAndCutsLongTexts) {
  EventHub hub(std::unordered_map<std::string, std::string>{});
  const std::string big = FrameTrace("rx", 0x211, 0) + std::string(20000, 'x');
  for (size_t i = 0; i < EventHub::kMaxEvents + 10; ++i) hub.OnTrace(big);
  EXPECT_EQ(hub.oldest_id(), 11u);
  std::vector<HubEvent> e = hub.WaitAfter(0, 1, 0);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].id, 11u);
  EXPECT_LT(e[0].data.size(), EventHub::kMaxTraceText + 1000);
  EXPECT_NE(e[0].data.find("more characters"), std::string::npos);
}

}  // namespace
}  // namespace vrl::sim
