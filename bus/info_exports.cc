// The station-information and error-log exports. Unlike the framed exports
// they neither log their call nor check their arguments; they share the
// process-wide bus handle, cursor and rows below and are called from one
// thread at a time. No exception leaves them.
#include <new>

#include "VRLKESHCtrl.h"
#include "bus/error_log.h"
#include "bus/station_info.h"
#include "frame/call_frame.h"

namespace vrl::bus {
namespace {

SharedBus g_shared;
InfoCursor g_cursor;
Cell g_info_cells[kAccessColumns];
char* g_info_row[kAccessColumns];
ErrorLogRows g_error_rows;

InfoContext Context() {
  return InfoContext{Services::Default().bus, InfoConsole::Stdout(), g_shared};
}

// These exports have no log to report to: an internal failure (no memory for
// a diagnostic line) becomes -1, as their other failures do.
template <typename Work>
VRLRESULT Guarded(Work&& work) noexcept {
  try {
    return static_cast<VRLRESULT>(work());
  } catch (...) {
    return static_cast<VRLRESULT>(-1);
  }
}

}  // namespace
}  // namespace vrl::bus

using namespace vrl::bus;

extern "C" VRL_API VRLRESULT VRLGetKeshInfOption(int32_t** ids, char*** names, int32_t* count) {
  GetInfoOptions(ids, names, count);
  return 0;
}

extern "C" VRL_API VRLRESULT VRLGetKeshInfFieldTitle(int32_t infoKind, char*** titles,
                                                     int32_t** columnKinds, int32_t* count) {
  return GetInfoFieldTitles(infoKind, titles, columnKinds, count) ? 0 : VRLERR_COMMON_NOTSUPPORTED;
}

extern "C" VRL_API VRLRESULT VRLOpenKeshInf(int32_t infoKind, uint16_t stationAddress,
                                            int32_t* recordCount) {
  if (infoKind != 0) return VRLERR_COMMON_NOTSUPPORTED;
  return Guarded([&] {
    InfoContext ctx = Context();
    return OpenAccessCounts(ctx, g_cursor, stationAddress, recordCount);
  });
}

extern "C" VRL_API VRLRESULT VRLGetKeshInf(char*** row) {
  return Guarded([&] {
    for (int i = 0; i < kAccessColumns; ++i) g_info_row[i] = g_info_cells[i];
    InfoContext ctx = Context();
    int32_t rc = ReadAccessCountRow(ctx, g_cursor, g_info_cells);
    if (row) *row = g_info_row;
    return rc;
  });
}

extern "C" VRL_API VRLRESULT VRLCloseKeshInf(void) {
  return Guarded([] {
    InfoContext ctx = Context();
    return CloseSharedBus(ctx);
  });
}

extern "C" VRL_API VRLRESULT VRLGetKeshErrorLog(uint16_t stationAddress, const char* programName,
                                                int32_t* entryCount, char*** cells) {
  return Guarded([&] {
    InfoContext ctx = Context();
    return GetErrorLog(ctx, stationAddress, programName, entryCount, g_error_rows, cells);
  });
}

extern "C" VRL_API VRLRESULT VRLGetKeshErrorDetails(uint16_t errorCode, char* detail) {
  return static_cast<VRLRESULT>(GetErrorDetails(errorCode, detail));
}
