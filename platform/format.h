// printf for the library's texts and the simulator's: into a std::string,
// or once into a buffer on the caller's stack.
#ifndef VRL_PLATFORM_FORMAT_H_
#define VRL_PLATFORM_FORMAT_H_

#include <array>
#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

// Windows builds use mingw-w64's C99 printf, checked as such.
#ifdef _WIN32
#define VRL_PRINTF_LIKE(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define VRL_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

namespace vrl {

// printf into a std::string; the system's failure texts are format texts.
std::string Format(const char* fmt, ...) VRL_PRINTF_LIKE(1, 2);

// vsnprintf in one pass: the conversions the system's texts use (%s, %c,
// %d, %i, %u, %x, %X, %o with the flags '-' and '0', a width, a precision
// for %s, any length modifier) are written here, byte for byte as the C
// library writes them; a text with anything else goes to vsnprintf whole.
// Writes at most `cap` bytes, the terminator included (cap > 0), and returns
// the length of the whole text, as vsnprintf does.
size_t FormatInto(char* buf, size_t cap, const char* fmt, va_list ap);

namespace format_detail {

// A format text as a template argument: Formatted::Of<"...">.
template <size_t N>
struct Text {
  char s[N] = {};
  constexpr Text(const char (&t)[N]) {  // NOLINT: implicit, for the literal
    for (size_t i = 0; i < N; ++i) s[i] = t[i];
  }
};

// A piece of a format text: literal bytes, then at most one conversion.
struct Piece {
  size_t begin = 0, len = 0;  // the literal
  char conv = 0;              // 0: none; else d i u x X s c
  char length = 0;            // 0, 'l', 'q' (ll), 'z'
  bool left = false, zero = false;
  size_t width = 0;
  size_t arg = 0;  // which argument the conversion takes
};

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits the text; a conversion this formatter does not know is a compile
// error (the call site then uses Formatted's printf form).
template <size_t M, size_t N>
constexpr std::array<Piece, M> Parse(const char (&s)[N], size_t* count, size_t* args) {
  std::array<Piece, M> out{};
  size_t n = 0, arg = 0, i = 0, begin = 0;
  while (true) {
    if (s[i] == '\0') {
      out[n].begin = begin;
      out[n].len = i - begin;
      ++n;
      break;
    }
    if (s[i] != '%') {
      ++i;
      continue;
    }
    Piece p;
    p.begin = begin;
    p.len = i - begin;
    ++i;
    if (s[i] == '%') {  // "%%": a literal '%', the piece ends behind it
      p.len += 1;
      out[n++] = p;
      begin = ++i;
      continue;
    }
    for (;; ++i) {
      if (s[i] == '-') {
        p.left = true;
      } else if (s[i] == '0') {
        p.zero = true;
      } else {
        break;
      }
    }
    while (IsDigit(s[i])) p.width = p.width * 10 + static_cast<size_t>(s[i++] - '0');
    if (s[i] == 'l' && s[i + 1] == 'l') {
      p.length = 'q';
      i += 2;
    } else if (s[i] == 'l' || s[i] == 'z') {
      p.length = s[i++];
    }
    const char c = s[i++];
    if (c != 'd' && c != 'i' && c != 'u' && c != 'x' && c != 'X' && c != 's' && c != 'c') {
      throw "a conversion Formatted::Of does not write: use Formatted(\"...\", ...)";
    }
    if ((c == 's' || c == 'c') && (p.zero || p.length != 0)) throw "no '0' or length for %s, %c";
    if (p.left) p.zero = false;
    p.conv = c;
    p.arg = arg++;
    out[n++] = p;
    begin = i;
  }
  *count = n;
  *args = arg;
  return out;
}

template <size_t N>
constexpr size_t MaxPieces(const char (&s)[N]) {
  size_t n = 1;
  for (size_t i = 0; i < N; ++i) n += s[i] == '%';
  return n;
}

template <Text F>
struct Parsed {
  static constexpr size_t kMax = MaxPieces(F.s);
  struct Result {
    std::array<Piece, kMax> pieces;
    size_t count, args;
  };
  static constexpr Result Make() {
    size_t count = 0, args = 0;
    auto pieces = Parse<kMax>(F.s, &count, &args);
    return {pieces, count, args};
  }
  static constexpr Result kResult = Make();
};

// The argument types each conversion takes, checked at compile time.
template <char Conv, char Length, typename A>
constexpr bool Fits() {
  using T = std::remove_cv_t<std::remove_reference_t<A>>;
  if constexpr (Conv == 's') {
    return std::is_same_v<T, const char*> || std::is_same_v<T, char*>;
  } else if constexpr (Conv == 'c') {
    return std::is_same_v<T, int> || std::is_same_v<T, char>;
  } else if constexpr (Conv == 'd' || Conv == 'i') {
    return Length == 0     ? std::is_same_v<T, int>
           : Length == 'l' ? std::is_same_v<T, long>
           : Length == 'q' ? std::is_same_v<T, long long>
                           : std::is_same_v<T, std::make_signed_t<size_t>>;
  } else {
    return Length == 0     ? std::is_same_v<T, unsigned>
           : Length == 'l' ? std::is_same_v<T, unsigned long>
           : Length == 'q' ? std::is_same_v<T, unsigned long long>
                           : std::is_same_v<T, size_t>;
  }
}

// The cursor of FormatInto, inline so that it stays in registers.
class Cursor {
 public:
  Cursor(char* buf, size_t cap) : buf_(buf), p_(buf), end_(buf + cap - 1) {}
  __attribute__((always_inline)) void Put(const char* s, size_t n) {
    if (n <= static_cast<size_t>(end_ - p_)) {
      __builtin_memcpy(p_, s, n);
      p_ += n;
    } else {
      const size_t room = static_cast<size_t>(end_ - p_);
      __builtin_memcpy(p_, s, room);
      p_ += room;
      over_ += n - room;
    }
  }
  void Fill(char c, size_t n) {
    for (; n > 0 && p_ < end_; --n) *p_++ = c;
    over_ += n;
  }
  size_t Finish() {
    *p_ = '\0';
    return static_cast<size_t>(p_ - buf_) + over_;
  }

 private:
  char* buf_;
  char* p_;
  char* end_;
  size_t over_ = 0;
};

template <Text F, size_t I>
__attribute__((always_inline)) inline void Field(Cursor& out, char sign, const char* s, size_t n) {
  constexpr Piece P = Parsed<F>::kResult.pieces[I];
  if constexpr (P.width == 0) {
    if (sign) out.Put(&sign, 1);
    out.Put(s, n);
  } else {
    const size_t used = n + (sign ? 1 : 0);
    const size_t pad = P.width > used ? P.width - used : 0;
    if constexpr (P.left) {
      if (sign) out.Put(&sign, 1);
      out.Put(s, n);
      out.Fill(' ', pad);
    } else if constexpr (P.zero) {
      if (sign) out.Put(&sign, 1);
      out.Fill('0', pad);
      out.Put(s, n);
    } else {
      out.Fill(' ', pad);
      if (sign) out.Put(&sign, 1);
      out.Put(s, n);
    }
  }
}

template <Text F, size_t I, typename A>
__attribute__((always_inline)) inline void Convert(Cursor& out, const A& a) {
  constexpr Piece P = Parsed<F>::kResult.pieces[I];
  static_assert(Fits<P.conv, P.length, A>(), "argument type does not match its conversion");
  if constexpr (P.conv == 's') {
    const char* s = a != nullptr ? a : "(null)";
    Field<F, I>(out, 0, s, __builtin_strlen(s));
  } else if constexpr (P.conv == 'c') {
    const char c = static_cast<char>(a);
    Field<F, I>(out, 0, &c, 1);
  } else {
    constexpr unsigned kBase = P.conv == 'x' || P.conv == 'X' ? 16 : 10;
    const char* digits = P.conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    unsigned long long v;
    char sign = 0;
    if constexpr (P.conv == 'd' || P.conv == 'i') {
      const long long x = a;
      sign = x < 0 ? '-' : 0;
      v = x < 0 ? 0ull - static_cast<unsigned long long>(x) : static_cast<unsigned long long>(x);
    } else {
      v = a;
    }
    char tmp[24];
    char* const end = tmp + sizeof tmp;
    char* p = end;
    do {
      *--p = digits[v % kBase];
      v /= kBase;
    } while (v != 0);
    Field<F, I>(out, sign, p, static_cast<size_t>(end - p));
  }
}

template <Text F, size_t I, typename Tuple>
__attribute__((always_inline)) inline void Step(Cursor& out, const Tuple& args) {
  constexpr Piece p = Parsed<F>::kResult.pieces[I];
  if constexpr (p.len > 0) out.Put(F.s + p.begin, p.len);
  if constexpr (p.conv != 0) Convert<F, I>(out, std::get<p.arg>(args));
}

template <Text F, typename... A>
size_t Write(char* buf, size_t cap, const A&... a) {
  using P = Parsed<F>;
  static_assert(P::kResult.args == sizeof...(A), "the number of arguments differs from the text's");
  Cursor out(buf, cap);
  const std::tuple<const A&...> args(a...);
  [&]<size_t... I>(std::index_sequence<I...>) { (Step<F, I>(out, args), ...); }
  (std::make_index_sequence<P::kResult.count>());
  return out.Finish();
}

}  // namespace format_detail

// A text formatted once, into a buffer in the object itself (on the stack,
// where the object is); a longer text is formatted again onto the heap, so
// nothing is ever cut. For the log lines of every call.
//
// Formatted::Of<"Call %s(%s, %d)">(a, b, n) is the same text with the format
// read at compile time (%s %c %d %i %u %x %X, flags '-' '0', a width, the
// lengths l ll z, each argument of exactly its type): for the lines every
// call writes.
class Formatted {
 public:
  explicit Formatted(const char* fmt, ...) VRL_PRINTF_LIKE(2, 3);
  Formatted(const Formatted&) = delete;
  Formatted& operator=(const Formatted&) = delete;

  template <format_detail::Text F, typename... A>
  static Formatted Of(A... a) {
    return Formatted(
        Compiled{}, [&](char* buf, size_t cap) { return format_detail::Write<F>(buf, cap, a...); });
  }

  const char* c_str() const { return text_; }
  size_t size() const { return size_; }
  std::string_view view() const { return {text_, size_}; }
  std::string str() const { return std::string(text_, size_); }

 private:
  struct Compiled {};
  template <typename W>
  Formatted(Compiled, W&& write) {
    size_ = write(inline_, kInline);
    if (size_ >= kInline) {
      heap_.reset(new char[size_ + 1]);
      write(heap_.get(), size_ + 1);
      text_ = heap_.get();
    }
  }

  static constexpr size_t kInline = 1024;
  char inline_[kInline];
  std::unique_ptr<char[]> heap_;
  const char* text_ = inline_;
  size_t size_ = 0;
};

}  // namespace vrl

#endif  // VRL_PLATFORM_FORMAT_H_
