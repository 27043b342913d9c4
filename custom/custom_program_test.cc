/*
 * Tests the lookup of a program's built DLL, the reading of its version texts, size and time, the
 * copying of a development folder into a project, and the making of folders. The tests lay out
 * small trees in a temporary folder, run the code on them and compare return codes, output buffers
 * and the files left behind. Calls written with a leading :: go through the C-style entry points,
 * while the overloads that take a FakePlatform let a test inject an error, count operations and
 * check that no handle stays open. Failures must be armed on the FakePlatform before the call they
 * are meant to hit, and its counts add up over its lifetime.
 */
#include "custom/custom_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "VRLKESHCtrl.h"
#include "testing/fake_platform.h"

namespace vrl::custom {
namespace {

namespace fs = std::filesystem;
using Op = FakePlatform::Op;

// VRL_CUSTOM_TESTDATA must expand to the test data folder without a trailing separator, since
// "/dll/" is appended as it stands.
std::string Fixture(const std::string& name) {
  return std::string(VRL_CUSTOM_TESTDATA) + "/dll/" + name;
}

// Parents are made first because copy_file does not create them. Overwriting lets a test put a
// fixture over a file that is already there.
void CopyFixture(const TempDir& t, const std::string& name, const std::string& to) {
  fs::create_directories(fs::path(t.Path(to)).parent_path());
  fs::copy_file(Fixture(name), t.Path(to), fs::copy_options::overwrite_existing);
}

// The file's last-write time as a Windows file time, set to a known instant.
uint64_t SetWriteTime(const std::string& path, int64_t unix_seconds, long nanoseconds) {
  // Access and modification time get the same instant, which is why FindDataAsWindowsFillsIt can
  // compare the last access time with the returned value too.
  struct timespec times[2] = {{static_cast<time_t>(unix_seconds), nanoseconds},
                              {static_cast<time_t>(unix_seconds), nanoseconds}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // Windows counts 100 ns ticks from 1601, so the constant shifts the Unix epoch of 1970.
  // Nanoseconds are cut, not rounded: 123456789 ns adds 1234567 ticks and the last 89 ns are lost,
  // so an expected value holds just what a file time can hold.
  return 116444736000000000ull + static_cast<uint64_t>(unix_seconds) * 10000000ull +
         static_cast<uint64_t>(nanoseconds / 100);
}

uint64_t Ticks(const VRLFileTime& t) {
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
}

// --- CheckCustomProg -------------------------------------------------------

TEST(CheckCustomProg, DllPathRule) {
  TempDir t;
  t.Write("prog/Release/Prog.dll", "built");
  t.Write("cased/release/PROG.DLL", "built");
  t.Write("names/Release/ABCDEFGHIJKLMNOP.dll", "16");
  // The 17-character DLL really exists, so its row can fail on the length limit alone and not
  // because the file is missing.
  t.Write("names/Release/ABCDEFGHIJKLMNOPQ.dll", "17");
  t.MakeDir("folderdll/Release/Prog.dll");
  t.MakeDir("pipe/Release");
  ASSERT_EQ(::mkfifo(t.Path("pipe/Release/Prog.dll").c_str(), 0644), 0);
  // The folder comes to at least 250 bytes, and "/Release/Prog.dll" adds 17, so the DLL path
  // passes 259. It is never created: the row expects the length error, not "not found". The
  // temporary path must be shorter than 250 bytes or the subtraction wraps.
  const std::string long_folder = t.Path(std::string(250 - t.path().size(), 'x'));
  const struct {
    const char* name;
    std::string folder;
    const char* program;
    uint32_t want;
    std::string want_path;
  } kCases[] = {
      {"folder without separator", t.Path("prog"), "Prog", 0, t.Path("prog/Release/Prog.dll")},
      {"folder with separator", t.Path("prog/"), "Prog", 0, t.Path("prog/Release/Prog.dll")},
      {"letter case as Windows finds it", t.Path("cased"), "Prog", 0,
       t.Path("cased/release/PROG.DLL")},
      {"16 characters", t.Path("names"), "ABCDEFGHIJKLMNOP", 0,
       t.Path("names/Release/ABCDEFGHIJKLMNOP.dll")},
      {"17 characters", t.Path("names"), "ABCDEFGHIJKLMNOPQ", VRLERR_KESHCTRL_NAMETOOLONG, ""},
      {"DLL missing", t.Path("prog"), "Other", VRLERR_KESHCTRL_NOTFOUND, ""},
      {"folder missing", t.Path("none"), "Prog", VRLERR_KESHCTRL_NOTFOUND, ""},
      {"a folder in the DLL's place", t.Path("folderdll"), "Prog", VRLERR_KESHCTRL_NOTFOUND, ""},
      {"a pipe in the DLL's place", t.Path("pipe"), "Prog", VRLERR_KESHCTRL_NOTFOUND, ""},
      {"name with a separator", t.Path("prog"), "../Prog", VRLERR_COMMON_INVALIDPARAM, ""},
      {"name ..", t.Path("prog"), "..", VRLERR_COMMON_INVALIDPARAM, ""},
      {"empty name", t.Path("prog"), "", VRLERR_COMMON_INVALIDPARAM, ""},
      {"DLL path over 259 bytes", long_folder, "Prog", VRLERR_KESHCTRL_NAMETOOLONG, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    char path[260];
    // The fill makes an untouched buffer distinguishable from one that was set to an empty string.
    std::memset(path, 'X', sizeof path);
    VRLFindData find;
    EXPECT_EQ(::CheckCustomProg(c.folder.c_str(), c.program, path, &find), c.want);
    if (c.want == 0) {
      EXPECT_EQ(std::string(path), c.want_path);
      // The name reported is the one on disk: asking for "Prog" in the "cased" folder must give
      // "PROG.DLL".
      EXPECT_EQ(std::string(find.cFileName), fs::path(c.want_path).filename().string());
    } else {
      EXPECT_EQ(path[0], 'X');  // the output is written on success only
    }
  }
  EXPECT_EQ(::CheckCustomProg(nullptr, "Prog", nullptr, nullptr), VRLERR_COMMON_INVALIDPARAM);
}

TEST(CheckCustomProg, FindDataAsWindowsFillsIt) {
  TempDir t;
  t.Write("p/Release/Prog.dll", std::string(12345, 'd'), 0444);
  const uint64_t write_time = SetWriteTime(t.Path("p/Release/Prog.dll"), 1577934245, 123456789);
  FakePlatform host;
  std::string path;
  VRLFindData find;
  // With every byte preset to 0xAB, the zeros expected below in the size, reserved and name fields
  // can only come from the call.
  std::memset(&find, 0xAB, sizeof find);
  ASSERT_EQ(CheckCustomProg(host, t.Path("p"), "Prog", &path, &find), 0u);
  // 0x20 for archive plus 0x01 for read-only, which follows from the 0444 mode the file was
  // written with.
  EXPECT_EQ(find.dwFileAttributes, 0x21u);  // archive, read-only
  EXPECT_EQ(find.nFileSizeHigh, 0u);
  EXPECT_EQ(find.nFileSizeLow, 12345u);
  EXPECT_EQ(Ticks(find.ftLastWriteTime), write_time);
  EXPECT_EQ(find.ftLastWriteTime.dwLowDateTime, static_cast<uint32_t>(write_time));
  EXPECT_NE(Ticks(find.ftCreationTime), 0u);
  EXPECT_EQ(find.dwReserved0, 0u);
  EXPECT_EQ(find.dwReserved1, 0u);
  EXPECT_EQ(std::string(find.cFileName), "Prog.dll");
  // The last byte was 0xAB before the call, so this shows that the name field is cleared to its
  // end and not just terminated after "Prog.dll".
  EXPECT_EQ(find.cFileName[sizeof find.cFileName - 1], 0);
  EXPECT_EQ(find.cAlternateFileName[0], 0);
  EXPECT_EQ(Ticks(find.ftLastAccessTime), write_time);  // set to the same instant
  EXPECT_EQ(host.OpenHandles(), 0u);

  // A writable DLL whose name begins with a dot: archive and hidden.
  t.Write("h/Release/.hid.dll", "x");
  ASSERT_EQ(CheckCustomProg(host, t.Path("h"), ".hid", &path, &find), 0u);
  // 0x20 for archive plus 0x02 for hidden. The file is writable, so 0x01 is absent.
  EXPECT_EQ(find.dwFileAttributes, 0x22u);

  // The size in its two halves, high then low (a sparse file: nothing is
  // written). The info export hands out the low half alone.
  t.MakeDir("big/Release");
  const std::string big = t.Path("big/Release/Prog.dll");
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // A size of 2^32 + 7 splits into a high half of 1 and a low half of 7. Any smaller file would
    // leave the high half at zero and prove nothing about it.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>((uint64_t{1} << 32) + 7)), 0);
    ::close(fd);
  }
  ASSERT_EQ(CheckCustomProg(host, t.Path("big"), "Prog", &path, &find), 0u);
  EXPECT_EQ(find.nFileSizeHigh, 1u);
  EXPECT_EQ(find.nFileSizeLow, 7u);
  char version[16], comment[80];
  uint32_t size = 0;
  VRLFileTime time{};
  EXPECT_EQ(GetCustomInfo(host, t.Path("big"), "Prog", version, comment, &size, &time), 0u);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(version[0], 0);
  EXPECT_EQ(host.OpenHandles(), 0u);
}

// --- VRLKESHGetCustomInfo --------------------------------------------------

struct Info {
  // Result of one export call. The raw buffers are kept beside the strings because the strings
  // stop at the first zero, and the padding behind it has to be checked as well.
  uint32_t rc;
  std::string version, comment;
  char raw_version[16], raw_comment[80];
  uint32_t size;
  uint64_t time;
};

// Calls the export with both text buffers filled with 'X', so bytes it leaves unwritten show up in
// the raw copies. The first two arguments are null in these tests and must be accepted as such.
Info GetInfo(const std::string& folder, const char* name) {
  Info info;
  std::memset(info.raw_version, 'X', 16);
  std::memset(info.raw_comment, 'X', 80);
  VRLFileTime time{0, 0};
  info.size = 0;
  info.rc = ::VRLKESHGetCustomInfo(nullptr, nullptr, folder.c_str(), name, info.raw_version,
                                   info.raw_comment, &info.size, &time);
  // strnlen bounds the scan to the field, so a buffer that came back without a terminator is not
  // read past its end.
  info.version.assign(info.raw_version, ::strnlen(info.raw_version, 16));
  info.comment.assign(info.raw_comment, ::strnlen(info.raw_comment, 80));
  info.time = Ticks(time);
  return info;
}

void ExpectZeroPadded(const Info& info) {
  for (size_t i = info.version.size(); i < 16; ++i) EXPECT_EQ(info.raw_version[i], 0) << i;
  for (size_t i = info.comment.size(); i < 80; ++i) EXPECT_EQ(info.raw_comment[i], 0) << i;
}

TEST(GetCustomInfo, VersionTextsSizeAndTime) {
  // The expected comment of basic32.dll is 28 bytes of code page 932, 14 two-byte characters, not
  // UTF-8. The texts of long64.dll are 15 and 79 bytes, the most that fits in fields of 16 and 80
  // with a terminator.
  const struct {
    const char* fixture;
    std::string version, comment;
  } kCases[] = {
      {"basic32.dll", "2.1.0.3",
       "\x83\x65\x83\x58\x83\x67\x97\x70\x82\xCC\x83\x4A\x83\x58\x83\x5E\x83\x80\x83\x76\x83\x8D"
       "\x83\x4F\x83\x89\x83\x80"},
      {"long64.dll", "10.20.30.40-bet",
       "0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij0123456789abcdefghi"},
      {"norsrc64.dll", "", ""},  // no version resource: no error, size and time all the same
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fixture);
    TempDir t;
    CopyFixture(t, c.fixture, "p/Release/Prog.dll");
    // 500 ns is 5 ticks, so the comparison below would catch a time rounded to microseconds or
    // seconds.
    const uint64_t time = SetWriteTime(t.Path("p/Release/Prog.dll"), 1700000000, 500);
    Info info = GetInfo(t.Path("p"), "Prog");
    EXPECT_EQ(info.rc, 0u);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.comment, c.comment);
    ExpectZeroPadded(info);
    EXPECT_EQ(info.size, fs::file_size(Fixture(c.fixture)));
    EXPECT_EQ(info.time, time);
  }
}

TEST(GetCustomInfo, DamagedOrUnreadableDllGivesEmptyTexts) {
  TempDir t;
  CopyFixture(t, "basic64.dll", "sig/Release/Prog.dll");
  {  // "PE\0\0" overwritten
    std::fstream f(t.Path("sig/Release/Prog.dll"), std::ios::in | std::ios::out | std::ios::binary);
    // The four bytes at 0x3C give the offset of the PE signature. The seek below uses the lower
    // two, so the fixture's signature must lie within the first 64 KiB.
    f.seekg(0x3C);
    uint8_t lfanew[4];
    f.read(reinterpret_cast<char*>(lfanew), 4);
    f.seekp(lfanew[0] | (lfanew[1] << 8));
    // Replacing "PE" makes the signature comparison in Image::Parse fail, while the DOS header
    // before it stays valid.
    f.write("XX", 2);
  }
  CopyFixture(t, "basic64.dll", "root/Release/Prog.dll");
  {  // the version root's length made larger than the resource
    std::string bytes = t.Read("root/Release/Prog.dll");
    // The key is 15 UTF-16 units, low byte first. The explicit length of 30 is needed because the
    // literal contains zero bytes and would otherwise end after the "V".
    const std::string key("V\0S\0_\0V\0E\0R\0S\0I\0O\0N\0_\0I\0N\0F\0O\0", 30);
    size_t at = bytes.find(key);
    ASSERT_NE(at, std::string::npos);
    // The key starts 6 bytes into its node, so these two bytes are the node's length. At 0xFFFF it
    // exceeds the resource, ReadNode refuses the root, and no text is looked up.
    bytes[at - 6] = '\xFF';
    bytes[at - 5] = '\xFF';
    t.Write("root/Release/Prog.dll", bytes);
  }
  // Larger than the reader takes in (sparse: nothing is written).
  t.MakeDir("huge/Release");
  {
    int fd = ::open(t.Path("huge/Release/Prog.dll").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxVersionFileBytes + 1)), 0);
    ::close(fd);
  }
  for (const char* folder : {"sig", "root", "huge"}) {
    SCOPED_TRACE(folder);
    Info info = GetInfo(t.Path(folder), "Prog");
    EXPECT_EQ(info.rc, 0u);
    EXPECT_EQ(info.version, "");
    EXPECT_EQ(info.comment, "");
    ExpectZeroPadded(info);
    // The export hands out the low 32 bits of the size, hence the cast. Damaged contents must not
    // affect it, as it comes from the lookup and not from parsing.
    EXPECT_EQ(info.size, static_cast<uint32_t>(
                             fs::file_size(t.Path(std::string(folder) + "/Release/Prog.dll"))));
  }

  // A read that fails: no version information either, and nothing left open.
  FakePlatform host;
  CopyFixture(t, "basic64.dll", "ok/Release/Prog.dll");
  char version[16], comment[80];
  uint32_t size = 0;
  VRLFileTime time{};
  // Arms a single failure, so the second GetCustomInfo call below reads the same file normally.
  host.FailNext(Op::kRead, kErrorGenFailure);
  EXPECT_EQ(GetCustomInfo(host, t.Path("ok"), "Prog", version, comment, &size, &time), 0u);
  EXPECT_EQ(version[0], 0);
  EXPECT_EQ(comment[0], 0);
  EXPECT_EQ(size, fs::file_size(Fixture("basic64.dll")));
  EXPECT_EQ(host.OpenHandles(), 0u);
  // And the same file read whole.
  EXPECT_EQ(GetCustomInfo(host, t.Path("ok"), "Prog", version, comment, &size, &time), 0u);
  EXPECT_STREQ(version, "2.1.0.3");
  EXPECT_EQ(host.OpenHandles(), 0u);
}

// Unlike CheckCustomProg, which leaves its path buffer alone on failure, this export clears both
// texts, so a caller that ignores the return code still finds valid empty strings.
TEST(GetCustomInfo, FailuresOfTheLookupComeBackWithEmptyTexts) {
  Info info = GetInfo("/nonexistent-folder", "Prog");
  EXPECT_EQ(info.rc, VRLERR_KESHCTRL_NOTFOUND);
  ExpectZeroPadded(info);
  // Both the folder and the name are bad here. The length error must win, which means the name is
  // checked before the file system is asked.
  info = GetInfo("/nonexistent-folder", "ABCDEFGHIJKLMNOPQ");
  EXPECT_EQ(info.rc, VRLERR_KESHCTRL_NAMETOOLONG);
  ExpectZeroPadded(info);
  char v[16], c[80];
  EXPECT_EQ(::VRLKESHGetCustomInfo(nullptr, nullptr, "/x", "Prog", v, c, nullptr, nullptr),
            VRLERR_COMMON_INVALIDPARAM);
}

// --- installation ------------------------------------------------------------

enum class Kind { kFile, kFolder, kLinkToFile, kLinkToFolder, kDanglingLink, kPipe };

struct TreeRow {
  const char* path;
  Kind kind;
  // Stored in the link as written and resolved from the folder that holds the link: ".." in
  // "src/up" leads back to the root of the tree, which makes a cycle.
  const char* target;  // links
  bool installed;
};

// The development folder of "Prog" and whether each entry is installed.
const TreeRow kTree[] = {
    {"Release/Prog.dll", Kind::kFile, nullptr, true},
    {"Release/Prog.pdb", Kind::kFile, nullptr, true},
    {"Debug/Prog.dll", Kind::kFile, nullptr, false},       // Debug is skipped
    {"debug/notes.txt", Kind::kFile, nullptr, true},       // debug is not
    {"src/Debug/trace.txt", Kind::kFile, nullptr, false},  // at any depth
    {"a.obj", Kind::kFile, nullptr, false},
    {"b.pch", Kind::kFile, nullptr, false},
    {"c.OBJ", Kind::kFile, nullptr, true},  // case-sensitive
    {"d.obj.txt", Kind::kFile, nullptr, true},
    {"lib.obj/kept.txt", Kind::kFile, nullptr, true},  // the rule is for files
    {"src/main.c", Kind::kFile, nullptr, true},
    {"deep/a/b/c.txt", Kind::kFile, nullptr, true},  // parents made as needed
    {"empty", Kind::kFolder, nullptr, false},        // folders only for files
    {"nested/empty", Kind::kFolder, nullptr, false},
    {"loop", Kind::kLinkToFolder, ".", false},  // would go round for ever
    {"src/up", Kind::kLinkToFolder, "..", false},
    {"readme.c", Kind::kLinkToFile, "src/main.c", true},  // copied as the file
    {"pipe", Kind::kPipe, nullptr, false},                // opening it would block
};

// Builds the rows below `root`. Each regular file contains its own row path, so reading an
// installed copy tells which source file its bytes came from.
void BuildTree(const TempDir& t, const std::string& root, const TreeRow* rows, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const TreeRow& r = rows[i];
    const std::string p = t.Path(root + "/" + r.path);
    fs::create_directories(fs::path(p).parent_path());
    switch (r.kind) {
      case Kind::kFile:
        t.Write(root + "/" + r.path, r.path);
        break;
      case Kind::kFolder:
        fs::create_directories(p);
        break;
      case Kind::kLinkToFile:
      case Kind::kLinkToFolder:
      case Kind::kDanglingLink:
        // symlink does not require the target to exist, so rows may appear in any order.
        ASSERT_EQ(::symlink(r.target, p.c_str()), 0);
        break;
      case Kind::kPipe:
        ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
        break;
    }
  }
}

// Every regular file under `root`, relative; any other kind of entry but a
// folder is reported as such.
std::set<std::string> Listing(const std::string& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // This must be tested first: is_directory and is_regular_file follow links and would report a
    // link as the thing it points to. The iterator itself does not descend into linked folders, so
    // a cycle cannot trap it.
    if (it->is_symlink())
      out.insert("link:" + rel);
    else if (it->is_directory())
      out.insert("dir:" + rel);
    else if (it->is_regular_file())
      out.insert(rel);
    else
      out.insert("other:" + rel);
  }
  return out;
}

TEST(EntryCustom, InstallationTree) {
  TempDir t;
  BuildTree(t, "dev/Prog", kTree, std::size(kTree));
  t.MakeDir("project");
  ASSERT_EQ(::VRLKESHEntryCustom(nullptr, nullptr, t.Path("dev/Prog").c_str(), "Prog",
                                 t.Path("project").c_str()),
            0u);
  std::set<std::string> want;
  for (const TreeRow& r : kTree) {
    if (!r.installed) continue;
    want.insert(r.path);
    // Adds every folder above the file: "deep/a/b/c.txt" yields "deep/a/b", "deep/a" and "deep",
    // after which the parent path is empty. The set absorbs parents shared by several files.
    for (fs::path p = fs::path(r.path).parent_path(); !p.empty(); p = p.parent_path()) {
      want.insert("dir:" + p.string());
    }
  }
  // Equality of the whole sets also catches entries that should have been left out, and a link
  // copied as a link, since Listing would tag it with "link:".
  EXPECT_EQ(Listing(t.Path("project/Prog")), want);
  EXPECT_EQ(t.Read("project/Prog/readme.c"), "src/main.c");  // the linked file's bytes
  EXPECT_EQ(t.Read("project/Prog/deep/a/b/c.txt"), "deep/a/b/c.txt");
}

TEST(EntryCustom, ReinstallOverwritesAndKeepsOthers) {
  TempDir t;
  t.Write("dev/Release/Prog.dll", "v1");
  t.Write("dev/src/main.c", "v1");
  t.MakeDir("project");
  FakePlatform host;
  // The source folder is called "dev", yet the files land in "project/Prog": the destination is
  // named after the program. The trailing separator must not change that.
  ASSERT_EQ(EntryCustom(host, t.Path("dev"), "Prog", t.Path("project/")), 0u);
  t.Write("dev/Release/Prog.dll", "v2 longer");
  t.Write("dev/src/main.c", "v2");
  t.Write("project/Prog/local.txt", "mine");
  ASSERT_EQ(EntryCustom(host, t.Path("dev"), "Prog", t.Path("project/")), 0u);
  EXPECT_EQ(t.Read("project/Prog/Release/Prog.dll"), "v2 longer");
  EXPECT_EQ(t.Read("project/Prog/src/main.c"), "v2");
  EXPECT_EQ(t.Read("project/Prog/local.txt"), "mine");
  EXPECT_EQ(host.OpenHandles(), 0u);

  // A read-only file in the destination is not overwritten, root or not.
  ::chmod(t.Path("project/Prog/src/main.c").c_str(), 0444);
  t.Write("dev/src/main.c", "v3");
  EXPECT_EQ(EntryCustom(host, t.Path("dev"), "Prog", t.Path("project")),
            VRLERR_KESHCTRL_ACCESSDENIED);
  EXPECT_EQ(t.Read("project/Prog/src/main.c"), "v2");
}

TEST(EntryCustom, Refusals) {
  TempDir t;
  t.Write("dev/Release/Prog.dll", "x");
  t.Write("unbuilt/src/main.c", "x");
  t.MakeDir("project");
  FakePlatform host;
  // The destination folder itself must exist.
  EXPECT_EQ(EntryCustom(host, t.Path("dev"), "Prog", t.Path("missing")),
            VRLERR_KESHCTRL_COPYFAILED);
  EXPECT_FALSE(fs::exists(t.Path("missing")));
  // An empty destination is refused and does not stand for the current folder.
  EXPECT_EQ(EntryCustom(host, t.Path("dev"), "Prog", ""), VRLERR_KESHCTRL_COPYFAILED);
  // The program must have been built.
  EXPECT_EQ(EntryCustom(host, t.Path("unbuilt"), "Prog", t.Path("project")),
            VRLERR_KESHCTRL_NOTFOUND);
  // The DLL is looked up before anything is copied, so a refused program leaves no folder in the
  // project.
  EXPECT_FALSE(fs::exists(t.Path("project/Prog")));
  EXPECT_EQ(::VRLKESHEntryCustom(nullptr, nullptr, nullptr, "Prog", "x"),
            VRLERR_COMMON_INVALIDPARAM);
}

// --- EntryCopy -----------------------------------------------------------------

TEST(EntryCopy, CopyFailuresByTheirError) {
  // Errors for a denied or busy file have their own codes. The other two rows, disk full and file
  // not found, share the general copy failure.
  const struct {
    uint32_t error;
    uint32_t want;
  } kCases[] = {
      {kErrorAccessDenied, VRLERR_KESHCTRL_ACCESSDENIED},
      {kErrorSharingViolation, VRLERR_KESHCTRL_FILEBUSY},
      {kErrorLockViolation, VRLERR_KESHCTRL_FILEBUSY},
      {kErrorDiskFull, VRLERR_KESHCTRL_COPYFAILED},
      {kErrorFileNotFound, VRLERR_KESHCTRL_COPYFAILED},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    TempDir t;
    t.Write("src/a.txt", "a");
    t.Write("src/b.txt", "b");
    t.MakeDir("dst");
    FakePlatform host;
    host.FailNext(Op::kCopyFile, c.error);
    EXPECT_EQ(EntryCopy(host, t.Path("src"), t.Path("dst"), std::nullopt), c.want);
    EXPECT_EQ(host.Calls(Op::kCopyFile), 1u);  // the first failure ends the copy
    EXPECT_FALSE(fs::exists(t.Path("dst/b.txt")));
  }
}

TEST(EntryCopy, PathNotFoundMakesTheFolderOnceThenGivesUp) {
  TempDir t;
  t.Write("src/sub/a.txt", "a");
  t.MakeDir("dst");
  FakePlatform host;
  host.FailAlways(Op::kCopyFile, kErrorPathNotFound);
  EXPECT_EQ(EntryCopy(host, t.Path("src"), t.Path("dst"), std::nullopt),
            VRLERR_KESHCTRL_COPYFAILED);
  // One try, then the missing folder is made, then one more try. A second path-not-found ends the
  // copy, so it cannot loop.
  EXPECT_EQ(host.Calls(Op::kCopyFile), 2u);
  EXPECT_TRUE(fs::is_directory(t.Path("dst/sub")));  // made before the second try

  // A failure to make the folder comes back unchanged.
  FakePlatform denied;
  // "other" does not exist, so the copy has to make it. The error then carries the platform's code
  // on top of the system base, where a failed file copy would give one of the fixed codes.
  denied.FailAlways(Op::kCreateDirectory, kErrorAccessDenied);
  EXPECT_EQ(EntryCopy(denied, t.Path("src"), t.Path("other"), std::nullopt),
            VRLERR_KESHCTRL_SYSTEM + kErrorAccessDenied);
}

TEST(EntryCopy, SubPathAndMissingSource) {
  TempDir t;
  t.Write("src/one/a.txt", "a");
  t.Write("src/two/b.txt", "b");
  // The sub-path limits what is copied but stays part of the destination path, giving
  // "dst/one/a.txt". "dst" is absent beforehand and is made on the way, whereas EntryCustom
  // insists on an existing destination.
  ASSERT_EQ(::EntryCopy(t.Path("src").c_str(), t.Path("dst").c_str(), "one"), 0u);
  EXPECT_EQ(Listing(t.Path("dst")), (std::set<std::string>{"dir:one", "one/a.txt"}));
  EXPECT_EQ(::EntryCopy(t.Path("nothing").c_str(), t.Path("dst").c_str(), nullptr),
            VRLERR_KESHCTRL_NOTFOUND);
  EXPECT_EQ(::EntryCopy(t.Path("src").c_str(), t.Path("dst").c_str(), "three"),
            VRLERR_KESHCTRL_NOTFOUND);
}

TEST(EntryCopy, DanglingLinkFailsLikeAMissingFile) {
  TempDir t;
  t.MakeDir("src");
  ASSERT_EQ(::symlink("gone.txt", t.Path("src/link.txt").c_str()), 0);
  t.MakeDir("dst");
  // The source folder was found and listed, so the missing link target counts as a failed copy.
  // "Not found" is kept for a missing source folder or sub-path.
  EXPECT_EQ(::EntryCopy(t.Path("src").c_str(), t.Path("dst").c_str(), nullptr),
            VRLERR_KESHCTRL_COPYFAILED);
}

TEST(EntryCopy, PathsOver259BytesAreRefusedUntouched) {
  TempDir t;
  // Source paths fit, destination paths do not: the first entry whose
  // destination would be too long stops the copy before it is written.
  const std::string long_dest = t.Path(std::string(240 - t.path().size(), 'd'));
  t.Write("src/a.txt", "a");
  t.Write("src/" + std::string(30, 'n') + ".txt", "n");
  fs::create_directories(long_dest);
  FakePlatform host;
  EXPECT_EQ(EntryCopy(host, t.Path("src"), long_dest, std::nullopt), VRLERR_KESHCTRL_NAMETOOLONG);
  EXPECT_TRUE(fs::exists(long_dest + "/a.txt"));  // listed first, it fits
  // The long name is refused before the platform is asked to copy it, so the count stays at the
  // one successful file.
  EXPECT_EQ(host.Calls(Op::kCopyFile), 1u);

  // A root over the limit: nothing is listed or written.
  FakePlatform untouched;
  // Two components of 150 bytes stay below the usual 255-byte limit for a single name, so the
  // total length is what gets refused.
  const std::string too_long = t.Path(std::string(150, 'r') + "/" + std::string(150, 'r'));
  EXPECT_EQ(EntryCopy(untouched, too_long, t.Path("dst"), std::nullopt),
            VRLERR_KESHCTRL_NAMETOOLONG);
  EXPECT_EQ(EntryCopy(untouched, t.Path("src"), too_long, std::nullopt),
            VRLERR_KESHCTRL_NAMETOOLONG);
  EXPECT_EQ(untouched.Calls(Op::kListDirectory), 0u);
  EXPECT_EQ(::MakeDirectory(too_long.c_str(), 1), VRLERR_KESHCTRL_NAMETOOLONG);
  EXPECT_FALSE(fs::exists(too_long));
}

// --- MakeDirectory -------------------------------------------------------------

TEST(MakeDirectory, Cases) {
  TempDir t;
  t.MakeDir("exists");
  t.Write("file", "x");
  // The rows share one folder and run in order. "a/b/c" must fail without recursion before the
  // next row makes it, and that failure must leave no parent behind.
  const struct {
    const char* name;
    std::string path;
    bool recursive;
    uint32_t want;
    const char* made;  // must exist afterwards
  } kCases[] = {
      {"existing", t.Path("exists"), false, 0, "exists"},
      {"new under an existing one", t.Path("exists/new"), false, 0, "exists/new"},
      {"missing parent", t.Path("a/b/c"), false, VRLERR_KESHCTRL_COPYFAILED, nullptr},
      {"missing parents made", t.Path("a/b/c"), true, 0, "a/b/c"},
      {"trailing separator", t.Path("x/y/"), true, 0, "x/y"},
      // The parent "exists" as a file: made, and still no path. Ends.
      {"a file in the way", t.Path("file/sub/dir"), true, VRLERR_KESHCTRL_COPYFAILED, nullptr},
      // No separator: no parent to derive.
      {"no parent left", "", true, VRLERR_KESHCTRL_COPYFAILED, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(::MakeDirectory(c.path.c_str(), c.recursive ? 1 : 0), c.want);
    if (c.made) {
      EXPECT_TRUE(fs::is_directory(t.Path(c.made)));
    }
  }
}

TEST(MakeDirectory, ErrorsThroughThePlatform) {
  TempDir t;
  {
    FakePlatform host;
    host.FailNext(Op::kCreateDirectory, kErrorAccessDenied);
    // The literal pins the number a caller receives, which a sum of named constants would not do
    // if one of them changed.
    EXPECT_EQ(MakeDirectory(host, t.Path("d"), true), 0x20507005u);
    host.FailNext(Op::kCreateDirectory, kErrorDiskFull);
    // Creating a folder on a full disk reports the platform's code, while the same error from a
    // file copy becomes the general copy failure.
    EXPECT_EQ(MakeDirectory(host, t.Path("d"), false), VRLERR_KESHCTRL_SYSTEM + kErrorDiskFull);
    EXPECT_FALSE(fs::exists(t.Path("d")));
  }
  {
    // Access denied on a parent comes back unchanged from the recursion.
    FakePlatform host;
    host.FailNext(Op::kCreateDirectory, kErrorPathNotFound);
    // The first call tries "p/q" and gets path-not-found, which starts the recursion. The second
    // is for the parent "p" and is denied. The count of 2 below shows that "p/q" is not tried
    // again once its parent has failed.
    host.FailCall(Op::kCreateDirectory, 2, kErrorAccessDenied);
    EXPECT_EQ(MakeDirectory(host, t.Path("p/q"), true), 0x20507005u);
    EXPECT_EQ(host.Calls(Op::kCreateDirectory), 2u);
  }
  {
    // Path-not-found at every level: one try per component, then no parent.
    FakePlatform host;
    host.FailAlways(Op::kCreateDirectory, kErrorPathNotFound);
    EXPECT_EQ(MakeDirectory(host, "x/y/z", true), VRLERR_KESHCTRL_COPYFAILED);
    // The tries are "x/y/z", "x/y" and "x". The last has no separator, so there is no parent to go
    // on to and the recursion stops.
    EXPECT_EQ(host.Calls(Op::kCreateDirectory), 3u);
    EXPECT_EQ(MakeDirectory(host, "/top", true), VRLERR_KESHCTRL_COPYFAILED);
  }
}

}  // namespace
}  // namespace vrl::custom
