/*
 * Holds constant tables that describe the management frames field by field, and the lookups and
 * judgement that read them. Each command has one layout: its request size, its field list and the
 * rule by which its answer is judged. JudgeAnswer first applies the checks that hold for any
 * frame, then finds the layout of the request's command and follows its rule. Numbers get their
 * words from the value tables, which Values selects and FindValue searches. The tables are fixed
 * at compile time and the functions keep no state, so calls may come in any order.
 */
#include "wire/mng_layout.h"

#include "VRLKESHCtrl.h"
#include "wire/bytes.h"
#include "wire/file_requests.h"
#include "wire/mng_params.h"

namespace vrl::mng {
namespace {

// The file requests' offsets by the names of their header, so that each
// field's `wire` reads as the header has it.
namespace start_off = transfer::start_off;
namespace data_off = transfer::data_off;
namespace finish_off = transfer::finish_off;
namespace delete_off = transfer::delete_off;
namespace status_off = transfer::status_off;
using transfer::kBlockSize;
using transfer::kNameFieldSize;
using transfer::kPathFieldSize;

using FT = FieldType;
using VT = ValueTable;
constexpr Side kBoth = Side::kBoth;
constexpr Side kReq = Side::kRequest;
constexpr Side kAns = Side::kAnswer;

// A field read at a named offset; the name goes along so that a check can
// hold the table to the headers.
#define VRL_FIELD(key, label, ns, off, width, type, hex, names, side) \
  FieldDef { key, label, #ns "::" #off, ns::off, width, type, hex, names, side }
// A field of the file status record inside the finish parameter.
#define VRL_STATUS_FIELD(key, label, off, width, type, hex)                                   \
  FieldDef {                                                                                  \
    key, label, "finish_off::status+status_off::" #off, finish_off::status + status_off::off, \
        width, type, hex, VT::kNone, kBoth                                                    \
  }

// One row for each offset named in mng_off, in ascending order. Reserved bytes have no row, so a
// tool that walks this table does not show them.
constexpr FieldDef kHeader[] = {
    VRL_FIELD("mark", "u32Mark", mng_off, u32Mark, 4, FT::kU32, true, VT::kNone, kBoth),
    VRL_FIELD("noreply", "u32NoReply", mng_off, u32NoReply, 4, FT::kU32, false, VT::kNone, kBoth),
    VRL_FIELD("src_addr", "szSrcAddr", mng_off, szSrcAddr, kMngAddrSize, FT::kText, false,
              VT::kNone, kBoth),
    VRL_FIELD("src_domain", "u16SrcDomain", mng_off, u16SrcDomain, 2, FT::kU16, false, VT::kNone,
              kBoth),
    VRL_FIELD("src_station", "u16SrcStation", mng_off, u16SrcStation, 2, FT::kU16, false, VT::kNone,
              kBoth),
    VRL_FIELD("dst_addr", "szDstAddr", mng_off, szDstAddr, kMngAddrSize, FT::kText, false,
              VT::kNone, kBoth),
    VRL_FIELD("dst_domain", "u16DstDomain", mng_off, u16DstDomain, 2, FT::kU16, false, VT::kNone,
              kBoth),
    VRL_FIELD("dst_station", "u16DstStation", mng_off, u16DstStation, 2, FT::kU16, false, VT::kNone,
              kBoth),
    VRL_FIELD("command", "u32Command", mng_off, u32Command, 4, FT::kU32, true, VT::kCommand, kBoth),
    VRL_FIELD("return", "u32Return", mng_off, u32Return, 4, FT::kU32, true, VT::kReturn, kBoth),
    VRL_FIELD("param_size", "u32ParamSize", mng_off, u32ParamSize, 4, FT::kU32, false, VT::kNone,
              kBoth),
};

// The rows are marked as the answer's alone, since the request's block carries none of these
// values. They name 8 bytes (4 + 2 + 2) of the block; the remaining bytes have no row.
constexpr FieldDef kGetStatus[] = {
    VRL_FIELD("status.word", "status word", get_status_off, u32StatusWord, 4, FT::kU32, true,
              VT::kNone, kAns),
    VRL_FIELD("status.mng", "management status", get_status_off, u16MngStatus, 2, FT::kU16, false,
              VT::kMngStatus, kAns),
    VRL_FIELD("status.key_code", "key code", get_status_off, u16KeyCode, 2, FT::kU16, false,
              VT::kNone, kAns),
};

// The status field means something in both directions: the status asked for in the request, the
// status now in force in the answer. JudgeAnswer compares the two through the echo part of this
// command's rule.
constexpr FieldDef kSetStatus[] = {
    VRL_FIELD("set.status", "status / dstStatus", set_status_off, u16Status, 2, FT::kU16, false,
              VT::kMngStatus, kBoth),
    VRL_FIELD("set.result", "result", set_status_off, u16Result, 2, FT::kU16, false, VT::kSetResult,
              kAns),
};

// The request is a 2-byte number but the result is a 4-byte one, so the two rows need different
// types as well as different value tables.
constexpr FieldDef kStationStatus[] = {
    VRL_FIELD("station.requested", "requested station status", station_status_off, u16Requested, 2,
              FT::kU16, false, VT::kStationRequest, kBoth),
    VRL_FIELD("station.name", "station name", station_status_off, szStation, kStationNameFieldSize,
              FT::kText, false, VT::kNone, kBoth),
    VRL_FIELD("station.result", "result", station_status_off, u32Result, 4, FT::kU32, true,
              VT::kStationResult, kAns),
};

// The keys beginning with "file." come back in the other file tables. A key must keep its type,
// width and value table wherever it appears, because the dissector has one filter per key; only
// the offset may differ.
constexpr FieldDef kFileStart[] = {
    VRL_FIELD("file.name", "file name", start_off, szFileName, kNameFieldSize, FT::kText, false,
              VT::kNone, kBoth),
    VRL_FIELD("file.kind", "file kind", start_off, u32FileKind, 4, FT::kU32, true, VT::kFileKind,
              kBoth),
    VRL_FIELD("file.size", "file size", start_off, u32FileSize, 4, FT::kU32, false, VT::kNone,
              kBoth),
    VRL_FIELD("file.block_count", "block count", start_off, u32BlockCount, 4, FT::kU32, false,
              VT::kNone, kBoth),
    VRL_FIELD("start.result", "result", start_off, u32Result, 4, FT::kU32, true, VT::kFileVerdict,
              kAns),
};

// The block's bytes are marked as the request's alone, and this table has no result row: the
// station's verdict on a block travels in u32Return, as the layout's rule with result width 0
// says.
constexpr FieldDef kFileData[] = {
    VRL_FIELD("file.name", "file name", data_off, szFileName, kNameFieldSize, FT::kText, false,
              VT::kNone, kBoth),
    VRL_FIELD("file.kind", "file kind", data_off, u32FileKind, 4, FT::kU32, true, VT::kFileKind,
              kBoth),
    VRL_FIELD("file.size", "file size", data_off, u32FileSize, 4, FT::kU32, false, VT::kNone,
              kBoth),
    VRL_FIELD("data.buffersum", "buffersum", data_off, buffersum, 4, FT::kU32, false, VT::kNone,
              kBoth),
    VRL_FIELD("data.buffernum", "buffernum", data_off, buffernum, 4, FT::kU32, false, VT::kNone,
              kBoth),
    VRL_FIELD("data.size", "data size", data_off, u32DataSize, 4, FT::kU32, false, VT::kNone,
              kBoth),
    VRL_FIELD("data.reserved", "reserved", data_off, u32Reserved, 4, FT::kU32, false, VT::kNone,
              kBoth),
    VRL_FIELD("data.bytes", "data", data_off, data, kBlockSize, FT::kBytes, false, VT::kNone, kReq),
};

// The rows from creation time to full name lie in a record nested in the parameter, so their
// offsets are sums: the attribute is read at finish_off::status + status_off::attribute. The
// record's own size has the key "finish.local_size" to keep it apart from "file.size", which is
// the size stated for the transfer.
constexpr FieldDef kFileFinish[] = {
    VRL_FIELD("file.name", "file name", finish_off, szFileName, kNameFieldSize, FT::kText, false,
              VT::kNone, kBoth),
    VRL_FIELD("file.kind", "file kind", finish_off, u32FileKind, 4, FT::kU32, true, VT::kFileKind,
              kBoth),
    VRL_FIELD("finish.mark", "finish mark", finish_off, u8FinishMark, 1, FT::kU8, false, VT::kNone,
              kBoth),
    VRL_FIELD("file.size", "file size", finish_off, u32FileSize, 4, FT::kU32, false, VT::kNone,
              kBoth),
    VRL_FIELD("file.block_count", "block count", finish_off, u32BlockCount, 4, FT::kU32, false,
              VT::kNone, kBoth),
    VRL_FIELD("finish.flag", "finish flag", finish_off, u16FinishFlag, 2, FT::kU16, false,
              VT::kNone, kBoth),
    VRL_STATUS_FIELD("finish.creation_time", "creation time", creation_time, 4, FT::kU32, false),
    VRL_STATUS_FIELD("finish.write_time", "last write time", last_write_time, 4, FT::kU32, false),
    VRL_STATUS_FIELD("finish.access_time", "last access time", last_access_time, 4, FT::kU32,
                     false),
    VRL_STATUS_FIELD("finish.local_size", "size", size, 4, FT::kU32, false),
    VRL_STATUS_FIELD("finish.attribute", "attribute", attribute, 1, FT::kU8, true),
    VRL_STATUS_FIELD("finish.full_name", "full name", full_name, kPathFieldSize, FT::kText, false),
    VRL_FIELD("finish.result", "result", finish_off, u32Result, 4, FT::kU32, true, VT::kFileVerdict,
              kAns),
};

// The kind is listed before the name here, unlike in the other file tables. Readers must therefore
// go by each row's offset and not assume a common start for the file requests.
constexpr FieldDef kFileDelete[] = {
    VRL_FIELD("file.kind", "file kind", delete_off, u32FileKind, 4, FT::kU32, true, VT::kFileKind,
              kBoth),
    VRL_FIELD("file.name", "file name", delete_off, szFileName, kNameFieldSize, FT::kText, false,
              VT::kNone, kBoth),
    VRL_FIELD("delete.result", "result", delete_off, u32Result, 4, FT::kU32, true, VT::kFileVerdict,
              kAns),
};

#undef VRL_FIELD
#undef VRL_STATUS_FIELD

// How each step of the library judges its answer; see the senders in
// mngchannel/ and transfer/.
constexpr LayoutDef kLayouts[] = {
    {kCmdGetMngStatus,
     kGetStatusParamSize,
     kGetStatus,
     {VRLERR_KESHCTRL_INVALIDANSWER, kGetStatusParamSize, 0, 0, VT::kNone, 0, 0}},
    {kCmdSetMngStatus,
     kSetStatusParamSize,
     kSetStatus,
     {0, kSetStatusParamSize, set_status_off::u16Result, 2, VT::kSetResult,
      set_status_off::u16Status, 2}},
    {kCmdFileStart,
     transfer::kStartParamSize,
     kFileStart,
     {0, start_off::u32Result + 4, start_off::u32Result, 4, VT::kFileVerdict, 0, 0}},
    {kCmdFileData,
     transfer::kDataParamSize,
     kFileData,
     {VRLERR_KESHCTRL_FILE, 0, 0, 0, VT::kFileVerdict, 0, 0}},
    {kCmdFileFinish,
     transfer::kFinishParamSize,
     kFileFinish,
     {0, finish_off::u32Result + 4, finish_off::u32Result, 4, VT::kFileVerdict, 0, 0}},
    {kCmdFileDelete,
     transfer::kDeleteParamSize,
     kFileDelete,
     {VRLERR_KESHCTRL_SOCKET, delete_off::u32Result + 4, delete_off::u32Result, 4, VT::kFileVerdict,
      0, 0}},
    {kCmdSetStationStatus,
     kStationStatusParamSize,
     kStationStatus,
     {0, kStationStatusParamSize, station_status_off::u32Result, 4, VT::kStationResult, 0, 0}},
};

// The second column is the token CommandKeyword returns, the third the phrase CommandName returns.
// A command added to kLayouts needs a row here too, or both functions report it as unknown.
constexpr NamedValue kCommands[] = {
    {kCmdGetMngStatus, "status", "get management status"},
    {kCmdSetMngStatus, "set-status", "set management status"},
    {kCmdFileStart, "file-start", "file transfer start"},
    {kCmdFileData, "file-data", "file data block"},
    {kCmdFileFinish, "file-finish", "file transfer finish"},
    {kCmdFileDelete, "file-delete", "delete file / clean directory"},
    {kCmdSetStationStatus, "start-stop", "set station status (start/stop)"},
};

// Only 0 has a name. For any other u32Return, FindValue gives null and ValueName an empty string,
// so a caller has to show the number itself.
constexpr NamedValue kReturns[] = {
    {0, "SUCCEED", "success"},
};

// The one table of statuses; a status without a constant goes by its words.
constexpr NamedValue kMngStatuses[] = {
#define VRL_MNG_STATUS(value, constant, words, state) \
  {value, constant[0] != '\0' ? constant : words, words},
#define VRL_MNG_STATE(state, words)
#include "VRLKESHCtrl_status.def"
#undef VRL_MNG_STATUS
#undef VRL_MNG_STATE
};

// The values come from the public header's constants and the tokens repeat their spelling, so a
// renamed constant has to be changed in both columns.
constexpr NamedValue kFileKinds[] = {
    {VRL_KESH_UCA_FILE, "VRL_KESH_UCA_FILE", "UCA store"},
    {VRL_KESH_WEXINFO_FILE, "VRL_KESH_WEXINFO_FILE", "database store"},
    {VRL_KESH_WEXC_FILE, "VRL_KESH_WEXC_FILE", "system store"},
};

constexpr NamedValue kStationRequests[] = {
    {kStationStart, "start", "start the station program"},
    {kStationStop, "stop", "stop the station program"},
};

// The station's own results and their meaning, from the one table keshctl
// and vrlkesh word them by; the tokens are this table's.
enum class ResultFamily { START_STOP, TRANSFER, ONLINE_LOAD };
// The family is part of the key: the same number may stand in two families with different
// meanings, so a search by value alone could return the wrong words.
struct StationResult {
  ResultFamily family;
  uint32_t value;
  const char* meaning;
};
// Each VRL_STATION_RESULT entry of the included file becomes one row. Its first argument is pasted
// behind ResultFamily::, so a family missing from the enum stops the build.
constexpr StationResult kStationResultTable[] = {
#define VRL_STATION_RESULT(family, value, meaning) {ResultFamily::family, value, meaning},
#include "VRLKESHCtrl_station_results.def"
#undef VRL_STATION_RESULT
};
// Linear search for the first row that matches both family and value. It is constexpr so that the
// tables below can take their meanings from it while they are being initialised at compile time.
constexpr const char* Meaning(ResultFamily family, uint32_t value) {
  for (const StationResult& r : kStationResultTable) {
    if (r.family == family && r.value == value) return r.meaning;
  }
  return nullptr;  // not in the table (refused below at compile time)
}
// StartStop and Verdict fix the family for the two tables below: StartStop(2) looks for 2 among
// the START_STOP rows, Verdict(0x5301) for 0x5301 among the TRANSFER rows.
constexpr const char* StartStop(uint32_t value) { return Meaning(ResultFamily::START_STOP, value); }
constexpr const char* Verdict(uint32_t value) { return Meaning(ResultFamily::TRANSFER, value); }

// The results the stations answer (keshsim answers the same).
constexpr NamedValue kStationResults[] = {
    {0, "done", "done"},
    {1, "running-already", StartStop(1)},
    {2, "not-running", StartStop(2)},
    {3, "bad-request", StartStop(3)},
    {4, "other-station", StartStop(4)},
};

// A number without a row is still a result: JudgeAnswer passes a 5 on as 5, and only its name is
// missing.
constexpr NamedValue kSetResults[] = {
    {0, "done", "the status was changed"},
    {1, "refused", "the service would not make the change"},
};

// The meaning of 0 is written out here, while the others are looked up in the shared table. A new
// verdict needs its row there as well, or the assertion below fails.
constexpr NamedValue kFileVerdicts[] = {
    {0, "accepted", "accepted"},
    {0x5301, "bad-kind", Verdict(0x5301)},
    {0x5302, "bad-name", Verdict(0x5302)},
    {0x5303, "bad-size", Verdict(0x5303)},
    {0x5304, "out-of-sequence", Verdict(0x5304)},
    {0x5305, "store-failed", Verdict(0x5305)},
    {0x5306, "not-found", Verdict(0x5306)},
    {0x5307, "short-request", Verdict(0x5307)},
    {0x5308, "unknown-request", Verdict(0x5308)},
};

// Tells whether each row has a meaning. A null can only come from a Meaning lookup that found
// nothing.
constexpr bool AllMeant(std::span<const NamedValue> table) {
  for (const NamedValue& v : table) {
    if (v.meaning == nullptr) return false;
  }
  return true;
}
// Stops the build when a code listed above has no row in the shared table. If the TRANSFER row for
// 0x5304 were dropped, Verdict(0x5304) would be null, and without this check that null would reach
// whoever prints the meaning.
static_assert(AllMeant(kStationResults) && AllMeant(kFileVerdicts),
              "a station result that VRLKESHCtrl_station_results.def does not mean");

// The token is the constant's own name, made from the macro argument by #name, so it follows the
// included file without a second list to maintain.
constexpr NamedValue kLibraryResults[] = {
#define VRL_RESULT_CODE(name, value, meaning) {value, #name, meaning},
#include "VRLKESHCtrl_codes.def"
#undef VRL_RESULT_CODE
};

}  // namespace

// Both accessors return views of constant arrays with static storage, so the spans stay valid for
// the whole run and nobody has to free them.
std::span<const FieldDef> HeaderFields() { return kHeader; }
std::span<const LayoutDef> Layouts() { return kLayouts; }

// The pointer leads into the static table and is not the caller's to free. JudgeAnswer relies on
// the null for an unknown command to fall back on the bare u32Return.
const LayoutDef* FindLayout(uint32_t command) {
  for (const auto& l : kLayouts) {
    if (l.command == command) return &l;
  }
  return nullptr;
}

// Maps a table's identifier to its rows; kNone gives an empty span, so searching it simply finds
// nothing. The switch has no default, which lets a compiler warn when a new enumerator is left
// out.
std::span<const NamedValue> Values(ValueTable table) {
  switch (table) {
    case ValueTable::kNone:
      return {};
    case ValueTable::kCommand:
      return kCommands;
    case ValueTable::kReturn:
      return kReturns;
    case ValueTable::kMngStatus:
      return kMngStatuses;
    case ValueTable::kFileKind:
      return kFileKinds;
    case ValueTable::kStationRequest:
      return kStationRequests;
    case ValueTable::kStationResult:
      return kStationResults;
    case ValueTable::kSetResult:
      return kSetResults;
    case ValueTable::kFileVerdict:
      return kFileVerdicts;
    case ValueTable::kLibraryResult:
      return kLibraryResults;
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast; it is
  // treated like kNone.
  return {};
}

// The loop refers to elements of the static arrays, not to copies held by the span, so the
// returned pointer outlives the call.
const NamedValue* FindValue(ValueTable table, uint32_t value) {
  for (const auto& v : Values(table)) {
    if (v.value == value) return &v;
  }
  return nullptr;
}

std::string ValueName(ValueTable table, uint32_t value) {
  const NamedValue* v = FindValue(table, value);
  return v ? v->name : "";
}

std::string CommandKeyword(uint32_t command) {
  const NamedValue* v = FindValue(ValueTable::kCommand, command);
  return v ? v->name : "unknown";
}

std::string CommandName(uint32_t command) {
  const NamedValue* v = FindValue(ValueTable::kCommand, command);
  return v ? v->meaning : "unknown command";
}

// The bounds are checked with f.width but the number of bytes read follows f.type, so a row must
// keep the two in step (kU16 with 2, kU32 with 4). On false, *value is left as it was.
bool ReadNumber(const uint8_t* p, size_t n, const FieldDef& f, uint32_t* value) {
  // The offset is compared first so that n - f.offset cannot wrap below zero. With n = 17, offset
  // 16 and width 4, one byte is left and the read is refused.
  if (p == nullptr || f.offset > n || f.width > n - f.offset) return false;
  switch (f.type) {
    case FieldType::kU8:
      *value = p[f.offset];
      return true;
    case FieldType::kU16:
      *value = GetU16LE(p + f.offset);
      return true;
    case FieldType::kU32:
      *value = GetU32LE(p + f.offset);
      return true;
    case FieldType::kText:
    case FieldType::kBytes:
      return false;
  }
  return false;
}

namespace {

// Does for the bare offsets and widths of an AnswerRule what ReadNumber does for a FieldDef. Width
// 0 stands for "no such field" and reads nothing. The width must otherwise be 1, 2 or 4, because
// whatever is not 1 or 2 is read as four bytes.
bool ReadAt(const uint8_t* p, size_t n, size_t offset, size_t width, uint32_t* v) {
  if (p == nullptr || width == 0 || offset > n || width > n - offset) return false;
  *v = width == 1 ? p[offset] : width == 2 ? GetU16LE(p + offset) : GetU32LE(p + offset);
  return true;
}

}  // namespace

// The order of the steps decides which problem is reported when several apply: the frame checks,
// then u32Return where the rule looks at it, then the parameter's length, then the station's
// result, and last the echoed status. Each step that settles the matter returns at once.
AnswerVerdict JudgeAnswer(uint32_t request_command, const uint8_t* request, size_t request_n,
                          const MngFrameHeader& answer, const uint8_t* answer_param,
                          size_t answer_n) {
  AnswerVerdict v;
  // Fills the shared verdict and returns a copy of it. has_result stays false, since no deciding
  // result has been read at the points where it is called.
  const auto refuse = [&v](const std::string& why) {
    v.library_result = VRLERR_KESHCTRL_INVALIDANSWER;
    v.problem = why;
    return v;
  };
  // The receive routine's checks, in its order.
  if (answer.u32Mark != kMngMark) return refuse("Invalid frame(header mark).");
  if (answer.u32Command != request_command) return refuse("Invalid frame(command id).");
  // Must come before the length comparison: an announced 65537 bytes is an invalid frame, even if
  // too few bytes are there to fill it.
  if (answer.u32ParamSize > kMaxMngParamSize) return refuse("Invalid frame(parameter size).");
  // Fewer bytes than the header announces count as a connection that broke off, hence the socket
  // code and not the invalid-answer one. Bytes beyond the announced size are not objected to.
  if (answer_n < answer.u32ParamSize) {
    v.library_result = VRLERR_KESHCTRL_SOCKET;
    v.problem = "Socket Closed.";
    return v;
  }
  const LayoutDef* layout = FindLayout(request_command);
  if (layout == nullptr) {
    // No step of the library sends it: the station's u32Return is all it says.
    v.has_result = true;
    v.result = answer.u32Return;
    v.library_result = answer.u32Return;
    return v;
  }
  const AnswerRule& rule = layout->answer;
  // Comes before the length check, so a failing u32Return decides even when the parameter is short
  // or holds a result of its own. For a delete answered with u32Return 1 and result 6, the library
  // result is VRLERR_KESHCTRL_SOCKET and the 6 is not read.
  if (rule.on_return != 0 && answer.u32Return != 0) {
    v.has_result = true;
    v.result = answer.u32Return;
    v.library_result = rule.on_return;
    v.problem = "u32Return is not SUCCEED";
    return v;
  }
  // Catches an answer that is complete by its own header but shorter than the step reads: 39 bytes
  // for a start/stop, which needs 40. A rule with min_size 0, as for a data block, accepts an
  // empty parameter.
  if (answer_n < rule.min_size) {
    return refuse("answer parameter too short (" + std::to_string(answer_n) + " bytes, " +
                  std::to_string(rule.min_size) + " read)");
  }
  // Rules without a result field (get status and file data) end here. Both set on_return, so
  // u32Return has already been found to be 0 and the stored result is 0.
  if (rule.result_width == 0) {
    v.has_result = true;
    v.result = answer.u32Return;
    v.library_result = 0;
    return v;
  }
  // The return value is not looked at because each rule's min_size reaches at least to the end of
  // its result field, and the length has just been checked. A new rule has to keep to that.
  ReadAt(answer_param, answer_n, rule.result_offset, rule.result_width, &v.result);
  v.has_result = true;
  v.library_result = v.result;
  // Only the set-status rule has an echo. A mismatch replaces the library result, even a nonzero
  // one, while v.result keeps what the station said: asked 7, in force 4, result 0 gives
  // VRLERR_KESHCTRL_STATUSMISMATCH with result 0.
  if (rule.echo_width != 0) {
    uint32_t asked = 0, now = 0;
    // The comparison needs both numbers. If the request was not captured or is too short, the
    // check is skipped and the station's result stands.
    if (ReadAt(request, request_n, rule.echo_offset, rule.echo_width, &asked) &&
        ReadAt(answer_param, answer_n, rule.echo_offset, rule.echo_width, &now) && asked != now) {
      v.library_result = VRLERR_KESHCTRL_STATUSMISMATCH;
      v.problem = "the status in force (" + std::to_string(now) + ") is not the one asked for (" +
                  std::to_string(asked) + ")";
    }
  }
  return v;
}

}  // namespace vrl::mng
