/*
 * Opens the bus device, registers for messages according to the device name, writes requests and
 * waits for the matching answer. The handle and the open flag change together, in Open and Close
 * only. Name and command codes must be set before OpenAndIOCtrl, because the answer wait uses them
 * again when it reopens a lost device. The sequence number lives outside that cycle and carries on
 * across a reopen.
 */
#include "onlineload/lumo.h"

#include <cstring>

#include "VRLKESHCtrl.h"
#include "platform/cp932.h"
#include "wire/bus_message.h"

namespace vrl::online {

namespace {

uint8_t FoldAscii(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

}  // namespace

bool SameDeviceName(const std::string& a, const char* b) {
  size_t nb = std::strlen(b);
  // Equal lengths make one index valid for both strings, including the look at i + 1 below.
  if (a.size() != nb) return false;
  for (size_t i = 0; i < nb; ++i) {
    uint8_t ca = static_cast<uint8_t>(a[i]);
    uint8_t cb = static_cast<uint8_t>(b[i]);
    // The second byte of a double-byte character can look like an ASCII
    // letter; it is compared as it is.
    if (IsCp932LeadByte(ca) && i + 1 < nb) {
      // For example 83 41 and 83 61 stay different, although 'A' and 'a' would fold together on
      // their own. A lead byte in last position has no partner and is compared as a single byte.
      if (ca != cb || a[i + 1] != b[i + 1]) return false;
      ++i;
      continue;
    }
    if (FoldAscii(ca) != FoldAscii(cb)) return false;
  }
  return true;
}

CVRLKESHLumo::CVRLKESHLumo(BusDriver& bus, LogService& log)
    : bus_(bus), log_(log), deviceName_(kRealBusDevice) {}

CVRLKESHLumo::~CVRLKESHLumo() = default;

void CVRLKESHLumo::SetDeviceName(const std::string& name) { deviceName_ = name; }

bool CVRLKESHLumo::Open() {
  int32_t handle = -1;
  if (bus_.Open(&handle, deviceName_.c_str(), static_cast<int32_t>(openFlags_)) != 0) {
    log_.Event(kEventLumo, "[CVRLKESHLumo::Open()] 'PyxOpen' could not be succeed!");
    return false;
  }
  deviceHandle_ = handle;
  is_open_ = true;
  return true;
}

bool CVRLKESHLumo::RegistAPCmd() {
  if (SameDeviceName(deviceName_, kRealBusDevice)) {
    // An empty list sends nothing and still counts as success.
    for (int16_t code : commandCodes_) {
      uint8_t param[bus::kRegistrationSize];
      bus::EncodeRegistration(static_cast<uint16_t>(code), param);
      if (bus_.Ioctl(deviceHandle_, kIoctlRegistApCmd, param, sizeof param) != 0) {
        // Closing here means a failure part-way through the list does not leave a device open with
        // only some codes registered.
        Close();
        log_.Event(kEventLumo,
                   "[CVRLKESHLumo::RegistAPCmd()] 'PyxIoctl' could not be succeed!(real mode)");
        return false;
      }
    }
    return true;
  }
  if (SameDeviceName(deviceName_, kSimBusDevice)) {
    uint8_t param[bus::kSimRegistrationSize];
    bus::EncodeSimRegistration(param);
    if (bus_.Ioctl(deviceHandle_, kIoctlSimMode, param, sizeof param) != 0) {
      Close();
      log_.Event(kEventLumo,
                 "[CVRLKESHLumo::RegistAPCmd()] 'PyxIoctl' could not be succeed(simulator mode)!");
      return false;
    }
    return true;
  }
  log_.Event(kEventLumo, "[CVRLKESHLumo::RegistAPCmd()] Invalid mode!");
  return false;
}

bool CVRLKESHLumo::OpenAndIOCtrl() { return Open() && RegistAPCmd(); }

void CVRLKESHLumo::Close() {
  if (!is_open_) return;
  bus_.Close(deviceHandle_);
  deviceHandle_ = -1;
  is_open_ = false;
}

int32_t CVRLKESHLumo::NextSequenceNo() {
  ++sequenceNo_;
  if (sequenceNo_ > kMaxSequenceNo) sequenceNo_ = 1;
  return sequenceNo_;
}

bool CVRLKESHLumo::SendMessage(uint8_t domain, uint8_t station, uint16_t command,
                               const uint8_t* data, size_t length) {
  // Tested before a sequence number is drawn, so a refused call uses none up; a write that fails
  // has already used one.
  if (!is_open_ || length > bus::kDataSize) return false;
  bus::Message message;
  bus::EncodeOnlineLoad(static_cast<uint32_t>(NextSequenceNo()), bus::MakeDest(domain, station),
                        command, data, length, &message);
  return bus_.Write(deviceHandle_, message.data(), static_cast<int32_t>(bus::kMessageSize)) >= 0;
}

// Each round waits, reads unless the wait timed out, and classifies what came. The two counters
// last for the whole call and are not reset by a reopen or a skipped message. Marked, empty and
// non-matching messages start another round without touching either counter.
uint32_t CVRLKESHLumo::WaitForReceiveMessage(uint8_t* answer, uint16_t expected) {
  int retries = 0;
  int failed_reads = 0;
  bus::ReceiveBuffer buffer;
  for (;;) {
    // A lost device comes back through a reopen; the wait after it starts
    // afresh but still counts against the same retries.
    WaitResult w = bus_.WaitReadable(deviceHandle_, kAnswerWaitMs);
    if (w == WaitResult::kLost) {
      // Tested before counting: three are allowed and the fourth returns. It returns before Close,
      // so the handle stays open for the caller to close.
      if (retries == kMaxWaitRetries) return VRLERR_KESHCTRL_BUSIO;
      ++retries;
      // Close has to come first, since Open overwrites the stored handle and the old one could no
      // longer be closed.
      Close();
      if (!OpenAndIOCtrl()) return VRLERR_KESHCTRL_REOPEN;
      continue;
    }
    bool timed_out = (w == WaitResult::kTimedOut);
    if (!timed_out) {
      // Signalled, or the wait itself failed: the read tells which.
      buffer.fill(0);
      // Clearing the buffer before each read keeps bytes of an earlier message from being decoded
      // after a short one.
      int32_t n = bus_.Read(deviceHandle_, buffer.data(), static_cast<int32_t>(buffer.size()));
      if (n < 0) {
        if (failed_reads == kMaxFailedReads) return VRLERR_KESHCTRL_BUSIO;
        ++failed_reads;
        Close();
        if (!OpenAndIOCtrl()) return VRLERR_KESHCTRL_REOPEN;
        continue;
      }
      // A read of zero bytes skips decoding, leaves the class at kNoAnswer and so costs a retry
      // like a time-out.
      timed_out = (n == 0);
    }
    bus::Received r;
    bus::AnswerClass c = bus::AnswerClass::kNoAnswer;
    if (!timed_out) {
      bus::DecodeReceiveBuffer(buffer.data(), buffer.size(), &r);
      c = bus::ClassifyAnswer(r);
    }
    switch (c) {
      case bus::AnswerClass::kNoAnswer:  // nothing read, or a foreign recvKind: a time-out
        if (retries == kMaxWaitRetries) return VRLERR_KESHCTRL_BUSIO;
        ++retries;
        // This continues the outer loop, while the break under kData only leaves the switch and
        // goes on to the checks below it.
        continue;
      case bus::AnswerClass::kMarkedSkip:
      case bus::AnswerClass::kEmpty:
        continue;
      case bus::AnswerClass::kNotDelivered:
        return VRLERR_KESHCTRL_NODEST;
      case bus::AnswerClass::kData:
        break;
    }
    // Judged before the command code, so a failed transfer ends the wait even when the message
    // belongs to another command.
    if (r.header.p_sts != 0) return VRLERR_KESHCTRL_BUSIO;
    std::memcpy(answer, r.message, bus::kMessageSize);
    if (r.header.cmdCode == expected) return 0;
  }
}

}  // namespace vrl::online
