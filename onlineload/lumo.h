// CVRLKESHLumo: access to the control-bus driver for the online load of UCA
// DLLs. One object owns at most one open device handle, registers the
// command codes whose messages it wants, writes requests to a station and
// waits for the station's answer.
//
// Modes, chosen by the device name (compared ignoring ASCII case, double-byte
// characters of code page 932 compared as they are):
//   "/dev/mq00"  real station: each code of commandCodes registered with 0xE000F808
//   "/dev/zq00"  simulator: one registration 0xE000F830 with F0 FF 00 00
//   other        opens, but registration fails ("Invalid mode!") and the
//                handle stays open until Close
//
// Ownership: the destructor does NOT close the device; whoever calls
// OpenAndIOCtrl calls Close on every path (a LumoCloser does it on scope
// exit). Failures of Open and RegistAPCmd are written to the event log with
// class 258; SendMessage and WaitForReceiveMessage log nothing.
//
// Waits go through the bus driver (BusDriver::WaitReadable), so the
// 10-minute wait is answered by the scripted bus at once in tests.
// Not thread-safe: an object belongs to the one call that made it.
#ifndef VRL_ONLINELOAD_LUMO_H_
#define VRL_ONLINELOAD_LUMO_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/bus_driver.h"
#include "frame/log_service.h"

namespace vrl::online {

// How long one wait for an answer may take.
inline constexpr uint32_t kAnswerWaitMs = 600000;
// Time-outs, empty reads, reads of a foreign recvKind and abandoned waits
// share one counter per WaitForReceiveMessage: after this many the next one
// ends the wait with VRLERR_KESHCTRL_BUSIO.
inline constexpr int kMaxWaitRetries = 3;
// Failed reads (PyxRead < 0) are each followed by a reopen and do not use up
// a retry; so that a driver that fails every read cannot keep the caller
// waiting for ever, this many are allowed per wait and the next one ends it
// with VRLERR_KESHCTRL_BUSIO (without another reopen).
inline constexpr int kMaxFailedReads = 3;
// Sequence numbers run 1..kMaxSequenceNo, then start at 1 again.
inline constexpr int32_t kMaxSequenceNo = 99;

// The mode comparison of the device name.
bool SameDeviceName(const std::string& a, const char* b);

class CVRLKESHLumo {
 public:
  CVRLKESHLumo(BusDriver& bus, LogService& log);
  CVRLKESHLumo(const CVRLKESHLumo&) = delete;
  CVRLKESHLumo& operator=(const CVRLKESHLumo&) = delete;
  virtual ~CVRLKESHLumo();

  // Stores the name only; the derived class also rebuilds commandCodes.
  virtual void SetDeviceName(const std::string& name);

  // PyxOpen(&deviceHandle, deviceName, openFlags); true when it returned 0.
  bool Open();
  // Registers for the mode (see above). A failed registration closes the
  // device; an unknown mode leaves it open.
  bool RegistAPCmd();
  // Open and, only if that worked, RegistAPCmd.
  bool OpenAndIOCtrl();
  // Closes the handle if one is open; a second call does nothing.
  void Close();

  // Writes one full 2060-byte message: seqNo from NextSequenceNo, dest from
  // domain and station, flags 8, cmdCode, apwl = length / 2, the data at
  // 0x20. False when PyxWrite returned a negative value, when no device is
  // open or when length exceeds the 2028 data bytes (nothing written then).
  bool SendMessage(uint8_t domain, uint8_t station, uint16_t command, const uint8_t* data,
                   size_t length);

  // Waits for a message with cmdCode `expected` and copies it (2060 bytes)
  // into `answer`. Matched by cmdCode alone, not by seqNo. Returns 0,
  // VRLERR_KESHCTRL_REOPEN (device lost or a read failed, and the reopen
  // failed), VRLERR_KESHCTRL_BUSIO (retries or failed reads used up, or an
  // answer with data whose p_sts is non-zero) or VRLERR_KESHCTRL_NODEST (an
  // answer without data and a non-zero p_sts: the request was not delivered).
  // `answer` may hold a skipped message with another cmdCode on failure.
  uint32_t WaitForReceiveMessage(uint8_t* answer /* 2060 bytes */, uint16_t expected);

  // Advances the sequence number: 1..99, then 1. Never reset by a reopen.
  int32_t NextSequenceNo();

  bool is_open() const { return is_open_; }
  int32_t device_handle() const { return deviceHandle_; }
  const std::string& device_name() const { return deviceName_; }
  const std::vector<int16_t>& command_codes() const { return commandCodes_; }
  int32_t sequence_no() const { return sequenceNo_; }

 protected:
  BusDriver& bus_;
  LogService& log_;

  int32_t deviceHandle_ = -1;
  bool is_open_ = false;
  uint32_t openFlags_ = 0;
  std::string deviceName_;
  std::vector<int16_t> commandCodes_;
  int32_t sequenceNo_ = 0;
};

// Closes the object's device when the scope ends, whatever path it takes.
class LumoCloser {
 public:
  explicit LumoCloser(CVRLKESHLumo& lumo) : lumo_(lumo) {}
  LumoCloser(const LumoCloser&) = delete;
  LumoCloser& operator=(const LumoCloser&) = delete;
  ~LumoCloser() { lumo_.Close(); }

 private:
  CVRLKESHLumo& lumo_;
};

}  // namespace vrl::online

#endif  // VRL_ONLINELOAD_LUMO_H_
