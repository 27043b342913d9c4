#include "custom/custom_program.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "custom/pe_version.h"
#include "platform/cp932.h"

namespace vrl::custom {
namespace {

// The text with a separator behind it, unless it is empty or has one.
std::string WithSeparator(std::string_view s) {
  std::string out(s);
  if (!out.empty() && !EndsWithSeparator(out)) out += '/';
  return out;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string BaseName(const std::string& path) {
  size_t cut = FindLastSeparator(path);
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

VRLFileTime ToFileTime(uint64_t t) {
  return VRLFileTime{static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32)};
}

void FillFindData(const FileStat& st, const std::string& name, VRLFindData* out) {
  std::memset(out, 0, sizeof *out);
  out->dwFileAttributes = st.attributes;
  out->ftCreationTime = ToFileTime(st.creation_time);
  out->ftLastAccessTime = ToFileTime(st.access_time);
  out->ftLastWriteTime = ToFileTime(st.write_time);
  out->nFileSizeHigh = static_cast<uint32_t>(st.size >> 32);
  out->nFileSizeLow = static_cast<uint32_t>(st.size);
  std::memcpy(out->cFileName, name.data(), std::min(name.size(), sizeof out->cFileName - 1));
}

enum class ReadOutcome { kRead, kNotRead, kNoMemory };

// The whole file, when it can be read and is at most `cap` bytes. The size
// comes from the file's status, not from its contents.
ReadOutcome ReadWholeFile(Platform& host, const std::string& path, uint64_t cap,
                          std::vector<uint8_t>* out) {
  UniqueFd fd;
  if (host.OpenForRead(path, &fd) != 0) return ReadOutcome::kNotRead;
  FileStat st;
  if (host.StatFd(fd.get(), &st) != 0 || st.size > cap) return ReadOutcome::kNotRead;
  try {
    out->resize(static_cast<size_t>(st.size));
  } catch (const std::bad_alloc&) {
    return ReadOutcome::kNoMemory;
  }
  size_t got = 0;
  while (got < out->size()) {
    IoResult r = host.Read(fd.get(), out->data() + got, out->size() - got);
    if (r.n < 0) return ReadOutcome::kNotRead;
    if (r.n == 0) break;  // shrank since its status was read: take what is there
    got += static_cast<size_t>(r.n);
  }
  out->resize(got);
  return ReadOutcome::kRead;
}

uint32_t CopyResult(uint32_t error) {
  switch (error) {
    case kErrorSuccess:
      return 0;
    case kErrorAccessDenied:
      return VRLERR_KESHCTRL_ACCESSDENIED;
    case kErrorSharingViolation:
    case kErrorLockViolation:
      return VRLERR_KESHCTRL_FILEBUSY;
    default:
      return VRLERR_KESHCTRL_COPYFAILED;
  }
}

// One file, overwriting. The destination folder is made on the first
// path-not-found, and the copy tried once more.
uint32_t CopyOne(Platform& host, const std::string& from, const std::string& to,
                 const std::string& dest_dir) {
  uint32_t error = host.CopyFile(from, to, false);
  if (error == kErrorPathNotFound) {
    if (uint32_t rc = MakeDirectory(host, dest_dir, true)) return rc;
    // Tried once more only: a folder that is there and still no path (a file
    // in the way, a source that went away) would not change on a third try,
    // and that path-not-found counts as any other failure.
    error = host.CopyFile(from, to, false);
  }
  return CopyResult(error);
}

uint32_t CreateResult(uint32_t error) {
  if (error == kErrorSuccess || error == kErrorAlreadyExists) return 0;
  return VRLERR_KESHCTRL_SYSTEM + error;
}

}  // namespace

uint32_t CheckCustomProg(Platform& host, std::string_view folder, std::string_view name,
                         std::string* dll_path, VRLFindData* find_data) {
  if (name.size() > kMaxProgramNameBytes) return VRLERR_KESHCTRL_NAMETOOLONG;
  if (name.empty() || name == "." || name == ".." || HasSeparator(name)) {
    return VRLERR_COMMON_INVALIDPARAM;
  }
  // FOLDER joined with NAME, split into its directory part (FOLDER and a
  // separator, as NAME holds none), then "Release", NAME and ".dll".
  std::string path = WithSeparator(folder) + "Release/" + std::string(name) + ".dll";
  if (path.size() > kMaxPathBytes) return VRLERR_KESHCTRL_NAMETOOLONG;
  path = host.ResolveCase(path);
  NodeKind kind;
  bool is_link;
  // Only a file is a built DLL; a pipe under that name would block the read.
  if (host.GetNodeKind(path, &kind, &is_link) != 0 || kind != NodeKind::kFile) {
    return VRLERR_KESHCTRL_NOTFOUND;
  }
  FileStat st;
  if (host.StatPath(path, &st) != 0 || st.is_directory) return VRLERR_KESHCTRL_NOTFOUND;
  FillFindData(st, BaseName(path), find_data);
  *dll_path = std::move(path);
  return 0;
}

uint32_t GetCustomInfo(Platform& host, std::string_view folder, std::string_view name,
                       char* version, char* comment, uint32_t* file_size,
                       VRLFileTime* last_write_time) {
  std::memset(version, 0, kProductVersionSize);
  std::memset(comment, 0, kCommentsSize);
  std::string path;
  VRLFindData find;
  if (uint32_t rc = CheckCustomProg(host, folder, name, &path, &find)) return rc;
  *file_size = find.nFileSizeLow;
  *last_write_time = find.ftLastWriteTime;
  std::vector<uint8_t> image;
  switch (ReadWholeFile(host, path, kMaxVersionFileBytes, &image)) {
    case ReadOutcome::kNoMemory:
      return VRLERR_KESHCTRL_NOMEMORY;
    case ReadOutcome::kNotRead:
      return 0;  // no version information is no error
    case ReadOutcome::kRead:
      break;
  }
  VersionTexts texts = ReadVersionTexts(image);
  std::memcpy(version, texts.product_version, kProductVersionSize);
  std::memcpy(comment, texts.comments, kCommentsSize);
  return 0;
}

uint32_t EntryCustom(Platform& host, std::string_view folder, std::string_view name,
                     std::string_view dest_folder) {
  std::string dll_path;
  VRLFindData find;
  if (uint32_t rc = CheckCustomProg(host, folder, name, &dll_path, &find)) return rc;
  std::string dest = WithSeparator(dest_folder);
  if (!dest.empty()) dest += name;
  if (uint32_t rc = MakeDirectory(host, dest, false)) return rc;
  return EntryCopy(host, folder, dest, std::nullopt);
}

uint32_t EntryCopy(Platform& host, std::string_view source_root, std::string_view dest_root,
                   std::optional<std::string_view> sub_path) {
  const bool has_sub = sub_path && !sub_path->empty();
  std::string source_dir = WithSeparator(source_root);
  std::string dest_dir = WithSeparator(dest_root);
  if (has_sub) {
    source_dir += *sub_path;
    dest_dir += *sub_path;
  }
  if (source_dir.size() > kMaxPathBytes || dest_dir.size() > kMaxPathBytes) {
    return VRLERR_KESHCTRL_NAMETOOLONG;
  }
  std::vector<DirEntry> entries;
  // An empty folder text is the working folder, as the Windows search "*" is.
  if (host.ListDirectory(source_dir.empty() ? "." : source_dir, "*", &entries) != 0) {
    return VRLERR_KESHCTRL_NOTFOUND;
  }
  const std::string source_prefix = WithSeparator(source_dir);
  const std::string dest_prefix = WithSeparator(dest_dir);
  for (const DirEntry& entry : entries) {
    const std::string& name = entry.name;
    if (entry.stat.is_directory) {
      if (name == "." || name == ".." || name == "Debug") continue;
      std::string next = has_sub ? WithSeparator(*sub_path) + name : name;
      if (uint32_t rc = EntryCopy(host, source_root, dest_root, next)) return rc;
      continue;
    }
    if (EndsWith(name, ".obj") || EndsWith(name, ".pch")) continue;
    std::string from = source_prefix + name;
    std::string to = dest_prefix + name;
    if (from.size() > kMaxPathBytes || to.size() > kMaxPathBytes) {
      return VRLERR_KESHCTRL_NAMETOOLONG;
    }
    // The listing shows links as themselves. A link to a folder is not
    // followed (it may lead back up the tree), nor is anything that is not a
    // file; a dangling link is left to the copy, which fails as for a file
    // that went away.
    NodeKind kind;
    bool is_link;
    host.GetNodeKind(from, &kind, &is_link);
    if (kind == NodeKind::kDirectory || kind == NodeKind::kOther) continue;
    if (uint32_t rc = CopyOne(host, from, to, dest_dir)) return rc;
  }
  return 0;
}

uint32_t MakeDirectory(Platform& host, std::string_view path, bool recursive) {
  if (path.size() > kMaxPathBytes) return VRLERR_KESHCTRL_NAMETOOLONG;
  const std::string dir(path);
  uint32_t error = host.CreateDirectory(dir);
  if (error != kErrorPathNotFound) return CreateResult(error);
  if (!recursive) return VRLERR_KESHCTRL_COPYFAILED;
  std::string_view trimmed = path;
  if (EndsWithSeparator(trimmed)) trimmed.remove_suffix(1);
  const size_t cut = FindLastSeparator(trimmed);
  if (cut == std::string_view::npos) return VRLERR_KESHCTRL_COPYFAILED;  // no parent left
  // The parent is always shorter than the path, so the recursion ends.
  std::string_view parent = trimmed.substr(0, cut == 0 ? 1 : cut);
  if (uint32_t rc = MakeDirectory(host, parent, true)) return rc;
  error = host.CreateDirectory(dir);
  // Parents made and still no path: not tried again.
  if (error == kErrorPathNotFound) return VRLERR_KESHCTRL_COPYFAILED;
  return CreateResult(error);
}

}  // namespace vrl::custom
