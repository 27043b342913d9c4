/*
 * Carries one management request from the argument check to the judged answer.
 * SetStationStatusBySocket builds the request object, whose constructor checks the arguments, and
 * goes on to Execute only if that check gave 0. Execute chains the steps; each returns 0 or an
 * error code that skips those after it. Command, parameter and judgement come from the derived
 * class through virtual calls, while the steps share one socket. The header announces the
 * parameter size, so SendParameter must send exactly GetParameterSize() bytes right after it.
 */
#include "mngchannel/socket_comm.h"

#include <cstring>

namespace vrl::mng {

// The check gets the numbers uncut, while the members keep 8 bits: for domain 256 the member holds
// 0 but the check still sees 256.
SocketCommBase::SocketCommBase(Services& services, uint16_t no_reply, const char* project,
                               const char* ip, uint32_t domain, uint32_t station_no,
                               uint32_t* result)
    : services_(services),
      socket_(services.platform),
      project_(project ? project : ""),
      ip_(ip ? ip : ""),
      has_ip_(ip != nullptr),
      domain_(static_cast<uint8_t>(domain & 0xFFu)),
      station_no_(static_cast<uint8_t>(station_no & 0xFFu)),
      no_reply_(no_reply) {
  *result = CheckArguments(services.log, "SocketCommBase",
                           {.project = project,
                            .ip = ip,
                            .domain = domain,
                            .station_no = station_no,
                            .checked = kCheckProject | kCheckNumbers});
}

uint32_t SocketCommBase::Connect() {
  LogService& log = services_.log;
  if (!socket_.Create()) {
    log.Report(VRLERR_KESHCTRL_CONNECT, "SocketCommBase::Connect() error. CTimeOutSocket.Create()");
    return VRLERR_KESHCTRL_CONNECT;
  }
  // The null address is passed on as null; the socket refuses null and empty addresses alike with
  // an error code, which then appears in the report.
  if (!socket_.Connect(has_ip_ ? ip_.c_str() : nullptr, kMngPort)) {
    log.Report(VRLERR_KESHCTRL_CONNECT,
               Format("SocketCommBase::Connect() error. CTimeOutSocket.Connect(%s, %u) = %u",
                      has_ip_ ? ip_.c_str() : "(null)", static_cast<unsigned>(kMngPort),
                      socket_.LastError()));
    return VRLERR_KESHCTRL_CONNECT;
  }
  return 0;
}

uint32_t SocketCommBase::SendHeader() {
  MngFrameHeader h = RequestHeader(ip_.c_str(), GetCommandId(), GetParameterSize(), no_reply_);
  uint8_t raw[kMngHeaderSize];
  EncodeHeader(h, raw);
  // Send returns either the full count or -1, so a partly sent header also ends up here.
  if (socket_.Send(raw, sizeof raw) != static_cast<int>(sizeof raw)) {
    services_.log.Report(VRLERR_KESHCTRL_SOCKET,
                         "SocketCommBase::SendHeader() error. CTimeOutSocket.Send(Header, size)");
    return VRLERR_KESHCTRL_SOCKET;
  }
  return 0;
}

// Hands over its own command id as the one expected in the answer. Any nonzero code ends the step
// before CheckAnswer sees the frame.
uint32_t SocketCommBase::Receive() {
  MngFrameHeader answer;
  Bytes param;
  if (uint32_t rc = WaitForReceiveFrame(services_.log, socket_, &answer, &param,
                                        static_cast<int32_t>(GetCommandId()))) {
    services_.log.Report(rc, Format("SocketCommBase::Receive() error. WaitForReceiveFrame() = %d",
                                    static_cast<int>(rc)));
    return rc;
  }
  return CheckAnswer(answer, param);
}

uint32_t SocketCommBase::Execute() {
  // A failed connect leaves nothing to close.
  if (uint32_t rc = Connect()) return rc;
  uint32_t result = SendHeader();
  if (result == 0) result = SendParameter();
  if (result == 0 && no_reply_ == 0) result = Receive();
  // Reached after each outcome past the connect, so a failed send or receive closes the socket
  // too.
  socket_.Close();
  return result;
}

SocketCommOfSetStationStatus::SocketCommOfSetStationStatus(Services& services, uint16_t requested,
                                                           uint16_t no_reply, const char* project,
                                                           const char* station, const char* ip,
                                                           uint32_t domain, uint32_t station_no,
                                                           uint32_t* result)
    : SocketCommBase(services, no_reply, project, ip, domain, station_no, result),
      station_(station ? station : ""),
      has_station_(station != nullptr),
      requested_(requested) {
  // Must be set before Execute, because SendHeader and Receive obtain the id through
  // GetCommandId() and the base class starts it at 0.
  command_id_ = kCmdSetStationStatus;
}

void SocketCommOfSetStationStatus::EncodeParameter(uint16_t requested, const char* station,
                                                   uint8_t out[kParamSize]) {
  EncodeStationStatusRequest(requested, station, out);
}

uint32_t SocketCommOfSetStationStatus::SendParameter() {
  uint8_t param[kParamSize];
  EncodeParameter(requested_, has_station_ ? station_.c_str() : nullptr, param);
  if (socket_.Send(param, sizeof param) != static_cast<int>(sizeof param)) {
    services_.log.Report(VRLERR_KESHCTRL_SOCKET,
                         "SocketCommOfSetStationStatus::SendParameter() error. "
                         "CTimeOutSocket.Send(Parameter, size)");
    return VRLERR_KESHCTRL_SOCKET;
  }
  return 0;
}

uint32_t SocketCommOfSetStationStatus::CheckAnswer(MngFrameHeader /*header*/, const Bytes& param) {
  // The length is tested first, since the read below needs the four bytes at the result offset.
  if (param.size() < kParamSize) return VRLERR_KESHCTRL_INVALIDANSWER;
  return GetU32LE(param.data() + kResultOffset);
}

uint32_t SetStationStatusBySocket(Services& services, uint16_t requested, uint16_t no_reply,
                                  const char* project, const char* station, const char* ip,
                                  uint32_t domain, uint32_t station_no) {
  uint32_t rc = 0;
  SocketCommOfSetStationStatus request(services, requested, no_reply, project, station, ip, domain,
                                       station_no, &rc);
  // A refused argument returns here with its code, before any socket is created.
  if (rc != 0) return rc;
  return request.Execute();
}

}  // namespace vrl::mng
