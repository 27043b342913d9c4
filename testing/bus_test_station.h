// A station on the real substitute bus, for tests: it attaches at (device,
// domain, station) in the test's bus folder (PYX_BUS_DIR), serves on a
// thread of its own and answers each request as the test's handler says:
// any message, any recvKind, to the requester or to the bus's listeners, or
// a reset of this process's bus adapter.
//
// Thread use: the handler runs on the station's thread; the accessors may be
// called from any thread. The destructor stops the thread and detaches.
#ifndef VRL_TESTING_BUS_TEST_STATION_H_
#define VRL_TESTING_BUS_TEST_STATION_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wire/bus_message.h"
#include "wire/bytes.h"

namespace vrl {

class BusTestStation {
 public:
  struct Request {
    uint32_t recv_kind = 0;
    uint32_t source = 0;  // the requester's bus address
    bus::MessageHeader header;
    Bytes message;  // the bytes that arrived
  };

  // What a handler may do in answer to one request.
  class Reply {
   public:
    // To the requester, `n` bytes of `m`, seen with `recv_kind`.
    void Send(const bus::Message& m, uint32_t recv_kind = 1, size_t n = bus::kMessageSize);
    // To every handle of the bus that listens for m's command code.
    void SendToListeners(const bus::Message& m, size_t n = bus::kMessageSize);
    // SendToListeners every few milliseconds until the station stops: for a
    // requester that reopens its handle and registers again at a time the
    // station cannot see.
    void RepeatToListeners(const bus::Message& m);
    // Resets this process's bus adapter for the station's device: every
    // handle opened with PyxOpen loses its bus end.
    void ResetHostAdapter();

   private:
    friend class BusTestStation;
    Reply(BusTestStation* s, uint32_t to) : station_(s), to_(to) {}
    BusTestStation* station_;
    uint32_t to_;
  };

  using Handler = std::function<void(const Request& request, Reply& reply)>;

  BusTestStation(const char* device, uint32_t domain, uint32_t station, Handler handler);
  ~BusTestStation();
  BusTestStation(const BusTestStation&) = delete;
  BusTestStation& operator=(const BusTestStation&) = delete;

  // False when the station could not attach (the test should fail).
  bool ok() const { return handle_ >= 0; }
  std::vector<Request> Requests() const;
  size_t RequestCount() const;

  // The usual answer of a start/stop station: the request with `result` at
  // 0x28 (cmdCode, seqNo and apwl kept).
  static bus::Message StartStopAnswer(const Request& request, uint32_t result);

 private:
  void Serve();

  std::string device_;
  int32_t handle_ = -1;
  Handler handler_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::optional<std::pair<bus::Message, size_t>> repeat_;
  std::thread thread_;
};

}  // namespace vrl

#endif  // VRL_TESTING_BUS_TEST_STATION_H_
