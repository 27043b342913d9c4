/*
 * Drives the online-load code through a pipe and a queue that move in step: Push adds one item and
 * one byte, and Read takes one of each. Every open handle duplicates the same read end, so they
 * all become readable together and share one queue. Write hands the message to the responder,
 * whose answers are queued before Write returns.
 */
#include "testing/online_test_bus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vrl::online {

TestBus::TestBus() {
  // Non-blocking, so a byte count that is out of step with the queue ends in an exception instead
  // of a hanging test.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
}

TestBus::~TestBus() {
  for (int32_t h : handles_) ::close(h);
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void TestBus::Push(Item item) {
  queue_.push_back(item);
  uint8_t b = 1;
  // The value of the byte is irrelevant; it only keeps the descriptor readable until Read takes
  // the item.
  if (::write(pipe_[1], &b, 1) != 1) throw std::runtime_error("pipe write");
}

void TestBus::QueueReceive(uint32_t recvKind, const Message& message) {
  Item item{Item::kBuffer, {}};
  bus::EncodeReceiveBuffer(recvKind, message.data(), message.size(), &item.buffer);
  Push(item);
}
void TestBus::QueueEmptyRead() { Push(Item{Item::kEmpty, {}}); }
void TestBus::QueueFailedRead() { Push(Item{Item::kFail, {}}); }

int32_t TestBus::Open(int32_t* handle, const char* device, int32_t) {
  ++opens_;
  opened_.push_back(device ? device : "");
  // The counter has already been raised, so FailOpen(1) hits the first call. Failed opens count as
  // well.
  if (fail_open_.count(opens_)) {
    last_error_ = ENODEV;
    return -1;
  }
  int fd = ::fcntl(pipe_[0], F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  handles_.insert(fd);
  *handle = fd;
  return 0;
}

int32_t TestBus::Close(int32_t handle) {
  ++closes_;
  // erase returns 0 for a handle not in the set, which keeps a stray number from closing an
  // unrelated descriptor.
  if (!handles_.erase(handle)) return -1;  // unknown or closed twice
  ::close(handle);
  return 0;
}

int32_t TestBus::Ioctl(int32_t handle, uint32_t code, void* buffer, uint32_t length) {
  ++ioctl_calls_;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  // Recorded before the checks, so failed calls show up in ioctls() too.
  ioctls_.push_back({handle, code, Bytes(p, p + length)});
  if (!handles_.count(handle) || fail_ioctl_.count(ioctl_calls_)) return -1;
  return 0;
}

int32_t TestBus::Write(int32_t handle, const void* message, int32_t count) {
  ++writes_;
  // A failed write raises the counter but is neither recorded nor shown to the responder.
  if (!handles_.count(handle) || fail_write_.count(writes_)) {
    last_error_ = EIO;
    return -1;
  }
  Message m{};
  // A short write is padded with zeros and a long one is cut to the message size; write_counts_
  // keeps the count asked for.
  std::memcpy(m.data(), message, std::min<size_t>(static_cast<size_t>(count), m.size()));
  written_.push_back(m);
  write_counts_.push_back(count);
  if (responder_) responder_(m, *this);
  return count;
}

int32_t TestBus::Read(int32_t handle, void* buffer, int32_t capacity) {
  ++reads_;
  if (!handles_.count(handle)) {
    last_error_ = EBADF;
    return -1;
  }
  if (queue_.empty()) return 0;
  Item item = queue_.front();
  queue_.pop_front();
  uint8_t b;
  // Empty and failed reads also put a byte in the pipe, so it is taken before the kind is looked
  // at. Otherwise the handle would stay readable with nothing queued.
  if (::read(pipe_[0], &b, 1) != 1) throw std::runtime_error("pipe read");
  switch (item.kind) {
    case Item::kEmpty:
      return 0;
    case Item::kFail:
      last_error_ = EIO;
      return -1;
    case Item::kBuffer:
      break;
  }
  // What does not fit into capacity is dropped, not kept for the next read.
  size_t n = std::min<size_t>(static_cast<size_t>(capacity), item.buffer.size());
  std::memcpy(buffer, item.buffer.data(), n);
  return static_cast<int32_t>(n);
}

int32_t TestBus::GetDeviceName(char* buffer, int32_t) {
  std::strcpy(buffer, kRealBusDevice);
  return 0;
}

Message LoadingAnswer(uint16_t cmd, int16_t tReturn, const Bytes& body) {
  uint8_t data[bus::kDataSize] = {};
  LoadingHeader h;
  h.tReturn = tReturn;
  h.bodyLength = static_cast<uint16_t>(body.size());
  EncodeLoadingHeader(h, data);
  if (!body.empty()) std::memcpy(data + kLoadingHeaderSize, body.data(), body.size());
  size_t length = kLoadingHeaderSize + body.size();
  bus::MessageHeader f;
  f.flags = bus::kFamilyFlags;
  f.cmdCode = cmd;
  f.apwl = static_cast<uint16_t>((length + 1) / 2);
  Message m;
  bus::EncodeMessage(f, data, length, &m);
  return m;
}

void ScriptedStation::Install(TestBus& bus) const {
  // Captured by value, so the responder does not depend on the lifetime of this station.
  ScriptedStation s = *this;
  bus.SetResponder([s](const Message& m, TestBus& b) {
    const uint8_t* d = m.data() + 0x20;
    uint8_t level = d[2], phase = d[3];
    uint16_t index = GetU16LE(d + 0x0C);
    if (level == 1 && phase == 1) {
      if (s.start_not_delivered) {
        // An undelivered start gets a bare header with p_sts 1 and no loading header, and
        // start_treturn is not used.
        b.QueueAnswer(RawMessage(s.request, 0, 1));
        return;
      }
      Bytes body(40, 0);
      // The load id fills the first 4 of the 40 body bytes, little-endian; the rest stay zero.
      PutU32LE(body.data(), kLoadId);
      b.QueueAnswer(LoadingAnswer(s.request, s.start_treturn, body));
    } else if (level == 2 && phase == 1) {
      b.QueueAnswer(LoadingAnswer(s.request, s.area_start_treturn));
    } else if (level == 3) {
      b.QueueAnswer(LoadingAnswer(s.request, index == s.refused_index ? s.entry_treturn : 0));
    } else if (level == 2 && phase == 2) {
      b.QueueAnswer(LoadingAnswer(s.request, s.area_finish_treturn));
      Bytes body(4, 0);
      PutU16LE(body.data() + 2, s.sign_detail);
      // The sign is queued behind the finish answer, so the reader meets them in that order. A
      // refused area finish gets no sign.
      if (s.area_finish_treturn == 0) b.QueueAnswer(LoadingAnswer(s.sign, s.sign_treturn, body));
    } else if (level == 1 && phase == 2) {
      b.QueueAnswer(LoadingAnswer(s.request, s.finish_treturn));
    }
  });
}

Message RawMessage(uint16_t cmd, uint16_t apwl, uint8_t p_sts, uint16_t skip_word) {
  bus::MessageHeader f;
  f.cmdCode = cmd;
  f.apwl = apwl;
  f.p_sts = p_sts;
  f.skipWord = skip_word;
  Message m;
  bus::EncodeMessage(f, nullptr, 0, &m);
  return m;
}

}  // namespace vrl::online
