/*
 * Registers the station options of the subcommands, turns the parsed options into one station, and
 * reports how a command ended. AddStationOptions binds the options to a StationOptions that
 * parsing fills; Resolve then makes a Station of it, or takes the session's preset one, and stores
 * it in the Session. Succeed and Fail read that station back for their output, so a command has to
 * resolve first if its report is to name the station. Fail also combines the return value with the
 * library's printed lines, its log and a look at the live sockets in the bus folder to say why a
 * call failed.
 */
#include "cli/app.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "cli/explain.h"
#include "VRLKESHCtrl.h"
#include "cli/exports.h"
#include "cli/session.h"

namespace vrl::cli {

namespace {

// The station options of each subcommand that has them, for the command
// over several stations (keshctl.cc asks after parsing).
std::map<const CLI::App*, StationOptions*>& StationOptionsTable() {
  // Built on first use and keyed by the subcommand's address. It holds plain pointers and owns
  // neither side, so both objects must outlive the lookups.
  static std::map<const CLI::App*, StationOptions*> table;
  return table;
}

}  // namespace

// Null means that the subcommand never went through AddStationOptions, so it takes no station
// options.
const StationOptions* StationOptionsOf(const CLI::App* sub) {
  auto it = StationOptionsTable().find(sub);
  return it == StationOptionsTable().end() ? nullptr : it->second;
}

// The options and the callbacks keep references into `o`, and the table keeps its address: `o`
// must stay at the same place until parsing and the command are over. `with_address` decides what
// --station means: with it, a name to look up as -s does; without it, a field of its own beside
// --project and --ip.
void AddStationOptions(CLI::App* sub, StationOptions& o, bool with_address) {
  const char* group = "Station (give -s NAME, or the address options)";
  StationOptionsTable()[sub] = &o;
  // Each -s takes exactly one value, so a word that follows the name is left for the next
  // argument. The callback runs for every value given, so `lookup` ends up with the last one while
  // `selection` receives them all.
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
           // Throwing CLI11's own error type makes a bad count a parse error, reported before any
           // command runs; 0 and 257 are both refused.
           if (n < 1 || n > 256)
             throw CLI::ValidationError("-j", "expects 1..256 stations at a time");
           o.jobs = n;
         },
         "stations served at a time (default 32; the bus commands take one at a time)")
      ->type_name("N")
      ->group(many);
  sub->add_flag("--dry-run", o.dry_run, "list the selected stations and call nothing")->group(many);
  if (with_address) {
    // The information commands need no station name: --station looks the
    // station up as -s does.
    sub->add_option("--station", o.lookup, "the same as -s NAME")->group(group);
    sub->add_option("-a,--address", o.address_text,
                    "16-bit station address: domain in the high byte, station in the low (0x0105)")
        ->group(group);
  } else {
    // The callbacks assign only when the option is given, so an option left out keeps whatever
    // value the field had before parsing.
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
  // Both numbers are kept as text at this stage; the ranges in the help are not checked here.
  sub->add_option("--domain", o.domain_text, "domain number on the control bus (1..64)")
      ->group(group);
  sub->add_option("--number", o.number_text, "station number within the domain (1..64)")
      ->group(group);
}

// The switch is generated from the status table: each VRL_MNG_STATUS row turns into one case that
// returns its words. Two rows with the same value would not compile, as the case labels would
// clash.
std::string StatusName(uint32_t status) {
  switch (status) {
#define VRL_MNG_STATUS(value, constant, words, state) \
  case value:                                         \
    return words;
// The same table also has state rows, which have no place in this switch; defining their macro as
// empty drops them.
#define VRL_MNG_STATE(state, words)
#include "VRLKESHCtrl_status.def"
#undef VRL_MNG_STATUS
#undef VRL_MNG_STATE
    default:
      return "unnamed";
  }
}

// Text that does not convert cleanly gets a second member, the key with "_hex" added, holding the
// original bytes, so a script can still recover what the library sent.
void SetText(Json& obj, const std::string& key, const std::string& cp932) {
  bool lossless = true;
  obj.Set(key, Cp932ToUtf8(cp932, &lossless));
  if (!lossless) obj.Set(key + "_hex", Hex(cp932));
}

// Project P, station FCS0105, domain 1 and number 5 without an IP give "P/FCS0105 (domain 1
// station 5)". With no names the text starts with the word "station", and with no details the
// parentheses are dropped.
std::string Describe(const Station& st) {
  std::string s = st.project.empty() && st.station.empty() ? std::string("station")
                                                           : st.project + "/" + st.station;
  std::string detail;
  if (!st.ip.empty()) detail = st.ip;
  // One nonzero number is enough to show both, so a half-given address appears with a 0 in it.
  if (st.domain || st.number) {
    detail += (detail.empty() ? "" : ", ") + std::string("domain ") + std::to_string(st.domain) +
              " station " + std::to_string(st.number);
  }
  return detail.empty() ? s : s + " (" + detail + ")";
}

// Takes the first identity there is: the names, then the IP. A station known by domain and number
// alone gets an empty prefix.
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

// Gives the command its station and records it in the session, from where Succeed, Fail and the
// readings of a failure take it.
Station Resolve(Session& s, const StationOptions& o, const Needs& needs,
                const std::string& plant_path) {
  // One of several: taken from the plant already (a plant station has every
  // field a command needs).
  Station st = s.preset() ? *s.preset() : ResolveStation(o, needs, plant_path);
  s.SetStation(StationJson(st));
  return st;
}

// Domain goes in the high byte and number in the low: domain 1, number 5 give 0x0105. Without a
// preset station the work passes to the overload that takes no session; unlike Resolve, nothing is
// stored in the session here.
uint16_t ResolveAddress(Session& s, const StationOptions& o, const std::string& plant_path) {
  if (const Station* st = s.preset()) {
    return static_cast<uint16_t>((st->domain & 0xFF) << 8 | (st->number & 0xFF));
  }
  return ResolveAddress(o, plant_path);
}

// Hands the session a way to read the station's management status after the command; Fail later
// reports the status left behind through StatusLeft. Without an IP the reader stays empty, as the
// query goes to the management service.
void WatchAftermath(Session& s, const Station& st, std::string may_leave) {
  std::function<std::optional<uint32_t>()> read;
  // A function's address can be null only for a weak symbol that was not found at load time, so
  // this test keeps the reader from calling an export the library does not have.
  if (!st.ip.empty() && &VRLGetKESHMngStatus != nullptr) {
    // The station is captured by value because the reader is kept in the session and may run after
    // the caller's Station is gone. A failed query gives nullopt, which keeps it apart from a real
    // status 0.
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
  // A relative XDG_RUNTIME_DIR is ignored, as is an empty PYX_BUS_DIR above. With neither usable,
  // user 1000 gets /tmp/pyx-1000, so users do not share a folder by default.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/')
    return std::string(xdg) + "/pyx";
  return "/tmp/pyx-" + std::to_string(static_cast<unsigned>(geteuid()));
}

namespace {

// A bus station's socket with a process behind it. A datagram connect
// reaches a bound socket only: a file left by a simulator that ended is
// refused.
bool LiveSocket(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the copy below includes; a path that
  // exactly fills sun_path is therefore refused too.
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting a datagram socket only sets its peer and sends nothing, so the station's queue is
  // not touched by the test.
  const bool live = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return live;
}

}  // namespace

// Looks for one station on zq00. Both numbers must be 1..255, so each fills exactly two hex
// digits: domain 1, number 5 look for the socket "s-0105".
bool SimulatorAttached(uint32_t domain, uint32_t number) {
  if (domain == 0 || number == 0 || domain > 0xFF || number > 0xFF) return false;
  char name[16];
  std::snprintf(name, sizeof name, "s-%02x%02x", domain, number);
  return LiveSocket(BusFolderPath() + "/zq00/" + name);
}

// An empty result means that the folder could not be opened or that no station socket in it is
// live; callers cannot tell the two apart.
std::vector<uint16_t> AttachedStations(const std::string& bus) {
  std::vector<uint16_t> out;
  const std::string dir = BusFolderPath() + "/" + bus;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  // A bus folder holds one socket per station and open handle; a few
  // thousand at most, and each test is one connect.
  for (int seen = 0; seen < 8192; ++seen) {
    dirent* e = readdir(d);
    if (e == nullptr) break;
    unsigned address = 0;
    char tail = 0;
    // Only a bare station name passes. "s-0105" converts one value and is six characters long;
    // "s-0105-2" also fills `tail`, so two values convert, and "s-105" fails on its length.
    if (std::sscanf(e->d_name, "s-%4x%c", &address, &tail) != 1 || std::strlen(e->d_name) != 6) {
      continue;
    }
    if (LiveSocket(dir + "/" + e->d_name)) out.push_back(static_cast<uint16_t>(address));
  }
  closedir(d);
  // readdir gives no particular order; sorting makes the messages repeatable and lets AddressList
  // show the lowest addresses.
  std::sort(out.begin(), out.end());
  return out;
}

// Only the first word counts, so "online unload" gives kOnline. With no space in the command find
// returns npos, and substr then takes the whole string.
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
  // This has to come before the reply is printed: it adds the library's lines to reply.data, which
  // is merged into the JSON object below.
  ShowPrinted(s, &reply.data);
  if (s.options().json) {
    Json j = Json::MakeObject();
    j.Set("ok", true);
    j.Set("command", command);
    j.Set("result", 0);
    // A station that the command put in its own reply takes the place of the session's one.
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

namespace {

// Strips trailing spaces and carriage returns and drops lines that are then empty: "a \r\n\nb"
// gives "a" and "b". Leading spaces stay, which matters to the readings below, as they match from
// the start of a line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) out.push_back(line);
    // For a last line without a newline this goes past the end of the text and so ends the loop.
    pos = end + 1;
  }
  return out;
}

// The hex part is cut to one byte per number while the decimal part shows the full values. Domain
// 1, number 5 give "bus address 0x0105 (domain 1 station 5)".
std::string Address16(uint32_t domain, uint32_t number) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "bus address 0x%02x%02x (domain %u station %u)", domain & 0xFF,
                number & 0xFF, domain, number);
  return buf;
}

// "0x0101, 0x0102, ...": the first eight.
std::string AddressList(const std::vector<uint16_t>& addresses) {
  std::string list;
  for (size_t i = 0; i < addresses.size() && i < 8; ++i) {
    // A 16-bit value prints as "0x" and four digits, seven bytes with the terminating zero.
    char a[8];
    std::snprintf(a, sizeof a, "0x%04x", addresses[i]);
    list += (list.empty() ? "" : ", ") + std::string(a);
  }
  if (addresses.size() > 8) list += ", ...";
  return list;
}

// A failure told in this command family's own words, where the library's
// value alone cannot say it: the name and meaning that replace the code
// table's, and a cause for scripts.
struct Reading {
  // An empty `name` tells Fail to keep the code table's name and meaning and only to append the
  // notes; a filled one replaces both and drops the table's notes. `cause` becomes the "cause"
  // member of the JSON output.
  std::string name, meaning, cause;
  std::vector<std::string> notes;
};

// The information commands pass on the bus's p_sts of an answer, the
// driver's error number of a failed read or write, or the station's
// communication error code, all as small numbers: only the line the
// library printed for it tells which one a value is.
std::optional<Reading> InfoReading(uint32_t rc, const std::string& printed, const Json& station) {
  // Zero is no failure, and values from 0x10000 up lie outside the small numbers this function
  // sorts out, so Fail keeps the table's explanation for them.
  if (rc == 0 || rc >= 0x10000) return std::nullopt;
  std::optional<uint32_t> domain, number;
  // Only numbers above zero count as known, since a station given without them holds 0; the
  // message then says "its bus address".
  if (const Json* d = station.Find("domain"); d && d->AsInt() && *d->AsInt() > 0) {
    domain = static_cast<uint32_t>(*d->AsInt());
  }
  if (const Json* n = station.Find("number"); n && n->AsInt() && *n->AsInt() > 0) {
    number = static_cast<uint32_t>(*n->AsInt());
  }
  const std::string where = domain && number ? Address16(*domain, *number) : "its bus address";
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%02x", rc);
  // The first line that fits decides. Where a line carries a number it must equal `rc`, so an
  // earlier message about some other value is passed over.
  for (const std::string& line : Lines(printed)) {
    unsigned v = 0;
    int n = 0;
    if (std::sscanf(line.c_str(), "PYX answer frame p_sts error 0x%x", &v) == 1 && v == rc) {
      Reading r;
      r.name = std::string("bus p_sts ") + hex;
      if (rc == 0x01) {
        // The folder is looked at now, after the failure, to tell an empty bus from a wrong
        // address. A station that came or went in between shows in its present state.
        const std::vector<uint16_t> attached = AttachedStations("mq00");
        if (attached.empty()) {
          r.cause = "no-simulator";
          r.meaning = "the bus returned the request as not delivered: no station answers at " +
                      where +
                      ", and no station at all is attached to the control bus of this bus "
                      "folder; is keshsim running, with the same PYX_BUS_DIR?";
        } else {
          r.cause = "no-station";
          r.meaning = "the bus returned the request as not delivered: no station answers at " +
                      where + "; there is no such station on the bus";
          r.notes.push_back("stations attached to the control bus now: " + AddressList(attached));
        }
      } else if (rc == 0x02) {
        r.cause = "busy";
        r.meaning = "the bus returned the request as not delivered: the station at " + where +
                    " did not take it in time (its queue stayed full)";
      } else {
        r.cause = "bus-status";
        r.meaning = "the bus reported the request to " + where + " as failed";
      }
      return r;
    }
    if (std::sscanf(line.c_str(), "communication error 0x%x", &v) == 1 && v == rc) {
      Reading r;
      r.name = std::string("communication error ") + hex;
      r.cause = "station";
      r.meaning = "the station at " + where +
                  " answered the memory read with this communication error code of its own";
      return r;
    }
    const bool read = std::sscanf(line.c_str(), "driver read error %d", &n) == 1;
    const bool write = line.rfind("driver write error", 0) == 0;
    // A write error line is accepted on its text alone, without comparing a number, and `rc`
    // itself is then taken as the error number. A read error line must carry the same number as
    // `rc`.
    if ((read && static_cast<uint32_t>(n) == rc) || write) {
      Reading r;
      r.name = "driver error " + std::to_string(rc);
      r.cause = "driver";
      const char* text = std::strerror(static_cast<int>(rc));
      r.meaning = std::string("the bus driver could not ") +
                  (read ? "read the station's answer" : "write the request") + ": error number " +
                  std::to_string(rc) + " (" + (text ? text : "?") + ")";
      return r;
    }
  }
  return std::nullopt;
}

// An online load or unload that the bus carried and the station refused
// (its answer to the refused request is in the library's log of the call),
// or that no station took at all (0xff).
std::optional<Reading> OnlineReading(uint32_t rc, const std::string& command,
                                     const std::vector<LogLine>& log, const Json& station) {
  // Load and unload share one family, so the command's text is what tells them apart.
  const bool unload = command.find("unload") != std::string::npos;
  if (rc == 0xFF) {
    std::optional<int64_t> domain, number;
    if (const Json* d = station.Find("domain")) domain = d->AsInt();
    if (const Json* n = station.Find("number")) number = n->AsInt();
    if (!domain || !number) return std::nullopt;
    const uint32_t dom = static_cast<uint32_t>(*domain), num = static_cast<uint32_t>(*number);
    const std::vector<uint16_t> attached = AttachedStations("mq00");
    // The address is packed as AttachedStations reports it, domain byte first, so the two compare
    // directly. Finding it separates a station that is attached but not running from one that is
    // not there.
    const bool there =
        std::find(attached.begin(), attached.end(),
                  static_cast<uint16_t>((dom & 0xFF) << 8 | (num & 0xFF))) != attached.end();
    Reading r;
    r.name = "no answer (0xff)";
    r.cause = there ? "not-running" : "no-station";
    r.meaning = std::string("no station took the loading start at ") + Address16(dom, num) +
                (there ? ": a station is attached there, but its station program is not "
                         "running, and only a running station program loads or unloads"
                       : ": no station is attached there");
    // Only a load sends a DLL ahead of the bus request, so only a load has a file left on the
    // station to mention.
    if (!unload) {
      r.notes.push_back(
          "the DLL was sent to the station's UCA store before the bus load; "
          "the station has not loaded it");
    }
    return r;
  }
  if (rc != VRLERR_KESHCTRL_BUSIO) return std::nullopt;
  for (const LogLine& l : log) {
    // The text may stand anywhere in the log line; scanning starts where it was found, so anything
    // in front of it does no harm.
    const size_t at = l.text.find("SendAreaUCALoadingReq()] hdr.tReturn = ");
    if (at == std::string::npos) continue;
    unsigned v = 0;
    if (std::sscanf(l.text.c_str() + at, "SendAreaUCALoadingReq()] hdr.tReturn = %x", &v) != 1) {
      continue;
    }
    // The answer is a signed 16-bit number logged in hex: 0xfffe becomes -2. It is widened with
    // its sign, so Explain receives 0xfffffffe.
    const int16_t answer = static_cast<int16_t>(v & 0xFFFF);
    // `name` stays empty on purpose of the contract with Fail: the bus I/O error keeps its own
    // name and meaning, and the station's answer is added as a note.
    Reading r;
    r.cause = "refused";
    Explanation e = Explain(static_cast<uint32_t>(answer), Family::kOnline);
    // The start of the name shows whether Explain knew the answer as a station result; otherwise a
    // general hint replaces the meaning.
    const bool known = e.name.rfind("station result", 0) == 0;
    std::string note = std::string("the message was delivered and the station refused the ") +
                       (unload ? "unload" : "load") + " entry with its answer " +
                       std::to_string(answer);
    if (known) {
      note += ": " + e.meaning;
    } else {
      note += unload ? "; a refused unload most often means that the UCA is not loaded there"
                     : "; a refused load most often means that the station finds no DLL of "
                       "that name where it loads from";
    }
    r.notes.push_back(note);
    return r;
  }
  return std::nullopt;
}

}  // namespace

// Shows the lines on the error stream in the terminal's encoding and stores them in `j` as UTF-8.
// With a null `j` they are only shown; with no lines `j` is left without the member.
void ShowPrinted(Session& s, Json* j) {
  const std::vector<std::string> lines = Lines(s.TakePrinted());
  if (lines.empty()) return;
  Json printed = Json::MakeArray();
  for (const std::string& line : lines) {
    std::fprintf(s.err(), "  the library printed: %s\n", Cp932ToLocale(line).c_str());
    printed.Push(Cp932ToUtf8(line));
  }
  if (j != nullptr) j->Set("library_printed", std::move(printed));
}

// Writes the explanation to the error stream for people and, with the JSON option, one object to
// the output stream for scripts. It first settles the name and meaning, then the cause, then what
// the library printed and the status left behind, as the JSON object at the end needs all of them.
int Fail(Session& s, const std::string& command, const std::string& export_name, uint32_t rc,
         Json extra) {
  const Family family = FamilyOf(command);
  Explanation e = Explain(rc, family);
  // Taken once and kept, because both InfoReading and the listing further down need the same text.
  const std::string printed = s.TakePrinted();
  std::optional<Reading> reading;
  if (family == Family::kInfo) reading = InfoReading(rc, printed, s.station());
  if (family == Family::kOnline) reading = OnlineReading(rc, command, s.last_log(), s.station());
  // Used only when no family reading fitted. It sets no name, so the table's explanation stays and
  // just gains a note and a cause.
  if (!reading && rc == VRLERR_KESHCTRL_NODEST) {
    // Not delivered on the bus: whether anything is attached there at all.
    const std::vector<uint16_t> attached = AttachedStations("mq00");
    Reading r;
    if (attached.empty()) {
      r.cause = "no-simulator";
      r.notes.push_back(
          "no station at all is attached to the control bus of this bus folder; "
          "is keshsim running, with the same PYX_BUS_DIR?");
    } else {
      r.cause = "no-station";
      r.notes.push_back("stations attached to the control bus now: " + AddressList(attached));
    }
    reading = r;
  }
  if (reading && !reading->name.empty()) {
    e.name = reading->name;
    e.meaning = reading->meaning;
    // These notes belong to the explanation that has just been replaced and would contradict the
    // new one.
    e.notes.clear();
  }
  if (reading) e.notes.insert(e.notes.end(), reading->notes.begin(), reading->notes.end());
  // Recorded only after the reading is applied, so that the outcome carries the same name as the
  // message.
  s.SetOutcome({export_name, rc, e.name});
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", rc);
  std::string line = "keshctl: " + export_name + " failed: " + hex;
  // A name that is just the hex value would print the same number twice.
  if (e.name != hex) line += " " + e.name;
  line += ": " + e.meaning;
  std::fprintf(s.err(), "%s\n", Utf8ToLocale(line).c_str());
  for (const auto& note : e.notes) std::fprintf(s.err(), "  (%s)\n", Utf8ToLocale(note).c_str());
  // A failed receive on the management channel is silence until one of the
  // library's bounds, or a connection the station closed or cut; the log of
  // the call and its time tell which.
  std::string cause, cause_key = reading ? reading->cause : std::string();
  if (rc == VRLERR_KESHCTRL_SOCKET) {
    bool closed = false, error = false;
    // The whole log of the last call is searched, as the two texts may stand in different lines
    // and in either order.
    for (const auto& l : s.last_log()) {
      closed |= l.text.find("Socket Closed.") != std::string::npos;
      error |= l.text.find("Socket Error.") != std::string::npos;
    }
    // The order of the tests matters: a socket error after a long call counts as silence even if a
    // close was logged too. The limit lies just under the 10 s bound, so a wait measured slightly
    // short still counts. An error after 2 s gives "closed" if a close was logged, else
    // "connection".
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
  // The bus folder is named only for failures that can depend on it: the four bus codes, and the
  // small values that the information commands pass on.
  const bool bus_code = rc == VRLERR_KESHCTRL_BUSIO || rc == VRLERR_KESHCTRL_NODEST ||
                        rc == VRLERR_KESHCTRL_TIMEOUT || rc == VRLERR_KESHCTRL_REOPEN ||
                        (family == Family::kInfo && rc < 0x10000);
  if (bus_code) std::fprintf(s.err(), "  (bus folder: %s)\n", BusFolderPath().c_str());
  std::vector<std::string> win;
  if (s.last_error_text()) win = WindowsNumbersIn(*s.last_error_text());
  for (const auto& w : win) std::fprintf(s.err(), "  (Windows error %s)\n", w.c_str());
  // The library's own diagnostics on standard output, kept apart from
  // keshctl's output and shown as what they are.
  Json printed_lines = Json::MakeArray();
  bool any_printed = false;
  for (const std::string& l : Lines(printed)) {
    std::fprintf(s.err(), "  the library printed: %s\n", Cp932ToLocale(l).c_str());
    printed_lines.Push(Cp932ToUtf8(l));
    any_printed = true;
  }
  Json aftermath = Json::MakeObject();
  if (std::optional<uint32_t> left = s.StatusLeft()) {
    // The hint on setting the status back appears only when an online command left the station in
    // the online-load status; in other cases just the status is shown.
    std::fprintf(s.err(), "  the station was left in management status %u (%s)%s\n", *left,
                 StatusName(*left).c_str(),
                 family == Family::kOnline && *left == VRLKESHMNG_ONLD_STATUS
                     ? "; 'keshctl status set monitoring' with the same station options sets it "
                       "back"
                     : "");
    aftermath.Set("status_after", *left);
  }
  if (s.options().json) {
    Json j = Json::MakeObject();
    j.Set("ok", false);
    j.Set("command", command);
    // A station given in `extra` takes precedence, as one in the reply does in Succeed.
    if (s.station().IsObject() && extra.Find("station") == nullptr) j.Set("station", s.station());
    j.Set("export", export_name);
    j.Set("result", rc);
    j.Set("result_hex", std::string(hex));
    j.Set("name", e.name);
    j.Set("meaning", e.meaning);
    // Only the notes of the reading go into the object; those from the code table appear on the
    // error stream alone.
    if (reading && !reading->notes.empty()) {
      Json notes = Json::MakeArray();
      for (const auto& n : reading->notes) notes.Push(n);
      j.Set("notes", std::move(notes));
    }
    if (s.last_error_text()) SetText(j, "library_error", *s.last_error_text());
    if (any_printed) j.Set("library_printed", std::move(printed_lines));
    // Left out when neither a reading nor the socket analysis found a cause, so a script has to
    // allow for its absence.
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
