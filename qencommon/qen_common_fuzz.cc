// QENCatDir gets names from outside (program names, folders): whatever the
// bytes, it must not write past capacity, must leave the buffer terminated,
// and must leave it untouched when it refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QENCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cap = 1 + data[0] % 300;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = rest.find('\0');
  std::string dir = rest.substr(0, cut);
  std::string name = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
  name = name.substr(0, name.find('\0'));
  if (dir.size() >= cap) dir.resize(cap - 1);

  constexpr size_t kGuard = 16;
  std::string buf(cap + kGuard, '\x7f');
  std::memcpy(buf.data(), dir.c_str(), dir.size() + 1);
  const std::string before = buf;
  const int32_t rc = QENCatDir(buf.data(), name.c_str(), static_cast<int32_t>(cap));
  if (buf.compare(cap, kGuard, std::string(kGuard, '\x7f')) != 0) std::abort();  // wrote past
  if (std::memchr(buf.data(), '\0', cap) == nullptr) std::abort();               // unterminated
  if (rc != 0 && buf != before) std::abort();  // changed on failure
  if (rc == 0 && !name.empty() && std::strlen(buf.c_str()) < dir.size()) std::abort();
  return 0;
}
