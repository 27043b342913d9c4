// The online-load family of the bus message (wire/bus_message.h): the data
// layouts of the loading conversation, shared by the library (which encodes
// requests and reads answers) and the station simulator (which decodes
// requests and encodes answers). Every request and answer is a bus message
// with flags 8 and apwl = data length / 2 (bus::EncodeOnlineLoad); its data
// starts with a LoadingHeader:
//
//   LoadingHeader  24 bytes at the start of the data of every request/answer
//   AreaUCAEntry   32 bytes, the body of an entry request, copied unchanged
//   start body     40 bytes behind the header of the loading-start request
//
// Little-endian throughout. Encoders zero every byte no field sets; decoders
// take the byte count they may read and return false when it is too short.
#ifndef VRL_WIRE_ONLINE_LOAD_H_
#define VRL_WIRE_ONLINE_LOAD_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/bus_message.h"

namespace vrl::online {

// The family's message and receive buffer are the bus message's.
using bus::Message;
using bus::ReceiveBuffer;

// Command codes of the two modes: requests and their answers, and the
// station's finish sign.
inline constexpr uint16_t kRealRequestCode = bus::cmd::kOnlineLoadReal;
inline constexpr uint16_t kRealFinishSignCode = bus::cmd::kOnlineFinishReal;
inline constexpr uint16_t kSimRequestCode = bus::cmd::kOnlineLoadSim;
inline constexpr uint16_t kSimFinishSignCode = bus::cmd::kOnlineFinishSim;

// --- LoadingHeader -----------------------------------------------------------
inline constexpr size_t kLoadingHeaderSize = 24;
namespace hdr_off {
inline constexpr size_t level = 0x02;       // u8
inline constexpr size_t phase = 0x03;       // u8
inline constexpr size_t tReturn = 0x08;     // s16
inline constexpr size_t msgCount = 0x0A;    // u16
inline constexpr size_t msgIndex = 0x0C;    // u16
inline constexpr size_t loadId = 0x10;      // u32
inline constexpr size_t bodyLength = 0x14;  // u16
inline constexpr size_t moreFlag = 0x16;    // u16
}  // namespace hdr_off

// level: the whole loading, one area, one entry of the area.
inline constexpr uint8_t kLevelLoading = 1;
inline constexpr uint8_t kLevelArea = 2;
inline constexpr uint8_t kLevelEntry = 3;
// phase
inline constexpr uint8_t kPhaseStart = 1;
inline constexpr uint8_t kPhaseFinish = 2;
inline constexpr uint8_t kPhaseEntry = 3;

struct LoadingHeader {
  uint8_t level = 0;
  uint8_t phase = 0;
  int16_t tReturn = 0;
  uint16_t msgCount = 0;
  uint16_t msgIndex = 0;
  uint32_t loadId = 0;
  uint16_t bodyLength = 0;
  uint16_t moreFlag = 0;
  bool operator==(const LoadingHeader&) const = default;
};

void EncodeLoadingHeader(const LoadingHeader& h, uint8_t* out /* kLoadingHeaderSize */);
bool DecodeLoadingHeader(const uint8_t* in, size_t n, LoadingHeader* h);

// --- loading-start body and the answers' bodies ------------------------------
inline constexpr size_t kStartBodySize = 40;
// u16 1 at body offset 0, u8 1 at body offset 4, the rest zero.
void EncodeStartBody(uint8_t* out /* kStartBodySize */);
// The answer to the loading start carries the loading's id here.
inline constexpr size_t kStartAnswerBodyLoadId = 0;  // u32, in the body
inline constexpr size_t kStartAnswerLoadIdOffset = kLoadingHeaderSize + kStartAnswerBodyLoadId;
// The finish sign carries its detail code here.
inline constexpr size_t kFinishSignBodyDetail = 2;  // u16, in the body
inline constexpr size_t kFinishSignDetailOffset = kLoadingHeaderSize + kFinishSignBodyDetail;
inline constexpr uint16_t kDetailCommonFile = 0xE720;

// --- AreaUCAEntry --------------------------------------------------------------
inline constexpr size_t kAreaEntrySize = 32;
inline constexpr size_t kUcaNameWidth = 16;
inline constexpr uint16_t kEntryLoad = 0x04BA;
inline constexpr uint16_t kEntryUnload = 0x04C4;
namespace entry_off {
inline constexpr size_t kind = 0x00;  // u16
inline constexpr size_t size = 0x02;  // u16, always 0x20
inline constexpr size_t name = 0x0C;  // 16 bytes, zero-padded, no terminator at 16
}  // namespace entry_off

// One entry exactly as it goes on the wire.
struct AreaUCAEntry {
  std::array<uint8_t, kAreaEntrySize> bytes{};

  // False when the name is longer than kUcaNameWidth bytes.
  static bool Make(uint16_t kind, const char* name, AreaUCAEntry* out);
  uint16_t kind() const;
  uint16_t size() const;
  std::string name() const;  // cut at the first zero or at 16 bytes
};
// Station side: an entry body of n bytes; false when n < kAreaEntrySize.
bool DecodeAreaUCAEntry(const uint8_t* in, size_t n, AreaUCAEntry* e);

}  // namespace vrl::online

#endif  // VRL_WIRE_ONLINE_LOAD_H_
