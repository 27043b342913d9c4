// The one-pass formatter against the C library's own printf: every
// conversion it writes itself must come out byte for byte the same, and
// whatever it leaves to vsnprintf too.
#include "platform/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace vrl {
namespace {

// snprintf's text, for comparison.
std::string Libc(const char* fmt, ...) VRL_PRINTF_LIKE(1, 2);
std::string Libc(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, again);
#pragma GCC diagnostic pop
  va_end(again);
  va_end(ap);
  return out;
}

// Both formatters on the same arguments (the format text must be a literal,
// so that the compiler checks it against them).
#define EXPECT_LIKE_LIBC(...)                                                   \
  do {                                                                          \
    EXPECT_EQ(Format(__VA_ARGS__), Libc(__VA_ARGS__)) << #__VA_ARGS__;          \
    EXPECT_EQ(Formatted(__VA_ARGS__).str(), Libc(__VA_ARGS__)) << #__VA_ARGS__; \
  } while (0)

// FormatInto and vsnprintf into buffers of `cap` bytes: the same bytes
// and the same length.
void Into(size_t cap, const char* fmt, ...) VRL_PRINTF_LIKE(2, 3);
void Into(size_t cap, const char* fmt, ...) {
  char mine[64], theirs[64];
  std::memset(mine, '#', sizeof mine);
  std::memset(theirs, '#', sizeof theirs);
  va_list ap, ap2;
  va_start(ap, fmt);
  va_copy(ap2, ap);
  const size_t n = FormatInto(mine, cap, fmt, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int m = std::vsnprintf(theirs, cap, fmt, ap2);
#pragma GCC diagnostic pop
  va_end(ap2);
  va_end(ap);
  EXPECT_EQ(n, static_cast<size_t>(m)) << fmt << " cap " << cap;
  EXPECT_EQ(std::string(mine, sizeof mine), std::string(theirs, sizeof theirs)) << cap;
}

TEST(Format, ConversionsOfTheSystemsTexts) {
  EXPECT_LIKE_LIBC("Call %s(%s, %s, %s, %d, %d, U16*)[LibVRLKESHCtrl.dll].", "VRLGetKESHMngStatus",
                   "PJT", "FCS0101", "127.0.0.1", 1, 64);
  EXPECT_LIKE_LIBC("no conversion at all");
  EXPECT_LIKE_LIBC("%s", "");
  EXPECT_LIKE_LIBC("%d|%d|%d|%d", 0, -1, INT_MAX, INT_MIN);
  EXPECT_LIKE_LIBC("%i|%u|%u", -7, 0u, UINT_MAX);
  EXPECT_LIKE_LIBC("%x|%X|%o|%x", 0xdeadbeefu, 0xabcdefu, 0755u, 0u);
  EXPECT_LIKE_LIBC("%08x|%04x|%04X|%02x|%03X|%05u", 0x20507001u, 0x5070u, 0xe5f7u, 7u, 0xfu, 42u);
  EXPECT_LIKE_LIBC("%02d|%03d|%05d|%-5d|%5d|", 7, -7, -42, -42, 42);
  EXPECT_LIKE_LIBC("%ld|%lld|%llu|%12llu|%lu", LONG_MIN, LLONG_MIN, ULLONG_MAX, 12345ull,
                   ULONG_MAX);
  EXPECT_LIKE_LIBC("%zu|%zx|%04zx|%zd", SIZE_MAX, size_t{0x1f}, size_t{0xa},
                   static_cast<ptrdiff_t>(-3));
  // An int given for %hh and %h is cut to its char or short, as printf does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  EXPECT_LIKE_LIBC("%hhu|%hhd|%hu|%hd|%hx", 300, 200, 70000, 40000, 0x12345);
#pragma GCC diagnostic pop
  EXPECT_LIKE_LIBC("%jd|%ju|%td", INTMAX_MIN, UINTMAX_MAX, static_cast<ptrdiff_t>(-9));
  EXPECT_LIKE_LIBC("%03ld|%0*llx", -5L, 16, 0x1234ull);
  EXPECT_LIKE_LIBC("[%-8s][%8s][%-32s][%.8s][%.16s][%.0s][%.*s]", "ab", "ab", "x", "0123456789",
                   "abc", "gone", 3, "abcdef");
  EXPECT_LIKE_LIBC("[%*d][%-*d][%*d][%.*s]", 6, 42, 6, 42, -6, 42, -1, "whole");
  EXPECT_LIKE_LIBC("[%c][%3c][%-3c]", 'a', 'b', 'c');
  EXPECT_LIKE_LIBC("100%% %s %%", "sure");
  EXPECT_LIKE_LIBC("%s", "\x95\x5c\x83\x5c code page 932 passes");
}

// The compile-time form: the same bytes as printf for what it takes.
#define EXPECT_OF_LIKE_LIBC(fmt, ...) \
  EXPECT_EQ(Formatted::Of<fmt>(__VA_ARGS__).str(), Libc(fmt, __VA_ARGS__)) << fmt

TEST(Format, CompiledFormatsWriteWhatPrintfWrites) {
  EXPECT_OF_LIKE_LIBC("Call %s(%s, %s, %s, %d, %d, U16*)[LibVRLKESHCtrl.dll].",
                      "VRLGetKESHMngStatus", "PJT", "FCS0101", "127.0.0.1", 1, 64);
  EXPECT_OF_LIKE_LIBC("Finish %s(%s, %s, %s, %d, %d, ans=%d) = %d.", "VRLGetKESHMngStatus1", "",
                      "S", "10.0.0.1", 0, 255, 65535, -1);
  EXPECT_OF_LIKE_LIBC("%d|%d|%d|%i", 0, INT_MIN, INT_MAX, -7);
  EXPECT_OF_LIKE_LIBC("%u|%x|%X|%08x|%04X|%2x", 0u, 0xdeadbeefu, 0xabcu, 0x20507001u, 7u, 0x1fu);
  EXPECT_OF_LIKE_LIBC("%ld|%lld|%lu|%llu|%zu|%lx", LONG_MIN, LLONG_MIN, ULONG_MAX, ULLONG_MAX,
                      SIZE_MAX, 0xffffUL);
  EXPECT_OF_LIKE_LIBC("[%5d][%-5d][%05d][%-5u][%3s][%-3s][%c][%2c]", -42, -42, -42, 7u, "abcd", "a",
                      'x', 'y');
  EXPECT_OF_LIKE_LIBC("%s%%%s", "a", "b");
  EXPECT_OF_LIKE_LIBC("%%%d%%", 5);
  const std::string big(3000, 'w');  // past the inline buffer
  EXPECT_OF_LIKE_LIBC("<%s>", big.c_str());
  EXPECT_EQ(Formatted::Of<"no conversion">().str(), "no conversion");
}

TEST(Format, WhatItLeavesToTheCLibraryComesOutTheSame) {
  EXPECT_LIKE_LIBC("%+d|% d|%#x|%#o|%.3d|%.0d", 5, 5, 255u, 8u, 7, 0);
  EXPECT_LIKE_LIBC("%.1f|%.6g|%g|%e", 2.25, 1.0 / 3, 1e10, 12.5);
  EXPECT_LIKE_LIBC("%s then %5.1f", "both", 3.14159);
  EXPECT_LIKE_LIBC("%s %p", "pointer", static_cast<void*>(nullptr));
  // Texts the compiler would refuse as literals: a format of the caller's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-security"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif
  const char* odd[] = {"[%-05d]", "[%5%]", "[%s|%d]"};
  const char* none = nullptr;
  EXPECT_EQ(Format(odd[0], 3), Libc(odd[0], 3));
  EXPECT_EQ(Format(odd[1]), Libc(odd[1]));
  EXPECT_EQ(Format(odd[2], none, 3), Libc(odd[2], none, 3));
#pragma GCC diagnostic pop
}

TEST(Format, LongTextsAreWholeAndShortBuffersCutLikeVsnprintf) {
  const std::string big(5000, 'q');
  EXPECT_LIKE_LIBC("<%s>%d", big.c_str(), 12);
  EXPECT_EQ(Formatted("%s", big.c_str()).size(), 5000u);
  // One byte short of the inline buffer, exactly it, one byte over.
  for (size_t n : {1022u, 1023u, 1024u, 1025u}) {
    const std::string s(n, 'z');
    Formatted f("%s", s.c_str());
    EXPECT_EQ(f.view(), s) << n;
    EXPECT_EQ(f.c_str()[n], '\0');
  }
  for (size_t cap : {1u, 2u, 5u, 9u, 10u, 11u, 40u}) {
    Into(cap, "%s=%08x", "code", 0x20507002u);
    Into(cap, "%-6d|%6s", -12, "ab");
  }
}

}  // namespace
}  // namespace vrl
