// The host-free part of the seam, shared by every host.
#include <string_view>

#include "platform/cp932.h"
#include "platform/platform.h"

namespace vrl {

uint32_t Platform::TcpOpen(const std::string& host, uint16_t port, UniqueFd* out) {
  UniqueFd fd;
  if (uint32_t e = TcpSocket(&fd)) return e;
  if (uint32_t e = TcpConnect(fd.get(), host, port)) return e;
  *out = std::move(fd);
  return 0;
}

namespace {

// Glob over characters: '*' any run, '?' one character, letters compared
// without regard to ASCII case (double-byte characters whole).
bool GlobMatch(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    size_t len = CharLength(name, n);
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
      continue;
    }
    if (p < pattern.size()) {
      size_t plen = CharLength(pattern, p);
      if ((plen == 1 && pattern[p] == '?') ||
          EqualsIgnoreAsciiCase(pattern.substr(p, plen), name.substr(n, len))) {
        p += plen;
        n += len;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    p = star + 1;
    mark += CharLength(name, mark);
    n = mark;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool MatchWildcard(const std::string& pattern, const std::string& name) {
  if (pattern == "*.*" || pattern == "*") return true;
  if (GlobMatch(pattern, name)) return true;
  // As on Windows, a final ".*" also matches a name that has no dot there
  // ("a*.*" finds "abc").
  std::string_view p(pattern);
  return p.size() >= 2 && p.substr(p.size() - 2) == ".*" &&
         GlobMatch(p.substr(0, p.size() - 2), name);
}

bool ParseDottedIPv4(const char* s, uint32_t* address) {
  uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *s++ != '.') return false;
    if (*s < '0' || *s > '9') return false;
    unsigned v = static_cast<unsigned>(*s++ - '0');
    if (v == 0 && *s >= '0' && *s <= '9') return false;  // a leading zero
    while (*s >= '0' && *s <= '9') {
      v = v * 10 + static_cast<unsigned>(*s++ - '0');
      if (v > 255) return false;
    }
    addr = addr << 8 | v;
  }
  if (*s != '\0') return false;
  *address = addr;
  return true;
}

}  // namespace vrl
