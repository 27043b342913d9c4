#include "platform/win_error.h"

#include <cerrno>

namespace vrl {

uint32_t WinErrorFromErrno(int err) {
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return kErrorAccessDenied;
    case ETXTBSY:
    case EBUSY: return kErrorSharingViolation;
    case EDEADLK:
    case ENOLCK: return kErrorLockViolation;
    case EEXIST: return kErrorFileExists;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
    case EFBIG: return kErrorDiskFull;
    case EROFS: return kErrorWriteProtect;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EBADF: return kErrorInvalidHandle;
    case EINVAL: return kErrorInvalidParameter;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EPIPE: return kErrorBrokenPipe;
    case ECONNREFUSED: return kErrorConnectionRefused;
    case ENETUNREACH:
    case EHOSTUNREACH: return kErrorNetUnreachable;
    case ECONNRESET: return kErrorConnReset;
    case ETIMEDOUT: return kErrorTimedOut;
    default: return kErrorGenFailure;
  }
}

}  // namespace vrl
