// Test driver for the station-information reader: a station whose memory is
// a sim::StationMemory, answering in-process, with the faults the reader has
// to survive. Records every call the reader makes of the driver.
#ifndef VRL_BUS_INFO_TEST_BUS_H_
#define VRL_BUS_INFO_TEST_BUS_H_

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "bus/bus_message.h"
#include "bus/station_info.h"
#include "frame/bus_driver.h"
#include "frame/bytes.h"
#include "sim/station_memory.h"

namespace vrl::bus {

class InfoTestBus final : public BusDriver {
 public:
  explicit InfoTestBus(sim::StationMemory* memory) : memory_(memory) {}

  // --- what the reader did
  std::vector<Bytes> written;       // every message as written
  std::vector<std::string> calls;   // "name", "open <dev>", "close <h>", "lasterror"
  int open_handles = 0;

  // --- faults
  bool fail_device_name = false;
  bool fail_open = false;
  int fail_write_errno = 0;         // next Write fails with it
  int fail_read_errno = 0;          // next Read fails with it
  int foreign_before_answer = 0;    // answers with another seqNo queued before each real one
  int empty_reads_before_answer = 0;  // reads that return 0 before each real answer
  uint8_t answer_p_sts = 0;
  uint16_t answer_comm_error = 0;   // replaces the station's for memory reads
  // Edits each answer after the station built it: the request as written
  // and the answer message.
  std::function<void(const Bytes&, Message&)> edit_answer;

  int32_t Open(int32_t* handle, const char* device, int32_t mode) override {
    calls.push_back(std::string("open ") + device + " " + std::to_string(mode));
    if (fail_open) return -1;
    *handle = 7;
    ++open_handles;
    return 0;
  }
  int32_t Close(int32_t handle) override {
    calls.push_back("close " + std::to_string(handle));
    if (handle != 7) return -1;
    --open_handles;
    return 0;
  }
  int32_t Ioctl(int32_t, uint32_t, void*, uint32_t) override { return -1; }
  int32_t Write(int32_t handle, const void* message, int32_t count) override {
    if (fail_write_errno != 0) {
      errno_ = fail_write_errno;
      fail_write_errno = 0;
      return -1;
    }
    if (handle != 7 || count < 32 || count > 2060) {
      errno_ = 22;
      return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(message);
    written.emplace_back(bytes, bytes + count);
    Message answer{};
    size_t wire = 0;
    if (!sim::AnswerInfoRequest(*memory_, bytes, static_cast<size_t>(count), now_ms, &answer,
                                &wire)) {
      return count;  // nobody answers this
    }
    answer[msg_off::p_sts] = answer_p_sts;
    if (answer_comm_error != 0 && GetU16LE(answer.data() + msg_off::cmdCode) != cmd::kProgramLookup) {
      PutU16LE(answer.data() + mr_off::commError, answer_comm_error);
    }
    if (edit_answer) edit_answer(written.back(), answer);
    for (int i = 0; i < empty_reads_before_answer; ++i) queue_.push_back({});
    for (int i = 0; i < foreign_before_answer; ++i) {
      Message foreign = answer;
      PutU32LE(foreign.data(), GetU32LE(answer.data()) + 1000 + static_cast<uint32_t>(i));
      queue_.push_back(Wrap(foreign));
    }
    queue_.push_back(Wrap(answer));
    return count;
  }
  int32_t Read(int32_t handle, void* buffer, int32_t capacity) override {
    if (fail_read_errno != 0) {
      errno_ = fail_read_errno;
      fail_read_errno = 0;
      return -1;
    }
    if (handle != 7 || capacity < static_cast<int32_t>(kReceiveBufferSize)) {
      errno_ = 22;
      return -1;
    }
    if (queue_.empty()) return 0;
    Bytes next = std::move(queue_.front());
    queue_.pop_front();
    if (next.empty()) return 0;
    std::memcpy(buffer, next.data(), next.size());
    return static_cast<int32_t>(next.size());
  }
  int32_t GetDeviceName(char* buffer, int32_t index) override {
    calls.push_back("name " + std::to_string(index));
    if (fail_device_name) return -1;
    std::strcpy(buffer, "/dev/mq00");
    return 0;
  }
  int32_t GetLastError() override {
    calls.push_back("lasterror");
    return 19;
  }
  int LastErrno() override { return errno_; }

  uint64_t now_ms = 0;
  size_t queued() const { return queue_.size(); }

  // The requests of one command code, decoded.
  std::vector<MemoryReadRequest> MemoryReads() const {
    std::vector<MemoryReadRequest> out;
    for (const Bytes& w : written) {
      MemoryReadRequest r;
      if (DecodeMemoryRead(w.data(), w.size(), &r)) out.push_back(r);
    }
    return out;
  }

 private:
  static Bytes Wrap(const Message& m) {
    ReceiveBuffer buffer;
    EncodeReceiveBuffer(1, m.data(), m.size(), &buffer);
    return Bytes(buffer.begin(), buffer.end());
  }

  sim::StationMemory* memory_;
  std::deque<Bytes> queue_;
  int errno_ = 0;
};

// Collects the printed diagnostics.
class RecordingConsole final : public InfoConsole {
 public:
  void Print(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

}  // namespace vrl::bus

#endif  // VRL_BUS_INFO_TEST_BUS_H_
