/*
 * Renders printf-style text, handling the common conversions itself and leaving the rest to
 * vsnprintf. FormatInto gives FastFormat a copy of the argument list; FastFormat walks the format
 * text and writes through an Out, which counts what does not fit, so the result is the full length
 * as with snprintf. If FastFormat gives up, its partial output is overwritten and vsnprintf starts
 * again from the untouched list. Format and Formatted try a fixed buffer first and, when the
 * returned length does not fit, format a second time into one of the right size, for which they
 * keep a second va_list.
 */
#include "platform/format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace vrl {
namespace {

// A window of the caller's buffer: everything is counted, what fits is kept
// (one byte is left for the terminator). Inline throughout, so that the
// cursor stays in registers.
class Out {
 public:
  // cap must be at least 1, because the last byte is set aside for the terminator: a buffer of 8
  // takes 7 characters.
  Out(char* buf, size_t cap) : p_(buf), end_(buf + cap - 1) {}
  __attribute__((always_inline)) void Put(const char* s, size_t n) {
    if (n <= static_cast<size_t>(end_ - p_)) {
      std::memcpy(p_, s, n);
      p_ += n;
    } else {
      Spill(s, n);
    }
  }
  __attribute__((always_inline)) void Fill(char c, size_t n) {
    if (n == 0) return;
    const size_t room = static_cast<size_t>(end_ - p_);
    const size_t k = n < room ? n : room;
    std::memset(p_, c, k);
    p_ += k;
    over_ += n - k;
  }
  // p_ never passes end_, so the terminator always has its reserved byte. The result leaves the
  // terminator out and can exceed the buffer.
  size_t Finish(const char* buf) {
    *p_ = '\0';
    return static_cast<size_t>(p_ - buf) + over_;
  }

 private:
  // With 7 bytes of room, a 10-byte text leaves 7 in the buffer and adds 3 to over_. The window is
  // full from then on, so later text is only counted.
  void Spill(const char* s, size_t n) {
    const size_t room = static_cast<size_t>(end_ - p_);
    std::memcpy(p_, s, room);
    p_ += room;
    over_ += n - room;
  }

  char* p_;
  char* end_;
  size_t over_ = 0;  // bytes counted that did not fit
};

// The argument list in a struct, so that it can be handed on by reference.
struct Args {
  // Where va_list is an array type, it would decay to a pointer as a parameter; a reference to the
  // struct behaves the same everywhere, and the caller sees which arguments were taken.
  va_list ap;
};

enum class Length { kInt, kChar, kShort, kLong, kLongLong, kSize, kMax, kPtrdiff };

struct Spec {
  bool left = false;
  bool zero = false;
  size_t width = 0;
};

// char and short arguments arrive promoted to int, so they are read as that and then cut down:
// %hhu with 300 gives 44.
uintmax_t UnsignedArg(Args& a, Length len) {
  switch (len) {
    case Length::kChar:
      return static_cast<unsigned char>(va_arg(a.ap, unsigned int));
    case Length::kShort:
      return static_cast<unsigned short>(va_arg(a.ap, unsigned int));
    case Length::kLong:
      return va_arg(a.ap, unsigned long);
    case Length::kLongLong:
      return va_arg(a.ap, unsigned long long);
    case Length::kSize:
      return va_arg(a.ap, size_t);
    case Length::kMax:
      return va_arg(a.ap, uintmax_t);
    case Length::kPtrdiff:
      return static_cast<std::make_unsigned_t<ptrdiff_t>>(va_arg(a.ap, ptrdiff_t));
    case Length::kInt:
      break;
  }
  return va_arg(a.ap, unsigned int);
}

// The signed counterpart, with the same promotion: %hhd with 200 gives -56.
intmax_t SignedArg(Args& a, Length len) {
  switch (len) {
    case Length::kChar:
      return static_cast<signed char>(va_arg(a.ap, int));
    case Length::kShort:
      return static_cast<short>(va_arg(a.ap, int));
    case Length::kLong:
      return va_arg(a.ap, long);
    case Length::kLongLong:
      return va_arg(a.ap, long long);
    case Length::kSize:
      return va_arg(a.ap, std::make_signed_t<size_t>);
    case Length::kMax:
      return va_arg(a.ap, intmax_t);
    case Length::kPtrdiff:
      return va_arg(a.ap, ptrdiff_t);
    case Length::kInt:
      break;
  }
  return va_arg(a.ap, int);
}

// A field of `n` bytes at `s`, behind an optional sign, padded to the width.
__attribute__((always_inline)) inline void PutField(Out& out, const Spec& spec, char sign,
                                                    const char* s, size_t n) {
  if (spec.width == 0 && sign == 0) {
    out.Put(s, n);
    return;
  }
  // The sign counts towards the width. For -42 in a width of 6 the result is "-42   " with left,
  // "-00042" with zero and "   -42" otherwise; zeros have to go behind the sign, blanks before it.
  const size_t used = n + (sign ? 1 : 0);
  const size_t pad = spec.width > used ? spec.width - used : 0;
  if (spec.left) {
    if (sign) out.Put(&sign, 1);
    out.Put(s, n);
    out.Fill(' ', pad);
  } else if (spec.zero) {
    if (sign) out.Put(&sign, 1);
    out.Fill('0', pad);
    out.Put(s, n);
  } else {
    out.Fill(' ', pad);
    if (sign) out.Put(&sign, 1);
    out.Put(s, n);
  }
}

__attribute__((always_inline)) inline void PutNumber(Out& out, const Spec& spec, char sign,
                                                     uintmax_t v, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char tmp[24];  // 22 octal digits of 64 bits, and room to spare
  char* end = tmp + sizeof tmp;
  char* p = end;
  // Digits come out lowest first, so the buffer is filled from its end. The test is at the bottom
  // so that 0 still gives one digit.
  do {
    *--p = digits[v % base];
    v /= base;
  } while (v != 0);
  PutField(out, spec, sign, p, static_cast<size_t>(end - p));
}

// The next '%' of a format text, or its terminator.
inline const char* NextPercent(const char* f) {
#ifdef __GLIBC__
  return ::strchrnul(f, '%');
#else
  const char* p = std::strchr(f, '%');
  return p != nullptr ? p : f + std::strlen(f);
#endif
}

// The text with the conversions above; false at the first one it leaves to
// vsnprintf (the caller starts over from the first argument then).
bool FastFormat(Out& out, const char* f, Args& a) {
  constexpr size_t kMaxWidth = 1u << 20;
  for (;;) {
    const char* pct = NextPercent(f);
    out.Put(f, static_cast<size_t>(pct - f));
    if (*pct == '\0') return true;
    f = pct + 1;
    Spec spec;
    for (;; ++f) {
      if (*f == '-') {
        spec.left = true;
      } else if (*f == '0') {
        // Zeros are taken here as flags, so a width read below never starts with one.
        spec.zero = true;
      } else if (*f == '+' || *f == ' ' || *f == '#' || *f == '\'') {
        return false;
      } else {
        break;
      }
    }
    bool sized = false;
    if (*f == '*') {
      const int w = va_arg(a.ap, int);
      // The bound also keeps the negation below from overflowing on the most negative int.
      if (w < -static_cast<int>(kMaxWidth) || w > static_cast<int>(kMaxWidth)) return false;
      // As in C, a negative width argument means left alignment in its absolute value.
      if (w < 0) spec.left = true;
      spec.width = static_cast<size_t>(w < 0 ? -w : w);
      sized = true;
      ++f;
    } else {
      while (*f >= '0' && *f <= '9') {
        spec.width = spec.width * 10 + static_cast<size_t>(*f++ - '0');
        // Checked after every digit, so a long run of digits cannot overflow the sum.
        if (spec.width > kMaxWidth) return false;
        sized = true;
      }
    }
    // A '-' overrides a '0', in whichever order they were written.
    if (spec.left) spec.zero = false;
    long precision = -1;
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        const int pr = va_arg(a.ap, int);
        // A negative precision argument counts as none given, while a '.' with no digits behind it
        // means 0.
        precision = pr < 0 ? -1 : pr;
        ++f;
      } else {
        precision = 0;
        while (*f >= '0' && *f <= '9') {
          precision = precision * 10 + (*f++ - '0');
          if (precision > static_cast<long>(kMaxWidth)) return false;
        }
      }
    }
    Length len = Length::kInt;
    switch (*f) {
      case 'h':
        len = f[1] == 'h' ? Length::kChar : Length::kShort;
        f += f[1] == 'h' ? 2 : 1;
        break;
      case 'l':
        len = f[1] == 'l' ? Length::kLongLong : Length::kLong;
        f += f[1] == 'l' ? 2 : 1;
        break;
      case 'z':
        len = Length::kSize;
        ++f;
        break;
      case 'j':
        len = Length::kMax;
        ++f;
        break;
      case 't':
        len = Length::kPtrdiff;
        ++f;
        break;
      default:
        break;
    }
    // At the end of the text this steps past the terminator, which is harmless because the default
    // case returns without reading f again.
    const char conv = *f++;
    switch (conv) {
      case 'd':
      case 'i': {
        // For integers a precision sets a minimum number of digits, which PutNumber does not
        // handle.
        if (precision >= 0) return false;
        const intmax_t v = SignedArg(a, len);
        // The magnitude in unsigned arithmetic: the most negative value has
        // no positive counterpart.
        const uintmax_t m =
            v < 0 ? uintmax_t{0} - static_cast<uintmax_t>(v) : static_cast<uintmax_t>(v);
        PutNumber(out, spec, v < 0 ? '-' : 0, m, 10, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        if (precision >= 0) return false;
        const uintmax_t v = UnsignedArg(a, len);
        PutNumber(out, spec, 0, v, conv == 'u' ? 10 : conv == 'o' ? 8 : 16, conv == 'X');
        break;
      }
      case 'c': {
        if (len != Length::kInt || spec.zero || precision >= 0) return false;
        const char c = static_cast<char>(va_arg(a.ap, int));
        PutField(out, spec, 0, &c, 1);
        break;
      }
      case 's': {
        if (len != Length::kInt || spec.zero) return false;
        const char* s = va_arg(a.ap, const char*);
        if (s == nullptr) return false;  // the C libraries differ on how to show it
        // With a precision the text need not be terminated, so no more than that many bytes may be
        // looked at.
        const size_t n =
            precision >= 0 ? ::strnlen(s, static_cast<size_t>(precision)) : std::strlen(s);
        PutField(out, spec, 0, s, n);
        break;
      }
      case '%':
        if (spec.left || spec.zero || sized || precision >= 0 || len != Length::kInt) return false;
        out.Put("%", 1);
        break;
      default:  // %f, %p, %n, %m, a lone '%' at the end, ...
        return false;
    }
  }
}

}  // namespace

size_t FormatInto(char* buf, size_t cap, const char* fmt, va_list ap) {
  Args a;
  // FastFormat may take several arguments before it gives up, so it works on a copy and ap still
  // stands at the first one for vsnprintf.
  va_copy(a.ap, ap);
  Out out(buf, cap);
  const bool done = FastFormat(out, fmt, a);
  va_end(a.ap);
  if (done) return out.Finish(buf);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::vsnprintf(buf, cap, fmt, ap);
#pragma GCC diagnostic pop
  // A negative result is an encoding or format error; the caller then gets an empty text of length
  // 0.
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n);
}

std::string Format(const char* fmt, ...) {
  char stack[512];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const size_t n = FormatInto(stack, sizeof stack, fmt, ap);
  va_end(ap);
  std::string out;
  // A length of 511 still fits with its terminator; from 512 on the text was cut and is made
  // again.
  if (n < sizeof stack) {
    out.assign(stack, n);
  } else {
    out.resize(n);
    // The string keeps a byte behind its n characters for the terminator, so n + 1 bytes can be
    // written.
    FormatInto(out.data(), n + 1, fmt, again);
  }
  va_end(again);
  return out;
}

Formatted::Formatted(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  size_ = FormatInto(inline_, kInline, fmt, ap);
  va_end(ap);
  if (size_ >= kInline) {
    // The allocation can throw, and va_end has to run for the second list before the exception
    // leaves the constructor.
    try {
      heap_.reset(new char[size_ + 1]);
    } catch (...) {
      va_end(again);
      throw;
    }
    FormatInto(heap_.get(), size_ + 1, fmt, again);
    // Set only for the long text; a short one stays in inline_ and text_ keeps its initial value.
    text_ = heap_.get();
  }
  va_end(again);
}

}  // namespace vrl
