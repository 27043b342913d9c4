/*
 * Plays the station's side of a loading conversation on a ScriptedBus. The installed responder
 * reads the level and phase bytes of each written message, picks the matching step and queues the
 * answer that the script holds for it. Messages that match no step get no answer, so a wait for
 * one runs out.
 */
#include "testing/loading_station.h"

#include <cstring>

namespace vrl::online {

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
  // The length goes out in 16-bit words, rounded up: 5 data bytes give 3 words.
  f.apwl = static_cast<uint16_t>((length + 1) / 2);
  Message m;
  bus::EncodeMessage(f, data, length, &m);
  return m;
}

void ScriptedStation::Install(ScriptedBus& bus) const {
  // The responder owns this copy, so changing or destroying the station afterwards does not affect
  // it.
  ScriptedStation s = *this;
  bus.SetResponder([s](const Message& m, ScriptedBus& b) {
    const uint8_t* d = m.data() + 0x20;
    uint8_t level = d[2], phase = d[3];
    uint16_t index = GetU16LE(d + 0x0C);
    if (level == 1 && phase == 1) {
      if (s.start_not_delivered) {
        b.QueueAnswer(RawMessage(s.request, 0, 1));
        return;
      }
      Bytes body(40, 0);
      PutU32LE(body.data(), kLoadId);
      b.QueueAnswer(LoadingAnswer(s.request, s.start_treturn, body));
    } else if (level == 2 && phase == 1) {
      b.QueueAnswer(LoadingAnswer(s.request, s.area_start_treturn));
    } else if (level == 3) {
      // With the defaults, index 0 matches too, but entry_treturn is then 0 as well.
      b.QueueAnswer(LoadingAnswer(s.request, index == s.refused_index ? s.entry_treturn : 0));
    } else if (level == 2 && phase == 2) {
      b.QueueAnswer(LoadingAnswer(s.request, s.area_finish_treturn));
      Bytes body(4, 0);
      PutU16LE(body.data() + 2, s.sign_detail);
      // The sign follows only an accepted area finish.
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
