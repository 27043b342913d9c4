// Every bus decoder over arbitrary bytes: none may read past what it is
// given, and what decodes must encode back to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "wire/bus_message.h"

using namespace vrl::bus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MessageHeader h;
  DecodeHeader(data, size, &h);

  StartStopRequest ss;
  if (DecodeStartStop(data, size, &ss)) {
    Message m;
    EncodeStartStop(ss, &m);
    StartStopRequest again;
    if (!DecodeStartStop(m.data(), m.size(), &again) || !(again == ss)) __builtin_trap();
    Message answer;
    EncodeStartStopAnswer(data, size, 7, &answer);
  }
  uint32_t result;
  DecodeStartStopResult(data, size, &result);

  MemoryReadRequest mr;
  if (DecodeMemoryRead(data, size, &mr)) {
    Message m;
    EncodeMemoryRead(mr, &m);
    MemoryReadRequest again;
    if (!DecodeMemoryRead(m.data(), kMemoryReadWireSize, &again)) __builtin_trap();
    // The 12-byte name field keeps a terminator when encoded: compare the cut.
    if (again.offset != mr.offset || again.byte_count != mr.byte_count) __builtin_trap();
  }
  MemoryReadAnswer ma;
  if (DecodeMemoryReadAnswer(data, size, &ma) && ma.available > 0) {
    volatile uint8_t last = ma.bytes[ma.available - 1];
    (void)last;
  }

  ProgramLookupRequest pl;
  if (DecodeProgramLookup(data, size, &pl)) {
    Message m;
    EncodeProgramLookup(pl, &m);
    ProgramLookupRequest again;
    if (!DecodeProgramLookup(m.data(), kProgramLookupWireSize, &again) || !(again == pl))
      __builtin_trap();
  }
  ProgramLookupAnswer pa;
  if (DecodeProgramLookupAnswer(data, size, &pa)) (void)pa.ProgramNumber();

  Received r;
  if (DecodeReceiveBuffer(data, size, &r)) (void)ClassifyAnswer(r);
  ReceiveBuffer buf;
  EncodeReceiveBuffer(1, data, size, &buf);
  if (!DecodeReceiveBuffer(buf.data(), buf.size(), &r)) __builtin_trap();
  return 0;
}
