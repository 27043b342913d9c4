/*
 * Reads and sets a station's management status over TCP, one request and one answer at a time. The
 * read exports share one round trip that logs the call, checks the arguments, connects, sends
 * header and parameter, and takes a 32-bit word from the answer; its low half is the status, its
 * high half the key code, and a table reduces the status to a simplified state. Setting is split
 * in two: the inner routine works on a connected socket that it leaves open, and the export around
 * it supplies and closes that socket.
 */
#include "mngchannel/mng_status.h"

#include <string>

#include "mngchannel/mng_frame.h"

namespace vrl::mng {

// Looks the status up in a table whose slot 0 is only filler, so that the status itself is the
// index: 5 gives 1 and 6 gives 4.
bool SimplifiedState(uint16_t mng_status, uint16_t* state) {
  // Index: management status 1..10.
  static constexpr uint16_t kState[11] = {0, 3, 3, 3, 2, 1, 4, 3, 2, 3, 3};
  // Also keeps the index inside the 11 entries; 0 and 11 return false with *state untouched.
  if (mng_status < 1 || mng_status > 10) return false;
  *state = kState[mng_status];
  return true;
}

// Sends the request in two parts, then compares the status echoed in the answer before looking at
// the result. No path closes the socket, failures included, so the caller has to. A nonzero
// service result is returned without an event line here.
uint32_t SetKESHMngStatus(LogService& log, uint16_t new_status, const char* ip,
                          CTimeOutSocket& socket) {
  uint8_t header[kMngHeaderSize];
  EncodeHeader(RequestHeader(ip, kCmdSetMngStatus, kSetStatusParamSize), header);
  // Zeroed first, so the bytes outside the status field go out as 0.
  uint8_t param[kSetStatusParamSize] = {};
  PutU16LE(param + set_status_off::u16Status, new_status);

  // A short send counts as a failure just like -1, because the service would be left with an
  // incomplete frame. The size is cast to int to keep the comparison with -1 signed.
  if (socket.Send(header, sizeof header) != static_cast<int>(sizeof header)) {
    log.Event(kEventExport, "SetKESHMngStatus(): CSocket->Send(hdr) error.");
    return VRLERR_KESHCTRL_SOCKET;
  }
  if (socket.Send(param, sizeof param) != static_cast<int>(sizeof param)) {
    log.Event(kEventExport, "SetKESHMngStatus(): CSocket->Send(param) error.");
    return VRLERR_KESHCTRL_SOCKET;
  }
  MngFrameHeader answer;
  Bytes answer_param;
  if (uint32_t rc = WaitForReceiveFrame(log, socket, &answer, &answer_param,
                                        static_cast<int32_t>(kCmdSetMngStatus))) {
    log.Event(kEventExport, "SetKESHMngStatus(): WaitForReceiveFrame() error.");
    return rc;
  }
  // WaitForReceiveFrame bounds the parameter only from above, so its length has to be checked
  // before fixed offsets are read. A longer answer passes and its surplus is ignored.
  if (answer_param.size() < kSetStatusParamSize) {
    log.Event(kEventExport, Format("SetKESHMngStatus(): answer parameter too short (%zu bytes).",
                                   answer_param.size()));
    return VRLERR_KESHCTRL_INVALIDANSWER;
  }
  uint16_t dst_status = GetU16LE(answer_param.data() + set_status_off::u16Status);
  uint16_t result = GetU16LE(answer_param.data() + set_status_off::u16Result);
  // Checked ahead of the result: an answer with another status and a nonzero result returns
  // VRLERR_KESHCTRL_STATUSMISMATCH, and the result is dropped.
  if (dst_status != new_status) {
    log.Event(kEventExport, "SetKESHMngStatus(): param.dstStatus != newStatus error.");
    return VRLERR_KESHCTRL_STATUSMISMATCH;
  }
  return result;
}

namespace {

// Written before the arguments are checked, so a call that is refused later still leaves its line.
void LogCallLine(LogService& log, const char* function, const char* project, const char* station,
                 const char* ip, uint32_t domain, uint32_t station_no) {
  log.Event(kEventExport, Formatted::Of<"Call %s(%s, %s, %s, %d, %d, U16*)[LibVRLKESHCtrl.dll].">(
                              function, Shown(project), Shown(station), Shown(ip), Low8(domain),
                              Low8(station_no)));
}

// A caller that passes no place for the answer would make the read pointless
// (and a write through null would take the host program down).
uint32_t RefuseNullOutput(LogService& log, const char* function, const char* project,
                          const char* station, const char* ip, uint32_t domain,
                          uint32_t station_no) {
  log.Report(VRLERR_COMMON_INVALIDPARAM,
             Format("%s(%s, %s, %s, %d, %d, U16*<-): Invalid output pointer.", function,
                    Shown(project), Shown(station), Shown(ip), Low8(domain), Low8(station_no)));
  return VRLERR_COMMON_INVALIDPARAM;
}

// The round trip of VRLGetKESHMngStatus and VRLGetKESHMngStatus1, which differ
// only in their name and in how much of the status word they hand out.
// `*word` is written once the answer frame is in, whatever its u32Return.
uint32_t ReadStatusWord(Services& sv, const char* fn, const char* project, const char* station,
                        const char* ip, uint32_t domain, uint32_t station_no, bool out_missing,
                        uint32_t* word, bool* stored) {
  *stored = false;
  LogService& log = sv.log;
  LogCallLine(log, fn, project, station, ip, domain, station_no);
  // Comes before the output test, so a call that fails both returns the code from here.
  if (uint32_t rc = CheckArguments(log, fn,
                                   {.project = project,
                                    .station = station,
                                    .ip = ip,
                                    .domain = domain,
                                    .station_no = station_no,
                                    .checked = kCheckIp})) {
    return rc;
  }
  // Passed in as a flag because word points at the wrapper's own local and says nothing about the
  // caller's pointer.
  if (out_missing) return RefuseNullOutput(log, fn, project, station, ip, domain, station_no);

  // Local to this call, so each read has its own connection. The returns after a failed Create or
  // Connect leave the release to the destructor.
  CTimeOutSocket socket(sv.platform);
  if (!socket.Create()) {
    log.Report(VRLERR_KESHCTRL_CONNECT, Format("%s() error. CTimeOutSocket.Create()", fn));
    return VRLERR_KESHCTRL_CONNECT;
  }
  if (!socket.Connect(ip, kMngPort)) {
    log.Report(VRLERR_KESHCTRL_CONNECT,
               Format("%s() error. CTimeOutSocket.Connect(%s, %u) = %u", fn, ip,
                      static_cast<unsigned>(kMngPort), socket.LastError()));
    return VRLERR_KESHCTRL_CONNECT;
  }

  uint8_t header[kMngHeaderSize];
  EncodeHeader(RequestHeader(ip, kCmdGetMngStatus, kGetStatusParamSize), header);
  // The header has already announced this many bytes, so the block is sent although it holds only
  // zeros; without it the request would be incomplete.
  const uint8_t param[kGetStatusParamSize] = {};
  if (socket.Send(header, sizeof header) != static_cast<int>(sizeof header)) {
    log.Report(VRLERR_KESHCTRL_SOCKET, Format("%s() error. CTimeOutSocket.Send(Header, size)", fn));
    socket.Close();
    return VRLERR_KESHCTRL_SOCKET;
  }
  if (socket.Send(param, sizeof param) != static_cast<int>(sizeof param)) {
    log.Report(VRLERR_KESHCTRL_SOCKET,
               Format("%s() error. CTimeOutSocket.Send(Parameter, size)", fn));
    socket.Close();
    return VRLERR_KESHCTRL_SOCKET;
  }

  MngFrameHeader answer;
  Bytes answer_param;
  if (uint32_t rc = WaitForReceiveFrame(log, socket, &answer, &answer_param,
                                        static_cast<int32_t>(kCmdGetMngStatus))) {
    // WaitForReceiveFrame has already reported the cause; this adds the full report under the
    // export's name.
    log.Report(rc, Format("%s() error. WaitForReceiveFrame() = %d", fn, static_cast<int>(rc)));
    socket.Close();
    return rc;
  }
  // The status word is read at a fixed offset, so a shorter block must be turned away first.
  // *stored is still false here, which keeps the wrappers from writing.
  if (answer_param.size() < kGetStatusParamSize) {
    log.Report(VRLERR_KESHCTRL_INVALIDANSWER,
               Format("%s() error. Answer parameter size = %zu", fn, answer_param.size()));
    socket.Close();
    return VRLERR_KESHCTRL_INVALIDANSWER;
  }
  *word = GetU32LE(answer_param.data() + get_status_off::u32StatusWord);
  *stored = true;
  socket.Close();

  // A failing u32Return still hands out the status it came with, unreported.
  uint32_t result = answer.u32Return != 0 ? VRLERR_KESHCTRL_INVALIDANSWER : 0;
  // Reached only once a status word is in, so the earlier failures leave a call line without a
  // finish line. ans shows the low half even for the export that hands out the whole word:
  // 0x00070005 is logged as 5.
  log.Event(kEventExport,
            Formatted::Of<"Finish %s(%s, %s, %s, %d, %d, ans=%d) = %d.">(
                fn, Shown(project), Shown(station), Shown(ip), Low8(domain), Low8(station_no),
                static_cast<int>(*word & 0xFFFFu), static_cast<int>(result)));
  return result;
}

}  // namespace

// Hands out the low 16 bits of the word. Whether *status is written depends on stored and not on
// rc, since an answer with a nonzero u32Return gives both an error code and a status. A null
// status never gets that far, because the round trip refuses it first.
uint32_t GetKESHMngStatus(Services& services, const char* project, const char* station,
                          const char* ip, uint32_t domain, uint32_t station_no, uint16_t* status) {
  uint32_t word = 0;
  bool stored = false;
  uint32_t rc = ReadStatusWord(services, "VRLGetKESHMngStatus", project, station, ip, domain,
                               station_no, status == nullptr, &word, &stored);
  if (stored) *status = static_cast<uint16_t>(word & 0xFFFFu);
  return rc;
}

// Same round trip and same rule for writing, but the word is handed out whole, key code included.
uint32_t GetKESHMngStatus1(Services& services, const char* project, const char* station,
                           const char* ip, uint32_t domain, uint32_t station_no,
                           uint32_t* status_word) {
  uint32_t word = 0;
  bool stored = false;
  uint32_t rc = ReadStatusWord(services, "VRLGetKESHMngStatus1", project, station, ip, domain,
                               station_no, status_word == nullptr, &word, &stored);
  if (stored) *status_word = word;
  return rc;
}

// Builds on GetKESHMngStatus, so a call that gets past the null test logs two call lines, one
// under each name, and the finish line carries the inner name.
uint32_t GetKESHStatus(Services& services, const char* project, const char* station, const char* ip,
                       uint32_t domain, uint32_t station_no, uint16_t* state) {
  const char* fn = "VRLGetKESHStatus";
  LogCallLine(services.log, fn, project, station, ip, domain, station_no);
  // Tested before the inner call, which receives the address of a local and so could not notice
  // the caller's null.
  if (state == nullptr) {
    return RefuseNullOutput(services.log, fn, project, station, ip, domain, station_no);
  }
  uint16_t status = 0;
  // Any error ends here with *state unchanged, even when the answer did bring a status along with
  // a nonzero u32Return.
  if (uint32_t rc = GetKESHMngStatus(services, project, station, ip, domain, station_no, &status)) {
    return rc;
  }
  // An unmapped status is refused without a report and leaves *state alone.
  uint16_t simplified = 0;
  if (!SimplifiedState(status, &simplified)) return VRLERR_KESHCTRL_INVALIDANSWER;
  *state = simplified;
  return 0;
}

// Needs both halves of the word, hence GetKESHMngStatus1. A word of 0x00070005 gives key code 7
// and state 1; 0x0007000B gives key code 7 but returns VRLERR_KESHCTRL_INVALIDANSWER, because
// status 11 is not in the table.
uint32_t GetKESHStatusAndKeyCode(Services& services, const char* project, const char* station,
                                 const char* ip, uint32_t domain, uint32_t station_no,
                                 uint16_t* state, uint16_t* key_code) {
  const char* fn = "VRLGetKESHStatusAndKeyCode";
  LogCallLine(services.log, fn, project, station, ip, domain, station_no);
  if (state == nullptr || key_code == nullptr) {
    return RefuseNullOutput(services.log, fn, project, station, ip, domain, station_no);
  }
  uint32_t word = 0;
  // Returns before either output is written, so a failed read changes neither.
  if (uint32_t rc = GetKESHMngStatus1(services, project, station, ip, domain, station_no, &word)) {
    return rc;
  }
  // The key code is handed out even when the status has no simplified state.
  *key_code = static_cast<uint16_t>(word >> 16);
  uint16_t simplified = 0;
  if (!SimplifiedState(static_cast<uint16_t>(word & 0xFFFFu), &simplified)) {
    return VRLERR_KESHCTRL_INVALIDANSWER;
  }
  *state = simplified;
  return 0;
}

uint32_t CheckKESHMngStatus(Services& services) {
  services.log.Event(kEventExport, "Call VRLCheckKESHMngStatus()[LibVRLKESHCtrl.dll].");
  return 0;
}

// Opens the connection, lets SetKESHMngStatus do the exchange and closes the socket whether or not
// that succeeded. The finish line is written on success alone.
uint32_t KESHSetKESHMngStatus(Services& services, const char* ip, uint32_t status) {
  LogService& log = services.log;
  // Cut down once at the start, so the log, the request and the comparison with the echoed status
  // use the same value: 0x00010005 becomes 5.
  const uint16_t new_status = static_cast<uint16_t>(status & 0xFFFFu);
  log.Event(kEventExport,
            Formatted::Of<"Call VRLKESHSetKESHMngStatus(%s, %d)[LibVRLKESHCtrl.dll].">(
                Shown(ip), static_cast<int>(new_status)));
  if (uint32_t rc =
          CheckArguments(log, "VRLKESHSetKESHMngStatus", {.ip = ip, .checked = kCheckIp})) {
    return rc;
  }
  // These two reports hand -1 to the error service; the result is still
  // VRLERR_KESHCTRL_CONNECT.
  CTimeOutSocket socket(services.platform);
  if (!socket.Create()) {
    log.Report(0xFFFFFFFFu,
               "[VRLKESHSetKESHMngStatus()] 'CTimeOutSocket.Create()' could not be succeed!");
    return VRLERR_KESHCTRL_CONNECT;
  }
  if (!socket.Connect(ip, kMngPort)) {
    log.Report(0xFFFFFFFFu,
               "[VRLKESHSetKESHMngStatus()] 'CTimeOutSocket.Connect()' could not be succeed!");
    return VRLERR_KESHCTRL_CONNECT;
  }
  // rc may be a VRLERR code or the service's own 16-bit result; both are reported and returned
  // unchanged.
  if (uint32_t rc = SetKESHMngStatus(log, new_status, ip, socket)) {
    log.Report(rc, Format("[VRLKESHSetKESHMngStatus()] 'SetKESHMngStatus(%d, %s)' could not be "
                          "succeed! (0x%08x)",
                          static_cast<int>(new_status), ip, rc));
    socket.Close();
    return rc;
  }
  socket.Close();
  log.Event(kEventExport,
            Formatted::Of<"Finish VRLKESHSetKESHMngStatus(%s, %d)[LibVRLKESHCtrl.dll].">(
                ip, static_cast<int>(new_status)));
  return 0;
}

}  // namespace vrl::mng
