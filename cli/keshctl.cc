// keshctl: the control library's exports from the command line.
//
// Exit status: 0 success, 1 a call failed (its result code on standard
// error), 2 usage error, 3 the --deadline passed.
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "cli/app.h"
#include "cli/exports.h"

#ifndef KESHCTL_VERSION
#define KESHCTL_VERSION "0"
#endif

namespace vrl::cli {
namespace {

const char* kFooter = R"(Stations are given by name (-s NAME, looked up in the plant description that
keshsim reads: --plant FILE or env KESHCTL_PLANT, else the built-in default
plant) or by their address options.

Exit status: 0 success, 1 the library returned a failure (code, name and
meaning on standard error), 2 usage error, 3 the --deadline passed.

Examples:
  keshctl status get -s FCS0101
  keshctl stop --tcp -s FCS0101 && keshctl start -s FCS0101
  keshctl offline send-uca MYUCA ./MYUCA -s FCS0101
  keshctl info access-count --address 0x0101
  keshctl explain 0x20507005)";

int Run(int argc, char** argv) {
  Context ctx;
  CLI::App app{"Remote control of the KESH station program through libVRLKESHCtrl.", "keshctl"};
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("keshctl ") + KESHCTL_VERSION);
  app.set_help_all_flag("--help-all", "show the help of every command");
  app.add_flag("--json", ctx.global.json, "print one JSON object per command on standard output");
  app.add_flag("-v,--verbose", ctx.global.verbose,
               "show the library's log lines of each call on standard error");
  app.add_option("--deadline", ctx.global.deadline_s,
                 "give up after SECONDS for the whole command (exit status 3)")
      ->check(CLI::PositiveNumber);
  app.add_option("--plant", ctx.plant_option, "plant description for -s NAME (TOML, as keshsim reads)");
  app.add_flag("--no-progress", [&ctx](int64_t) { ctx.global.progress = false; },
               "no progress lines on standard error");
  app.require_subcommand(1);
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
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }
  if (!ctx.action) {
    std::fprintf(stderr, "keshctl: nothing to do; see keshctl --help\n");
    return kExitUsage;
  }
  for (const CLI::App* cur = &app; !cur->get_subcommands().empty();) {
    cur = cur->get_subcommands().front();
    ctx.global.command += (ctx.global.command.empty() ? "" : " ") + cur->get_name();
  }
  Session session(ctx.global);
  try {
    return ctx.action(session);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "keshctl: %s\n", e.message.c_str());
    std::fprintf(stderr, "Run with --help for more information.\n");
    return kExitUsage;
  } catch (const MissingExport& e) {
    std::fprintf(stderr, "keshctl: the loaded libVRLKESHCtrl.so.1 has no export %s\n", e.name.c_str());
    return kExitFailed;
  }
}

}  // namespace
}  // namespace vrl::cli

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  return vrl::cli::Run(argc, argv);
}
