#include "cli/app.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "cli/explain.h"
#include "VRLKESHCtrl.h"
#include "cli/exports.h"

namespace vrl::cli {

namespace {

// The station options of each subcommand that has them, for the command
// over several stations (keshctl.cc asks after parsing).
std::map<const CLI::App*, StationOptions*>& StationOptionsTable() {
  static std::map<const CLI::App*, StationOptions*> table;
  return table;
}

}  // namespace

const StationOptions* StationOptionsOf(const CLI::App* sub) {
  auto it = StationOptionsTable().find(sub);
  return it == StationOptionsTable().end() ? nullptr : it->second;
}

void AddStationOptions(CLI::App* sub, StationOptions& o, bool with_address) {
  const char* group = "Station (give -s NAME, or the address options)";
  StationOptionsTable()[sub] = &o;
  sub->add_option("-s,--lookup", o.selection,
                  "look the station up by name in the plant description (NAME or PROJECT/NAME); "
                  "a glob ('FCS01*'), a range (FCS0101..FCS0164) or -s given again selects "
                  "several stations")
      ->allow_extra_args(false)
      ->each([&o](const std::string& v) { o.lookup = v; })
      ->group(group);
  const char* many = "Several stations (-s with a glob or a range, -s again, or --all)";
  sub->add_flag("--all", o.all, "every station of the plant description")->group(many);
  sub->add_option_function<int>(
         "-j,--jobs",
         [&o](int n) {
           if (n < 1 || n > 256)
             throw CLI::ValidationError("-j", "expects 1..256 stations at a time");
           o.jobs = n;
         },
         "stations served at a time (default 32; the bus commands take one at a time)")
      ->type_name("N")
      ->group(many);
  sub->add_flag("--dry-run", o.dry_run, "list the selected stations and call nothing")->group(many);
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
  sub->add_option("--domain", o.domain_text, "domain number on the control bus (1..64)")
      ->group(group);
  sub->add_option("--number", o.number_text, "station number within the domain (1..64)")
      ->group(group);
}

std::string StatusName(uint32_t status) {
  switch (status) {
    case VRLKESHMNG_SLEEP_STATUS:
      return "sleep";
    case VRLKESHMNG_MON_STATUS:
      return "monitoring";
    case VRLKESHMNG_OFFLD_STATUS:
      return "offline load";
    case VRLKESHMNG_ONLD_STATUS:
      return "online load";
    default:
      return "unnamed";
  }
}

void SetText(Json& obj, const std::string& key, const std::string& cp932) {
  bool lossless = true;
  obj.Set(key, Cp932ToUtf8(cp932, &lossless));
  if (!lossless) obj.Set(key + "_hex", Hex(cp932));
}

std::string Describe(const Station& st) {
  std::string s = st.project.empty() && st.station.empty() ? std::string("station")
                                                           : st.project + "/" + st.station;
  std::string detail;
  if (!st.ip.empty()) detail = st.ip;
  if (st.domain || st.number) {
    detail += (detail.empty() ? "" : ", ") + std::string("domain ") + std::to_string(st.domain) +
              " station " + std::to_string(st.number);
  }
  return detail.empty() ? s : s + " (" + detail + ")";
}

std::string StationPrefix(const Station& st) {
  if (!st.project.empty() || !st.station.empty()) return st.project + "/" + st.station + ": ";
  if (!st.ip.empty()) return st.ip + ": ";
  return {};
}

Json StationJson(const Station& st) {
  Json o = Json::MakeObject();
  o.Set("project", Cp932ToUtf8(st.project));
  o.Set("station", Cp932ToUtf8(st.station));
  o.Set("ip", Cp932ToUtf8(st.ip));
  o.Set("domain", st.domain);
  o.Set("number", st.number);
  return o;
}

Station Resolve(Session& s, const StationOptions& o, const Needs& needs,
                const std::string& plant_path) {
  // One of several: taken from the plant already (a plant station has every
  // field a command needs).
  Station st = s.preset() ? *s.preset() : ResolveStation(o, needs, plant_path);
  s.SetStation(StationJson(st));
  return st;
}

uint16_t ResolveAddress(Session& s, const StationOptions& o, const std::string& plant_path) {
  if (const Station* st = s.preset()) {
    return static_cast<uint16_t>((st->domain & 0xFF) << 8 | (st->number & 0xFF));
  }
  return ResolveAddress(o, plant_path);
}

void WatchAftermath(Session& s, const Station& st, std::string may_leave) {
  std::function<std::optional<uint32_t>()> read;
  if (!st.ip.empty() && &VRLGetKESHMngStatus != nullptr) {
    read = [st]() -> std::optional<uint32_t> {
      uint16_t v = 0;
      if (VRLGetKESHMngStatus(st.project.c_str(), st.station.c_str(), st.ip.c_str(), st.domain,
                              st.number, &v) != 0) {
        return std::nullopt;
      }
      return v;
    };
  }
  s.SetAftermath(std::move(may_leave), std::move(read));
}

std::string BusFolderPath() {
  // The driver's rule (pyxnthmi/DESIGN.md), so that a message can name the
  // folder a bus station would have to be in.
  if (const char* env = std::getenv("PYX_BUS_DIR"); env && *env) return env;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/')
    return std::string(xdg) + "/pyx";
  return "/tmp/pyx-" + std::to_string(static_cast<unsigned>(geteuid()));
}

bool SimulatorAttached(uint32_t domain, uint32_t number) {
  if (domain == 0 || number == 0 || domain > 0xFF || number > 0xFF) return false;
  char name[16];
  std::snprintf(name, sizeof name, "s-%02x%02x", domain, number);
  const std::string path = BusFolderPath() + "/zq00/" + name;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A datagram connect reaches a bound socket only: a file left by a
  // simulator that ended is refused.
  const bool live = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return live;
}

Family FamilyOf(const std::string& command) {
  const std::string family = command.substr(0, command.find(' '));
  if (family == "start" || family == "stop") return Family::kStartStop;
  if (family == "status") return Family::kStatus;
  if (family == "offline") return Family::kOffline;
  if (family == "online") return Family::kOnline;
  if (family == "info" || family == "errorlog") return Family::kInfo;
  if (family == "custom") return Family::kCustom;
  return Family::kAny;
}

int Succeed(Session& s, const std::string& command, Reply& reply) {
  if (s.options().json) {
    Json j = Json::MakeObject();
    j.Set("ok", true);
    j.Set("command", command);
    j.Set("result", 0);
    if (s.station().IsObject() && reply.data.Find("station") == nullptr)
      j.Set("station", s.station());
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
  Explanation e = Explain(rc, FamilyOf(command));
  s.SetOutcome({export_name, rc, e.name});
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", rc);
  std::string line = "keshctl: " + export_name + " failed: " + hex;
  if (e.name != hex) line += " " + e.name;
  line += ": " + e.meaning;
  std::fprintf(s.err(), "%s\n", Utf8ToLocale(line).c_str());
  for (const auto& note : e.notes) std::fprintf(s.err(), "  (%s)\n", Utf8ToLocale(note).c_str());
  // A failed receive on the management channel is silence until one of the
  // library's bounds, or a connection the station closed or cut; the log of
  // the call and its time tell which.
  std::string cause, cause_key;
  if (rc == VRLERR_KESHCTRL_SOCKET) {
    bool closed = false, error = false;
    for (const auto& l : s.last_log()) {
      closed |= l.text.find("Socket Closed.") != std::string::npos;
      error |= l.text.find("Socket Error.") != std::string::npos;
    }
    if (error && s.last_call_s() >= 9.5) {
      cause_key = "timeout";
      cause =
          "time-out: the station went silent (the library waits 60 s for an answer's "
          "header and 10 s for each part after it)";
    } else if (closed) {
      cause_key = "closed";
      cause = "the station closed the connection before its answer was complete";
    } else if (error) {
      cause_key = "connection";
      cause = "the connection was cut (reset) before an answer came";
    } else {
      cause_key = "refused";
      cause = "a send failed, or the station refused the request";
    }
    std::fprintf(s.err(), "  (%s)\n", Utf8ToLocale(cause).c_str());
  }
  if (s.last_error_text() && !s.last_error_text()->empty() && !s.options().verbose) {
    std::fprintf(s.err(), "  library: %s\n", Cp932ToLocale(*s.last_error_text()).c_str());
  }
  const bool bus_code = rc == VRLERR_KESHCTRL_BUSIO || rc == VRLERR_KESHCTRL_NODEST ||
                        rc == VRLERR_KESHCTRL_TIMEOUT || rc == VRLERR_KESHCTRL_REOPEN ||
                        (FamilyOf(command) == Family::kInfo && rc < 0x10000);
  if (bus_code) std::fprintf(s.err(), "  (bus folder: %s)\n", BusFolderPath().c_str());
  std::vector<std::string> win;
  if (s.last_error_text()) win = WindowsNumbersIn(*s.last_error_text());
  for (const auto& w : win) std::fprintf(s.err(), "  (Windows error %s)\n", w.c_str());
  if (!s.last_printed().empty() && !s.options().verbose) {
    std::string printed = s.last_printed();
    while (!printed.empty() && printed.back() == '\n') printed.pop_back();
    std::fprintf(s.err(), "  printed: %s\n", Cp932ToLocale(printed).c_str());
  }
  Json aftermath = Json::MakeObject();
  if (std::optional<uint32_t> left = s.StatusLeft()) {
    std::fprintf(s.err(), "  the station was left in management status %u (%s)\n", *left,
                 StatusName(*left).c_str());
    aftermath.Set("status_after", *left);
  }
  if (s.options().json) {
    Json j = Json::MakeObject();
    j.Set("ok", false);
    j.Set("command", command);
    if (s.station().IsObject() && extra.Find("station") == nullptr) j.Set("station", s.station());
    j.Set("export", export_name);
    j.Set("result", rc);
    j.Set("result_hex", std::string(hex));
    j.Set("name", e.name);
    j.Set("meaning", e.meaning);
    if (s.last_error_text()) SetText(j, "library_error", *s.last_error_text());
    if (!cause_key.empty()) j.Set("cause", cause_key);
    if (!win.empty()) {
      Json w = Json::MakeArray();
      for (const auto& x : win) w.Push(x);
      j.Set("windows_errors", std::move(w));
    }
    if (bus_code) j.Set("bus_folder", BusFolderPath());
    j.Merge(aftermath);
    j.Merge(extra);
    std::fprintf(s.out(), "%s\n", j.Dump().c_str());
  }
  std::fflush(s.out());
  return kExitFailed;
}

}  // namespace vrl::cli
