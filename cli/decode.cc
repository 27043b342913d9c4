/*
 * Turns raw captured bytes into a flat list of named fields with notes and warnings. Decode
 * settles what kind of data it has, rejects input too short for that kind, and passes the rest to
 * DecodeMng or DecodeBus. These read through a Reader, which checks bounds and appends to one
 * shared Decoded, so fields appear in the order of the calls. Values that decide how later bytes
 * are read are peeked with Has and At first and recorded separately. Truncated or inconsistent
 * data past the first length check gives warnings, not errors.
 */
#include "cli/decode.h"

#include <cstdint>
#include <cstdio>

#include "VRLKESHCtrl.h"
#include "wire/bus_message.h"
#include "wire/bytes.h"
#include "wire/file_requests.h"
#include "wire/mng_frame.h"
#include "wire/mng_layout.h"
#include "wire/mng_params.h"
#include "wire/online_load.h"

namespace vrl::cli {
namespace {

using mng::kMngHeaderSize;
using mng::kMngMark;
namespace mo = mng::mng_off;
namespace bo = bus::msg_off;
namespace lh = online::hdr_off;
using bus::kHeaderSize;
using bus::kMessageSize;
using bus::kReceiveBufferSize;
// The loading header starts the data of an online-load message.
constexpr size_t kLoading = bus::msg_off::data;
// Like the other message offsets, this counts from the start of the bus message, not from the
// start of the buffer that holds it.
constexpr size_t kLoadingBody = kLoading + online::kLoadingHeaderSize;

// digits is a minimum: 5 with four digits gives "0x0005", and a larger value is printed in full.
// The buffer has room for all 16 digits of a 64-bit value.
std::string HexValue(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

// Reads fields at offsets relative to `base` within `bytes`; a field that
// the bytes do not reach is left out with one warning.
class Reader {
 public:
  // Keeps a reference to bytes and a pointer to out, so both must outlive the reader. Offsets
  // passed in are relative to base, but recorded fields carry the absolute position: offset 4 with
  // base 92 is stored as 96.
  Reader(const std::string& bytes, size_t base, Decoded* out)
      : bytes_(bytes), base_(base), out_(out) {}

  // Tests quietly, unlike Check, which leaves a warning. Comparing sums avoids a subtraction that
  // would wrap around when base lies beyond the end.
  bool Has(size_t off, size_t n) const { return base_ + off + n <= bytes_.size(); }
  // Does no check of its own; callers must have seen Has succeed for the bytes they read.
  const uint8_t* At(size_t off) const {
    return reinterpret_cast<const uint8_t*>(bytes_.data()) + base_ + off;
  }

  bool U8(size_t off, const char* name, std::string note = {}) {
    if (!Check(off, 1, name)) return false;
    Add(off, 1, name, std::to_string(*At(off)), std::move(note));
    return true;
  }
  // Returns 0 when the field is missing, which looks the same as a stored zero; a caller that must
  // tell them apart has to ask Has too. be selects the byte order: bytes 00 10 are 16 big-endian
  // and 4096 little-endian.
  uint32_t U16(size_t off, const char* name, std::string note = {}, bool hex = false,
               bool be = false) {
    if (!Check(off, 2, name)) return 0;
    uint16_t v = be ? GetU16BE(At(off)) : GetU16LE(At(off));
    Add(off, 2, name, hex ? HexValue(v, 4) : std::to_string(v), std::move(note));
    return v;
  }
  int32_t S16(size_t off, const char* name, std::string note = {}) {
    if (!Check(off, 2, name)) return 0;
    // The cast reinterprets the 16 bits as signed, so 0xffff is shown as -1.
    auto v = static_cast<int16_t>(GetU16LE(At(off)));
    Add(off, 2, name, std::to_string(v), std::move(note));
    return v;
  }
  uint32_t U32(size_t off, const char* name, std::string note = {}, bool hex = false,
               bool be = false) {
    if (!Check(off, 4, name)) return 0;
    uint32_t v = be ? GetU32BE(At(off)) : GetU32LE(At(off));
    Add(off, 4, name, hex ? HexValue(v, 8) : std::to_string(v), std::move(note));
    return v;
  }
  void Text(size_t off, size_t width, const char* name) {
    // A partly present text is still shown. Has comes first because the subtraction would wrap
    // around if the field began past the end.
    size_t avail = Has(off, 1) ? std::min(width, bytes_.size() - base_ - off) : 0;
    if (avail == 0) {
      Check(off, width, name);
      return;
    }
    DecodedField f;
    f.offset = base_ + off;
    // The size stays the full width of the layout even when fewer bytes are there: with a width of
    // 32 and 10 bytes left, the size is 32 and the note says "cut off after 10 bytes".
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
    // The zero test looks at all available bytes, not just the shown ones, so a run whose first
    // non-zero byte comes late is not reported as "all zero". A mixed run of 20 bytes shows 16 in
    // hex and then "...".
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
    // One warning per reader is enough, as later fields beyond the same end would only repeat it.
    // Decoding goes on after a failed check, and fields that do fit are still recorded.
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

// A field of the management frame layouts (wire/mng_layout.h), named as the
// dissector and decode --pcap name it; the note tells what its value means.
void AddField(Reader& r, const mng::FieldDef& f) {
  std::string note;
  uint32_t v = 0;
  // Only numbers are looked up in the value tables. The value is peeked here because the note must
  // be ready before the field is recorded; if the bytes are missing, the note lacks a meaning and
  // the reader warns below.
  const bool number = f.type != mng::FieldType::kText && f.type != mng::FieldType::kBytes;
  if (number && r.Has(f.offset, f.width)) {
    // The peek goes by width while the recording below goes by type, so the two must agree in a
    // layout entry.
    v = f.width == 1   ? *r.At(f.offset)
        : f.width == 2 ? GetU16LE(r.At(f.offset))
                       : GetU32LE(r.At(f.offset));
    if (const mng::NamedValue* n = mng::FindValue(f.names, v)) {
      // Commands are explained by their meaning, other values by their name.
      note = f.names == mng::ValueTable::kCommand ? n->meaning : n->name;
    } else if (f.names == mng::ValueTable::kCommand) {
      note = "unknown command";
    }
  }
  // Marks fields that count only in answers: an empty note becomes "answer", and a note "x"
  // becomes "x (answer)". Text and byte fields take no note, so the mark shows on numbers only.
  if (f.side == mng::Side::kAnswer) note = note.empty() ? "answer" : note + " (answer)";
  switch (f.type) {
    case mng::FieldType::kU8:
      r.U8(f.offset, f.label, note);
      break;
    case mng::FieldType::kU16:
      r.U16(f.offset, f.label, note, f.hex);
      break;
    case mng::FieldType::kU32:
      r.U32(f.offset, f.label, note, f.hex);
      break;
    case mng::FieldType::kText:
      r.Text(f.offset, f.width, f.label);
      break;
    case mng::FieldType::kBytes:
      r.Bytes(f.offset, f.width, f.label);
      break;
  }
}

// Header fields are read even from a frame that ends inside the header, so a cut capture still
// shows what it holds.
void DecodeMng(const std::string& bytes, Decoded* d) {
  d->kind = "management frame";
  Reader r(bytes, 0, d);
  for (const mng::FieldDef& f : mng::HeaderFields()) AddField(r, f);
  if (r.Has(mo::u32Mark, 4) && GetU32LE(r.At(mo::u32Mark)) != kMngMark)
    d->warnings.push_back("header mark is not 0x58962156");
  // Missing bytes count as 0 here; the parameter part is not reached unless the whole header is
  // present.
  const uint32_t cmd = r.Has(mo::u32Command, 4) ? GetU32LE(r.At(mo::u32Command)) : 0;
  const uint32_t psize = r.Has(mo::u32ParamSize, 4) ? GetU32LE(r.At(mo::u32ParamSize)) : 0;
  for (size_t off : mng::kMngReservedWords) {
    if (r.Has(off, 2) && GetU16LE(r.At(off)) != 0) {
      d->warnings.push_back("reserved header bytes at offset " + std::to_string(off) +
                            " are not zero");
    }
  }
  // Guards the subtraction below, which would wrap around for a frame shorter than its header.
  if (bytes.size() < kMngHeaderSize) return;
  size_t have = bytes.size() - kMngHeaderSize;
  // A wrong size is only reported; decoding follows the bytes that are there. With a 92-byte
  // header, a 120-byte frame has 28 parameter bytes, so a stated 40 gives a warning and the 28 are
  // decoded.
  if (have != psize) {
    d->warnings.push_back("u32ParamSize says " + std::to_string(psize) + " parameter bytes, " +
                          std::to_string(have) + " follow the header");
  }
  // Stops before a parameter layout is tried, which would otherwise add a warning about missing
  // fields to a frame that simply has no parameters.
  if (have == 0) return;
  // A second reader based at the end of the header, because layout offsets count from the first
  // parameter byte.
  Reader p(bytes, kMngHeaderSize, d);
  const mng::LayoutDef* layout = mng::FindLayout(cmd);
  // A command without a known layout still shows its parameters, as one run of hex.
  if (layout == nullptr) {
    p.Bytes(0, have, "parameter");
    return;
  }
  for (const mng::FieldDef& f : layout->fields) AddField(p, f);
}

std::string BusCommandName(uint32_t c) {
  switch (c) {
    case bus::cmd::kStart:
      return "start station program";
    case bus::cmd::kStop:
      return "stop station program";
    case bus::cmd::kObjectRead:
      return "memory read (object)";
    case bus::cmd::kAddressRead:
      return "memory read (address)";
    case bus::cmd::kProgramLookup:
      return "program lookup";
    case bus::cmd::kOnlineLoadReal:
      return "online load (station)";
    case bus::cmd::kOnlineFinishReal:
      return "online load finish sign (station)";
    case bus::cmd::kOnlineLoadSim:
      return "online load (simulator)";
    case bus::cmd::kOnlineFinishSim:
      return "online load finish sign (simulator)";
    default:
      return "unknown command code";
  }
}

// base is where the message begins: 0 for a bare message, or the message offset inside a receive
// buffer. Decode has checked that a whole header follows it. The header is little-endian, while
// some fields of the memory read and program lookup data are big-endian and say so in the call.
void DecodeBus(const std::string& bytes, size_t base, Decoded* d) {
  Reader r(bytes, base, d);
  r.U32(bo::seqNo, "seqNo");
  r.U16(bo::requestWord, "request word");
  if (r.Has(bo::dest, 2)) {
    const uint16_t dest = GetU16LE(r.At(bo::dest));
    r.U16(bo::dest, "dest",
          "domain " + std::to_string(bus::DestDomain(dest)) + ", station " +
              std::to_string(bus::DestStation(dest)),
          true);
  }
  // The mark only adds a note; a message the receiver skips is decoded like any other.
  uint32_t skip = r.Has(bo::skipWord, 2) ? GetU16LE(r.At(bo::skipWord)) : 0;
  r.U16(bo::skipWord, "reserved (0xffff: skip)",
        skip == bus::kSkipMark ? "a message the receiver skips" : "", true);
  r.U8(bo::flags, "flags");
  uint32_t psts = r.Has(bo::p_sts, 1) ? *r.At(bo::p_sts) : 0;
  r.U8(bo::p_sts, "p_sts", psts ? "the request failed on the bus" : "");
  uint32_t cmd = r.Has(bo::cmdCode, 2) ? GetU16LE(r.At(bo::cmdCode)) : 0;
  r.U16(bo::cmdCode, "cmdCode", BusCommandName(cmd), true);
  uint32_t apwl = r.U16(bo::apwl, "apwl", "data length in 16-bit words");
  // Has separates a stored zero from the 0 that U16 returns for a missing field. It also makes
  // sure that fields.back() is the apwl entry whose note is replaced.
  if (r.Has(bo::apwl, 2) && apwl == 0) {
    d->fields.back().note = psts ? "no data and p_sts set: not delivered" : "no data";
  }
  switch (cmd) {
    case bus::cmd::kStart:
    case bus::cmd::kStop:
      r.U32(bus::ss_off::result, "result", "answer: the station's result", true);
      r.U16(bus::ss_off::blockLength, "block length");
      r.Text(bus::ss_off::project, bus::kStartStopTextWidth, "project name");
      r.Text(bus::ss_off::station, bus::kStartStopTextWidth, "station name");
      r.Text(bus::ss_off::ip, bus::kStartStopTextWidth, "IP address");
      r.U8(bus::ss_off::domainNo, "domain number");
      r.U8(bus::ss_off::stationNo, "station number");
      r.U8(bus::ss_off::answerWanted, "answer wanted");
      break;
    case bus::cmd::kObjectRead:
    case bus::cmd::kAddressRead:
      r.U16(bus::mr_off::commError, "communication error", "answer: 0 when the read succeeded",
            true);
      // Both kinds of read share one layout; only the object read carries a name, and for the
      // address read the same offset field is labelled as an address.
      if (cmd == bus::cmd::kObjectRead) {
        r.Text(bus::mr_off::objectName, bus::kMemoryReadObjectNameWidth, "object name");
      }
      // Stored with the high byte first: bytes 00 00 01 00 are shown as 0x00000100.
      r.U32(bus::mr_off::offset,
            cmd == bus::cmd::kObjectRead ? "offset (big-endian)" : "address (big-endian)", {}, true,
            true);
      r.U32(bus::mr_off::byteCount, "byte count (big-endian)", {}, false, true);
      // A request may end before the answer data, so its absence gives no warning. When present,
      // the run extends to the end of the input and is not limited by the byte count field.
      if (r.Has(bus::mr_off::answerData, 1)) {
        r.Bytes(bus::mr_off::answerData, bytes.size() - base - bus::mr_off::answerData,
                "data read (answer)");
      }
      break;
    case bus::cmd::kProgramLookup:
      r.U16(bus::pl_off::commError, "communication error", {}, true);
      r.U16(bus::pl_off::constant36, "request marker (big-endian)", {}, false, true);
      r.Text(bus::pl_off::program, bus::kProgramNameWidth, "program name / answer state");
      r.S16(bus::pl_off::programNumber, "program number (answer)");
      r.U16(bus::pl_off::commError2, "communication error 2", {}, true);
      r.Text(bus::pl_off::kindName, bus::kProgramKindNameWidth, "object kind");
      break;
    case bus::cmd::kOnlineLoadReal:
    case bus::cmd::kOnlineLoadSim:
    case bus::cmd::kOnlineFinishReal:
    case bus::cmd::kOnlineFinishSim: {
      // LoadingHeader at the start of the data.
      uint32_t level = r.Has(kLoading + lh::level, 1) ? *r.At(kLoading + lh::level) : 0;
      // Level and phase are peeked ahead of their own fields, since together they decide how the
      // body after the loading header is read.
      uint32_t phase = r.Has(kLoading + lh::phase, 1) ? *r.At(kLoading + lh::phase) : 0;
      r.U8(kLoading + lh::level, "level",
           level == online::kLevelLoading ? "UCA loading"
           : level == online::kLevelArea  ? "area"
           : level == online::kLevelEntry ? "area UCA entry"
                                          : "");
      r.U8(kLoading + lh::phase, "phase",
           phase == online::kPhaseStart    ? "start"
           : phase == online::kPhaseFinish ? "finish"
           : phase == online::kPhaseEntry  ? "entry"
                                           : "");
      r.S16(kLoading + lh::tReturn, "tReturn", "answer: 0 = success");
      r.U16(kLoading + lh::msgCount, "msgCount");
      r.U16(kLoading + lh::msgIndex, "msgIndex");
      r.U32(kLoading + lh::loadId, "loadId", {}, true);
      r.U16(kLoading + lh::bodyLength, "bodyLength");
      r.U16(kLoading + lh::moreFlag, "moreFlag");
      // The finish commands are tested first, so their detail code is read whatever level the
      // header states.
      if (cmd == bus::cmd::kOnlineFinishReal || cmd == bus::cmd::kOnlineFinishSim) {
        const size_t at = kLoading + online::kFinishSignDetailOffset;
        uint32_t detail = r.Has(at, 2) ? GetU16LE(r.At(at)) : 0;
        r.U16(at, "detail code",
              detail == online::kDetailCommonFile ? "the UCA is a common file" : "", true);
      } else if (level == online::kLevelEntry && r.Has(kLoadingBody, online::kAreaEntrySize)) {
        namespace eo = online::entry_off;
        // Can be read directly, because the branch is entered only when a complete area entry is
        // present.
        uint32_t kind = GetU16LE(r.At(kLoadingBody + eo::kind));
        r.U16(kLoadingBody + eo::kind, "entry kind",
              kind == online::kEntryLoad     ? "load"
              : kind == online::kEntryUnload ? "unload"
                                             : "",
              true);
        r.U16(kLoadingBody + eo::size, "entry size");
        r.Text(kLoadingBody + eo::name, online::kUcaNameWidth, "UCA name");
      } else if (level == online::kLevelLoading && phase == online::kPhaseStart) {
        r.U32(kLoading + online::kStartAnswerLoadIdOffset, "body u32 (loadId in the answer)", {},
              true);
      }
      break;
    }
    default:
      if (r.Has(bo::data, 1)) {
        // apwl counts 16-bit words, so 4 means 8 bytes. The length is capped at what was captured;
        // with 6 bytes left, 6 are shown, without a note that data was cut off.
        r.Bytes(bo::data, std::min<size_t>(apwl * 2, bytes.size() - base - bo::data), "data");
      }
  }
}

}  // namespace

Decoded Decode(const std::string& bytes, const std::string& as) {
  Decoded d;
  std::string kind = as;
  if (kind == "auto") {
    // The mark is tested before the length, so a frame that happens to be as long as a receive
    // buffer is still taken as a frame. Read little-endian, the mark 0x58962156 appears in the
    // capture as 56 21 96 58. Input that matches neither test is treated as a bus message.
    if (bytes.size() >= 4 && GetU32LE(reinterpret_cast<const uint8_t*>(bytes.data())) == kMngMark) {
      kind = "mng";
    } else if (bytes.size() == kReceiveBufferSize) {
      kind = "recv";
    } else {
      kind = "bus";
    }
  }
  if (kind == "mng") {
    // Four bytes are enough to begin with; a header that is cut later is handled by DecodeMng with
    // warnings.
    if (bytes.size() < 4) {
      d.error = "a management frame starts with a 92-byte header; got " +
                std::to_string(bytes.size()) + " bytes";
      return d;
    }
    DecodeMng(bytes, &d);
  } else if (kind == "recv") {
    // The 8 leading bytes and a 32-byte message header make 40 bytes the least that can be
    // decoded.
    if (bytes.size() < bus::kReceiveMessageOffset + kHeaderSize) {
      d.error = "a bus receive buffer holds 8 bytes and a bus message; got " +
                std::to_string(bytes.size()) + " bytes";
      return d;
    }
    d.kind = "bus receive buffer";
    Reader r(bytes, 0, &d);
    uint32_t recv_kind = r.U32(bus::recv_off::recvKind, "recvKind");
    // The length check above guarantees that recvKind was recorded, so fields.back() is that
    // field. The message is decoded even when the kind says there is no answer.
    if (recv_kind != 1 && recv_kind != 2) d.fields.back().note = "not 1 or 2: holds no answer";
    DecodeBus(bytes, bus::kReceiveMessageOffset, &d);
  } else {
    // Reached for "bus" and for any other value of as that is not handled above.
    if (bytes.size() < kHeaderSize) {
      d.error =
          "a bus message has a 32-byte header; got " + std::to_string(bytes.size()) + " bytes";
      return d;
    }
    d.kind = "bus message";
    DecodeBus(bytes, 0, &d);
    // Extra bytes do not stop decoding: an input of 2064 bytes gives a warning about 4.
    if (bytes.size() > kMessageSize) {
      d.warnings.push_back(std::to_string(bytes.size() - kMessageSize) +
                           " bytes beyond the 2060 of a bus message are not shown");
    }
  }
  return d;
}

}  // namespace vrl::cli
