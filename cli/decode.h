// Turns captured bytes (a management frame, a bus message or a bus receive
// buffer) into named fields for `keshctl decode`. Input is untrusted: every
// field is read only when the bytes reach it.
#ifndef VRL_CLI_DECODE_H_
#define VRL_CLI_DECODE_H_

#include <cstddef>
#include <string>
#include <vector>

namespace vrl::cli {

struct DecodedField {
  size_t offset = 0;
  size_t size = 0;
  std::string name;
  std::string value;  // number as text, or the raw text bytes when is_text
  bool is_text = false;
  std::string note;  // meaning of the value, when there is one
};

struct Decoded {
  std::string kind;  // "management frame", "bus message", "bus receive buffer"
  std::vector<DecodedField> fields;
  std::vector<std::string> warnings;
  std::string error;  // set when the bytes cannot be what was asked for
};

// `as`: "auto", "mng", "bus" or "recv".
Decoded Decode(const std::string& bytes, const std::string& as);

}  // namespace vrl::cli

#endif  // VRL_CLI_DECODE_H_
