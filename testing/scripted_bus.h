// A BusDriver for unit tests: it queues what the bus will deliver, records
// what the code wrote and registered, fails chosen calls and counts the
// handles the code still holds.
//
// Handles are numbers of the fake's own, and it answers the waits on them
// itself, at once (WaitReadable): kReady while a read event is queued for
// the newest handle, kLost once a Lost() event has reached it, kTimedOut
// otherwise (counted in WaitedMs(), as if the whole time-out had passed);
// kFailed for a number that is not an open handle. ForceWait() chooses the
// outcome of the n-th wait; FailNext/FailCall(kWait) make a wait kFailed.
//
// Script. Events are taken in order by whichever handle is open, so a script
// runs on across a reopen:
//   Answer(msg)       the next PyxRead returns a receive buffer (recvKind 1
//                     unless given) around the message
//   ReadZero()        the next PyxRead returns 0
//   ReadError(e)      the next PyxRead fails with errno e
//   Lost()            the open handle loses its bus end: it polls POLLHUP
//                     and its reads fail (ENETRESET) until it is closed
// OnWrite() lets the bus answer what was written by appending events.
//
// Faults: FailNext(op, e) fails the next call of op with errno e (Open,
// Ioctl: non-zero result; Write, Read: -1); FailCall(op, n, e) the n-th call
// since construction (1-based). GetLastError() and LastErrno() report the
// error of the last failed call.
//
// The online-load tests script the same fake in their own words: whole
// 2060-byte messages in and out (QueueAnswer, SetResponder, written()), reads
// that return nothing or fail (QueueEmptyRead, QueueFailedRead), and the n-th
// Open, Ioctl or Write failed (FailOpen, FailIoctl, FailWrite).
//
// Thread use: every method locks; handlers run under the lock.
#ifndef VRL_TESTING_SCRIPTED_BUS_H_
#define VRL_TESTING_SCRIPTED_BUS_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "frame/bus_driver.h"
#include "wire/bus_message.h"
#include "wire/bytes.h"

namespace vrl {

class ScriptedBus final : public BusDriver {
 public:
  enum class Op { kOpen, kClose, kIoctl, kWrite, kRead, kGetDeviceName, kWait, kCount };

  struct Event {
    enum Kind { kAnswer, kReadZero, kReadError, kLost } kind = kAnswer;
    bus::ReceiveBuffer buffer{};
    int error = 0;
  };
  struct IoctlRecord {
    int32_t handle;
    uint32_t code;
    Bytes buffer;
  };
  struct WriteRecord {
    int32_t handle;
    Bytes message;  // exactly the bytes written
  };
  struct WaitRecord {
    int32_t handle;
    uint32_t timeout_ms;
    WaitResult result;
  };
  // Called after each successful write; may queue events.
  using WriteHandler = std::function<void(const Bytes& message, ScriptedBus& bus)>;
  // The same with the write as a whole message (zero-filled behind).
  using Responder = std::function<void(const bus::Message& written, ScriptedBus& bus)>;

  ScriptedBus();
  ~ScriptedBus() override;
  ScriptedBus(const ScriptedBus&) = delete;
  ScriptedBus& operator=(const ScriptedBus&) = delete;

  // --- script ---
  ScriptedBus& Answer(const bus::Message& message, uint32_t recv_kind = 1);
  ScriptedBus& Answer(const Bytes& message, uint32_t recv_kind = 1);
  ScriptedBus& ReadZero();
  ScriptedBus& ReadError(int error);
  ScriptedBus& Lost();
  void OnWrite(WriteHandler handler);
  size_t PendingEvents() const;

  void FailNext(Op op, int error);
  void FailCall(Op op, uint64_t n, int error);
  // The n-th WaitReadable (1-based, since construction) returns `r`.
  void ForceWait(uint64_t n, WaitResult r);
  void SetDeviceName(std::string name);

  // --- the online-load tests' words for the same script ---
  void QueueReceive(uint32_t recv_kind, const bus::Message& message) { Answer(message, recv_kind); }
  // An answer as a station sends it: recvKind 1.
  void QueueAnswer(const bus::Message& message) { Answer(message); }
  void QueueEmptyRead() { ReadZero(); }  // PyxRead returns 0
  void QueueFailedRead();                // PyxRead returns -1 (EIO)
  void SetResponder(Responder responder);
  // Fail the n-th call (1-based, counted since construction).
  void FailOpen(uint64_t n);   // ENODEV
  void FailIoctl(uint64_t n);  // EIO
  void FailWrite(uint64_t n);  // EIO

  // --- inspection ---
  uint64_t Calls(Op op) const;
  std::vector<std::string> Opens() const;  // device names, in order
  std::vector<IoctlRecord> Ioctls() const;
  std::vector<WriteRecord> Writes() const;
  std::vector<int32_t> Closes() const;  // handles closed, in order
  uint64_t BadCloses() const;           // closes of a handle that was not open
  size_t OpenHandles() const;
  std::vector<WaitRecord> Waits() const;
  uint64_t WaitedMs() const;  // the time-outs of the waits that timed out, in total
  // Each successful write as a whole message, and its byte count. Not
  // locked: read them when no other thread drives the bus.
  const std::vector<bus::Message>& written() const { return written_messages_; }
  const std::vector<int32_t>& write_counts() const { return write_counts_; }
  std::vector<IoctlRecord> ioctls() const { return Ioctls(); }
  std::vector<std::string> opened_devices() const { return Opens(); }
  int opens() const { return static_cast<int>(Calls(Op::kOpen)); }
  int closes() const { return static_cast<int>(Closes().size()); }
  int reads() const { return static_cast<int>(Calls(Op::kRead)); }
  size_t Pending() const { return PendingEvents(); }

  // --- BusDriver ---
  int32_t Open(int32_t* handle, const char* device, int32_t mode) override;
  int32_t Close(int32_t handle) override;
  int32_t Ioctl(int32_t handle, uint32_t code, void* buffer, uint32_t length) override;
  int32_t Write(int32_t handle, const void* message, int32_t count) override;
  int32_t Read(int32_t handle, void* buffer, int32_t capacity) override;
  int32_t GetDeviceName(char* buffer, int32_t index) override;
  int32_t GetLastError() override;
  int LastErrno() override;
  WaitResult WaitReadable(int32_t handle, uint32_t timeout_ms) override;

 private:
  struct Handle {
    bool lost = false;
  };
  bool Inject(Op op);  // counts the call; true (errno set) when it is to fail
  int32_t FailWith(int error);
  void Arm();  // a Lost() at the head of the script reaches the newest handle
  Handle* Find(int32_t handle);

  mutable std::recursive_mutex mu_;
  std::deque<Event> events_;
  WriteHandler on_write_;
  std::map<int32_t, Handle> handles_;
  int32_t newest_ = -1;
  std::map<uint64_t, WaitResult> forced_waits_;
  std::vector<WaitRecord> waits_;
  uint64_t waited_ms_ = 0;
  uint64_t calls_[static_cast<size_t>(Op::kCount)] = {};
  std::map<std::pair<int, uint64_t>, int> faults_;
  std::map<int, int> next_faults_;
  std::vector<std::string> opens_;
  std::vector<IoctlRecord> ioctls_;
  std::vector<WriteRecord> writes_;
  std::vector<bus::Message> written_messages_;
  std::vector<int32_t> write_counts_;
  std::vector<int32_t> closes_;
  uint64_t bad_closes_ = 0;
  int last_error_ = 0;
  std::string device_name_ = "/dev/mq00";
};

}  // namespace vrl

#endif  // VRL_TESTING_SCRIPTED_BUS_H_
