/*
 * Fills the 40-byte station status request after zeroing the whole block, so bytes that neither
 * field covers go out as zero.
 */
#include "wire/mng_params.h"

#include <cstring>

#include "wire/bytes.h"

namespace vrl::mng {

void EncodeStationStatusRequest(uint16_t requested, const char* station,
                                uint8_t out[kStationStatusParamSize]) {
  std::memset(out, 0, kStationStatusParamSize);
  PutU16LE(out + station_status_off::u16Requested, requested);
  PutText(out + station_status_off::szStation, kStationNameFieldSize, station);
}

}  // namespace vrl::mng
