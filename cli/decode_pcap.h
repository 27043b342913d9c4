// keshctl decode --pcap FILE: every management exchange of a capture file,
// request paired with answer, each frame as keshsim --trace prints it with
// its time, then a summary (exchanges by station and command, failures,
// transfers with the size and checksum of their reassembled data, breaks).
#ifndef VRL_CLI_DECODE_PCAP_H_
#define VRL_CLI_DECODE_PCAP_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/capture.h"
#include "cli/pcap_file.h"
#include "cli/session.h"

namespace vrl::cli {

struct PcapDecodeOptions {
  std::string path;
  std::vector<uint16_t> ports;  // empty: 20184
  bool json_lines = false;
  bool hex = true;
};

int RunPcapDecode(Session& s, const PcapDecodeOptions& o);

// The output, piece by piece: text as people read it (each frame as keshsim
// --trace prints it, with its time), or one JSON object per line.
using Emit = std::function<void(const std::string&)>;
void EmitText(const cap::Analysis& a, const cap::CaptureFileInfo& info, const std::string& path,
              bool hex, const Emit& emit);
void EmitJsonLines(const cap::Analysis& a, const cap::CaptureFileInfo& info,
                   const std::string& path, const Emit& emit);

// The fields of one captured frame as the layout table names them (header
// fields first), only those its bytes reach and that mean something on its
// side of the exchange.
struct ShownField {
  const mng::FieldDef* def = nullptr;
  bool in_header = false;
  uint32_t number = 0;  // numbers
  std::string text;     // texts (code page 932 bytes up to the first zero)
};
std::vector<ShownField> FieldsOf(const cap::Frame& f);

// The trace entry of a frame as keshsim --trace prints it (its first line
// and the parameter in hex, 32 bytes to a line), without a time.
std::string TraceEntry(const cap::Analysis& a, const cap::Frame& f, bool hex);

}  // namespace vrl::cli

#endif  // VRL_CLI_DECODE_PCAP_H_
