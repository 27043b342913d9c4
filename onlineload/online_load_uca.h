// CVRLKESHOnlineLoadUCA: the conversation that makes a running station (or
// station simulator) load or unload UCA DLLs, over the bus access object it
// derives from. The file itself reaches the station by other means first.
//
// LoadUCA sends, each request answered before the next:
//   loading start                (level 1, phase 1)  answer carries loadId
//   area start      1 of N       (level 2, phase 1)
//   entry i         2..N-1 of N  (level 3, phase 3)  one per entry, in order
//   area finish     N of N       (level 2, phase 2)
//   the station's finish sign    (its own message, finish-sign code)
//   loading finish               (level 1, phase 2)  sent even after a failed area
// with N = entries + 2 and the request code of the mode (0x600 on
// "/dev/zq00", 0x680 on any other device).
//
// Failures are written to the event log with class 257, by each level in its
// own words. The caller opens the device before LoadUCA and closes it after.
#ifndef VRL_ONLINELOAD_ONLINE_LOAD_UCA_H_
#define VRL_ONLINELOAD_ONLINE_LOAD_UCA_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "onlineload/lumo.h"
#include "wire/online_load.h"

namespace vrl::online {

// LoadUCA's result when the loading start was not delivered: no station or
// simulator answers at the destination. The caller decides what it means.
inline constexpr uint32_t kLoadNotDelivered = 0xFF;
// The area's requests are numbered in 16 bits (N = entries + 2).
inline constexpr size_t kMaxAreaEntries = 0xFFFF - 2;

class CVRLKESHOnlineLoadUCA : public CVRLKESHLumo {
 public:
  CVRLKESHOnlineLoadUCA(BusDriver& bus, LogService& log);
  ~CVRLKESHOnlineLoadUCA() override;

  // Rebuilds commandCodes for the mode ({0x600, 0x601} for "/dev/zq00"
  // ignoring case, {0x680, 0x681} for any other name), then stores the name.
  void SetDeviceName(const std::string& name) override;

  // Append an entry of kind 0x04BA / 0x04C4. False, list unchanged and
  // nothing logged, when the name is longer than 16 bytes (or the list
  // already holds kMaxAreaEntries).
  bool AddLoadEntry(const char* name);
  bool AddUnLoadEntry(const char* name);
  const std::vector<AreaUCAEntry>& area_entries() const { return areaEntries_; }
  uint32_t load_id() const { return loadId_; }

  // The whole conversation. 0 on success (also with no entries: nothing is
  // sent); kLoadNotDelivered when the loading start was not delivered;
  // otherwise VRLERR_KESHCTRL_REOPEN, _BUSIO, _NODEST, _ISCOMMONFILE or
  // _KESHONLD. An area failure wins over a loading-finish failure.
  uint32_t LoadUCA(uint8_t domain, uint8_t station);

  // The steps of LoadUCA, each returning 0 or a result code.
  uint32_t SendStartUCALoadingReq(uint8_t domain, uint8_t station);
  uint32_t SendAreaLoading(uint8_t domain, uint8_t station);
  uint32_t SendAreaLoadingStartReq(uint8_t domain, uint8_t station, uint16_t msg_count,
                                   uint16_t msg_index);
  uint32_t SendAreaUCALoadingReq(uint8_t domain, uint8_t station, uint16_t msg_count,
                                 uint16_t msg_index, const AreaUCAEntry& entry);
  uint32_t SendAreaLoadingFinishReq(uint8_t domain, uint8_t station, uint16_t msg_count,
                                    uint16_t msg_index);
  uint32_t RecvAreaLoadingFinishSign();
  uint32_t SendFinishUCALoadingReq(uint8_t domain, uint8_t station);

  uint16_t RequestCode() const;
  uint16_t FinishSignCode() const;

 private:
  // The event texts of one request step; null where the step logs nothing.
  struct StepTexts {
    const char* send_failed;
    const char* wait_failed;
    const char* treturn;  // a format with one %x
  };
  // Builds header + body, sends, waits for the answer with the request code
  // and judges its tReturn. The answer is left in `answer`.
  uint32_t Exchange(uint8_t domain, uint8_t station, const LoadingHeader& header,
                    const uint8_t* body, size_t body_length, const StepTexts& texts,
                    Message* answer);
  // The area start or finish (level 2, no body) with the header numbering.
  uint32_t SendAreaLevelReq(uint8_t domain, uint8_t station, uint8_t phase, uint16_t msg_count,
                            uint16_t msg_index, const StepTexts& texts);
  bool AddEntry(uint16_t kind, const char* name);

  std::vector<AreaUCAEntry> areaEntries_;
  uint32_t loadId_ = 0;
};

}  // namespace vrl::online

#endif  // VRL_ONLINELOAD_ONLINE_LOAD_UCA_H_
