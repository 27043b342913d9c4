// Request objects of the management channel: SocketCommBase fixes the
// exchange (connect, send header, send parameter, receive, evaluate, close)
// and leaves the command, the parameter and the evaluation to a derived
// class. SocketCommOfSetStationStatus starts or stops the station program.
//
// An object lives inside one export call: constructed, executed at most
// once, destroyed. Its socket is closed by Execute and, on any early exit,
// by the destructor.
#ifndef VRL_MNGCHANNEL_SOCKET_COMM_H_
#define VRL_MNGCHANNEL_SOCKET_COMM_H_

#include <cstdint>
#include <string>

#include "frame/call_frame.h"
#include "mngchannel/mng_frame.h"
#include "mngchannel/timeout_socket.h"
#include "wire/bytes.h"
#include "wire/mng_params.h"

namespace vrl::mng {

class SocketCommBase {
 public:
  // Stores copies of the texts and the low 8 bits of the numbers, and in
  // `*result` the outcome of the argument check (project name, domain and
  // station number; the address is not checked), reported under the name
  // "SocketCommBase".
  SocketCommBase(Services& services, uint16_t no_reply, const char* project, const char* ip,
                 uint32_t domain, uint32_t station_no, uint32_t* result);
  virtual ~SocketCommBase() = default;
  SocketCommBase(const SocketCommBase&) = delete;
  SocketCommBase& operator=(const SocketCommBase&) = delete;

  // Runs the exchange. With the no-reply flag set, the result is 0 once both
  // sends went out and no answer is read. Returns VRLERR_KESHCTRL_CONNECT,
  // VRLERR_KESHCTRL_SOCKET, what WaitForReceiveFrame returned, or what
  // CheckAnswer made of the answer. Every failure is fully reported.
  uint32_t Execute();

 protected:
  virtual uint32_t SendParameter() = 0;
  virtual uint32_t CheckAnswer(MngFrameHeader header, const Bytes& param) = 0;
  virtual uint32_t GetParameterSize() = 0;
  virtual uint32_t GetCommandId() = 0;

  uint32_t Connect();
  uint32_t SendHeader();
  uint32_t Receive();

  Services& services_;
  CTimeOutSocket socket_;
  uint32_t command_id_ = 0;
  std::string project_;
  std::string ip_;
  bool has_ip_ = false;  // a null address stays null, for messages and connect
  uint8_t domain_ = 0;
  uint8_t station_no_ = 0;
  uint16_t no_reply_ = 0;
};

// Command 0x300: start (1) or stop (2) the station program.
class SocketCommOfSetStationStatus final : public SocketCommBase {
 public:
  static constexpr uint16_t kStart = kStationStart;
  static constexpr uint16_t kStop = kStationStop;
  static constexpr uint32_t kParamSize = kStationStatusParamSize;
  static constexpr size_t kResultOffset = station_status_off::u32Result;

  SocketCommOfSetStationStatus(Services& services, uint16_t requested, uint16_t no_reply,
                               const char* project, const char* station, const char* ip,
                               uint32_t domain, uint32_t station_no, uint32_t* result);

  // The 40-byte request parameter: status, 0, station name in 16 bytes (15
  // characters kept), 20 zero bytes.
  static void EncodeParameter(uint16_t requested, const char* station, uint8_t out[kParamSize]);

 protected:
  uint32_t SendParameter() override;
  // Shorter than 40 bytes: VRLERR_KESHCTRL_INVALIDANSWER (no report);
  // otherwise the station's result at offset 20, passed on unchanged.
  uint32_t CheckAnswer(MngFrameHeader header, const Bytes& param) override;
  uint32_t GetParameterSize() override { return kParamSize; }
  uint32_t GetCommandId() override { return command_id_; }

 private:
  std::string station_;
  bool has_station_ = false;
  uint16_t requested_ = 0;
};

// The four export bodies: start (`requested` 1) or stop (2), waiting for the
// station's answer (`no_reply` 0) or not (1).
uint32_t SetStationStatusBySocket(Services& services, uint16_t requested, uint16_t no_reply,
                                  const char* project, const char* station, const char* ip,
                                  uint32_t domain, uint32_t station_no);

}  // namespace vrl::mng

#endif  // VRL_MNGCHANNEL_SOCKET_COMM_H_
