// Texts on their way out of keshctl: code page 932 from the library to the
// terminal's locale or to UTF-8 for JSON, a small JSON value with its writer,
// aligned tables, and hexadecimal input.
#ifndef VRL_CLI_TEXT_H_
#define VRL_CLI_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vrl::cli {

// Code page 932 bytes (what the library hands out) as valid UTF-8. A byte
// sequence that is not valid code page 932 becomes U+FFFD, so the result is
// always valid UTF-8; *lossless (when given) tells whether nothing was
// replaced.
std::string Cp932ToUtf8(std::string_view cp932, bool* lossless = nullptr);

// Code page 932 bytes for the terminal: converted to the charset of the
// current locale (setlocale must have run); characters the locale cannot
// show become '?'.
std::string Cp932ToLocale(std::string_view cp932);

// UTF-8 (our own texts, e.g. those read back from JSON-safe sources) to the
// locale's charset, '?' for what it cannot show.
std::string Utf8ToLocale(std::string_view utf8);

// Columns a locale-encoded text takes on the terminal.
size_t DisplayWidth(std::string_view locale_text);

// Text of a zero-terminated field of at most `max` bytes (stops at the
// first zero byte, never reads beyond max).
std::string FieldText(const char* p, size_t max);

// Lower-case hexadecimal of raw bytes, no separators.
std::string Hex(std::string_view bytes);

// Parses hexadecimal bytes: pairs of digits, with optional "0x" prefixes and
// any whitespace, ':' or '-' between bytes. Empty optional on a bad digit or
// an odd count of digits.
std::optional<std::string> ParseHex(std::string_view text);

// A JSON value whose strings are valid UTF-8 (the builders see to that).
class Json {
 public:
  using Object = std::vector<std::pair<std::string, Json>>;
  using Array = std::vector<Json>;

  Json() = default;  // null
  Json(bool b) : v_(b) {}
  Json(int v) : v_(static_cast<int64_t>(v)) {}
  Json(int64_t v) : v_(v) {}
  Json(uint32_t v) : v_(static_cast<int64_t>(v)) {}
  Json(uint64_t v) : v_(v) {}
  Json(double v) : v_(v) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(Object o) : v_(std::move(o)) {}
  Json(Array a) : v_(std::move(a)) {}

  static Json MakeObject() { return Json(Object{}); }
  static Json MakeArray() { return Json(Array{}); }

  // Object member (added in order; a second Set of the same key replaces).
  Json& Set(const std::string& key, Json value);
  // Copies the members of another object into this one.
  void Merge(const Json& other);
  // Array element.
  Json& Push(Json value);

  bool IsObject() const { return std::holds_alternative<Object>(v_); }
  const Json* Find(const std::string& key) const;
  // The value of an integer; nullopt for anything else.
  std::optional<int64_t> AsInt() const;

  std::string Dump() const;  // compact, one line

 private:
  void DumpTo(std::string* out) const;
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Object, Array> v_ =
      nullptr;
};

// UTF-8 string escaped for a JSON string literal (quotes included).
std::string JsonQuote(std::string_view utf8);

// Aligned columns: every cell is already in the locale's charset. Numeric
// columns are right-aligned.
std::string FormatTable(const std::vector<std::string>& titles,
                        const std::vector<bool>& right_aligned,
                        const std::vector<std::vector<std::string>>& rows);

}  // namespace vrl::cli

#endif  // VRL_CLI_TEXT_H_
