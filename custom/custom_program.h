// Custom programs: finding a built custom program DLL, describing it by its
// size, time stamp and version texts, and installing its development folder
// into a project tree. Local file system only, through the Platform; no log
// context, no log lines, no state between calls.
//
// A custom program named NAME is developed in a folder FOLDER; its DLL is
// FOLDER/Release/NAME.dll ("Release" and "NAME.dll" found regardless of ASCII
// letter case, as Windows finds them). Installing copies the whole of FOLDER
// into DEST/NAME.
//
// Paths are limited to 259 bytes (260 with the terminator): a path that
// would be longer is refused with VRLERR_KESHCTRL_NAMETOOLONG before the file
// or folder it names is touched.
#ifndef VRL_CUSTOM_CUSTOM_PROGRAM_H_
#define VRL_CUSTOM_CUSTOM_PROGRAM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VRLKESHCtrl.h"
#include "platform/platform.h"

namespace vrl::custom {

inline constexpr size_t kMaxPathBytes = kMaxPath - 1;  // the terminator takes the last
inline constexpr size_t kMaxProgramNameBytes = 16;
// A DLL larger than this is not read for its version texts ("no version
// information"): custom programs are far smaller, and the whole file is held
// in memory while its resources are searched.
inline constexpr uint64_t kMaxVersionFileBytes = 64ull << 20;

// Finds FOLDER/Release/NAME.dll (a regular file, or a link to one). On
// success `*dll_path` is its path as found on disk and `*find_data` the
// directory-search record Windows would give: attributes (0x20 archive, 0x01
// when no write bit, 0x02 for a leading dot), the three file times, the size
// halves and the name as found; the other fields zero. Returns 0,
// VRLERR_KESHCTRL_NAMETOOLONG (name over 16 bytes, DLL path over 259 bytes),
// VRLERR_COMMON_INVALIDPARAM (a name holding a path separator or "." / "..",
// which would name a DLL outside Release or a folder outside the
// destination), or VRLERR_KESHCTRL_NOTFOUND.
uint32_t CheckCustomProg(Platform& host, std::string_view folder, std::string_view name,
                         std::string* dll_path, VRLFindData* find_data);

// The DLL's size (low 32 bits), last-write time and version texts
// (ProductVersion and Comments of the 000004B0 table, code page 932, cut and
// zero-padded to 16 and 80 bytes). The texts are emptied first; a DLL without
// readable version information (none, damaged, unreadable, larger than
// kMaxVersionFileBytes) is no error. Returns 0, a CheckCustomProg failure, or
// VRLERR_KESHCTRL_NOMEMORY when the file cannot be held in memory.
uint32_t GetCustomInfo(Platform& host, std::string_view folder, std::string_view name,
                       char* version /* 16 */, char* comment /* 80 */, uint32_t* file_size,
                       VRLFileTime* last_write_time);

// Installs the program: checks that its DLL was built, makes DEST/NAME (DEST
// itself must exist: VRLERR_KESHCTRL_COPYFAILED otherwise) and copies FOLDER
// into it with EntryCopy. Returns 0 or the first failure of those steps.
uint32_t EntryCustom(Platform& host, std::string_view folder, std::string_view name,
                     std::string_view dest_folder);

// Copies the tree under source_root/sub_path to dest_root/sub_path, entry by
// entry in listing order, overwriting files already there:
// - folders named exactly ".", ".." or "Debug" and files ending exactly in
//   ".obj" or ".pch" are skipped (byte-exact, so "debug" and "c.OBJ" are
//   copied);
// - a destination folder is made only when a file is copied into it, so an
//   empty source folder leaves nothing behind;
// - symbolic links are not followed into folders: a link to a folder (which
//   could lead round a cycle) and a device, pipe or socket are skipped; a
//   link to a file is copied as the file it points to, and a dangling link
//   fails like a missing file.
// Returns 0; VRLERR_KESHCTRL_NOTFOUND when a source folder cannot be listed;
// for a failed copy VRLERR_KESHCTRL_ACCESSDENIED (access denied, which
// includes overwriting a read-only file), VRLERR_KESHCTRL_FILEBUSY (sharing
// or lock violation) or VRLERR_KESHCTRL_COPYFAILED (anything else, and a
// copy still finding no path after its destination folder was made: it is
// tried twice, never more); a MakeDirectory failure unchanged;
// VRLERR_KESHCTRL_NAMETOOLONG. The first failure ends the copy and the files
// copied so far stay.
uint32_t EntryCopy(Platform& host, std::string_view source_root, std::string_view dest_root,
                   std::optional<std::string_view> sub_path);

// Makes the folder `path`; an existing one is fine. With `recursive`,
// missing parents are made first. Returns 0; VRLERR_KESHCTRL_SYSTEM plus the
// Windows error for a failure other than path-not-found (access denied:
// 0x20507005); VRLERR_KESHCTRL_COPYFAILED for path-not-found when not
// recursive, when no parent is left to make (no separator in the path), or
// when the folder still finds no path after its parents were made;
// VRLERR_KESHCTRL_NAMETOOLONG.
uint32_t MakeDirectory(Platform& host, std::string_view path, bool recursive);

}  // namespace vrl::custom

#endif  // VRL_CUSTOM_CUSTOM_PROGRAM_H_
