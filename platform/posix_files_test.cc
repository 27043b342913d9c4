// The POSIX host's file operations on a real temporary folder: Windows error
// numbers, the read-only rule (the suite runs as root too, where permission
// bits alone would not refuse anything), copies, renames, listings and the
// letter-case lookup.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testing/fake_platform.h"

namespace vrl {
namespace {

// Runs the default Platform against real files in a TempDir, checking the returned Windows error
// number and then, where it matters, what is left on disk. Each test gets its own fixture object
// and so its own TempDir, while host refers to the single object that Platform::Default() hands
// out for the whole process. Files are prepared through dir or direct system calls, and the
// results are read back through dir, the host's own stat and listing, or the system. Within a test
// the order of the steps counts, since later checks build on files that earlier ones made, moved
// or refused to touch.
class PosixFiles : public ::testing::Test {
 protected:
  Platform& host = Platform::Default();
  TempDir dir;
};

TEST_F(PosixFiles, ReadOnlyFileIsRefusedWhoeverTheUser) {
  dir.Write("ro.dll", "keep", 0444);
  dir.Write("src.dll", "new");
  EXPECT_EQ(host.DeleteFile(dir.Path("ro.dll")), kErrorAccessDenied);
  EXPECT_EQ(host.CopyFile(dir.Path("src.dll"), dir.Path("ro.dll"), false), kErrorAccessDenied);
  // With fail_if_exists set, CopyFile answers on existence before it looks at the write bits, so
  // the same read-only target gives a different number from the line above.
  EXPECT_EQ(host.CopyFile(dir.Path("src.dll"), dir.Path("ro.dll"), true), kErrorFileExists);
  EXPECT_EQ(host.RenameFile(dir.Path("src.dll"), dir.Path("ro.dll")), kErrorAlreadyExists);
  EXPECT_EQ(dir.Read("ro.dll"), "keep");
  FileStat st;
  ASSERT_EQ(host.StatPath(dir.Path("ro.dll"), &st), 0u);
  EXPECT_EQ(st.attributes, kAttrReadOnly | kAttrArchive);
  // A read-only file may itself be moved, as on Windows.
  EXPECT_EQ(host.RenameFile(dir.Path("ro.dll"), dir.Path("moved.dll")), 0u);
  // Any one write bit makes it writable.
  dir.Write("gw", "x", 0464);
  // 0464 has no write bit for the owner, only for the group: 0464 & 0222 is 0020, which is not
  // zero, so the delete goes through.
  EXPECT_EQ(host.DeleteFile(dir.Path("gw")), 0u);
}

TEST_F(PosixFiles, AttributesAndTimes) {
  dir.Write(".hid", "abc");
  dir.MakeDir("sub");
  ASSERT_EQ(::truncate(dir.Path(".hid").c_str(), 3), 0);
  struct timespec times[2] = {{1000000000, 0}, {1600000000, 500}};
  // times[0] is the access time and times[1] the modification time. This must follow every write
  // to the file, which would move the modification time again.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Path(".hid").c_str(), times, 0), 0);
  FileStat st;
  ASSERT_EQ(host.StatPath(dir.Path(".hid"), &st), 0u);
  EXPECT_EQ(st.attributes, kAttrHidden | kAttrArchive);
  EXPECT_EQ(st.size, 3u);
  EXPECT_EQ(st.write_unix, 1600000000);
  // File times count 100 ns steps from 1601. The first number is the distance to 1970, each second
  // adds 10000000 steps, and the 500 ns set above add the last 5.
  EXPECT_EQ(st.write_time, 116444736000000000ull + 1600000000ull * 10000000ull + 5);
  ASSERT_EQ(host.StatPath(dir.Path("sub"), &st), 0u);
  EXPECT_TRUE(st.is_directory);
  EXPECT_EQ(st.attributes, kAttrDirectory);
}

TEST_F(PosixFiles, MissingFileOrFolderGiveTheirOwnNumbers) {
  FileStat st;
  UniqueFd fd;
  EXPECT_EQ(host.StatPath(dir.Path("none"), &st), kErrorFileNotFound);
  // Both paths fail with ENOENT; the host tells them apart by a second stat on the parent folder.
  EXPECT_EQ(host.StatPath(dir.Path("nodir/none"), &st), kErrorPathNotFound);
  EXPECT_EQ(host.OpenForRead(dir.Path("none"), &fd), kErrorFileNotFound);
  EXPECT_EQ(host.OpenForRead(dir.Path("nodir/none"), &fd), kErrorPathNotFound);
  dir.Write("file", "x");
  EXPECT_EQ(host.OpenForRead(dir.Path("file/below"), &fd), kErrorPathNotFound);  // ENOTDIR
  EXPECT_EQ(host.DeleteFile(dir.Path("none")), kErrorFileNotFound);
  EXPECT_EQ(host.CopyFile(dir.Path("none"), dir.Path("x"), false), kErrorFileNotFound);
  EXPECT_EQ(host.CopyFile(dir.Path("file"), dir.Path("nodir/x"), false), kErrorPathNotFound);
  EXPECT_EQ(host.RenameFile(dir.Path("none"), dir.Path("x")), kErrorFileNotFound);
  // OpenForRead hands over the descriptor only on success, so five refusals in a row leave fd
  // empty.
  EXPECT_FALSE(fd.valid());
}

TEST_F(PosixFiles, OnlyRegularFilesAreOpened) {
  dir.MakeDir("folder");
  // No writer ever opens this FIFO, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0644), 0);
  UniqueFd fd;
  EXPECT_EQ(host.OpenForRead(dir.Path("folder"), &fd), kErrorAccessDenied);
  EXPECT_EQ(host.OpenForRead(dir.Path("fifo"), &fd), kErrorAccessDenied);  // and did not hang
  dir.Write("f", "0123456789");
  ASSERT_EQ(host.OpenForRead(dir.Path("f"), &fd), 0u);
  uint8_t buf[4];
  EXPECT_EQ(host.Read(fd.get(), buf, 4).n, 4);
  FileStat st;
  ASSERT_EQ(host.StatFd(fd.get(), &st), 0u);
  // The size is that of the file, whatever the read position: four bytes have already been read
  // here.
  EXPECT_EQ(st.size, 10u);
  EXPECT_EQ(st.attributes, kAttrArchive);
}

TEST_F(PosixFiles, CopyFailIfExistsOrOverwrite) {
  dir.Write("a", "first", 0640);
  dir.Write("b", "second");
  struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.Path("a").c_str(), times, 0), 0);
  EXPECT_EQ(host.CopyFile(dir.Path("a"), dir.Path("b"), true), kErrorFileExists);
  EXPECT_EQ(dir.Read("b"), "second");
  EXPECT_EQ(host.CopyFile(dir.Path("a"), dir.Path("b"), false), 0u);
  // The old content is longer by one byte, so an overwrite without truncation would read "firstd".
  EXPECT_EQ(dir.Read("b"), "first");
  EXPECT_EQ(host.CopyFile(dir.Path("a"), dir.Path("c"), true), 0u);
  struct stat st;
  ASSERT_EQ(::stat(dir.Path("c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // attributes and time go with the copy
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  // A read-only source gives a read-only copy, which then refuses an overwrite.
  dir.Write("ro", "r", 0444);
  EXPECT_EQ(host.CopyFile(dir.Path("ro"), dir.Path("ro2"), true), 0u);
  EXPECT_EQ(host.CopyFile(dir.Path("a"), dir.Path("ro2"), false), kErrorAccessDenied);
  // A large file arrives whole.
  std::string big(300000, 'z');
  // The copy works through a 65536-byte buffer, so 300000 bytes take at least five reads. The odd
  // byte lies past the first 65536, where a repeated or misplaced block would show.
  big[123456] = 'q';
  dir.Write("big", big);
  EXPECT_EQ(host.CopyFile(dir.Path("big"), dir.Path("big2"), true), 0u);
  EXPECT_EQ(dir.Read("big2"), big);
}

TEST_F(PosixFiles, CopyOntoItselfOrAFolderKeepsBoth) {
  dir.Write("a", "data");
  // A hard link has another name but the same device and inode, which is what CopyFile compares;
  // comparing paths would let it truncate its own source.
  ASSERT_EQ(::link(dir.Path("a").c_str(), dir.Path("hard").c_str()), 0);
  dir.MakeDir("folder");
  EXPECT_EQ(host.CopyFile(dir.Path("a"), dir.Path("a"), false), kErrorSharingViolation);
  EXPECT_EQ(host.CopyFile(dir.Path("a"), dir.Path("hard"), false), kErrorSharingViolation);
  EXPECT_EQ(host.CopyFile(dir.Path("a"), dir.Path("folder"), false), kErrorAccessDenied);
  EXPECT_EQ(dir.Read("a"), "data");
}

TEST_F(PosixFiles, CopyThatRunsOutOfSpaceLeavesNoPartialFile) {
  // A file size limit makes write() fail with EFBIG, as a full disk would
  // with ENOSPC; both are "disk full" to the caller. Each test runs in its
  // own process, so the limit and the ignored signal stay here.
  dir.Write("src", std::string(8192, 'x'));
  // The default action of SIGXFSZ ends the process, so write() could not return EFBIG.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
  // again. Of the 8192 bytes, 1000 fit before the write fails, so there is a partial file to
  // remove.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  uint32_t rc = host.CopyFile(dir.Path("src"), dir.Path("dst"), true);
  // Lifted before the checks, so that a failing one cannot leave the limit in force.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(rc, kErrorDiskFull);
  EXPECT_NE(::access(dir.Path("dst").c_str(), F_OK), 0);
}

TEST_F(PosixFiles, RenameNeverReplaces) {
  dir.Write("a", "A");
  dir.Write("b", "B");
  EXPECT_EQ(host.RenameFile(dir.Path("a"), dir.Path("b")), kErrorAlreadyExists);
  EXPECT_EQ(dir.Read("a"), "A");
  EXPECT_EQ(dir.Read("b"), "B");
  EXPECT_EQ(host.RenameFile(dir.Path("a"), dir.Path("c")), 0u);
  EXPECT_EQ(dir.Read("c"), "A");
  EXPECT_NE(::access(dir.Path("a").c_str(), F_OK), 0);
}

TEST_F(PosixFiles, DeleteAndCreateDirectory) {
  dir.MakeDir("d");
  EXPECT_EQ(host.DeleteFile(dir.Path("d")), kErrorAccessDenied);  // DeleteFile takes no folder
  EXPECT_EQ(host.CreateDirectory(dir.Path("d")), kErrorAlreadyExists);
  // Must come before x is created below, after which the same call succeeds.
  EXPECT_EQ(host.CreateDirectory(dir.Path("x/y")), kErrorPathNotFound);
  EXPECT_EQ(host.CreateDirectory(dir.Path("x")), 0u);
  EXPECT_EQ(host.CreateDirectory(dir.Path("x/y")), 0u);
  std::string long_name(300, 'n');
  // Common Linux file systems allow 255 bytes for one name, so 300 is refused with ENAMETOOLONG.
  EXPECT_EQ(host.CreateDirectory(dir.Path(long_name)), kErrorFilenameExcedRange);
}

TEST_F(PosixFiles, ListingFollowsTheWindowsPattern) {
  dir.Write("b.dll", "1");
  dir.Write("A.DLL", "22");
  dir.Write("noext", "");
  dir.Write(".dot", "");
  dir.MakeDir("sub");
  std::vector<DirEntry> list;
  ASSERT_EQ(host.ListDirectory(dir.path(), "*.*", &list), 0u);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  // Sorted by byte value, so '.' comes before capitals and capitals before small letters. The
  // indexes 1 and 4 below rely on this order, which readdir() does not promise.
  EXPECT_EQ(names, (std::vector<std::string>{".dot", "A.DLL", "b.dll", "noext", "sub"}));
  EXPECT_EQ(list[1].stat.size, 2u);
  EXPECT_TRUE(list[4].stat.is_directory);
  ASSERT_EQ(host.ListDirectory(dir.path(), "*.dll", &list), 0u);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "A.DLL");
  ASSERT_EQ(host.ListDirectory(dir.path(), "*.pdb", &list), 0u);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(host.ListDirectory(dir.Path("none"), "*.*", &list), kErrorPathNotFound);
}

TEST_F(PosixFiles, ResolveCaseFindsWhatWindowsWould) {
  dir.Write("Proj/Release/UCA1.DLL", "real");
  dir.Write("Proj/Release/uca1.pdb", "p");
  dir.Write("Many/sfdata.L", "second");
  // These names differ only in letter case, so the temporary folder must be on a case-sensitive
  // file system.
  dir.Write("Many/SFDATA.l", "first in byte order");
  dir.Write("Many/Sfdata.l", "third");
  dir.Write("Exact/a.dll", "lower");
  dir.Write("Exact/A.DLL", "upper");
  const struct {
    std::string asked, want;
  } kCases[] = {
      {"Proj/Release/UCA1.DLL", "Proj/Release/UCA1.DLL"},  // exact
      {"proj/RELEASE/uca1.dll", "Proj/Release/UCA1.DLL"},  // every level
      {"PROJ/release/UCA1.PDB", "Proj/Release/uca1.pdb"},
      {"Many/SFDATA.L", "Many/SFDATA.l"},  // several: first by bytes
      {"Exact/A.DLL", "Exact/A.DLL"},      // exact wins over the first
      {"Exact/a.dll", "Exact/a.dll"},
      {"Proj/Debug/UCA1.DLL", "Proj/Debug/UCA1.DLL"},  // nothing: unchanged
      {"proj/release/none.dll", "proj/release/none.dll"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.asked);
    // A failed lookup returns the path as asked, even when some levels were found: proj and
    // release both match, yet their corrected spelling is dropped once none.dll is not found.
    EXPECT_EQ(host.ResolveCase(dir.Path(c.asked)), dir.Path(c.want));
  }
  EXPECT_EQ(dir.Read("Many/SFDATA.l"), "first in byte order");
}

}  // namespace
}  // namespace vrl
