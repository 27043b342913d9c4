// Pure rules of the platform layer: the errno table, wildcards, and the
// code-page-932 aware comparisons.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>

#include "platform/cp932.h"

namespace vrl {
namespace {

TEST(WinError, ErrnoTable) {
  const struct {
    int err;
    uint32_t want;
  } kCases[] = {
      {0, kErrorSuccess},
      {ENOENT, kErrorFileNotFound},
      {ENOTDIR, kErrorPathNotFound},
      {EACCES, kErrorAccessDenied},
      {EPERM, kErrorAccessDenied},
      {EISDIR, kErrorAccessDenied},
      {ETXTBSY, kErrorSharingViolation},
      {EBUSY, kErrorSharingViolation},
      {ENOLCK, kErrorLockViolation},
      {EDEADLK, kErrorLockViolation},
      {EEXIST, kErrorFileExists},
      {ENOSPC, kErrorDiskFull},
      {EDQUOT, kErrorDiskFull},
      {EFBIG, kErrorDiskFull},
      {EROFS, kErrorWriteProtect},
      {ENAMETOOLONG, kErrorFilenameExcedRange},
      {EMFILE, kErrorTooManyOpenFiles},
      {ENOMEM, kErrorNotEnoughMemory},
      {EBADF, kErrorInvalidHandle},
      {ENOTEMPTY, kErrorDirNotEmpty},
      {EPIPE, kErrorBrokenPipe},
      {ECONNREFUSED, kErrorConnectionRefused},
      {ECONNRESET, kErrorConnReset},
      {ETIMEDOUT, kErrorTimedOut},
      {EXDEV, kErrorGenFailure},  // anything unlisted
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(WinErrorFromErrno(c.err), c.want);
  }
  // The numbers callers compare against keep their Windows values.
  EXPECT_EQ(kErrorPathNotFound, 3u);
  EXPECT_EQ(kErrorAccessDenied, 5u);
  EXPECT_EQ(kErrorWriteProtect, 19u);
  EXPECT_EQ(kErrorSharingViolation, 32u);
  EXPECT_EQ(kErrorLockViolation, 33u);
  EXPECT_EQ(kErrorFileExists, 80u);
  EXPECT_EQ(kErrorDiskFull, 112u);
  EXPECT_EQ(kErrorAlreadyExists, 183u);
  EXPECT_EQ(kErrorFilenameExcedRange, 206u);
}

// Socket failures carry the numbers WSAGetLastError gives on Windows, so a
// log line or a caller reads the same on both hosts.
TEST(WinError, SocketErrnoMapsToWinsockNumbers) {
  const struct {
    int err;
    uint32_t want;
  } kCases[] = {
      {ECONNREFUSED, 10061},
      {ETIMEDOUT, 10060},
      {ECONNRESET, 10054},
      {EPIPE, 10054},
      {ECONNABORTED, 10053},
      {ENETUNREACH, 10051},
      {EHOSTUNREACH, 10065},
      {EMFILE, 10024},
      {ENFILE, 10024},
      {ENOBUFS, 10055},
      {ENOTCONN, 10057},
      {EADDRNOTAVAIL, 10049},
      {EBADF, 10009},
      {EINVAL, 10022},
      {ENOENT, kErrorFileNotFound},  // nothing socket-specific: the file number
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(WinsockErrorFromErrno(c.err), c.want);
  }
}

TEST(Wildcard, WindowsRules) {
  const struct {
    const char* pattern;
    const char* name;
    bool want;
  } kCases[] = {
      {"*.*", "noext", true},
      {"*.*", "a.b", true},
      {"*.*", ".hidden", true},
      {"*", "x", true},
      {"*.dll", "x.dll", true},
      {"*.dll", "X.DLL", true},  // letter case does not count
      {"*.DLL", "x.Dll", true},
      {"*.dll", "x.dl", false},
      {"*.dll", "x.dll.bak", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a*.*", "abc", true},  // a final ".*" may match nothing
      {"a*.*", "bcd", false},
      {"*.txt", "a.b.txt", true},
      {"UCA*", "uca_01.dll", true},
      {"\x83\x5C"
       "*",
       "\x83\x5C"
       "abc",
       true},                   // double-byte character whole
      {"?", "\x83\x5C", true},  // '?' is one character, two bytes
      {"\x83"
       "a",
       "\x83"
       "A",
       false},  // a second byte is never folded
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(MatchWildcard(c.pattern, c.name), c.want);
  }
}

TEST(Cp932, SeparatorSearchSkipsSecondBytes) {
  // 0x95 0x5C is one character whose second byte is '\'.
  const std::string name = "\x95\x5C";
  EXPECT_FALSE(HasSeparator(name));
  EXPECT_FALSE(EndsWithSeparator(name));
  EXPECT_TRUE(EndsWithSeparator(name + "\\"));
  EXPECT_TRUE(EndsWithSeparator("a/"));
  EXPECT_EQ(FindLastSeparator("a\\b/" + name), 3u);
  EXPECT_EQ(FindLastSeparator("ab"), std::string_view::npos);
  // A lead byte at the very end stands alone.
  EXPECT_TRUE(EndsWithSeparator(std::string("a\x95") + "/"));
  EXPECT_TRUE(EqualsIgnoreAsciiCase("Sfdata.L", "SFDATA.l"));
  EXPECT_FALSE(
      EqualsIgnoreAsciiCase("\x82"
                            "a",
                            "\x82"
                            "A"));
}

// The dotted form read without the resolver takes what inet_pton takes, to
// the same address, and leaves everything else to the resolver.
TEST(DottedAddress, ReadsWhatInetPtonReads) {
  const char* kTexts[] = {"127.0.0.1", "0.0.0.0",    "255.255.255.255", "10.1.2.3", "127.20.9.1",
                          "256.0.0.1", "1.2.3",      "1.2.3.4.5",       "01.2.3.4", "1.2.3.04",
                          "1..2.3",    ".1.2.3",     "1.2.3.",          "1.2.3.4 ", " 1.2.3.4",
                          "1.2.3.-4",  "0x7f.0.0.1", "127.1",           "",         "a.b.c.d",
                          "1.2.3.4x",  "999.1.1.1",  "1.2.3.2550"};
  for (const char* t : kTexts) {
    in_addr want{};
    const bool libc = ::inet_pton(AF_INET, t, &want) == 1;
    uint32_t got = 0;
    EXPECT_EQ(ParseDottedIPv4(t, &got), libc) << "'" << t << "'";
    if (libc) {
      EXPECT_EQ(got, ntohl(want.s_addr)) << t;
    }
  }
}

}  // namespace
}  // namespace vrl
