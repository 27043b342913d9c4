// The control API's request handling as the server hands it on: method,
// path, query, headers and body from the input, through the checks at the
// head and the route's handler (changes run at once, streams give their
// first bytes). Input: "METHOD TARGET" on the first line, "Name: value"
// lines, an empty line, then the body; the target's path and query are
// percent-decoded as the server decodes them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/http/http_api.h"
#include "sim/plant/plant.h"

namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string Decode(const std::string& s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

vrl::sim::Simulator& Sim() {
  static vrl::sim::Simulator* sim = [] {
    vrl::sim::Plant plant;
    std::string error;
    vrl::sim::ParsePlant(R"(
[[station]]
name = "FCS0101"
ip = "127.61.0.1"
[station.memory]
[[station.memory.item]]
tag = "FIC100"
item = "PV"
block = "BDSET-1L"
[[station.memory.program]]
name = "UCAPRG01"
[[station.memory.program.log]]
func = 0x500D
error = 0xE5F7

[[station]]
project = "ABC"
name = "FCS0102"
number = 2
ip = "127.61.0.2"
)",
                         &plant, &error);
    vrl::sim::SimulatorOptions options;
    options.log = [](vrl::sim::LogLevel, const std::string&) {};
    return new vrl::sim::Simulator(std::move(plant), options);
  }();
  return *sim;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vrl::sim::HttpApiHandler* handler = new vrl::sim::HttpApiHandler(Sim(), kToken);
  const std::string in(reinterpret_cast<const char*>(data), size);
  vrl::sim::HttpRequest req;
  size_t at = in.find('\n');
  const std::string first = in.substr(0, at);
  const size_t space = first.find(' ');
  req.method = first.substr(0, space);
  const std::string target = space == std::string::npos ? "/" : first.substr(space + 1);
  const size_t q = target.find('?');
  req.path = Decode(target.substr(0, q), false);
  if (q != std::string::npos) {
    const std::string query = target.substr(q + 1);
    for (size_t p = 0; p <= query.size();) {
      size_t amp = query.find('&', p);
      if (amp == std::string::npos) amp = query.size();
      const std::string pair = query.substr(p, amp - p);
      const size_t eq = pair.find('=');
      req.query.emplace_back(Decode(pair.substr(0, eq), true),
                             eq == std::string::npos ? "" : Decode(pair.substr(eq + 1), true));
      p = amp + 1;
    }
  }
  while (at != std::string::npos) {
    const size_t next = in.find('\n', at + 1);
    const std::string line =
        in.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    at = next;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    req.headers.emplace_back(line.substr(0, colon),
                             colon == std::string::npos ? "" : line.substr(colon + 1));
    // Values as the server gives them: without the space after the colon.
    std::string& v = req.headers.back().second;
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  }
  if (at != std::string::npos) req.body = in.substr(at + 1);
  vrl::sim::HttpResponse r = handler->Serve(std::move(req));
  if (r.status < 100 || r.status > 599) __builtin_trap();
  return 0;
}
