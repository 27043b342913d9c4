/*
 * Runs a small station on a bus handle: a background thread polls the handle, keeps a copy of each
 * request and passes it to the test's handler, which answers through a Reply bound to the
 * requester's address. The mutex guards the request list and the repeated message, which the
 * serving thread shares with callers. The destructor stops the thread before it closes the handle.
 */
#include "testing/bus_test_station.h"

#include <poll.h>

#include "PyxNthmi.h"

namespace vrl {

void BusTestStation::Reply::Send(const bus::Message& m, uint32_t recv_kind, size_t n) {
  PyxSendTo(station_->handle_, to_, recv_kind, m.data(), static_cast<int32_t>(n));
}

void BusTestStation::Reply::SendToListeners(const bus::Message& m, size_t n) {
  PyxSendTo(station_->handle_, PYX_TO_LISTENERS, PYX_RECV_MESSAGE, m.data(),
            static_cast<int32_t>(n));
}

void BusTestStation::Reply::RepeatToListeners(const bus::Message& m) {
  std::lock_guard<std::mutex> lock(station_->mu_);
  station_->repeat_ = std::make_pair(m, bus::kMessageSize);
}

void BusTestStation::Reply::ResetHostAdapter() { PyxResetDevice(station_->device_.c_str()); }

BusTestStation::BusTestStation(const char* device, uint32_t domain, uint32_t station,
                               Handler handler)
    : device_(device), handler_(std::move(handler)) {
  if (PyxOpenStation(&handle_, device, domain, station, PYX_MODE_NONBLOCK) != 0) {
    // ok() tests for this value; no thread starts, so the destructor finds nothing to join or
    // close.
    handle_ = -1;
    return;
  }
  thread_ = std::thread([this] { Serve(); });
}

BusTestStation::~BusTestStation() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (handle_ >= 0) PyxClose(handle_);
}

std::vector<BusTestStation::Request> BusTestStation::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t BusTestStation::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

bus::Message BusTestStation::StartStopAnswer(const Request& request, uint32_t result) {
  bus::Message out;
  bus::EncodeStartStopAnswer(request.message.data(), request.message.size(), result, &out);
  return out;
}

void BusTestStation::Serve() {
  bus::ReceiveBuffer buf;
  while (!stop_.load()) {
    pollfd p{handle_, POLLIN, 0};
    // The 5 ms limit bounds how long the destructor waits for an idle thread and sets the pace of
    // repeats on a quiet bus; traffic wakes the loop sooner.
    const int rc = ::poll(&p, 1, 5);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (repeat_) {
        PyxSendTo(handle_, PYX_TO_LISTENERS, PYX_RECV_MESSAGE, repeat_->first.data(),
                  static_cast<int32_t>(repeat_->second));
      }
    }
    if (rc <= 0 || !(p.revents & POLLIN)) continue;
    if (PyxRead(handle_, buf.data(), static_cast<int32_t>(buf.size())) <= 0) continue;
    bus::Received got;
    bus::DecodeReceiveBuffer(buf.data(), buf.size(), &got);
    // The driver's reports on what this station sent are not requests.
    if (got.recvKind != PYX_RECV_MESSAGE) continue;
    Request r;
    r.recv_kind = got.recvKind;
    r.source = GetU32LE(buf.data() + bus::recv_off::source);
    r.header = got.header;
    const uint32_t n = GetU32LE(buf.data() + bus::recv_off::length);
    r.message.assign(got.message, got.message + std::min<size_t>(n, bus::kMessageSize));
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(r);
    }
    Reply reply(this, r.source);
    // Called without mu_ held, because the handler may call RepeatToListeners, which locks this
    // non-recursive mutex itself.
    if (handler_) handler_(r, reply);
  }
}

}  // namespace vrl
