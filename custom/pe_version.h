// Version texts of a custom program DLL, read from the PE file itself.
//
// The DLL is a Windows PE image (32-bit PE32 or 64-bit PE32+) built for the
// station; this host cannot load it, so its version resource is found by
// walking the PE headers, the section table and the resource directory, and
// its VS_VERSIONINFO tree is searched for the values that the Windows query
// "\StringFileInfo\000004B0\<key>" would return.
//
// The file is untrusted input. Every function here reads only inside the span
// it is given: every offset, size and count is checked against it, no size
// read from the file decides an allocation, and every walk is bounded by the
// bytes it covers. A damaged or hostile image gives "no version information",
// never a crash, a hang or a read outside the span.
#ifndef VRL_CUSTOM_PE_VERSION_H_
#define VRL_CUSTOM_PE_VERSION_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vrl::custom {

inline constexpr size_t kProductVersionSize = 16;  // field sizes, terminator included
inline constexpr size_t kCommentsSize = 80;

struct VersionTexts {
  // A version resource was found and its root could be read; the texts may
  // still be empty when the 000004B0 table or a key is missing.
  bool has_version_info = false;
  // Code page 932, cut to 15 and 79 bytes without splitting a double-byte
  // character, zero-padded to the whole field.
  char product_version[kProductVersionSize] = {};
  char comments[kCommentsSize] = {};
};

// The ProductVersion and Comments texts of the 000004B0 string table of the
// image in `file`. Pure; never fails: no or unreadable version information
// gives has_version_info false and empty texts.
VersionTexts ReadVersionTexts(std::span<const uint8_t> file);

// The steps, exposed for tests.

// The data of the version resource (type RT_VERSION 16, id 1; the
// language-neutral one when present, else the first language), as a part of
// `file`. Empty when the image has none or its headers or resource directory
// are damaged.
std::optional<std::span<const uint8_t>> FindVersionResource(std::span<const uint8_t> file);

// The text of \StringFileInfo\<table>\<key> in a version block, up to its
// terminator (or the end of its node). Keys compare ASCII case-insensitively,
// as the Windows query does; the first match wins. Empty when the root is not
// "VS_VERSION_INFO", a node on the way is missing or a node is damaged.
std::optional<std::u16string> QueryVersionString(std::span<const uint8_t> block,
                                                 std::u16string_view table,
                                                 std::u16string_view key);

// `text` in code page 932, at most `max_bytes` bytes, cut before the first
// character that does not fit whole. A character without a code page 932 form
// (or a lone surrogate) becomes '?', as the Windows conversion writes it.
std::string Utf16ToCp932Cut(std::u16string_view text, size_t max_bytes);

}  // namespace vrl::custom

#endif  // VRL_CUSTOM_PE_VERSION_H_
