/*
 * Translates between field structs and the fixed byte layouts of bus messages, loading headers,
 * start bodies and area entries. Integers are written little-endian at named offsets, so the
 * result depends neither on host byte order nor on struct padding. The message, header and
 * start-body encoders clear their output first, which leaves bytes without a field at zero.
 * Decoders check the length before they read and leave the result alone when it is too short; they
 * do not judge the values.
 */
#include "onlineload/loading_codec.h"

#include <cstring>

#include "frame/bytes.h"

namespace vrl::online {

bool EncodeMessage(const MessageFields& f, const uint8_t* data, size_t length, Message* out) {
  // Checked before the buffer is cleared, so a refused call leaves `out` as it was.
  if (length > kMessageDataSize) return false;
  uint8_t* m = out->data();
  std::memset(m, 0, kMessageSize);
  PutU32LE(m + msg_off::seqNo, f.seqNo);
  PutU16LE(m + msg_off::dest, f.dest);
  PutU16LE(m + msg_off::skipWord, f.skipWord);
  m[msg_off::flags] = f.flags;
  m[msg_off::p_sts] = f.p_sts;
  PutU16LE(m + msg_off::cmdCode, f.cmdCode);
  // Written as given and not derived from `length`; the caller has to make the two agree.
  PutU16LE(m + msg_off::apwl, f.apwl);
  // The guard lets a caller pass null data with length 0, which memcpy does not allow.
  if (length > 0) std::memcpy(m + msg_off::data, data, length);
  return true;
}

bool DecodeMessageFields(const uint8_t* in, size_t n, MessageFields* f) {
  if (n < kMessageHeaderSize) return false;
  f->seqNo = GetU32LE(in + msg_off::seqNo);
  f->dest = GetU16LE(in + msg_off::dest);
  f->skipWord = GetU16LE(in + msg_off::skipWord);
  f->flags = in[msg_off::flags];
  f->p_sts = in[msg_off::p_sts];
  f->cmdCode = GetU16LE(in + msg_off::cmdCode);
  f->apwl = GetU16LE(in + msg_off::apwl);
  return true;
}

void EncodeReceiveBuffer(uint32_t recvKind, const Message& message, ReceiveBuffer* out) {
  out->fill(0);
  PutU32LE(out->data(), recvKind);
  std::memcpy(out->data() + kReceiveMessageOffset, message.data(), kMessageSize);
}

void EncodeLoadingHeader(const LoadingHeader& h, uint8_t* out) {
  std::memset(out, 0, kLoadingHeaderSize);
  out[hdr_off::level] = h.level;
  out[hdr_off::phase] = h.phase;
  // The signed value travels as its 16-bit two's complement: -1 is stored as FF FF, and the cast
  // back to int16_t in DecodeLoadingHeader gives -1 again.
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
  // The body starts 01 00 00 00 01; the rest stays zero.
  PutU16LE(out + 0, 1);
  out[4] = 1;
}

bool AreaUCAEntry::Make(uint16_t kind, const char* name, AreaUCAEntry* out) {
  const char* text = name ? name : "";
  // Looking one byte past the width is enough to tell a name that fills the field exactly, which
  // is accepted, from one that is too long. A null name counts as empty.
  if (::strnlen(text, kUcaNameWidth + 1) > kUcaNameWidth) return false;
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
  // Kind and size are copied unchecked, so size() afterwards reports what the sender wrote.
  std::memcpy(e->bytes.data(), in, kAreaEntrySize);
  return true;
}

}  // namespace vrl::online
