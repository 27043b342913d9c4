// Code page 932 aware separator handling. In a double-byte character the
// second byte can be 0x5C ('\'), which must never be taken for a separator.
// Header-only so the sibling path library can share it without linking us.
#ifndef VRL_PLATFORM_CP932_H_
#define VRL_PLATFORM_CP932_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrl {

inline bool IsCp932LeadByte(uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
inline bool IsSeparatorByte(uint8_t c) { return c == '/' || c == '\\'; }

// Calls f(index) for every byte that starts a character (single byte or lead).
template <typename F>
void ForEachCharStart(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    f(i);
    uint8_t c = static_cast<uint8_t>(s[i]);
    i += (IsCp932LeadByte(c) && i + 1 < s.size()) ? 2 : 1;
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

}  // namespace vrl

#endif  // VRL_PLATFORM_CP932_H_
