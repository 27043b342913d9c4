/*
 * Moves a file to its backup name and back through the Platform. Both directions keep one order:
 * the source must exist, then whatever holds the target name is deleted, and only then comes the
 * rename.
 */
#include "onlineload/file_backup.h"

namespace vrl::online {

namespace {

bool Exists(Platform& platform, const std::string& name) {
  FileStat st;
  return platform.StatPath(name, &st) == 0;
}

// A rename that throws (no memory for the paths) is a failed rename.
bool Rename(Platform& platform, const std::string& from, const std::string& to) {
  try {
    return platform.RenameFile(from, to) == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace

int CVRLKESHFileBackUpMng::BackUp(Platform& platform, const std::string& file, std::string* ans) {
  std::string backup = BackUpName(file);
  if (!Exists(platform, file)) return 1;
  // Reached only when `file` exists, so a missing file never costs the old backup.
  if (Exists(platform, backup) && platform.DeleteFile(backup) != 0) return 2;
  if (!Rename(platform, file, backup)) return 3;
  *ans = backup;
  return 0;
}

int CVRLKESHFileBackUpMng::Undo(Platform& platform, const std::string& file) {
  std::string backup = BackUpName(file);
  if (!Exists(platform, backup)) return 1;
  // The same guard for Undo: without a backup the current file is not touched.
  if (Exists(platform, file) && platform.DeleteFile(file) != 0) return 2;
  if (!Rename(platform, backup, file)) return 3;
  return 0;
}

}  // namespace vrl::online
