// Test helper: a scripted management service for FakePlatform peers that
// takes the frames it is sent apart, keeps them, reassembles transferred
// files and answers every request as the test's judge decides. Unit tests
// only.
#ifndef VRL_TESTING_RECORDING_STATION_H_
#define VRL_TESTING_RECORDING_STATION_H_

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_platform.h"
#include "wire/bytes.h"
#include "wire/file_requests.h"
#include "wire/mng_frame.h"

namespace vrl::transfer {

struct ReceivedFrame {
  mng::MngFrameHeader header;
  Bytes param;       // data blocks: without their 7900 data bytes (see files)
  size_t sends = 0;  // in how many Send calls the frame arrived
};

// What the station answers to one frame. Unset fields: u32Return 0, the
// request's parameter echoed with result 0 (0x101: the requested status and
// result 0), the request's command id.
struct StationAnswer {
  static constexpr size_t kKeep = static_cast<size_t>(-1);
  uint32_t u32Return = 0;
  uint32_t result = 0;
  uint32_t command = 0;       // not 0: answer with this command id
  size_t param_size = kKeep;  // cut (or grow) the answer parameter
  int32_t dst_status = -1;    // 0x101 only; -1: the requested status
  bool silent = false;        // send no answer at all
  bool close = false;         // close the connection instead of answering

  static StationAnswer Result(uint32_t r) {
    StationAnswer a;
    a.result = r;
    return a;
  }
  static StationAnswer Return(uint32_t v, uint32_t r = 0) {
    StationAnswer a;
    a.u32Return = v;
    a.result = r;
    return a;
  }
  static StationAnswer Command(uint32_t c) {
    StationAnswer a;
    a.command = c;
    return a;
  }
  static StationAnswer ParamSize(size_t n) {
    StationAnswer a;
    a.param_size = n;
    return a;
  }
  static StationAnswer Status(uint16_t dst, uint32_t r = 0) {
    StationAnswer a;
    a.dst_status = dst;
    a.result = r;
    return a;
  }
  static StationAnswer Closed() {
    StationAnswer a;
    a.close = true;
    return a;
  }
  static StationAnswer Silent() {
    StationAnswer a;
    a.silent = true;
    return a;
  }
};

class RecordingStation {
 public:
  using Judge = std::function<StationAnswer(const ReceivedFrame&, size_t index)>;

  explicit RecordingStation(Judge judge = nullptr) : state_(std::make_shared<State>()) {
    state_->judge = std::move(judge);
  }

  // The peer's script; every Send of the code goes through it.
  PeerScript Script() const {
    std::shared_ptr<State> st = state_;
    return PeerScript().OnSend(
        [st](const Bytes& chunk, PeerScript& script) { st->Take(chunk, script); });
  }

  const std::vector<ReceivedFrame>& frames() const { return state_->frames; }
  // Commands in arrival order.
  std::vector<uint32_t> commands() const {
    std::vector<uint32_t> out;
    for (const auto& f : state_->frames) out.push_back(f.header.u32Command);
    return out;
  }
  // Data of the data blocks of each transfer, one string per start request,
  // every block's 7900 bytes in arrival order.
  const std::vector<std::string>& files() const { return state_->files; }
  // Status values asked for with 0x101, in order.
  std::vector<uint16_t> statuses() const {
    std::vector<uint16_t> out;
    for (const auto& f : state_->frames)
      if (f.header.u32Command == 0x101 && f.param.size() >= 2)
        out.push_back(GetU16LE(f.param.data()));
    return out;
  }
  size_t Count(uint32_t command) const {
    size_t n = 0;
    for (const auto& f : state_->frames) n += f.header.u32Command == command;
    return n;
  }

 private:
  struct State {
    Judge judge;
    Bytes pending;
    size_t pending_sends = 0;
    std::vector<ReceivedFrame> frames;
    std::vector<std::string> files;

    void Take(const Bytes& chunk, PeerScript& script) {
      pending.insert(pending.end(), chunk.begin(), chunk.end());
      ++pending_sends;
      while (pending.size() >= mng::kMngHeaderSize) {
        mng::MngFrameHeader h;
        mng::DecodeHeader(pending.data(), pending.size(), &h);
        size_t total = mng::kMngHeaderSize + h.u32ParamSize;
        if (pending.size() < total) return;
        ReceivedFrame f;
        f.header = h;
        f.sends = pending_sends;
        const uint8_t* p = pending.data() + mng::kMngHeaderSize;
        if (h.u32Command == 0x210) files.emplace_back();
        if (h.u32Command == 0x211 && h.u32ParamSize >= kDataParamSize) {
          f.param.assign(p, p + data_off::data);
          if (files.empty()) files.emplace_back();
          files.back().append(reinterpret_cast<const char*>(p + data_off::data), kBlockSize);
        } else {
          f.param.assign(p, p + h.u32ParamSize);
        }
        Answer(f, p, h.u32ParamSize, script);
        frames.push_back(std::move(f));
        pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(total));
        pending_sends = 0;
      }
    }

    void Answer(const ReceivedFrame& f, const uint8_t* param, size_t n, PeerScript& script) {
      StationAnswer a = judge ? judge(f, frames.size()) : StationAnswer();
      if (a.silent) return;
      if (a.close) {
        script.Close();
        return;
      }
      Bytes out;
      const uint32_t cmd = f.header.u32Command;
      if (cmd == 0x101) {
        out.assign(22, 0);
        PutU16LE(out.data(), a.dst_status >= 0 ? static_cast<uint16_t>(a.dst_status)
                                               : (n >= 2 ? GetU16LE(param) : 0));
        PutU16LE(out.data() + 2, static_cast<uint16_t>(a.result));
      } else {
        out.assign(param, param + n);
        size_t off = cmd == 0x210   ? start_off::u32Result
                     : cmd == 0x212 ? finish_off::u32Result
                     : cmd == 0x220 ? delete_off::u32Result
                                    : 0;
        if (off != 0 && out.size() >= off + 4) PutU32LE(out.data() + off, a.result);
      }
      if (a.param_size != StationAnswer::kKeep) out.resize(a.param_size, 0);
      mng::MngFrameHeader h = mng::RequestHeader("0.0.0.0", a.command ? a.command : cmd,
                                                 static_cast<uint32_t>(out.size()));
      h.u32Return = a.u32Return;
      Bytes frame(mng::kMngHeaderSize);
      mng::EncodeHeader(h, frame.data());
      frame.insert(frame.end(), out.begin(), out.end());
      script.Data(std::move(frame));
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace vrl::transfer

#endif  // VRL_TESTING_RECORDING_STATION_H_
