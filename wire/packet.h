// The link, IP and TCP headers of captured packets, as far as reading the
// management protocol out of a capture file needs them (keshctl decode
// --pcap). Pure decoding over the captured bytes: every length comes from
// the capture and is checked before it is used.
#ifndef VRL_WIRE_PACKET_H_
#define VRL_WIRE_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vrl::pkt {

// Link types as capture files number them.
inline constexpr uint32_t kLinkNull = 0;        // loopback: 4-byte family in the writer's order
inline constexpr uint32_t kLinkEthernet = 1;    // also what Linux captures on lo
inline constexpr uint32_t kLinkRaw = 101;       // IPv4 or IPv6, no link header
inline constexpr uint32_t kLinkLoop = 108;      // loopback: 4-byte family, big-endian
inline constexpr uint32_t kLinkLinuxSll = 113;  // Linux "any" interface
inline constexpr uint32_t kLinkIpv4 = 228;
inline constexpr uint32_t kLinkIpv6 = 229;
inline constexpr uint32_t kLinkLinuxSll2 = 276;

inline constexpr size_t kEthHeaderSize = 14;
namespace eth_off {
inline constexpr size_t u16EtherType = 12;  // big-endian, as every number below
}  // namespace eth_off
inline constexpr size_t kVlanTagSize = 4;  // 802.1Q / 802.1ad tag: TCI, then the next type
inline constexpr uint16_t kEtherIpv4 = 0x0800;
inline constexpr uint16_t kEtherIpv6 = 0x86DD;
inline constexpr uint16_t kEtherVlan = 0x8100;
inline constexpr uint16_t kEtherQinQ = 0x88A8;

inline constexpr size_t kSllHeaderSize = 16;
namespace sll_off {
inline constexpr size_t u16Protocol = 14;
}  // namespace sll_off
inline constexpr size_t kSll2HeaderSize = 20;
namespace sll2_off {
inline constexpr size_t u16Protocol = 0;
}  // namespace sll2_off

inline constexpr size_t kNullHeaderSize = 4;
inline constexpr uint32_t kNullFamilyInet = 2;
// The IPv6 family number differs between systems; all of these are IPv6.
inline constexpr uint32_t kNullFamiliesInet6[] = {10, 24, 28, 30};

inline constexpr size_t kIpv4MinHeaderSize = 20;
namespace ipv4_off {
inline constexpr size_t u8VersionIhl = 0;
inline constexpr size_t u16TotalLength = 2;
inline constexpr size_t u16FlagsFragment = 6;
inline constexpr size_t u8Protocol = 9;
inline constexpr size_t src = 12;  // 4 bytes
inline constexpr size_t dst = 16;  // 4 bytes
}  // namespace ipv4_off
inline constexpr uint16_t kIpv4MoreFragments = 0x2000;
inline constexpr uint16_t kIpv4FragmentOffsetMask = 0x1FFF;

inline constexpr size_t kIpv6HeaderSize = 40;
namespace ipv6_off {
inline constexpr size_t u16PayloadLength = 4;
inline constexpr size_t u8NextHeader = 6;
inline constexpr size_t src = 8;   // 16 bytes
inline constexpr size_t dst = 24;  // 16 bytes
}  // namespace ipv6_off
// Extension headers skipped on the way to TCP: next header, length in
// 8-byte units beyond the first 8.
inline constexpr uint8_t kIpv6HopByHop = 0;
inline constexpr uint8_t kIpv6Routing = 43;
inline constexpr uint8_t kIpv6Fragment = 44;
inline constexpr uint8_t kIpv6DestOptions = 60;
inline constexpr uint8_t kProtoTcp = 6;

inline constexpr size_t kTcpMinHeaderSize = 20;
namespace tcp_off {
inline constexpr size_t u16SrcPort = 0;
inline constexpr size_t u16DstPort = 2;
inline constexpr size_t u32Seq = 4;
inline constexpr size_t u32Ack = 8;
inline constexpr size_t u8DataOffset = 12;  // high nibble: header length in 32-bit words
inline constexpr size_t u8Flags = 13;
}  // namespace tcp_off
inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

struct Endpoint {
  bool v6 = false;
  uint8_t addr[16] = {};  // IPv4: the first 4 bytes
  uint16_t port = 0;

  bool operator==(const Endpoint& o) const;
  bool operator<(const Endpoint& o) const;
  std::string Address() const;   // "127.0.0.1", "::1"
  std::string ToString() const;  // "127.0.0.1:20184", "[::1]:20184"
};

struct TcpSegment {
  Endpoint src, dst;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  const uint8_t* payload = nullptr;  // points into the captured bytes
  size_t payload_len = 0;            // bytes of payload captured
  size_t payload_sent = 0;  // bytes the sender sent (IP length); more when the snapshot cut
};

enum class PacketKind {
  kTcp,          // `out` holds the segment
  kOther,        // not TCP over IPv4 or IPv6 (ARP, UDP, ...)
  kFragment,     // an IP fragment: not reassembled
  kTruncated,    // the capture cut the packet inside a header
  kUnknownLink,  // a link type this reader does not know
};

// `caplen` bytes were captured of the packet at `p`.
PacketKind DecodeTcpPacket(uint32_t link_type, const uint8_t* p, size_t caplen, TcpSegment* out);

}  // namespace vrl::pkt

#endif  // VRL_WIRE_PACKET_H_
