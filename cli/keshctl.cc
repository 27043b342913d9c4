// keshctl: the control library's exports from the command line.
//
// Exit status: 0 success, 1 a call failed (its result code on standard
// error), 2 usage error, 3 the --deadline passed.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "cli/app.h"
#include "cli/exports.h"
#include "cli/fleet.h"

#ifndef KESHCTL_VERSION
#define KESHCTL_VERSION "0"
#endif

namespace vrl::cli {
namespace {

const char* kFooter =
    R"(Stations are given by name (-s NAME, looked up in the plant description that
keshsim reads: --plant FILE, env KESHCTL_PLANT or KESHSIM_PLANT, else the
built-in default plant; 'keshctl plant list' shows them) or by their address
options. A UCA DLL must be DLLPATH/Release/PROGRAM.DLL.

With --json every command prints exactly one JSON object, on every exit path.
Exit status: 0 success, 1 the library returned a failure (code, name and
meaning on standard error) or a local file is missing, 2 usage error, 3 the
--deadline passed, 130/143 interrupted by SIGINT/SIGTERM.

Examples:
  keshctl status get -s FCS0101
  keshctl stop --tcp -s FCS0101 && keshctl start -s FCS0101
  keshctl offline send-uca MYUCA ./MYUCA -s FCS0101
  keshctl info access-count --address 0x0101
  keshctl explain 0x20507005)";

// A usage error: the message on standard error and, with --json, one
// failure object on standard output, so that a script reading JSON gets one
// object on every exit path.
int UsageFailure(bool json, const std::string& command, const std::string& message,
                 const Json* station, FILE* out = stdout) {
  std::fprintf(stderr, "keshctl: %s\n", message.c_str());
  std::fprintf(stderr, "Run with --help for more information.\n");
  if (json) {
    Json j = Json::MakeObject();
    j.Set("ok", false);
    if (!command.empty()) j.Set("command", command);
    if (station != nullptr && station->IsObject()) j.Set("station", *station);
    j.Set("error", "usage");
    j.Set("message", message);
    std::fprintf(out, "%s\n", j.Dump().c_str());
    std::fflush(out);
  }
  return kExitUsage;
}

// The innermost subcommand the user named.
const CLI::App* ChosenOf(const CLI::App& app) {
  const CLI::App* cur = &app;
  while (!cur->get_subcommands().empty()) cur = cur->get_subcommands().front();
  return cur;
}

// The subcommands the user named so far ("status get").
std::string CommandOf(const CLI::App& app) {
  std::string command;
  for (const CLI::App* cur = &app; !cur->get_subcommands().empty();) {
    cur = cur->get_subcommands().front();
    command += (command.empty() ? "" : " ") + cur->get_name();
  }
  return command;
}

// --help-all: the overview, then the whole help of every command at every
// level ("keshctl status get"), not the first level alone.
void PrintAllHelp(CLI::App& app) {
  std::fputs(app.help().c_str(), stdout);
  std::function<void(CLI::App*, const std::string&)> walk = [&](CLI::App* a,
                                                                const std::string& path) {
    for (CLI::App* sub : a->get_subcommands([](CLI::App*) { return true; })) {
      const std::string name = path + " " + sub->get_name();
      std::printf("\n%s\n%s\n", name.c_str(), std::string(name.size(), '=').c_str());
      std::fputs(sub->help().c_str(), stdout);
      walk(sub, name);
    }
  };
  walk(&app, "keshctl");
}

int Run(int argc, char** argv) {
  Context ctx;
  // Known before parsing, for the failure object of a parse error.
  bool want_json = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--json" || std::string(argv[i]) == "--json-lines") {
      want_json = true;
    }
    if (std::string(argv[i]) == "--") break;
  }
  CLI::App app{"Remote control of the KESH station program through libVRLKESHCtrl.", "keshctl"};
  app.footer(kFooter);
  bool version = false;
  app.add_flag("--version", version, "print the version and exit");
  app.set_help_all_flag("--help-all", "show the help of every command");
  app.add_flag("--json", ctx.global.json, "print one JSON object per command on standard output");
  app.add_flag("--json-lines", ctx.global.json_lines,
               "like --json; over several stations one object per station and line, as each "
               "comes in (--json: one array)");
  app.add_flag("-v,--verbose", ctx.global.verbose,
               "show the library's log lines of each call on standard error");
  app.add_option_function<std::string>(
         "--deadline",
         [&ctx](const std::string& text) {
           char* end = nullptr;
           errno = 0;
           const double v = std::strtod(text.c_str(), &end);
           // A week bounds anything a person means; beyond it is a typo.
           if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || !(v > 0) ||
               v > 604800) {
             throw CLI::ValidationError("--deadline",
                                        "expects SECONDS, a number above 0 and at most 604800 "
                                        "(a week), such as 5 or 0.5; not '" +
                                            text + "'");
           }
           ctx.global.deadline_s = v;
         },
         "give up after SECONDS for the whole command (exit status 3)")
      ->type_name("SECONDS");
  app.add_option("--plant", ctx.plant_option,
                 "plant description for -s NAME (TOML, as keshsim reads)");
  app.add_flag(
      "--no-progress", [&ctx](int64_t) { ctx.global.progress = false; },
      "no progress lines on standard error");
  app.require_subcommand(0, 1);
  app.fallthrough();  // global options are accepted after the subcommand too

  AddStatusCommands(app, ctx);
  AddStartStopCommands(app, ctx);
  AddOfflineCommands(app, ctx);
  AddOnlineCommands(app, ctx);
  AddInfoCommands(app, ctx);
  AddErrorLogCommands(app, ctx);
  AddCustomCommands(app, ctx);
  AddToolCommands(app, ctx);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp&) {
    PrintAllHelp(app);
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    // CLI11's own text and the usage line of the command that was meant.
    return UsageFailure(want_json, CommandOf(app), e.what(), nullptr);
  }
  if (version) {
    std::string v = std::string("keshctl ") + KESHCTL_VERSION;
    if (ctx.global.json) {
      Json j = Json::MakeObject();
      j.Set("ok", true);
      j.Set("command", "version");
      j.Set("version", std::string(KESHCTL_VERSION));
      std::printf("%s\n", j.Dump().c_str());
    } else {
      std::printf("%s\n", v.c_str());
    }
    return kExitOk;
  }
  ctx.global.command = CommandOf(app);
  if (ctx.global.json_lines) ctx.global.json = true;  // one station: the one object, one line
  if (!ctx.action) {
    return UsageFailure(ctx.global.json, ctx.global.command,
                        ctx.global.command.empty()
                            ? "no command given; see keshctl --help"
                            : "'" + ctx.global.command + "' needs a subcommand; see keshctl " +
                                  ctx.global.command + " --help",
                        nullptr);
  }
  Session session(ctx.global);
  try {
    if (const StationOptions* o = StationOptionsOf(ChosenOf(app)); o != nullptr && o->Many()) {
      return RunForEachStation(ctx, *o, session);
    }
    return ctx.action(session);
  } catch (const UsageError& e) {
    std::fflush(session.out());
    return UsageFailure(ctx.global.json, ctx.global.command, e.message, &session.station(),
                        session.out());
  } catch (const MissingExport& e) {
    std::fprintf(stderr, "keshctl: the loaded libVRLKESHCtrl.so.1 has no export %s\n",
                 e.name.c_str());
    Json j = Json::MakeObject();
    j.Set("ok", false);
    j.Set("command", ctx.global.command);
    if (session.station().IsObject()) j.Set("station", session.station());
    j.Set("error", "missing-export");
    j.Set("export", e.name);
    session.PrintJson(j);
    return kExitFailed;
  }
}

}  // namespace
}  // namespace vrl::cli

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  return vrl::cli::Run(argc, argv);
}
