/*
 * Tests the version reader at three levels: string lookup in a bare version block, the code page
 * 932 cut, and whole PE images. The images are either written in memory or read from fixture DLLs.
 * The writer works from the inside out: string nodes go into tables, tables into a version block,
 * and BuildPe wraps that block in a one-section image. BuildPe also reports where it put each
 * header field, so a test can damage one field of an otherwise good image. The damage tests depend
 * on the exact offsets the writer produces, so a change in its padding or field order must be
 * carried into them.
 */
#include "custom/pe_version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/cp932.h"
#include "wire/bytes.h"

namespace vrl::custom {
namespace {

// --- a small writer of version blocks and PE images, for damaged variants --

void Pad4(Bytes* b) {
  while (b->size() % 4) b->push_back(0);
}

// Writes the units low byte first and always adds a terminator, so callers must count that extra
// unit in any length they state.
void PutUtf16(Bytes* b, std::u16string_view s) {
  for (char16_t c : s) {
    b->push_back(static_cast<uint8_t>(c));
    b->push_back(static_cast<uint8_t>(c >> 8));
  }
  b->push_back(0);
  b->push_back(0);
}

// One VS_VERSIONINFO node; every node starts 4-aligned in its block.
Bytes VerNode(std::u16string_view key, uint16_t type, const Bytes& value, uint16_t value_length,
              const std::vector<Bytes>& children) {
  // The six header bytes are reserved first and filled in last, because the node's length is known
  // only once its value and children are in place.
  Bytes out(6, 0);
  PutUtf16(&out, key);
  // Padding is measured from the start of this node. It is also right for the whole block because
  // the node itself will start at a multiple of 4 in its parent.
  Pad4(&out);
  out.insert(out.end(), value.begin(), value.end());
  for (const Bytes& child : children) {
    // The padding goes in front of a child, never behind the last one. A node's length therefore
    // leaves out the gap to its next sibling, and whoever walks the siblings must round up.
    Pad4(&out);
    out.insert(out.end(), child.begin(), child.end());
  }
  PutU16LE(out.data(), static_cast<uint16_t>(out.size()));
  PutU16LE(out.data() + 2, value_length);
  PutU16LE(out.data() + 4, type);
  return out;
}

Bytes VerString(std::u16string_view key, std::u16string_view value) {
  Bytes v;
  PutUtf16(&v, value);
  // A text node (type 1) gives its value length in 16-bit units, terminator included: "5.6.7"
  // gives 6, although the value takes 12 bytes. The binary root value is counted in bytes instead.
  return VerNode(key, 1, v, static_cast<uint16_t>(value.size() + 1), {});
}

// The strings are kept in a vector, not a map, so that a test can fix their order and repeat a
// key.
struct Table {
  std::u16string name;
  std::vector<std::pair<std::u16string, std::u16string>> strings;
};

Bytes VersionBlock(const std::vector<Table>& tables) {
  std::vector<Bytes> table_nodes;
  for (const Table& t : tables) {
    std::vector<Bytes> strings;
    for (const auto& [k, v] : t.strings) strings.push_back(VerString(k, v));
    table_nodes.push_back(VerNode(t.name, 1, {}, 0, strings));
  }
  // Stands in for the fixed version info: 52 bytes, all zero but for the signature at the front.
  Bytes fixed(52, 0);
  PutU32LE(fixed.data(), 0xFEEF04BD);
  return VerNode(u"VS_VERSION_INFO", 0, fixed, 52,
                 {VerNode(u"StringFileInfo", 1, {}, 0, table_nodes)});
}

// File offsets of the fields the damaged variants change.
struct Layout {
  // File offsets that BuildPe fills in; they mean nothing before that call. resource_dir is the
  // data directory entry in the optional header, while rsrc is where the section's raw data
  // starts.
  size_t coff = 0, opt = 0, resource_dir = 0, section = 0, rsrc = 0, block = 0;
  // Differs from the section's file offset 0x200, so a reader that mixed up virtual addresses and
  // file offsets would miss the data.
  static constexpr uint32_t kRsrcVa = 0x1000;
  // Offsets inside the resource section.
  static constexpr size_t kTypeTable = 0x00, kNameTable = 0x18, kLangTable = 0x30,
                          kDataEntry = 0x48, kBlock = 0x58;
};

// A one-section PE32 or PE32+ image whose .rsrc holds `block` as the version
// resource (type 16, id 1, language 0x411).
Bytes BuildPe(bool pe64, const Bytes& block, Layout* l) {
  const size_t kHeaders = 0x200;
  Bytes rsrc(Layout::kBlock, 0);
  // Writes a resource directory with a single entry: a 16-byte header plus 8 bytes, 0x18 in all,
  // which is the spacing of the table offsets in Layout.
  auto table = [&](size_t at, uint32_t id, uint32_t target) {
    PutU16LE(&rsrc[at + 14], 1);  // one id entry
    PutU32LE(&rsrc[at + 16], id);
    PutU32LE(&rsrc[at + 20], target);
  };
  // The high bit of a target marks a subdirectory, so type leads to name and name to language. The
  // language entry has the bit clear and leads to the data entry.
  table(Layout::kTypeTable, 16, 0x80000000u | Layout::kNameTable);
  table(Layout::kNameTable, 1, 0x80000000u | Layout::kLangTable);
  table(Layout::kLangTable, 0x411, Layout::kDataEntry);
  // Targets inside the directory count from the start of the section, but the data entry holds a
  // virtual address: 0x1000 + 0x58 = 0x1058.
  PutU32LE(&rsrc[Layout::kDataEntry], Layout::kRsrcVa + Layout::kBlock);
  PutU32LE(&rsrc[Layout::kDataEntry + 4], static_cast<uint32_t>(block.size()));
  rsrc.insert(rsrc.end(), block.begin(), block.end());
  // Rounds up to the 0x200 file alignment. With the sample tables the block has 238 bytes and the
  // section 88 + 238 = 326, so the raw size is 512 and the file 1024 bytes.
  const size_t raw_size = (rsrc.size() + 0x1FF) & ~size_t{0x1FF};

  Bytes pe(kHeaders + raw_size, 0);
  pe[0] = 'M';
  pe[1] = 'Z';
  PutU32LE(&pe[0x3C], 0x40);
  std::memcpy(&pe[0x40], "PE\0\0", 4);
  l->coff = 0x44;
  // Both sizes leave room for exactly 16 data directories of 8 bytes: 112 + 128 = 240 for PE32+
  // and 96 + 128 = 224 for PE32.
  const uint16_t opt_size = pe64 ? 240 : 224;
  PutU16LE(&pe[l->coff], pe64 ? 0x8664 : 0x14C);
  PutU16LE(&pe[l->coff + 2], 1);
  PutU16LE(&pe[l->coff + 16], opt_size);
  PutU16LE(&pe[l->coff + 18], 0x2102);  // executable, DLL, 32-bit machine
  l->opt = l->coff + 20;
  PutU16LE(&pe[l->opt], pe64 ? 0x20B : 0x10B);
  PutU32LE(&pe[l->opt + (pe64 ? 108 : 92)], 16);
  // The resource directory has index 2, hence 2 * 8 = 16 bytes past the start of the directories.
  l->resource_dir = l->opt + (pe64 ? 112 : 96) + 16;
  PutU32LE(&pe[l->resource_dir], Layout::kRsrcVa);
  PutU32LE(&pe[l->resource_dir + 4], static_cast<uint32_t>(rsrc.size()));
  l->section = l->opt + opt_size;
  std::memcpy(&pe[l->section], ".rsrc", 5);
  PutU32LE(&pe[l->section + 8], static_cast<uint32_t>(rsrc.size()));
  PutU32LE(&pe[l->section + 12], Layout::kRsrcVa);
  PutU32LE(&pe[l->section + 16], static_cast<uint32_t>(raw_size));
  PutU32LE(&pe[l->section + 20], kHeaders);
  l->rsrc = kHeaders;
  l->block = kHeaders + Layout::kBlock;
  std::memcpy(&pe[kHeaders], rsrc.data(), rsrc.size());
  return pe;
}

const std::vector<Table> kSampleTables = {
    {u"000004B0", {{u"ProductVersion", u"5.6.7"}, {u"Comments", u"sample"}}}};

// The width limits the search for the terminator, so an unterminated field comes back at full
// width and fails the comparison instead of being read past its end.
std::string Field(const char* field, size_t width) {
  return std::string(field, ::strnlen(field, width));
}

TEST(PeVersion, ReadsPe32AndPe32Plus) {
  for (bool pe64 : {false, true}) {
    SCOPED_TRACE(pe64 ? "PE32+" : "PE32");
    Layout l;
    VersionTexts t = ReadVersionTexts(BuildPe(pe64, VersionBlock(kSampleTables), &l));
    EXPECT_TRUE(t.has_version_info);
    EXPECT_EQ(Field(t.product_version, 16), "5.6.7");
    EXPECT_EQ(Field(t.comments, 80), "sample");
  }
}

TEST(PeVersion, QueryFollowsTheWindowsLookup) {
  const Bytes block = VersionBlock({
      {u"040904B0", {{u"ProductVersion", u"english"}, {u"Comments", u"english"}}},
      {u"000004b0",
       {{u"productversion", u"first"}, {u"ProductVersion", u"second"}, {u"Comments", u""}}},
  });
  // The wanted table need not come first; names compare case-blind; the
  // first of two equal keys wins; an empty value exists.
  EXPECT_EQ(QueryVersionString(block, u"000004B0", u"ProductVersion"), u"first");
  // An empty value must differ from a missing key: here the result holds an empty string, below it
  // holds nothing.
  EXPECT_EQ(QueryVersionString(block, u"000004B0", u"Comments"), u"");
  EXPECT_EQ(QueryVersionString(block, u"000004B0", u"CompanyName"), std::nullopt);
  EXPECT_EQ(QueryVersionString(block, u"00000000", u"Comments"), std::nullopt);

  Bytes wrong_root = block;
  wrong_root[6] = 'W';  // "WS_VERSION_INFO"
  EXPECT_EQ(QueryVersionString(wrong_root, u"000004B0", u"ProductVersion"), std::nullopt);
}

// A damaged node inside the block: its length is changed in place. The
// offsets are those VersionBlock writes for kSampleTables.
TEST(PeVersion, DamagedNodesEndTheSearch) {
  const Bytes good = VersionBlock(kSampleTables);
  // Root header 6 + key 32 -> 40, fixed info 52 -> 92: StringFileInfo.
  const size_t sfi = 92;
  const size_t table = sfi + 6 + 30 + 0;  // key "StringFileInfo" + NUL = 30 bytes, then 4-aligned
  // Proves the computed offset by the first character of the key found there. It stops the test on
  // a mismatch, since the cases below would otherwise overwrite some unrelated field.
  ASSERT_EQ(GetU16LE(&good[table + 6]), u'0');
  const size_t first_string = table + 6 + 18 + 0;  // "000004B0" + NUL = 18 -> 24, aligned
  ASSERT_EQ(GetU16LE(&good[first_string + 6]), u'P');
  // Each case overwrites one 16-bit node length. Length 10 leaves the root two characters of its
  // key, and length 7 leaves the table one byte behind its header, less than a single character.
  const struct {
    const char* name;
    size_t at;
    uint16_t length;
  } kCases[] = {
      {"root length 0", 0, 0},
      {"root length past the block", 0, 0xFFFF},
      {"root length cuts the key", 0, 10},
      {"child length 0 (no progress)", sfi, 0},
      {"child length past its parent", sfi, 0xFFF0},
      {"table length 7", table, 7},
      {"string length 0", first_string, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    PutU16LE(&b[c.at], c.length);
    EXPECT_EQ(QueryVersionString(b, u"000004B0", u"ProductVersion"), std::nullopt);
    Layout l;
    VersionTexts t = ReadVersionTexts(BuildPe(true, b, &l));
    EXPECT_EQ(Field(t.product_version, 16), "");
    // Comments must be lost too, even when just the ProductVersion node is damaged: with length 0
    // there is no way to step on to the string behind it.
    EXPECT_EQ(Field(t.comments, 80), "");
  }
  // A value without its terminator ends with its node, not past it.
  Bytes unterminated = VersionBlock({{u"000004B0", {{u"Comments", u"abc"}}}});
  // The string, its table, StringFileInfo and the root all end at the same byte, so all four
  // lengths must shrink together. The block goes from 184 to 182 bytes and the string node from 32
  // to 30. The string's value length still says 4 units where 3 are left.
  unterminated.resize(unterminated.size() - 2);  // drop the terminator
  size_t s = unterminated.size();
  PutU16LE(&unterminated[0], static_cast<uint16_t>(s));
  PutU16LE(&unterminated[sfi], static_cast<uint16_t>(s - sfi));
  PutU16LE(&unterminated[table], static_cast<uint16_t>(s - table));
  PutU16LE(&unterminated[first_string], static_cast<uint16_t>(s - first_string));
  EXPECT_EQ(QueryVersionString(unterminated, u"000004B0", u"Comments"), u"abc");
}

TEST(PeVersion, HostileHeadersGiveNoVersionInfo) {
  using Poke = std::function<void(Bytes&, const Layout&)>;
  // Each case changes a fresh PE32+ image. Several values are picked for 32-bit overflow: data
  // address 0xFFFFFFF0 plus the block's 238 bytes wraps to 0xDE. Others just miss what is needed:
  // a directory count of 2 ends before index 2, and type 0x80000010 has 16 in its low bits but is
  // marked as a string name.
  const struct {
    const char* name;
    Poke poke;
  } kCases[] = {
      {"no MZ", [](Bytes& b, const Layout&) { b[0] = 'X'; }},
      {"e_lfanew past the end", [](Bytes& b, const Layout&) { PutU32LE(&b[0x3C], 0xFFFFFFF0u); }},
      {"no PE signature", [](Bytes& b, const Layout&) { b[0x41] = 'X'; }},
      {"unknown optional magic", [](Bytes& b, const Layout& l) { PutU16LE(&b[l.opt], 0x107); }},
      {"optional header too short",
       [](Bytes& b, const Layout& l) { PutU16LE(&b[l.coff + 16], 100); }},
      {"optional header past the end",
       [](Bytes& b, const Layout& l) { PutU16LE(&b[l.coff + 16], 0xFFFF); }},
      {"two data directories only",
       [](Bytes& b, const Layout& l) { PutU32LE(&b[l.opt + 108], 2); }},
      {"65535 sections", [](Bytes& b, const Layout& l) { PutU16LE(&b[l.coff + 2], 0xFFFF); }},
      {"no sections", [](Bytes& b, const Layout& l) { PutU16LE(&b[l.coff + 2], 0); }},
      {"resource rva 0", [](Bytes& b, const Layout& l) { PutU32LE(&b[l.resource_dir], 0); }},
      {"resource rva at the top",
       [](Bytes& b, const Layout& l) { PutU32LE(&b[l.resource_dir], 0xFFFFFFF8u); }},
      {"section raw data past the end",
       [](Bytes& b, const Layout& l) { PutU32LE(&b[l.section + 20], 0xFFFFFE00u); }},
      {"section raw size huge",
       [](Bytes& b, const Layout& l) {
         PutU32LE(&b[l.section + 8], 0);
         PutU32LE(&b[l.section + 16], 0xFFFFFFFFu);
         // The type table's entry counts are now read at 0x10C and 0x10E, inside the unused data
         // directories, so it appears to have no entries.
         PutU32LE(&b[l.section + 20], 0x100);  // and data shifted: tables now read zeros
       }},
      {"65535+65535 type entries",
       [](Bytes& b, const Layout& l) {
         // The named and the numbered entries are counted separately. Together they claim 131070
         // entries of 8 bytes, about 1 MB in a 1024-byte file.
         PutU16LE(&b[l.rsrc + 12], 0xFFFF);
         PutU16LE(&b[l.rsrc + 14], 0xFFFF);
       }},
      {"type entry names a string",
       [](Bytes& b, const Layout& l) { PutU32LE(&b[l.rsrc + 16], 0x80000010u); }},
      {"type entry points to itself",
       [](Bytes& b, const Layout& l) { PutU32LE(&b[l.rsrc + 20], 0x80000000u); }},
      {"name entry points to the type table",
       [](Bytes& b, const Layout& l) {
         // The language step then reads the type table, whose one entry leads to another directory
         // and not to data.
         PutU32LE(&b[l.rsrc + Layout::kNameTable + 20], 0x80000000u);
       }},
      {"language entry is a directory",
       [](Bytes& b, const Layout& l) {
         // The language table now refers to itself, so a reader that followed directories to any
         // depth would never finish.
         PutU32LE(&b[l.rsrc + Layout::kLangTable + 20], 0x80000000u | Layout::kLangTable);
       }},
      {"name table offset past the section",
       [](Bytes& b, const Layout& l) { PutU32LE(&b[l.rsrc + 20], 0xFFFFFFF0u); }},
      {"data rva wraps",
       [](Bytes& b, const Layout& l) { PutU32LE(&b[l.rsrc + Layout::kDataEntry], 0xFFFFFFF0u); }},
      {"data size past the section",
       [](Bytes& b, const Layout& l) {
         PutU32LE(&b[l.rsrc + Layout::kDataEntry + 4], 0x7FFFFFFF);
       }},
      {"data size 0",
       [](Bytes& b, const Layout& l) { PutU32LE(&b[l.rsrc + Layout::kDataEntry + 4], 0); }},
      {"truncated in the block", [](Bytes& b, const Layout& l) { b.resize(l.block + 40); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Layout l;
    // Must stay PE32+, because the directory count case writes at optional header offset 108,
    // which is the place for that format.
    Bytes pe = BuildPe(true, VersionBlock(kSampleTables), &l);
    c.poke(pe, l);
    VersionTexts t = ReadVersionTexts(pe);
    EXPECT_FALSE(t.has_version_info);
    EXPECT_EQ(Field(t.product_version, 16), "");
    EXPECT_EQ(Field(t.comments, 80), "");
  }
}

TEST(Cp932Cut, WholeCharactersOnly) {
  // The limit counts bytes, not characters. The surrogate pair case expects a single '?', so a
  // pair counts as one character.
  const struct {
    // Owns its text so that the case with an embedded terminator can carry all 5 units; a plain
    // literal would end at the zero.
    std::u16string text;
    size_t max;
    std::string want;
  } kCases[] = {
      {u"abc", 2, "ab"},
      {u"\u3042\u3044", 3, "\x82\xA0"},  // the second kana would be split
      {u"\u3042", 1, ""},
      {u"a\u30BD", 3, "a\x83\x5C"},  // trail byte 0x5C stays with its lead
      {u"\uFF71x", 2, "\xB1x"},      // half-width katakana: one byte
      {u"\U0001F600!", 5, "?!"},     // outside code page 932
      {u"\u00E9", 5, "?"},
      {std::u16string(u"\xD800x"), 5, "?x"},    // lone surrogate
      {std::u16string(u"ab\0cd", 5), 5, "ab"},  // a terminator ends the text
      {u"\u7248", 15, "\x94\xC5"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Utf16ToCp932Cut(c.text, c.max), c.want) << c.max;
  }
}

// --- the fixture DLLs, built from testdata/src by testdata/build_fixtures.sh --

Bytes ReadFixture(const std::string& name) {
  std::ifstream in(std::string(VRL_CUSTOM_TESTDATA) + "/dll/" + name, std::ios::binary);
  // Does not stop the test: an unreadable file gives empty bytes. For fixtures expected to have no
  // version information this check is what reveals the missing file, since the empty result would
  // match.
  EXPECT_TRUE(in) << name;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// 14 double-byte characters, 28 bytes, so it fits the field uncut. Several trail bytes, such as
// 0x58, lie in the ASCII range.
constexpr const char* kJapaneseComment =
    "\x83\x65\x83\x58\x83\x67\x97\x70\x82\xCC\x83\x4A\x83\x58\x83\x5E\x83\x80\x83\x76\x83\x8D"
    "\x83\x4F\x83\x89\x83\x80";
constexpr const char* kKana39 =  // 39 kana, 78 bytes: the kanji behind them does not fit 79
    "\x82\xA0\x82\xA2\x82\xA4\x82\xA6\x82\xA8\x82\xA9\x82\xAB\x82\xAD\x82\xAF\x82\xB1\x82\xB3"
    "\x82\xB5\x82\xB7\x82\xB9\x82\xBB\x82\xBD\x82\xBF\x82\xC2\x82\xC4\x82\xC6\x82\xC8\x82\xC9"
    "\x82\xCA\x82\xCB\x82\xCC\x82\xCD\x82\xD0\x82\xD3\x82\xD6\x82\xD9\x82\xDC\x82\xDD\x82\xDE"
    "\x82\xDF\x82\xE0\x82\xE2\x82\xE4\x82\xE6\x82\xE7";
// Exactly 79 characters, which fills the field up to the byte kept for the terminator.
constexpr const char* kLong79 =
    "0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij0123456789abcdefghi";

struct FixtureCase {
  const char* file;
  bool has_version_info;
  std::string version;
  std::string comments;
};

const FixtureCase kFixtures[] = {
    {"basic64.dll", true, "2.1.0.3", kJapaneseComment},
    {"basic32.dll", true, "2.1.0.3", kJapaneseComment},
    {"long64.dll", true, "10.20.30.40-bet", kLong79},
    {"long32.dll", true, "10.20.30.40-bet", kLong79},
    {"dbcs64.dll", true, "1.2.3.4-build-", kKana39},
    {"dbcs32.dll", true, "1.2.3.4-build-", kKana39},
    {"partial64.dll", true, "3.0", ""},  // Comments only in the English table
    {"partial32.dll", true, "3.0", ""},
    {"english64.dll", true, "", ""},  // no 000004B0 table
    {"english32.dll", true, "", ""},
    {"strings64.dll", false, "", ""},  // resources, none of them a version
    {"strings32.dll", false, "", ""},
    {"norsrc64.dll", false, "", ""},  // no resources at all
    {"norsrc32.dll", false, "", ""},
};

TEST(PeVersion, FixtureDlls) {
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.file);
    VersionTexts t = ReadVersionTexts(ReadFixture(c.file));
    EXPECT_EQ(t.has_version_info, c.has_version_info);
    EXPECT_EQ(Field(t.product_version, 16), c.version);
    EXPECT_EQ(Field(t.comments, 80), c.comments);
    // Zero-padded behind the text.
    for (size_t i = c.version.size(); i < 16; ++i) EXPECT_EQ(t.product_version[i], 0);
    // For the 78-byte kana text this also covers byte 78, which must not keep half of the
    // character that was cut off.
    for (size_t i = c.comments.size(); i < 80; ++i) EXPECT_EQ(t.comments[i], 0);
  }
}

// Every truncation of a real DLL gives either its texts or none, and every
// single-byte change stays inside the file (the sanitizer build checks that)
// and hands out terminated texts of whole characters.
TEST(PeVersion, DamagedFixtureCopies) {
  for (const char* file : {"basic64.dll", "dbcs32.dll"}) {
    SCOPED_TRACE(file);
    const Bytes good = ReadFixture(file);
    const VersionTexts full = ReadVersionTexts(good);
    ASSERT_TRUE(full.has_version_info);
    // Each step copies and parses the whole prefix, so the time grows with the square of the file
    // size; large fixtures would make this test slow.
    for (size_t n = 0; n < good.size(); ++n) {
      Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
      VersionTexts t = ReadVersionTexts(cut);
      // Compares whole fields, padding included. A cut behind the version data may leave both
      // texts intact, but one text without the other is a failure.
      bool same = std::memcmp(t.product_version, full.product_version, 16) == 0 &&
                  std::memcmp(t.comments, full.comments, 80) == 0;
      bool empty = t.product_version[0] == 0 && t.comments[0] == 0;
      ASSERT_TRUE(same || empty) << "cut at " << n;
    }
    for (size_t i = 0; i < good.size(); ++i) {
      Bytes flipped = good;
      // Inverts all eight bits, so the byte is certain to change whatever its value.
      flipped[i] ^= 0xFF;
      VersionTexts t = ReadVersionTexts(flipped);
      // A zero in the last byte is enough to prove that the field has a terminator, however long
      // its text is.
      ASSERT_EQ(t.product_version[15], 0) << i;
      ASSERT_EQ(t.comments[79], 0) << i;
    }
  }
}

}  // namespace
}  // namespace vrl::custom
