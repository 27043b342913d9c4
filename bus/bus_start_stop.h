// Starting and stopping the station program over the control bus: the two
// request counters, the command registration, the two senders, the answer
// loop and the bodies of the four exports (bus_exports.cc are their shims).
//
// Every body opens its own handle on "/dev/mq00" through the BusDriver it is
// given, and closes it exactly once before it returns (a failed registration
// has closed it already). Nothing here is shared between calls but the two
// counters.
#ifndef VRL_BUS_BUS_START_STOP_H_
#define VRL_BUS_BUS_START_STOP_H_

#include <cstdint>

#include "frame/bus_driver.h"
#include "frame/call_frame.h"
#include "frame/log_service.h"
#include "platform/platform.h"

namespace vrl::bus {

// How long one wait for the station's answer lasts. Every skipped message
// starts a new wait of this length.
inline constexpr uint32_t kAnswerWaitMs = 45000;

// Consecutive rounds of the answer loop that neither waited nor read (the
// wait itself failed and the read gave nothing, or the read failed and the
// handle was reopened) after which the loop gives up with
// VRLERR_KESHCTRL_BUSIO instead of spinning for ever on a broken driver.
inline constexpr int kMaxFruitlessRounds = 16;

// The process-wide request numbers of the start and of the stop messages:
// each call gives the kind's next number, 1, 2, ..., 100, 0, 1, ... Safe from
// any thread (the numbers need not be distinct across threads).
uint32_t NextStartSeqNo();
uint32_t NextStopSeqNo();
void ResetRequestCountersForTesting();

// Registers each command code in order with control code 0xE000F808. On the
// first failure it closes the handle (it becomes invalid) and returns false;
// true when all are registered or count <= 0.
bool RegistAPCmdToOpnedPYXHandle(BusHandle& handle, BusDriver& bus, const uint16_t* codes,
                                 int count);

// Build and write the whole 2060-byte start (stop) message, taking the next
// number of the kind. Return 0, or VRLERR_KESHCTRL_BUSIO after a failed
// write, which they report themselves: VRLSetError with the code -1 and the
// driver's last error in the text, then VRLPutErrorLog; no event line.
uint32_t SendStartKESHMessage_PYX(LogService& log, BusDriver& bus, int32_t handle,
                                  const char* project, const char* station, const char* ip,
                                  uint32_t domain, uint32_t station_no, bool answer_wanted);
uint32_t SendStopKESHMessage_PYX(LogService& log, BusDriver& bus, int32_t handle,
                                 const char* project, const char* station, const char* ip,
                                 uint32_t domain, uint32_t station_no, bool answer_wanted);

// How the answer loop ended.
enum class LoopEnd {
  kAnswer,           // `result` holds the station's result (u32 at 0x28)
  kTimedOut,         // no message within kAnswerWaitMs
  kNotDelivered,     // the bus returned the request: nobody at the destination
  kReopenFailed,     // the handle was lost or failed and could not be opened again
  kRegistAfterLost,  // reopened after an abandoned wait, registration failed
  kRegistAfterRead,  // reopened after a failed read, registration failed
  kGaveUp,           // kMaxFruitlessRounds rounds without a wait or a message
};
struct LoopOutcome {
  LoopEnd end = LoopEnd::kTimedOut;
  uint32_t result = 0;
};

// Waits for the answer with command code `code` on `handle`, reopening
// "/dev/mq00" into it when the wait is abandoned or a read fails. The skip
// rules: recvKind other than 1 and 2, 0xFFFF at 0x0E, no data with p_sts 0,
// another cmdCode, and for the start code (`skip_failed_transfer`) data with
// a non-zero p_sts; for stop such an answer is taken. The answer's seqNo is
// not compared. On return `handle` may be closed (kReopenFailed, kRegist*).
LoopOutcome RunAnswerLoop(BusDriver& bus, BusHandle& handle, uint16_t code,
                          bool skip_failed_transfer);

// Export bodies: call line, argument checks, the exchange, the reports of
// their kind, the result. `services.log` has been opened by the frame.
uint32_t StartKESH(Services& services, const char* project, const char* station, const char* ip,
                   uint32_t domain, uint32_t station_no);
uint32_t StopKESH(Services& services, const char* project, const char* station, const char* ip,
                  uint32_t domain, uint32_t station_no);
// Always 0 once the arguments passed and the device was opened and
// registered: a failed write is reported by the sender only.
uint32_t AsyncStartKESH(Services& services, const char* project, const char* station,
                        const char* ip, uint32_t domain, uint32_t station_no);
uint32_t AsyncStopKESH(Services& services, const char* project, const char* station, const char* ip,
                       uint32_t domain, uint32_t station_no);

}  // namespace vrl::bus

#endif  // VRL_BUS_BUS_START_STOP_H_
