/*
 * Runs the exchange of requests and answers that makes a station load or unload a list of UCA
 * entries. The device name picks the request and finish-sign codes, so it has to be set, the
 * entries added and the device opened before LoadUCA runs. Each request passes through Exchange,
 * which sends it, waits for the answer and turns a refusal into a result code. The first answer
 * supplies loadId_, which every later request carries, so the loading start must come first.
 * Result codes travel up as return values with 0 for success, and the levels above add their own
 * event lines.
 */
#include "onlineload/online_load_uca.h"

#include <cstring>

#include "VRLKESHCtrl.h"
#include "wire/bytes.h"

namespace vrl::online {

namespace {

// tReturn and the detail code are signed 16-bit on the wire; the texts show
// them widened to 32 bits, so 0x8000 and more print with a leading ffff.
unsigned Widened(int16_t v) { return static_cast<unsigned>(static_cast<int32_t>(v)); }

void Event(LogService& log, const std::string& text) { log.Event(kEventOnline, text); }

// Joins adjacent string literals at compile time, so both arguments must be literals. Some results
// serve as Format strings, where a percent sign in the text would be read as a conversion.
#define STEP_TEXT(step, what) "[CVRLKESHOnlineLoadUCA::" step "()] " what
// The texts of a request step that reports all three of its failures.
#define REQUEST_TEXTS(step)                                               \
  {                                                                       \
    STEP_TEXT(step, "'SendMessage' could not be succeed!"),               \
        STEP_TEXT(step, "'WaitForReceiveMessage' could not be succeed!"), \
        STEP_TEXT(step, "hdr.tReturn = ")                                 \
  }

}  // namespace

CVRLKESHOnlineLoadUCA::CVRLKESHOnlineLoadUCA(BusDriver& bus, LogService& log)
    : CVRLKESHLumo(bus, log) {}

CVRLKESHOnlineLoadUCA::~CVRLKESHOnlineLoadUCA() = default;

// Builds the code list before the base class takes the name. The test here is the same as in
// RequestCode and FinishSignCode, and the three must agree, or the object would list one code and
// wait for another.
void CVRLKESHOnlineLoadUCA::SetDeviceName(const std::string& name) {
  // Emptying the list first keeps repeated calls from piling up codes: after "/dev/zq00" and then
  // "/dev/mq00", only 0x680 and 0x681 remain.
  commandCodes_.clear();
  commandCodes_.shrink_to_fit();
  if (SameDeviceName(name, kSimBusDevice)) {
    commandCodes_.push_back(static_cast<int16_t>(kSimRequestCode));
    commandCodes_.push_back(static_cast<int16_t>(kSimFinishSignCode));
  } else {
    commandCodes_.push_back(static_cast<int16_t>(kRealRequestCode));
    commandCodes_.push_back(static_cast<int16_t>(kRealFinishSignCode));
  }
  CVRLKESHLumo::SetDeviceName(name);
}

bool CVRLKESHOnlineLoadUCA::AddLoadEntry(const char* name) { return AddEntry(kEntryLoad, name); }

bool CVRLKESHOnlineLoadUCA::AddUnLoadEntry(const char* name) {
  return AddEntry(kEntryUnload, name);
}

// The entry is built in a local and appended only once Make accepts the name, so a refused name
// leaves the list as it was.
bool CVRLKESHOnlineLoadUCA::AddEntry(uint16_t kind, const char* name) {
  AreaUCAEntry e;
  // The cap is 65533 entries, which makes N = 65535, the largest count a 16-bit header field can
  // hold.
  if (areaEntries_.size() >= kMaxAreaEntries) return false;
  if (!AreaUCAEntry::Make(kind, name, &e)) return false;
  areaEntries_.push_back(e);
  return true;
}

// Compares the stored name on each call instead of reading commandCodes_, so it follows the latest
// SetDeviceName.
uint16_t CVRLKESHOnlineLoadUCA::RequestCode() const {
  return SameDeviceName(deviceName_, kSimBusDevice) ? kSimRequestCode : kRealRequestCode;
}

uint16_t CVRLKESHOnlineLoadUCA::FinishSignCode() const {
  return SameDeviceName(deviceName_, kSimBusDevice) ? kSimFinishSignCode : kRealFinishSignCode;
}

uint32_t CVRLKESHOnlineLoadUCA::Exchange(uint8_t domain, uint8_t station,
                                         const LoadingHeader& header, const uint8_t* body,
                                         size_t body_length, const StepTexts& texts,
                                         Message* answer) {
  // Sized for the largest body, that of the loading start: 24 + 40 = 64 bytes. The body_length is
  // not checked, so a new request with a longer body needs a larger buffer.
  uint8_t data[kLoadingHeaderSize + kStartBodySize] = {};
  EncodeLoadingHeader(header, data);
  if (body_length > 0) std::memcpy(data + kLoadingHeaderSize, body, body_length);
  uint16_t code = RequestCode();
  if (!SendMessage(domain, station, code, data, kLoadingHeaderSize + body_length)) {
    Event(log_, texts.send_failed);
    return VRLERR_KESHCTRL_BUSIO;
  }
  // The wait's own code is returned unchanged, which is how LoadUCA can tell
  // VRLERR_KESHCTRL_NODEST from other failures.
  if (uint32_t rc = WaitForReceiveMessage(answer->data(), code)) {
    if (texts.wait_failed) Event(log_, texts.wait_failed);
    return rc;
  }
  LoadingHeader got;
  DecodeLoadingHeader(answer->data() + bus::msg_off::data, bus::kDataSize, &got);
  // Any nonzero tReturn becomes VRLERR_KESHCTRL_BUSIO. The station's own value survives only in
  // the event text, and only for steps that supply one.
  if (got.tReturn != 0) {
    if (texts.treturn) Event(log_, std::string(texts.treturn) + Format("%x", Widened(got.tReturn)));
    return VRLERR_KESHCTRL_BUSIO;
  }
  return 0;
}

uint32_t CVRLKESHOnlineLoadUCA::SendStartUCALoadingReq(uint8_t domain, uint8_t station) {
  // The two null texts leave a failed wait or a refusal unlogged here. LoadUCA words those itself,
  // since an undelivered start is reported as an offline load.
  static constexpr StepTexts kTexts = {
      STEP_TEXT("SendStartUCALoadingReq", "'SendMessage' could not be succeed!"), nullptr, nullptr};
  LoadingHeader h;
  h.level = kLevelLoading;
  h.phase = kPhaseStart;
  h.loadId = 0;
  h.bodyLength = kStartBodySize;
  h.moreFlag = 1;
  uint8_t body[kStartBodySize];
  EncodeStartBody(body);
  Message answer;
  if (uint32_t rc = Exchange(domain, station, h, body, sizeof body, kTexts, &answer)) return rc;
  // Reached only after an accepted answer, so a failed start leaves the previous loadId_ in place.
  loadId_ = GetU32LE(answer.data() + bus::msg_off::data + kStartAnswerLoadIdOffset);
  return 0;
}

uint32_t CVRLKESHOnlineLoadUCA::SendAreaLoadingStartReq(uint8_t domain, uint8_t station,
                                                        uint16_t msg_count, uint16_t msg_index) {
  static constexpr StepTexts kTexts = REQUEST_TEXTS("SendAreaLoadingStartReq");
  return SendAreaLevelReq(domain, station, kPhaseStart, msg_count, msg_index, kTexts);
}

// The entry's bytes are sent as they were encoded when it was added. With the 24-byte header the
// request carries 24 + 32 = 56 bytes.
uint32_t CVRLKESHOnlineLoadUCA::SendAreaUCALoadingReq(uint8_t domain, uint8_t station,
                                                      uint16_t msg_count, uint16_t msg_index,
                                                      const AreaUCAEntry& entry) {
  static constexpr StepTexts kTexts = REQUEST_TEXTS("SendAreaUCALoadingReq");
  LoadingHeader h;
  h.level = kLevelEntry;
  h.phase = kPhaseEntry;
  h.msgCount = msg_count;
  h.msgIndex = msg_index;
  h.loadId = loadId_;
  h.bodyLength = kAreaEntrySize;
  h.moreFlag = 1;
  Message answer;
  return Exchange(domain, station, h, entry.bytes.data(), kAreaEntrySize, kTexts, &answer);
}

uint32_t CVRLKESHOnlineLoadUCA::SendAreaLoadingFinishReq(uint8_t domain, uint8_t station,
                                                         uint16_t msg_count, uint16_t msg_index) {
  static constexpr StepTexts kTexts = REQUEST_TEXTS("SendAreaLoadingFinishReq");
  return SendAreaLevelReq(domain, station, kPhaseFinish, msg_count, msg_index, kTexts);
}

uint32_t CVRLKESHOnlineLoadUCA::SendAreaLevelReq(uint8_t domain, uint8_t station, uint8_t phase,
                                                 uint16_t msg_count, uint16_t msg_index,
                                                 const StepTexts& texts) {
  LoadingHeader h;
  h.level = kLevelArea;
  h.phase = phase;
  h.msgCount = msg_count;
  h.msgIndex = msg_index;
  h.loadId = loadId_;
  h.bodyLength = 0;
  // The area start announces the entries; after its finish nothing follows.
  h.moreFlag = phase == kPhaseStart ? 1 : 0;
  Message answer;
  return Exchange(domain, station, h, nullptr, 0, texts, &answer);
}

// msgCount and msgIndex keep their defaults, because only the area's requests are numbered.
uint32_t CVRLKESHOnlineLoadUCA::SendFinishUCALoadingReq(uint8_t domain, uint8_t station) {
  static constexpr StepTexts kTexts = REQUEST_TEXTS("SendFinishUCALoadingReq");
  LoadingHeader h;
  h.level = kLevelLoading;
  h.phase = kPhaseFinish;
  h.loadId = loadId_;
  h.bodyLength = 0;
  h.moreFlag = 0;
  Message answer;
  return Exchange(domain, station, h, nullptr, 0, kTexts, &answer);
}

// Waits for a message the station sends on its own, under the finish-sign code instead of the
// request code. Success is either tReturn 0, whatever the detail says, or a detail of 0.
uint32_t CVRLKESHOnlineLoadUCA::RecvAreaLoadingFinishSign() {
  Message sign;
  if (uint32_t rc = WaitForReceiveMessage(sign.data(), FinishSignCode())) {
    Event(log_,
          STEP_TEXT("RecvAreaLoadingFinishSign", "'WaitForReceiveMessage' could not be succeed!"));
    return rc;
  }
  LoadingHeader h;
  DecodeLoadingHeader(sign.data() + bus::msg_off::data, bus::kDataSize, &h);
  if (h.tReturn == 0) return 0;
  int16_t detail =
      static_cast<int16_t>(GetU16LE(sign.data() + bus::msg_off::data + kFinishSignDetailOffset));
  // The station reports a problem but no detail: the area is loaded.
  if (detail == 0) return 0;
  // The cast back to unsigned matters: 0xE720 held in an int16_t is -6368 and would never equal
  // 59168.
  if (static_cast<uint16_t>(detail) == kDetailCommonFile) {
    Event(log_,
          STEP_TEXT("RecvAreaLoadingFinishSign", "return value = VRLERR_KESHCTRL_ISCOMMONFILE."));
    return VRLERR_KESHCTRL_ISCOMMONFILE;
  }
  Event(log_,
        Format(STEP_TEXT("RecvAreaLoadingFinishSign",
                         "return value = VRLERR_KESHCTRL_KESHONLD.(0x%x, 0x%x!=%x)"),
               Widened(h.tReturn), Widened(detail), static_cast<unsigned>(kDetailCommonFile)));
  return VRLERR_KESHCTRL_KESHONLD;
}

uint32_t CVRLKESHOnlineLoadUCA::SendAreaLoading(uint8_t domain, uint8_t station) {
  // Three entries give n = 5: the start is 1, the entries are 2 to 4 and the finish is 5. The cast
  // loses nothing because AddEntry caps the list.
  uint16_t n = static_cast<uint16_t>(areaEntries_.size() + 2);
  if (uint32_t rc = SendAreaLoadingStartReq(domain, station, n, 1)) {
    Event(log_, Format(STEP_TEXT("SendAreaLoading",
                                 "'SendAreaLoadingStartReq() = 0x%x' could not be succeed!"),
                       rc));
    return rc;
  }
  uint16_t index = 2;
  for (const AreaUCAEntry& entry : areaEntries_) {
    // The first failing entry ends the area: later entries, the area finish and the wait for the
    // sign are all skipped. LoadUCA still sends the loading finish.
    if (uint32_t rc = SendAreaUCALoadingReq(domain, station, n, index, entry)) {
      Event(log_, Format(STEP_TEXT("SendAreaLoading",
                                   "'SendAreaUCALoadingReq() = 0x%x' could not be succeed!"),
                         rc));
      return rc;
    }
    ++index;
  }
  if (uint32_t rc = SendAreaLoadingFinishReq(domain, station, n, n)) {
    Event(log_, Format(STEP_TEXT("SendAreaLoading",
                                 "'SendAreaLoadingFinishReq() = 0x%x' could not be succeed!"),
                       rc));
    return rc;
  }
  // Awaited only after the area finish was accepted, so a refused finish does not cost a further
  // wait.
  if (uint32_t rc = RecvAreaLoadingFinishSign()) {
    Event(log_, Format(STEP_TEXT("SendAreaLoading",
                                 "'RecvAreaLoadingFinishSign() = 0x%x' could not be succeed!"),
                       rc));
    return rc;
  }
  return 0;
}

uint32_t CVRLKESHOnlineLoadUCA::LoadUCA(uint8_t domain, uint8_t station) {
  // Returns before anything touches the bus, and loadId_ keeps its old value.
  if (areaEntries_.empty()) return 0;
  if (uint32_t rc = SendStartUCALoadingReq(domain, station)) {
    // Only the loading start gives this code the meaning of an offline load. The same code from a
    // later step is returned as it is.
    if (rc == VRLERR_KESHCTRL_NODEST) {
      Event(log_,
            STEP_TEXT("LoadUCA",
                      "'SendStartUCALoadingReq' dst simulator not found. This is offlineload."));
      return kLoadNotDelivered;
    }
    Event(log_, STEP_TEXT("LoadUCA", "'SendStartUCALoadingReq' could not be succeed!"));
    // No loading finish is sent on this path, as no start was accepted and there is no load id for
    // it.
    return rc;
  }
  uint32_t area_rc = SendAreaLoading(domain, station);
  if (area_rc) Event(log_, STEP_TEXT("LoadUCA", "'SendAreaLoading' could not be succeed!"));
  // The station must be told the loading is over even when the area failed,
  // or it would stay in the middle of a loading.
  uint32_t finish_rc = SendFinishUCALoadingReq(domain, station);
  if (finish_rc) {
    Event(log_, STEP_TEXT("LoadUCA", "'SendFinishUCALoadingReq' could not be succeed!"));
  }
  // The area's code comes first because it names the earlier failure; the finish's code is
  // returned only when the area went well.
  return area_rc ? area_rc : finish_rc;
}

}  // namespace vrl::online
