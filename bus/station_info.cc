/*
 * Reads a station's memory through request and answer messages on one shared bus handle and turns
 * the access-count table into display rows. Both public read routines end in ReadMemory, which
 * opens the device on demand, splits the length into chunks and lets ReadMatchingAnswer find the
 * answer to each request by its number. OpenAccessCounts follows the addresses from the station
 * object to the table and fills a cursor, which ReadAccessCountRow then advances record by record.
 * The rest hands out static title tables.
 */
#include "bus/station_info.h"

#include <cstdio>
#include <cstring>

#include "VRLKESHCtrl.h"
#include "frame/log_service.h"
#include "wire/bytes.h"

namespace vrl::bus {
namespace {

// Writes each line as it is given: fputs adds no newline, so callers end their text with one. The
// flush makes it appear at once even when stdout is a pipe or file.
class StdoutConsole final : public InfoConsole {
 public:
  void Print(const std::string& line) override {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
};

constexpr int kMaxAnswerReads = 16;
// Stands for failures found here. Driver errno, p_sts and communication errors are returned as
// plain numbers that can coincide, so the printed line tells which of them occurred.
constexpr int32_t kFailed = -1;

bool ValidStation(uint32_t station) { return station >= 1 && station <= 64; }

// One memory read of either kind; `start` is the object offset (0) or the
// station address.
int32_t ReadMemory(InfoContext& ctx, uint16_t cmd_code, uint32_t domain, uint32_t station,
                   uint32_t start, std::span<uint8_t> dest, int32_t count) {
  if (!ValidStation(station)) return kFailed;
  // The device is opened before address and count are checked, so even a read of 0 bytes needs a
  // working device.
  if (OpenSharedBus(ctx) != 0) return kFailed;

  MemoryReadRequest request;
  request.cmdCode = cmd_code;
  request.dest = MakeDest(domain, station);
  if (cmd_code == cmd::kObjectRead) request.object_name = kStationObjectName;
  // The number is taken before the checks below, so an odd address or an empty count uses one up
  // although nothing is sent.
  request.seqNo = NextRequestNumber(ctx.shared);

  // Rounds up to 16-bit words: 5 bytes give 3 words, 0 gives 0 and -8 gives -3. The sum is done in
  // 64 bits because adding 1 to the largest int32_t would overflow.
  const int64_t words = (static_cast<int64_t>(count) + 1) / 2;
  if (cmd_code == cmd::kAddressRead && start % 2 != 0) {
    ctx.console.Print(Format("error: spaddr %% 2 = 0x%x\n", start % 2));
    return kFailed;
  }
  if (words <= 0) return 0;
  // Words is positive here, so the cast keeps its value. This check covers all chunks together,
  // and the memcpy below depends on it.
  if (static_cast<uint64_t>(words) * 2 > dest.size()) return kFailed;

  constexpr int64_t kChunkWords = kMemoryReadMaxChunk / 2;  // 990
  int64_t left = words;
  uint32_t offset = start;
  uint8_t* to = dest.data();
  Message message;
  ReceiveBuffer answer;
  for (bool first = true; left > 0; first = false) {
    // A read of 4000 bytes is 2000 words and goes out as 990, 990 and 20 words, that is 1980, 1980
    // and 40 bytes.
    const uint32_t bytes = static_cast<uint32_t>(std::min(left, kChunkWords) * 2);
    // The first chunk uses the number drawn above; later ones need their own, or a late answer to
    // an earlier chunk would match.
    if (!first) request.seqNo = NextRequestNumber(ctx.shared);
    request.offset = offset;
    request.byte_count = bytes;
    EncodeMemoryRead(request, &message);
    if (ctx.driver.Write(ctx.shared.handle, message.data(),
                         static_cast<int32_t>(kMemoryReadWireSize)) < 0) {
      // Taken before printing, because library calls made while printing may change errno.
      int err = ctx.driver.LastErrno();
      ctx.console.Print("driver write error \n");
      return err;
    }
    if (int32_t rc = ReadMatchingAnswer(ctx, request.seqNo, &answer); rc != 0) return rc;
    const uint8_t* msg = answer.data() + recv_off::message;
    uint16_t comm_error = GetU16LE(msg + mr_off::commError);
    if (comm_error != 0) {
      ctx.console.Print(Format("communication error 0x%x\n", comm_error));
      return comm_error;
    }
    // 0x50 + 1980 is the end of the 2060-byte message: the chunk is inside it.
    static_assert(mr_off::answerData + kMemoryReadMaxChunk <= kMessageSize);
    // Chunks are stored as they arrive, so a failure in a later one leaves dest partly filled.
    std::memcpy(to, msg + mr_off::answerData, bytes);
    to += bytes;
    offset += bytes;
    left -= bytes / 2;
  }
  return 0;
}

}  // namespace

InfoConsole& InfoConsole::Stdout() {
  static StdoutConsole console;
  return console;
}

// Counting up before use makes 1 the first number after a reset; the unsigned counter wraps to 0
// after 0xFFFFFFFF.
uint32_t NextRequestNumber(SharedBus& shared) { return ++shared.request_number; }

int32_t OpenSharedBus(InfoContext& ctx) {
  // open_count works as a flag, not a reference count: repeated opens leave it at 1, and a single
  // close ends them all.
  if (ctx.shared.open_count != 0) return 0;
  char device[260] = {};
  int32_t handle = -1;
  if (ctx.driver.GetDeviceName(device, 0) != 0) {
    ctx.driver.GetLastError();  // asked for, as the driver expects; the value is not used
    return kFailed;
  }
  // Ends the string by force, in case the driver filled the whole buffer.
  device[sizeof device - 1] = '\0';
  if (ctx.driver.Open(&handle, device, 0) != 0) {
    ctx.driver.GetLastError();
    return kFailed;
  }
  // Shared state is set only after both driver calls succeeded, so after a failure the next call
  // starts again from the device name.
  ctx.shared.handle = handle;
  ctx.shared.open_count = 1;
  return 0;
}

int32_t CloseSharedBus(InfoContext& ctx) {
  int32_t rc = ctx.driver.Close(ctx.shared.handle);
  // The state is reset whatever the driver answered, so the next read opens the device anew.
  ctx.shared.open_count = 0;
  ctx.shared.request_number = 0;
  ctx.shared.handle = -1;
  return rc;
}

int32_t ReadMatchingAnswer(InfoContext& ctx, uint32_t seq_no, ReceiveBuffer* answer) {
  bool reported = false;
  for (int i = 0; i < kMaxAnswerReads; ++i) {
    // Cleared each time: a short datagram must not leave an older answer's
    // bytes behind it.
    answer->fill(0);
    int32_t n =
        ctx.driver.Read(ctx.shared.handle, answer->data(), static_cast<int32_t>(answer->size()));
    if (n < 0) {
      int err = ctx.driver.LastErrno();
      ctx.console.Print(Format("driver read error %d\n", err));
      return err;
    }
    // An empty read still uses up one of the 16 tries, which keeps the loop bounded when no answer
    // comes.
    if (n == 0) continue;  // nothing read: no answer to judge
    uint32_t got = GetU32LE(answer->data() + recv_off::message + msg_off::seqNo);
    if (got == seq_no) {
      // The status is looked at only in the matching answer; one in a foreign answer says nothing
      // about this request.
      uint8_t p_sts = answer->data()[recv_off::message + msg_off::p_sts];
      if (p_sts != 0) {
        ctx.console.Print(Format("PYX answer frame p_sts error 0x%x\n", p_sts));
        return p_sts;
      }
      return 0;
    }
    // Only the first foreign answer is printed, so sixteen of them give one line.
    if (!reported) {
      ctx.console.Print(
          Format("request id error %d,%d\n", static_cast<int>(got), static_cast<int>(seq_no)));
      reported = true;
    }
  }
  return kFailed;
}

int32_t ReadStationObject(InfoContext& ctx, uint32_t domain, uint32_t station,
                          std::span<uint8_t> dest, int32_t count) {
  return ReadMemory(ctx, cmd::kObjectRead, domain, station, 0, dest, count);
}

int32_t ReadStationMemory(InfoContext& ctx, uint32_t domain, uint32_t station, uint32_t address,
                          std::span<uint8_t> dest, int32_t count) {
  return ReadMemory(ctx, cmd::kAddressRead, domain, station, address, dest, count);
}

int32_t OpenAccessCounts(InfoContext& ctx, InfoCursor& cursor, uint16_t station_address,
                         int32_t* record_count) {
  const uint32_t domain = DestDomain(station_address);
  const uint32_t station = DestStation(station_address);
  uint8_t object[object_off::kObjectSize];
  uint8_t header[access_off::kHeaderSize];
  int32_t rc = ReadStationObject(ctx, domain, station, object, sizeof object);
  // The object holds the address of the header, so the second read depends on the first.
  if (rc == 0) {
    rc = ReadStationMemory(ctx, domain, station, GetU32LE(object + object_off::u32AccessHeader),
                           header, sizeof header);
  }
  if (rc != 0) {
    if (record_count) *record_count = 0;
    return rc;
  }
  // The cursor is touched only after both reads succeeded. A header count of 0xFFFFFFFF becomes -1
  // here, and the first row read then reports the end.
  cursor.station_address = station_address;
  cursor.next_index = 0;
  cursor.record_count = static_cast<int32_t>(GetU32LE(header + access_off::u32RecordCount));
  cursor.table_address = GetU32LE(header + access_off::u32TableAddress);
  if (record_count) *record_count = cursor.record_count;
  return 0;
}

int32_t ReadAccessCountRow(InfoContext& ctx, InfoCursor& cursor, Cell (&cells)[kAccessColumns]) {
  uint8_t record[access_off::kRecordSize];
  uint8_t item[access_off::kItemSize];
  uint8_t block[access_off::kBlockSize];
  int32_t rc = 0;
  // Signed comparison, so a zero or negative count ends at once. It also keeps the increment below
  // from overflowing, since next_index is still under record_count there.
  if (cursor.next_index >= cursor.record_count) {
    rc = static_cast<int32_t>(VRLERR_COMMON_NOMOREDATA);
  } else {
    // The index moves on even when a read fails, so a bad record is skipped.
    const uint32_t index = static_cast<uint32_t>(cursor.next_index++);
    const uint32_t domain = DestDomain(cursor.station_address);
    const uint32_t station = DestStation(cursor.station_address);
    // Addresses are the station's 32-bit ones; the arithmetic wraps as there.
    rc = ReadStationMemory(ctx, domain, station,
                           cursor.table_address + index * access_off::kRecordSize, record,
                           sizeof record);
    // Item and block addresses come out of the record, so they are followed only if it was read.
    // The first error stays in rc and skips the remaining reads.
    if (rc == 0) {
      rc = ReadStationMemory(ctx, domain, station, GetU32LE(record + access_off::u32ItemAddress),
                             item, sizeof item);
    }
    if (rc == 0) {
      rc = ReadStationMemory(ctx, domain, station, GetU32LE(record + access_off::u32BlockAddress),
                             block, sizeof block);
    }
  }
  // The end of the table takes this path too, so the cells are filled on every return.
  if (rc != 0) {
    FormatAccessCountError(static_cast<uint32_t>(rc), cells);
  } else {
    FormatAccessCountRow(record, item, block, cells);
  }
  return rc;
}

namespace {

// The host gets non-const pointers into these; it only reads them.
char g_option_access[] = "KESH Other Station Data Access Count";
char g_option_errlog[] = "KESH User Custom Block Error Log";
int32_t g_option_ids[2];
char* g_option_names[2];

char g_t_data[] = "Data", g_t_bdset[] = "BDSET", g_t_read[] = "Read",
     g_t_read_err[] = "Read(Error)", g_t_write[] = "Write", g_t_write_err[] = "Write(Error)",
     g_t_total[] = "Total", g_t_func[] = "funcName", g_t_error[] = "errorCode",
     g_t_funcid[] = "funcId", g_t_reason[] = "reason", g_t_count[] = "count", g_t_time[] = "time",
     g_t_end[] = "";
// Each title list ends with one empty text that is not counted.
char* g_access_titles[] = {g_t_data,  g_t_bdset,     g_t_read,  g_t_read_err,
                           g_t_write, g_t_write_err, g_t_total, g_t_end};
// Matches g_access_titles by index and has no entry for the closing empty text.
int32_t g_access_kinds[] = {0, 0, 1, 1, 1, 1, 1};
char* g_errlog_titles[] = {g_t_func,  g_t_error, g_t_funcid, g_t_reason,
                           g_t_count, g_t_time,  g_t_end};
int32_t g_errlog_kinds[] = {0, 1, 0, 0, 1, 1};

}  // namespace

void GetInfoOptions(int32_t** ids, char*** names, int32_t* count) {
  g_option_ids[0] = 0;
  g_option_ids[1] = 1;
  g_option_names[0] = g_option_access;
  g_option_names[1] = g_option_errlog;
  // The pointers lead to static storage that each call refills with the same values; the caller
  // must not free it. Null output pointers are skipped.
  if (ids) *ids = g_option_ids;
  if (names) *names = g_option_names;
  if (count) *count = 2;
}

bool GetInfoFieldTitles(int32_t kind, char*** titles, int32_t** column_kinds, int32_t* count) {
  // Results are collected in locals first, so an unknown kind returns before any output is
  // written.
  char** t = nullptr;
  int32_t* k = nullptr;
  int32_t n = 0;
  if (kind == 0) {
    t = g_access_titles;
    k = g_access_kinds;
    n = kAccessColumns;
  } else if (kind == 1) {
    t = g_errlog_titles;
    k = g_errlog_kinds;
    n = kErrorLogColumns;
  } else {
    return false;
  }
  if (titles) *titles = t;
  if (column_kinds) *column_kinds = k;
  if (count) *count = n;
  return true;
}

}  // namespace vrl::bus
