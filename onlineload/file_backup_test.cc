// The backup manager's result table on real files (under a TempDir) through
// the fake platform, whose faults reach the rename failure.
#include "onlineload/file_backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>

#include "testing/fake_platform.h"

namespace vrl::online {
namespace {

using Op = FakePlatform::Op;

// One name to create before the call. A mode of 0444 has no write bit, which is how the rows with
// result 2 make the delete fail. For a folder only the name is used; content and mode are not
// passed on.
struct File {
  std::string content;
  int mode = 0644;
  bool folder = false;
};

// Folds the three states of a name into one comparable value: nullopt when it is absent, a fixed
// marker for a folder, otherwise the file's content. One comparison per name can then check
// presence and content together.
std::optional<std::string> Content(const TempDir& dir, const std::string& name) {
  struct stat st;
  std::string path = dir.Path(name);
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return std::string("<folder>");
  return dir.Read(name);
}

TEST(FileBackUpMng, ResultTable) {
  const struct {
    const char* name;
    std::map<std::string, File> before;
    bool undo;  // false: BackUp
    const char* file;
    bool fail_rename;
    int want;
    // Only the listed names are checked, so a name that must not exist has to be listed with
    // nullopt. The suffix row does this for "UBAK.pdb" and "U.pdb.BAK", which pins "BAK" to the
    // very end of the name.
    std::map<std::string, std::optional<std::string>> after;
    const char* ans;  // BackUp's ans afterwards ("keep" = unchanged)
  } kCases[] = {
      {"backup of a missing file leaves the old backup",
       {{"U.dllBAK", {"old"}}},
       false,
       "U.dll",
       false,
       1,
       {{"U.dll", std::nullopt}, {"U.dllBAK", "old"}},
       "keep"},
      {"first backup",
       {{"U.dll", {"v1"}}},
       false,
       "U.dll",
       false,
       0,
       {{"U.dll", std::nullopt}, {"U.dllBAK", "v1"}},
       "U.dllBAK"},
      {"existing backup replaced: one generation",
       {{"U.dll", {"v2"}}, {"U.dllBAK", {"v1"}}},
       false,
       "U.dll",
       false,
       0,
       {{"U.dll", std::nullopt}, {"U.dllBAK", "v2"}},
       "U.dllBAK"},
      {"read-only backup cannot be deleted: 2",
       {{"U.dll", {"v2"}}, {"U.dllBAK", {"v1", 0444}}},
       false,
       "U.dll",
       false,
       2,
       {{"U.dll", "v2"}, {"U.dllBAK", "v1"}},
       "keep"},
      {"a folder of the backup name exists and cannot be deleted",
       {{"U.dll", {"v2"}}, {"U.dllBAK", {"", 0755, true}}},
       false,
       "U.dll",
       false,
       2,
       {{"U.dll", "v2"}, {"U.dllBAK", "<folder>"}},
       "keep"},
      {"rename fails after the old backup is gone: 3",
       {{"U.dll", {"v2"}}, {"U.dllBAK", {"v1"}}},
       false,
       "U.dll",
       true,
       3,
       {{"U.dll", "v2"}, {"U.dllBAK", std::nullopt}},
       "keep"},
      {"suffix appended to the whole name",
       {{"U.pdb", {"p"}}},
       false,
       "U.pdb",
       false,
       0,
       {{"U.pdb", std::nullopt},
        {"U.pdbBAK", "p"},
        {"UBAK.pdb", std::nullopt},
        {"U.pdb.BAK", std::nullopt}},
       "U.pdbBAK"},
      {"undo without backup leaves the file",
       {{"U.dll", {"v2"}}},
       true,
       "U.dll",
       false,
       1,
       {{"U.dll", "v2"}},
       "keep"},
      {"undo with the file missing only renames back",
       {{"U.dllBAK", {"v1"}}},
       true,
       "U.dll",
       false,
       0,
       {{"U.dll", "v1"}, {"U.dllBAK", std::nullopt}},
       "keep"},
      {"undo replaces the current file",
       {{"U.dll", {"v2"}}, {"U.dllBAK", {"v1"}}},
       true,
       "U.dll",
       false,
       0,
       {{"U.dll", "v1"}, {"U.dllBAK", std::nullopt}},
       "keep"},
      {"undo over a read-only file: 2",
       {{"U.dll", {"v2", 0444}}, {"U.dllBAK", {"v1"}}},
       true,
       "U.dll",
       false,
       2,
       {{"U.dll", "v2"}, {"U.dllBAK", "v1"}},
       "keep"},
      {"undo whose rename fails: current file gone, backup kept",
       {{"U.dll", {"v2"}}, {"U.dllBAK", {"v1"}}},
       true,
       "U.dll",
       true,
       3,
       {{"U.dll", std::nullopt}, {"U.dllBAK", "v1"}},
       "keep"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so no row sees files left by the one before.
    TempDir dir;
    for (const auto& [name, f] : c.before) {
      if (f.folder) {
        dir.MakeDir(name);
      } else {
        dir.Write(name, f.content, f.mode);
      }
    }
    FakePlatform host;
    // Only the rename is made to fail; the delete before it still runs on the real file. That is
    // how the rows with result 3 end with the target gone and the source still in place.
    if (c.fail_rename) host.FailNext(Op::kRenameFile, kErrorAccessDenied);
    // A value BackUp would not produce itself: finding it unchanged afterwards shows that a failed
    // call did not write to `ans`.
    std::string ans = "keep";
    int got = c.undo ? CVRLKESHFileBackUpMng::Undo(host, dir.Path(c.file))
                     : CVRLKESHFileBackUpMng::BackUp(host, dir.Path(c.file), &ans);
    EXPECT_EQ(got, c.want);
    for (const auto& [name, content] : c.after) EXPECT_EQ(Content(dir, name), content) << name;
    if (!c.undo) {
      // BackUp was given the full path, so the name it returns is a full path too, and the row's
      // short name is expanded before comparing.
      EXPECT_EQ(ans, std::string(c.ans) == "keep" ? "keep" : dir.Path(c.ans));
    }
    EXPECT_EQ(host.OpenHandles(), 0u);
  }
}

}  // namespace
}  // namespace vrl::online
