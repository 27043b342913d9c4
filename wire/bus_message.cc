/*
 * Converts bus messages, their per-family bodies, receive buffers and registration parameters
 * between structs and fixed byte offsets. Message encoders zero the output, fill a MessageHeader
 * and pass it to EncodeHeader, then write the body behind it. Request decoders check the length
 * first and the command code next, and touch the caller's struct only after both pass. Answers
 * start from the request's header or bytes, so the sequence number and command code return to the
 * sender. On the receiving side DecodeReceiveBuffer yields a Received, which ClassifyAnswer sorts
 * before a family decoder reads the body.
 */
#include "wire/bus_message.h"

#include <algorithm>
#include <cstring>

#include "wire/bytes.h"

namespace vrl::bus {
namespace {

void PutU8(uint8_t* p, uint8_t v) { *p = v; }

// A text field read from a message: at most `width` bytes, cut at a
// terminator. `in` must hold the whole field.
std::string FieldText(const uint8_t* in, size_t width) { return GetText(in, width); }

}  // namespace

// The clear covers just the 32 header bytes, so bytes from 0x20 on are the caller's to initialise.
void EncodeHeader(const MessageHeader& h, uint8_t* out) {
  std::memset(out, 0, kHeaderSize);
  PutU32LE(out + msg_off::seqNo, h.seqNo);
  PutU16LE(out + msg_off::requestWord, h.requestWord);
  PutU16LE(out + msg_off::dest, h.dest);
  PutU16LE(out + msg_off::skipWord, h.skipWord);
  PutU8(out + msg_off::flags, h.flags);
  PutU8(out + msg_off::p_sts, h.p_sts);
  PutU16LE(out + msg_off::cmdCode, h.cmdCode);
  PutU16LE(out + msg_off::apwl, h.apwl);
}

// One length check covers all the reads, since the last field, apwl, ends exactly at byte 32. On
// failure h keeps its old contents.
bool DecodeHeader(const uint8_t* in, size_t n, MessageHeader* h) {
  if (in == nullptr || n < kHeaderSize) return false;
  h->seqNo = GetU32LE(in + msg_off::seqNo);
  h->requestWord = GetU16LE(in + msg_off::requestWord);
  h->dest = GetU16LE(in + msg_off::dest);
  h->skipWord = GetU16LE(in + msg_off::skipWord);
  h->flags = in[msg_off::flags];
  h->p_sts = in[msg_off::p_sts];
  h->cmdCode = GetU16LE(in + msg_off::cmdCode);
  h->apwl = GetU16LE(in + msg_off::apwl);
  return true;
}

bool EncodeMessage(const MessageHeader& h, const uint8_t* data, size_t length, Message* out) {
  if (length > kDataSize || (length > 0 && data == nullptr)) return false;
  uint8_t* m = out->data();
  // Clearing comes after the refusals, so a refused call leaves out as it was. It also comes
  // before the copy, so data must not point into out.
  out->fill(0);
  EncodeHeader(h, m);
  if (length > 0) std::memcpy(m + msg_off::data, data, length);
  return true;
}

// --- start/stop ------------------------------------------------------------

void EncodeStartStop(const StartStopRequest& r, Message* out) {
  uint8_t* m = out->data();
  out->fill(0);
  // requestWord and flags keep their default 0 in this family, while the memory read and program
  // lookup encoders set 1 and 8.
  MessageHeader h;
  h.seqNo = r.seqNo;
  h.dest = MakeDest(r.domain, r.station_no);
  h.cmdCode = r.cmdCode;
  h.apwl = kStartStopApwl;
  EncodeHeader(h, m);
  PutU8(m + ss_off::constant22, 1);
  PutU32LE(m + ss_off::result, 0);
  PutU16LE(m + ss_off::blockLength, 56);
  PutU16LE(m + ss_off::blockCount, 1);
  // Each text may fill all 16 bytes and leave no terminator, so a reader has to stop at the field
  // width, as FieldText does.
  PutTextFull(m + ss_off::project, kStartStopTextWidth, r.project.c_str());
  PutTextFull(m + ss_off::station, kStartStopTextWidth, r.station.c_str());
  PutTextFull(m + ss_off::ip, kStartStopTextWidth, r.ip.c_str());
  // Domain and station travel twice, here and in the header's dest. Both places keep the low 8
  // bits, so the copies agree.
  PutU8(m + ss_off::domainNo, static_cast<uint8_t>(r.domain));
  PutU8(m + ss_off::stationNo, static_cast<uint8_t>(r.station_no));
  PutU8(m + ss_off::constant6A, 1);
  PutU8(m + ss_off::answerWanted, r.answer_wanted ? 1 : 0);
}

// The last field is a single byte at 0x6B, so at least 108 bytes are needed. Domain and station
// are taken from the body and not from dest, and any non-zero answerWanted byte counts as true.
bool DecodeStartStop(const uint8_t* in, size_t n, StartStopRequest* r) {
  MessageHeader h;
  if (!DecodeHeader(in, n, &h) || n <= ss_off::answerWanted) return false;
  if (h.cmdCode != cmd::kStart && h.cmdCode != cmd::kStop) return false;
  r->seqNo = h.seqNo;
  r->cmdCode = h.cmdCode;
  r->project = FieldText(in + ss_off::project, kStartStopTextWidth);
  r->station = FieldText(in + ss_off::station, kStartStopTextWidth);
  r->ip = FieldText(in + ss_off::ip, kStartStopTextWidth);
  r->domain = in[ss_off::domainNo];
  r->station_no = in[ss_off::stationNo];
  r->answer_wanted = in[ss_off::answerWanted] != 0;
  return true;
}

// Echoes the whole request, which returns its texts, seqNo and cmdCode unchanged. The request must
// not lie inside out, because out is cleared before the copy.
void EncodeStartStopAnswer(const uint8_t* request, size_t n, uint32_t result, Message* out) {
  out->fill(0);
  std::memcpy(out->data(), request, std::min(n, kMessageSize));
  uint8_t* m = out->data();
  // With skipWord 0 and a non-zero apwl, ClassifyAnswer reports kData for a delivered answer,
  // whatever the request carried in these fields.
  m[msg_off::p_sts] = 0;
  PutU16LE(m + msg_off::skipWord, 0);
  PutU16LE(m + msg_off::apwl, kStartStopApwl);
  PutU32LE(m + ss_off::result, result);
}

// Needs 44 bytes, 0x28 plus 4. The command code is not checked, so the caller must already know
// that this is a start/stop answer.
bool DecodeStartStopResult(const uint8_t* in, size_t n, uint32_t* result) {
  if (in == nullptr || n < ss_off::result + 4) return false;
  *result = GetU32LE(in + ss_off::result);
  return true;
}

// --- memory read -------------------------------------------------------------

void EncodeMemoryRead(const MemoryReadRequest& r, Message* out) {
  uint8_t* m = out->data();
  out->fill(0);
  MessageHeader h;
  h.seqNo = r.seqNo;
  h.requestWord = 1;
  h.dest = r.dest;
  h.flags = kFamilyFlags;
  h.cmdCode = r.cmdCode;
  h.apwl = kMemoryReadApwl;
  EncodeHeader(h, m);
  // PutText keeps the 12-byte field terminated; the object names are short.
  PutText(m + mr_off::objectName, kMemoryReadObjectNameWidth, r.object_name.c_str());
  // These two body fields are big-endian although the header is little-endian: a count of 1980
  // goes out as 00 00 07 BC.
  PutU32BE(m + mr_off::offset, r.offset);
  PutU32BE(m + mr_off::byteCount, r.byte_count);
}

// Object and address reads share one layout, so r->cmdCode is what tells the caller whether offset
// is relative to an object or a station address.
bool DecodeMemoryRead(const uint8_t* in, size_t n, MemoryReadRequest* r) {
  MessageHeader h;
  if (!DecodeHeader(in, n, &h) || n < kMemoryReadWireSize) return false;
  if (h.cmdCode != cmd::kObjectRead && h.cmdCode != cmd::kAddressRead) return false;
  r->seqNo = h.seqNo;
  r->cmdCode = h.cmdCode;
  r->dest = h.dest;
  r->object_name = FieldText(in + mr_off::objectName, kMemoryReadObjectNameWidth);
  r->offset = GetU32BE(in + mr_off::offset);
  r->byte_count = GetU32BE(in + mr_off::byteCount);
  return true;
}

bool EncodeMemoryReadAnswer(const MessageHeader& request, uint16_t comm_error, const uint8_t* bytes,
                            size_t count, Message* out, size_t* wire_size) {
  if (count > kMemoryReadMaxChunk || (count > 0 && bytes == nullptr)) return false;
  uint8_t* m = out->data();
  out->fill(0);
  MessageHeader h = request;
  h.p_sts = 0;
  h.skipWord = 0;
  // apwl counts from the end of the header, so the 48 bytes between 0x20 and 0x50 are included.
  // For count 5 that is 53 bytes, rounded up to 27 words, and the wire size becomes 32 + 54 = 86.
  // The largest count, 1980, gives 1014 words and exactly 2060 bytes.
  const size_t data_bytes = mr_off::answerData - kHeaderSize + count;
  h.apwl = static_cast<uint16_t>((data_bytes + 1) / 2);
  EncodeHeader(h, m);
  PutU16LE(m + mr_off::commError, comm_error);
  if (count > 0) std::memcpy(m + mr_off::answerData, bytes, count);
  if (wire_size) *wire_size = kHeaderSize + 2 * static_cast<size_t>(h.apwl);
  return true;
}

// a->bytes points into the input, which must outlive the answer. available is what the buffer
// holds, possibly with a padding byte or unused space, so the caller has to limit itself to the
// count it requested.
bool DecodeMemoryReadAnswer(const uint8_t* in, size_t n, MemoryReadAnswer* a) {
  if (in == nullptr || n < mr_off::answerData) return false;
  a->comm_error = GetU16LE(in + mr_off::commError);
  a->bytes = in + mr_off::answerData;
  a->available = std::min(n, kMessageSize) - mr_off::answerData;
  return true;
}

// --- program lookup ----------------------------------------------------------

void EncodeProgramLookup(const ProgramLookupRequest& r, Message* out) {
  uint8_t* m = out->data();
  out->fill(0);
  MessageHeader h;
  h.seqNo = r.seqNo;
  h.requestWord = 1;
  h.dest = r.dest;
  h.flags = kFamilyFlags;
  h.cmdCode = cmd::kProgramLookup;
  h.apwl = kProgramLookupApwl;
  EncodeHeader(h, m);
  PutU8(m + pl_off::constant22, 4);
  PutU8(m + pl_off::constant25, 8);
  // Big-endian, so the 1 lands at 0x37 and 0x36 stays zero.
  PutU16BE(m + pl_off::constant36, 1);
  PutTextFull(m + pl_off::program, kProgramNameWidth, r.program.c_str());
  PutText(m + pl_off::kindName, kProgramKindNameWidth, "PRGN");
}

bool DecodeProgramLookup(const uint8_t* in, size_t n, ProgramLookupRequest* r) {
  MessageHeader h;
  if (!DecodeHeader(in, n, &h) || n < kProgramLookupWireSize) return false;
  if (h.cmdCode != cmd::kProgramLookup) return false;
  r->seqNo = h.seqNo;
  r->dest = h.dest;
  r->program = FieldText(in + pl_off::program, kProgramNameWidth);
  return true;
}

// raw_number is decoded for every kind, so callers need this filter: kind 40 with raw_number -3
// gives 0, kind 41 gives -3.
int16_t ProgramLookupAnswer::ProgramNumber() const {
  switch (kind) {
    case 0:
    case 41:
    case 42:
    case 51:
      return raw_number;
    default:
      return 0;
  }
}

// Answer fields reuse request offsets, with answerKind on the first byte of the program name. Only
// the header is echoed, so no name bytes remain in the body.
void EncodeProgramLookupAnswer(const MessageHeader& request, const ProgramLookupAnswer& a,
                               Message* out) {
  uint8_t* m = out->data();
  out->fill(0);
  MessageHeader h = request;
  h.p_sts = 0;
  h.skipWord = 0;
  h.apwl = kProgramLookupApwl;
  EncodeHeader(h, m);
  PutU16LE(m + pl_off::commError, a.comm_error);
  PutU8(m + pl_off::answerKind, a.kind);
  PutU16LE(m + pl_off::programNumber, static_cast<uint16_t>(a.raw_number));
  PutU16LE(m + pl_off::commError2, a.comm_error2);
}

bool DecodeProgramLookupAnswer(const uint8_t* in, size_t n, ProgramLookupAnswer* a) {
  if (in == nullptr || n < pl_off::commError2 + 2) return false;
  a->comm_error = GetU16LE(in + pl_off::commError);
  a->kind = in[pl_off::answerKind];
  // The cast restores the sign: 0xFFFD on the wire becomes -3.
  a->raw_number = static_cast<int16_t>(GetU16LE(in + pl_off::programNumber));
  a->comm_error2 = GetU16LE(in + pl_off::commError2);
  return true;
}

// --- online load ---------------------------------------------------------------

bool EncodeOnlineLoad(uint32_t seqNo, uint16_t dest, uint16_t cmdCode, const uint8_t* data,
                      size_t length, Message* out) {
  MessageHeader h;
  h.seqNo = seqNo;
  h.dest = dest;
  h.flags = kFamilyFlags;
  h.cmdCode = cmdCode;
  // An even length is expected: 24 bytes give 12 words, and an odd length rounds down. A length
  // too large for the cast does no harm, as EncodeMessage refuses it before writing.
  h.apwl = static_cast<uint16_t>(length / 2);
  return EncodeMessage(h, data, length, out);
}

// --- receive buffer --------------------------------------------------------------

bool DecodeReceiveBuffer(const uint8_t* in, size_t n, Received* r) {
  if (in == nullptr || n < kReceiveBufferSize) return false;
  r->recvKind = GetU32LE(in + recv_off::recvKind);
  // The result can be ignored because the size check above guarantees a full header. r->message
  // points into the input, which must outlive r.
  DecodeHeader(in + recv_off::message, kMessageSize, &r->header);
  r->message = in + recv_off::message;
  return true;
}

void EncodeReceiveBuffer(uint32_t recvKind, const uint8_t* message, size_t n, ReceiveBuffer* out) {
  out->fill(0);
  PutU32LE(out->data() + recv_off::recvKind, recvKind);
  // Clamping keeps the copy off the trailing length field at 2068, which then records the clamped
  // count.
  n = std::min(n, kMessageSize);
  if (n > 0 && message != nullptr) std::memcpy(out->data() + recv_off::message, message, n);
  PutU32LE(out->data() + recv_off::length, static_cast<uint32_t>(n));
}

void EncodeRegistration(uint16_t code, uint8_t out[kRegistrationSize]) { PutU16LE(out, code); }

void EncodeSimRegistration(uint8_t out[kSimRegistrationSize]) {
  PutU16LE(out, kSimRegistrationWord);
  PutU16LE(out + 2, 0);
}

// The first matching rule wins, so a skip mark hides a failed delivery. p_sts is consulted only
// when apwl is 0.
AnswerClass ClassifyAnswer(const Received& r) {
  if (r.recvKind != 1 && r.recvKind != 2) return AnswerClass::kNoAnswer;
  if (r.header.skipWord == kSkipMark) return AnswerClass::kMarkedSkip;
  if (r.header.apwl == 0) {
    return r.header.p_sts != 0 ? AnswerClass::kNotDelivered : AnswerClass::kEmpty;
  }
  return AnswerClass::kData;
}

const char* AnswerClassName(AnswerClass c) {
  switch (c) {
    case AnswerClass::kNoAnswer:
      return "no answer (recvKind)";
    case AnswerClass::kMarkedSkip:
      return "marked skip (0xFFFF)";
    case AnswerClass::kNotDelivered:
      return "not delivered";
    case AnswerClass::kEmpty:
      return "empty";
    case AnswerClass::kData:
      return "data";
  }
  // Reached only for a value outside the enumerators. Without a default case, a compiler can warn
  // when a new enumerator is not handled.
  return "?";
}

}  // namespace vrl::bus
