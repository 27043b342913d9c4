// Parameter blocks of the management requests that are not file requests
// (those are wire/file_requests.h), shared by the library, the station
// simulator and keshctl decode:
//
//   0x100 get management status   18 bytes   zero in the request
//   0x101 set management status   22 bytes
//   0x300 set station status      40 bytes   start or stop the station program
//
// All integers little-endian; every byte that no field sets is zero. An
// answer carries the layout of its request.
#ifndef VRL_WIRE_MNG_PARAMS_H_
#define VRL_WIRE_MNG_PARAMS_H_

#include <cstddef>
#include <cstdint>

namespace vrl::mng {

// --- 0x100 get management status --------------------------------------------
inline constexpr uint32_t kGetStatusParamSize = 18;
namespace get_status_off {
// Answer: the management status in the low 16 bits, the key code in the high.
inline constexpr size_t u32StatusWord = 0;
inline constexpr size_t u16MngStatus = 0;  // the low half of the word
inline constexpr size_t u16KeyCode = 2;    // the high half
}  // namespace get_status_off

inline uint32_t MakeStatusWord(uint16_t mng_status, uint16_t key_code) {
  return static_cast<uint32_t>(mng_status) | (static_cast<uint32_t>(key_code) << 16);
}
inline uint16_t StatusOfWord(uint32_t word) { return static_cast<uint16_t>(word & 0xFFFFu); }
inline uint16_t KeyCodeOfWord(uint32_t word) { return static_cast<uint16_t>(word >> 16); }

// --- 0x101 set management status --------------------------------------------
inline constexpr uint32_t kSetStatusParamSize = 22;
namespace set_status_off {
inline constexpr size_t u16Status = 0;  // request: the new status; answer: dstStatus
inline constexpr size_t u16Result = 2;  // answer: the service's result of the change
}  // namespace set_status_off

// --- 0x300 set station status -------------------------------------------------
inline constexpr uint32_t kStationStatusParamSize = 40;
inline constexpr size_t kStationNameFieldSize = 16;  // 15 characters and a zero
namespace station_status_off {
inline constexpr size_t u16Requested = 0;  // 1 start, 2 stop
inline constexpr size_t szStation = 4;     // kStationNameFieldSize bytes
inline constexpr size_t u32Result = 20;    // answer: the station's result
}  // namespace station_status_off
// The answer echoes the request's bytes before the result.
inline constexpr size_t kStationStatusEchoSize = station_status_off::u32Result;
inline constexpr uint16_t kStationStart = 1;
inline constexpr uint16_t kStationStop = 2;

// The request: status, station name cut to 15 characters (null: zeros), the
// rest zero.
void EncodeStationStatusRequest(uint16_t requested, const char* station,
                                uint8_t out[kStationStatusParamSize]);

}  // namespace vrl::mng

#endif  // VRL_WIRE_MNG_PARAMS_H_
