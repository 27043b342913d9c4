// The capture reader of keshctl decode --pcap over hostile input. The first
// byte chooses what the rest is:
//   0  a capture file, read through libpcap
//   1  raw packets: [link type index][length, 2 bytes big-endian][bytes] ...
//   2  segments of one connection, wrapped here in Ethernet, IP and TCP:
//      [control][sequence step, 2 bytes signed][length, 2 bytes][payload] ...
//      control: bit 0 the station sends, bits 1..3 SYN, FIN, RST, bit 4
//      IPv6, bit 5 another port than 20184
// Whatever comes, the reassembly, the frame cutter, the pairing and both
// outputs must stay within the bytes they were given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/capture.h"
#include "cli/decode_pcap.h"
#include "cli/pcap_file.h"
#include "wire/bytes.h"
#include "wire/packet.h"

namespace {

using vrl::PutU16BE;
using vrl::PutU32BE;
namespace pkt = vrl::pkt;

// The input byte is taken modulo the table's length, so adding, removing or reordering entries
// changes which link type a saved input selects.
constexpr uint32_t kLinks[] = {pkt::kLinkNull, pkt::kLinkEthernet,  pkt::kLinkRaw,
                               pkt::kLinkLoop, pkt::kLinkLinuxSll,  pkt::kLinkIpv4,
                               pkt::kLinkIpv6, pkt::kLinkLinuxSll2, 147};

// Builds one frame in a zero-filled buffer, so every field not written below, checksums included,
// stays zero. The 16-bit IP lengths wrap for a large n: over IPv4, n = 65535 gives 65575 - 65536 =
// 39, while the frame still carries all the payload.
std::vector<uint8_t> Wrap(bool from_station, bool v6, uint16_t station_port, uint32_t seq,
                          uint8_t flags, const uint8_t* payload, size_t n) {
  std::vector<uint8_t> p(14 + (v6 ? 40 : 20) + 20 + n, 0);
  PutU16BE(p.data() + 12, v6 ? pkt::kEtherIpv6 : pkt::kEtherIpv4);
  uint8_t* ip = p.data() + 14;
  // IPv4 copies the first four bytes, IPv6 all sixteen.
  const uint8_t client[16] = {127, 0, 0, 1}, station[16] = {127, 0, 0, 11};
  const uint8_t* src = from_station ? station : client;
  const uint8_t* dst = from_station ? client : station;
  size_t at;
  if (v6) {
    ip[0] = 0x60;
    // IPv6 counts only what follows its 40-byte header, hence 20 + n; the IPv4 total below
    // includes its own header, hence 40 + n.
    PutU16BE(ip + pkt::ipv6_off::u16PayloadLength, static_cast<uint16_t>(20 + n));
    ip[pkt::ipv6_off::u8NextHeader] = pkt::kProtoTcp;
    for (int i = 0; i < 16; ++i) {
      ip[pkt::ipv6_off::src + i] = src[i];
      ip[pkt::ipv6_off::dst + i] = dst[i];
    }
    at = 40;
  } else {
    ip[0] = 0x45;
    PutU16BE(ip + pkt::ipv4_off::u16TotalLength, static_cast<uint16_t>(40 + n));
    ip[pkt::ipv4_off::u8Protocol] = pkt::kProtoTcp;
    for (int i = 0; i < 4; ++i) {
      ip[pkt::ipv4_off::src + i] = src[i];
      ip[pkt::ipv4_off::dst + i] = dst[i];
    }
    at = 20;
  }
  uint8_t* tcp = ip + at;
  PutU16BE(tcp + pkt::tcp_off::u16SrcPort, from_station ? station_port : 40000);
  PutU16BE(tcp + pkt::tcp_off::u16DstPort, from_station ? 40000 : station_port);
  PutU32BE(tcp + pkt::tcp_off::u32Seq, seq);
  // The high nibble counts 32-bit words: 5 means 20 bytes without options, which is why the
  // payload starts at tcp + 20.
  tcp[pkt::tcp_off::u8DataOffset] = 5 << 4;
  tcp[pkt::tcp_off::u8Flags] = static_cast<uint8_t>(flags | pkt::kTcpAck);
  for (size_t i = 0; i < n; ++i) tcp[20 + i] = payload[i];
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vrl::cli::cap::Analyzer analyzer;
  vrl::cli::cap::CaptureFileInfo info;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 3) {
    case 0: {
      if (n == 0) return 0;
      // fmemopen takes a writable buffer, while the fuzzer's input must stay unmodified.
      std::vector<uint8_t> copy(p, p + n);
      FILE* f = fmemopen(copy.data(), copy.size(), "rb");
      if (f == nullptr) return 0;
      std::string error;
      // The result is ignored, so after a failed read whatever the analyzer holds still goes
      // through Finish and both outputs.
      vrl::cli::cap::ReadCaptureStream(f, &analyzer, &info, &error);
      break;
    }
    case 1: {
      uint64_t number = 0;
      for (size_t at = 0; at + 3 <= n;) {
        const uint32_t link = kLinks[p[at] % (sizeof kLinks / sizeof kLinks[0])];
        size_t len = static_cast<size_t>(p[at + 1]) << 8 | p[at + 2];
        at += 3;
        // An announced length beyond the input is cut to what is left; at never exceeds n, so the
        // subtraction cannot wrap.
        if (len > n - at) len = n - at;
        std::vector<uint8_t> packet(p + at, p + at + len);  // exactly the captured bytes
        ++number;
        // Numbers start at 1 and times rise with them, so the third packet gets time 3000 and a
        // replay is identical.
        analyzer.Add(number, static_cast<int64_t>(number) * 1000, link, packet.data(),
                     packet.size());
        at += len;
      }
      break;
    }
    default: {
      // Next sequence number per direction: index 0 the client, 1 the station.
      uint32_t next[2] = {1000, 900000};
      uint64_t number = 0;
      for (size_t at = 0; at + 5 <= n;) {
        const uint8_t control = p[at];
        const int16_t step = static_cast<int16_t>(p[at + 1] << 8 | p[at + 2]);
        size_t len = static_cast<size_t>(p[at + 3]) << 8 | p[at + 4];
        at += 5;
        if (len > n - at) len = n - at;
        const int dir = control & 1;
        uint8_t flags = 0;
        if (control & 2) flags |= pkt::kTcpSyn;
        if (control & 4) flags |= pkt::kTcpFin;
        if (control & 8) flags |= pkt::kTcpRst;
        // Step 0 continues in order, a negative step overlaps earlier data and a positive one
        // leaves a gap. Bytes FF F6 mean -10, so 1000 becomes 990; unsigned addition wraps as TCP
        // sequence numbers do.
        const uint32_t seq = next[dir] + static_cast<uint32_t>(static_cast<int32_t>(step));
        std::vector<uint8_t> packet =
            Wrap(dir == 1, control & 16, (control & 32) ? 5000 : 20184, seq, flags, p + at, len);
        ++number;
        analyzer.Add(number, static_cast<int64_t>(number) * 1000, pkt::kLinkEthernet, packet.data(),
                     packet.size());
        // Counting from seq, not the old value, makes a step shift all later segments of that
        // direction. A SYN at 1000 with 5 bytes leaves 1006.
        next[dir] =
            seq + static_cast<uint32_t>(len) + ((flags & (pkt::kTcpSyn | pkt::kTcpFin)) ? 1 : 0);
        at += len;
      }
      break;
    }
  }
  const vrl::cli::cap::Analysis a = analyzer.Finish();
  size_t out = 0;
  // Only sizes are added up; the text itself is discarded.
  const vrl::cli::Emit sink = [&out](const std::string& s) { out += s.size(); };
  vrl::cli::EmitText(a, info, "fuzz", true, sink);
  vrl::cli::EmitJsonLines(a, info, "fuzz", sink);
  (void)out;
  return 0;
}
