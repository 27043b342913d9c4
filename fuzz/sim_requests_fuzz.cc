// The simulator's request handlers as a station receives requests: a list
// of items, each a kind byte and then either a management frame (92-byte
// header and the parameter it announces, cut to what is left) or a bus
// message (a length byte pair and that many bytes, 32..2060). Every frame
// goes to the management handler of its command, every message to the bus
// handler of its code, on one station whose state runs on across the items.
// Whatever arrives: no crash, answers within the protocol's sizes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/station/bus_station.h"
#include "sim/station/mng_service.h"
#include "sim/station/sim_station.h"
#include "wire/bus_message.h"
#include "wire/mng_frame.h"

namespace {

struct Handlers {
  vrl::sim::MngDispatcher mng;
  vrl::sim::BusDispatcher bus;
  Handlers() {
    vrl::sim::RegisterStatusHandlers(mng);
    vrl::sim::RegisterStartStopHandlers(bus);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Handlers handlers;
  vrl::sim::StationConfig config;
  config.name = "FCS0101";
  config.ip = "127.81.0.3";
  vrl::sim::SimStation station(config);
  const vrl::sim::LogSink log = [](vrl::sim::LogLevel, const std::string&) {};
  vrl::sim::MngSession session;
  size_t at = 0;
  for (int items = 0; at < size && items < 32; ++items) {
    const uint8_t kind = data[at++];
    if (kind & 1) {
      if (size - at < vrl::mng::kMngHeaderSize) break;
      vrl::mng::MngFrameHeader h;
      vrl::mng::DecodeHeader(data + at, size - at, &h);
      at += vrl::mng::kMngHeaderSize;
      // The service refuses larger sizes before reading; a handler sees a
      // parameter of exactly the announced size.
      if (h.u32ParamSize > vrl::mng::kMaxMngParamSize || h.u32ParamSize > size - at) break;
      vrl::Bytes param(data + at, data + at + h.u32ParamSize);
      at += h.u32ParamSize;
      const vrl::sim::MngHandler* handler = handlers.mng.Find(h.u32Command);
      if (!handler) continue;
      vrl::sim::MngAnswer answer;
      (*handler)({h, param, station, session, log}, &answer);
      if (answer.param.size() > vrl::mng::kMaxMngParamSize) __builtin_trap();
    } else {
      if (size - at < 2) break;
      size_t n = size_t{data[at]} << 8 | data[at + 1];
      at += 2;
      n = vrl::bus::kHeaderSize + n % (vrl::bus::kMessageSize - vrl::bus::kHeaderSize + 1);
      if (n > size - at) break;
      vrl::Bytes message(data + at, data + at + n);
      at += n;
      vrl::bus::MessageHeader h;
      if (!vrl::bus::DecodeHeader(message.data(), message.size(), &h)) continue;
      const vrl::sim::BusHandler* handler = handlers.bus.Find(h.cmdCode);
      if (!handler) continue;
      std::vector<vrl::sim::BusReply> replies;
      (*handler)({station, "/dev/mq00", 0x0101, h, message, log}, &replies);
      for (const vrl::sim::BusReply& r : replies) {
        if (r.message.size() < vrl::bus::kHeaderSize || r.message.size() > vrl::bus::kMessageSize) {
          __builtin_trap();
        }
      }
    }
  }
  return 0;
}
