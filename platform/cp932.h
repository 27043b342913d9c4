// Code page 932 aware separator handling. In a double-byte character the
// second byte can be 0x5C ('\'), which must never be taken for a separator.
// Header-only so the sibling path library can share it without linking us.
#ifndef VRL_PLATFORM_CP932_H_
#define VRL_PLATFORM_CP932_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrl {

// The code page of every text the library takes and gives, file names
// included, on every host (the Windows number of Shift_JIS).
inline constexpr unsigned kCodePage932 = 932;

inline bool IsCp932LeadByte(uint8_t c) {
  return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}
inline bool IsSeparatorByte(uint8_t c) { return c == '/' || c == '\\'; }

inline bool IsCp932TrailByte(uint8_t c) {
  return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC);
}

// Length of the character that starts at s[i]: 2 for a lead byte followed by a
// valid second byte, else 1 (a stray lead byte stands alone, so a '/' after
// it is still a separator).
inline size_t CharLength(std::string_view s, size_t i) {
  return (IsCp932LeadByte(static_cast<uint8_t>(s[i])) && i + 1 < s.size() &&
          IsCp932TrailByte(static_cast<uint8_t>(s[i + 1])))
             ? 2
             : 1;
}

// Calls f(index) for every byte that starts a character (single byte or lead).
template <typename F>
void ForEachCharStart(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    f(i);
    i += CharLength(s, i);
  }
}

// Index of the last separator ('/' or '\') that is a character of its own,
// or npos.
inline size_t FindLastSeparator(std::string_view s) {
  size_t last = std::string_view::npos;
  ForEachCharStart(s, [&](size_t i) {
    if (IsSeparatorByte(static_cast<uint8_t>(s[i]))) last = i;
  });
  return last;
}

// True when the text ends with a separator character.
inline bool EndsWithSeparator(std::string_view s) {
  size_t last = FindLastSeparator(s);
  return last != std::string_view::npos && last + 1 == s.size();
}

// True when the text holds a separator character anywhere.
inline bool HasSeparator(std::string_view s) {
  bool found = false;
  ForEachCharStart(s, [&](size_t i) {
    if (IsSeparatorByte(static_cast<uint8_t>(s[i]))) found = true;
  });
  return found;
}

// The last separator of a path of this host: '/' on POSIX; on Windows '/' or
// '\\' as a character of its own (the host writes '\\').
inline size_t FindLastHostSeparator(std::string_view s) {
#ifdef _WIN32
  return FindLastSeparator(s);
#else
  return s.rfind('/');
#endif
}

inline char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Equal but for ASCII letter case, as Windows compares names. Only single-byte
// characters fold: the second byte of a double-byte character can lie in
// 'A'..'Z' and folding it would confuse two different characters.
inline bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size();) {
    size_t n = CharLength(a, i);
    if (n != CharLength(b, i)) return false;
    if (n == 1) {
      if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    } else if (a.substr(i, 2) != b.substr(i, 2)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace vrl

#endif  // VRL_PLATFORM_CP932_H_
