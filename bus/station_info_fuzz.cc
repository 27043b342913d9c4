// A hostile station: every answer the reader gets is made of fuzz input (its
// seqNo usually the one asked for, so the reader goes deep into its chain).
// Runs the access-count listing and the error-log read over it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bus/error_log.h"
#include "bus/station_info.h"
#include "wire/bus_message.h"
#include "wire/bytes.h"

namespace {

using namespace vrl::bus;

class FuzzStation final : public vrl::BusDriver {
 public:
  FuzzStation(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  int32_t Open(int32_t* handle, const char*, int32_t) override {
    *handle = 3;
    return 0;
  }
  int32_t Close(int32_t) override { return 0; }
  int32_t Ioctl(int32_t, uint32_t, void*, uint32_t) override { return -1; }
  int32_t Write(int32_t, const void* message, int32_t count) override {
    if (count >= 4) last_seq_ = vrl::GetU32LE(static_cast<const uint8_t*>(message));
    return count;
  }
  int32_t Read(int32_t, void* buffer, int32_t capacity) override {
    if (pos_ >= size_ || capacity < static_cast<int32_t>(kReceiveBufferSize)) return 0;
    // One control byte, then up to 255 message bytes from the input; the rest
    // of the message repeats a filler byte taken from the input as well.
    uint8_t control = data_[pos_++];
    size_t n = pos_ < size_ ? data_[pos_++] : 0;
    n = std::min(n, size_ - pos_);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    std::memset(out, control, kReceiveBufferSize);
    std::memcpy(out + recv_off::message + 0x20, data_ + pos_, std::min<size_t>(n, 2028));
    pos_ += n;
    if ((control & 0x0F) != 0) {
      vrl::PutU32LE(out + recv_off::message, last_seq_);
      out[recv_off::message + msg_off::p_sts] = 0;
      if (control & 0x10) vrl::PutU16LE(out + recv_off::message + 0x28, 0);
      if (control & 0x20) vrl::PutU16LE(out + recv_off::message + 0x4A, 0);
    }
    return static_cast<int32_t>(kReceiveBufferSize);
  }
  int32_t GetDeviceName(char* buffer, int32_t) override {
    std::strcpy(buffer, "/dev/mq00");
    return 0;
  }
  int32_t GetLastError() override { return 0; }
  int LastErrno() override { return 5; }
  vrl::WaitResult WaitReadable(int32_t, uint32_t) override {
    return pos_ < size_ ? vrl::WaitResult::kReady : vrl::WaitResult::kTimedOut;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint32_t last_seq_ = 0;
};

class Silent final : public InfoConsole {
 public:
  void Print(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzStation station(data, size);
  Silent console;
  SharedBus shared;
  InfoContext ctx{station, console, shared};
  InfoCursor cursor;
  int32_t count = 0;
  Cell cells[kAccessColumns];
  if (OpenAccessCounts(ctx, cursor, 0x0101, &count) == 0) {
    for (int i = 0; i < 8; ++i) ReadAccessCountRow(ctx, cursor, cells);
  }
  ErrorLogRows rows;
  char** out = nullptr;
  int32_t entries = 0;
  GetErrorLog(ctx, 0x0101, "PROG1", &entries, rows, &out);
  if (out != nullptr) {
    for (int r = 0; r < kErrorLogRows && r < entries; ++r) {
      for (int c = 0; c < kErrorLogColumns; ++c) {
        if (std::memchr(out[r * kErrorLogColumns + c], 0, kCellSize) == nullptr) __builtin_trap();
      }
    }
  }
  return 0;
}
