#include "cli/decode.h"

#include <cstdint>
#include <cstdio>

#include "wire/bytes.h"

namespace vrl::cli {
namespace {

constexpr uint32_t kMngMark = 0x58962156u;
constexpr size_t kMngHeaderSize = 92;
constexpr size_t kBusMessageSize = 2060;
constexpr size_t kRecvBufferSize = 2076;
constexpr size_t kBusHeaderSize = 32;

std::string HexValue(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

// Reads fields at offsets relative to `base` within `bytes`; a field that
// the bytes do not reach is left out with one warning.
class Reader {
 public:
  Reader(const std::string& bytes, size_t base, Decoded* out) : bytes_(bytes), base_(base), out_(out) {}

  bool Has(size_t off, size_t n) const { return base_ + off + n <= bytes_.size(); }
  const uint8_t* At(size_t off) const {
    return reinterpret_cast<const uint8_t*>(bytes_.data()) + base_ + off;
  }

  bool U8(size_t off, const char* name, std::string note = {}) {
    if (!Check(off, 1, name)) return false;
    Add(off, 1, name, std::to_string(*At(off)), std::move(note));
    return true;
  }
  uint32_t U16(size_t off, const char* name, std::string note = {}, bool hex = false, bool be = false) {
    if (!Check(off, 2, name)) return 0;
    uint16_t v = be ? GetU16BE(At(off)) : GetU16LE(At(off));
    Add(off, 2, name, hex ? HexValue(v, 4) : std::to_string(v), std::move(note));
    return v;
  }
  int32_t S16(size_t off, const char* name, std::string note = {}) {
    if (!Check(off, 2, name)) return 0;
    auto v = static_cast<int16_t>(GetU16LE(At(off)));
    Add(off, 2, name, std::to_string(v), std::move(note));
    return v;
  }
  uint32_t U32(size_t off, const char* name, std::string note = {}, bool hex = false, bool be = false) {
    if (!Check(off, 4, name)) return 0;
    uint32_t v = be ? GetU32BE(At(off)) : GetU32LE(At(off));
    Add(off, 4, name, hex ? HexValue(v, 8) : std::to_string(v), std::move(note));
    return v;
  }
  void Text(size_t off, size_t width, const char* name) {
    size_t avail = Has(off, 1) ? std::min(width, bytes_.size() - base_ - off) : 0;
    if (avail == 0) {
      Check(off, width, name);
      return;
    }
    DecodedField f;
    f.offset = base_ + off;
    f.size = width;
    f.name = name;
    f.value = GetText(At(off), avail);
    f.is_text = true;
    if (avail < width) f.note = "cut off after " + std::to_string(avail) + " bytes";
    out_->fields.push_back(std::move(f));
  }
  // A run of bytes shown as hex (the first `show` of them).
  void Bytes(size_t off, size_t n, const char* name, size_t show = 16) {
    if (!Has(off, 1)) {
      Check(off, n, name);
      return;
    }
    size_t avail = std::min(n, bytes_.size() - base_ - off);
    std::string hex;
    bool all_zero = true;
    for (size_t i = 0; i < avail; ++i) {
      if (At(off)[i]) all_zero = false;
      if (i < show) hex += HexValue(At(off)[i], 2).substr(2);
    }
    if (avail > show) hex += "...";
    Add(off, n, name, all_zero ? "all zero" : hex,
        avail < n ? "cut off after " + std::to_string(avail) + " bytes" : std::string());
  }

 private:
  bool Check(size_t off, size_t n, const char* name) {
    if (Has(off, n)) return true;
    if (!warned_) {
      out_->warnings.push_back("the bytes end before field " + std::string(name) + " at offset " +
                               std::to_string(base_ + off));
      warned_ = true;
    }
    return false;
  }
  void Add(size_t off, size_t n, const char* name, std::string value, std::string note) {
    DecodedField f;
    f.offset = base_ + off;
    f.size = n;
    f.name = name;
    f.value = std::move(value);
    f.note = std::move(note);
    out_->fields.push_back(std::move(f));
  }

  const std::string& bytes_;
  size_t base_;
  Decoded* out_;
  bool warned_ = false;
};

std::string MngCommandName(uint32_t c) {
  switch (c) {
    case 0x100: return "get management status";
    case 0x101: return "set management status";
    case 0x210: return "file transfer start";
    case 0x211: return "file data block";
    case 0x212: return "file transfer finish";
    case 0x220: return "delete file / clean directory";
    case 0x300: return "set station status (start/stop)";
    default: return "unknown command";
  }
}

std::string FileKindName(uint32_t k) {
  switch (k) {
    case 0x100: return "VRL_KESH_UCA_FILE";
    case 0x101: return "VRL_KESH_WEXINFO_FILE";
    case 0x102: return "VRL_KESH_WEXC_FILE";
    default: return "unknown file kind";
  }
}

std::string StatusNote(uint32_t s) {
  switch (s) {
    case 3: return "VRLKESHMNG_SLEEP_STATUS";
    case 4: return "VRLKESHMNG_MON_STATUS";
    case 7: return "VRLKESHMNG_OFFLD_STATUS";
    case 8: return "VRLKESHMNG_ONLD_STATUS";
    default: return {};
  }
}

void DecodeMng(const std::string& bytes, Decoded* d) {
  d->kind = "management frame";
  Reader r(bytes, 0, d);
  uint32_t mark = r.U32(0, "u32Mark", {}, true);
  if (r.Has(0, 4) && mark != kMngMark) d->warnings.push_back("header mark is not 0x58962156");
  r.U32(16, "u32NoReply", {});
  r.Text(28, 16, "szSrcAddr");
  r.U16(44, "u16SrcDomain");
  r.U16(46, "u16SrcStation");
  r.Text(48, 16, "szDstAddr");
  r.U16(64, "u16DstDomain");
  r.U16(66, "u16DstStation");
  uint32_t cmd = r.Has(68, 4) ? GetU32LE(r.At(68)) : 0;
  r.U32(68, "u32Command", MngCommandName(cmd), true);
  r.U32(72, "u32Return", {}, true);
  uint32_t psize = r.U32(84, "u32ParamSize");
  for (size_t off : {4u, 8u, 10u, 12u, 20u, 24u, 76u, 80u, 88u}) {
    if (r.Has(off, 2) && GetU16LE(r.At(off)) != 0) {
      d->warnings.push_back("reserved header bytes at offset " + std::to_string(off) + " are not zero");
    }
  }
  if (bytes.size() < kMngHeaderSize) return;
  size_t have = bytes.size() - kMngHeaderSize;
  if (have != psize) {
    d->warnings.push_back("u32ParamSize says " + std::to_string(psize) + " parameter bytes, " +
                          std::to_string(have) + " follow the header");
  }
  if (have == 0) return;
  Reader p(bytes, kMngHeaderSize, d);
  switch (cmd) {
    case 0x100: {
      if (!p.Has(0, 4)) break;
      uint32_t w = GetU32LE(p.At(0));
      p.U32(0, "status word", "status " + std::to_string(w & 0xFFFF) + ", key code " +
                                  std::to_string(w >> 16) + " (answer); zero in a request",
            true);
      break;
    }
    case 0x101: {
      uint32_t st = p.Has(0, 2) ? GetU16LE(p.At(0)) : 0;
      p.U16(0, "status / dstStatus", StatusNote(st));
      p.U16(2, "result", "answer: the service's result of the change");
      break;
    }
    case 0x210:
    case 0x211:
    case 0x212: {
      p.Text(0, 100, "file name");
      uint32_t kind = p.Has(100, 4) ? GetU32LE(p.At(100)) : 0;
      p.U32(100, "file kind", FileKindName(kind), true);
      if (cmd == 0x210) {
        p.U32(104, "file size");
        p.U32(108, "block count");
        p.U32(112, "result", {}, true);
      } else if (cmd == 0x211) {
        p.U32(104, "file size");
        p.U32(108, "buffersum");
        p.U32(112, "buffernum");
        p.U32(116, "data size");
        p.Bytes(124, 7900, "data");
      } else {
        p.U8(104, "finish mark");
        p.U32(108, "file size");
        p.U32(112, "block count");
        p.U16(116, "finish flag");
        p.U32(120, "creation time", "seconds since 1970");
        p.U32(124, "last write time", "seconds since 1970");
        p.U32(128, "last access time", "seconds since 1970");
        p.U32(132, "size");
        p.U8(136, "attribute");
        p.Text(138, 260, "full name");
        p.U32(400, "result", {}, true);
      }
      break;
    }
    case 0x220: {
      uint32_t kind = p.Has(0, 4) ? GetU32LE(p.At(0)) : 0;
      p.U32(0, "file kind", FileKindName(kind), true);
      p.Text(4, 100, "file name");
      p.U32(104, "result", {}, true);
      break;
    }
    case 0x300: {
      uint32_t st = p.Has(0, 2) ? GetU16LE(p.At(0)) : 0;
      p.U16(0, "requested station status", st == 1 ? "start" : st == 2 ? "stop" : "");
      p.Text(4, 16, "station name");
      p.U32(20, "result", "answer: the station's result", true);
      break;
    }
    default:
      p.Bytes(0, have, "parameter");
  }
}

std::string BusCommandName(uint32_t c) {
  switch (c) {
    case 0x0661: return "start station program";
    case 0x0662: return "stop station program";
    case 0x02C2: return "memory read (object)";
    case 0x02C3: return "memory read (address)";
    case 0x0309: return "program lookup";
    case 0x0680: return "online load (station)";
    case 0x0681: return "online load finish sign (station)";
    case 0x0600: return "online load (simulator)";
    case 0x0601: return "online load finish sign (simulator)";
    default: return "unknown command code";
  }
}

void DecodeBus(const std::string& bytes, size_t base, Decoded* d) {
  Reader r(bytes, base, d);
  r.U32(0x00, "seqNo");
  r.U16(0x04, "request word");
  if (r.Has(0x0C, 2)) {
    r.U16(0x0C, "dest", "domain " + std::to_string(r.At(0x0C)[1]) + ", station " +
                            std::to_string(r.At(0x0C)[0]),
          true);
  }
  uint32_t skip = r.Has(0x0E, 2) ? GetU16LE(r.At(0x0E)) : 0;
  r.U16(0x0E, "reserved (0xffff: skip)", skip == 0xFFFF ? "a message the receiver skips" : "", true);
  r.U8(0x18, "flags");
  uint32_t psts = r.Has(0x19, 1) ? *r.At(0x19) : 0;
  r.U8(0x19, "p_sts", psts ? "the request failed on the bus" : "");
  uint32_t cmd = r.Has(0x1C, 2) ? GetU16LE(r.At(0x1C)) : 0;
  r.U16(0x1C, "cmdCode", BusCommandName(cmd), true);
  uint32_t apwl = r.U16(0x1E, "apwl", "data length in 16-bit words");
  if (r.Has(0x1E, 2) && apwl == 0) {
    d->fields.back().note = psts ? "no data and p_sts set: not delivered" : "no data";
  }
  switch (cmd) {
    case 0x0661:
    case 0x0662:
      r.U32(0x28, "result", "answer: the station's result", true);
      r.U16(0x32, "block length");
      r.Text(0x38, 16, "project name");
      r.Text(0x48, 16, "station name");
      r.Text(0x58, 16, "IP address");
      r.U8(0x68, "domain number");
      r.U8(0x69, "station number");
      r.U8(0x6B, "answer wanted");
      break;
    case 0x02C2:
    case 0x02C3:
      r.U16(0x28, "communication error", "answer: 0 when the read succeeded", true);
      if (cmd == 0x02C2) r.Text(0x38, 12, "object name");
      r.U32(0x44, cmd == 0x02C2 ? "offset (big-endian)" : "address (big-endian)", {}, true, true);
      r.U32(0x48, "byte count (big-endian)", {}, false, true);
      if (r.Has(0x50, 1)) r.Bytes(0x50, bytes.size() - base - 0x50, "data read (answer)");
      break;
    case 0x0309:
      r.U16(0x28, "communication error", {}, true);
      r.U16(0x36, "request marker (big-endian)", {}, false, true);
      r.Text(0x38, 16, "program name / answer state");
      r.S16(0x3A, "program number (answer)");
      r.U16(0x4A, "communication error 2", {}, true);
      r.Text(0x4C, 8, "object kind");
      break;
    case 0x0680:
    case 0x0600:
    case 0x0681:
    case 0x0601: {
      // LoadingHeader at the start of the data.
      uint32_t level = r.Has(0x22, 1) ? *r.At(0x22) : 0;
      uint32_t phase = r.Has(0x23, 1) ? *r.At(0x23) : 0;
      r.U8(0x22, "level", level == 1 ? "UCA loading" : level == 2 ? "area" : level == 3 ? "area UCA entry" : "");
      r.U8(0x23, "phase", phase == 1 ? "start" : phase == 2 ? "finish" : phase == 3 ? "entry" : "");
      r.S16(0x28, "tReturn", "answer: 0 = success");
      r.U16(0x2A, "msgCount");
      r.U16(0x2C, "msgIndex");
      r.U32(0x30, "loadId", {}, true);
      r.U16(0x34, "bodyLength");
      r.U16(0x36, "moreFlag");
      if (cmd == 0x0681 || cmd == 0x0601) {
        uint32_t detail = r.Has(0x3A, 2) ? GetU16LE(r.At(0x3A)) : 0;
        r.U16(0x3A, "detail code", detail == 0xE720 ? "the UCA is a common file" : "", true);
      } else if (level == 3 && r.Has(0x38, 32)) {
        uint32_t kind = GetU16LE(r.At(0x38));
        r.U16(0x38, "entry kind", kind == 0x04BA ? "load" : kind == 0x04C4 ? "unload" : "", true);
        r.U16(0x3A, "entry size");
        r.Text(0x44, 16, "UCA name");
      } else if (level == 1 && phase == 1) {
        r.U32(0x38, "body u32 (loadId in the answer)", {}, true);
      }
      break;
    }
    default:
      if (r.Has(0x20, 1)) r.Bytes(0x20, std::min<size_t>(apwl * 2, bytes.size() - base - 0x20), "data");
  }
}

}  // namespace

Decoded Decode(const std::string& bytes, const std::string& as) {
  Decoded d;
  std::string kind = as;
  if (kind == "auto") {
    if (bytes.size() >= 4 && GetU32LE(reinterpret_cast<const uint8_t*>(bytes.data())) == kMngMark) {
      kind = "mng";
    } else if (bytes.size() == kRecvBufferSize) {
      kind = "recv";
    } else {
      kind = "bus";
    }
  }
  if (kind == "mng") {
    if (bytes.size() < 4) {
      d.error = "a management frame starts with a 92-byte header; got " + std::to_string(bytes.size()) + " bytes";
      return d;
    }
    DecodeMng(bytes, &d);
  } else if (kind == "recv") {
    if (bytes.size() < 8 + kBusHeaderSize) {
      d.error = "a bus receive buffer holds 8 bytes and a bus message; got " + std::to_string(bytes.size()) + " bytes";
      return d;
    }
    d.kind = "bus receive buffer";
    Reader r(bytes, 0, &d);
    uint32_t recv_kind = r.U32(0, "recvKind");
    if (recv_kind != 1 && recv_kind != 2) d.fields.back().note = "not 1 or 2: holds no answer";
    DecodeBus(bytes, 8, &d);
  } else {
    if (bytes.size() < kBusHeaderSize) {
      d.error = "a bus message has a 32-byte header; got " + std::to_string(bytes.size()) + " bytes";
      return d;
    }
    d.kind = "bus message";
    DecodeBus(bytes, 0, &d);
    if (bytes.size() > kBusMessageSize) {
      d.warnings.push_back(std::to_string(bytes.size() - kBusMessageSize) +
                           " bytes beyond the 2060 of a bus message are not shown");
    }
  }
  return d;
}

}  // namespace vrl::cli
