// The station side of the online-load conversation for tests: a station
// that answers through the ScriptedBus, and builders of its messages.
#ifndef VRL_TESTING_LOADING_STATION_H_
#define VRL_TESTING_LOADING_STATION_H_

#include <cstdint>

#include "testing/scripted_bus.h"
#include "wire/bytes.h"
#include "wire/online_load.h"

namespace vrl::online {

// A station that answers the loading conversation as the test says: every
// request with the request code, the area finish followed by the finish sign.
// The defaults answer everything with success.
struct ScriptedStation {
  static constexpr uint32_t kLoadId = 0x5A0B0C0D;
  uint16_t request = 0x680;
  uint16_t sign = 0x681;
  bool start_not_delivered = false;
  int16_t start_treturn = 0;
  int16_t area_start_treturn = 0;
  uint16_t refused_index = 0;  // the entry request (msgIndex) answered with entry_treturn
  int16_t entry_treturn = 0;
  int16_t area_finish_treturn = 0;
  int16_t sign_treturn = 0;
  uint16_t sign_detail = 0;
  int16_t finish_treturn = 0;

  static ScriptedStation Simulator() {
    ScriptedStation s;
    s.request = 0x600;
    s.sign = 0x601;
    return s;
  }
  // Makes `bus` answer as this station (a copy of it).
  void Install(ScriptedBus& bus) const;
};

// Station-side message builders for tests.
// An answer with the given cmdCode whose data is a LoadingHeader (tReturn)
// and `body`.
Message LoadingAnswer(uint16_t cmd, int16_t tReturn, const Bytes& body = {});
// A message with free header fields and `data_words` 16-bit words of data.
Message RawMessage(uint16_t cmd, uint16_t apwl, uint8_t p_sts, uint16_t skip_word = 0);

}  // namespace vrl::online

#endif  // VRL_TESTING_LOADING_STATION_H_
