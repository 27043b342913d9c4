/*
 * Translates errno values into Windows error numbers, through one switch for file operations and
 * one for socket operations. The socket switch is asked first for socket failures and hands what
 * it doesn't list to the file switch, whose own default ends the chain. Both are pure functions of
 * their argument: neither reads errno, so the caller has to save it before another call overwrites
 * it.
 */
#include "platform/win_error.h"

#include <cerrno>

namespace vrl {

uint32_t WinErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kErrorAccessDenied;
    case ETXTBSY:
    case EBUSY:
      return kErrorSharingViolation;
    case EDEADLK:
    case ENOLCK:
      return kErrorLockViolation;
    case EEXIST:
      return kErrorFileExists;
    case ENOSPC:
#ifdef EDQUOT
    // Not every host defines EDQUOT, hence the guard; where it exists, a used-up quota reads as a
    // full disk (112).
    case EDQUOT:
#endif
    case EFBIG:
      return kErrorDiskFull;
    case EROFS:
      return kErrorWriteProtect;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EBADF:
      return kErrorInvalidHandle;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case EPIPE:
      return kErrorBrokenPipe;
    // Connection errors give Winsock numbers here too, so ETIMEDOUT is 10060, not
    // kErrorWaitTimeout (258).
    case ECONNREFUSED:
      return kErrorConnectionRefused;
    case ENETUNREACH:
      return kErrorNetUnreachable;
    case EHOSTUNREACH:
      return kErrorHostUnreachable;
    case ECONNRESET:
      return kErrorConnReset;
    case ETIMEDOUT:
      return kErrorTimedOut;
    default:
      // An unlisted errno becomes 31, never 0, so a failure can't pass for success.
      return kErrorGenFailure;
  }
}

uint32_t WinsockErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return kErrorSuccess;
    case EINTR:
      return kErrorSocketInterrupted;
    // The same errno differs by switch: EBADF is 10009 here but 6 for a file.
    case EBADF:
      return kErrorSocketBadHandle;
    case EACCES:
    case EPERM:
      return kErrorSocketAccess;
    case EINVAL:
      return kErrorSocketInvalid;
    case EMFILE:
    case ENFILE:
      return kErrorSocketTooMany;
    case EAGAIN:
      return kErrorWouldBlock;
    case ENOTSOCK:
      return kErrorNotSocket;
    case EAFNOSUPPORT:
      return kErrorAddressFamily;
    case EADDRNOTAVAIL:
      return kErrorAddressNotAvailable;
    case ENETDOWN:
      return kErrorNetDown;
    case ENETUNREACH:
      return kErrorNetUnreachable;
    case ECONNABORTED:
      return kErrorConnAborted;
    // A send on a connection the peer has reset: Winsock calls it a reset.
    case EPIPE:
    case ECONNRESET:
      return kErrorConnReset;
    case ENOBUFS:
    case ENOMEM:
      return kErrorNoBufferSpace;
    case ENOTCONN:
      return kErrorNotConnected;
    case ETIMEDOUT:
      return kErrorTimedOut;
    case ECONNREFUSED:
      return kErrorConnectionRefused;
    case EHOSTUNREACH:
      return kErrorHostUnreachable;
    default:
      // ENOSPC, for one, isn't listed above and comes back as 112.
      return WinErrorFromErrno(err);
  }
}

}  // namespace vrl
