// keshctl's own logic, without a station: text conversion, JSON, tables,
// code explanations, number and hex input, decoding of captured bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <sstream>
#include <thread>

#include "cli/decode.h"
#include "cli/explain.h"
#include "cli/parse.h"
#include "cli/session.h"
#include "cli/station_args.h"
#include "cli/text.h"
#include "wire/bytes.h"

namespace vrl::cli {
namespace {

// " 引数のポインタがNULL " in code page 932, as the library hands it out.
const std::string kDetailCp932 =
    "\x20\x88\xf8\x90\x94\x82\xcc\x83\x7c\x83\x43\x83\x93\x83\x5e\x82\xaa\x4e\x55\x4c\x4c\x20";

// Checks the form of the text: each lead byte must be followed by as many continuation bytes as it
// announces.
bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length. For 0xE5, the first byte of 引, the shift by 4
    // gives 14, so three bytes. A continuation byte in this place, such as 0x95, fits no case and
    // gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A length of 0 must end the loop, since i would no longer advance; the second test stops
    // before reading past the end of a character that is cut off.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      // Continuation bytes have the form 10xxxxxx, so the top two bits are 2.
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

// Text from the library may be damaged, yet it ends up in JSON, so the output has to be valid
// UTF-8 even where the input is not; the flag reports that something was lost.
TEST(Text, Cp932ToUtf8ConvertsAndNeverEmitsInvalidUtf8) {
  bool lossless = false;
  EXPECT_EQ(Cp932ToUtf8(kDetailCp932, &lossless), " 引数のポインタがNULL ");
  EXPECT_TRUE(lossless);
  // A lone lead byte, a lead byte at the end, bytes that are no character.
  for (std::string bad : {std::string("A\x88"), std::string("\x81"), std::string("x\xff\xfdy"),
                          std::string("\x82\x20ok")}) {
    SCOPED_TRACE(Hex(bad));
    std::string out = Cp932ToUtf8(bad, &lossless);
    EXPECT_TRUE(ValidUtf8(out)) << Hex(out);
    EXPECT_FALSE(lossless);
  }
  // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8, and the y after it must survive.
  EXPECT_EQ(Cp932ToUtf8("x\xffy"), "x\xEF\xBF\xBDy");
}

// The locale belongs to the whole process, so the test sets it for each half and leaves "C" behind
// for the tests that follow.
TEST(Text, LocaleConversionFallsBackToQuestionMarks) {
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(Cp932ToLocale("abc"), "abc");
  std::string shown = Cp932ToLocale(kDetailCp932);
  // Characters that the locale can show must be kept even when their neighbours cannot be
  // converted.
  EXPECT_NE(shown.find("NULL"), std::string::npos);
  EXPECT_NE(shown.find('?'), std::string::npos);
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(Cp932ToLocale(kDetailCp932), " 引数のポインタがNULL ");
  // Two characters of two columns each; the count is neither bytes (6) nor characters (2).
  EXPECT_EQ(DisplayWidth("引数"), 4u);
  std::setlocale(LC_ALL, "C");
}

TEST(Text, JsonEscapesControlCharactersAndKeepsOrder) {
  Json j = Json::MakeObject();
  j.Set("b", 1);
  j.Set("a", "q\"uo\\te\n\x01");
  j.Set("n", Json());
  Json arr = Json::MakeArray();
  arr.Push(true);
  // 2 to the power of 32, the first value that no longer fits 32 bits, shows that wide numbers are
  // not cut.
  arr.Push(static_cast<uint64_t>(4294967296ull));
  j.Set("list", arr);
  // The key stays in first place although "a", "n" and "list" were set in between.
  j.Set("b", 2);  // replaces in place
  EXPECT_EQ(j.Dump(), R"({"b":2,"a":"q\"uo\\te\n\u0001","n":null,"list":[true,4294967296]})");
}

TEST(Text, TableAlignsByDisplayWidth) {
  std::setlocale(LC_ALL, "C.UTF-8");
  // The first column is six wide because of TAG.PV. 引数 takes four columns but six bytes, so it
  // needs two blanks of padding plus the gap of two; padding counted in bytes would shift its
  // number to the left. The second flag right-aligns the numbers.
  std::string t =
      FormatTable({"Data", "Read"}, {false, true}, {{"TAG.PV", "5"}, {"引数", "12345"}});
  EXPECT_EQ(t,
            "Data     Read\n"
            "TAG.PV      5\n"
            "引数    12345\n");
  std::setlocale(LC_ALL, "C");
}

TEST(Text, ParseHexAcceptsCommonCaptureForms) {
  EXPECT_EQ(ParseHex("56 21 96 58"), std::string("\x56\x21\x96\x58"));
  EXPECT_EQ(ParseHex("0x56,0x21:96-58\n"), std::string("\x56\x21\x96\x58"));
  EXPECT_EQ(ParseHex("DEADbeef"), std::string("\xde\xad\xbe\xef"));
  // Empty input is a valid, empty result and not a failure.
  EXPECT_EQ(ParseHex(""), std::string());
  EXPECT_FALSE(ParseHex("123"));
  // Three digits are refused with a separator among them just as without one.
  EXPECT_FALSE(ParseHex("1 23"));
  EXPECT_FALSE(ParseHex("zz"));
}

// Covers the ranges one by one. The names with an offset count from 0x20507000: 0x205070b7 is 0xb7
// = 183 above it and 0x2050710b is 0x10b = 267. A code without a name of its own is shown as eight
// hex digits, even where its family is known.
TEST(Explain, ReadsEveryFamily) {
  const struct {
    uint32_t code;
    const char* name;
    const char* family;
    size_t notes;
  } kCases[] = {
      {0, "VRL_SUCCESS", "success", 0},
      {0x20507007, "VRLERR_KESHCTRL_INVALIDANSWER", "library", 0},
      {0x2050700d, "VRLERR_KESHCTRL_FILE", "library", 0},
      {0x20507005, "VRLERR_KESHCTRL_NODEST", "library", 1},  // coincides with access denied
      {0x20000168, "VRLERR_COMMON_INVALIDNUMBER", "common", 0},
      {0x20000101, "0x20000101", "common", 0},
      {0x205070b7, "VRLERR_KESHCTRL_SYSTEM+183", "system", 0},
      {0x2050710b, "VRLERR_KESHCTRL_SYSTEM+267", "system", 0},
      {0x20600001, "0x20600001", "unknown", 0},
      {0xFFFFFFFF, "0xffffffff", "station", 1},
      {0xE5FF, "0x0000e5ff", "station", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    Explanation e = Explain(c.code);
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.family, c.family);
    EXPECT_FALSE(e.meaning.empty());
    EXPECT_EQ(e.notes.size(), c.notes);
  }
  // The offset 183 is read as a Windows error number, and 183 there means that the file already
  // exists.
  EXPECT_NE(Explain(0x205070b7).meaning.find("already exists"), std::string::npos);
  EXPECT_NE(Explain(0x20507005).notes[0].find("access denied"), std::string::npos);
}

// A failing command reads a passed-through value as its own family does, and
// only so: a 2 from a stop is "not running", not a driver's errno nor a
// directory-creation text.
TEST(Explain, TheCommandsFamilyNamesTheStationsResult) {
  // The number in the name is decimal, so 0x5306 appears as 21254. The small numbers mean
  // different things by family, which is why each case passes its own.
  const struct {
    uint32_t code;
    Family family;
    const char* name;
    const char* meaning_part;
  } cases[] = {
      {2, Family::kStartStop, "station result 2", "not running"},
      {1, Family::kStartStop, "station result 1", "running already"},
      {4, Family::kStartStop, "station result 4", "another station"},
      {0x5306, Family::kOffline, "station result 21254", "not in the station's store"},
      {5, Family::kOnline, "station result 5", "not loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Explanation e = Explain(c.code, c.family);
    EXPECT_EQ(e.name, c.name);
    EXPECT_NE(e.meaning.find(c.meaning_part), std::string::npos) << e.meaning;
    // The streamed text is evaluated only if the check fails, so notes[0] is not read from an
    // empty list.
    EXPECT_TRUE(e.notes.empty()) << e.notes[0];
  }
  // Outside its family a library code carries no directory-creation note.
  EXPECT_TRUE(Explain(0x20507005, Family::kOnline).notes.empty());
  EXPECT_FALSE(Explain(0x20507005, Family::kCustom).notes.empty());
  // Every reading for explain.
  EXPECT_GE(Explain(2).notes.size(), 2u);
}

TEST(Explain, WindowsNumbersInLibraryTexts) {
  // The address and the port 20184 in the same text must not be reported as errors.
  EXPECT_EQ(WindowsNumbersIn("CTimeOutSocket.Connect(127.0.0.2, 20184) = 10061"),
            std::vector<std::string>{"10061 (connection refused)"});
  // A number that occurs twice is listed once, in the order of first appearance.
  EXPECT_EQ(WindowsNumbersIn("error 10060; again 10060, then 11001."),
            (std::vector<std::string>{"10060 (connection timed out)", "11001 (host not found)"}));
  // Ports, addresses, counts and hex are no error numbers.
  EXPECT_TRUE(WindowsNumbersIn("127.0.0.2:20184 0x1225 5 files, 12.5 s").empty());
}

TEST(Explain, NamesTheSocketNumbersOfLogLines) {
  const struct {
    uint32_t code;
    const char* meaning;
  } kCases[] = {
      {10061, "connection refused"},  {10060, "connection timed out"}, {10054, "connection reset"},
      {10051, "network unreachable"}, {11001, "host not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    Explanation e = Explain(c.code);
    // ASSERT and not EXPECT, because back() on an empty list is undefined.
    ASSERT_FALSE(e.notes.empty());
    EXPECT_NE(e.notes.back().find(c.meaning), std::string::npos) << e.notes.back();
    EXPECT_NE(e.notes.back().find("Winsock"), std::string::npos);
  }
}

TEST(Explain, ParsesCodesAsUsersWriteThem) {
  EXPECT_EQ(ParseCode("0x20507005"), 0x20507005u);
  EXPECT_EQ(ParseCode("20507005h"), 0x20507005u);
  // The decimal spelling of 0x2050700d: 542142464 for 0x20507000 plus 13.
  EXPECT_EQ(ParseCode("542142477"), 0x2050700du);
  // A negative number is taken as its 32-bit pattern, so -1 is the code with all bits set.
  EXPECT_EQ(ParseCode("-1"), 0xFFFFFFFFu);
  // Blanks around the code are dropped and letter case does not matter.
  EXPECT_EQ(ParseCode(" 0XE5FF "), 0xE5FFu);
  // Needs 33 bits. It is refused, because cutting it to 32 would explain a different code.
  EXPECT_FALSE(ParseCode("0x1FFFFFFFF"));
  EXPECT_FALSE(ParseCode("twelve"));
  EXPECT_FALSE(ParseCode(""));
  EXPECT_FALSE(ParseCode("0x"));
  for (const char* junk : {"-\t5", "\t7", "0x+5", "- 1", "\n-0"}) {
    EXPECT_FALSE(ParseCode(junk)) << junk;  // white space or a sign inside
  }
}

TEST(Parse, SecondsAndStatuses) {
  EXPECT_EQ(ParseSeconds("0.5"), 0.5);
  EXPECT_EQ(ParseSeconds("20"), 20.0);
  // The limit of a week, 7 * 24 * 3600 seconds, is itself allowed; half a second more is not.
  EXPECT_EQ(ParseSeconds("604800"), 604800.0);
  EXPECT_EQ(ParseSeconds(".25"), 0.25);
  // strtod alone would accept several of these, among them "nan", "inf", "0x10" and the leading
  // blank, and "1e400" overflows a double.
  for (const char* junk : {"0", "-1", "604800.5", "1e400", "nan", "inf", "", " 5", "0x10", "5s"}) {
    EXPECT_FALSE(ParseSeconds(junk)) << junk;
  }
  // Statuses are accepted by name, in lower case only, or as a number in the notation of C.
  EXPECT_EQ(ParseStatus("monitoring"), 4u);
  EXPECT_EQ(ParseStatus("0x3"), 3u);
  EXPECT_FALSE(ParseStatus("Monitoring"));
}

// Error-log times as the library writes them, in the machine's zone; a date
// or local time that does not exist stays text (mktime would move it).
TEST(Parse, ErrorLogTimes) {
  // The value is copied because setenv may invalidate the pointer. Later on old only tells whether
  // TZ was set at all.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // tzset makes the C library take up the new value; setting the variable alone is not enough for
  // every time function.
  auto zone = [](const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  };
  zone("UTC0");
  EXPECT_EQ(IsoTime("24/05/01 16:30:00"), "2024-05-01T16:30:00+00:00");
  EXPECT_EQ(IsoTime("  99/12/31 23:59:59 "), "1999-12-31T23:59:59+00:00");
  // Together with the line before, this pins the century of two-digit years: 69 is 2069 and 99 is
  // 1999.
  EXPECT_EQ(IsoTime("69/01/01 00:00:00"), "2069-01-01T00:00:00+00:00");
  EXPECT_EQ(IsoTime("2024/02/29 12:00:00"), "2024-02-29T12:00:00+00:00");
  // 2024 is a leap year but has no 30 February, and 2023 has no 29 February. The rest break the
  // fixed layout: a one-digit month, a sign, a second blank, a letter in the seconds, or a year or
  // time out of range.
  for (const char* junk :
       {"24/02/30 10:00:00", "23/02/29 10:00:00", "24/13/01 00:00:00", "24/05/01 24:00:00",
        "24/05/01 16:60:00", "24/5/1 16:30:00", "+24/05/01 16:30:00", "24/05/01  16:30:00",
        "1899/12/31 00:00:00", "0x8000000f", "", "24/05/01 16:30:0x"}) {
    EXPECT_FALSE(IsoTime(junk)) << junk;
  }
  // In this notation the sign is reversed, so CET-1 is one hour ahead of UTC. Summer time runs
  // from the last Sunday of March to the last Sunday of October.
  zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(IsoTime("24/07/01 12:00:00"), "2024-07-01T12:00:00+02:00");
  EXPECT_FALSE(IsoTime("24/03/31 02:30:00"));  // the clock jumps from 02:00 to 03:00
  // Puts the zone back for the tests that follow; a variable that was not set is removed again and
  // not left empty.
  if (old) {
    zone(saved.c_str());
  } else {
    ::unsetenv("TZ");
    ::tzset();
  }
}

TEST(StationArgs, NumbersAndAddresses) {
  EXPECT_EQ(ParseNumber("0x0105"), 0x105u);
  EXPECT_EQ(ParseNumber("64"), 64u);
  EXPECT_FALSE(ParseNumber("-1"));
  EXPECT_FALSE(ParseNumber("1x"));
  // Digits alone: no white space or sign, even where strtoull would skip it.
  for (const char* junk : {"\t3", "\t-0", " 5", "\n1", "0x-1", "0x 1", "+2", "0x"}) {
    EXPECT_FALSE(ParseNumber(junk)) << junk;
  }
  StationOptions o;
  o.address_text = "0x0105";
  EXPECT_EQ(ResolveAddress(o, ""), 0x0105);
  o.address_text.clear();
  o.domain_text = "2";
  o.number_text = "5";
  // The domain is the high byte and the station number the low byte: 2 and 5 give 0x0205.
  EXPECT_EQ(ResolveAddress(o, ""), 0x0205);
  o.address_text = "0x10000";
  EXPECT_THROW(ResolveAddress(o, ""), UsageError);
}

// All missing options are named in one message, so that the user need not find them one at a time.
// --ip is given and so does not appear in the list.
TEST(StationArgs, MissingAddressPartsAreUsageErrors) {
  StationOptions o;
  o.ip = "127.0.0.1";
  Needs needs{.project = true, .station = true, .ip = true, .numbers = true};
  try {
    ResolveStation(o, needs, "");
    // Reached only if ResolveStation did not throw; without it the test would pass silently.
    FAIL() << "no error";
  } catch (const UsageError& e) {
    EXPECT_NE(e.message.find("--project --station --domain --number"), std::string::npos)
        << e.message;
  }
  o.project = "PJT";
  o.station = "FCS0101";
  o.domain_text = "1";
  // Present but not a number, which is an error just like a missing option.
  o.number_text = "x";
  EXPECT_THROW(ResolveStation(o, needs, ""), UsageError);
  o.number_text = "2";
  Station st = ResolveStation(o, needs, "");
  EXPECT_EQ(st.number, 2u);
  EXPECT_EQ(st.ip, "127.0.0.1");
}

// Selections of several stations: names, globs and ranges, in plant order
// and each once; what they cannot mean is a usage error.
TEST(StationArgs, SelectionsOfSeveralStations) {
  // The order is deliberately not alphabetical: SIM0101 stands between two FCS stations and
  // project ABC comes last, so a result sorted by name would fail. FCS0101 exists in two projects.
  const std::vector<PlantStation> plant = {{"PJT", "FCS0101", "127.0.0.11", 1, 1},
                                           {"PJT", "FCS0102", "127.0.0.12", 1, 2},
                                           {"PJT", "SIM0101", "127.0.0.14", 1, 3},
                                           {"PJT", "FCS0201", "127.0.0.13", 2, 1},
                                           {"ABC", "FCS0101", "127.0.0.21", 3, 1}};
  // Joins the selected stations as "project/name " in the order returned, so one comparison checks
  // choice, order and duplicates.
  auto names = [&](std::vector<std::string> sel, bool all = false) {
    std::string out;
    for (const auto& p : SelectStations(plant, sel, all, "")) out += p.project + "/" + p.name + " ";
    return out;
  };
  EXPECT_EQ(names({"FCS0102"}), "PJT/FCS0102 ");
  EXPECT_EQ(names({"PJT/FCS0101", "FCS0201"}), "PJT/FCS0101 PJT/FCS0201 ");
  EXPECT_EQ(names({"*/FCS0101"}), "PJT/FCS0101 ABC/FCS0101 ");
  // The patterns are given in another order than the plant's, and FCS0201 is matched by two of
  // them, yet it comes once and in its place.
  EXPECT_EQ(names({"FCS02*", "SIM*", "FCS0201"}), "PJT/SIM0101 PJT/FCS0201 ");
  EXPECT_EQ(names({"FCS010[2-9]"}), "PJT/FCS0102 ");
  // A range runs over positions in the plant and not over names, so SIM0101 in the middle is
  // included.
  EXPECT_EQ(names({"FCS0102..FCS0201"}), "PJT/FCS0102 PJT/SIM0101 PJT/FCS0201 ");
  EXPECT_EQ(names({"PJT/FCS0101..PJT/FCS0101"}), "PJT/FCS0101 ");
  EXPECT_EQ(names({}, true), "PJT/FCS0101 PJT/FCS0102 PJT/SIM0101 PJT/FCS0201 ABC/FCS0101 ");
  // In turn: a pattern without a match, a range with its ends reversed, an unknown end, a missing
  // start, a bare name found in two projects, and a range whose start is such a name.
  for (std::vector<std::string> bad : {std::vector<std::string>{"NOPE*"},
                                       {"FCS0201..FCS0102"},
                                       {"FCS0102..NOPE"},
                                       {"..FCS0102"},
                                       {"FCS0101"} /* in two projects */,
                                       {"FCS0101..FCS0201"}}) {
    EXPECT_THROW(SelectStations(plant, bad, false, ""), UsageError) << bad[0];
  }
  StationOptions o;
  o.selection = {"FCS0101"};
  EXPECT_FALSE(o.Many());
  o.selection = {"FCS01*"};
  EXPECT_TRUE(o.Many());
  o.selection = {"A", "B"};
  EXPECT_TRUE(o.Many());
  o.selection.clear();
  o.all = true;
  EXPECT_TRUE(o.Many());
}

// Builds a frame of a 92-byte header followed by the parameter. The parameter's length is written
// at offset 84, so a caller can cut the result afterwards to get a frame that announces more than
// it holds.
std::string MngFrame(uint32_t command, const std::string& param) {
  std::string f(92, '\0');
  auto* p = reinterpret_cast<uint8_t*>(f.data());
  // Little-endian, so the frame begins with the bytes 56 21 96 58.
  PutU32LE(p, 0x58962156u);
  PutText(p + 28, 16, "0.0.0.0");
  PutText(p + 48, 16, "127.70.0.1");
  PutU32LE(p + 68, command);
  PutU32LE(p + 84, static_cast<uint32_t>(param.size()));
  return f + param;
}

// The result points into d.fields and becomes invalid once d is assigned again, as the tests below
// do. Null if there is no such field.
const DecodedField* Field(const Decoded& d, const std::string& name) {
  for (const auto& f : d.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST(Decode, ManagementFrames) {
  std::string param(22, '\0');
  param[0] = 7;
  Decoded d = Decode(MngFrame(0x101, param), "auto");
  EXPECT_EQ(d.kind, "management frame");
  // Stops the test here if the frame was not decoded, since the following lines use the pointer
  // without a check.
  ASSERT_TRUE(Field(d, "u32Command"));
  EXPECT_EQ(Field(d, "u32Command")->value, "0x00000101");
  EXPECT_EQ(Field(d, "szDstAddr")->value, "127.70.0.1");
  EXPECT_EQ(Field(d, "status / dstStatus")->note, "VRLKESHMNG_OFFLD_STATUS");
  EXPECT_TRUE(d.warnings.empty());

  // A status answer: low half status, high half key code.
  std::string word(18, '\0');
  // 18 in the high half and 4 in the low half make 0x00120004; the two checks below expect them as
  // separate fields.
  PutU32LE(reinterpret_cast<uint8_t*>(word.data()), 18u << 16 | 4u);
  d = Decode(MngFrame(0x100, word), "mng");
  EXPECT_EQ(Field(d, "management status")->value, "4");
  EXPECT_EQ(Field(d, "management status")->note, "VRLKESHMNG_MON_STATUS (answer)");
  EXPECT_EQ(Field(d, "key code")->value, "18");

  // Cut short, and announcing more than follows: warnings, no reads beyond.
  std::string cut = MngFrame(0x210, std::string(132, 'A')).substr(0, 150);
  d = Decode(cut, "mng");
  EXPECT_FALSE(d.warnings.empty());
  // 150 - 92 = 58 bytes of the name are left, and no more may be shown.
  EXPECT_EQ(Field(d, "file name")->value.size(), 58u);
  // This field lies behind the cut, so it must be absent and not filled with made-up bytes.
  EXPECT_FALSE(Field(d, "file size"));
}

TEST(Decode, BusMessagesAndReceiveBuffers) {
  std::string m(2060, '\0');
  auto* p = reinterpret_cast<uint8_t*>(m.data());
  PutU32LE(p, 3);
  PutU16LE(p + 0x0C, 0x0205);
  PutU16LE(p + 0x1C, 0x0661);
  PutU16LE(p + 0x1E, 80);
  PutText(p + 0x38, 16, "PJT");
  PutText(p + 0x48, 16, "FCS0205");
  Decoded d = Decode(m, "auto");
  EXPECT_EQ(d.kind, "bus message");
  // 0x0205 is split the same way as in ResolveAddress.
  EXPECT_EQ(Field(d, "dest")->note, "domain 2, station 5");
  EXPECT_EQ(Field(d, "cmdCode")->note, "start station program");
  EXPECT_EQ(Field(d, "station name")->value, "FCS0205");

  // A receive buffer here is the same message with eight bytes in front and eight behind.
  std::string recv(8, '\0');
  recv[0] = 1;
  recv += m + std::string(8, '\0');
  d = Decode(recv, "auto");
  EXPECT_EQ(d.kind, "bus receive buffer");
  // Offsets count from the start of the captured bytes, so the message's first field moves from 0
  // to 8.
  EXPECT_EQ(Field(d, "seqNo")->offset, 8u);

  EXPECT_FALSE(Decode(std::string(10, '\0'), "bus").error.empty());
  EXPECT_FALSE(Decode("ab", "mng").error.empty());
  // Any length of random bytes decodes without reading past the end.
  for (size_t n = 32; n < 200; n += 7) Decode(std::string(n, '\x68'), "bus");
}

// Standard error of this process into a file while it lives.
class CaptureStderr {
 public:
  // Redirects file descriptor 2 itself, so it also catches text written by other threads or past
  // the stdio buffer.
  CaptureStderr()
      : path_(std::filesystem::temp_directory_path() /
              ("keshctl-err-" + std::to_string(getpid()))) {
    // Text still in the buffer belongs to the old target; without the flush it would land in the
    // file.
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    // Descriptor 2 keeps the file open from here on, so this one is no longer needed.
    close(fd);
  }
  ~CaptureStderr() {
    Restore();
    std::filesystem::remove(path_);
  }
  // Ends the capture, and later output goes to the real standard error again. The tests with a
  // progress line close their Session first, so that its last output is in the file.
  std::string Text() {
    Restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void Restore() {
    // Both Text and the destructor come here; the second call must not use the descriptor closed
    // by the first.
    if (saved_ < 0) return;
    // Must precede dup2, or buffered text would miss the file and show up on the real standard
    // error.
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  // The copy of the original descriptor; -1 means that nothing is redirected.
  int saved_ = -1;
};

TEST(Session, TransferProgressFollowsTheReadOffsetOfTheWatchedFile) {
  auto dir = std::filesystem::temp_directory_path() / ("keshctl-prog-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "SFDATA.L";
  { std::ofstream(file) << std::string(100000, 'x'); }
  GlobalOptions opts;
  // Standard error is a file here and no terminal, so progress lines have to be forced.
  opts.progress_always = true;
  CaptureStderr err;
  uint32_t rc;
  {
    Session s(opts);
    // Stands in for an export that reads the file front to back, slowly.
    rc = s.Call("VRLKESHSendDB", Progress::Transfer({dir.string()}), [&] {
      int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      char buf[25000];
      // Four reads of 25000 bytes cover the 100000 bytes of the file. The pauses add up to 600 ms,
      // which gives the progress display time to see the offset move.
      for (int i = 0; i < 4; ++i) {
        if (read(fd, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) return 1u;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      }
      close(fd);
      // A failure code, to show that Call hands the export's result through unchanged. It is
      // unsigned like the 1u above because the lambda's return type is deduced and both must
      // agree.
      return 0x2050700du;
    });
  }
  std::string text = err.Text();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0x2050700du);
  EXPECT_NE(text.find("sending SFDATA.L: "), std::string::npos) << text;
  // 100000 / 1024 = 97.66, shown with one decimal.
  EXPECT_NE(text.find(" of 97.7 KiB"), std::string::npos) << text;
  EXPECT_NE(text.find("/s"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\033[K"), std::string::npos);  // the line is cleared at the end
}

TEST(Session, AWaitShowsTheLibrarysBound) {
  GlobalOptions opts;
  opts.progress_always = true;
  CaptureStderr err;
  {
    Session s(opts);
    s.Call("VRLStartKESH", Progress::BusWait("the station's answer on the bus"), [] {
      // Long enough for a line to appear but under a second, so the elapsed time still reads 0 s.
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      return 0u;
    });
  }
  EXPECT_NE(err.Text().find("waiting for the station's answer on the bus: 0 s of 45 s"),
            std::string::npos);
}

TEST(Session, NoProgressWhenStandardErrorIsNoTerminal) {
  // Default options, so nothing forces progress, and the capture file is no terminal. The call
  // still takes 700 ms, so the silence is not just the effect of a quick return.
  GlobalOptions opts;
  CaptureStderr err;
  {
    Session s(opts);
    s.Call("VRLStartKESH", Progress::BusWait("the station's answer on the bus"), [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      return 0u;
    });
  }
  EXPECT_EQ(err.Text(), "");
}

TEST(Session, CapturesWhatTheExportPrintsAndKeepsOwnOutputApart) {
  GlobalOptions opts;
  Session s(opts);
  uint32_t rc = s.Call("VRLOpenKeshInf", Progress::None(), [] {
    // Stands in for an export that prints to standard output by itself; the text must end up in
    // last_printed.
    std::printf("driver read error %d\n", 5);
    return 5u;
  });
  EXPECT_EQ(rc, 5u);
  EXPECT_EQ(s.last_printed(), "driver read error 5\n");
  // A call that prints nothing has to clear the text of the call before it.
  rc = s.Call("VRLCloseKeshInf", Progress::None(), [] { return 0u; });
  EXPECT_EQ(s.last_printed(), "");
}

TEST(SessionDeathTest, DeadlineEndsTheProcessWithExit3) {
  // In this style the child process runs the test binary anew instead of carrying on after a plain
  // fork, which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        GlobalOptions opts;
        opts.deadline_s = 0.2;
        Session s(opts);
        s.Call("VRLGetKESHMngStatus", Progress::None(), [] {
          // Far longer than the deadline, so the exit can only come from the deadline and not from
          // the call returning.
          std::this_thread::sleep_for(std::chrono::seconds(5));
          return 0u;
        });
      },
      testing::ExitedWithCode(3), "deadline of 0.2 s passed while VRLGetKESHMngStatus");
}

}  // namespace
}  // namespace vrl::cli
