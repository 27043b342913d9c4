/*
 * Finds a program by name on a station, follows addresses through station memory to its error log
 * and turns the entries into text cells. GetErrorLog drives the sequence: the lookup gives a
 * program number, the chain read uses it as an index into a pointer table, and the raw 12-byte
 * slots come back for formatting. The first step that fails decides the result, and the shared bus
 * is closed before that result is examined. GetErrorDetails stands apart and needs only the text
 * table.
 */
#include "bus/error_log.h"

#include <cstring>

#include "bus/error_details.h"
#include "frame/log_service.h"
#include "wire/bus_message.h"
#include "wire/bytes.h"

namespace vrl::bus {
namespace {

// Covers the failures here that bring no code of their own: a station number outside 1 to 64 and a
// shared bus that did not open.
constexpr int32_t kFailed = -1;

constexpr size_t kDetailSize = 128;

}  // namespace

int32_t LookupProgramNumber(InfoContext& ctx, uint32_t domain, uint32_t station,
                            const char* program, int32_t* program_number) {
  // Checked before the bus is opened, so a bad station number leaves the device and the request
  // counter untouched.
  if (station < 1 || station > 64) return kFailed;
  if (OpenSharedBus(ctx) != 0) return kFailed;
  ProgramLookupRequest request;
  // The answer is matched by this number, so the same value must go into the request and into
  // ReadMatchingAnswer.
  request.seqNo = NextRequestNumber(ctx.shared);
  request.dest = MakeDest(domain, station);
  // strnlen stops at the field width, so a name without a terminator is not overrun; a null name
  // is sent as an empty one.
  request.program = program ? std::string(program, ::strnlen(program, kProgramNameWidth)) : "";
  Message message;
  EncodeProgramLookup(request, &message);
  if (ctx.driver.Write(ctx.shared.handle, message.data(),
                       static_cast<int32_t>(kProgramLookupWireSize)) < 0) {
    int err = ctx.driver.LastErrno();
    ctx.console.Print("driver write error \n");
    return err;
  }
  ReceiveBuffer answer;
  if (int32_t rc = ReadMatchingAnswer(ctx, request.seqNo, &answer); rc != 0) return rc;
  ProgramLookupAnswer a;
  DecodeProgramLookupAnswer(answer.data() + recv_off::message, kMessageSize, &a);
  // The first nonzero field wins: with 0x8E01 and 0x8E02 the result is 0x8E01. The program number
  // is taken only when both are zero.
  for (uint16_t comm_error : {a.comm_error, a.comm_error2}) {
    if (comm_error != 0) {
      ctx.console.Print(Format("communication error 0x%x\n", comm_error));
      return comm_error;
    }
  }
  if (program_number) *program_number = a.ProgramNumber();
  return 0;
}

// Makes six reads: object, count block, table block, pointer, descriptor, log. Address 0 means
// absent and ends the walk before it is read. The outputs are written only after the last read has
// succeeded.
int32_t ReadProgramErrorLog(InfoContext& ctx, uint32_t domain, uint32_t station,
                            const char* program, int32_t program_number, int32_t* entry_count,
                            uint8_t (&entries)[kErrorLogEntryBytes]) {
  using namespace chain_off;
  uint8_t object[object_off::kObjectSize];
  if (int32_t rc = ReadStationObject(ctx, domain, station, object, sizeof object)) return rc;
  const uint32_t count_block = GetU32LE(object + object_off::u32CountBlock);
  const uint32_t table_block = GetU32LE(object + object_off::u32TableBlock);
  if (count_block == 0 || table_block == 0) return kErrUnknownProgram;

  uint8_t count[kCountBlockSize];
  if (int32_t rc = ReadStationMemory(ctx, domain, station, count_block, count, sizeof count)) {
    return rc;
  }
  // The limit is exclusive and signed: 3 admits programs 1 and 2, and a negative limit admits
  // none. Number 0, the lookup's answer for an unknown name, is turned away here.
  const int32_t limit = static_cast<int16_t>(GetU16LE(count + s16ProgramLimit));
  if (program_number < 1 || program_number >= limit) return kErrUnknownProgram;

  uint8_t table[kTableBlockSize];
  if (int32_t rc = ReadStationMemory(ctx, domain, station, table_block, table, sizeof table)) {
    return rc;
  }
  const uint32_t pointers = GetU32LE(table + u32PointerTable);
  if (pointers == 0) return kErrUnknownProgram;

  // Program numbers start at 1 and pointers take 4 bytes, so program 2 has its pointer at offset
  // 4.
  uint8_t pointer[4];
  // program_number is below a 16-bit limit, so the offset cannot wrap past it.
  if (int32_t rc = ReadStationMemory(ctx, domain, station,
                                     pointers + static_cast<uint32_t>(program_number - 1) * 4,
                                     pointer, sizeof pointer)) {
    return rc;
  }
  const uint32_t descriptor_address = GetU32LE(pointer);
  if (descriptor_address == 0) return kErrUnknownProgram;

  uint8_t descriptor[kDescriptorSize];
  if (int32_t rc = ReadStationMemory(ctx, domain, station, descriptor_address, descriptor,
                                     sizeof descriptor)) {
    return rc;
  }
  // The station's name field may fill its 16 bytes without a terminator;
  // strncmp never reads past them.
  if (std::strncmp(reinterpret_cast<const char*>(descriptor + szName), program ? program : "",
                   kNameWidth) != 0) {
    return kErrProgramName;
  }
  const uint16_t block_type = GetU16LE(descriptor + s16BlockType);
  if (block_type != kBlockTypeCustom && block_type != kBlockTypeCustomAlt) return kErrBlockType;
  const uint32_t log_address = GetU32LE(descriptor + u32ErrorLog);
  if (log_address == 0) return kErrUnknownProgram;

  uint8_t log[kErrorLogSize];
  if (int32_t rc = ReadStationMemory(ctx, domain, station, log_address, log, sizeof log)) {
    return rc;
  }
  // All 16 slots are copied whatever the count says, so they must fit inside the block that was
  // read.
  static_assert(kEntries + kErrorLogEntryBytes <= kErrorLogSize);
  // The cast keeps the sign: 0xFFFF becomes -1. Clamping is left to GetErrorLog.
  if (entry_count) *entry_count = static_cast<int16_t>(GetU16LE(log + s16EntryCount));
  std::memcpy(entries, log + kEntries, kErrorLogEntryBytes);
  return 0;
}

int32_t GetErrorLog(InfoContext& ctx, uint16_t station_address, const char* program,
                    int32_t* entry_count, ErrorLogRows& rows, char*** cells) {
  // Filled before anything can fail. Row 15, column 5 lands at index 95. The pointers lead into
  // `rows` itself, so it must outlive their use.
  for (int r = 0; r < kErrorLogRows; ++r) {
    for (int c = 0; c < kErrorLogColumns; ++c) {
      rows.pointers[r * kErrorLogColumns + c] = rows.cells[r][c];
    }
  }
  const uint32_t domain = DestDomain(station_address);
  const uint32_t station = DestStation(station_address);
  int32_t number = 0;
  int32_t count = 0;
  uint8_t entries[kErrorLogEntryBytes];
  int32_t rc = LookupProgramNumber(ctx, domain, station, program, &number);
  if (rc == 0) rc = ReadProgramErrorLog(ctx, domain, station, program, number, &count, entries);
  CloseSharedBus(ctx);  // every call leaves the device closed; its result is not ours
  if (rc != 0) return rc;

  // The station may claim more entries than its 16 slots; a negative count
  // gives no rows.
  if (count > kErrorLogRows) count = kErrorLogRows;
  if (entry_count) *entry_count = count;
  for (int32_t i = 0; i < count; ++i) {
    uint8_t entry[errlog_off::kEntrySize];
    std::memcpy(entry, entries + i * errlog_off::kEntrySize, sizeof entry);
    FormatErrorLogRow(entry, rows.cells[i]);
  }
  if (cells) *cells = rows.pointers;
  return 0;
}

int32_t GetErrorDetails(uint16_t code, char* detail) {
  const char* text = FindErrorDetail(code);
  if (text != nullptr && detail != nullptr) std::strncpy(detail, text, kDetailSize);
  return 0;
}

}  // namespace vrl::bus
