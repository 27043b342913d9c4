// libFuzzer target: the PE version reader over arbitrary bytes. Besides the
// sanitizers' checks, the texts it hands out must stay inside their fields
// and end on a whole code page 932 character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "custom/pe_version.h"
#include "platform/cp932.h"

namespace {

void CheckField(const char* field, size_t width) {
  size_t n = ::strnlen(field, width);
  if (n >= width) std::abort();  // no terminator inside the field
  for (size_t i = n; i < width; ++i) {
    if (field[i] != 0) std::abort();  // padding must be zeros
  }
  for (size_t i = 0; i < n;) {
    bool lead = vrl::IsCp932LeadByte(static_cast<uint8_t>(field[i]));
    if (lead && i + 1 >= n) std::abort();  // a double-byte character split by the cut
    i += lead ? 2 : 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vrl::custom::VersionTexts t = vrl::custom::ReadVersionTexts(std::span<const uint8_t>(data, size));
  CheckField(t.product_version, sizeof t.product_version);
  CheckField(t.comments, sizeof t.comments);
  if (!t.has_version_info && (t.product_version[0] != 0 || t.comments[0] != 0)) std::abort();
  return 0;
}
