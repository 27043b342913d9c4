/*
 * Checks two code-to-text tables, error details and function names, and the lookup class behind
 * them. Expected error texts are written here in UTF-8 and converted to code page 932 at run time,
 * so that each lookup result can be compared byte by byte. The function names are checked mainly
 * by shape: entries are grouped by the top four bits of their code, and each group must be one
 * unbroken run. The last two tests cover sorting, which happens at a table's first lookup and
 * stays in effect for the whole process in the two shared tables.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bus/code_text_table.h"
#include "bus/error_details.h"
#include "bus/uca_function_names.h"

namespace vrl::bus {
namespace {

// Converts UTF-8 to code page 932 with the C library's converter.
std::string ToCp932(const std::string& utf8) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // A kanji or kana takes three bytes in UTF-8 and two in CP932, and ASCII one in both, so this
  // buffer is larger than the result can be.
  std::string in = utf8, out(utf8.size() * 2 + 8, '\0');
  char* src = in.data();
  char* dst = out.data();
  size_t in_left = in.size(), out_left = out.size();
  size_t rc = iconv(cd, &src, &in_left, &dst, &out_left);
  iconv_close(cd);
  EXPECT_NE(rc, static_cast<size_t>(-1)) << utf8;
  // iconv lowers out_left by the bytes it writes, so the difference is the converted length and
  // the padding zeros are cut off.
  out.resize(out.size() - out_left);
  return out;
}

// The texts as the station's documentation gives them.
const struct {
  uint16_t code;
  // The u8 prefix fixes these bytes as UTF-8 whatever the compiler's execution character set is,
  // which ToCp932 relies on.
  const char8_t* text;
} kDetailTexts[] = {
    {0xE501, u8" 処理なし "},
    {0xE502, u8" 処理続行不能 "},
    {0xE503, u8" プログラム名称未設定 "},
    {0xE504, u8" 関数がない "},
    {0xE505, u8" プログラム未ロード "},
    {0xE506, u8" 例外発生 "},
    {0xE507, u8" 実行時間異常 "},
    {0xE511, u8" 結合未定義 "},
    {0xE512, u8" 端子間結合 "},
    {0xE513, u8" 結合先がオンラインメンテナンス中 "},
    {0xE514, u8" 結合先機能ブロックのブロックモードがO/S "},
    {0xE515, u8" 切り替えスイッチがオープン "},
    {0xE516, u8" 入力オープン(上限)  "},
    {0xE517, u8" 入力オープン(下限)またはPI/O機器異常 "},
    {0xE518, u8" 出力オープン，PI/O機器異常 "},
    {0xE519, u8" 出力異常 "},
    {0xE51A, u8" 結合先データのデータステータスがBAD "},
    {0xE51B, u8" 端子番号が違う "},
    {0xE51D, u8" データが範囲外 "},
    {0xE51F, u8" データアクセスエラー "},
    {0xE521, u8" 文字列データでない "},
    {0xE522, u8" データ型が正しくない "},
    {0xE523, u8" 引数が正しくない "},
    {0xE524, u8" BDSET- Lでのステーション間結合未定義 "},
    {0xE525, u8" データベースタイプが正しくない "},
    {0xE531, u8" データが範囲外 "},
    {0xE533, u8" データが無効 "},
    {0xE534, u8" データ番号/データ数が正しくない "},
    {0xE541, u8" スケール上限値/下限値が正しくない "},
    {0xE551, u8" メッセージのタイプが違う "},
    {0xE553, u8" 文字コード変換失敗 "},
    {0xE561, u8" PID演算計算中に浮動小数演算で例外発生 "},
    {0xE562, u8" 制御周期時間が異常 "},
    {0xE563, u8" ギャップゲイン計算中に浮動小数演算で例外発生 "},
    {0xE564, u8" 偏差二乗ゲイン計算中に浮動小数演算で例外発生 "},
    {0xE565, u8" リセットリミット計算で積分時間が異常 "},
    {0xE566, u8" PID制御計算で積分時間が異常 "},
    {0xE571, u8" オーバーフロー発生(温圧補正関数)  "},
    {0xE572, u8" ルートの中が負(温圧補正関数)  "},
    {0xE573, u8" ゼロ割発生(温圧補正関数)  "},
    {0xE581, u8" モード設定禁止状態 "},
    {0xE582, u8" ブロックモードが不正 "},
    {0xE591, u8" 機能ブロック初期化処理で使用できない関数を呼び出した "},
    {0xE592, u8" 機能ブロック終了処理で使用できない関数を呼び出した "},
    {0xE593, u8" 機能ブロック定周期処理で使用できない関数を呼び出した "},
    {0xE594, u8" 機能ブロックワンショット処理で使用できない関数を呼び出した "},
    {0xE595, u8" 機能ブロックデータ設定特殊処理で使用できない関数を呼び出した "},
    {0xE5F2, u8" 正しくないモードを指定した "},
    {0xE5F3, u8" 正しくないアラームステータスを指定した "},
    {0xE5F4, u8" 誤ったオプションを指定 "},
    {0xE5F5, u8" 正しくないブロック型を指定した "},
    {0xE5F6, u8" 正しくない番号を指定した "},
    {0xE5F7, u8" 引数のポインタがNULL "},
    {0xE5F8, u8" 引数の浮動小数データが非数(Not a Number)である "},
    {0xE5F9, u8" 引数の浮動小数データが無限大である "},
    {0xE5FB, u8" 演算処理実行ブロックモードの指定に誤り "},
    {0xE5FC, u8" コンフィギュレーションエラー "},
    {0xE5FF, u8" 引数のブロックコンテキストが異常 "},
};

TEST(ErrorDetails, EveryTextIsTheCp932FormOfItsReading) {
  ASSERT_EQ(std::size(kDetailTexts), 58u);
  // With 58 distinct codes listed above and each one found below, an equal table size means the
  // table holds no further entries.
  EXPECT_EQ(ErrorDetailTable().size(), 58u);
  for (const auto& d : kDetailTexts) {
    SCOPED_TRACE(d.code);
    const char* got = FindErrorDetail(d.code);
    // This has to be an ASSERT, because building a std::string from a null pointer below would be
    // undefined behaviour.
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), ToCp932(reinterpret_cast<const char*>(d.text)));
  }
  // 0xE5F7 byte for byte, independent of the converter.
  EXPECT_STREQ(FindErrorDetail(0xE5F7),
               " \x88\xF8\x90\x94\x82\xCC\x83\x7C\x83\x43\x83\x93\x83\x5E\x82\xAA"
               "NULL ");
}

TEST(ErrorDetails, CodesOutsideTheTableGiveNothing) {
  // The codes probe just below the first entry (0xE500), just above the last (0xE600), holes
  // inside the table such as 0xE508 and 0xE51C, and both ends of the 16-bit range.
  for (uint16_t code : {0x0000, 0xE500, 0xE508, 0xE51C, 0xE5FA, 0xE5FE, 0xE600, 0xFFFF}) {
    EXPECT_EQ(FindErrorDetail(code), nullptr) << code;
  }
}

TEST(UcaFunctionNames, GroupsRunWithoutGapsFromTheirBase) {
  const std::map<uint32_t, uint32_t> kGroupCounts = {
      {0x1000, 22}, {0x2000, 21}, {0x3000, 9},  {0x4000, 7},  {0x5000, 14}, {0x6000, 69},
      {0x7000, 51}, {0x8000, 13}, {0x9000, 23}, {0xA000, 16}, {0xF000, 1}};
  CodeTextTable& table = UcaFunctionNameTable();
  // The eleven group counts add up to 246; the 21 entries with code 0 make it 267.
  ASSERT_EQ(table.size(), 267u);
  std::map<uint32_t, std::set<uint32_t>> codes_by_group;
  std::set<std::string> names;
  int zero_codes = 0;
  std::vector<std::string> starred;
  for (const CodeText& e : table.entries()) {
    // Names must differ across the whole table, the entries with code 0 included, so this comes
    // before those are skipped.
    EXPECT_TRUE(names.insert(e.text).second) << "duplicate name " << e.text;
    if (e.code == 0) {
      ++zero_codes;
      continue;
    }
    // The mask keeps the group base: 0x1015 goes into group 0x1000.
    codes_by_group[e.code & 0xF000].insert(e.code);
    if (std::strncmp(e.text, "* ", 2) == 0) starred.push_back(e.text);
  }
  EXPECT_EQ(zero_codes, 21);
  std::sort(starred.begin(), starred.end());
  EXPECT_EQ(starred, (std::vector<std::string>{"* UcaMeasTrk", "* UcaMesgSendOptMessage",
                                               "* UcaRWMakePvCpv", "* UcaTextConvertCoding"}));
  // The loop below visits the expected groups, so an unexpected extra group would show up only in
  // this comparison.
  ASSERT_EQ(codes_by_group.size(), kGroupCounts.size());
  for (const auto& [base, count] : kGroupCounts) {
    SCOPED_TRACE(base);
    const std::set<uint32_t>& codes = codes_by_group[base];
    ASSERT_EQ(codes.size(), count);
    // With the size already checked, first and last code settle the rest: 22 codes from 0x1000 to
    // 0x1015 leave no room for a gap, and 0x1016 must find nothing.
    EXPECT_EQ(*codes.begin(), base);
    EXPECT_EQ(*codes.rbegin(), base + count - 1);  // a set of `count` codes: no gaps
    EXPECT_EQ(FindUcaFunctionName(static_cast<uint16_t>(base + count)), nullptr);
  }
}

TEST(UcaFunctionNames, KnownCodes) {
  const struct {
    uint16_t code;
    const char* name;
  } kCases[] = {{0x1000, "UcaModeSet"},
                {0x1015, "UcaDstsClearCnd"},
                {0x2007, "UcaRWSetCpv"},
                {0x2014, "UcaRWCheckOutputCondition"},
                {0x500D, "* UcaMeasTrk"},
                {0x6044, "UcaDataGetEachSn"},
                {0x7032, "UcaDataStoreEachSn"},
                {0x8004, "* UcaMesgSendOptMessage"},
                {0x800C, "* UcaTextConvertCoding"},
                {0x9004, "UcaCtrlFuncInit"},
                {0x9016, "UcaCtrlHandler"},
                {0xA00F, "UcaCalcAstm4"},
                {0xF000, "* UcaRWMakePvCpv"}};
  for (const auto& c : kCases) EXPECT_STREQ(FindUcaFunctionName(c.code), c.name) << c.code;
  // The table does hold entries with code 0, yet looking up 0 must not return one of them.
  EXPECT_EQ(FindUcaFunctionName(0), nullptr);
  EXPECT_EQ(FindUcaFunctionName(0xB000), nullptr);
  EXPECT_EQ(FindUcaFunctionName(0xF001), nullptr);
}

TEST(CodeTextTable, SortsOnceAtFirstUseThenBisects) {
  // Entries in descending order with zero-code entries between them: a
  // search without sorting would miss most of them.
  std::vector<CodeText> entries;
  // 0xFF is 255, a multiple of 3, so the steps run from 0xE5FF down to exactly 0xE500 and give 86
  // coded entries.
  for (uint32_t code = 0xE5FF; code >= 0xE500; code -= 3) {
    CodeText e{};
    e.code = code;
    std::snprintf(e.text, sizeof e.text, "t%04x", code);
    entries.push_back(e);
    entries.push_back(CodeText{0, "none"});
  }
  CodeTextTable table(entries);
  EXPECT_FALSE(table.sorted());
  EXPECT_STREQ(table.Find(0xE5FF), "te5ff");
  EXPECT_TRUE(table.sorted());
  // The caller's own vector comes out sorted, so the table works on that storage and not on a
  // copy; the vector must outlive it.
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                             [](const CodeText& a, const CodeText& b) { return a.code < b.code; }));
  for (uint32_t code = 0xE500; code <= 0xE5FF; ++code) {
    const char* got = table.Find(static_cast<uint16_t>(code));
    // Codes a multiple of 3 below 0xE5FF were entered: 0xE5FC is found, 0xE5FE is not.
    if ((0xE5FF - code) % 3 == 0) {
      ASSERT_NE(got, nullptr) << code;
      // The text after the leading t is the code in hex, which proves that the entry found is the
      // right one and not a neighbour.
      EXPECT_EQ(std::strtoul(got + 1, nullptr, 16), code);
    } else {
      EXPECT_EQ(got, nullptr) << code;
    }
  }
  EXPECT_EQ(table.Find(0), nullptr);
}

TEST(CodeTextTable, EachProcessWideTableIsSortedAtItsOwnFirstUse) {
  // Earlier tests in the same process may already have sorted both tables, so their flags are
  // cleared first.
  UcaFunctionNameTable().ClearSortedForTesting();
  ErrorDetailTable().ClearSortedForTesting();
  EXPECT_NE(FindErrorDetail(0xE501), nullptr);
  EXPECT_TRUE(ErrorDetailTable().sorted());
  // This must stand before the name lookup below, which sorts the second table.
  EXPECT_FALSE(UcaFunctionNameTable().sorted());
  EXPECT_NE(FindUcaFunctionName(0x1000), nullptr);
  EXPECT_TRUE(UcaFunctionNameTable().sorted());
}

}  // namespace
}  // namespace vrl::bus
