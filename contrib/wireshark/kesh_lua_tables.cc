// Writes the Wireshark dissector of the management protocol: the tables of
// wire/mng_layout.h (fields, offsets, value names, how the library judges an
// answer) as Lua, followed by the dissector's own code; and the field list
// of its manual page from the same tables.
//
//   kesh_lua_tables BODY.lua.in OUT.lua      (the line --@KESH_TABLES@)
//   kesh_lua_tables PAGE.7.md.in OUT.7.md    (the line @KESH_FIELDS@)
//
// The build runs it, so the dissector's numbers and names are the wire
// room's, never a copy kept by hand.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "wire/file_requests.h"
#include "wire/mng_frame.h"
#include "wire/mng_layout.h"

namespace {

using vrl::mng::FieldDef;
using vrl::mng::FieldType;
using vrl::mng::Side;
using vrl::mng::ValueTable;

// Both outputs walk this list, so its order is the order of K.values and of the manual page's
// value names. A table missing here would still be named by the fields that use it, but its values
// would not be written. kNone is left out because it stands for a field without value names.
constexpr ValueTable kTables[] = {
    ValueTable::kCommand,   ValueTable::kReturn,         ValueTable::kMngStatus,
    ValueTable::kFileKind,  ValueTable::kStationRequest, ValueTable::kStationResult,
    ValueTable::kSetResult, ValueTable::kFileVerdict,    ValueTable::kLibraryResult,
};

// The text is used twice in the Lua output: as the key of a table in K.values and as the reference
// to it in a field's names or an answer's result_names. Both come from here, so they stay equal;
// an empty text means no table.
const char* TableName(ValueTable t) {
  switch (t) {
    case ValueTable::kNone:
      return "";
    case ValueTable::kCommand:
      return "command";
    case ValueTable::kReturn:
      return "return";
    case ValueTable::kMngStatus:
      return "mng_status";
    case ValueTable::kFileKind:
      return "file_kind";
    case ValueTable::kStationRequest:
      return "station_request";
    case ValueTable::kStationResult:
      return "station_result";
    case ValueTable::kSetResult:
      return "set_result";
    case ValueTable::kFileVerdict:
      return "file_verdict";
    case ValueTable::kLibraryResult:
      return "library_result";
  }
  return "";
}

// These words are the type strings the Lua code after the tables gets to see, so renaming one
// changes what that code has to compare with.
const char* TypeName(FieldType t) {
  switch (t) {
    case FieldType::kU8:
      return "u8";
    case FieldType::kU16:
      return "u16";
    case FieldType::kU32:
      return "u32";
    case FieldType::kText:
      return "text";
    case FieldType::kBytes:
      return "bytes";
  }
  return "";
}

const char* SideName(Side s) {
  switch (s) {
    case Side::kBoth:
      return "both";
    case Side::kRequest:
      return "request";
    case Side::kAnswer:
      return "answer";
  }
  return "";
}

// A Lua string literal: printable ASCII as it is, the rest escaped.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // Lua reads at most three decimal digits after a backslash, so the number is padded to
      // three. A line feed followed by the digit 5 becomes \0105, which reads back as byte 10 and
      // then "5"; unpadded, \105 would be the letter i.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03u", c);
      out += buf;
    }
  }
  return out + "\"";
}

// No zero padding: 0 gives 0x0 and 255 gives 0xff. The longest result is 18 characters and a
// terminator, which fits the buffer.
std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

void Field(std::ostream& o, const FieldDef& f) {
  o << "    { key = " << Quote(f.key) << ", label = " << Quote(f.label)
    << ", wire = " << Quote(f.wire) << ", offset = " << f.offset << ", width = " << f.width
    << ", type = " << Quote(TypeName(f.type)) << ", hex = " << (f.hex ? "true" : "false")
    << ", names = " << Quote(TableName(f.names)) << ", side = " << Quote(SideName(f.side))
    << " },\n";
}

// Builds one run of Lua statements that fills the local table K. It is put in place of the marker,
// so only the body text behind the marker can use K.
std::string Tables() {
  std::ostringstream o;
  o << "-- Generated from wire/mng_layout.h, wire/mng_frame.h, wire/file_requests.h and\n"
       "-- include/VRLKESHCtrl_codes.def by kesh_lua_tables; edit those, not this.\n"
       "local K = {}\n";
  o << "K.port = " << vrl::mng::kMngPort << "\n";
  o << "K.header_size = " << vrl::mng::kMngHeaderSize << "\n";
  o << "K.mark = " << Hex(vrl::mng::kMngMark) << "\n";
  o << "K.max_param = " << vrl::mng::kMaxMngParamSize << "\n";
  o << "K.block_size = " << vrl::transfer::kBlockSize << "\n";
  // The comma after the last number is allowed in a Lua table, so the loop needs no special case.
  o << "K.reserved_words = {";
  for (size_t w : vrl::mng::kMngReservedWords) o << " " << w << ",";
  o << " }\n";
  o << "K.header = {\n";
  for (const FieldDef& f : vrl::mng::HeaderFields()) Field(o, f);
  o << "}\n";
  o << "K.layouts = {\n";
  // Each layout is keyed by its command number, so two layouts with the same command would end up
  // as one entry in Lua.
  for (const auto& l : vrl::mng::Layouts()) {
    const auto& a = l.answer;
    o << "  [" << Hex(l.command) << "] = {\n";
    o << "   request_size = " << l.request_size << ",\n";
    o << "   answer = { on_return = " << Hex(a.on_return) << ", min_size = " << a.min_size
      << ", result_offset = " << a.result_offset << ", result_width = " << a.result_width
      << ", result_names = " << Quote(TableName(a.result_names))
      << ", echo_offset = " << a.echo_offset << ", echo_width = " << a.echo_width << " },\n";
    o << "   fields = {\n";
    for (const FieldDef& f : l.fields) Field(o, f);
    o << "   },\n  },\n";
  }
  o << "}\n";
  o << "K.values = {\n";
  for (ValueTable t : kTables) {
    o << "  [" << Quote(TableName(t)) << "] = {\n";
    for (const auto& v : vrl::mng::Values(t)) {
      o << "    [" << Hex(v.value) << "] = { name = " << Quote(v.name)
        << ", meaning = " << Quote(v.meaning) << " },\n";
    }
    o << "  },\n";
  }
  o << "}\n";
  // The library's codes its receive routine and its steps return.
  o << "K.codes = {\n";
  // The reverse of K.values: here the name leads to the number. The name is written without quotes
  // as a Lua key, so each one must be a valid Lua identifier and not a reserved word.
  for (const auto& v : vrl::mng::Values(ValueTable::kLibraryResult)) {
    o << "  " << v.name << " = " << Hex(v.value) << ",\n";
  }
  o << "}\n";
  return o.str();
}

// The fields and value names for the manual page (pandoc Markdown).
std::string FieldsMarkdown() {
  std::ostringstream o;
  // Writes one pandoc definition: the term, then a line starting with a colon, then a blank line
  // that ends it. A two-byte field at offset 4 reads "2 bytes at offset 4 of the header". A field
  // on both sides gets no remark about its side.
  const auto field = [&o](const FieldDef& f, const char* where) {
    o << "**kesh." << f.key << "**\n:   " << f.label << "; " << f.width << " byte"
      << (f.width == 1 ? "" : "s") << " at offset " << f.offset << " of the " << where;
    if (f.side == Side::kRequest) o << ", requests only";
    if (f.side == Side::kAnswer) o << ", answers only";
    if (f.type == FieldType::kText) o << "; text";
    if (f.names != ValueTable::kNone) o << "; values named as in " << TableName(f.names);
    o << "\n\n";
  };
  o << "## Header (" << vrl::mng::kMngHeaderSize << " bytes)\n\n";
  for (const FieldDef& f : vrl::mng::HeaderFields()) field(f, "header");
  for (const auto& l : vrl::mng::Layouts()) {
    o << "## " << vrl::mng::CommandKeyword(l.command) << " (" << Hex(l.command)
      << "): " << vrl::mng::CommandName(l.command) << ", " << l.request_size
      << "-byte parameter\n\n";
    for (const FieldDef& f : l.fields) field(f, "parameter");
  }
  o << "## Value names\n\n";
  for (ValueTable t : kTables) {
    if (t == ValueTable::kLibraryResult) continue;  // vrlkesh-codes(7)
    o << "**" << TableName(t) << "**\n:   ";
    bool first = true;
    for (const auto& v : vrl::mng::Values(t)) {
      o << (first ? "" : ", ") << Hex(v.value) << " " << v.name;
      first = false;
    }
    o << "\n\n";
  }
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kesh_lua_tables BODY.lua.in OUT.lua | PAGE.7.md.in OUT.7.md\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "kesh_lua_tables: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::ostringstream body;
  body << in.rdbuf();
  std::string text = body.str();
  // The line end belongs to the marker, so the replacement leaves no empty line behind, and a
  // marker on a last line without a line end is not found. Only the first occurrence is replaced.
  const std::string lua_marker = "--@KESH_TABLES@\n";
  const std::string page_marker = "@KESH_FIELDS@\n";
  if (size_t at = text.find(lua_marker); at != std::string::npos) {
    text.replace(at, lua_marker.size(), Tables());
  } else if (size_t at2 = text.find(page_marker); at2 != std::string::npos) {
    text.replace(at2, page_marker.size(), FieldsMarkdown());
  } else {
    std::cerr << "kesh_lua_tables: " << argv[1]
              << " has no line --@KESH_TABLES@ or @KESH_FIELDS@\n";
    return 1;
  }
  // The output is written beside its final place and renamed only when complete, so a failed write
  // leaves an earlier output as it was.
  const std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // One test covers opening, writing and flushing, as a stream that failed earlier stays failed.
    // The enclosing block closes the file before it is renamed.
    if (!out.flush()) {
      std::cerr << "kesh_lua_tables: cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::cerr << "kesh_lua_tables: cannot move " << tmp << " to " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
