/*
 * Answers the bus's object read, address read and program lookup commands from a station's
 * simulated memory. All three share one handler, which checks the station's faults, fetches its
 * memory extension, has the answer built and queues it as a single reply.
 */
#include "sim/station/station_memory_bus.h"

#include "PyxNthmi.h"
#include "platform/format.h"
#include "sim/plant/fault_modes.h"

namespace vrl::sim {
namespace {

void AnswerFromMemory(const BusRequest& req, std::vector<BusReply>* replies) {
  const std::string& name = req.station.config().name;
  // Checked on each request, and before the extension is touched, so a silent station does not
  // create its memory.
  if (req.station.faults().Has(Fault::kNoAnswer)) {
    req.log(LogLevel::kDebug, Format("bus %s %s: 0x%04x left alone (fault no-answer)", req.device,
                                     name.c_str(), req.header.cmdCode));
    return;
  }
  // The configured memory only seeds the extension on first use; later requests get the same
  // object.
  StationMemoryExt& ext = req.station.Ext<StationMemoryExt>(req.station.config().memory);
  bus::Message answer;
  size_t wire = 0;
  if (!AnswerInfoRequest(ext.memory, req.message.data(), req.message.size(), ext.ElapsedMs(),
                         &answer, &wire)) {
    req.log(LogLevel::kDebug,
            Format("bus %s %s: 0x%04x message of %zu bytes ignored (too short)", req.device,
                   name.c_str(), req.header.cmdCode, req.message.size()));
    return;
  }
  req.log(LogLevel::kDebug, Format("bus %s %s: 0x%04x seqNo %u answered (%zu bytes)", req.device,
                                   name.c_str(), req.header.cmdCode, req.header.seqNo, wire));
  // Only the first wire bytes of the answer buffer are sent; the rest is not part of the message.
  replies->push_back(
      BusReply{Bytes(answer.begin(), answer.begin() + wire), PYX_RECV_MESSAGE, false});
}

}  // namespace

void RegisterStationMemoryHandlers(BusDispatcher& dispatcher) {
  dispatcher.Register(bus::cmd::kObjectRead, AnswerFromMemory);
  dispatcher.Register(bus::cmd::kAddressRead, AnswerFromMemory);
  dispatcher.Register(bus::cmd::kProgramLookup, AnswerFromMemory);
}

}  // namespace vrl::sim
