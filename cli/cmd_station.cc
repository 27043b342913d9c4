// Commands that address one station over TCP or the bus: management status,
// start and stop, offline load, online load.
#include <climits>
#include <cstdlib>

#include "cli/app.h"
#include "cli/exports.h"

namespace vrl::cli {
namespace {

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

void SetStation(Json& j, const Station& st) {
  Json o = Json::MakeObject();
  o.Set("project", Cp932ToUtf8(st.project));
  o.Set("station", Cp932ToUtf8(st.station));
  o.Set("ip", Cp932ToUtf8(st.ip));
  o.Set("domain", st.domain);
  o.Set("number", st.number);
  j.Set("station", std::move(o));
}

std::string RealDir(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// Reads a management status as typed: a number or one of the names.
std::optional<uint32_t> ParseStatus(const std::string& text) {
  if (text == "sleep") return VRLKESHMNG_SLEEP_STATUS;
  if (text == "monitoring" || text == "monitor" || text == "mon") return VRLKESHMNG_MON_STATUS;
  if (text == "offline" || text == "offline-load") return VRLKESHMNG_OFFLD_STATUS;
  if (text == "online" || text == "online-load") return VRLKESHMNG_ONLD_STATUS;
  return ParseNumber(text);
}

const char* kMngWait = "the management service's answer";

}  // namespace

void AddStatusCommands(CLI::App& app, Context& ctx) {
  CLI::App* status = app.add_subcommand("status", "read and set the management status of a station");
  status->require_subcommand(1);

  {
    auto& o = ctx.Keep<StationOptions>();
    auto& word = ctx.Keep<bool>();
    CLI::App* sub = status->add_subcommand("get", "read the management status (and its key code)");
    AddStationOptions(sub, o);
    sub->add_flag("-k,--key-code,--word", word,
                  "read the whole status word: status and the station's key code");
    sub->callback([&ctx, &o, &word] {
      ctx.action = [&](Session& s) {
        Station st = ResolveStation(o, Needs{.ip = true}, ctx.PlantPath());
        Reply r;
        SetStation(r.data, st);
        if (word) {
          auto* fn = VRL_EXPORT(VRLGetKESHMngStatus1);
          uint32_t w = 0;
          uint32_t rc = s.Call("VRLGetKESHMngStatus1", Progress::Wait(kMngWait), [&] {
            return fn(st.project.c_str(), st.station.c_str(), st.ip.c_str(), st.domain, st.number, &w);
          });
          if (rc) return Fail(s, "status get", "VRLGetKESHMngStatus1", rc);
          uint32_t status_value = w & 0xFFFF, key = w >> 16;
          r.data.Set("status", status_value);
          r.data.Set("status_name", StatusName(status_value));
          r.data.Set("key_code", key);
          r.data.Set("status_word", w);
          r.text = "management status " + std::to_string(status_value) + " (" +
                   StatusName(status_value) + "), key code " + std::to_string(key);
        } else {
          auto* fn = VRL_EXPORT(VRLGetKESHMngStatus);
          uint16_t v = 0;
          uint32_t rc = s.Call("VRLGetKESHMngStatus", Progress::Wait(kMngWait), [&] {
            return fn(st.project.c_str(), st.station.c_str(), st.ip.c_str(), st.domain, st.number, &v);
          });
          if (rc) return Fail(s, "status get", "VRLGetKESHMngStatus", rc);
          r.data.Set("status", static_cast<uint32_t>(v));
          r.data.Set("status_name", StatusName(v));
          r.text = "management status " + std::to_string(v) + " (" + StatusName(v) + ")";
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
        Station st = ResolveStation(o, Needs{.ip = true}, ctx.PlantPath());
        Reply r;
        SetStation(r.data, st);
        uint16_t state = 0, key_code = 0;
        if (key) {
          auto* fn = VRL_EXPORT(VRLGetKESHStatusAndKeyCode);
          uint32_t rc = s.Call("VRLGetKESHStatusAndKeyCode", Progress::Wait(kMngWait), [&] {
            return fn(st.project.c_str(), st.station.c_str(), st.ip.c_str(), st.domain, st.number,
                      &state, &key_code);
          });
          if (rc) return Fail(s, "status state", "VRLGetKESHStatusAndKeyCode", rc);
          r.data.Set("state", static_cast<uint32_t>(state));
          r.data.Set("key_code", static_cast<uint32_t>(key_code));
          r.text = "state " + std::to_string(state) + ", key code " + std::to_string(key_code);
        } else {
          auto* fn = VRL_EXPORT(VRLGetKESHStatus);
          uint32_t rc = s.Call("VRLGetKESHStatus", Progress::Wait(kMngWait), [&] {
            return fn(st.project.c_str(), st.station.c_str(), st.ip.c_str(), st.domain, st.number,
                      &state);
          });
          if (rc) return Fail(s, "status state", "VRLGetKESHStatus", rc);
          r.data.Set("state", static_cast<uint32_t>(state));
          r.text = "state " + std::to_string(state);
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
    sub->callback([&ctx, &o, &value] {
      ctx.action = [&](Session& s) {
        auto v = ParseStatus(value);
        if (!v) throw UsageError{"unknown status '" + value + "'"};
        Station st = ResolveStation(o, Needs{.ip = true}, ctx.PlantPath());
        auto* fn = VRL_EXPORT(VRLKESHSetKESHMngStatus);
        uint32_t rc = s.Call("VRLKESHSetKESHMngStatus", Progress::Wait(kMngWait),
                             [&] { return fn(st.ip.c_str(), *v); });
        if (rc) return Fail(s, "status set", "VRLKESHSetKESHMngStatus", rc);
        Reply r;
        SetStation(r.data, st);
        r.data.Set("status", *v);
        r.data.Set("status_name", StatusName(*v));
        r.text = "management status set to " + std::to_string(*v) + " (" + StatusName(*v) + ")";
        return Succeed(s, "status set", r);
      };
    });
  }
  {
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
    sub->add_flag("--tcp", tcp, "go through the management service (TCP) instead of the control bus");
    sub->add_flag("--bus", [&tcp](int64_t) { tcp = false; }, "over the control bus (the default)");
    sub->add_flag("-n,--no-wait,--async", no_wait,
                  "send the request and return without waiting for the station's answer");
    sub->callback([&ctx, &o, &tcp, &no_wait, start] {
      ctx.action = [&, start](Session& s) {
        Needs needs{.project = true, .station = true, .ip = tcp, .numbers = true};
        Station st = ResolveStation(o, needs, ctx.PlantPath());
        using Fn = VRLRESULT (*)(const char*, const char*, const char*, uint32_t, uint32_t);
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
        Progress p = no_wait ? Progress::None()
                     : tcp   ? Progress::Wait(kMngWait)
                             : Progress::BusWait("the station's answer on the bus");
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
        r.text = std::string(no_wait ? (start ? "start" : "stop") + std::string(" request sent to ")
                                     : (start ? "started " : "stopped ")) +
                 Describe(st) + (tcp ? " through the management service" : " over the bus");
        return Succeed(s, command, r);
      };
    });
  }
}

void AddOfflineCommands(CLI::App& app, Context& ctx) {
  CLI::App* offline = app.add_subcommand(
      "offline", "offline load: send files to a station's file stores, delete them, clean the stores");
  offline->require_subcommand(1);
  Needs all{.project = true, .station = true, .ip = true, .numbers = true};

  {
    auto& o = ctx.Keep<StationOptions>();
    auto& program = ctx.Keep<std::string>();
    auto& dll_path = ctx.Keep<std::string>();
    CLI::App* sub = offline->add_subcommand(
        "send-uca", "send a built UCA DLL (DLLPATH/Release/PROGRAM.DLL) to the UCA store");
    sub->add_option("PROGRAM", program, "target program name")->required();
    sub->add_option("DLLPATH", dll_path, "folder whose Release subfolder holds the DLL")->required();
    AddStationOptions(sub, o);
    sub->callback([&ctx, &o, &program, &dll_path, all] {
      ctx.action = [&, all](Session& s) {
        Station st = ResolveStation(o, all, ctx.PlantPath());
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
        r.text = "sent " + program + ".DLL to the UCA store of " + Describe(st);
        return Succeed(s, "offline send-uca", r);
      };
    });
  }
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
  for (const auto& c : kFolderCommands) {
    auto& o = ctx.Keep<StationOptions>();
    auto& folder = ctx.Keep<std::string>();
    CLI::App* sub = offline->add_subcommand(c.verb, c.help);
    sub->add_option("FOLDER", folder, "source folder of the project's station files")->required();
    AddStationOptions(sub, o);
    sub->callback([&ctx, &o, &folder, c, all] {
      ctx.action = [&, c, all](Session& s) {
        Station st = ResolveStation(o, all, ctx.PlantPath());
        auto* fn = Require(c.fn, c.export_name);
        std::string command = std::string("offline ") + c.verb;
        uint32_t rc = s.Call(c.export_name, Progress::Transfer({RealDir(folder)}), [&] {
          return fn(st.project.c_str(), st.station.c_str(), folder.c_str(), st.ip.c_str(), st.domain,
                    st.number);
        });
        if (rc) return Fail(s, command, c.export_name, rc);
        Reply r;
        SetStation(r.data, st);
        SetText(r.data, "folder", folder);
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
            ResolveStation(o, Needs{.project = true, .station = true, .ip = true}, ctx.PlantPath());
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

void AddOnlineCommands(CLI::App& app, Context& ctx) {
  CLI::App* online = app.add_subcommand(
      "online", "online load: load a UCA into a running station or the station simulator, or unload it");
  online->require_subcommand(1);
  for (bool load : {true, false}) {
    auto& o = ctx.Keep<StationOptions>();
    auto& program = ctx.Keep<std::string>();
    auto& dll_path = ctx.Keep<std::string>();
    auto& sim = ctx.Keep<bool>();
    CLI::App* sub = online->add_subcommand(
        load ? "load" : "unload",
        load ? "load a UCA DLL (DLLPATH/Release/PROGRAM.DLL) into a running station or simulator"
             : "unload a UCA from a running station or simulator");
    sub->add_option("PROGRAM", program, "target program name")->required();
    if (load) sub->add_option("DLLPATH", dll_path, "folder whose Release subfolder holds the DLL")->required();
    AddStationOptions(sub, o);
    sub->add_flag("--sim", sim,
                  "on the station simulator of this computer (its UCA folder and the simulator bus); "
                  "--ip is then not used and may be left out");
    sub->callback([&ctx, &o, &program, &dll_path, &sim, load] {
      ctx.action = [&, load](Session& s) {
        Needs needs{.project = true, .station = true, .ip = !sim, .numbers = true};
        Station st = ResolveStation(o, needs, ctx.PlantPath());
        // The simulator operations check that an address is given but use none.
        std::string ip = st.ip.empty() && sim ? std::string("127.0.0.1") : st.ip;
        std::string name;
        uint32_t rc;
        Progress p = Progress::BusWait(sim ? "the simulator's answer on the bus"
                                           : "the station's answer on the bus");
        if (load && !sim) {
          p = Progress::Transfer({RealDir(dll_path)});
          p.what = "the station's answer on the bus";
        }
        if (load) {
          auto* fn = sim ? VRL_EXPORT(VRLKESHSimOnlineLoadUCA) : VRL_EXPORT(VRLKESHOnlineLoadUCA);
          name = sim ? "VRLKESHSimOnlineLoadUCA" : "VRLKESHOnlineLoadUCA";
          rc = s.Call(name, p, [&] {
            return fn(st.project.c_str(), st.station.c_str(), program.c_str(), dll_path.c_str(),
                      ip.c_str(), st.domain, st.number);
          });
        } else {
          auto* fn = sim ? VRL_EXPORT(VRLKESHSimOnlineUnLoadUCA) : VRL_EXPORT(VRLKESHOnlineUnLoadUCA);
          name = sim ? "VRLKESHSimOnlineUnLoadUCA" : "VRLKESHOnlineUnLoadUCA";
          rc = s.Call(name, p, [&] {
            return fn(st.project.c_str(), st.station.c_str(), program.c_str(), ip.c_str(), st.domain,
                      st.number);
          });
        }
        std::string command = std::string("online ") + (load ? "load" : "unload");
        if (rc) return Fail(s, command, name, rc);
        Reply r;
        SetStation(r.data, st);
        SetText(r.data, "program", program);
        r.data.Set("simulator", sim);
        r.text = std::string(load ? "loaded " : "unloaded ") + program + (load ? " into " : " from ") +
                 (sim ? "the simulator of " : "") + Describe(st);
        return Succeed(s, command, r);
      };
    });
  }
}

}  // namespace vrl::cli
