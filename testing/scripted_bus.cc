/*
 * Simulates a bus driver and its waits in memory, with no real descriptors or delays. Tests queue
 * events, which Read consumes in order, while Arm turns a loss that reaches the front into a state
 * of the newest handle. Inject counts calls and applies planned faults, and the records let a test
 * check what was done. One mutex guards all of it; it is recursive because a write handler runs
 * with the lock held and queues its answers through the same public methods.
 */
#include "testing/scripted_bus.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vrl {

ScriptedBus::ScriptedBus() = default;

ScriptedBus::~ScriptedBus() = default;

ScriptedBus& ScriptedBus::Answer(const bus::Message& message, uint32_t recv_kind) {
  return Answer(Bytes(message.begin(), message.end()), recv_kind);
}

ScriptedBus& ScriptedBus::Answer(const Bytes& message, uint32_t recv_kind) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Event e;
  e.kind = Event::kAnswer;
  bus::EncodeReceiveBuffer(recv_kind, message.data(), message.size(), &e.buffer);
  events_.push_back(e);
  Arm();
  return *this;
}

ScriptedBus& ScriptedBus::ReadZero() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  events_.push_back(Event{Event::kReadZero, {}, 0});
  Arm();
  return *this;
}

ScriptedBus& ScriptedBus::ReadError(int error) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  events_.push_back(Event{Event::kReadError, {}, error});
  Arm();
  return *this;
}

ScriptedBus& ScriptedBus::Lost() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  events_.push_back(Event{Event::kLost, {}, 0});
  // With no events ahead of it, the loss strikes the newest open handle at once; otherwise it
  // waits its turn.
  Arm();
  return *this;
}

void ScriptedBus::OnWrite(WriteHandler handler) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  on_write_ = std::move(handler);
}

void ScriptedBus::QueueFailedRead() { ReadError(EIO); }

void ScriptedBus::SetResponder(Responder responder) {
  // Takes the same slot as OnWrite, so whichever is set last replaces the other. The responder
  // sees a full-size message, padded with zeros or cut.
  OnWrite([responder = std::move(responder)](const Bytes& bytes, ScriptedBus& bus) {
    bus::Message m{};
    std::memcpy(m.data(), bytes.data(), std::min(bytes.size(), m.size()));
    responder(m, bus);
  });
}

void ScriptedBus::FailOpen(uint64_t n) { FailCall(Op::kOpen, n, ENODEV); }
void ScriptedBus::FailIoctl(uint64_t n) { FailCall(Op::kIoctl, n, EIO); }
void ScriptedBus::FailWrite(uint64_t n) { FailCall(Op::kWrite, n, EIO); }

size_t ScriptedBus::PendingEvents() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return events_.size();
}

void ScriptedBus::FailNext(Op op, int error) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // One slot per operation: a second FailNext before the call replaces the first.
  next_faults_[static_cast<int>(op)] = error;
}

void ScriptedBus::FailCall(Op op, uint64_t n, int error) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  faults_[{static_cast<int>(op), n}] = error;
}

void ScriptedBus::ForceWait(uint64_t n, WaitResult r) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Counts WaitReadable calls from 1, including those that fail by injection.
  forced_waits_[n] = r;
}

void ScriptedBus::SetDeviceName(std::string name) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  device_name_ = std::move(name);
}

uint64_t ScriptedBus::Calls(Op op) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return calls_[static_cast<size_t>(op)];
}
std::vector<std::string> ScriptedBus::Opens() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return opens_;
}
std::vector<ScriptedBus::IoctlRecord> ScriptedBus::Ioctls() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return ioctls_;
}
std::vector<ScriptedBus::WriteRecord> ScriptedBus::Writes() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return writes_;
}
std::vector<int32_t> ScriptedBus::Closes() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return closes_;
}
uint64_t ScriptedBus::BadCloses() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return bad_closes_;
}
size_t ScriptedBus::OpenHandles() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return handles_.size();
}
std::vector<ScriptedBus::WaitRecord> ScriptedBus::Waits() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return waits_;
}
uint64_t ScriptedBus::WaitedMs() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return waited_ms_;
}

// Raises the call count first, so numbered faults start at 1. A FailNext fault wins over a
// numbered one for the same call: with FailCall(Op::kWrite, 3, EIO) and a FailNext pending at the
// third write, the FailNext error is used and the numbered fault never fires, as the count has
// moved past it.
bool ScriptedBus::Inject(Op op) {
  const int i = static_cast<int>(op);
  const uint64_t n = ++calls_[static_cast<size_t>(op)];
  int error = 0;
  if (auto it = next_faults_.find(i); it != next_faults_.end()) {
    error = it->second;
    next_faults_.erase(it);
  } else if (auto f = faults_.find({i, n}); f != faults_.end()) {
    error = f->second;
  }
  if (error == 0) return false;
  FailWith(error);
  return true;
}

// Returns -1 so that callers can set the error and leave in one statement.
int32_t ScriptedBus::FailWith(int error) {
  last_error_ = error;
  errno = error;
  return -1;
}

ScriptedBus::Handle* ScriptedBus::Find(int32_t handle) {
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : &it->second;
}

// Gives at most one loss to a handle. Events behind it stay queued for the next handle: after
// Lost() and then Answer(), the open handle is lost and the answer is read through the one opened
// next.
void ScriptedBus::Arm() {
  Handle* h = Find(newest_);
  if (h == nullptr || h->lost) return;
  if (!events_.empty() && events_.front().kind == Event::kLost) {
    events_.pop_front();
    h->lost = true;
  }
}

int32_t ScriptedBus::Open(int32_t* handle, const char* device, int32_t /*mode*/) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  opens_.push_back(device ? device : "(null)");
  // Set before the fault check, so a failed open leaves -1 in the caller's variable.
  if (handle != nullptr) *handle = -1;
  if (Inject(Op::kOpen)) return -1;
  // The lowest number not open, as a host hands out descriptors.
  int32_t h = 3;
  while (handles_.count(h) != 0) ++h;
  handles_[h] = Handle{};
  newest_ = h;
  if (handle != nullptr) *handle = h;
  // A loss still at the front of the queue strikes the new handle straight away.
  Arm();
  return 0;
}

int32_t ScriptedBus::Close(int32_t handle) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  closes_.push_back(handle);
  Handle* h = Find(handle);
  if (h == nullptr) {
    // An unknown handle leaves before Inject, so it appears in Closes() and BadCloses() but not in
    // Calls(Op::kClose).
    ++bad_closes_;
    return FailWith(EBADF);
  }
  const bool fail = Inject(Op::kClose);
  // The handle goes away even when the close is made to fail, so closing it again counts as a bad
  // close.
  handles_.erase(handle);
  return fail ? -1 : 0;
}

int32_t ScriptedBus::Ioctl(int32_t handle, uint32_t code, void* buffer, uint32_t length) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  IoctlRecord r{handle, code, {}};
  if (buffer != nullptr) {
    const uint8_t* b = static_cast<const uint8_t*>(buffer);
    r.buffer.assign(b, b + length);
  }
  // Recorded ahead of the checks, so rejected calls are visible as well; a null buffer is recorded
  // as empty.
  ioctls_.push_back(r);
  if (Find(handle) == nullptr) return FailWith(EBADF);
  if (Inject(Op::kIoctl)) return -1;
  return 0;
}

int32_t ScriptedBus::Write(int32_t handle, const void* message, int32_t count) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Handle* h = Find(handle);
  if (h == nullptr) return FailWith(EBADF);
  if (Inject(Op::kWrite)) return -1;
  if (message == nullptr || count < 0) return FailWith(EINVAL);
  const uint8_t* m = static_cast<const uint8_t*>(message);
  Bytes bytes(m, m + count);
  // Only writes that passed the checks are recorded; failed ones do not reach the handler either.
  writes_.push_back({handle, bytes});
  bus::Message whole{};
  std::memcpy(whole.data(), bytes.data(), std::min(bytes.size(), whole.size()));
  written_messages_.push_back(whole);
  write_counts_.push_back(count);
  // Runs before Write returns, so its answers are ready for the caller's next wait.
  if (on_write_) on_write_(bytes, *this);
  Arm();
  return count;
}

int32_t ScriptedBus::Read(int32_t handle, void* buffer, int32_t capacity) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Handle* h = Find(handle);
  if (h == nullptr) return FailWith(EBADF);
  if (Inject(Op::kRead)) return -1;
  // A lost handle keeps failing and consumes no events; only a newly opened one can go on.
  if (h->lost) return FailWith(ENETRESET);
  // A buffer smaller than a whole receive buffer is refused before an event is taken.
  if (buffer == nullptr || capacity < static_cast<int32_t>(bus::kReceiveBufferSize))
    return FailWith(EINVAL);
  // A loss can still be at the front when it could not be given to the newest handle; it stays
  // there for a later open.
  if (events_.empty() || events_.front().kind == Event::kLost) return 0;
  Event e = events_.front();
  events_.pop_front();
  // Done after the pop, so a loss queued right behind this event takes hold now: this read still
  // delivers, the next wait reports kLost.
  Arm();
  switch (e.kind) {
    case Event::kAnswer:
      std::memcpy(buffer, e.buffer.data(), e.buffer.size());
      return static_cast<int32_t>(e.buffer.size());
    case Event::kReadZero:
      return 0;
    case Event::kReadError:
      return FailWith(e.error);
    case Event::kLost:
      break;
  }
  return 0;
}

// Returns at once. A time-out, forced or natural, only adds to the simulated clock: two of 500 ms
// make WaitedMs() 1000. Order matters: injected faults come first, then forced results, then the
// state of the handle.
WaitResult ScriptedBus::WaitReadable(int32_t handle, uint32_t timeout_ms) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto finish = [&](WaitResult r) {
    if (r == WaitResult::kTimedOut) waited_ms_ += timeout_ms;
    waits_.push_back(WaitRecord{handle, timeout_ms, r});
    return r;
  };
  const int last_error = last_error_;  // a failed wait leaves the driver's error as it was
  if (Inject(Op::kWait)) {
    last_error_ = last_error;
    return finish(WaitResult::kFailed);
  }
  // Inject has just raised this count, so it is the number of the current call.
  auto forced = forced_waits_.find(calls_[static_cast<size_t>(Op::kWait)]);
  if (forced != forced_waits_.end()) {
    const WaitResult r = forced->second;
    forced_waits_.erase(forced);
    return finish(r);
  }
  Arm();
  Handle* h = Find(handle);
  if (h == nullptr) return finish(WaitResult::kFailed);
  if (h->lost) return finish(WaitResult::kLost);
  // Only the newest handle becomes ready; older ones time out even with events queued.
  if (handle == newest_ && !events_.empty()) return finish(WaitResult::kReady);
  return finish(WaitResult::kTimedOut);
}

int32_t ScriptedBus::GetDeviceName(char* buffer, int32_t index) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (Inject(Op::kGetDeviceName)) return -1;
  if (buffer == nullptr || index != 0) return FailWith(EINVAL);
  // The caller's buffer must hold 260 bytes; a longer name is cut to 259 characters and the
  // terminator.
  std::snprintf(buffer, 260, "%s", device_name_.c_str());
  return 0;
}

int32_t ScriptedBus::GetLastError() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return last_error_;
}

int ScriptedBus::LastErrno() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return last_error_;
}

}  // namespace vrl
