/*
 * Converts, measures and formats the text that keshctl shows, and builds and writes its JSON.
 * Library text takes two steps, from code page 932 to UTF-8 and from there to the locale's
 * character set; what cannot be converted is replaced, so a conversion always yields some text.
 * Utf8ToLocale and DisplayWidth follow the process's LC_CTYPE, so setlocale must have run before
 * them for the user's character set to count. FormatTable aligns by DisplayWidth and therefore
 * wants cells in the locale's encoding, while JSON strings are to stay in UTF-8. Json::Dump walks
 * the value tree recursively and keeps object members in the order they were first set.
 */
#include "cli/text.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace vrl::cli {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// RAII owner of one iconv descriptor.
class Converter {
 public:
  // iconv_open reports an unknown character set by returning -1, so ok() must be checked before
  // Run is called.
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  // A copy would close the same descriptor a second time.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of `in`; a sequence the converter refuses is skipped by
  // `skip(rest)` bytes and replaced by `replacement`. Returns false when
  // anything was replaced.
  template <typename Skip>
  bool Run(std::string_view in, std::string* out, std::string_view replacement, Skip skip) {
    bool lossless = true;
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    char buf[512];
    while (left > 0) {
      char* dst = buf;
      size_t room = sizeof buf;
      // iconv moves `src`, `left` and `dst` forward even when it stops at an error. What was
      // converted up to that point is therefore appended first, which keeps it ahead of the
      // replacement.
      size_t r = iconv(cd_, &src, &left, &dst, &room);
      out->append(buf, static_cast<size_t>(dst - buf));
      if (r != static_cast<size_t>(-1)) continue;
      // Only `buf` was full: it has just been emptied into `out`, and the next round goes on where
      // this one stopped.
      if (errno == E2BIG) continue;
      // EILSEQ or EINVAL (a sequence cut off at the end): replace and go on.
      lossless = false;
      out->append(replacement);
      // `skip` must return between 1 and `left`: 0 would loop forever, and more would wrap the
      // unsigned `left`.
      size_t n = skip(std::string_view(src, left));
      src += n;
      left -= n;
      // Puts the descriptor back into its initial state, so that nothing remembered from the
      // broken sequence affects the text after it.
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    // Flushes what the converter still holds. A target with shift states, such as ISO-2022-JP,
    // gets its closing escape sequence here.
    char* dst = buf;
    size_t room = sizeof buf;
    iconv(cd_, nullptr, nullptr, &dst, &room);
    out->append(buf, static_cast<size_t>(dst - buf));
    return lossless;
  }

 private:
  iconv_t cd_;
};

// Skipping a single byte lets the next one be read afresh: a stray lead byte before a line feed
// costs only itself, and the line feed survives.
size_t SkipOneByte(std::string_view) { return 1; }

// Length of the UTF-8 character at the front of s (at least 1).
size_t SkipUtf8Char(std::string_view s) {
  // The top bits of the first byte give the length: 0xE3 >> 4 is 14, so three bytes. A stray
  // continuation byte counts as one, and a character cut off at the end is limited to what is
  // left. `s` must not be empty.
  auto c = static_cast<unsigned char>(s[0]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  return n <= s.size() ? n : s.size();
}

bool LocaleIsUtf8() {
  const char* cs = nl_langinfo(CODESET);
  return cs && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// `lossless` may be null; otherwise it becomes false as soon as one byte was replaced. Pure ASCII
// is copied without opening a converter.
std::string Cp932ToUtf8(std::string_view cp932, bool* lossless) {
  std::string out;
  bool clean = true;
  if (IsAscii(cp932)) {
    out.assign(cp932);
  } else {
    Converter conv("UTF-8", "CP932");
    if (!conv.ok()) {
      // Without a converter only the ASCII part can be shown faithfully.
      for (char c : cp932) {
        if (static_cast<unsigned char>(c) < 0x80) {
          out.push_back(c);
        } else {
          out.append(kReplacement);
          clean = false;
        }
      }
    } else {
      clean = conv.Run(cp932, &out, kReplacement, SkipOneByte);
    }
  }
  if (lossless) *lossless = clean;
  return out;
}

// In a UTF-8 locale the bytes are passed on as they are, without a check that they are well
// formed.
std::string Utf8ToLocale(std::string_view utf8) {
  if (IsAscii(utf8) || LocaleIsUtf8()) return std::string(utf8);
  std::string out;
  Converter conv(nl_langinfo(CODESET), "UTF-8");
  if (!conv.ok()) {
    // Without a converter a multi-byte character becomes one '?', not one for each of its bytes.
    for (size_t i = 0; i < utf8.size();) {
      size_t n = SkipUtf8Char(utf8.substr(i));
      out.push_back(n == 1 ? utf8[i] : '?');
      i += n;
    }
    return out;
  }
  conv.Run(utf8, &out, "?", SkipUtf8Char);
  return out;
}

std::string Cp932ToLocale(std::string_view cp932) { return Utf8ToLocale(Cp932ToUtf8(cp932)); }

// Counts terminal columns, not bytes or characters: a kanji usually takes two, a combining mark
// none. The text must be in the locale's encoding, because mbrtowc decodes it.
size_t DisplayWidth(std::string_view text) {
  if (IsAscii(text)) return text.size();
  std::mbstate_t state{};
  size_t width = 0;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    wchar_t wc;
    size_t n = std::mbrtowc(&wc, p, left, &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      // After a failed or incomplete sequence the state can no longer be relied on. It is reset,
      // and the one byte skipped counts as one column.
      state = std::mbstate_t{};
      ++width;
      ++p;
      --left;
      continue;
    }
    // mbrtowc returns 0 for a NUL character; without this the loop would not advance.
    if (n == 0) n = 1;
    int w = wcwidth(wc);
    // wcwidth gives -1 for a character that cannot be printed, which would become a huge value
    // once converted to size_t.
    width += w < 0 ? 1 : static_cast<size_t>(w);
    p += n;
    left -= n;
  }
  return width;
}

// For fixed-size fields that have no terminator when full: at most `max` bytes are read, and the
// length is tested before the byte.
std::string FieldText(const char* p, size_t max) {
  if (p == nullptr) return {};
  size_t n = 0;
  while (n < max && p[n] != '\0') ++n;
  return std::string(p, n);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and c >> 4 no valid index.
    auto c = static_cast<unsigned char>(ch);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// "0105", "01:05" and "0x01 0x05" all give the two bytes 01 05. Empty text gives an empty string,
// not nullopt.
std::optional<std::string> ParseHex(std::string_view text) {
  std::string out;
  // The first digit of a byte while its second is awaited, -1 between bytes.
  int pending = -1;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == '-' || c == ',') {
      if (pending >= 0) return std::nullopt;  // a lone digit between separators
      continue;
    }
    // A prefix is recognised only at the start of a byte; after a first digit the 'x' is refused
    // as no hex digit.
    if (pending < 0 && c == '0' && i + 1 < text.size() &&
        (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      ++i;
      continue;
    }
    int d = digit(c);
    if (d < 0) return std::nullopt;
    if (pending < 0) {
      pending = d;
    } else {
      out.push_back(static_cast<char>(pending * 16 + d));
      pending = -1;
    }
  }
  // An odd digit at the end, as in "0x5", is refused rather than padded.
  if (pending >= 0) return std::nullopt;
  return out;
}

// The value must already be an object, or std::get throws. A key that exists keeps its place and
// gets the new value. The returned reference should not be held across a later Set, which may move
// the members.
Json& Json::Set(const std::string& key, Json value) {
  auto& obj = std::get<Object>(v_);
  for (auto& kv : obj) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return kv.second;
    }
  }
  obj.emplace_back(key, std::move(value));
  return obj.back().second;
}

// Members of `other` replace those of the same key whole; nested objects are not merged. Anything
// but an object in `other` is ignored.
void Json::Merge(const Json& other) {
  if (const auto* obj = std::get_if<Object>(&other.v_)) {
    for (const auto& kv : *obj) Set(kv.first, kv.second);
  }
}

Json& Json::Push(Json value) {
  auto& arr = std::get<Array>(v_);
  arr.push_back(std::move(value));
  return arr.back();
}

// Unlike Set, this accepts a value of any type and returns null when it is no object. The pointer
// leads into this value and lasts no longer than the member does.
const Json* Json::Find(const std::string& key) const {
  if (const auto* obj = std::get_if<Object>(&v_)) {
    for (const auto& kv : *obj) {
      if (kv.first == key) return &kv.second;
    }
  }
  return nullptr;
}

std::optional<int64_t> Json::AsInt() const {
  if (const auto* i = std::get_if<int64_t>(&v_)) return *i;
  // An unsigned value from 2^63 up has no int64_t form and gives nullopt instead of a negative
  // number.
  if (const auto* u = std::get_if<uint64_t>(&v_); u && *u <= INT64_MAX) {
    return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

// Bytes from 0x80 up are copied unchanged, so the input must be UTF-8 for the result to be valid
// JSON.
std::string JsonQuote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

void Json::DumpTo(std::string* out) const {
  struct Visitor {
    std::string* out;
    void operator()(std::nullptr_t) const { *out += "null"; }
    void operator()(bool b) const { *out += b ? "true" : "false"; }
    void operator()(int64_t v) const { *out += std::to_string(v); }
    void operator()(uint64_t v) const { *out += std::to_string(v); }
    void operator()(double v) const {
      char buf[32];
      // Six significant digits: 12.3456789 is written as 12.3457. Integers have their own
      // overloads above and keep every digit.
      std::snprintf(buf, sizeof buf, "%.6g", v);
      *out += buf;
    }
    void operator()(const std::string& s) const { *out += JsonQuote(s); }
    void operator()(const Object& o) const {
      *out += '{';
      bool first = true;
      for (const auto& kv : o) {
        if (!first) *out += ',';
        first = false;
        *out += JsonQuote(kv.first);
        *out += ':';
        kv.second.DumpTo(out);
      }
      *out += '}';
    }
    void operator()(const Array& a) const {
      *out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) *out += ',';
        a[i].DumpTo(out);
      }
      *out += ']';
    }
  };
  std::visit(Visitor{out}, v_);
}

std::string Json::Dump() const {
  std::string out;
  DumpTo(&out);
  return out;
}

// The titles fix the number of columns: cells beyond them are dropped, and a short row is filled
// with empty cells. A column is as wide as its widest cell or title, and one not covered by
// `right_aligned` is left-aligned.
std::string FormatTable(const std::vector<std::string>& titles,
                        const std::vector<bool>& right_aligned,
                        const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width(titles.size(), 0);
  for (size_t c = 0; c < titles.size(); ++c) width[c] = DisplayWidth(titles[c]);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size() && c < width.size(); ++c) {
      width[c] = std::max(width[c], DisplayWidth(row[c]));
    }
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t c = 0; c < width.size(); ++c) {
      std::string cell = c < cells.size() ? cells[c] : std::string();
      // The std::min keeps the unsigned subtraction from wrapping. In a column 7 wide the cell "3"
      // gets 6 spaces, before it when right-aligned, after it otherwise.
      size_t pad = width[c] - std::min(width[c], DisplayWidth(cell));
      bool right = c < right_aligned.size() && right_aligned[c];
      if (c) out += "  ";
      if (right) out.append(pad, ' ');
      out += cell;
      if (!right && c + 1 < width.size()) out.append(pad, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = line(titles);
  for (const auto& row : rows) out += line(row);
  return out;
}

}  // namespace vrl::cli
