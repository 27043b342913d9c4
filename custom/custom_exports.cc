// The five custom-program exports: argument translation only. They run
// without the call frame (no log context, no log lines), so they catch
// everything themselves: nothing may leave the library.
#include <cstddef>
#include <cstring>
#include <new>

#include "VRLKESHCtrl.h"
#include "custom/custom_program.h"
#include "frame/call_frame.h"
#include "wire/bytes.h"

namespace {

// The Windows record layout that callers compile against.
static_assert(sizeof(VRLFindData) == 320);
static_assert(offsetof(VRLFindData, ftLastWriteTime) == 20);
static_assert(offsetof(VRLFindData, nFileSizeLow) == 32);
static_assert(offsetof(VRLFindData, cFileName) == 44);

template <typename Work>
VRLRESULT Guarded(Work&& work) noexcept {
  try {
    return work(vrl::Services::Default().platform);
  } catch (const std::bad_alloc&) {
    return VRLERR_KESHCTRL_NOMEMORY;
  } catch (...) {
    return VRLERR_KESHCTRL_FILE;
  }
}

}  // namespace

// Null text or output arguments are refused with VRLERR_COMMON_INVALIDPARAM
// before anything is touched; the two leading arguments of the VRLKESH ones
// are not used and may be null.

extern "C" VRL_API VRLRESULT CheckCustomProg(const char* folder, const char* programName,
                                             char* dllPath, VRLFindData* findData) {
  if (!folder || !programName || !dllPath || !findData) return VRLERR_COMMON_INVALIDPARAM;
  return Guarded([&](vrl::Platform& host) -> VRLRESULT {
    std::string path;
    uint32_t rc = vrl::custom::CheckCustomProg(host, folder, programName, &path, findData);
    if (rc == 0) vrl::PutText(reinterpret_cast<uint8_t*>(dllPath), 260, path.c_str());
    return rc;
  });
}

extern "C" VRL_API VRLRESULT VRLKESHGetCustomInfo(const char* /*unused1*/, const char* /*unused2*/,
                                                  const char* folder, const char* programName,
                                                  char* version, char* comment, uint32_t* fileSize,
                                                  VRLFileTime* lastWriteTime) {
  if (!folder || !programName || !version || !comment || !fileSize || !lastWriteTime) {
    return VRLERR_COMMON_INVALIDPARAM;
  }
  return Guarded([&](vrl::Platform& host) -> VRLRESULT {
    return vrl::custom::GetCustomInfo(host, folder, programName, version, comment, fileSize,
                                      lastWriteTime);
  });
}

extern "C" VRL_API VRLRESULT VRLKESHEntryCustom(const char* /*unused1*/, const char* /*unused2*/,
                                                const char* folder, const char* programName,
                                                const char* destFolder) {
  if (!folder || !programName || !destFolder) return VRLERR_COMMON_INVALIDPARAM;
  return Guarded([&](vrl::Platform& host) -> VRLRESULT {
    return vrl::custom::EntryCustom(host, folder, programName, destFolder);
  });
}

extern "C" VRL_API VRLRESULT EntryCopy(const char* sourceRoot, const char* destRoot,
                                       const char* subPath) {
  if (!sourceRoot || !destRoot) return VRLERR_COMMON_INVALIDPARAM;
  return Guarded([&](vrl::Platform& host) -> VRLRESULT {
    std::optional<std::string_view> sub;
    if (subPath) sub = subPath;
    return vrl::custom::EntryCopy(host, sourceRoot, destRoot, sub);
  });
}

extern "C" VRL_API VRLRESULT MakeDirectory(const char* path, int32_t recursive) {
  if (!path) return VRLERR_COMMON_INVALIDPARAM;
  return Guarded([&](vrl::Platform& host) -> VRLRESULT {
    return vrl::custom::MakeDirectory(host, path, recursive != 0);
  });
}
