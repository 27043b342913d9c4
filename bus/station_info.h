// Reading station information out of a station's memory over the control
// bus: the shared bus handle, the two memory-read routines, and the cursor
// over the access-count table ("KESH Other Station Data Access Count").
//
// Unlike the framed exports these do not log: their diagnostics are printed
// lines (to standard output in the library) through an InfoConsole.
//
// State: SharedBus and InfoCursor are process-wide in the library and kept
// without a lock; the exports that use them are called from one thread at a
// time. The shared handle deliberately outlives each call (it stays open
// until CloseSharedBus), so it is a plain value here rather than a BusHandle
// that a destructor would close.
#ifndef VRL_BUS_STATION_INFO_H_
#define VRL_BUS_STATION_INFO_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "bus/info_rows.h"
#include "frame/bus_driver.h"
#include "wire/bus_message.h"

namespace vrl::bus {

// Where the printed diagnostics go.
class InfoConsole {
 public:
  virtual ~InfoConsole() = default;
  virtual void Print(const std::string& line) = 0;
  // Standard output, flushed at each line.
  static InfoConsole& Stdout();
};

// The bus handle that memory reads and program lookups share.
struct SharedBus {
  int32_t handle = -1;
  int32_t open_count = 0;       // 1 while a device is open
  uint32_t request_number = 0;  // last seqNo used
};

// Collaborators and shared state of one station-information call.
struct InfoContext {
  BusDriver& driver;
  InfoConsole& console;
  SharedBus& shared;
};

// Opens the device that PyxGetDeviceName names (index 0) unless one is open.
// Returns 0, or -1 when the name or the open fails.
int32_t OpenSharedBus(InfoContext& ctx);
// Closes the shared handle (also when none is open: the driver then sees -1),
// resets the open count and the request number, returns the driver's result.
int32_t CloseSharedBus(InfoContext& ctx);
// The next request number (the shared number plus 1, kept as the new one).
uint32_t NextRequestNumber(SharedBus& shared);

// Reads `count` bytes from the start of the object "TLQRS01" or from a
// station address into `dest`. An odd count is read as the next even one, so
// `dest` must hold count rounded up (else -1, nothing sent). Reads go in
// requests of at most 1980 bytes, each with the next request number.
// Returns 0, or: -1 (station number outside 1..64, device, odd address, 16
// answers with a foreign seqNo), the driver's errno (write or read failed),
// the answer's p_sts, or the answer's communication error code. The device
// stays open after a failure.
int32_t ReadStationObject(InfoContext& ctx, uint32_t domain, uint32_t station,
                          std::span<uint8_t> dest, int32_t count);
int32_t ReadStationMemory(InfoContext& ctx, uint32_t domain, uint32_t station, uint32_t address,
                          std::span<uint8_t> dest, int32_t count);

// Reads the answers to the request numbered `seq_no` (up to 16, without
// waiting) until one carries that seqNo, then tests its p_sts; shared with the
// program lookup. On 0, `answer` holds the matching receive buffer. Returns
// the driver's errno, -1 (no match) or the p_sts value otherwise.
int32_t ReadMatchingAnswer(InfoContext& ctx, uint32_t seq_no, ReceiveBuffer* answer);

// Position in the access-count table of one station, kept between the open
// and the row reads; it survives a close of the shared bus.
struct InfoCursor {
  uint16_t station_address = 0;  // domain << 8 | station
  int32_t next_index = 0;
  int32_t record_count = 0;  // as the station's header says (may be 0 or negative)
  uint32_t table_address = 0;
};

// Reads the object and the access-count header and resets the cursor. On
// failure `record_count` is 0, the cursor unchanged and the read's error
// returned.
int32_t OpenAccessCounts(InfoContext& ctx, InfoCursor& cursor, uint16_t station_address,
                         int32_t* record_count);
// Reads the next record with its item and block descriptors and formats the
// row; returns 0, VRLERR_COMMON_NOMOREDATA after the last record, or the
// first failing read's error (the row then shows "*** ERR 0x... ***").
int32_t ReadAccessCountRow(InfoContext& ctx, InfoCursor& cursor, Cell (&cells)[kAccessColumns]);

// The static tables the host asks for: information kinds and column titles.
// Kinds: 0 access counts (7 columns), 1 custom block error log (6 columns).
void GetInfoOptions(int32_t** ids, char*** names, int32_t* count);
// False for an unknown kind (nothing written).
bool GetInfoFieldTitles(int32_t kind, char*** titles, int32_t** column_kinds, int32_t* count);

}  // namespace vrl::bus

#endif  // VRL_BUS_STATION_INFO_H_
