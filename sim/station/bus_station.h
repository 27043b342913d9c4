// The bus side of the simulated stations. Every station attaches to the
// control bus "/dev/mq00" at its domain and station number; stations marked
// `simulator` attach to the simulator's bus "/dev/zq00" as well. Requests
// are dispatched by command code to handlers; this file registers start
// (0x0661) and stop (0x0662). The services of station memory and of the
// online load register their codes (0x02C2, 0x02C3, 0x0309, 0x0680, 0x0600)
// with dispatcher() before the simulator opens.
//
// A station ignores, with one debug line and nothing else, what it does not
// understand: a code nobody registered, a message too short for its code,
// notices (recvKind other than 1) and the bus's reports on its own answers
// (a requester that went away).
//
// Start/stop results at 0x28 are those of the management service's 0x300,
// and both change the same run state (StationState::running):
//   0  done: the station program was started (stopped)
//   1  start asked for, but the station program is running already
//   2  stop asked for, but the station program is not running
//   4  the request names another station (its station name at 0x48)
// A request with answer-wanted 0 (the Async exports) is carried out and not
// answered. The faults no-answer (nothing is done, nothing answered) and
// station-result=N (answers N, changes nothing) apply here as on TCP.
//
// A station that cannot attach (its address is taken on that bus, or the bus
// folder is unusable) runs without the bus, with a warning: the management
// service does not need it.
//
// Thread use: handlers run on the simulator's loop thread.
#ifndef VRL_SIM_BUS_STATION_H_
#define VRL_SIM_BUS_STATION_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/station/sim_log.h"
#include "sim/station/sim_station.h"
#include "sim/station/trace_record.h"
#include "sim/station/simulator.h"
#include "wire/bus_message.h"
#include "wire/bytes.h"

namespace vrl::sim {

// One message as a station received it.
struct BusRequest {
  SimStation& station;
  const char* device;  // "/dev/mq00" or "/dev/zq00"
  uint32_t source;     // the requester's bus address
  const bus::MessageHeader& header;
  const Bytes& message;  // the bytes that arrived (32..2060)
  const LogSink& log;
};

// A message a handler sends: to the requester, or to the bus's listeners of
// its command code (a message of the station's own, such as a finish sign
// to a requester that may have reopened its handle).
struct BusReply {
  Bytes message;  // 32..2060 bytes
  uint32_t recv_kind = 1;
  bool to_listeners = false;
};

using BusHandler = std::function<void(const BusRequest& request, std::vector<BusReply>* replies)>;

class BusDispatcher {
 public:
  // A later registration of the same code replaces the earlier one.
  void Register(uint16_t code, BusHandler handler) { handlers_[code] = std::move(handler); }
  const BusHandler* Find(uint16_t code) const {
    auto it = handlers_.find(code);
    return it == handlers_.end() ? nullptr : &it->second;
  }

 private:
  std::map<uint16_t, BusHandler> handlers_;
};

// Start (0x0661) and stop (0x0662).
void RegisterStartStopHandlers(BusDispatcher& dispatcher);

struct BusServiceOptions {
  bool trace = false;
  TraceSink trace_sink;  // null: stdout
  // A station address another process holds on the bus fails Open (two
  // simulators on one bus folder answer each other's requests by chance);
  // off, the station runs without the bus and a warning says so.
  bool refuse_taken = false;
  // Attach nothing: the stations run without the bus (keshsim --no-bus).
  bool no_bus = false;
};

class BusService final : public SimService {
 public:
  explicit BusService(BusServiceOptions options = {});
  ~BusService() override;

  BusDispatcher& dispatcher() { return dispatcher_; }
  const char* name() const override { return "bus"; }
  bool Open(Simulator& sim, std::string* error) override;
  void Stop() override;

  // Messages handled and ignored so far (read from the loop thread, or after
  // Stop).
  uint64_t handled() const { return handled_; }
  // Bus attachments made by Open() (a simulator station counts twice).
  size_t attached() const { return endpoints_.size(); }
  uint64_t ignored() const { return ignored_; }

 private:
  struct Endpoint {
    int32_t handle = -1;
    SimStation* station = nullptr;
    const char* device = nullptr;  // static text
    std::string who;               // "/dev/mq00 PJT/FCS0101"
  };
  void OnReadable(Endpoint& e, uint32_t events);
  void Handle(Endpoint& e, const bus::ReceiveBuffer& buf);
  void TraceMessage(const Endpoint& e, bool tx, uint32_t peer, uint32_t recv_kind,
                    const uint8_t* msg, size_t n);

  BusServiceOptions options_;
  BusDispatcher dispatcher_;
  Simulator* sim_ = nullptr;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  uint64_t handled_ = 0;
  uint64_t ignored_ = 0;
};

// The one place a simulator gets its bus side (keshsim, in-process
// fixtures): adds a BusService with start and stop registered and returns
// it, for further handlers, before the simulator opens.
BusService& AddBusService(Simulator& sim, BusServiceOptions options = {});

}  // namespace vrl::sim

#endif  // VRL_SIM_BUS_STATION_H_
