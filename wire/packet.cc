/*
 * Peels a captured packet layer by layer, from the link header through IPv4 or IPv6 to TCP, and
 * reports either a segment or the reason there is none. Each step hands the next a pointer and the
 * count of captured bytes left; the IP steps add the length the sender declared, so a payload cut
 * by the snapshot differs from a short one. The payload pointer refers to the caller's buffer and
 * is valid only as long as that is. With a result other than kTcp, the segment may be partly
 * filled or still hold old values.
 */
#include "wire/packet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wire/bytes.h"

namespace vrl::pkt {

// All 16 address bytes count, for IPv4 too, so the 12 unused ones must match; the decoders zero
// both endpoints before copying an address in.
bool Endpoint::operator==(const Endpoint& o) const {
  return v6 == o.v6 && port == o.port && std::memcmp(addr, o.addr, sizeof addr) == 0;
}

// IPv4 sorts before IPv6, then address bytes decide, then the port. This agrees with ==, so
// endpoints can be keys of ordered containers.
bool Endpoint::operator<(const Endpoint& o) const {
  if (v6 != o.v6) return !v6;
  if (int c = std::memcmp(addr, o.addr, sizeof addr)) return c < 0;
  return port < o.port;
}

std::string Endpoint::Address() const {
  char buf[48];
  if (!v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
    return buf;
  }
  // The shortest form: the longest run of zero groups (two or more) as "::".
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = GetU16BE(addr + 2 * i);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is printed as 0.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's ++i steps over the run's last group: for ::1 the run of 7 moves i from 0 to 6,
      // then on to 7.
      i += best_len - 1;
      continue;
    }
    // No colon at the start or right after "::", which already separates the groups.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::string Endpoint::ToString() const {
  return (v6 ? "[" + Address() + "]" : Address()) + ":" + std::to_string(port);
}

namespace {

// n is the captured byte count from the TCP header on, sent the count the IP length declares; sent
// is the larger when the snapshot cut the packet.
PacketKind DecodeTcp(const uint8_t* p, size_t n, size_t sent, TcpSegment* out) {
  if (n < kTcpMinHeaderSize) return PacketKind::kTruncated;
  // The high nibble counts 32-bit words: 5 means 20 bytes, 15 the maximum of 60.
  const size_t header = static_cast<size_t>(p[tcp_off::u8DataOffset] >> 4) * 4;
  if (header < kTcpMinHeaderSize || header > n) return PacketKind::kTruncated;
  if (sent < header) return PacketKind::kTruncated;  // the IP length leaves no room for it
  out->src.port = GetU16BE(p + tcp_off::u16SrcPort);
  out->dst.port = GetU16BE(p + tcp_off::u16DstPort);
  out->seq = GetU32BE(p + tcp_off::u32Seq);
  out->ack = GetU32BE(p + tcp_off::u32Ack);
  out->flags = p[tcp_off::u8Flags];
  out->payload = p + header;
  out->payload_sent = sent - header;
  out->payload_len = std::min(n - header, out->payload_sent);
  return PacketKind::kTcp;
}

PacketKind DecodeIpv4(const uint8_t* p, size_t n, TcpSegment* out) {
  if (n < kIpv4MinHeaderSize) return PacketKind::kTruncated;
  if ((p[ipv4_off::u8VersionIhl] >> 4) != 4) return PacketKind::kOther;
  const size_t ihl = static_cast<size_t>(p[ipv4_off::u8VersionIhl] & 0x0F) * 4;
  const size_t total = GetU16BE(p + ipv4_off::u16TotalLength);
  // total < ihl must be refused here, or the unsigned total - ihl below would wrap to a huge
  // length.
  if (ihl < kIpv4MinHeaderSize || ihl > n || total < ihl) return PacketKind::kTruncated;
  const uint16_t frag = GetU16BE(p + ipv4_off::u16FlagsFragment);
  // A first fragment has the more-fragments bit and later ones an offset, so both are tested. The
  // don't-fragment bit, 0x4000, is in neither mask.
  if ((frag & kIpv4MoreFragments) || (frag & kIpv4FragmentOffsetMask)) return PacketKind::kFragment;
  if (p[ipv4_off::u8Protocol] != kProtoTcp) return PacketKind::kOther;
  out->src = {};
  out->dst = {};
  std::memcpy(out->src.addr, p + ipv4_off::src, 4);
  std::memcpy(out->dst.addr, p + ipv4_off::dst, 4);
  // Link padding beyond the IP length is not payload.
  const size_t have = std::min(n, total);
  return DecodeTcp(p + ihl, have - ihl, total - ihl, out);
}

PacketKind DecodeIpv6(const uint8_t* p, size_t n, TcpSegment* out) {
  if (n < kIpv6HeaderSize) return PacketKind::kTruncated;
  if ((p[0] >> 4) != 6) return PacketKind::kOther;
  // Unlike IPv4's total length, this field leaves out the fixed 40-byte header, so it is added.
  size_t sent = kIpv6HeaderSize + GetU16BE(p + ipv6_off::u16PayloadLength);
  size_t have = std::min(n, sent);
  uint8_t next = p[ipv6_off::u8NextHeader];
  size_t at = kIpv6HeaderSize;
  // A bounded walk: each extension header is at least 8 bytes.
  for (int hops = 0; hops < 16; ++hops) {
    if (next == kIpv6Fragment) return PacketKind::kFragment;
    if (next != kIpv6HopByHop && next != kIpv6Routing && next != kIpv6DestOptions) break;
    // at never exceeds have: both start at 40 or more, and each step is checked against have - at,
    // so that subtraction cannot wrap.
    if (at + 2 > have) return PacketKind::kTruncated;
    // A length byte of 0 means 8 bytes, 1 means 16.
    const size_t len = (static_cast<size_t>(p[at + 1]) + 1) * 8;
    next = p[at];
    if (len > have - at) return PacketKind::kTruncated;
    at += len;
  }
  if (next != kProtoTcp) return PacketKind::kOther;
  out->src = {};
  out->dst = {};
  out->src.v6 = out->dst.v6 = true;
  std::memcpy(out->src.addr, p + ipv6_off::src, 16);
  std::memcpy(out->dst.addr, p + ipv6_off::dst, 16);
  return DecodeTcp(p + at, have - at, sent - at, out);
}

PacketKind DecodeByEtherType(uint16_t type, const uint8_t* p, size_t n, TcpSegment* out) {
  if (type == kEtherIpv4) return DecodeIpv4(p, n, out);
  if (type == kEtherIpv6) return DecodeIpv6(p, n, out);
  return PacketKind::kOther;
}

PacketKind DecodeByFamily(uint32_t family, const uint8_t* p, size_t n, TcpSegment* out) {
  if (family == kNullFamilyInet) return DecodeIpv4(p, n, out);
  for (uint32_t f : kNullFamiliesInet6) {
    if (family == f) return DecodeIpv6(p, n, out);
  }
  return PacketKind::kOther;
}

}  // namespace

PacketKind DecodeTcpPacket(uint32_t link_type, const uint8_t* p, size_t caplen, TcpSegment* out) {
  if (p == nullptr) return PacketKind::kTruncated;
  switch (link_type) {
    case kLinkEthernet: {
      if (caplen < kEthHeaderSize) return PacketKind::kTruncated;
      size_t at = eth_off::u16EtherType;
      uint16_t type = GetU16BE(p + at);
      // At most two tags (802.1ad outside, 802.1Q inside).
      for (int tags = 0; tags < 2 && (type == kEtherVlan || type == kEtherQinQ); ++tags) {
        // Each tag moves the type field 4 bytes on, from offset 12 to 16 and then 20.
        at += kVlanTagSize;
        if (caplen < at + 2) return PacketKind::kTruncated;
        type = GetU16BE(p + at);
      }
      at += 2;
      return DecodeByEtherType(type, p + at, caplen - at, out);
    }
    case kLinkLinuxSll:
      if (caplen < kSllHeaderSize) return PacketKind::kTruncated;
      return DecodeByEtherType(GetU16BE(p + sll_off::u16Protocol), p + kSllHeaderSize,
                               caplen - kSllHeaderSize, out);
    case kLinkLinuxSll2:
      if (caplen < kSll2HeaderSize) return PacketKind::kTruncated;
      return DecodeByEtherType(GetU16BE(p + sll2_off::u16Protocol), p + kSll2HeaderSize,
                               caplen - kSll2HeaderSize, out);
    case kLinkNull:
    case kLinkLoop: {
      if (caplen < kNullHeaderSize) return PacketKind::kTruncated;
      // DLT_NULL is in the writer's byte order: a family is a small number,
      // so the order that gives one is the right one.
      uint32_t family = GetU32BE(p);
      // Family 2 written little-endian reads as 0x02000000 here, above 0xFFFF, so it is read again
      // the other way. kLinkLoop has a fixed order and is not reread.
      if (link_type == kLinkNull && family > 0xFFFF) family = GetU32LE(p);
      return DecodeByFamily(family, p + kNullHeaderSize, caplen - kNullHeaderSize, out);
    }
    case kLinkRaw:
      if (caplen < 1) return PacketKind::kTruncated;
      // With no link header to name the protocol, the version nibble chooses. Whatever is not 6
      // goes to DecodeIpv4, which checks for 4 itself.
      return (p[0] >> 4) == 6 ? DecodeIpv6(p, caplen, out) : DecodeIpv4(p, caplen, out);
    case kLinkIpv4:
      return DecodeIpv4(p, caplen, out);
    case kLinkIpv6:
      return DecodeIpv6(p, caplen, out);
    default:
      return PacketKind::kUnknownLink;
  }
}

}  // namespace vrl::pkt
