// Commands that address one station over TCP or the bus: management status,
// start and stop, offline load, online load.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <cstdlib>

#include "cli/app.h"
#include "cli/exports.h"
#include "cli/parse.h"
#include "vrlsimmisc.h"

namespace vrl::cli {
namespace {

void SetStation(Json& j, const Station& st) { j.Set("station", StationJson(st)); }

// What a simplified state stands for (the management statuses it is made of).
std::string StateName(uint32_t state) {
  // The .def file lists statuses and states as macro calls, so both macros must be defined before
  // it is included. Here the status lines expand to nothing and each state line becomes a case.
  // The names are undefined afterwards because the same file is included again below with other
  // meanings.
  switch (state) {
#define VRL_MNG_STATUS(value, constant, words, state)
#define VRL_MNG_STATE(state, words) \
  case state:                       \
    return words;
#include "VRLKESHCtrl_status.def"
#undef VRL_MNG_STATUS
#undef VRL_MNG_STATE
    default:
      return "unnamed";
  }
}

// Local files a command sends, checked before any export touches the
// station: a missing file found after the station was switched to offline
// load leaves it there. Empty files are sent as they are, with a warning.
struct LocalCheck {
  // The two lists have different weight: an entry in missing stops the command, one in empty only
  // gives a warning. CheckFile puts a path into one of them at most.
  std::vector<std::string> missing, empty;
};

void CheckFile(const std::string& path, LocalCheck* c) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file passes. A folder or a device under
  // that name counts as missing.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    c->missing.push_back(path);
  } else if (st.st_size == 0) {
    c->empty.push_back(path);
  }
}

// The file as the library finds it: the exact name, else the only entry
// that matches it without regard to letter case.
std::string FindCaseless(const std::string& dir, const std::string& name);

// DLLPATH/Release/NAME.DLL, each of the two names found without regard to case.
std::string ReleaseDll(const std::string& dll_path, const std::string& program) {
  // FindCaseless gives back a path even when nothing matches, so the calls can be nested. With
  // folder /p and program abc this may find /p/release/abc.dll; if nothing is there, the result is
  // /p/Release/abc.DLL, which CheckFile then reports as missing.
  return FindCaseless(FindCaseless(dll_path, "Release"), program + ".DLL");
}

// DLLPATH names a folder; the DLL itself given there is the usual slip.
void RefuseFileAsDllPath(const std::string& dll_path, const std::string& program) {
  struct stat st;
  // Only a path that exists and is no folder is refused here. A path that does not exist passes,
  // and the later file check reports it with the full name that was looked for.
  if (::stat(dll_path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  std::string hint;
  // .../Release/NAME.DLL: the folder wanted is two levels up.
  const size_t slash = dll_path.find_last_of('/');
  // For /p/x/Release/A.DLL the parent is /p/x/Release, its last part is Release, and the hint
  // names /p/x. For Release/A.DLL the parent has no slash left and the hint is ".", the current
  // folder.
  const std::string parent = slash == std::string::npos ? "." : dll_path.substr(0, slash);
  const size_t up = parent.find_last_of('/');
  const std::string last = up == std::string::npos ? parent : parent.substr(up + 1);
  // The hint is given only if the file really lies in a folder called Release, in any letter case;
  // elsewhere two levels up would be a wrong guess.
  if (::strcasecmp(last.c_str(), "Release") == 0) {
    hint = " (here: " + (up == std::string::npos ? std::string(".") : parent.substr(0, up)) + ")";
  }
  throw UsageError{"DLLPATH " + dll_path +
                   " is a file; give the folder that holds Release/, where Release/" + program +
                   ".DLL is" + hint};
}

std::string FindCaseless(const std::string& dir, const std::string& name) {
  struct stat st;
  // The exact name wins, and the folder is then not searched at all.
  if (::stat((dir + "/" + name).c_str(), &st) == 0) return dir + "/" + name;
  std::string found;
  // A folder that cannot be opened is treated like one without a match.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (::strcasecmp(e->d_name, name.c_str()) == 0) found = dir + "/" + e->d_name;
    }
    ::closedir(d);
  }
  // Without a match the name is returned as it was asked for, so a message built from it shows the
  // file the user should provide.
  return found.empty() ? dir + "/" + name : found;
}

// Reports the result of the checks; returns true when the command may go on.
bool ReportLocalCheck(Session& s, const std::string& command, const LocalCheck& c) {
  // The warnings come first and do not affect the result, so they are printed also when the
  // command is then stopped for a missing file.
  for (const auto& e : c.empty) {
    std::fprintf(s.err(), "keshctl: warning: %s is empty (0 bytes); it is sent as it is\n",
                 e.c_str());
  }
  if (c.missing.empty()) return true;
  std::string list;
  // All missing files are named in one message, separated by commas, so the user need not run the
  // command again to learn of the next one.
  for (const auto& m : c.missing) list += (list.empty() ? "" : ", ") + m;
  std::fprintf(s.err(),
               "keshctl: %s: not found: %s; nothing was sent and the station was not touched\n",
               command.c_str(), list.c_str());
  // The same failure for JSON readers: the list of paths is under "missing" and the fixed word
  // "missing-file" under "error". The station is included only if the session has one.
  Json j = Json::MakeObject();
  j.Set("ok", false);
  j.Set("command", command);
  if (s.station().IsObject()) j.Set("station", s.station());
  j.Set("error", "missing-file");
  Json files = Json::MakeArray();
  for (const auto& m : c.missing) files.Push(m);
  j.Set("missing", std::move(files));
  s.PrintJson(j);
  // On false the report has been made already; callers return kExitFailed without calling Fail.
  return false;
}

// The files that were sent although they hold no bytes. Callers add the list to the reply only
// when it is not empty.
Json EmptyList(const LocalCheck& c) {
  Json a = Json::MakeArray();
  for (const auto& e : c.empty) a.Push(e);
  return a;
}

// Makes the path absolute and resolves links, for the progress display only; the exports get the
// folder as the user typed it. If it cannot be resolved the given path is used, so this step does
// not fail a command.
std::string RealDir(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

const char* kMngWait = "the management service's answer";

// The management statuses a station program has (the one list of them).
constexpr uint32_t kDocumentedStatuses[] = {
#define VRL_MNG_STATUS(value, constant, words, state) value,
#define VRL_MNG_STATE(state, words)
#include "VRLKESHCtrl_status.def"
#undef VRL_MNG_STATUS
#undef VRL_MNG_STATE
};

// Searches the list taken from the .def file, so a status added there is accepted here without a
// change to this code.
bool DocumentedStatus(uint32_t v) {
  return std::find(std::begin(kDocumentedStatuses), std::end(kDocumentedStatuses), v) !=
         std::end(kDocumentedStatuses);
}

// "1..10" (the list has no gaps), else the values one by one.
std::string DocumentedStatusText() {
  const auto [lo, hi] =
      std::minmax_element(std::begin(kDocumentedStatuses), std::end(kDocumentedStatuses));
  // Comparing the span with the number of values finds gaps, provided no value occurs twice. 1 to
  // 10 spans 10 and has 10 values, so it is written as a range; 1, 2, 4 spans 4 with 3 values and
  // is listed one by one.
  if (*hi - *lo + 1 == std::size(kDocumentedStatuses)) {
    return std::to_string(*lo) + ".." + std::to_string(*hi);
  }
  std::string out;
  for (uint32_t v : kDocumentedStatuses) out += (out.empty() ? "" : ", ") + std::to_string(v);
  return out;
}

}  // namespace

// The subcommands follow one pattern: the callback stores an action, which resolves the station,
// makes one library call through s.Call, and ends in Fail or Succeed. "get" reads the status as
// the management service gives it, "state" the simplified form, "set" changes the status, and
// "check" takes no station at all.
void AddStatusCommands(CLI::App& app, Context& ctx) {
  CLI::App* status =
      app.add_subcommand("status", "read and set the management status of a station");
  status->require_subcommand(1);

  {
    auto& o = ctx.Keep<StationOptions>();
    auto& word = ctx.Keep<bool>();
    CLI::App* sub = status->add_subcommand("get", "read the management status (and its key code)");
    AddStationOptions(sub, o);
    // Three spellings for one switch. It also selects a different export, one that returns the
    // status and the key code packed into a single word.
    sub->add_flag("-k,--key-code,--word", word,
                  "read the whole status word: status and the station's key code");
    sub->callback([&ctx, &o, &word] {
      ctx.action = [&](Session& s) {
        Station st = Resolve(s, o, Needs{.ip = true}, ctx.PlantPath());
        Reply r;
        SetStation(r.data, st);
        if (word) {
          auto* fn = VRL_EXPORT(VRLGetKESHMngStatus1);
          uint32_t w = 0;
          uint32_t rc = s.Call("VRLGetKESHMngStatus1", Progress::Wait(kMngWait), [&] {
            return fn(st.project.c_str(), st.station.c_str(), st.ip.c_str(), st.domain, st.number,
                      &w);
          });
          if (rc) return Fail(s, "status get", "VRLGetKESHMngStatus1", rc);
          // The low 16 bits are the status and the high 16 bits the key code: 0x00030008 is status
          // 8 with key code 3. The unsplit word is reported as well, under status_word.
          uint32_t status_value = w & 0xFFFF, key = w >> 16;
          r.data.Set("status", status_value);
          r.data.Set("status_name", StatusName(status_value));
          r.data.Set("key_code", key);
          r.data.Set("status_word", w);
          r.text = StationPrefix(st) + "management status " + std::to_string(status_value) + " (" +
                   StatusName(status_value) + "), key code " + std::to_string(key);
        } else {
          // This export fills a 16-bit value with the status alone, so the reply has no key_code
          // and no status_word.
          auto* fn = VRL_EXPORT(VRLGetKESHMngStatus);
          uint16_t v = 0;
          uint32_t rc = s.Call("VRLGetKESHMngStatus", Progress::Wait(kMngWait), [&] {
            return fn(st.project.c_str(), st.station.c_str(), st.ip.c_str(), st.domain, st.number,
                      &v);
          });
          if (rc) return Fail(s, "status get", "VRLGetKESHMngStatus", rc);
          r.data.Set("status", static_cast<uint32_t>(v));
          r.data.Set("status_name", StatusName(v));
          r.text = StationPrefix(st) + "management status " + std::to_string(v) + " (" +
                   StatusName(v) + ")";
        }
        return Succeed(s, "status get", r);
      };
    });
  }
  {
    auto& o = ctx.Keep<StationOptions>();
    auto& key = ctx.Keep<bool>();
    CLI::App* sub = status->add_subcommand(
        "state", "read the simplified state of the station program (and its key code)");
    AddStationOptions(sub, o);
    sub->add_flag("-k,--key-code", key, "also read the station's key code");
    sub->callback([&ctx, &o, &key] {
      ctx.action = [&](Session& s) {
        Station st = Resolve(s, o, Needs{.ip = true}, ctx.PlantPath());
        Reply r;
        SetStation(r.data, st);
        uint16_t state = 0, key_code = 0;
        // The export for both values fills them in one call, so state and key code come from the
        // same request. Without the switch, key_code stays unused and out of the reply.
        if (key) {
          auto* fn = VRL_EXPORT(VRLGetKESHStatusAndKeyCode);
          uint32_t rc = s.Call("VRLGetKESHStatusAndKeyCode", Progress::Wait(kMngWait), [&] {
            return fn(st.project.c_str(), st.station.c_str(), st.ip.c_str(), st.domain, st.number,
                      &state, &key_code);
          });
          if (rc) return Fail(s, "status state", "VRLGetKESHStatusAndKeyCode", rc);
          r.data.Set("state", static_cast<uint32_t>(state));
          r.data.Set("state_name", StateName(state));
          r.data.Set("key_code", static_cast<uint32_t>(key_code));
          r.text = StationPrefix(st) + "state " + std::to_string(state) + " (" + StateName(state) +
                   "), key code " + std::to_string(key_code);
        } else {
          auto* fn = VRL_EXPORT(VRLGetKESHStatus);
          uint32_t rc = s.Call("VRLGetKESHStatus", Progress::Wait(kMngWait), [&] {
            return fn(st.project.c_str(), st.station.c_str(), st.ip.c_str(), st.domain, st.number,
                      &state);
          });
          if (rc) return Fail(s, "status state", "VRLGetKESHStatus", rc);
          r.data.Set("state", static_cast<uint32_t>(state));
          r.data.Set("state_name", StateName(state));
          r.text =
              StationPrefix(st) + "state " + std::to_string(state) + " (" + StateName(state) + ")";
        }
        return Succeed(s, "status state", r);
      };
    });
  }
  {
    auto& o = ctx.Keep<StationOptions>();
    auto& value = ctx.Keep<std::string>();
    CLI::App* sub = status->add_subcommand("set", "set the management status");
    sub->add_option("STATUS", value,
                    "new status: sleep (3), monitoring (4), offline (7), online (8) or a number")
        ->required();
    AddStationOptions(sub, o);
    auto& raw = ctx.Keep<bool>();
    sub->add_flag("--raw", raw, "send a number outside the documented statuses as it is");
    sub->callback([&ctx, &o, &value, &raw] {
      ctx.action = [&](Session& s) {
        // The status may be a word or a number. All checks on it come before the station is
        // resolved, so a wrong value ends the command before any library call that could change
        // something.
        auto v = ParseStatus(value);
        if (!v) throw UsageError{"unknown status '" + value + "'"};
        // --raw lifts this check but not the next one: 11 can be sent with --raw if it is not in
        // the list, while 65536 is refused either way because it does not fit in 16 bits.
        if (!DocumentedStatus(*v) && !raw) {
          throw UsageError{"management status " + value + " is not one of the documented " +
                           "statuses " + DocumentedStatusText() +
                           " (sleep 3, monitoring 4, offline 7, online 8); add --raw to send it "
                           "as it is"};
        }
        if (*v > 0xFFFF) throw UsageError{"a management status is 16 bits: " + value};
        Station st = Resolve(s, o, Needs{.ip = true}, ctx.PlantPath());
        // Has to stand before the call it is about: once the request is on its way, the station's
        // status may change even if no answer arrives.
        WatchAftermath(s, st, "");
        auto* fn = VRL_EXPORT(VRLKESHSetKESHMngStatus);
        // Only the IP address and the new status are passed on. Project and station name serve the
        // reply here, so the address decides which station is changed.
        uint32_t rc = s.Call("VRLKESHSetKESHMngStatus", Progress::Wait(kMngWait),
                             [&] { return fn(st.ip.c_str(), *v); });
        if (rc) return Fail(s, "status set", "VRLKESHSetKESHMngStatus", rc);
        Reply r;
        SetStation(r.data, st);
        r.data.Set("status", *v);
        r.data.Set("status_name", StatusName(*v));
        r.text = StationPrefix(st) + "management status set to " + std::to_string(*v) + " (" +
                 StatusName(*v) + ")";
        return Succeed(s, "status set", r);
      };
    });
  }
  {
    // Takes no station options and resolves nothing; the reply consists of its text alone.
    CLI::App* sub = status->add_subcommand(
        "check", "call the status check of the library (it contacts no station)");
    sub->callback([&ctx] {
      ctx.action = [](Session& s) {
        auto* fn = VRL_EXPORT(VRLCheckKESHMngStatus);
        uint32_t rc = s.Call("VRLCheckKESHMngStatus", Progress::None(), [&] { return fn(); });
        if (rc) return Fail(s, "status check", "VRLCheckKESHMngStatus", rc);
        Reply r;
        r.text = "status check: ok";
        return Succeed(s, "status check", r);
      };
    });
  }
}

// Builds "start" and "stop" in one loop, each with option storage of its own. The loop variable is
// captured by value, since it is gone when the action runs; the options are captured by reference,
// since they are filled in only after this function has set them up.
void AddStartStopCommands(CLI::App& app, Context& ctx) {
  for (bool start : {true, false}) {
    auto& o = ctx.Keep<StationOptions>();
    auto& tcp = ctx.Keep<bool>();
    auto& no_wait = ctx.Keep<bool>();
    const char* verb = start ? "start" : "stop";
    CLI::App* sub = app.add_subcommand(
        verb, start ? "start the station program, over the bus or through the management service"
                    : "stop the station program, over the bus or through the management service");
    AddStationOptions(sub, o);
    sub->add_flag("--tcp", tcp,
                  "go through the management service (TCP) instead of the control bus");
    // This switch has no variable of its own; it clears the one behind --tcp.
    sub->add_flag(
        "--bus", [&tcp](int64_t) { tcp = false; }, "over the control bus (the default)");
    sub->add_flag("-n,--no-wait,--async", no_wait,
                  "send the request and return without waiting for the station's answer");
    sub->callback([&ctx, &o, &tcp, &no_wait, start] {
      ctx.action = [&, start](Session& s) {
        // An IP address is demanded only for the way through the management service. Domain and
        // station number are needed both ways, as they are passed to every one of these exports.
        Needs needs{.project = true, .station = true, .ip = tcp, .numbers = true};
        Station st = Resolve(s, o, needs, ctx.PlantPath());
        using Fn = VRLRESULT (*)(const char*, const char*, const char*, uint32_t, uint32_t);
        // Direction, way and waiting give eight exports, all with the same signature, so one
        // pointer can hold the choice. The name has to be chosen along with it, because the
        // progress and failure reports use the name and not the pointer.
        Fn fn;
        std::string name;
        if (tcp) {
          if (start) {
            fn = no_wait ? VRL_EXPORT(VRLAsyncStartKESHbySocket) : VRL_EXPORT(VRLStartKESHbySocket);
            name = no_wait ? "VRLAsyncStartKESHbySocket" : "VRLStartKESHbySocket";
          } else {
            fn = no_wait ? VRL_EXPORT(VRLAsyncStopKESHbySocket) : VRL_EXPORT(VRLStopKESHbySocket);
            name = no_wait ? "VRLAsyncStopKESHbySocket" : "VRLStopKESHbySocket";
          }
        } else {
          if (start) {
            fn = no_wait ? VRL_EXPORT(VRLAsyncStartKESH) : VRL_EXPORT(VRLStartKESH);
            name = no_wait ? "VRLAsyncStartKESH" : "VRLStartKESH";
          } else {
            fn = no_wait ? VRL_EXPORT(VRLAsyncStopKESH) : VRL_EXPORT(VRLStopKESH);
            name = no_wait ? "VRLAsyncStopKESH" : "VRLStopKESH";
          }
        }
        // A request that does not wait has nothing to show progress for. Otherwise the text names
        // the party whose answer is awaited, the management service or the station on the bus.
        Progress p = no_wait ? Progress::None()
                     : tcp   ? Progress::Wait(kMngWait)
                             : Progress::BusWait("the station's answer on the bus");
        // Over the bus the address may be unknown; the export then gets a null pointer and not an
        // empty string.
        const char* ip = st.ip.empty() ? nullptr : st.ip.c_str();
        uint32_t rc = s.Call(name, p, [&] {
          return fn(st.project.c_str(), st.station.c_str(), ip, st.domain, st.number);
        });
        std::string command = start ? "start" : "stop";
        if (rc) return Fail(s, command, name, rc);
        Reply r;
        SetStation(r.data, st);
        r.data.Set("via", tcp ? "tcp" : "bus");
        r.data.Set("waited", !no_wait);
        // Without waiting, success means only that the request went out, so the text says "request
        // sent" and "waited" is false. It must not claim that the station has started or stopped.
        r.text = std::string(no_wait ? (start ? "start" : "stop") + std::string(" request sent to ")
                                     : (start ? "started " : "stopped ")) +
                 Describe(st) + (tcp ? " through the management service" : " over the bus");
        return Succeed(s, command, r);
      };
    });
  }
}

// The commands here share an order of steps: resolve the station, check local files where there
// are any, set up the aftermath text, then make the call. The checks must stay ahead of the call,
// which may switch the station to offline load.
void AddOfflineCommands(CLI::App& app, Context& ctx) {
  CLI::App* offline = app.add_subcommand(
      "offline",
      "offline load: send files to a station's file stores, delete them, clean the stores");
  offline->require_subcommand(1);
  // A local variable that is gone when the actions run, so the lambdas below capture it by value.
  Needs all{.project = true, .station = true, .ip = true, .numbers = true};

  {
    auto& o = ctx.Keep<StationOptions>();
    auto& program = ctx.Keep<std::string>();
    auto& dll_path = ctx.Keep<std::string>();
    CLI::App* sub = offline->add_subcommand(
        "send-uca", "send a built UCA DLL (DLLPATH/Release/PROGRAM.DLL) to the UCA store");
    sub->add_option("PROGRAM", program, "target program name")->required();
    sub->add_option("DLLPATH", dll_path, "folder whose Release subfolder holds the DLL")
        ->required();
    AddStationOptions(sub, o);
    sub->callback([&ctx, &o, &program, &dll_path, all] {
      ctx.action = [&, all](Session& s) {
        // Comes first because it needs no station: a DLL given in place of its folder is a usage
        // error with a hint, not just a missing file.
        RefuseFileAsDllPath(dll_path, program);
        Station st = Resolve(s, o, all, ctx.PlantPath());
        LocalCheck check;
        // The path found here serves the check only. The export is given the folder and the
        // program name and builds the path itself, so this lookup has to follow the same rules.
        CheckFile(ReleaseDll(dll_path, program), &check);
        if (!ReportLocalCheck(s, "offline send-uca", check)) return kExitFailed;
        // Tells the user what state the station may be in if the load does not run to its end. It
        // is set only after the local check, since before that point the station has not been
        // touched.
        WatchAftermath(s, st,
                       "the station may be left in offline load (management status 7); "
                       "its UCA store holds no partial file");
        auto* fn = VRL_EXPORT(VRLKESHSendUCA);
        uint32_t rc = s.Call("VRLKESHSendUCA", Progress::Transfer({RealDir(dll_path)}), [&] {
          return fn(st.project.c_str(), st.station.c_str(), program.c_str(), dll_path.c_str(),
                    st.ip.c_str(), st.domain, st.number);
        });
        if (rc) return Fail(s, "offline send-uca", "VRLKESHSendUCA", rc);
        Reply r;
        SetStation(r.data, st);
        SetText(r.data, "program", program);
        SetText(r.data, "file", program + ".DLL");
        if (!check.empty.empty()) r.data.Set("empty_files", EmptyList(check));
        r.text = "sent " + program + ".DLL to the UCA store of " + Describe(st);
        return Succeed(s, "offline send-uca", r);
      };
    });
  }
  // One row per command that takes just a source folder. The exports share a signature, so what
  // differs is the texts, the name and the pointer; the action below handles the rest.
  struct FolderCommand {
    const char* verb;
    const char* help;
    const char* export_name;
    VRLRESULT (*fn)(const char*, const char*, const char*, const char*, uint32_t, uint32_t);
    const char* done;
  };
  const FolderCommand kFolderCommands[] = {
      {"send-db", "send the station database files FOLDER/SFDATA.L and FOLDER/SFDATA.A",
       "VRLKESHSendDB", &VRLKESHSendDB, "sent SFDATA.L and SFDATA.A to the database store of "},
      {"send-system", "send every file of FOLDER/SIM to the system file store", "VRLKESHSendSystem",
       &VRLKESHSendSystem, "sent the system files of the SIM folder to "},
      {"delete-system", "delete the files named in FOLDER/SIM from the system file store",
       "VRLKESHDeleteSystemFile", &VRLKESHDeleteSystemFile,
       "deleted the system files named in the SIM folder from "},
  };
  // The rows are in a local array that ends with this function, so each lambda takes a copy of its
  // row. The strings in it are literals and stay valid.
  for (const auto& c : kFolderCommands) {
    auto& o = ctx.Keep<StationOptions>();
    auto& folder = ctx.Keep<std::string>();
    CLI::App* sub = offline->add_subcommand(c.verb, c.help);
    sub->add_option("FOLDER", folder, "source folder of the project's station files")->required();
    AddStationOptions(sub, o);
    sub->callback([&ctx, &o, &folder, c, all] {
      ctx.action = [&, c, all](Session& s) {
        Station st = Resolve(s, o, all, ctx.PlantPath());
        std::string command = std::string("offline ") + c.verb;
        LocalCheck check;
        const std::string verb = c.verb;
        // send-db needs two named files, so both are checked and can be reported together.
        if (verb == "send-db") {
          CheckFile(FindCaseless(folder, "SFDATA.L"), &check);
          CheckFile(FindCaseless(folder, "SFDATA.A"), &check);
        } else {
          // The other two commands work on whatever the SIM folder holds, so only the folder
          // itself is checked. delete-system needs it as well: the names of the files to delete
          // are taken from it.
          struct stat dir_stat;
          const std::string sim_dir = FindCaseless(folder, "SIM");
          if (::stat(sim_dir.c_str(), &dir_stat) != 0 || !S_ISDIR(dir_stat.st_mode)) {
            // The slash at the end shows in the message that a folder was looked for, not a file.
            check.missing.push_back(sim_dir + "/");
          }
        }
        if (!ReportLocalCheck(s, command, check)) return kExitFailed;
        // The two texts differ because a database load leaves no partial file, whereas the system
        // file commands go through several files and may stop between them.
        WatchAftermath(s, st,
                       verb == "send-db"
                           ? "the station may be left in offline load (management status "
                             "7); its database store holds no partial file"
                           : "the station may be left in offline load (management status "
                             "7); some of the system files may be done, others not");
        // The pointer comes from the table here, so it is handed to Require together with the
        // export's name as text.
        auto* fn = Require(c.fn, c.export_name);
        uint32_t rc = s.Call(c.export_name, Progress::Transfer({RealDir(folder)}), [&] {
          return fn(st.project.c_str(), st.station.c_str(), folder.c_str(), st.ip.c_str(),
                    st.domain, st.number);
        });
        if (rc) return Fail(s, command, c.export_name, rc);
        Reply r;
        SetStation(r.data, st);
        SetText(r.data, "folder", folder);
        if (!check.empty.empty()) r.data.Set("empty_files", EmptyList(check));
        r.text = c.done + Describe(st);
        return Succeed(s, command, r);
      };
    });
  }
  {
    auto& o = ctx.Keep<StationOptions>();
    CLI::App* sub = offline->add_subcommand(
        "clean", "delete every file of the system, UCA and database stores of a station");
    AddStationOptions(sub, o);
    sub->callback([&ctx, &o] {
      ctx.action = [&](Session& s) {
        Station st =
            Resolve(s, o, Needs{.project = true, .station = true, .ip = true}, ctx.PlantPath());
        // No local files are involved, so there is no check before this. The stores are cleaned by
        // a single call, and if it breaks off, some may be empty and others not.
        WatchAftermath(s, st,
                       "the station may be left in offline load (management status 7) "
                       "with some of its stores cleaned");
        auto* fn = VRL_EXPORT(VRLKESHCleanDB);
        uint32_t rc = s.Call("VRLKESHCleanDB", Progress::Wait(kMngWait), [&] {
          return fn(st.project.c_str(), st.station.c_str(), st.ip.c_str(), st.domain, st.number);
        });
        if (rc) return Fail(s, "offline clean", "VRLKESHCleanDB", rc);
        Reply r;
        SetStation(r.data, st);
        r.text = "cleaned the file stores of " + Describe(st);
        return Succeed(s, "offline clean", r);
      };
    });
  }
}

// "load" and "unload" come from one loop, and with --sim each has a second form that works on the
// simulator of this computer. The flag changes which needs, checks and exports apply, and what
// success means: for the simulator the return code alone does not say that a station took the
// load.
void AddOnlineCommands(CLI::App& app, Context& ctx) {
  CLI::App* online = app.add_subcommand(
      "online",
      "online load: load a UCA into a running station or the station simulator, or unload it");
  online->require_subcommand(1);
  for (bool load : {true, false}) {
    auto& o = ctx.Keep<StationOptions>();
    auto& program = ctx.Keep<std::string>();
    auto& dll_path = ctx.Keep<std::string>();
    auto& sim = ctx.Keep<bool>();
    auto& copy_ok = ctx.Keep<bool>();
    CLI::App* sub = online->add_subcommand(
        load ? "load" : "unload",
        load ? "load a UCA DLL (DLLPATH/Release/PROGRAM.DLL) into a running station or simulator"
             : "unload a UCA from a running station or simulator");
    sub->add_option("PROGRAM", program, "target program name")->required();
    // Only "load" has this argument. For "unload" the path stays empty, so each use of dll_path in
    // the action must stay behind a test of load.
    if (load)
      sub->add_option("DLLPATH", dll_path, "folder whose Release subfolder holds the DLL")
          ->required();
    AddStationOptions(sub, o);
    sub->add_flag(
        "--sim", sim,
        "on the station simulator of this computer (its UCA folder and the simulator bus); "
        "--ip is then not used and may be left out");
    // "unload" does not offer this switch; the exit code it influences exists for "load" only.
    if (load) {
      sub->add_flag("--copy-ok", copy_ok,
                    "with --sim: a copy into the simulator's UCA folder is enough; exit 0 also "
                    "when no simulator station took the load (without it: exit 1)");
    }
    sub->callback([&ctx, &o, &program, &dll_path, &sim, &copy_ok, load] {
      ctx.action = [&, load](Session& s) {
        if (load) RefuseFileAsDllPath(dll_path, program);
        // The simulator is reached on this computer, so no IP address is demanded with --sim.
        // Domain and number are needed still, to find the station on the simulator bus.
        Needs needs{.project = true, .station = true, .ip = !sim, .numbers = true};
        Station st = Resolve(s, o, needs, ctx.PlantPath());
        const std::string command = std::string("online ") + (load ? "load" : "unload");
        std::string uca_dir;
        if (sim) {
          // A result of 0 means that the path was filled in. On failure uca_dir stays empty, and
          // both the folder check and the uca_folder field are left out, so the command can go on
          // without it.
          char top[4096] = {};
          if (VRLTestGetMQTestTopPathA(st.project.c_str(), st.station.c_str(), top, sizeof top) ==
              0) {
            uca_dir = std::string(top) + "/WexSim/Uca";
          }
        }
        LocalCheck check;
        if (load) CheckFile(ReleaseDll(dll_path, program), &check);
        struct stat uca_stat;
        // Asked for "load" only, since that is what copies into the folder; "unload" goes on even
        // if the folder is not there. The entry joins the same list as a missing DLL, so one
        // message can name both.
        if (load && sim && !uca_dir.empty() &&
            (::stat(uca_dir.c_str(), &uca_stat) != 0 || !S_ISDIR(uca_stat.st_mode))) {
          // keshsim makes it for its simulator stations; without it nothing runs there.
          check.missing.push_back(uca_dir +
                                  "/ (the simulator's UCA folder: is keshsim running "
                                  "this station with simulator = true?)");
        }
        if (!ReportLocalCheck(s, command, check)) return kExitFailed;
        // Only a real station can be left in online load, so the simulator gets no such text.
        if (!sim)
          WatchAftermath(s, st, "the station may be left in online load (management status 8)");
        // The simulator operations check that an address is given but use none.
        std::string ip = st.ip.empty() && sim ? std::string("127.0.0.1") : st.ip;
        std::string name;
        uint32_t rc;
        // An online load waits up to 10 minutes for each answer.
        Progress p = Progress::BusWait(
            sim ? "the simulator's answer on the bus" : "the station's answer on the bus", 600);
        // A load to a real station shows a transfer at first, but the answer comes over the bus.
        // The text and the 600 seconds are therefore set by hand to the values that the plain bus
        // wait above has.
        if (load && !sim) {
          p = Progress::Transfer({RealDir(dll_path)});
          p.what = "the station's answer on the bus";
          p.limit_s = 600;
        }
        if (load) {
          auto* fn = sim ? VRL_EXPORT(VRLKESHSimOnlineLoadUCA) : VRL_EXPORT(VRLKESHOnlineLoadUCA);
          name = sim ? "VRLKESHSimOnlineLoadUCA" : "VRLKESHOnlineLoadUCA";
          rc = s.Call(name, p, [&] {
            return fn(st.project.c_str(), st.station.c_str(), program.c_str(), dll_path.c_str(),
                      ip.c_str(), st.domain, st.number);
          });
        } else {
          // The unload exports take no DLL folder, so their type differs from that of the load
          // exports and the two cases cannot share one pointer.
          auto* fn =
              sim ? VRL_EXPORT(VRLKESHSimOnlineUnLoadUCA) : VRL_EXPORT(VRLKESHOnlineUnLoadUCA);
          name = sim ? "VRLKESHSimOnlineUnLoadUCA" : "VRLKESHOnlineUnLoadUCA";
          rc = s.Call(name, p, [&] {
            return fn(st.project.c_str(), st.station.c_str(), program.c_str(), ip.c_str(),
                      st.domain, st.number);
          });
        }
        if (rc) return Fail(s, command, name, rc);
        Reply r;
        SetStation(r.data, st);
        SetText(r.data, "program", program);
        r.data.Set("simulator", sim);
        if (!check.empty.empty()) r.data.Set("empty_files", EmptyList(check));
        if (sim) {
          // The library calls it done also when no simulator station took the
          // load (the copied files are the load then). Its log of the call
          // says whether the loading start found a simulator; without a log,
          // the bus folder tells whether one is attached.
          bool not_found = false;
          // One line with this text anywhere in the log of the call is enough to say that the load
          // found no simulator.
          for (const auto& l : s.last_log()) {
            not_found |= l.text.find("dst simulator not found") != std::string::npos;
          }
          const bool attached = SimulatorAttached(st.domain, st.number);
          // The log decides if there is one, even against the bus folder: attached with the line
          // in the log means not taken. With an empty log the answer is simply whether a simulator
          // station is attached.
          const bool took = s.last_log().empty() ? attached : !not_found;
          r.data.Set("simulator_took_it", took);
          if (!uca_dir.empty()) r.data.Set("uca_folder", uca_dir);
          r.text = load ? "copied " + program + ".DLL to the simulator's UCA folder " + uca_dir
                        : "removed " + program + " from the simulator's UCA folder " + uca_dir;
          std::string why;
          // This reason is used only when the load was not taken. A station that is attached and
          // still did not take it is reported as one whose program is not running.
          if (attached) {
            why = "the simulator station " + Describe(st) +
                  " is attached, but its station program is not running";
          } else {
            why = "no simulator station is attached at domain " + std::to_string(st.domain) +
                  " station " + std::to_string(st.number) + " of the simulator bus (" +
                  BusFolderPath() + "/zq00)";
          }
          r.text += took ? std::string("; the simulator station ") + Describe(st) +
                               (load ? " loaded it" : " unloaded it")
                         : "; " + why + ", so none " + (load ? "loaded" : "unloaded") + " it";
          // Three ways still end in success without a simulator: "unload", --copy-ok, and of
          // course a load that was taken. In the first two, simulator_took_it is false in the
          // reply, so a script can tell the difference.
          if (load && !took && !copy_ok) {
            // Copied is not loaded: a script that asked for a load must not
            // read success.
            std::fprintf(s.err(), "keshctl: online load: %s\n", Utf8ToLocale(r.text).c_str());
            std::fprintf(s.err(),
                         "  nothing loaded the UCA (exit 1); --copy-ok takes the copy as "
                         "enough\n");
            // Gets r.data by pointer and may add to it, so it has to run before the merge below;
            // anything added later would be missing from the printed JSON.
            ShowPrinted(s, &r.data);
            Json j = Json::MakeObject();
            j.Set("ok", false);
            j.Set("command", command);
            SetStation(j, st);
            j.Set("error", "not-loaded");
            j.Set("cause", attached ? "not-running" : "no-simulator");
            // The export has returned success by the time this point is reached, so the copy was
            // made; only the loading did not take place.
            j.Set("copied", true);
            j.Merge(r.data);
            s.PrintJson(j);
            return kExitFailed;
          }
        } else {
          // For a real station the export's success is the station's own answer, so no further
          // test is needed before the text says loaded or unloaded.
          r.text = std::string(load ? "loaded " : "unloaded ") + program +
                   (load ? " into " : " from ") + Describe(st);
        }
        return Succeed(s, command, r);
      };
    });
  }
}

}  // namespace vrl::cli
