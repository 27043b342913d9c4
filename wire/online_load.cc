/*
 * Converts the loading structures to and from little-endian wire bytes, field by field at fixed
 * offsets, so struct padding never reaches the wire. Encoders rely on the caller for a large
 * enough buffer; decoders check the byte count first and leave the output untouched on failure. An
 * entry stays in wire form, and its accessors decode on each call.
 */
#include "wire/online_load.h"

#include <cstring>

#include "wire/bytes.h"

namespace vrl::online {

void EncodeLoadingHeader(const LoadingHeader& h, uint8_t* out) {
  std::memset(out, 0, kLoadingHeaderSize);
  out[hdr_off::level] = h.level;
  out[hdr_off::phase] = h.phase;
  // The cast keeps the two's complement bits: -2 goes out as FE FF, and the decoder's int16_t cast
  // restores it.
  PutU16LE(out + hdr_off::tReturn, static_cast<uint16_t>(h.tReturn));
  PutU16LE(out + hdr_off::msgCount, h.msgCount);
  PutU16LE(out + hdr_off::msgIndex, h.msgIndex);
  PutU32LE(out + hdr_off::loadId, h.loadId);
  PutU16LE(out + hdr_off::bodyLength, h.bodyLength);
  PutU16LE(out + hdr_off::moreFlag, h.moreFlag);
}

bool DecodeLoadingHeader(const uint8_t* in, size_t n, LoadingHeader* h) {
  if (n < kLoadingHeaderSize) return false;
  h->level = in[hdr_off::level];
  h->phase = in[hdr_off::phase];
  h->tReturn = static_cast<int16_t>(GetU16LE(in + hdr_off::tReturn));
  h->msgCount = GetU16LE(in + hdr_off::msgCount);
  h->msgIndex = GetU16LE(in + hdr_off::msgIndex);
  h->loadId = GetU32LE(in + hdr_off::loadId);
  h->bodyLength = GetU16LE(in + hdr_off::bodyLength);
  h->moreFlag = GetU16LE(in + hdr_off::moreFlag);
  return true;
}

void EncodeStartBody(uint8_t* out) {
  std::memset(out, 0, kStartBodySize);
  PutU16LE(out + 0, 1);
  out[4] = 1;
}

bool AreaUCAEntry::Make(uint16_t kind, const char* name, AreaUCAEntry* out) {
  const char* text = name ? name : "";
  // Reads at most 17 bytes, enough to tell a full 16-byte name from one too long.
  if (::strnlen(text, kUcaNameWidth + 1) > kUcaNameWidth) return false;
  // The array starts zeroed, so offsets 4 to 11 and 28 to 31 stay zero.
  AreaUCAEntry e;
  PutU16LE(e.bytes.data() + entry_off::kind, kind);
  PutU16LE(e.bytes.data() + entry_off::size, static_cast<uint16_t>(kAreaEntrySize));
  PutTextFull(e.bytes.data() + entry_off::name, kUcaNameWidth, text);
  *out = e;
  return true;
}

uint16_t AreaUCAEntry::kind() const { return GetU16LE(bytes.data() + entry_off::kind); }
uint16_t AreaUCAEntry::size() const { return GetU16LE(bytes.data() + entry_off::size); }
std::string AreaUCAEntry::name() const {
  return GetText(bytes.data() + entry_off::name, kUcaNameWidth);
}

bool DecodeAreaUCAEntry(const uint8_t* in, size_t n, AreaUCAEntry* e) {
  if (n < kAreaEntrySize) return false;
  std::memcpy(e->bytes.data(), in, kAreaEntrySize);
  return true;
}

}  // namespace vrl::online
