/*
 * Converts the file request structs to and from fixed-size parameter blocks, and judges names that
 * arrive in them. Encoders zero the block before setting fields, so gaps between fields never
 * carry stale memory. The request decoders check the length once up front and then read at fixed
 * offsets. The finish request nests the status record, whose own pair of functions takes no length
 * and relies on the caller for it.
 */
#include "wire/file_requests.h"

#include <cstring>

#include "platform/cp932.h"

namespace vrl::transfer {
namespace {

// Going through c_str() means a name with an embedded NUL is encoded only up to that NUL; PutText
// then keeps at most 99 bytes.
void PutName(uint8_t* field, const std::string& name) {
  PutText(field, kNameFieldSize, name.c_str());
}

}  // namespace

void EncodeStatusRecord(const FileStatusRecord& r, uint8_t out[kStatusRecordSize]) {
  // Offset 17, between the attribute byte and the name at 18, belongs to no field and gets its
  // zero only here.
  std::memset(out, 0, kStatusRecordSize);
  PutU32LE(out + status_off::creation_time, r.creation_time);
  PutU32LE(out + status_off::last_write_time, r.last_write_time);
  PutU32LE(out + status_off::last_access_time, r.last_access_time);
  // The cast keeps the bit pattern, so a size of -1 travels as 0xFFFFFFFF and DecodeStatusRecord
  // turns it back into -1.
  PutU32LE(out + status_off::size, static_cast<uint32_t>(r.size));
  out[status_off::attribute] = r.attribute;
  PutText(out + status_off::full_name, kPathFieldSize, r.full_name.c_str());
}

void DecodeStatusRecord(const uint8_t in[kStatusRecordSize], FileStatusRecord* r) {
  r->creation_time = GetU32LE(in + status_off::creation_time);
  r->last_write_time = GetU32LE(in + status_off::last_write_time);
  r->last_access_time = GetU32LE(in + status_off::last_access_time);
  r->size = static_cast<int32_t>(GetU32LE(in + status_off::size));
  r->attribute = in[status_off::attribute];
  r->full_name = GetText(in + status_off::full_name, kPathFieldSize);
}

void EncodeFileStart(const FileStart& s, uint8_t out[kStartParamSize]) {
  std::memset(out, 0, kStartParamSize);
  PutName(out + start_off::szFileName, s.name);
  PutU32LE(out + start_off::u32FileKind, s.kind);
  PutU32LE(out + start_off::u32FileSize, s.size);
  PutU32LE(out + start_off::u32BlockCount, s.block_count);
  PutU32LE(out + start_off::u32Result, s.result);
}

void EncodeFileData(const FileDataHead& h, const uint8_t* data, uint8_t out[kDataParamSize]) {
  // Only the 124 head bytes are cleared here; the data area and the tail are filled separately
  // below, which together cover the whole block.
  std::memset(out, 0, data_off::data);
  PutName(out + data_off::szFileName, h.name);
  PutU32LE(out + data_off::u32FileKind, h.kind);
  PutU32LE(out + data_off::u32FileSize, h.size);
  PutU32LE(out + data_off::buffersum, h.buffersum);
  PutU32LE(out + data_off::buffernum, h.buffernum);
  PutU32LE(out + data_off::u32DataSize, h.data_size);
  PutU32LE(out + data_off::u32Reserved, h.reserved);
  if (data != nullptr) {
    // Copies 7900 bytes whatever h.data_size says, so a caller with a shorter last piece must
    // still pass a full-sized, padded buffer.
    std::memcpy(out + data_off::data, data, kBlockSize);
  } else {
    std::memset(out + data_off::data, 0, kBlockSize);
  }
  // The tail is 8040 - 124 - 7900 = 16 bytes.
  std::memset(out + data_off::data + kBlockSize, 0, kDataParamSize - data_off::data - kBlockSize);
}

void EncodeFileFinish(const FileFinish& f, uint8_t out[kFinishParamSize]) {
  std::memset(out, 0, kFinishParamSize);
  PutName(out + finish_off::szFileName, f.name);
  PutU32LE(out + finish_off::u32FileKind, f.kind);
  out[finish_off::u8FinishMark] = f.finish_mark;
  PutU32LE(out + finish_off::u32FileSize, f.size);
  PutU32LE(out + finish_off::u32BlockCount, f.block_count);
  PutU16LE(out + finish_off::u16FinishFlag, f.finish_flag);
  // Clears and fills only its own 278 bytes, offsets 120 to 397, so the flag before it and the
  // result at 400 are not disturbed.
  EncodeStatusRecord(f.status, out + finish_off::status);
  PutU32LE(out + finish_off::u32Result, f.result);
}

void EncodeFileDelete(const FileDelete& d, uint8_t out[kDeleteParamSize]) {
  std::memset(out, 0, kDeleteParamSize);
  PutU32LE(out + delete_off::u32FileKind, d.kind);
  PutName(out + delete_off::szFileName, d.name);
  PutU32LE(out + delete_off::u32Result, d.result);
}

bool DecodeFileStart(const uint8_t* in, size_t n, FileStart* s) {
  // On a short block the struct is left untouched; bytes beyond the layout's size are ignored.
  if (n < kStartParamSize) return false;
  s->name = GetText(in + start_off::szFileName, kNameFieldSize);
  s->kind = GetU32LE(in + start_off::u32FileKind);
  s->size = GetU32LE(in + start_off::u32FileSize);
  s->block_count = GetU32LE(in + start_off::u32BlockCount);
  s->result = GetU32LE(in + start_off::u32Result);
  return true;
}

bool DecodeFileDataHead(const uint8_t* in, size_t n, FileDataHead* h) {
  // Requires the full 8040 bytes although only the head is read, so after a true result the caller
  // can read the data area without another length check.
  if (n < kDataParamSize) return false;
  h->name = GetText(in + data_off::szFileName, kNameFieldSize);
  h->kind = GetU32LE(in + data_off::u32FileKind);
  h->size = GetU32LE(in + data_off::u32FileSize);
  h->buffersum = GetU32LE(in + data_off::buffersum);
  h->buffernum = GetU32LE(in + data_off::buffernum);
  h->data_size = GetU32LE(in + data_off::u32DataSize);
  h->reserved = GetU32LE(in + data_off::u32Reserved);
  return true;
}

bool DecodeFileFinish(const uint8_t* in, size_t n, FileFinish* f) {
  if (n < kFinishParamSize) return false;
  f->name = GetText(in + finish_off::szFileName, kNameFieldSize);
  f->kind = GetU32LE(in + finish_off::u32FileKind);
  f->finish_mark = in[finish_off::u8FinishMark];
  f->size = GetU32LE(in + finish_off::u32FileSize);
  f->block_count = GetU32LE(in + finish_off::u32BlockCount);
  f->finish_flag = GetU16LE(in + finish_off::u16FinishFlag);
  // The length check above covers this call: the record ends at 120 + 278 = 398, within the 420
  // bytes.
  DecodeStatusRecord(in + finish_off::status, &f->status);
  f->result = GetU32LE(in + finish_off::u32Result);
  return true;
}

bool DecodeFileDelete(const uint8_t* in, size_t n, FileDelete* d) {
  if (n < kDeleteParamSize) return false;
  d->kind = GetU32LE(in + delete_off::u32FileKind);
  d->name = GetText(in + delete_off::szFileName, kNameFieldSize);
  d->result = GetU32LE(in + delete_off::u32Result);
  return true;
}

bool ReadAnswerResult(const Bytes& param, size_t offset, uint32_t* result) {
  // With the result at offset 112, 116 bytes are enough and 115 are not; on failure *result keeps
  // its old value.
  if (param.size() < offset + 4) return false;
  *result = GetU32LE(param.data() + offset);
  return true;
}

NameField CheckNameField(const uint8_t field[kNameFieldSize]) {
  const void* nul = std::memchr(field, 0, kNameFieldSize);
  if (nul == nullptr) return NameField::kUnterminated;
  size_t len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - field);
  // Scans the padding behind the first NUL: for "ab", NUL, "cd" len is 2 and the 'c' at index 3
  // ends the scan.
  for (size_t i = len + 1; i < kNameFieldSize; ++i) {
    if (field[i] != 0) return NameField::kBytesAfterNul;
  }
  // Emptiness is decided last, so a leading NUL followed by other bytes is reported as
  // kBytesAfterNul. That matters for delete, where an empty name stands for the whole store.
  return len == 0 ? NameField::kEmpty : NameField::kOk;
}

bool IsPlainFileName(std::string_view name) {
  if (name == "." || name == "..") return false;
  // A plain byte search is enough for '/', which is never the second byte of a code page 932
  // character. The backslash value 0x5C can be one, so that test is left to HasSeparator.
  return name.find('/') == std::string_view::npos && !HasSeparator(name);
}

}  // namespace vrl::transfer
