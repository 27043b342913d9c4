// One station as the simulator runs it: its configuration, the state its
// services share, the faults it is told to commit, a record of the frames
// its management service received, and the extensions other services hang
// on it (file stores, station memory, loaded UCAs, ...).
//
// Thread use: config() is fixed once the simulator runs; state() is guarded
// by its own mutex (StationState::mu); everything else here locks inside.
#ifndef VRL_SIM_SIM_STATION_H_
#define VRL_SIM_SIM_STATION_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "sim/plant/fault_modes.h"
#include "sim/plant/station.h"
#include "wire/bytes.h"
#include "wire/mng_frame.h"

namespace vrl::sim {

// A frame as the management service received it.
struct ReceivedFrame {
  mng::MngFrameHeader header;
  Bytes raw_header;  // the 92 bytes as they came
  Bytes param;
};

class SimStation {
 public:
  // Base of what other services attach to a station; owned by the station.
  class Extension {
   public:
    virtual ~Extension() = default;
  };

  explicit SimStation(StationConfig config)
      : config_(std::move(config)), state_(config_), faults_(config_.faults) {}
  SimStation(const SimStation&) = delete;
  SimStation& operator=(const SimStation&) = delete;

  const StationConfig& config() const { return config_; }
  StationState& state() { return state_; }

  FaultSet faults() const {
    std::lock_guard<std::mutex> lock(mu_);
    return faults_;
  }
  void SetFaults(const FaultSet& f) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_ = f;
  }

  // The extension of type T, made with `args` on first use. Attach services
  // before the simulator starts, or from the loop thread.
  template <typename T, typename... Args>
  T& Ext(Args&&... args) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = extensions_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_unique<T>(std::forward<Args>(args)...);
    return static_cast<T&>(*slot);
  }
  template <typename T>
  T* FindExt() {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = extensions_.find(std::type_index(typeid(T)));
    return it == extensions_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The last kMaxRecorded frames received, oldest first. A ring: once it is
  // full, each frame is copied into the buffers of the oldest, so that a
  // request costs no allocation here.
  static constexpr size_t kMaxRecorded = 256;
  void Record(const mng::MngFrameHeader& header, const uint8_t* raw_header, const Bytes& param) {
    std::lock_guard<std::mutex> lock(mu_);
    if (received_.size() < kMaxRecorded) {
      received_.emplace_back();
      next_ = received_.size() - 1;
    } else {
      next_ = (next_ + 1) % kMaxRecorded;
    }
    ReceivedFrame& f = received_[next_];
    f.header = header;
    f.raw_header.assign(raw_header, raw_header + mng::kMngHeaderSize);
    f.param.assign(param.begin(), param.end());
  }
  std::vector<ReceivedFrame> ReceivedFrames() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<ReceivedFrame> out;
    out.reserve(received_.size());
    const size_t oldest = received_.size() < kMaxRecorded ? 0 : (next_ + 1) % kMaxRecorded;
    for (size_t i = 0; i < received_.size(); ++i) {
      out.push_back(received_[(oldest + i) % received_.size()]);
    }
    return out;
  }
  void ClearReceivedFrames() {
    std::lock_guard<std::mutex> lock(mu_);
    received_.clear();
    next_ = 0;
  }

 private:
  const StationConfig config_;
  StationState state_;
  mutable std::mutex mu_;
  FaultSet faults_;
  std::vector<ReceivedFrame> received_;  // the ring; received_[next_] is the newest
  size_t next_ = 0;
  std::unordered_map<std::type_index, std::unique_ptr<Extension>> extensions_;
};

}  // namespace vrl::sim

#endif  // VRL_SIM_SIM_STATION_H_
