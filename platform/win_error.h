// Windows error numbers the system passes on, and the errno mapping.
#ifndef VRL_PLATFORM_WIN_ERROR_H_
#define VRL_PLATFORM_WIN_ERROR_H_

#include <cstdint>

namespace vrl {

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorWriteProtect = 19;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorLockViolation = 33;
inline constexpr uint32_t kErrorHandleEof = 38;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBrokenPipe = 109;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorFilenameExcedRange = 206;
inline constexpr uint32_t kErrorDirectory = 267;
inline constexpr uint32_t kErrorWaitTimeout = 258;
// Socket errors are Winsock's numbers, on every host: what WSAGetLastError
// gives for the same failure on Windows.
inline constexpr uint32_t kErrorSocketInterrupted = 10004;    // WSAEINTR
inline constexpr uint32_t kErrorSocketBadHandle = 10009;      // WSAEBADF
inline constexpr uint32_t kErrorSocketAccess = 10013;         // WSAEACCES
inline constexpr uint32_t kErrorSocketInvalid = 10022;        // WSAEINVAL
inline constexpr uint32_t kErrorSocketTooMany = 10024;        // WSAEMFILE
inline constexpr uint32_t kErrorWouldBlock = 10035;           // WSAEWOULDBLOCK
inline constexpr uint32_t kErrorNotSocket = 10038;            // WSAENOTSOCK
inline constexpr uint32_t kErrorAddressFamily = 10047;        // WSAEAFNOSUPPORT
inline constexpr uint32_t kErrorAddressNotAvailable = 10049;  // WSAEADDRNOTAVAIL
inline constexpr uint32_t kErrorNetDown = 10050;              // WSAENETDOWN
inline constexpr uint32_t kErrorNetUnreachable = 10051;       // WSAENETUNREACH
inline constexpr uint32_t kErrorConnAborted = 10053;          // WSAECONNABORTED
inline constexpr uint32_t kErrorConnReset = 10054;            // WSAECONNRESET
inline constexpr uint32_t kErrorNoBufferSpace = 10055;        // WSAENOBUFS
inline constexpr uint32_t kErrorNotConnected = 10057;         // WSAENOTCONN
inline constexpr uint32_t kErrorTimedOut = 10060;             // WSAETIMEDOUT
inline constexpr uint32_t kErrorConnectionRefused = 10061;    // WSAECONNREFUSED
inline constexpr uint32_t kErrorHostUnreachable = 10065;      // WSAEHOSTUNREACH
inline constexpr uint32_t kErrorHostUnknown = 11001;          // WSAHOST_NOT_FOUND

// Maps an errno value of a file operation to the Windows number. ENOENT
// maps to file-not-found; callers that know the parent is missing use
// path-not-found instead.
uint32_t WinErrorFromErrno(int err);

// Maps an errno value of a socket operation to the Winsock number.
uint32_t WinsockErrorFromErrno(int err);

}  // namespace vrl

#endif  // VRL_PLATFORM_WIN_ERROR_H_
