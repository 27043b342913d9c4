/*
 * Builds packets from the inside out, TCP first, then IP, then the link header, and checks what
 * the decoder makes of them. The helpers leave checksums and other fields the decoder does not
 * read at zero. Several cases depend on exact header sizes, so a change to a helper's layout also
 * moves the cut points and expected lengths below.
 */
#include "wire/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "wire/bytes.h"

namespace vrl::pkt {
namespace {

using B = std::vector<uint8_t>;

B Tcp(uint16_t sport, uint16_t dport, uint32_t seq, uint8_t flags, const B& payload) {
  B t(kTcpMinHeaderSize + payload.size(), 0);
  std::copy(payload.begin(), payload.end(), t.begin() + kTcpMinHeaderSize);
  PutU16BE(t.data() + tcp_off::u16SrcPort, sport);
  PutU16BE(t.data() + tcp_off::u16DstPort, dport);
  PutU32BE(t.data() + tcp_off::u32Seq, seq);
  // Five 32-bit words: a 20-byte header without options, so the payload starts right behind it.
  t[tcp_off::u8DataOffset] = 5 << 4;
  t[tcp_off::u8Flags] = flags;
  return t;
}

B Ipv4(const B& tcp, uint8_t proto = kProtoTcp, uint16_t frag = 0) {
  B ip(kIpv4MinHeaderSize + tcp.size(), 0);
  std::copy(tcp.begin(), tcp.end(), ip.begin() + kIpv4MinHeaderSize);
  // Version 4 and a header of 5 words, 20 bytes.
  ip[0] = 0x45;
  PutU16BE(ip.data() + ipv4_off::u16TotalLength, static_cast<uint16_t>(ip.size()));
  PutU16BE(ip.data() + ipv4_off::u16FlagsFragment, frag);
  ip[ipv4_off::u8Protocol] = proto;
  ip[ipv4_off::src] = 127;
  ip[ipv4_off::src + 3] = 1;
  ip[ipv4_off::dst] = 127;
  ip[ipv4_off::dst + 3] = 11;
  return ip;
}

B Ether(const B& ip, uint16_t type = kEtherIpv4, bool vlan = false) {
  // Both hardware addresses stay zero. The type is appended later so that a tag can go in front of
  // it.
  B e(12, 0);
  if (vlan) {
    e.push_back(kEtherVlan >> 8);
    e.push_back(kEtherVlan & 0xFF);
    e.push_back(0);
    e.push_back(5);
  }
  e.push_back(static_cast<uint8_t>(type >> 8));
  e.push_back(static_cast<uint8_t>(type));
  e.insert(e.end(), ip.begin(), ip.end());
  return e;
}

TEST(Packet, TcpOverEthernetVlanAndPadding) {
  B frame = Ether(Ipv4(Tcp(40000, 20184, 7, kTcpAck, {1, 2, 3})), kEtherIpv4, true);
  frame.insert(frame.end(), 6, 0xEE);  // link padding: not payload
  TcpSegment s;
  ASSERT_EQ(DecodeTcpPacket(kLinkEthernet, frame.data(), frame.size(), &s), PacketKind::kTcp);
  EXPECT_EQ(s.src.ToString(), "127.0.0.1:40000");
  EXPECT_EQ(s.dst.ToString(), "127.0.0.11:20184");
  EXPECT_EQ(s.seq, 7u);
  EXPECT_EQ(s.payload_len, 3u);
  EXPECT_EQ(s.payload_sent, 3u);
  EXPECT_EQ(s.payload[2], 3);
  // Cut by the snapshot length: fewer bytes captured than sent.
  ASSERT_EQ(DecodeTcpPacket(kLinkEthernet, frame.data(), 18 + 20 + 20 + 1, &s), PacketKind::kTcp);
  // The cut keeps 18 bytes of tagged Ethernet, 20 of IP, 20 of TCP and one of payload. The IP
  // total of 43 still says that three were sent.
  EXPECT_EQ(s.payload_len, 1u);
  EXPECT_EQ(s.payload_sent, 3u);
}

TEST(Packet, Ipv6WithAnExtensionHeaderInLinuxCookedV2) {
  B ip(kIpv6HeaderSize, 0);
  ip[0] = 0x60;
  const B tcp = Tcp(1, 2, 3, kTcpSyn, {});
  // The first byte names TCP as the next header; the length byte 0 stands for 8 bytes in all.
  B ext = {kProtoTcp, 0, 0, 0, 0, 0, 0, 0};  // hop-by-hop, 8 bytes
  // The payload length includes the extension header: 8 + 20 = 28.
  PutU16BE(ip.data() + ipv6_off::u16PayloadLength, static_cast<uint16_t>(ext.size() + tcp.size()));
  ip[ipv6_off::u8NextHeader] = kIpv6HopByHop;
  ip[ipv6_off::src + 15] = 1;
  ip[ipv6_off::dst] = 0xfe;
  ip[ipv6_off::dst + 1] = 0x80;
  ip[ipv6_off::dst + 13] = 1;
  ip[ipv6_off::dst + 15] = 2;
  ip.insert(ip.end(), ext.begin(), ext.end());
  ip.insert(ip.end(), tcp.begin(), tcp.end());
  B sll(kSll2HeaderSize, 0);
  PutU16BE(sll.data() + sll2_off::u16Protocol, kEtherIpv6);
  sll.insert(sll.end(), ip.begin(), ip.end());
  TcpSegment s;
  ASSERT_EQ(DecodeTcpPacket(kLinkLinuxSll2, sll.data(), sll.size(), &s), PacketKind::kTcp);
  EXPECT_EQ(s.src.ToString(), "[::1]:1");
  // Groups 1 to 5 are zero and collapse to "::", leaving fe80 in front and 1 and 2 behind.
  EXPECT_EQ(s.dst.Address(), "fe80::1:2");
  EXPECT_EQ(s.flags, kTcpSyn);
}

TEST(Packet, WhatIsNotATcpSegment) {
  const B tcp = Tcp(1, 2, 3, 0, {9});
  TcpSegment s;
  // Protocol 17 is UDP. The temporary behind data() lives until the full expression ends, so the
  // pointer is valid during the call.
  EXPECT_EQ(DecodeTcpPacket(kLinkRaw, Ipv4(tcp, 17).data(), Ipv4(tcp, 17).size(), &s),
            PacketKind::kOther);
  const B frag = Ipv4(tcp, kProtoTcp, kIpv4MoreFragments);
  EXPECT_EQ(DecodeTcpPacket(kLinkIpv4, frag.data(), frag.size(), &s), PacketKind::kFragment);
  const B ip = Ipv4(tcp);
  // Tries each cut from 0 to 39 bytes. The empty one stops at the raw link check, those below 20
  // in the IPv4 header, and the rest in the TCP header.
  for (size_t n = 0; n < kIpv4MinHeaderSize + kTcpMinHeaderSize; ++n) {
    EXPECT_EQ(DecodeTcpPacket(kLinkRaw, ip.data(), n, &s), PacketKind::kTruncated) << n;
  }
  EXPECT_EQ(DecodeTcpPacket(12345, ip.data(), ip.size(), &s), PacketKind::kUnknownLink);
  // Loopback of other systems: the family in either byte order.
  for (B family : {B{2, 0, 0, 0}, B{0, 0, 0, 2}}) {
    // The first family is little-endian and needs the decoder's second read; the other is accepted
    // as big-endian at once.
    family.insert(family.end(), ip.begin(), ip.end());
    EXPECT_EQ(DecodeTcpPacket(kLinkNull, family.data(), family.size(), &s), PacketKind::kTcp);
  }
}

}  // namespace
}  // namespace vrl::pkt
