// The capture reader of keshctl decode --pcap over packets made here: TCP
// reassembly (segments split, out of order, sent twice, lost, cut by the
// capture's end), link types, the pairing and judging of exchanges, and the
// transfers put back together.
#include "cli/capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "VRLKESHCtrl.h"
#include "cli/decode_pcap.h"
#include "cli/sha256.h"
#include "wire/bytes.h"
#include "wire/file_requests.h"
#include "wire/mng_frame.h"
#include "wire/mng_params.h"
#include "wire/packet.h"

namespace vrl::cli::cap {
namespace {

// Builds link, IP and TCP headers by hand around management frames, feeds the packets to an
// Analyzer and checks the Analysis that Finish returns. Frame makes the bytes of one message, for
// either direction, and Conn turns them into segments while it tracks both sequence numbers. The
// order of calls on Conn is the capture order; SendAt lets the stream order differ from it. Packet
// numbers come from a counter shared by the connections of a test and reset before the next test.
// Sha256 supplies the expected digest for a transfer, so it is also checked by itself.
Bytes Frame(uint32_t command, const Bytes& param, uint32_t ret = 0, uint32_t no_reply = 0,
            uint32_t mark = mng::kMngMark) {
  mng::MngFrameHeader h =
      mng::RequestHeader("127.0.0.11", command, static_cast<uint32_t>(param.size()), no_reply);
  h.u32Return = ret;
  h.u32Mark = mark;
  Bytes out(mng::kMngHeaderSize);
  mng::EncodeHeader(h, out.data());
  out.insert(out.end(), param.begin(), param.end());
  return out;
}

// The status word takes the first four bytes, little-endian; the rest of the parameter stays zero.
Bytes StatusAnswer(uint16_t status, uint16_t key) {
  Bytes p(mng::kGetStatusParamSize, 0);
  PutU32LE(p.data(), mng::MakeStatusWord(status, key));
  return p;
}

// One connection's packets: client 127.0.0.1:40000, station 127.0.0.11 on
// `port`, Ethernet (or IPv6 in Linux cooked v2), sequence numbers kept.
class Conn {
 public:
  // next_ is indexed by the station flag: [0] is the client's next sequence number, [1] the
  // station's. The two start far apart, so mixing up the directions would show.
  explicit Conn(Analyzer* a, uint16_t port = mng::kMngPort, bool v6 = false,
                uint32_t client_isn = 1000, uint32_t station_isn = 777000)
      : a_(a), port_(port), v6_(v6), next_{client_isn, station_isn} {}

  // The two SYNs of a handshake. Each uses up one sequence number, so with the default start of
  // 1000 the client's first payload byte is 1001.
  void Open() {
    Send(false, {}, pkt::kTcpSyn);
    Send(true, {}, pkt::kTcpSyn);
  }
  // Sends bytes (whole, or cut in pieces of `piece`), returns their packets.
  void Send(bool station, const Bytes& data, uint8_t flags = 0, size_t piece = 0) {
    // Whole sends go here, and so must SYN and FIN: this branch alone counts the sequence number
    // such a flag takes. Empty data still makes a packet.
    if (data.empty() || piece == 0) {
      Packet(station, next_[station], data.data(), data.size(), flags);
      next_[station] +=
          static_cast<uint32_t>(data.size()) + ((flags & (pkt::kTcpSyn | pkt::kTcpFin)) ? 1 : 0);
      return;
    }
    // The last piece may be shorter: 110 bytes in pieces of 40 go out as 40, 40 and 30.
    for (size_t at = 0; at < data.size(); at += piece) {
      const size_t n = std::min(piece, data.size() - at);
      Packet(station, next_[station], data.data() + at, n, flags);
      next_[station] += static_cast<uint32_t>(n);
    }
  }
  // A segment at an explicit offset from the current sequence (for gaps,
  // reordering and repeats), without moving it.
  void SendAt(bool station, int32_t delta, const uint8_t* p, size_t n) {
    // The addition is modulo 2^32, so a negative delta reaches back before the current position. A
    // caller that goes on with Send afterwards must first call Skip, or the next bytes land on the
    // same sequence numbers.
    Packet(station, next_[station] + static_cast<uint32_t>(delta), p, n, 0);
  }
  // Moves the stream on without a packet, either past bytes already placed with SendAt or to leave
  // a hole that the capture never fills.
  void Skip(bool station, size_t n) { next_[station] += static_cast<uint32_t>(n); }
  void Close(bool station) { Send(station, {}, pkt::kTcpFin); }

  uint64_t packets() const { return number_; }

  static uint64_t number_;

 private:
  // Lays out link header, IP header, 20 bytes of TCP header and n payload bytes in one zeroed
  // buffer. Fields not set below stay zero, the checksums among them, so a reader that rejected
  // bad checksums would fail these tests. The buffer dies on return, so Add has to copy what it
  // keeps.
  void Packet(bool station, uint32_t seq, const uint8_t* p, size_t n, uint8_t flags) {
    Bytes b;
    const size_t ip = v6_ ? pkt::kIpv6HeaderSize : pkt::kIpv4MinHeaderSize;
    const size_t link = v6_ ? pkt::kSll2HeaderSize : pkt::kEthHeaderSize;
    b.assign(link + ip + pkt::kTcpMinHeaderSize + n, 0);
    uint8_t* l = b.data();
    uint8_t* i = l + link;
    if (v6_) {
      PutU16BE(l + pkt::sll2_off::u16Protocol, pkt::kEtherIpv6);
      i[0] = 0x60;
      // IPv6 counts the bytes after its own header, whereas the IPv4 total length below includes
      // the IP header. Both fields have 16 bits, so one IPv4 packet holds at most 65535 - 40 =
      // 65495 payload bytes.
      PutU16BE(i + pkt::ipv6_off::u16PayloadLength,
               static_cast<uint16_t>(pkt::kTcpMinHeaderSize + n));
      i[pkt::ipv6_off::u8NextHeader] = pkt::kProtoTcp;
      i[pkt::ipv6_off::src + 15] = station ? 11 : 1;
      i[pkt::ipv6_off::dst + 15] = station ? 1 : 11;
    } else {
      PutU16BE(l + pkt::eth_off::u16EtherType, pkt::kEtherIpv4);
      // Version 4 and a header of five 32-bit words, that is 20 bytes without options.
      i[0] = 0x45;
      PutU16BE(i + pkt::ipv4_off::u16TotalLength,
               static_cast<uint16_t>(ip + pkt::kTcpMinHeaderSize + n));
      i[pkt::ipv4_off::u8Protocol] = pkt::kProtoTcp;
      const uint8_t c[4] = {127, 0, 0, 1}, s[4] = {127, 0, 0, 11};
      std::memcpy(i + pkt::ipv4_off::src, station ? s : c, 4);
      std::memcpy(i + pkt::ipv4_off::dst, station ? c : s, 4);
    }
    uint8_t* t = i + ip;
    PutU16BE(t + pkt::tcp_off::u16SrcPort, station ? port_ : 40000);
    PutU16BE(t + pkt::tcp_off::u16DstPort, station ? 40000 : port_);
    PutU32BE(t + pkt::tcp_off::u32Seq, seq);
    // The upper four bits give the TCP header length in 32-bit words: 5 means 20 bytes, so the
    // payload starts right after the fixed header.
    t[pkt::tcp_off::u8DataOffset] = 5 << 4;
    t[pkt::tcp_off::u8Flags] = static_cast<uint8_t>(flags | pkt::kTcpAck);
    // The client's SYN goes without ACK and the station's with it, which is how the opening side
    // is told from the answering one in TCP.
    if ((flags & pkt::kTcpSyn) && !station) t[pkt::tcp_off::u8Flags] = pkt::kTcpSyn;
    // An empty Bytes may hand over a null pointer, which memcpy must not get even for a length of
    // zero.
    if (n) std::memcpy(t + pkt::kTcpMinHeaderSize, p, n);
    ++number_;
    // The time stamp is derived from the number, one millisecond per packet, so packet 5 is
    // stamped 5000 us and time rises with capture order.
    a_->Add(number_, static_cast<int64_t>(number_) * 1000,
            v6_ ? pkt::kLinkLinuxSll2 : pkt::kLinkEthernet, b.data(), b.size());
  }

  Analyzer* a_;
  uint16_t port_;
  bool v6_;
  uint32_t next_[2];
};
uint64_t Conn::number_ = 0;

// The counter is static and would otherwise carry on from the test before; resetting it makes
// numbering start at 1 in each test of this fixture.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { Conn::number_ = 0; }
};

TEST_F(CaptureTest, HeaderAndParameterInSeparateSegmentsOutOfOrderAndRepeated) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6, Linux cooked v2" : "IPv4, Ethernet");
    Analyzer a;
    Conn c(&a, mng::kMngPort, v6, 0xFFFFFF00u);  // the sequence numbers wrap inside
    c.Open();
    const Bytes req = Frame(mng::kCmdGetMngStatus, Bytes(18, 0));
    // The parameter is captured before the header, the header twice.
    c.SendAt(false, mng::kMngHeaderSize, req.data() + mng::kMngHeaderSize, 18);
    // Offset 0 is the place right after the SYN, so this fills the hole in front of the 18 bytes
    // already captured.
    c.SendAt(false, 0, req.data(), mng::kMngHeaderSize);
    c.SendAt(false, 0, req.data(), mng::kMngHeaderSize);
    // Steps over the 92 + 18 = 110 bytes placed above, so that the client's FIN follows the
    // request directly.
    c.Skip(false, req.size());
    // Pieces of 40 bytes spread the 92-byte header over three segments, the third of which also
    // holds the start of the parameter.
    c.Send(true, Frame(mng::kCmdGetMngStatus, StatusAnswer(4, 18)), 0, 40);
    c.Close(false);
    c.Close(true);
    Analysis r = a.Finish();
    ASSERT_EQ(r.connections.size(), 1u);
    EXPECT_EQ(r.connections[0].station.port, mng::kMngPort);
    ASSERT_EQ(r.exchanges.size(), 1u);
    const Exchange& x = r.exchanges[0];
    EXPECT_FALSE(x.failed || x.incomplete) << x.outcome;
    EXPECT_EQ(x.outcome, "done");
    ASSERT_TRUE(x.request && x.answer);
    EXPECT_TRUE(r.frames[*x.request].complete);
    EXPECT_EQ(r.frames[*x.answer].param, StatusAnswer(4, 18));
    // A hole filled later and a repeated segment leave nothing missing, so neither may be
    // reported.
    EXPECT_TRUE(r.breaks.empty());
    // Fields by name, as keshctl and the dissector show them.
    std::map<std::string, uint32_t> fields;
    for (const ShownField& f : FieldsOf(r.frames[*x.answer])) fields[f.def->key] = f.number;
    EXPECT_EQ(fields["status.mng"], 4u);
    EXPECT_EQ(fields["status.key_code"], 18u);
    EXPECT_EQ(fields["command"], mng::kCmdGetMngStatus);
  }
}

TEST_F(CaptureTest, ALostSegmentInsideADataBlockBreaksThatBlockOnly) {
  Analyzer a;
  Conn c(&a);
  c.Open();
  Bytes content(9000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
  // 9000 bytes need two blocks. The block count given is 1 because it is the index of the last
  // block, not the number of blocks.
  transfer::FileStart start{"MYUCA.DLL", 0x100, 9000, 1, 0};
  Bytes sp(transfer::kStartParamSize);
  transfer::EncodeFileStart(start, sp.data());
  c.Send(false, Frame(mng::kCmdFileStart, sp));
  c.Send(true, Frame(mng::kCmdFileStart, sp));
  for (uint32_t k = 0; k < 2; ++k) {
    Bytes dp(transfer::kDataParamSize);
    Bytes block(transfer::kBlockSize, 0);
    // The last block is shorter than kBlockSize, so the copy is limited to what is left; the rest
    // of the block stays zero.
    std::memcpy(block.data(), content.data() + k * transfer::kBlockSize,
                std::min<size_t>(transfer::kBlockSize, content.size() - k * transfer::kBlockSize));
    transfer::EncodeFileData({"MYUCA.DLL", 0x100, 9000, 1, k}, block.data(), dp.data());
    const Bytes f = Frame(mng::kCmdFileData, dp);
    if (k == 0) {
      // The second of its six segments is not captured.
      c.SendAt(false, 0, f.data(), 1448);
      // Everything from byte 2896 on goes out as one packet, so bytes 1448 to 2895 of the frame
      // are the hole that the break below must measure.
      c.SendAt(false, 2 * 1448, f.data() + 2 * 1448, f.size() - 2 * 1448);
      c.Skip(false, f.size());
    } else {
      c.Send(false, f, 0, 1448);
    }
    // The answer repeats the fields in front of the data and leaves the data out.
    c.Send(true,
           Frame(mng::kCmdFileData, Bytes(dp.begin(), dp.begin() + transfer::data_off::data)));
  }
  Analysis r = a.Finish();
  ASSERT_EQ(r.breaks.size(), 1u);
  EXPECT_EQ(r.breaks[0].bytes, 1448u);
  EXPECT_NE(r.breaks[0].what.find("end the frame it cut"), std::string::npos) << r.breaks[0].what;
  ASSERT_EQ(r.exchanges.size(), 3u);
  EXPECT_EQ(r.exchanges[0].outcome, "done");
  // The station did answer this block, but without a whole request the exchange is not judged as
  // done.
  EXPECT_NE(r.exchanges[1].outcome.find("the request is not in the capture whole"),
            std::string::npos);
  EXPECT_EQ(r.exchanges[2].outcome, "done");  // the next block, found again
  ASSERT_EQ(r.transfers.size(), 1u);
  // No finish request was sent and the first block has a hole, so the transfer cannot count as
  // whole.
  EXPECT_EQ(r.transfers[0].state, "unfinished");
  EXPECT_FALSE(r.transfers[0].whole);
}

TEST_F(CaptureTest, AfterBytesThatStartNoFrameTheNextHeaderIsFound) {
  Analyzer a;
  Conn c(&a);
  // No SYN: the capture starts inside a frame; then a gap takes a header.
  const Bytes status = Frame(mng::kCmdGetMngStatus, Bytes(18, 0));
  const Bytes set = Frame(mng::kCmdSetMngStatus, Bytes(22, 0));
  // These 80 bytes are the tail of a 110-byte frame. They are no header, so the connection is
  // taken for its port, not for its first bytes.
  c.Send(false, Bytes(status.begin() + 30, status.end()));
  c.Send(false, set);
  c.Skip(false, 50);
  // The 50 bytes before this lie in the gap, header start included; the 60 sent here have to be
  // skipped until the next header.
  c.Send(false, Bytes(status.begin() + 50, status.end()));
  c.Send(false, status);
  Analysis r = a.Finish();
  // In stream order: 80 bytes skipped, 50 bytes not captured, 60 bytes skipped. The gap and the
  // useless bytes behind it are separate entries.
  ASSERT_EQ(r.breaks.size(), 3u);
  EXPECT_EQ(r.breaks[0].bytes, status.size() - 30);
  EXPECT_NE(r.breaks[0].what.find("start no frame"), std::string::npos);
  EXPECT_NE(r.breaks[1].what.find("not captured"), std::string::npos);
  EXPECT_EQ(r.breaks[2].bytes, status.size() - 50);
  ASSERT_EQ(r.exchanges.size(), 2u);
  EXPECT_EQ(r.exchanges[0].command, mng::kCmdSetMngStatus);
  EXPECT_EQ(r.exchanges[1].command, mng::kCmdGetMngStatus);
  EXPECT_EQ(r.exchanges[1].outcome, "no answer in the capture");
  EXPECT_TRUE(r.exchanges[1].incomplete);
}

TEST_F(CaptureTest, HowAnAnswerEndsDecidesTheOutcome) {
  // outcome is a part of the expected sentence, not all of it. library_result and failed are
  // separate since a client that gives up fails without a library result.
  struct Case {
    const char* name;
    Bytes answer;  // what the station sends
    bool station_closes;
    bool client_closes;
    bool no_reply;
    uint32_t library_result;
    bool failed, incomplete;
    const char* outcome;
  };
  const Bytes status = StatusAnswer(4, 0);
  // Cutting after encoding leaves the parameter size in the header, so the frame announces bytes
  // that never follow.
  Bytes header_only = Frame(mng::kCmdGetMngStatus, status);
  header_only.resize(mng::kMngHeaderSize);
  // The first two cases send the same bytes and differ in the station's FIN alone. With it the
  // rest was never sent, which is a socket failure; without it nobody can tell, so the exchange is
  // incomplete and not failed. The cases from "wrong mark" on carry frames that are whole by their
  // own header but refused for their content.
  const Case cases[] = {
      {"closed after the header", header_only, true, false, false, VRLERR_KESHCTRL_SOCKET, true,
       false, "its sender closed the connection"},
      {"the capture ends", header_only, false, false, false, 0, false, true,
       "the answer is not in the capture whole"},
      {"no answer, the station closes",
       {},
       true,
       false,
       false,
       VRLERR_KESHCTRL_SOCKET,
       true,
       false,
       "the station closed the connection"},
      {"no answer, the client gives up",
       {},
       false,
       true,
       false,
       0,
       true,
       false,
       "the client closed the connection"},
      {"sent without waiting", {}, false, true, true, 0, false, false, "u32NoReply"},
      {"wrong mark", Frame(mng::kCmdGetMngStatus, status, 0, 0, 0x1234), true, false, false,
       VRLERR_KESHCTRL_INVALIDANSWER, true, false, "Invalid frame(header mark)."},
      {"another command", Frame(mng::kCmdSetMngStatus, Bytes(22, 0)), true, false, false,
       VRLERR_KESHCTRL_INVALIDANSWER, true, false, "Invalid frame(command id)."},
      {"short", Frame(mng::kCmdGetMngStatus, Bytes(17, 0)), true, false, false,
       VRLERR_KESHCTRL_INVALIDANSWER, true, false, "too short"},
      {"u32Return 1", Frame(mng::kCmdGetMngStatus, status, 1), true, false, false,
       VRLERR_KESHCTRL_INVALIDANSWER, true, false, "u32Return is not SUCCEED"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Analyzer a;
    Conn c(&a);
    c.Open();
    c.Send(false, Frame(mng::kCmdGetMngStatus, Bytes(18, 0), 0, k.no_reply ? 1 : 0));
    // An empty answer must send nothing at all; Send would still make a packet without payload.
    if (!k.answer.empty()) c.Send(true, k.answer);
    if (k.station_closes) c.Close(true);
    if (k.client_closes) c.Close(false);
    Analysis r = a.Finish();
    ASSERT_EQ(r.exchanges.size(), 1u);
    const Exchange& x = r.exchanges[0];
    EXPECT_EQ(x.library_result, k.library_result) << x.outcome;
    EXPECT_EQ(x.failed, k.failed) << x.outcome;
    EXPECT_EQ(x.incomplete, k.incomplete) << x.outcome;
    EXPECT_NE(x.outcome.find(k.outcome), std::string::npos) << x.outcome;
    // Only what the capture lacks is a break.
    EXPECT_EQ(r.breaks.size(), std::string(k.name) == "the capture ends" ? 1u : 0u);
  }
}

TEST_F(CaptureTest, TransfersAreReassembledAndCheckedAgainstTheirStart) {
  Analyzer a;
  Conn c(&a);
  c.Open();
  // One block of 7900 bytes and a second with the 100 left over. The fill pattern changes from one
  // run of 256 bytes to the next, so data put at a wrong offset alters the digest.
  Bytes content(7900 + 100);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i ^ (i >> 8));
  Bytes sp(transfer::kStartParamSize);
  transfer::EncodeFileStart({"SYS1.DAT", 0x102, 8000, 1, 0}, sp.data());
  c.Send(false, Frame(mng::kCmdFileStart, sp));
  c.Send(true, Frame(mng::kCmdFileStart, sp));
  for (uint32_t k : {0u, 1u, 1u}) {  // block 1 twice: out of sequence
    Bytes block(transfer::kBlockSize, 0);
    std::memcpy(block.data(), content.data() + k * 7900, k == 0 ? 7900 : 100);
    Bytes dp(transfer::kDataParamSize);
    transfer::EncodeFileData({"SYS1.DAT", 0x102, 8000, 1, k}, block.data(), dp.data());
    c.Send(false, Frame(mng::kCmdFileData, dp), 0, 1448);
    c.Send(true, Frame(mng::kCmdFileData, Bytes(dp.begin(), dp.begin() + 124)));
  }
  transfer::FileFinish fin;
  fin.name = "SYS1.DAT";
  fin.kind = 0x102;
  fin.size = 8000;
  fin.block_count = 1;
  Bytes fp(transfer::kFinishParamSize);
  transfer::EncodeFileFinish(fin, fp.data());
  c.Send(false, Frame(mng::kCmdFileFinish, fp));
  // The request went out before the result was set; the station's answer has the same fields plus
  // its refusal.
  fin.result = 0x5304;
  transfer::EncodeFileFinish(fin, fp.data());
  c.Send(true, Frame(mng::kCmdFileFinish, fp));
  Analysis r = a.Finish();
  ASSERT_EQ(r.transfers.size(), 1u);
  const Transfer& t = r.transfers[0];
  Sha256 want;
  want.Update(content.data(), content.size());
  // The digest matches only if the zero padding of block 1 is cut off and its second copy is not
  // appended.
  EXPECT_EQ(t.sha256, want.HexDigest());
  EXPECT_EQ(t.data_bytes, 8000u);
  EXPECT_EQ(t.blocks, 2u);
  EXPECT_EQ(t.out_of_order, 1u);
  EXPECT_EQ(t.state, "refused");  // the station's verdict on the finish
  EXPECT_EQ(t.finish_result, 0x5304u);
  const Exchange& last = r.exchanges.back();
  EXPECT_EQ(last.library_result, 0x5304u);
  EXPECT_NE(last.outcome.find("out-of-sequence"), std::string::npos) << last.outcome;
  bool noted = false;
  for (const auto& f : r.frames) {
    for (const auto& n : f.notes) noted |= n.find("block out of sequence") != std::string::npos;
  }
  EXPECT_TRUE(noted);
}

TEST_F(CaptureTest, OtherPortsLinksAndProtocols) {
  Analyzer a;
  {
    Conn mng_on_5000(&a, 5000);  // found by the header its client sends first
    mng_on_5000.Open();
    mng_on_5000.Send(false, Frame(mng::kCmdGetMngStatus, Bytes(18, 0)));
  }
  {
    Conn other(&a, 8080);  // not the protocol
    other.Open();
    // Five bytes that cannot begin a management header, on a port not in Options, so this
    // connection is counted in tcp_other.
    other.Send(false, Bytes{'G', 'E', 'T', ' ', '/'});
  }
  // Loopback of BSD systems and raw IP carry the same; UDP does not count.
  const Bytes req = Frame(mng::kCmdGetMngStatus, Bytes(18, 0));
  // Built by hand because Conn writes other link types. No SYN is sent for these connections.
  Bytes ip(pkt::kIpv4MinHeaderSize + pkt::kTcpMinHeaderSize);
  ip[0] = 0x45;
  PutU16BE(ip.data() + pkt::ipv4_off::u16TotalLength,
           static_cast<uint16_t>(ip.size() + req.size()));
  ip[pkt::ipv4_off::u8Protocol] = pkt::kProtoTcp;
  ip[pkt::ipv4_off::src] = ip[pkt::ipv4_off::dst] = 10;
  PutU16BE(ip.data() + 20 + pkt::tcp_off::u16DstPort, mng::kMngPort);
  PutU16BE(ip.data() + 20 + pkt::tcp_off::u16SrcPort, 1234);
  ip[20 + pkt::tcp_off::u8DataOffset] = 5 << 4;
  ip.insert(ip.end(), req.begin(), req.end());
  // The loopback link header is a four-byte address family in the capturing host's byte order; 2
  // is IPv4, here little-endian.
  Bytes null_link = {2, 0, 0, 0};
  null_link.insert(null_link.end(), ip.begin(), ip.end());
  a.Add(100, 100, pkt::kLinkNull, null_link.data(), null_link.size());
  // Without another source address this packet would belong to the same connection as the one
  // before, since ports and destination are equal.
  ip[pkt::ipv4_off::src] = 11;  // another connection
  a.Add(101, 101, pkt::kLinkRaw, ip.data(), ip.size());
  Bytes udp = ip;
  udp[pkt::ipv4_off::u8Protocol] = 17;
  a.Add(102, 102, pkt::kLinkRaw, udp.data(), udp.size());
  a.Add(103, 103, 9999, ip.data(), ip.size());  // a link this reader does not know
  Analysis r = a.Finish();
  // Port 5000, the loopback link and raw IP give one connection and one unanswered request each;
  // the UDP packet and the unknown link make up not_tcp.
  EXPECT_EQ(r.connections.size(), 3u);
  EXPECT_EQ(r.tcp_other, 1u);
  EXPECT_EQ(r.not_tcp, 2u);
  EXPECT_EQ(r.exchanges.size(), 3u);
}

TEST(Sha256, KnownDigests) {
  Sha256 empty;
  EXPECT_EQ(empty.HexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  abc.Update(reinterpret_cast<const uint8_t*>("abc"), 3);
  EXPECT_EQ(abc.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Fed in uneven pieces across the 64-byte blocks.
  std::string text(1000, 'a');
  Sha256 whole, pieces;
  whole.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Fifteen pieces of 63 bytes and a last one of 55; each full piece shifts the fill level of the
  // 64-byte block by one.
  for (size_t at = 0; at < text.size(); at += 63) {
    pieces.Update(reinterpret_cast<const uint8_t*>(text.data()) + at,
                  std::min<size_t>(63, text.size() - at));
  }
  EXPECT_EQ(whole.HexDigest(), pieces.HexDigest());
}

}  // namespace
}  // namespace vrl::cli::cap
