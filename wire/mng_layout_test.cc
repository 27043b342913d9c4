/*
 * Checks the layout tables for consistency and JudgeAnswer for its verdicts. The first test walks
 * the tables themselves, so it also covers rows added later. The second feeds hand-built answers
 * through JudgeAnswer, chiefly from a list of cases, and compares the library result and the
 * reported problem. The last one samples the name lookups, including values that have no name.
 */
#include "wire/mng_layout.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "VRLKESHCtrl.h"
#include "wire/bytes.h"
#include "wire/mng_params.h"

namespace vrl::mng {
namespace {

// Holds the tables to the rules JudgeAnswer and the dissector depend on: fields lie inside their
// blocks, each command has a name, and a key used by several commands describes the same kind of
// field.
TEST(MngLayout, FieldsFitTheirBlocksAndAKeyMeansOneThing) {
  for (const FieldDef& f : HeaderFields()) {
    EXPECT_LE(f.offset + f.width, kMngHeaderSize) << f.key;
  }
  std::map<std::string, const FieldDef*> by_key;
  for (const LayoutDef& l : Layouts()) {
    EXPECT_NE(FindValue(ValueTable::kCommand, l.command), nullptr) << l.command;
    EXPECT_LE(l.answer.min_size, l.request_size) << l.command;
    // JudgeAnswer ignores whether its read of the result succeeded, so this bound is what
    // guarantees that read. A rule without a result passes as 0 + 0.
    EXPECT_LE(l.answer.result_offset + l.answer.result_width, l.answer.min_size) << l.command;
    for (const FieldDef& f : l.fields) {
      EXPECT_LE(f.offset + f.width, l.request_size) << f.key;
      // One filter name in the dissector: the same type, width and names.
      auto [it, fresh] = by_key.emplace(f.key, &f);
      // emplace keeps the first definition of a key, so later ones are compared with that. Offsets
      // are left out on purpose: the same field may sit elsewhere in another command.
      if (!fresh) {
        EXPECT_EQ(it->second->type, f.type) << f.key;
        EXPECT_EQ(it->second->width, f.width) << f.key;
        EXPECT_EQ(it->second->names, f.names) << f.key;
      }
    }
  }
  // Header and parameter fields share one filter prefix, so a parameter key must not repeat a
  // header key.
  for (const FieldDef& f : HeaderFields()) EXPECT_EQ(by_key.count(f.key), 0u) << f.key;
}

// request is the command that was sent and answer_command the one in the answer's header; they
// differ only to provoke the command check. library is the expected library_result.
struct JudgeCase {
  const char* name;
  uint32_t request;
  uint32_t answer_command;
  uint32_t mark;
  uint32_t ret;
  Bytes param;
  uint32_t library;
  const char* problem;  // a part of it, "" for none
};

// Builds n zero bytes with v written at offset at, in 2 or 4 bytes. Param(40, 20, 7) is a
// start/stop answer with result 7.
Bytes Param(size_t n, size_t at = 0, uint32_t v = 0, size_t width = 4) {
  Bytes p(n, 0);
  // A value that would not fit is left out, which makes Param(0) an empty block instead of a write
  // past its end.
  if (at + width > n) return p;
  if (width == 2) PutU16LE(p.data() + at, static_cast<uint16_t>(v));
  if (width == 4) PutU32LE(p.data() + at, v);
  return p;
}

TEST(MngLayout, AnswersAreJudgedAsTheLibraryJudgesThem) {
  const JudgeCase cases[] = {
      {"status", kCmdGetMngStatus, kCmdGetMngStatus, kMngMark, 0, Param(18), 0, ""},
      {"wrong mark", kCmdGetMngStatus, kCmdGetMngStatus, 1, 0, Param(18),
       VRLERR_KESHCTRL_INVALIDANSWER, "header mark"},
      {"other command", kCmdGetMngStatus, kCmdSetMngStatus, kMngMark, 0, Param(22),
       VRLERR_KESHCTRL_INVALIDANSWER, "command id"},
      {"status, u32Return 1", kCmdGetMngStatus, kCmdGetMngStatus, kMngMark, 1, Param(18),
       VRLERR_KESHCTRL_INVALIDANSWER, "u32Return"},
      {"status, 17 bytes", kCmdGetMngStatus, kCmdGetMngStatus, kMngMark, 0, Param(17),
       VRLERR_KESHCTRL_INVALIDANSWER, "too short"},
      {"set: in force 4, asked 7", kCmdSetMngStatus, kCmdSetMngStatus, kMngMark, 0,
       Param(22, 0, 4, 2), VRLERR_KESHCTRL_STATUSMISMATCH, "not the one asked for"},
      {"set: result 5", kCmdSetMngStatus, kCmdSetMngStatus, kMngMark, 7,
       [] {
         // Needs two values, which Param alone cannot place: status 7 at offset 0 matches the
         // request, so the echo check passes and the 5 at offset 2 comes through. The u32Return of
         // 7 has no effect on this command.
         Bytes p = Param(22, 0, 7, 2);
         PutU16LE(p.data() + 2, 5);
         return p;
       }(),
       5, ""},
      {"start/stop: 39 bytes", kCmdSetStationStatus, kCmdSetStationStatus, kMngMark, 0, Param(39),
       VRLERR_KESHCTRL_INVALIDANSWER, "too short"},
      {"start/stop: result 7", kCmdSetStationStatus, kCmdSetStationStatus, kMngMark, 1,
       Param(40, 20, 7), 7, ""},
      {"file start: result 3, u32Return ignored", kCmdFileStart, kCmdFileStart, kMngMark, 9,
       Param(132, 112, 3), 3, ""},
      {"data block: u32Return decides", kCmdFileData, kCmdFileData, kMngMark, 1, Param(124),
       VRLERR_KESHCTRL_FILE, "u32Return"},
      {"data block answered with nothing", kCmdFileData, kCmdFileData, kMngMark, 0, Param(0), 0,
       ""},
      {"finish: result at 400", kCmdFileFinish, kCmdFileFinish, kMngMark, 0, Param(420, 400, 5), 5,
       ""},
      {"delete: u32Return first", kCmdFileDelete, kCmdFileDelete, kMngMark, 1, Param(124, 104, 6),
       VRLERR_KESHCTRL_SOCKET, "u32Return"},
      {"delete: then its result", kCmdFileDelete, kCmdFileDelete, kMngMark, 0,
       Param(124, 104, 0x5306), 0x5306, ""},
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes request = Param(22, 0, 7, 2);  // a status change to 7, where one is asked for
    // The header announces exactly the bytes supplied, so no case in the list ends at the
    // closed-connection check; short blocks reach the rule's own length check.
    MngFrameHeader h =
        RequestHeader("0.0.0.0", c.answer_command, static_cast<uint32_t>(c.param.size()));
    h.u32Mark = c.mark;
    h.u32Return = c.ret;
    AnswerVerdict v =
        JudgeAnswer(c.request, request.data(), request.size(), h, c.param.data(), c.param.size());
    EXPECT_EQ(v.library_result, c.library);
    if (*c.problem) {
      EXPECT_NE(v.problem.find(c.problem), std::string::npos) << v.problem;
    } else {
      EXPECT_EQ(v.problem, "");
    }
  }
  // The header alone of an answer that announces a parameter: the receive
  // breaks off as on a closed connection.
  MngFrameHeader h = RequestHeader("0.0.0.0", kCmdGetMngStatus, 18);
  // 18 bytes are announced and none supplied, so the verdict is the socket code, not the "too
  // short" of the 17-byte case above.
  EXPECT_EQ(JudgeAnswer(kCmdGetMngStatus, nullptr, 0, h, nullptr, 0).library_result,
            VRLERR_KESHCTRL_SOCKET);
  // One byte over the limit, still with no bytes supplied: the size check has to win over the
  // closed connection.
  h.u32ParamSize = kMaxMngParamSize + 1;
  EXPECT_NE(JudgeAnswer(kCmdGetMngStatus, nullptr, 0, h, nullptr, 0).problem.find("parameter size"),
            std::string::npos);
}

TEST(MngLayout, ValueNames) {
  EXPECT_EQ(CommandKeyword(kCmdGetMngStatus), "status");
  EXPECT_EQ(CommandName(0x999), "unknown command");
  EXPECT_EQ(ValueName(ValueTable::kMngStatus, VRLKESHMNG_ONLD_STATUS), "VRLKESHMNG_ONLD_STATUS");
  EXPECT_EQ(ValueName(ValueTable::kLibraryResult, VRLERR_KESHCTRL_SOCKET),
            "VRLERR_KESHCTRL_SOCKET");
  // A value without a row gives an empty string, not a placeholder such as CommandName's.
  EXPECT_EQ(ValueName(ValueTable::kFileKind, 0x103), "");
}

}  // namespace
}  // namespace vrl::mng
