// Prints the version texts the reader finds in PE files, one line per file:
//   <file> <0|1> <ProductVersion hex> <Comments hex>
// (hex of the code page 932 bytes, "-" when empty), for the cross-check
// against an independent PE reader.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "custom/pe_version.h"

namespace {

std::string Hex(const char* text) {
  std::string out;
  char buf[3];
  for (const char* p = text; *p; ++p) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(*p));
    out += buf;
  }
  return out.empty() ? "-" : out;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      status = 1;
      continue;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    vrl::custom::VersionTexts t = vrl::custom::ReadVersionTexts(bytes);
    std::printf("%s %d %s %s\n", argv[i], t.has_version_info ? 1 : 0,
                Hex(t.product_version).c_str(), Hex(t.comments).c_str());
  }
  return status;
}
