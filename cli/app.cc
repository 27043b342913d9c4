#include "cli/app.h"

#include <cstdio>

#include "cli/explain.h"
#include "VRLKESHCtrl.h"

namespace vrl::cli {

void AddStationOptions(CLI::App* sub, StationOptions& o, bool with_address) {
  const char* group = "Station (give -s NAME, or the address options)";
  sub->add_option("-s,--lookup", o.lookup,
                  "look the station up by name in the plant description (NAME or PROJECT/NAME)")
      ->group(group);
  if (with_address) {
    sub->add_option("-a,--address", o.address_text,
                    "16-bit station address: domain in the high byte, station in the low (0x0105)")
        ->group(group);
  } else {
    sub->add_option_function<std::string>(
           "--project", [&o](const std::string& v) { o.project = v; }, "project name")
        ->group(group);
    sub->add_option_function<std::string>(
           "--station", [&o](const std::string& v) { o.station = v; }, "station name")
        ->group(group);
    sub->add_option_function<std::string>(
           "--ip", [&o](const std::string& v) { o.ip = v; },
           "IP address of the station computer (management service, TCP port 20184)")
        ->group(group);
  }
  sub->add_option("--domain", o.domain_text, "domain number on the control bus (1..64)")->group(group);
  sub->add_option("--number", o.number_text, "station number within the domain (1..64)")->group(group);
}

std::string StatusName(uint32_t status) {
  switch (status) {
    case VRLKESHMNG_SLEEP_STATUS: return "sleep";
    case VRLKESHMNG_MON_STATUS: return "monitoring";
    case VRLKESHMNG_OFFLD_STATUS: return "offline load";
    case VRLKESHMNG_ONLD_STATUS: return "online load";
    default: return "unnamed";
  }
}

void SetText(Json& obj, const std::string& key, const std::string& cp932) {
  bool lossless = true;
  obj.Set(key, Cp932ToUtf8(cp932, &lossless));
  if (!lossless) obj.Set(key + "_hex", Hex(cp932));
}

int Succeed(Session& s, const std::string& command, Reply& reply) {
  if (s.options().json) {
    Json j = Json::MakeObject();
    j.Set("ok", true);
    j.Set("command", command);
    j.Set("result", 0);
    j.Merge(reply.data);
    std::fprintf(s.out(), "%s\n", j.Dump().c_str());
  } else if (!reply.text.empty()) {
    std::fputs(reply.text.c_str(), s.out());
    if (reply.text.back() != '\n') std::fputc('\n', s.out());
  }
  std::fflush(s.out());
  return kExitOk;
}

int Fail(Session& s, const std::string& command, const std::string& export_name, uint32_t rc,
         Json extra) {
  Explanation e = Explain(rc);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", rc);
  std::string line = "keshctl: " + export_name + " failed: " + hex;
  if (e.name != hex) line += " " + e.name;
  line += ": " + e.meaning;
  std::fprintf(stderr, "%s\n", Utf8ToLocale(line).c_str());
  for (const auto& note : e.notes) std::fprintf(stderr, "  (%s)\n", Utf8ToLocale(note).c_str());
  if (s.last_error_text() && !s.last_error_text()->empty() && !s.options().verbose) {
    std::fprintf(stderr, "  library: %s\n", Cp932ToLocale(*s.last_error_text()).c_str());
  }
  if (!s.last_printed().empty() && !s.options().verbose) {
    std::string printed = s.last_printed();
    while (!printed.empty() && printed.back() == '\n') printed.pop_back();
    std::fprintf(stderr, "  printed: %s\n", Cp932ToLocale(printed).c_str());
  }
  if (s.options().json) {
    Json j = Json::MakeObject();
    j.Set("ok", false);
    j.Set("command", command);
    j.Set("export", export_name);
    j.Set("result", rc);
    j.Set("result_hex", std::string(hex));
    j.Set("name", e.name);
    j.Set("meaning", e.meaning);
    if (s.last_error_text()) SetText(j, "library_error", *s.last_error_text());
    j.Merge(extra);
    std::fprintf(s.out(), "%s\n", j.Dump().c_str());
  }
  std::fflush(s.out());
  return kExitFailed;
}

}  // namespace vrl::cli
