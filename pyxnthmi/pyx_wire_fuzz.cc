// The driver's checks of an arriving datagram and of socket names over
// arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "pyxnthmi/pyx_wire.h"

// The same bytes go through three separate checks: as a datagram, as a receiving socket's name and
// as a sender's name. Rejected input is passed over; accepted input that does not survive being
// written and read again ends the run in __builtin_trap.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pyx::Envelope e;
  if (pyx::DecodeEnvelope(data, size, &e)) {
    uint8_t again[pyx::kEnvelopeSize];
    pyx::EncodeEnvelope(e, again);
    pyx::Envelope back;
    if (!pyx::DecodeEnvelope(again, sizeof again, &back) || back.kind != e.kind ||
        back.source != e.source || back.flags != e.flags)
      __builtin_trap();
    if (size > pyx::kEnvelopeSize)
      (void)pyx::WellFormedMessage(data + pyx::kEnvelopeSize, size - pyx::kEnvelopeSize);
  }
  uint32_t address = 0;
  if (pyx::ParseAddressName(reinterpret_cast<const char*>(data), size, &address)) {
    char name[pyx::kNameMax];
    if (!pyx::AddressName(address, name)) __builtin_trap();
    uint32_t back = 0;
    if (!pyx::ParseAddressName(name, __builtin_strlen(name), &back) || back != address)
      __builtin_trap();
  }
  bool sending = false;
  if (pyx::ParseSenderName(reinterpret_cast<const char*>(data), size, &address, &sending)) {
    char name[pyx::kNameMax];
    // Stricter than the check above, which compares addresses only: an accepted spelling such as
    // "ts-0205" must be written back byte for byte, prefix included.
    if (!(sending ? pyx::SendName(address, name) : pyx::AddressName(address, name)) ||
        __builtin_strlen(name) != size || __builtin_memcmp(name, data, size) != 0)
      __builtin_trap();
  }
  return 0;
}
