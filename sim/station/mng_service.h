// The simulated management service: each station listens on port 20184 of
// its own address and answers framed requests, one connection independent
// of every other. Requests are dispatched by command identifier; the service
// itself registers 0x100 (get status), 0x101 (set status) and 0x300 (start
// or stop the station program). Other services add commands by registering
// handlers (file transfer: 0x210, 0x211, 0x212, 0x220) before the simulator
// starts.
//
// At the descriptor limit (accept fails with EMFILE, ENFILE, ENOBUFS or
// ENOMEM) the service stops accepting for a moment instead of retrying a
// listener that stays readable: new clients wait in the listen queue and are
// taken as soon as a connection of ours closes, or at the latest
// kAcceptRetryMs later; one warning per kLimitWarningEveryMs tells it.
//
// Bad input ends that connection with one log line, and nothing else: wrong
// mark, unknown command, a parameter size above mng::kMaxMngParamSize (refused
// before anything is allocated), a connection closed inside a frame, or a
// client that stalls inside a frame for longer than the frame time-out or
// stays idle for longer than the idle time-out.
//
// Station results of 0x300 (bytes 20..23 of the answer):
//   0  done
//   1  start asked for, but the station program is running already
//   2  stop asked for, but the station program is not running
//   3  neither start (1) nor stop (2) was asked for
//   4  the request names another station (or none)
// 0x101 accepts statuses 1..10; any other value changes nothing, so the
// answer reports the status still in force (and the library sees a mismatch).
#ifndef VRL_SIM_MNG_SERVICE_H_
#define VRL_SIM_MNG_SERVICE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "sim/station/event_loop.h"
#include "sim/station/sim_log.h"
#include "sim/station/sim_station.h"
#include "sim/station/trace_record.h"
#include "wire/bytes.h"
#include "wire/mng_frame.h"

namespace vrl::sim {

inline constexpr uint32_t kStationResultDone = 0;
inline constexpr uint32_t kStationResultAlreadyRunning = 1;
inline constexpr uint32_t kStationResultNotRunning = 2;
inline constexpr uint32_t kStationResultBadRequest = 3;
inline constexpr uint32_t kStationResultOtherStation = 4;

// State a handler keeps across the frames of one connection (a file
// transfer in progress, ...). Dropped with the connection.
class MngSession {
 public:
  class Data {
   public:
    virtual ~Data() = default;
  };
  // The slot of type T, made on first use.
  template <typename T>
  T& Slot() {
    auto& slot = slots_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_unique<T>();
    return static_cast<T&>(*slot);
  }

 private:
  std::unordered_map<std::type_index, std::unique_ptr<Data>> slots_;
};

struct MngRequest {
  const mng::MngFrameHeader& header;
  const Bytes& param;
  SimStation& station;
  MngSession& session;
  const LogSink& log;
};

struct MngAnswer {
  uint32_t u32Return = 0;
  Bytes param;
  // Close the connection after the answer went out (or at once, for a
  // request marked u32NoReply). `close_reason` is logged.
  bool close = false;
  std::string close_reason;
};

// Runs on the loop thread; must not block for long (it holds up every
// connection of the simulator).
using MngHandler = std::function<void(const MngRequest&, MngAnswer*)>;

class MngDispatcher {
 public:
  // Replaces any handler of `command`.
  void Register(uint32_t command, MngHandler handler) { handlers_[command] = std::move(handler); }
  const MngHandler* Find(uint32_t command) const {
    auto it = handlers_.find(command);
    return it == handlers_.end() ? nullptr : &it->second;
  }

 private:
  std::map<uint32_t, MngHandler> handlers_;
};

// Registers 0x100, 0x101 and 0x300.
void RegisterStatusHandlers(MngDispatcher& dispatcher);

// How long accepting pauses at the descriptor limit when no connection of
// ours closes meanwhile (a descriptor freed elsewhere is seen this late).
inline constexpr uint64_t kAcceptRetryMs = 50;
inline constexpr uint64_t kLimitWarningEveryMs = 10000;

struct MngServiceOptions {
  uint16_t port = mng::kMngPort;
  uint32_t frame_timeout_ms = 10000;  // a started frame must be complete within this
  uint32_t idle_timeout_ms = 300000;  // a connection with no frame under way
  bool trace = false;                 // hand every frame to the trace sink
  // Keep each station's last frames (SimStation::ReceivedFrames, for tests
  // in-process); keshsim keeps none: what it keeps has one bound for the plant.
  bool record_frames = true;
  // The lowest level the log sink passes on: lines below it are not even
  // made (the simulator sets its own; the default makes them all).
  LogLevel log_level = LogLevel::kTrace;
};

class MngService {
 public:
  MngService(EventLoop& loop, MngDispatcher& dispatcher, MngServiceOptions options, LogSink log,
             TraceSink trace);
  ~MngService();
  MngService(const MngService&) = delete;
  MngService& operator=(const MngService&) = delete;

  // Binds and listens on station.config().ip. Call before the loop runs.
  bool Listen(SimStation& station, std::string* error);
  // Registers the listeners with the loop. Call on the loop thread (or
  // before Run).
  void Start();
  // Closes every listener and connection. Call on the loop thread (or after
  // Run returned).
  void Stop();

  // Connections open now (loop thread, or with the loop stopped).
  size_t connection_count() const { return connections_.size(); }

 private:
  struct Listener {
    UniqueFd fd;
    SimStation* station;
    uint32_t ip = 0;       // the address it listens on, host order
    bool pending = false;  // reported while accepting was paused
  };
  struct Connection;

  void ListenerReady(Listener& l);
  void MarkPending(Listener& l);
  void Accept(Listener& l);
  void PauseAccepting(Listener& l, int err);
  void ResumeAccepting();
  void OnEvent(Connection& c, uint32_t events);
  void ReadSome(Connection& c);
  bool Consume(Connection& c, const uint8_t* data, size_t n);
  void Dispatch(Connection& c);
  void SendAnswer(Connection& c, const mng::MngFrameHeader& req, const MngAnswer& answer);
  void Queue(Connection& c, const uint8_t* data, size_t n);
  void Flush(Connection& c);
  void UpdateInterest(Connection& c);
  bool MidFrame(const Connection& c) const;
  uint64_t DueMs(const Connection& c) const;
  void Unlink(Connection& c);
  void Touch(Connection& c);
  void ArmTimeouts(uint64_t due_ms);
  void TimeoutsDue();
  void Close(Connection& c, const char* why, LogLevel level);
  void Close(Connection& c, const std::string& why, LogLevel level);
  bool LogOn(LogLevel level) const;
  std::string Name(const Connection& c) const;
  void Trace(const Connection& c, bool tx, const mng::MngFrameHeader& h, const uint8_t* param,
             size_t n);

  EventLoop& loop_;
  MngDispatcher& dispatcher_;
  MngServiceOptions options_;
  LogSink log_;
  TraceSink trace_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  bool accept_paused_ = false;
  std::vector<Listener*> pending_;  // to accept from when accepting resumes
  uint64_t resume_timer_ = 0;
  uint64_t last_limit_warning_ms_ = 0;
  uint64_t pauses_unreported_ = 0;
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
  uint64_t connections_made_ = 0;
  // The connections between frames and those inside one, each in the order
  // of their last input (MngService::Touch).
  struct Timeouts {
    Connection* head = nullptr;
    Connection* tail = nullptr;
  };
  static constexpr int kIdleList = 0;
  static constexpr int kFrameList = 1;
  Timeouts lists_[2];
  uint64_t timeout_timer_ = 0;
  uint64_t timeout_due_ms_ = 0;
};

}  // namespace vrl::sim

#endif  // VRL_SIM_MNG_SERVICE_H_
