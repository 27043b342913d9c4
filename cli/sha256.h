// SHA-256, for the checksums of files reassembled from a capture (what
// sha256sum prints for the file that was sent).
#ifndef VRL_CLI_SHA256_H_
#define VRL_CLI_SHA256_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vrl::cli {

class Sha256 {
 public:
  Sha256();
  void Update(const uint8_t* p, size_t n);
  // The digest in lower-case hex; the object is spent afterwards.
  std::string HexDigest();

 private:
  void Block(const uint8_t* p);

  uint32_t h_[8];
  uint8_t buf_[64];
  size_t fill_ = 0;
  uint64_t total_ = 0;
};

}  // namespace vrl::cli

#endif  // VRL_CLI_SHA256_H_
