/*
 * Sends start and stop requests for a station over the control bus, either waiting for the reply
 * or returning once the write is done. Each export body passes a fixed Kind and its arguments to
 * RunWaiting or RunAsync, which check the arguments, open a handle, register the command code on
 * it and then write one request. The waiting form goes on to RunAnswerLoop, which may replace the
 * handle while it looks for a matching answer, and ReportLoopEnd turns the outcome into log
 * reports and a return code.
 */
#include "bus/bus_start_stop.h"

#include <atomic>
#include <string>

#include "wire/bus_message.h"

namespace vrl::bus {
namespace {

constexpr uint32_t kCodeMinusOne = 0xFFFFFFFFu;  // the -1 some reports hand to VRLSetError

// Both counters hold the number last given out, so from 0 the first request gets 1.
std::atomic<uint32_t> g_start_counter{0};
std::atomic<uint32_t> g_stop_counter{0};

// 1, 2, ..., 100, 0, 1, ...: the value above 100 becomes 0.
uint32_t Advance(std::atomic<uint32_t>& counter) {
  // Relaxed order is enough because the counter guards no other data; only the update itself has
  // to be atomic.
  uint32_t old = counter.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    // This has to be computed inside the loop: a failed exchange reloads `old` with the current
    // value. For example, 99 gives 100, and 100 gives 0 because 101 is above the limit.
    next = old + 1 > 100 ? 0 : old + 1;
  } while (!counter.compare_exchange_weak(old, next, std::memory_order_relaxed));
  return next;
}

// The caller has already taken `seq`, so a failed write still uses up a number. `sender` serves
// only as the function name in the error text.
uint32_t SendStartStop(LogService& log, BusDriver& bus, int32_t handle, uint16_t code, uint32_t seq,
                       const char* sender, const char* project, const char* station, const char* ip,
                       uint32_t domain, uint32_t station_no, bool answer_wanted) {
  StartStopRequest r;
  r.seqNo = seq;
  r.cmdCode = code;
  // Null texts go out as empty ones. This matters for `ip`, which the exports accept as null.
  r.project = project ? project : "";
  r.station = station ? station : "";
  r.ip = ip ? ip : "";
  // Only the low 8 bits are sent: domain 257 becomes 1, and station number 0x140 becomes 0x40.
  r.domain = domain & 0xFFu;
  r.station_no = station_no & 0xFFu;
  r.answer_wanted = answer_wanted;
  Message m;
  EncodeStartStop(r, &m);
  // Only a negative return counts as a failed write.
  if (bus.Write(handle, m.data(), static_cast<int32_t>(kMessageSize)) >= 0) return 0;
  log.ReportNoEvent(kCodeMinusOne,
                    Format("%s():PyxWrite(), Error code = %d", sender, bus.GetLastError()));
  return VRLERR_KESHCTRL_BUSIO;
}

// Fills `*handle` only after a successful open; on failure it is left as it was.
bool OpenReal(BusDriver& bus, BusHandle* handle) {
  int32_t raw = -1;
  if (bus.Open(&raw, kRealBusDevice, 0) != 0) return false;
  *handle = BusHandle(&bus, raw);
  return true;
}

// The four exports differ in their command code, their texts and in what
// they report; the steps are the same.
struct Kind {
  const char* name;  // "VRLStartKESH"
  // Registered on the handle and compared with incoming answers. The senders write their own
  // command constant, so this value has to agree with `start`, or the loop would wait for the
  // wrong code.
  uint16_t code;
  // Picks the sender and, in the waiting form, the report wording and whether data with a non-zero
  // p_sts is skipped.
  bool start;
};
constexpr Kind kStart{"VRLStartKESH", cmd::kStart, true};
constexpr Kind kStop{"VRLStopKESH", cmd::kStop, false};
// The async kinds differ from the waiting ones in name only; not waiting comes from RunAsync.
constexpr Kind kAsyncStart{"VRLAsyncStartKESH", cmd::kStart, true};
constexpr Kind kAsyncStop{"VRLAsyncStopKESH", cmd::kStop, false};

// Borrowed pointers, used only during the call. They can still be null when Enter logs them.
struct Args {
  const char* project;
  const char* station;
  const char* ip;
  uint32_t domain;
  uint32_t station_no;
};

// `format` must hold three %s followed by two %d. It is put together at run time with the
// compiler's warning switched off, so a mismatch would go unnoticed. The numbers are shown as
// sent: domain 257 prints as 1.
std::string Fill(const char* format, const Args& a) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return Format(format, Shown(a.project), Shown(a.station), Shown(a.ip), Low8(a.domain),
                Low8(a.station_no));
#pragma GCC diagnostic pop
}

// Call line and argument checks: 0 to go on, or the validator's code.
uint32_t Enter(LogService& log, const Kind& k, const Args& a) {
  // Logged before the checks, so a rejected call leaves its call line too.
  log.Event(
      kEventExport,
      Fill((std::string("Call ") + k.name + "(%s, %s, %s, %d, %d)[LibVRLKESHCtrl.dll].").c_str(),
           a));
  // `ip` is handed over, but `checked` does not select it.
  return CheckArguments(log, k.name,
                        {.project = a.project,
                         .station = a.station,
                         .ip = a.ip,
                         .domain = a.domain,
                         .station_no = a.station_no,
                         .checked = kCheckProject | kCheckStation | kCheckNumbers});
}

// Each call takes a new sequence number of its kind, whether or not the write succeeds.
uint32_t Send(LogService& log, BusDriver& bus, const Kind& k, int32_t handle, const Args& a,
              bool answer_wanted) {
  return k.start ? SendStartKESHMessage_PYX(log, bus, handle, a.project, a.station, a.ip, a.domain,
                                            a.station_no, answer_wanted)
                 : SendStopKESHMessage_PYX(log, bus, handle, a.project, a.station, a.ip, a.domain,
                                           a.station_no, answer_wanted);
}

// The reports of a loop end, in the words of each export. Returns the result.
uint32_t ReportLoopEnd(LogService& log, BusDriver& bus, const Kind& k, const LoopOutcome& o) {
  const std::string name = k.name;
  switch (o.end) {
    case LoopEnd::kAnswer:
      // A non-zero station result is not reported here; RunWaiting does that in the wording of the
      // kind.
      return o.result;
    case LoopEnd::kNotDelivered:
      // Nothing is logged here: start still gets its closing report from RunWaiting, while stop
      // stays silent.
      return VRLERR_KESHCTRL_NODEST;
    case LoopEnd::kTimedOut:
      log.Report(VRLERR_KESHCTRL_TIMEOUT,
                 Format("%s():WaitForSingleObject(), Error code = 0x%x, TIME OUT", name.c_str(),
                        VRLERR_KESHCTRL_TIMEOUT));
      return VRLERR_KESHCTRL_TIMEOUT;
    case LoopEnd::kReopenFailed:
      // Start reports the bus-I/O code in hex, while stop reports -1 and prints the driver's own
      // error in decimal.
      if (k.start) {
        log.Report(VRLERR_KESHCTRL_BUSIO, Format("%s():PyxOpen(), Error code = 0x%x", name.c_str(),
                                                 VRLERR_KESHCTRL_BUSIO));
      } else {
        log.Report(kCodeMinusOne,
                   Format("%s():PyxOpen(), Error code = %d", name.c_str(), bus.GetLastError()));
      }
      return VRLERR_KESHCTRL_BUSIO;
    case LoopEnd::kRegistAfterLost:
      log.Report(VRLERR_KESHCTRL_BUSIO,
                 Format("%s():RegistAPCmdToOpnedPYXHandle(), Error code = 0x%x", name.c_str(),
                        VRLERR_KESHCTRL_BUSIO));
      return VRLERR_KESHCTRL_BUSIO;
    case LoopEnd::kRegistAfterRead:
      // After a failed read the stop text carries no error code, unlike its text after a lost
      // handle.
      log.Report(VRLERR_KESHCTRL_BUSIO,
                 k.start ? Format("%s():RegistAPCmdToOpnedPYXHandle(), Error code = 0x%x",
                                  name.c_str(), VRLERR_KESHCTRL_BUSIO)
                         : Format("%s():RegistAPCmdToOpnedPYXHandle().", name.c_str()));
      return VRLERR_KESHCTRL_BUSIO;
    case LoopEnd::kGaveUp:
      log.Report(VRLERR_KESHCTRL_BUSIO,
                 Format("%s() error. No answer could be read from the bus in %d attempts, "
                        "Error code = %d",
                        name.c_str(), kMaxFruitlessRounds, bus.GetLastError()));
      return VRLERR_KESHCTRL_BUSIO;
  }
  // Reached only if `end` holds a value outside the enumerators.
  return VRLERR_KESHCTRL_BUSIO;
}

// Each step of the chain runs only if the one before it succeeded. A failure sets `result` and
// falls through to the common close and the closing report instead of returning early.
uint32_t RunWaiting(Services& s, const Kind& k, const Args& a) {
  LogService& log = s.log;
  BusDriver& bus = s.bus;
  // Rejected arguments return here, before the device is touched and without a closing report.
  if (uint32_t rc = Enter(log, k, a); rc != 0) return rc;
  const std::string name = k.name;

  uint32_t result = 0;
  BusHandle handle;
  if (!OpenReal(bus, &handle)) {
    log.Report(VRLERR_KESHCTRL_BUSIO,
               Format("%s():PyxOpen(), Error code = %d", name.c_str(), bus.GetLastError()));
    result = VRLERR_KESHCTRL_BUSIO;
  } else if (!RegistAPCmdToOpnedPYXHandle(handle, bus, &k.code, 1)) {
    log.Report(VRLERR_KESHCTRL_BUSIO,
               Format("%s():RegistAPCmdToOpnedPYXHandle(), Error code = 0x%x", name.c_str(),
                      VRLERR_KESHCTRL_BUSIO));
    result = VRLERR_KESHCTRL_BUSIO;
  } else if (uint32_t sent = Send(log, bus, k, handle.get(), a, true); sent != 0) {
    const char* sender = k.start ? "SendStartKESHMessage_PYX" : "SendStopKESHMessage_PYX";
    // Start hands over the sender's result, stop the bus-I/O code: today the same value.
    const uint32_t code = k.start ? sent : uint32_t{VRLERR_KESHCTRL_BUSIO};
    // This comes on top of the sender's own report. A failed write therefore logs two reports for
    // stop and three for start, counting the closing one.
    log.Report(code, Format("%s():%s(), Error code = 0x%x", name.c_str(), sender, code));
    result = VRLERR_KESHCTRL_BUSIO;
  } else {
    LoopOutcome o = RunAnswerLoop(bus, handle, k.code, k.start);
    result = ReportLoopEnd(log, bus, k, o);
    if (!k.start && o.end == LoopEnd::kAnswer && result != 0) {
      // Closed before the report; the Reset after the chain then has nothing left to close.
      handle.Reset();
      // The stop answer's own value is shown; the error service gets 0.
      log.Report(0, Format("%s() error. answer was 0x%x", name.c_str(), result));
    }
  }
  handle.Reset();

  // Only start has a closing line, for success as well as failure. A successful stop logs nothing
  // after its call line.
  if (k.start) {
    if (result != 0) {
      log.Report(result, Format("%s() Error code = 0x%x", name.c_str(), result));
    } else {
      log.Event(kEventExport, Fill((name + "(%s, %s, %s, %d, %d) succeed(=0)!").c_str(), a));
    }
  }
  return result;
}

// The early returns leave no handle open: either none was opened, or the failed registration has
// closed it.
uint32_t RunAsync(Services& s, const Kind& k, const Args& a) {
  LogService& log = s.log;
  BusDriver& bus = s.bus;
  if (uint32_t rc = Enter(log, k, a); rc != 0) return rc;
  const std::string name = k.name;

  BusHandle handle;
  if (!OpenReal(bus, &handle)) {
    // Hands -1 to the error service, where the waiting form gives the bus-I/O code for the same
    // failure.
    log.Report(kCodeMinusOne,
               Format("%s():PyxOpen(), Error code = %d", name.c_str(), bus.GetLastError()));
    return VRLERR_KESHCTRL_BUSIO;
  }
  if (!RegistAPCmdToOpnedPYXHandle(handle, bus, &k.code, 1)) {
    log.Report(VRLERR_KESHCTRL_BUSIO,
               Format("%s():RegistAPCmdToOpnedPYXHandle(), Error code = 0x%x", name.c_str(),
                      VRLERR_KESHCTRL_BUSIO));
    return VRLERR_KESHCTRL_BUSIO;
  }
  (void)Send(log, bus, k, handle.get(), a, false);  // a failed write is the sender's to report
  handle.Reset();
  // Written whatever Send returned, so after a failed write it follows the sender's error report.
  log.Event(kEventExport, Fill((name + "(%s, %s, %s, %d, %d) succeed!").c_str(), a));
  return 0;
}

}  // namespace

uint32_t NextStartSeqNo() { return Advance(g_start_counter); }
uint32_t NextStopSeqNo() { return Advance(g_stop_counter); }
void ResetRequestCountersForTesting() {
  g_start_counter.store(0);
  g_stop_counter.store(0);
}

bool RegistAPCmdToOpnedPYXHandle(BusHandle& handle, BusDriver& bus, const uint16_t* codes,
                                 int count) {
  for (int i = 0; i < count; ++i) {
    uint8_t param[kRegistrationSize];
    EncodeRegistration(codes[i], param);
    if (bus.Ioctl(handle.get(), kIoctlRegistApCmd, param, sizeof param) != 0) {
      // Closes the handle even if earlier codes went through, so the caller has to open again
      // before any further use.
      handle.Reset();
      return false;
    }
  }
  return true;
}

uint32_t SendStartKESHMessage_PYX(LogService& log, BusDriver& bus, int32_t handle,
                                  const char* project, const char* station, const char* ip,
                                  uint32_t domain, uint32_t station_no, bool answer_wanted) {
  return SendStartStop(log, bus, handle, cmd::kStart, NextStartSeqNo(), "SendStartKESHMessage_PYX",
                       project, station, ip, domain, station_no, answer_wanted);
}

uint32_t SendStopKESHMessage_PYX(LogService& log, BusDriver& bus, int32_t handle,
                                 const char* project, const char* station, const char* ip,
                                 uint32_t domain, uint32_t station_no, bool answer_wanted) {
  return SendStartStop(log, bus, handle, cmd::kStop, NextStopSeqNo(), "SendStopKESHMessage_PYX",
                       project, station, ip, domain, station_no, answer_wanted);
}

// Each `continue` starts a new wait. The request is not written again, not even after a reopen, so
// the answer still has to arrive on the new handle.
LoopOutcome RunAnswerLoop(BusDriver& bus, BusHandle& handle, uint16_t code,
                          bool skip_failed_transfer) {
  // Open "/dev/mq00" again into the same handle and register the code again.
  auto reopen = [&](LoopEnd regist_failure) -> LoopEnd {
    // The old handle is closed first, so at most one is open at a time.
    handle.Reset();
    if (!OpenReal(bus, &handle)) return LoopEnd::kReopenFailed;
    if (!RegistAPCmdToOpnedPYXHandle(handle, bus, &code, 1)) return regist_failure;
    return LoopEnd::kAnswer;  // stands for "go on"
  };
  int fruitless = 0;
  ReceiveBuffer buf;
  for (;;) {
    const WaitResult w = bus.WaitReadable(handle.get(), kAnswerWaitMs);
    if (w == WaitResult::kTimedOut) return {LoopEnd::kTimedOut, 0};
    if (w == WaitResult::kLost) {
      // Tested before the reopen, so the 16th fruitless round in a row ends the loop without
      // opening the device again.
      if (++fruitless >= kMaxFruitlessRounds) return {LoopEnd::kGaveUp, 0};
      LoopEnd e = reopen(LoopEnd::kRegistAfterLost);
      if (e != LoopEnd::kAnswer) return {e, 0};
      continue;
    }
    // Signalled, or the wait itself failed: read either way.
    buf.fill(0);
    // The buffer is cleared before each read because DecodeReceiveBuffer gets its whole size, not
    // `n`. After a short read, the rest of an earlier message would otherwise be decoded as well.
    const int32_t n = bus.Read(handle.get(), buf.data(), static_cast<int32_t>(buf.size()));
    if (n <= 0) {
      if (++fruitless >= kMaxFruitlessRounds) return {LoopEnd::kGaveUp, 0};
      // A read of 0 bytes keeps the handle and waits again; only a negative result replaces it.
      if (n < 0) {
        LoopEnd e = reopen(LoopEnd::kRegistAfterRead);
        if (e != LoopEnd::kAnswer) return {e, 0};
      }
      continue;
    }
    // Any message that was read ends the run of failures, even if it is skipped below.
    fruitless = 0;
    Received r;
    DecodeReceiveBuffer(buf.data(), buf.size(), &r);
    switch (ClassifyAnswer(r)) {
      case AnswerClass::kNoAnswer:
      case AnswerClass::kMarkedSkip:
      case AnswerClass::kEmpty:
        continue;
      case AnswerClass::kNotDelivered:
        // Returned before the command code is compared, so an undelivered message with another
        // code ends the loop too.
        return {LoopEnd::kNotDelivered, 0};
      case AnswerClass::kData:
        break;
    }
    // With p_sts 4 and result 7, start goes on waiting while stop returns 7.
    if (skip_failed_transfer && r.header.p_sts != 0) continue;
    if (r.header.cmdCode != code) continue;
    uint32_t result = 0;
    DecodeStartStopResult(r.message, kMessageSize, &result);
    return {LoopEnd::kAnswer, result};
  }
}

uint32_t StartKESH(Services& services, const char* project, const char* station, const char* ip,
                   uint32_t domain, uint32_t station_no) {
  // The braces fill Args by position, and its first three fields have the same type, so swapped
  // texts would still compile.
  return RunWaiting(services, kStart, {project, station, ip, domain, station_no});
}

uint32_t StopKESH(Services& services, const char* project, const char* station, const char* ip,
                  uint32_t domain, uint32_t station_no) {
  return RunWaiting(services, kStop, {project, station, ip, domain, station_no});
}

uint32_t AsyncStartKESH(Services& services, const char* project, const char* station,
                        const char* ip, uint32_t domain, uint32_t station_no) {
  return RunAsync(services, kAsyncStart, {project, station, ip, domain, station_no});
}

uint32_t AsyncStopKESH(Services& services, const char* project, const char* station, const char* ip,
                       uint32_t domain, uint32_t station_no) {
  return RunAsync(services, kAsyncStop, {project, station, ip, domain, station_no});
}

}  // namespace vrl::bus
