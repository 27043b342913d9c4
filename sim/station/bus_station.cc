/*
 * Connects simulated stations to the message bus and serves their start and stop requests. Open
 * attaches the endpoints and puts their handles on the simulator's event loop; a readable handle
 * then leads through OnReadable and Handle to the handler registered for the command code, whose
 * replies Handle sends once it returns. The run state is guarded by the station's own mutex, while
 * the counters have no lock and change only on the loop thread.
 */
#include "sim/station/bus_station.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "PyxNthmi.h"
#include "platform/format.h"
#include "sim/station/bus_trace.h"
#include "sim/plant/fault_modes.h"
#include "sim/station/mng_service.h"  // the station results shared with 0x300
#include "sim/station/station_memory_bus.h"

namespace vrl::sim {
namespace {

// Messages taken per readiness, so that one busy station cannot hold the
// loop; the rest stay queued and the descriptor stays readable.
constexpr int kMaxReadsPerWakeup = 64;

// Serves both command codes. The result is picked in a fixed order, first match wins: the
// station-result fault, a wrong station name, then the run state. With station-result=9 a stop
// that names another station is therefore answered 9, not 4, and changes nothing.
void StartStop(const BusRequest& req, std::vector<BusReply>* replies) {
  bus::StartStopRequest r;
  if (!bus::DecodeStartStop(req.message.data(), req.message.size(), &r)) {
    req.log(LogLevel::kDebug,
            Format("bus %s %s: start/stop message of %zu bytes ignored (too short)", req.device,
                   req.station.config().name.c_str(), req.message.size()));
    return;
  }
  const FaultSet faults = req.station.faults();
  if (faults.Has(Fault::kNoAnswer)) {
    req.log(LogLevel::kDebug, Format("bus %s %s: 0x%04x left alone (fault no-answer)", req.device,
                                     req.station.config().name.c_str(), r.cmdCode));
    return;
  }
  uint32_t result = kStationResultDone;
  {
    StationState& st = req.station.state();
    // Held over test and change together, so that two requests cannot both find the station
    // stopped and both report a start. It is released before logging and encoding.
    std::lock_guard<std::mutex> lock(st.mu);
    if (faults.Has(Fault::kStationResult)) {
      result = faults.station_result;
    } else if (r.station != req.station.config().name) {
      result = kStationResultOtherStation;
    } else if (r.cmdCode == bus::cmd::kStart) {
      if (st.running) {
        result = kStationResultAlreadyRunning;
      } else {
        st.running = true;
      }
    } else {
      if (!st.running) {
        result = kStationResultNotRunning;
      } else {
        st.running = false;
      }
    }
  }
  req.log(LogLevel::kInfo,
          Format("bus %s %s: %s from %s: result %u", req.device, req.station.config().name.c_str(),
                 r.cmdCode == bus::cmd::kStart ? "start" : "stop",
                 DescribeBusAddress(req.source).c_str(), result));
  // Checked only now, since an unanswered request still changes the run state and is logged.
  if (!r.answer_wanted) return;
  bus::Message answer;
  bus::EncodeStartStopAnswer(req.message.data(), req.message.size(), result, &answer);
  replies->push_back(BusReply{Bytes(answer.begin(), answer.end()), PYX_RECV_MESSAGE, false});
}

}  // namespace

void RegisterStartStopHandlers(BusDispatcher& dispatcher) {
  dispatcher.Register(bus::cmd::kStart, StartStop);
  dispatcher.Register(bus::cmd::kStop, StartStop);
}

BusService::BusService(BusServiceOptions options) : options_(std::move(options)) {
  // Filled in here so that TraceMessage can call the sink without testing it.
  if (!options_.trace_sink) options_.trace_sink = StdoutTraceSink();
}

BusService::~BusService() { Stop(); }

bool BusService::Open(Simulator& sim, std::string* error) {
  // Drops the endpoints of an earlier Open while sim_ still names the simulator whose loop watches
  // them.
  Stop();
  sim_ = &sim;
  if (options_.no_bus) return true;
  for (const auto& station : sim.stations()) {
    const StationConfig& c = station->config();
    for (const char* device : {"/dev/mq00", "/dev/zq00"}) {
      // Stations not marked simulator get one endpoint, the others two: three stations with one
      // marked make four.
      if (std::strcmp(device, "/dev/zq00") == 0 && !c.simulator) continue;
      auto e = std::make_unique<Endpoint>();
      e->station = station.get();
      e->device = device;
      e->who = Format("%s %s/%s", device, c.project.c_str(), c.name.c_str());
      if (PyxOpenStation(&e->handle, device, c.domain, c.number, PYX_MODE_NONBLOCK) != 0) {
        const int err = PyxGetLastError();
        if (err == EADDRINUSE && options_.refuse_taken) {
          *error = Format(
              "the bus is taken: domain %u station %u (%s/%s) on %s is attached by "
              "another process (another keshsim on this bus folder?); stop it, set "
              "PYX_BUS_DIR to a folder of its own, or run with --no-bus",
              c.domain, c.number, c.project.c_str(), c.name.c_str(), device);
          Stop();
          return false;
        }
        // The management service does not need the bus: the station runs
        // without it (its bus requests come back as not delivered).
        sim.Log(LogLevel::kWarn,
                Format("bus: station %s/%s (domain %u station %u) cannot attach to %s: %s; it "
                       "runs without the bus",
                       c.project.c_str(), c.name.c_str(), c.domain, c.number, device,
                       std::strerror(err)));
        continue;
      }
      // The callback keeps this pointer. It stays valid when e moves into endpoints_ and when the
      // vector grows, because the Endpoint itself is on the heap and does not move.
      Endpoint* raw = e.get();
      if (!sim.loop().Add(raw->handle, EPOLLIN,
                          [this, raw](uint32_t events) { OnReadable(*raw, events); })) {
        *error = Format("cannot watch the bus handle of %s", raw->who.c_str());
        // Not yet in endpoints_, so Stop would miss this handle.
        PyxClose(raw->handle);
        Stop();
        return false;
      }
      endpoints_.push_back(std::move(e));
    }
  }
  return true;
}

void BusService::Stop() {
  for (auto& e : endpoints_) {
    // Taken off the loop before the close, as a closed descriptor number may be given out again
    // and would then find the old handler.
    if (sim_ != nullptr) sim_->loop().Remove(e->handle);
    PyxClose(e->handle);
  }
  endpoints_.clear();
}

void BusService::OnReadable(Endpoint& e, uint32_t events) {
  if (events & (EPOLLHUP | EPOLLERR)) {
    // The station's bus end is gone; watching it further would spin.
    sim_->Log(LogLevel::kWarn, Format("bus %s: the bus handle was lost", e.who.c_str()));
    // The endpoint stays in endpoints_: Stop closes its handle later, and attached() still counts
    // it.
    sim_->loop().Remove(e.handle);
    return;
  }
  bus::ReceiveBuffer buf;
  for (int i = 0; i < kMaxReadsPerWakeup; ++i) {
    const int32_t n = PyxRead(e.handle, buf.data(), static_cast<int32_t>(buf.size()));
    if (n <= 0) {
      if (n < 0) {
        sim_->Log(LogLevel::kWarn, Format("bus %s: read failed: %s", e.who.c_str(),
                                          std::strerror(PyxGetLastError())));
      }
      return;
    }
    Handle(e, buf);
  }
}

void BusService::Handle(Endpoint& e, const bus::ReceiveBuffer& buf) {
  bus::Received got;
  bus::DecodeReceiveBuffer(buf.data(), buf.size(), &got);
  const uint32_t source = GetU32LE(buf.data() + bus::recv_off::source);
  // Caps the length field, so that n cannot reach past the message in the buffer.
  const size_t n =
      std::min<size_t>(GetU32LE(buf.data() + bus::recv_off::length), bus::kMessageSize);
  // Done before any filtering, so the trace also shows messages that are then ignored.
  if (options_.trace) TraceMessage(e, false, source, got.recvKind, got.message, n);
  const LogSink& log = sim_->log_sink();
  if (got.recvKind != PYX_RECV_MESSAGE) {
    ++ignored_;
    log(LogLevel::kDebug, Format("bus %s: %s from %s ignored", e.who.c_str(),
                                 got.recvKind == PYX_RECV_REPORT ? "delivery report" : "notice",
                                 DescribeBusAddress(source).c_str()));
    return;
  }
  const BusHandler* handler = dispatcher_.Find(got.header.cmdCode);
  if (handler == nullptr) {
    ++ignored_;
    log(LogLevel::kDebug, Format("bus %s: command code 0x%04x from %s ignored", e.who.c_str(),
                                 got.header.cmdCode, DescribeBusAddress(source).c_str()));
    return;
  }
  // Counts a message once a handler is found, so a start/stop too short to decode is handled, not
  // ignored.
  ++handled_;
  // BusRequest holds references to this copy and to got; both end with this call, so a handler
  // must copy what it wants to keep.
  const Bytes message(got.message, got.message + n);
  std::vector<BusReply> replies;
  (*handler)(BusRequest{*e.station, e.device, source, got.header, message, log}, &replies);
  for (const BusReply& r : replies) {
    const uint32_t to = r.to_listeners ? PYX_TO_LISTENERS : source;
    // Traced before the send, so an entry does not prove delivery.
    if (options_.trace) {
      TraceMessage(e, true, to, r.recv_kind, r.message.data(), r.message.size());
    }
    if (PyxSendTo(e.handle, to, r.recv_kind, r.message.data(),
                  static_cast<int32_t>(r.message.size())) < 0) {
      log(LogLevel::kWarn,
          Format("bus %s: answer to %s failed: %s", e.who.c_str(), DescribeBusAddress(to).c_str(),
                 std::strerror(PyxGetLastError())));
    }
  }
}

void BusService::TraceMessage(const Endpoint& e, bool tx, uint32_t peer, uint32_t recv_kind,
                              const uint8_t* msg, size_t n) {
  TraceRecord r;
  r.channel = TraceRecord::Channel::kBus;
  r.tx = tx;
  r.station = e.station;
  r.device = e.device;
  r.bus_peer = peer;
  r.recv_kind = recv_kind;
  // Points into the caller's buffer, so the sink must finish with the bytes before it returns.
  r.data = msg;
  r.size = r.length = n;
  options_.trace_sink(r);
}

BusService& AddBusService(Simulator& sim, BusServiceOptions options) {
  auto service = std::make_unique<BusService>(std::move(options));
  // Taken before the move: the object stays where it is while the simulator becomes its owner.
  BusService& ref = *service;
  RegisterStartStopHandlers(ref.dispatcher());
  RegisterStationMemoryHandlers(ref.dispatcher());
  sim.AddService(std::move(service));
  return ref;
}

}  // namespace vrl::sim
