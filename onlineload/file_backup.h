// CVRLKESHFileBackUpMng: one previous generation of a file, kept beside it
// under the file's whole name with "BAK" appended ("X.dll" -> "X.dllBAK"),
// so that the old file can be put back when a new copy or the load after it
// fails. Free-standing operations on local names; nothing is logged (the
// caller logs a non-zero result). Everything goes through the Platform, whose
// read-only rule (no write bit: deleting fails with access denied, root
// included) makes result 2 reachable.
//
// A name exists when the platform can stat it; a folder of that name counts.
//
//   result  BackUp                              Undo
//   0       file renamed to its backup name     backup renamed back
//   1       no file; nothing changed            no backup; nothing changed
//   2       old backup could not be deleted     current file could not be deleted
//   3       rename failed (old backup gone)     rename failed (current file gone)
#ifndef VRL_ONLINELOAD_FILE_BACKUP_H_
#define VRL_ONLINELOAD_FILE_BACKUP_H_

#include <string>

#include "platform/platform.h"

namespace vrl::online {

class CVRLKESHFileBackUpMng {
 public:
  static constexpr const char* kBackUpSuffix = "BAK";

  static std::string BackUpName(const std::string& file) { return file + kBackUpSuffix; }

  // Moves `file` aside; on 0 `ans` receives the backup name, otherwise it is
  // left as it was.
  static int BackUp(Platform& platform, const std::string& file, std::string* ans);
  // Puts the backup of `file` back in its place.
  static int Undo(Platform& platform, const std::string& file);
};

}  // namespace vrl::online

#endif  // VRL_ONLINELOAD_FILE_BACKUP_H_
