// libFuzzer target: the station's loader over arbitrary bus messages. The
// input is cut into messages (a 2-byte length before each); every reply must
// be a whole message of this bus's codes whose data length fits the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sim/station/uca_loader.h"
#include "wire/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vrl;
  // The run state comes from the input too: a station may stop and start
  // between any two messages of a loading.
  bool running = true;
  sim::UcaLoader loader({[](sim::LoadBus, const std::string& name) { return name.size() % 2 == 0; },
                         [](const std::string& name) { return !name.empty() && name[0] == 'C'; },
                         [&running] { return running; }});
  size_t at = 0;
  while (at + 3 <= size) {
    sim::LoadBus bus = (data[at] & 1) ? sim::LoadBus::kSim : sim::LoadBus::kReal;
    running = (data[at] & 6) != 6;
    size_t n = GetU16LE(data + at + 1) % (bus::kMessageSize + 1);
    at += 3;
    if (n > size - at) n = size - at;
    for (const auto& r : loader.OnMessage(bus, data + at, n)) {
      bus::MessageHeader f;
      if (r.size < bus::kHeaderSize || r.size > bus::kMessageSize) std::abort();
      if (!bus::DecodeHeader(r.message.data(), r.size, &f)) std::abort();
      if (r.size == bus::kHeaderSize) {
        // A stopped station's answer: not delivered, no data.
        if (running || f.apwl != 0 || f.p_sts != sim::kNotTakenStatus || r.to_listeners) {
          std::abort();
        }
        continue;
      }
      if (!running) std::abort();
      uint16_t want =
          r.to_listeners ? sim::UcaLoader::FinishSignCode(bus) : sim::UcaLoader::RequestCode(bus);
      if (f.cmdCode != want) std::abort();
      if (static_cast<size_t>(f.apwl) * 2 > bus::kDataSize) std::abort();
      if (f.apwl * 2 < online::kLoadingHeaderSize) std::abort();
    }
    at += n;
  }
  if (loader.OpenLoadings() > sim::kMaxOpenLoadings) std::abort();
  for (const std::string& name : loader.Loaded()) {
    if (name.empty() || name.size() > online::kUcaNameWidth) std::abort();
  }
  return 0;
}
