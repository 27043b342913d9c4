// The bus message: one layout for every exchange with a station over the
// control bus, and the receive buffer that the driver's PyxRead fills with it.
//
// A message is 2060 bytes: a 32-byte header and 2028 bytes of data, little-
// endian unless a family marks a field big-endian. Requests are zero-filled
// before their fields are set, so reserved bytes never carry left-overs. Every
// field is encoded and decoded at its offset here; nothing is cast onto a
// buffer. The families:
//
//   family          seqNo                        word 0x04 flags cmdCode           apwl   written
//   start/stop      per-kind counter 1..100, 0   0         0     0x0661 / 0x0662   80     2060
//   memory read     shared counter + 1           1         8     0x02C2 / 0x02C3   24     80
//   program lookup  shared counter + 1           1         8     0x0309            56     144
//   online load     per-object counter 1..99     0         8     0x0680 / 0x0600   len/2  2060
//
// Decoders take the byte count they may read and return false when it is too
// short; they never read past it. Texts read from a message are cut at their
// field's width (a 16-byte text field may lack a terminator).
#ifndef VRL_WIRE_BUS_MESSAGE_H_
#define VRL_WIRE_BUS_MESSAGE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vrl::bus {

inline constexpr size_t kMessageSize = 2060;
inline constexpr size_t kHeaderSize = 32;
inline constexpr size_t kDataSize = kMessageSize - kHeaderSize;  // 2028
inline constexpr size_t kReceiveBufferSize = 2076;
inline constexpr size_t kReceiveMessageOffset = 8;

using Message = std::array<uint8_t, kMessageSize>;
using ReceiveBuffer = std::array<uint8_t, kReceiveBufferSize>;

// Header fields, by their wire names.
namespace msg_off {
inline constexpr size_t seqNo = 0x00;        // u32
inline constexpr size_t requestWord = 0x04;  // u16: 0 or 1 by family
inline constexpr size_t dest = 0x0C;         // u16: byte 0x0C station, byte 0x0D domain
inline constexpr size_t skipWord = 0x0E;     // u16: 0xFFFF in an answer = skip it
inline constexpr size_t flags = 0x18;        // u8: 0 or 8 by family
inline constexpr size_t p_sts = 0x19;        // u8: transfer status, non-zero = failed on the bus
inline constexpr size_t cmdCode = 0x1C;      // u16: application command code
inline constexpr size_t apwl = 0x1E;         // u16: data length in 16-bit words
inline constexpr size_t data = 0x20;
}  // namespace msg_off

inline constexpr uint16_t kSkipMark = 0xFFFF;
// The flags byte of the memory-read, program-lookup and online-load families.
inline constexpr uint8_t kFamilyFlags = 8;

// Application command codes.
namespace cmd {
inline constexpr uint16_t kStart = 0x0661;
inline constexpr uint16_t kStop = 0x0662;
inline constexpr uint16_t kObjectRead = 0x02C2;
inline constexpr uint16_t kAddressRead = 0x02C3;
inline constexpr uint16_t kProgramLookup = 0x0309;
inline constexpr uint16_t kOnlineLoadReal = 0x0680;
inline constexpr uint16_t kOnlineFinishReal = 0x0681;
inline constexpr uint16_t kOnlineLoadSim = 0x0600;
inline constexpr uint16_t kOnlineFinishSim = 0x0601;
}  // namespace cmd

struct MessageHeader {
  uint32_t seqNo = 0;
  uint16_t requestWord = 0;
  uint16_t dest = 0;
  uint16_t skipWord = 0;
  uint8_t flags = 0;
  uint8_t p_sts = 0;
  uint16_t cmdCode = 0;
  uint16_t apwl = 0;
  bool operator==(const MessageHeader&) const = default;
};

// Domain number in the high byte, station number in the low byte; only the
// low 8 bits of each count.
inline uint16_t MakeDest(uint32_t domain, uint32_t station) {
  return static_cast<uint16_t>(((domain & 0xFFu) << 8) | (station & 0xFFu));
}
inline uint8_t DestDomain(uint16_t dest) { return static_cast<uint8_t>(dest >> 8); }
inline uint8_t DestStation(uint16_t dest) { return static_cast<uint8_t>(dest); }

// Writes the 32 header bytes, reserved ones as zero.
void EncodeHeader(const MessageHeader& h, uint8_t* out /* kHeaderSize */);
// False when n < kHeaderSize.
bool DecodeHeader(const uint8_t* in, size_t n, MessageHeader* h);
// A whole message: the header and `length` data bytes from 0x20, the rest
// zero. The header is written as given (apwl too). False (out untouched)
// when length exceeds kDataSize.
bool EncodeMessage(const MessageHeader& h, const uint8_t* data, size_t length, Message* out);

// --- start/stop (0x0661, 0x0662) -------------------------------------------
namespace ss_off {
inline constexpr size_t constant22 = 0x22;  // u8 1
inline constexpr size_t result = 0x28;  // u32: 0 in the request, the station's result in the answer
inline constexpr size_t blockLength = 0x32;   // u16 56: bytes 0x38..0x6F
inline constexpr size_t blockCount = 0x34;    // u16 1
inline constexpr size_t project = 0x38;       // 16 bytes
inline constexpr size_t station = 0x48;       // 16 bytes
inline constexpr size_t ip = 0x58;            // 16 bytes, zero for no address
inline constexpr size_t domainNo = 0x68;      // u8
inline constexpr size_t stationNo = 0x69;     // u8
inline constexpr size_t constant6A = 0x6A;    // u8 1
inline constexpr size_t answerWanted = 0x6B;  // u8 1 = the sender waits for an answer
}  // namespace ss_off
inline constexpr uint16_t kStartStopApwl = 80;
inline constexpr size_t kStartStopTextWidth = 16;

struct StartStopRequest {
  uint32_t seqNo = 0;
  uint16_t cmdCode = cmd::kStart;
  std::string project;  // at most 16 bytes go on the wire, without terminator when 16 or more
  std::string station;
  std::string ip;       // empty: the field stays zero
  uint32_t domain = 0;  // low 8 bits
  uint32_t station_no = 0;
  bool answer_wanted = true;
  bool operator==(const StartStopRequest&) const = default;
};

// The whole 2060-byte message, every unlisted byte zero.
void EncodeStartStop(const StartStopRequest& r, Message* out);
// Station side: false when n is shorter than the fields or the header does
// not carry a start/stop code. Texts are cut at the field width.
bool DecodeStartStop(const uint8_t* in, size_t n, StartStopRequest* r);
// The station's answer: the request with the result at 0x28 and p_sts 0.
// `request` is the message as received (n bytes, zero-filled behind).
void EncodeStartStopAnswer(const uint8_t* request, size_t n, uint32_t result, Message* out);
// The u32 at 0x28; false when n is too short for it.
bool DecodeStartStopResult(const uint8_t* in, size_t n, uint32_t* result);

// --- memory read (0x02C2 object read, 0x02C3 address read) -----------------
namespace mr_off {
inline constexpr size_t objectName = 0x38;  // 12 bytes
inline constexpr size_t offset = 0x44;      // u32 big-endian: object offset or station address
inline constexpr size_t byteCount = 0x48;   // u32 big-endian
inline constexpr size_t commError = 0x28;   // answer: u16, 0 = read succeeded
inline constexpr size_t answerData = 0x50;  // answer: the bytes read
}  // namespace mr_off
inline constexpr uint16_t kMemoryReadApwl = 24;
inline constexpr size_t kMemoryReadWireSize = kHeaderSize + 2 * kMemoryReadApwl;  // 80
inline constexpr size_t kMemoryReadObjectNameWidth = 12;
inline constexpr size_t kMemoryReadMaxChunk = 1980;  // 990 words: 0x50 + 1980 = 2060
inline constexpr const char* kStationObjectName = "TLQRS01";

struct MemoryReadRequest {
  uint32_t seqNo = 0;
  uint16_t cmdCode = cmd::kAddressRead;
  uint16_t dest = 0;
  std::string object_name;  // object read: "TLQRS01"; address read: empty (field all zero)
  uint32_t offset = 0;      // object read: offset in the object; address read: station address
  uint32_t byte_count = 0;
  bool operator==(const MemoryReadRequest&) const = default;
};

// Fills the whole message buffer; only the first kMemoryReadWireSize bytes go
// on the wire.
void EncodeMemoryRead(const MemoryReadRequest& r, Message* out);
bool DecodeMemoryRead(const uint8_t* in, size_t n, MemoryReadRequest* r);
// Station side: the answer to `request` (its header echoed, p_sts 0), the
// communication error code at 0x28 and `count` bytes from 0x50. False when
// count exceeds kMemoryReadMaxChunk. Returns the byte count to put on the
// wire through `wire_size`.
bool EncodeMemoryReadAnswer(const MessageHeader& request, uint16_t comm_error, const uint8_t* bytes,
                            size_t count, Message* out, size_t* wire_size);
struct MemoryReadAnswer {
  uint16_t comm_error = 0;
  const uint8_t* bytes = nullptr;  // into the decoded buffer, from 0x50
  size_t available = 0;            // bytes present behind 0x50 in the buffer
};
bool DecodeMemoryReadAnswer(const uint8_t* in, size_t n, MemoryReadAnswer* a);

// --- program lookup (0x0309) -----------------------------------------------
namespace pl_off {
inline constexpr size_t constant22 = 0x22;     // u8 4
inline constexpr size_t constant25 = 0x25;     // u8 8
inline constexpr size_t constant36 = 0x36;     // u16 big-endian 1
inline constexpr size_t program = 0x38;        // 16 bytes, no terminator when 16 or more
inline constexpr size_t kindName = 0x4C;       // 8 bytes "PRGN"
inline constexpr size_t commError = 0x28;      // answer: u16
inline constexpr size_t answerKind = 0x38;     // answer: u8; 0, 41, 42, 51 carry a program number
inline constexpr size_t programNumber = 0x3A;  // answer: s16
inline constexpr size_t commError2 = 0x4A;     // answer: u16
}  // namespace pl_off
inline constexpr uint16_t kProgramLookupApwl = 56;
inline constexpr size_t kProgramLookupWireSize = kHeaderSize + 2 * kProgramLookupApwl;  // 144
inline constexpr size_t kProgramNameWidth = 16;
inline constexpr size_t kProgramKindNameWidth = 8;  // "PRGN"

struct ProgramLookupRequest {
  uint32_t seqNo = 0;
  uint16_t dest = 0;
  std::string program;
  bool operator==(const ProgramLookupRequest&) const = default;
};
void EncodeProgramLookup(const ProgramLookupRequest& r, Message* out);
bool DecodeProgramLookup(const uint8_t* in, size_t n, ProgramLookupRequest* r);

struct ProgramLookupAnswer {
  uint16_t comm_error = 0;
  uint16_t comm_error2 = 0;
  uint8_t kind = 0;
  int16_t raw_number = 0;
  // The program number the answer gives: raw_number for kinds 0, 41, 42 and
  // 51, otherwise 0 (the station does not know the program).
  int16_t ProgramNumber() const;
  bool operator==(const ProgramLookupAnswer&) const = default;
};
// Station side; the answer is kProgramLookupWireSize bytes on the wire.
void EncodeProgramLookupAnswer(const MessageHeader& request, const ProgramLookupAnswer& a,
                               Message* out);
bool DecodeProgramLookupAnswer(const uint8_t* in, size_t n, ProgramLookupAnswer* a);

// --- online load (0x0680/0x0681 real, 0x0600/0x0601 simulator) -------------
// Header with flags 8, apwl = length / 2, the data copied to 0x20; always
// written whole. False (nothing written) when length exceeds kDataSize.
// The data layouts of the loading conversation are wire/online_load.h.
bool EncodeOnlineLoad(uint32_t seqNo, uint16_t dest, uint16_t cmdCode, const uint8_t* data,
                      size_t length, Message* out);

// --- receive buffer --------------------------------------------------------
// 2076 bytes: u32 recvKind, 4 bytes the library does not use, the message,
// 8 trailing bytes the library does not use. The substitute driver keeps the
// sender's bus address in the first unused field and the received message
// length in the trailing one (see PyxNthmi.h); nothing here relies on them.
namespace recv_off {
inline constexpr size_t recvKind = 0;
inline constexpr size_t source = 4;
inline constexpr size_t message = kReceiveMessageOffset;
inline constexpr size_t length = kReceiveMessageOffset + kMessageSize;  // 2068
}  // namespace recv_off

struct Received {
  uint32_t recvKind = 0;
  MessageHeader header;
  const uint8_t* message = nullptr;  // kMessageSize bytes inside the decoded buffer
};
// False when n < kReceiveBufferSize.
bool DecodeReceiveBuffer(const uint8_t* in, size_t n, Received* r);
// For fakes and tests: a receive buffer around `message` (n bytes, at most
// kMessageSize; zero-filled behind).
void EncodeReceiveBuffer(uint32_t recvKind, const uint8_t* message, size_t n, ReceiveBuffer* out);

// --- driver registration ------------------------------------------------------
// The parameter buffers of the two registrations with the driver (PyxIoctl):
// real mode registers each wanted command code on its own, a 16-bit code;
// simulator mode registers once with the 16-bit value 0xFFF0 and a 16-bit 0.
inline constexpr size_t kRegistrationSize = 2;
inline constexpr size_t kSimRegistrationSize = 4;
inline constexpr uint16_t kSimRegistrationWord = 0xFFF0;
void EncodeRegistration(uint16_t code, uint8_t out[kRegistrationSize]);
void EncodeSimRegistration(uint8_t out[kSimRegistrationSize]);

// The answer rules shared by every waiting family, in their order:
//   recvKind not 1 or 2       kNoAnswer     the buffer holds no answer
//   word 0x0E is 0xFFFF       kMarkedSkip
//   apwl 0, p_sts non-zero    kNotDelivered no station at the destination
//   apwl 0, p_sts 0           kEmpty        skip
//   apwl non-zero             kData         p_sts and cmdCode are the family's to judge
enum class AnswerClass { kNoAnswer, kMarkedSkip, kNotDelivered, kEmpty, kData };
AnswerClass ClassifyAnswer(const Received& r);
const char* AnswerClassName(AnswerClass c);

}  // namespace vrl::bus

#endif  // VRL_WIRE_BUS_MESSAGE_H_
