// A bus driver for the online-load unit tests. Every handle is a real
// descriptor (a dup of one pipe's read end) that polls readable while read
// items are queued, so FakePlatform's wait on it sees readiness, and a queue
// left empty is a time-out. Writes are recorded; a responder may queue
// answers to what was written. Open, Ioctl and Write can be failed by call
// number.
#ifndef VRL_TESTING_ONLINE_TEST_BUS_H_
#define VRL_TESTING_ONLINE_TEST_BUS_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "frame/bus_driver.h"
#include "wire/bytes.h"
#include "wire/online_load.h"

namespace vrl::online {

class TestBus final : public BusDriver {
 public:
  struct IoctlCall {
    int32_t handle;
    uint32_t code;
    Bytes param;
  };
  using Responder = std::function<void(const Message& written, TestBus& bus)>;

  TestBus();
  ~TestBus() override;

  // --- scripting ---
  void QueueReceive(uint32_t recvKind, const Message& message);
  // An answer as a station sends it: recvKind 1.
  void QueueAnswer(const Message& message) { QueueReceive(1, message); }
  void QueueEmptyRead();   // PyxRead returns 0
  void QueueFailedRead();  // PyxRead returns -1
  void SetResponder(Responder r) { responder_ = std::move(r); }
  // Fail the n-th call (1-based, counted since construction).
  void FailOpen(int n) { fail_open_.insert(n); }
  void FailIoctl(int n) { fail_ioctl_.insert(n); }
  void FailWrite(int n) { fail_write_.insert(n); }

  // --- inspection ---
  const std::vector<Message>& written() const { return written_; }
  const std::vector<int32_t>& write_counts() const { return write_counts_; }
  const std::vector<IoctlCall>& ioctls() const { return ioctls_; }
  const std::vector<std::string>& opened_devices() const { return opened_; }
  int opens() const { return opens_; }
  int closes() const { return closes_; }
  int reads() const { return reads_; }
  size_t OpenHandles() const { return handles_.size(); }
  size_t Pending() const { return queue_.size(); }

  // --- BusDriver ---
  int32_t Open(int32_t* handle, const char* device, int32_t mode) override;
  int32_t Close(int32_t handle) override;
  int32_t Ioctl(int32_t handle, uint32_t code, void* buffer, uint32_t length) override;
  int32_t Write(int32_t handle, const void* message, int32_t count) override;
  int32_t Read(int32_t handle, void* buffer, int32_t capacity) override;
  int32_t GetDeviceName(char* buffer, int32_t index) override;
  int32_t GetLastError() override { return last_error_; }
  int LastErrno() override { return last_error_; }

 private:
  struct Item {
    enum Kind { kBuffer, kEmpty, kFail } kind;
    ReceiveBuffer buffer;
  };
  void Push(Item item);

  int pipe_[2] = {-1, -1};
  std::deque<Item> queue_;
  std::set<int32_t> handles_;
  std::vector<Message> written_;
  std::vector<int32_t> write_counts_;
  std::vector<IoctlCall> ioctls_;
  std::vector<std::string> opened_;
  std::set<int> fail_open_, fail_ioctl_, fail_write_;
  Responder responder_;
  int opens_ = 0, ioctl_calls_ = 0, writes_ = 0, reads_ = 0, closes_ = 0;
  int32_t last_error_ = 0;
};

// A station that answers the loading conversation as the test says: every
// request with the request code, the area finish followed by the finish sign.
// The defaults answer everything with success.
struct ScriptedStation {
  static constexpr uint32_t kLoadId = 0x5A0B0C0D;
  uint16_t request = 0x680;
  uint16_t sign = 0x681;
  bool start_not_delivered = false;
  int16_t start_treturn = 0;
  int16_t area_start_treturn = 0;
  uint16_t refused_index = 0;  // the entry request (msgIndex) answered with entry_treturn
  int16_t entry_treturn = 0;
  int16_t area_finish_treturn = 0;
  int16_t sign_treturn = 0;
  uint16_t sign_detail = 0;
  int16_t finish_treturn = 0;

  static ScriptedStation Simulator() {
    ScriptedStation s;
    s.request = 0x600;
    s.sign = 0x601;
    return s;
  }
  // Makes `bus` answer as this station (a copy of it).
  void Install(TestBus& bus) const;
};

// Station-side message builders for tests.
// An answer with the given cmdCode whose data is a LoadingHeader (tReturn)
// and `body`.
Message LoadingAnswer(uint16_t cmd, int16_t tReturn, const Bytes& body = {});
// A message with free header fields and `data_words` 16-bit words of data.
Message RawMessage(uint16_t cmd, uint16_t apwl, uint8_t p_sts, uint16_t skip_word = 0);

}  // namespace vrl::online

#endif  // VRL_TESTING_ONLINE_TEST_BUS_H_
