// Parameter blocks of the file requests of the management protocol, shared by
// the library (which encodes requests and reads answers) and the station
// simulator (which decodes requests and encodes answers):
//
//   0x210 file start    132 bytes     0x211 file data    8040 bytes
//   0x212 file finish   420 bytes     0x220 file delete   124 bytes
//
// All integers little-endian, texts NUL-terminated and zero-padded to their
// width, every byte that no field sets is zero. An answer carries the layout
// of its request; the library reads only the result fields named below.
#ifndef VRL_WIRE_FILE_REQUESTS_H_
#define VRL_WIRE_FILE_REQUESTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wire/bytes.h"

namespace vrl::transfer {

// Bytes of file data in every data block, the last one included.
inline constexpr uint32_t kBlockSize = 7900;

// The station-side file name field; the name itself may have at most 99
// bytes so that the field stays terminated.
inline constexpr size_t kNameFieldSize = 100;
inline constexpr size_t kMaxNameLength = kNameFieldSize - 1;
// The full-name field of the file status record: at most 259 bytes of path.
inline constexpr size_t kPathFieldSize = 260;
inline constexpr size_t kMaxPathLength = kPathFieldSize - 1;

inline constexpr size_t kStartParamSize = 132;
inline constexpr size_t kDataParamSize = 8040;
inline constexpr size_t kFinishParamSize = 420;
inline constexpr size_t kDeleteParamSize = 124;
inline constexpr size_t kStatusRecordSize = 278;

namespace start_off {
inline constexpr size_t szFileName = 0;
inline constexpr size_t u32FileKind = 100;
inline constexpr size_t u32FileSize = 104;
inline constexpr size_t u32BlockCount = 108;
inline constexpr size_t u32Result = 112;
}  // namespace start_off

namespace data_off {
inline constexpr size_t szFileName = 0;
inline constexpr size_t u32FileKind = 100;
inline constexpr size_t u32FileSize = 104;
inline constexpr size_t buffersum = 108;
inline constexpr size_t buffernum = 112;
inline constexpr size_t u32DataSize = 116;
inline constexpr size_t u32Reserved = 120;
inline constexpr size_t data = 124;
}  // namespace data_off

namespace finish_off {
inline constexpr size_t szFileName = 0;
inline constexpr size_t u32FileKind = 100;
inline constexpr size_t u8FinishMark = 104;
inline constexpr size_t u32FileSize = 108;
inline constexpr size_t u32BlockCount = 112;
inline constexpr size_t u16FinishFlag = 116;
inline constexpr size_t status = 120;  // the file status record, 278 bytes
inline constexpr size_t u32Result = 400;
}  // namespace finish_off

namespace delete_off {
inline constexpr size_t u32FileKind = 0;
inline constexpr size_t szFileName = 4;
inline constexpr size_t u32Result = 104;
}  // namespace delete_off

namespace status_off {
inline constexpr size_t creation_time = 0;
inline constexpr size_t last_write_time = 4;
inline constexpr size_t last_access_time = 8;
inline constexpr size_t size = 12;
inline constexpr size_t attribute = 16;
inline constexpr size_t full_name = 18;  // 260 bytes
}  // namespace status_off

// What the local file looked like when its transfer began. Times are seconds
// since 1970-01-01 UTC (clamped to the 32-bit range); the attribute is the
// low byte of the Windows attribute bits; full_name is the absolute path.
struct FileStatusRecord {
  uint32_t creation_time = 0;
  uint32_t last_write_time = 0;
  uint32_t last_access_time = 0;
  int32_t size = 0;
  uint8_t attribute = 0;
  std::string full_name;
};

void EncodeStatusRecord(const FileStatusRecord& r, uint8_t out[kStatusRecordSize]);
void DecodeStatusRecord(const uint8_t in[kStatusRecordSize], FileStatusRecord* r);

// Blocks a file of `size` bytes needs beyond the first: size / 7900. The
// transfer sends block_count + 1 blocks, numbered 0..block_count.
inline uint32_t BlockCount(uint32_t size) { return size / kBlockSize; }

struct FileStart {
  std::string name;
  uint32_t kind = 0;
  uint32_t size = 0;
  uint32_t block_count = 0;
  uint32_t result = 0;
};

struct FileDataHead {  // a data block without its data
  std::string name;
  uint32_t kind = 0;
  uint32_t size = 0;
  uint32_t buffersum = 0;
  uint32_t buffernum = 0;
  uint32_t data_size = kBlockSize;
  uint32_t reserved = 0;
};

struct FileFinish {
  std::string name;
  uint32_t kind = 0;
  uint8_t finish_mark = 1;
  uint32_t size = 0;
  uint32_t block_count = 0;
  uint16_t finish_flag = 1;
  FileStatusRecord status;
  uint32_t result = 0;
};

struct FileDelete {
  uint32_t kind = 0;
  std::string name;  // empty: every file of the kind
  uint32_t result = 0;
};

// Encoders write every byte of their block. Texts longer than their field
// allows are cut so that the field stays terminated; callers that must not
// lose a byte check the lengths first (kMaxNameLength, kMaxPathLength).
void EncodeFileStart(const FileStart& s, uint8_t out[kStartParamSize]);
// `data` holds kBlockSize bytes (or is null for zeros).
void EncodeFileData(const FileDataHead& h, const uint8_t* data, uint8_t out[kDataParamSize]);
void EncodeFileFinish(const FileFinish& f, uint8_t out[kFinishParamSize]);
void EncodeFileDelete(const FileDelete& d, uint8_t out[kDeleteParamSize]);

// Decoders return false when fewer bytes than the layout's size are given.
// Names are the field's bytes up to the first NUL; judge the raw field with
// CheckNameField before using one.
bool DecodeFileStart(const uint8_t* in, size_t n, FileStart* s);
// The block's data starts at in + data_off::data (kBlockSize bytes).
bool DecodeFileDataHead(const uint8_t* in, size_t n, FileDataHead* h);
bool DecodeFileFinish(const uint8_t* in, size_t n, FileFinish* f);
bool DecodeFileDelete(const uint8_t* in, size_t n, FileDelete* d);

// Reads a 32-bit result field of an answer parameter; false when the answer
// is too short to hold it (it is never read past what arrived).
bool ReadAnswerResult(const Bytes& param, size_t offset, uint32_t* result);

// How a name field that arrived from the network looks.
enum class NameField {
  kEmpty,          // first byte is NUL (delete: the whole store)
  kOk,             // 1..99 bytes, NUL, then only zero padding
  kUnterminated,   // 100 bytes without a NUL
  kBytesAfterNul,  // a NUL before the end of the name: non-zero bytes follow it
};
NameField CheckNameField(const uint8_t field[kNameFieldSize]);

// False for "." and "..", and for a name holding '/' (anywhere) or a '\'
// that starts a character (code page 932 aware): a station would take such
// a name for a path.
bool IsPlainFileName(std::string_view name);

}  // namespace vrl::transfer

#endif  // VRL_WIRE_FILE_REQUESTS_H_
