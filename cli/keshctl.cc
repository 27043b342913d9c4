// keshctl: the control library's exports from the command line.
//
// Exit status: 0 success, 1 a call failed (its result code on standard
// error), 2 usage error, 3 the --deadline passed.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/exports.h"
#include "cli/fleet.h"
#include "cli/parse.h"

#ifndef KESHCTL_VERSION
// Used when the build defines no version. It has to stay a string literal, because Run appends it
// to a std::string and also stores it in the JSON object.
#define KESHCTL_VERSION "0"
#endif

namespace vrl::cli {
namespace {

// Handed to CLI11 as it stands, so line breaks and indentation here are what the user sees under
// the option list.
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

// Each command's own examples under its --help; a family shows those of
// its commands.
struct Example {
  // The command's path without the program name, words parted by one blank, exactly as
  // SetCommandFooters builds it. An entry whose path matches no command is dropped without any
  // message.
  const char* command;
  // SetCommandFooters indents the first line by two blanks. Further lines must bring their own
  // line break and indentation inside the string.
  const char* lines;
};
// The order here is the order in which a family's footer lists the examples.
constexpr Example kExamples[] = {
    {"status get", "keshctl status get -s FCS0101\n  keshctl status get -k --ip 127.0.0.11"},
    {"status state", "keshctl status state -s FCS0101"},
    {"status set",
     "keshctl status set monitoring -s FCS0101\n  keshctl status set 7 --ip 127.0.0.11\n"
     "  keshctl status set 11 --raw -s FCS0101    # outside the documented statuses"},
    {"status check", "keshctl status check"},
    {"start", "keshctl start -s FCS0101\n  keshctl start --tcp --no-wait -s FCS0101"},
    {"stop", "keshctl stop -s FCS0101\n  keshctl stop --tcp -s FCS0101"},
    {"offline send-uca",
     "keshctl offline send-uca MYUCA ./MYUCA -s FCS0101   # sends ./MYUCA/Release/MYUCA.DLL"},
    {"offline send-db", "keshctl offline send-db ./project -s FCS0101   # SFDATA.L and SFDATA.A"},
    {"offline send-system", "keshctl offline send-system ./project -s FCS0101   # ./project/SIM/*"},
    {"offline delete-system", "keshctl offline delete-system ./project -s FCS0101"},
    {"offline clean", "keshctl offline clean -s FCS0101"},
    {"online load",
     "keshctl online load MYUCA ./MYUCA -s FCS0101\n"
     "  keshctl online load MYUCA ./MYUCA --sim -s SIM0101\n"
     "  keshctl online load MYUCA ./MYUCA --sim --copy-ok -s SIM0101   # a copy is enough"},
    {"online unload",
     "keshctl online unload MYUCA -s FCS0101\n  keshctl online unload MYUCA --sim -s SIM0101"},
    {"info kinds", "keshctl info kinds"},
    {"info columns", "keshctl info columns 0"},
    {"info access-count",
     "keshctl info access-count -s FCS0101\n  keshctl --json info access-count --address 0x0101"},
    {"errorlog show",
     "keshctl errorlog show UCAPRG01 -s FCS0101\n"
     "  keshctl errorlog show UCAPRG01 --address 0x0101 --no-details"},
    {"errorlog detail", "keshctl errorlog detail 0xe5f7"},
    {"custom find", "keshctl custom find ./dev/MYPROG MYPROG"},
    {"custom info", "keshctl custom info ./dev/MYPROG MYPROG"},
    {"custom install", "keshctl custom install ./dev/MYPROG MYPROG ./project/custom"},
    {"custom copy", "keshctl custom copy ./dev/MYPROG ./project/custom/MYPROG"},
    {"custom mkdir", "keshctl custom mkdir -p ./project/custom/MYPROG"},
    {"plant list", "keshctl plant list\n  keshctl --plant plant.toml plant list --names"},
    {"explain",
     "keshctl explain 0x20507005 -1\n  keshctl explain VRLERR_KESHCTRL_CONNECT\n"
     "  keshctl explain --family online 0xff\n  keshctl explain --all"},
    {"decode",
     "keshctl decode 5621965800000000...\n  keshctl decode - < frame.hex\n"
     "  keshctl decode --pcap capture.pcapng --no-hex\n"
     "  keshctl decode --pcap capture.pcap --json-lines | jq .command"},
};

// The footers of every command: its examples, and where the rest is.
void SetCommandFooters(CLI::App& app) {
  // A std::function and not a plain lambda, because the body calls itself through the variable.
  std::function<void(CLI::App*, const std::string&)> walk = [&](CLI::App* a,
                                                                const std::string& path) {
    // The filter that accepts everything matters: without a filter CLI11 returns the subcommands
    // parsed so far, and this runs before parsing, when there are none.
    for (CLI::App* sub : a->get_subcommands([](CLI::App*) { return true; })) {
      const std::string name = path.empty() ? sub->get_name() : path + " " + sub->get_name();
      std::string lines;
      for (const Example& e : kExamples) {
        const std::string command = e.command;
        // The command itself, or (for a family) each of its commands.
        if (command == name || command.rfind(name + " ", 0) == 0) {
          // The blank after the name makes whole words match: "custom" collects "custom find" and
          // "custom info", while a command merely beginning with the same letters is passed over.
          lines += std::string(lines.empty() ? "" : "\n") + "  " + e.lines;
        }
      }
      sub->footer(lines.empty() ? std::string("Stations, --json and exit status: keshctl --help.")
                                : "Examples:\n" + lines +
                                      "\n\nStations, --json and exit status: keshctl --help.");
      walk(sub, name);
    }
  };
  walk(&app, "");
}

// A usage error: the message on standard error and, with --json, one
// failure object on standard output, so that a script reading JSON gets one
// object on every exit path.
int UsageFailure(bool json, const std::string& command, const std::string& message,
                 const Json* station, FILE* out = stdout) {
  // The text for people goes to standard error with or without --json, so standard output carries
  // nothing but the object.
  std::fprintf(stderr, "keshctl: %s\n", message.c_str());
  std::fprintf(stderr, "Run with --help for more information.\n");
  if (json) {
    Json j = Json::MakeObject();
    j.Set("ok", false);
    if (!command.empty()) j.Set("command", command);
    // A failure before a station is known leaves the key out instead of writing null.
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
  // Without a filter get_subcommands() holds what the command line named. If it named nothing, the
  // application itself is returned.
  const CLI::App* cur = &app;
  while (!cur->get_subcommands().empty()) cur = cur->get_subcommands().front();
  return cur;
}

// The subcommands the user named so far ("status get").
std::string CommandOf(const CLI::App& app) {
  std::string command;
  // Also usable after a failed parse, where it gives the words accepted before the error: "status
  // gte" yields "status". An alias comes out as the command's registered name.
  for (const CLI::App* cur = &app; !cur->get_subcommands().empty();) {
    cur = cur->get_subcommands().front();
    command += (command.empty() ? "" : " ") + cur->get_name();
  }
  return command;
}

// Edits from one word to another, a swap of two neighbours counting as one
// ("gte" is one from "get"); letter case aside.
size_t WordDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the number of edits that turn the first i letters of a into the first j letters of
  // b. The extra row and column stand for the empty prefix.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  // The cast is needed because tolower is undefined for negative values, which a plain char can
  // hold for bytes above 0x7F.
  const auto low = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = low(a[i - 1]) == low(b[j - 1]) ? 0 : 1;
      // The three ways to reach this cell are to drop a letter of a, to insert a letter of b, or
      // to replace one by the other, which is free if they are equal.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // The swap case. For "gte" and "get" at i = 3, j = 3 the last two letters are crossed, so
      // the result is d[1][1] + 1 = 1 where plain replacement would give 2. The index tests keep i
      // - 2 and j - 2 from going below zero.
      if (i > 1 && j > 1 && low(a[i - 1]) == low(b[j - 2]) && low(a[i - 2]) == low(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The declared subcommands, whether or not the command line named them.
std::vector<CLI::App*> Subcommands(CLI::App* app) {
  return app->get_subcommands([](CLI::App*) { return true; });
}

// A command word that is none ("status gte", "staus get"): what the user
// most likely meant, as a usage message; empty when every command word of
// the line is a command.
std::string CommandTypo(CLI::App& app, int argc, char** argv, bool subcommand_missing) {
  // Walks argv again from the start, going down one level for each word that is a command; cur is
  // the level reached and path its spelling for the message.
  CLI::App* cur = &app;
  std::string path = "keshctl";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") break;
    // A lone "-" is not an option: "decode -" uses it as an argument.
    if (a.size() > 1 && a[0] == '-') {
      // With --name=value the value is in the same word, so the next word must not be skipped.
      if (a.find('=') != std::string::npos) continue;
      // The option's value is the next word (the options of the levels
      // above are accepted here too).
      const CLI::Option* opt = nullptr;
      for (CLI::App* p = cur; p != nullptr && opt == nullptr; p = p->get_parent()) {
        opt = p->get_option_no_throw(a);
      }
      // Flags expect no value and skip only themselves. In "--deadline 5 status gte" the 5 is
      // skipped here; otherwise it would be reported as a mistyped command.
      if (opt != nullptr && opt->get_expected_min() > 0) ++i;
      continue;
    }
    const std::vector<CLI::App*> subs = Subcommands(cur);
    // An empty result makes Run fall back to CLI11's own message.
    if (subs.empty()) return {};  // a command's own arguments from here on
    CLI::App* next = nullptr;
    for (CLI::App* sub : subs) {
      // check_name also accepts aliases, so a valid alias is never reported as a typo.
      if (sub->check_name(a)) next = sub;
    }
    if (next != nullptr) {
      cur = next;
      path += " " + next->get_name();
      continue;
    }
    // The nearest names here: a typo away, or the start of one.
    const size_t bound = std::max<size_t>(2, a.size() / 3);
    // Starts one past the bound, so that the first name within it always counts as an improvement.
    // For "staus" the bound is 2: "start" is two edits away and "status" one, so only "status" is
    // offered.
    size_t best = bound + 1;
    std::vector<std::string> near;
    std::string all;
    for (CLI::App* sub : subs) {
      all += (all.empty() ? "" : ", ") + sub->get_name();
      std::vector<std::string> names = sub->get_aliases();
      names.insert(names.begin(), sub->get_name());
      size_t d = bound + 1;
      for (const std::string& n : names) {
        d = std::min(d, WordDistance(a, n));
        // A beginning counts as one edit however much is left out. "off" is four edits from
        // "offline", beyond the bound of 2, but is still suggested. Three letters are required
        // because shorter beginnings fit too many names.
        if (a.size() >= 3 && n.size() > a.size() && n.compare(0, a.size(), a) == 0) {
          d = std::min<size_t>(d, 1);
        }
      }
      // A strictly nearer name discards the earlier candidates, while equally near ones are
      // collected side by side.
      if (d < best) {
        best = d;
        near.clear();
      }
      // A name out of reach has d equal to the starting value of best, so the comparison with
      // bound is what keeps it out.
      if (d == best && d <= bound) near.push_back(sub->get_name());
    }
    // A command of another family by its own name ("keshctl load").
    if (near.empty()) {
      // Tried only if nothing here is near. The family's name is put in front, so "load" leads to
      // "online load" and the suggestion can be typed as shown.
      for (CLI::App* family : Subcommands(cur)) {
        for (CLI::App* sub : Subcommands(family)) {
          if (sub->check_name(a)) near.push_back(family->get_name() + " " + sub->get_name());
        }
      }
    }
    std::string msg = "'" + a + "' is not a command of '" + path + "'";
    if (!near.empty()) {
      std::string list;
      for (size_t k = 0; k < near.size(); ++k) {
        // Gives 'a' for one name, 'a' or 'b' for two and 'a', 'b' or 'c' for three.
        list += (k == 0                 ? "'"
                 : k + 1 == near.size() ? " or '"
                                        : ", '") +
                path + " " + near[k] + "'";
      }
      msg += "; did you mean " + list + "?";
    }
    // The first unknown word ends the search, since the words after it cannot be assigned to a
    // level.
    return msg + " (commands here: " + all + ")";
  }
  // Here the words were all valid but the line stopped at a family, as in "keshctl status". A line
  // without any command is left to Run, which has its own message for it.
  if (subcommand_missing && cur != &app && !Subcommands(cur).empty()) {
    std::string all;
    for (CLI::App* sub : Subcommands(cur)) all += (all.empty() ? "" : ", ") + sub->get_name();
    return "'" + path + "' needs a command: " + all;
  }
  return {};
}

// --help-all: the overview, then the whole help of every command at every
// level ("keshctl status get"), not the first level alone.
void PrintAllHelp(CLI::App& app) {
  // Goes through stdout directly, as no Session exists when Run calls this.
  std::fputs(app.help().c_str(), stdout);
  std::function<void(CLI::App*, const std::string&)> walk = [&](CLI::App* a,
                                                                const std::string& path) {
    for (CLI::App* sub : a->get_subcommands([](CLI::App*) { return true; })) {
      const std::string name = path + " " + sub->get_name();
      // The underline is as long as the command's path.
      std::printf("\n%s\n%s\n", name.c_str(), std::string(name.size(), '=').c_str());
      std::fputs(sub->help().c_str(), stdout);
      walk(sub, name);
    }
  };
  walk(&app, "keshctl");
}

// Parses the command line, then runs the chosen command in a Session and turns usage errors and
// missing exports into an exit status. The option definitions write into ctx, so ctx is declared
// before app and must outlive the parse.
int Run(int argc, char** argv) {
  Context ctx;
  // Known before parsing, for the failure object of a parse error.
  bool want_json = false;
  // Looks at the raw words because ctx.global may not be filled in when the parser throws. Words
  // after "--" are arguments, so a "--json" there does not count.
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
           // The throw leaves through app.parse as a ParseError and ends in the handler below,
           // with exit status 2 and, under --json, the failure object.
           const std::optional<double> v = ParseSeconds(text);
           if (!v) {
             throw CLI::ValidationError("--deadline",
                                        "expects SECONDS, a number above 0 and at most 604800 "
                                        "(a week), such as 5 or 0.5; not '" +
                                            text + "'");
           }
           ctx.global.deadline_s = *v;
         },
         "give up after SECONDS for the whole command (exit status 3)")
      ->type_name("SECONDS");
  app.add_option("--plant", ctx.plant_option,
                 "plant description for -s NAME (TOML, as keshsim reads)");
  app.add_flag(
      "--no-progress", [&ctx](int64_t) { ctx.global.progress = false; },
      "no progress lines on standard error");
  // No subcommand is allowed at this level so that --version works alone; the missing command is
  // reported further down.
  app.require_subcommand(0, 1);
  // CLI11 copies this setting into a subcommand when it is created, so the call has to come before
  // the Add functions.
  app.fallthrough();  // global options are accepted after the subcommand too

  AddStatusCommands(app, ctx);
  AddStartStopCommands(app, ctx);
  AddOfflineCommands(app, ctx);
  AddOnlineCommands(app, ctx);
  AddInfoCommands(app, ctx);
  AddErrorLogCommands(app, ctx);
  AddCustomCommands(app, ctx);
  AddToolCommands(app, ctx);
  // Has to follow the Add functions, because the walk sees only commands that already exist.
  SetCommandFooters(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help requests are ParseErrors too, with exit code 0, so these two handlers must stand before
    // the general one. exit() prints the help text.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp&) {
    PrintAllHelp(app);
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    // A mistyped command word first: CLI11 would name it as an extra
    // argument or ask for a subcommand.
    const bool subcommand_missing =
        std::string(e.what()).find("subcommand is required") != std::string::npos;
    // CommandTypo gets the first say; only if it finds nothing is the parser's own text used.
    if (std::string typo = CommandTypo(app, argc, argv, subcommand_missing); !typo.empty()) {
      return UsageFailure(want_json, CommandOf(app), typo, nullptr);
    }
    // CLI11's own text and the usage line of the command that was meant.
    return UsageFailure(want_json, CommandOf(app), e.what(), nullptr);
  }
  // Comes before the test for an action, since --version needs no command.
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
  // Either no command was given or the line stopped short of one that can run; the message tells
  // the two apart by whether a command word was recorded.
  if (!ctx.action) {
    return UsageFailure(ctx.global.json, ctx.global.command,
                        ctx.global.command.empty()
                            ? "no command given; see keshctl --help"
                            : "'" + ctx.global.command + "' needs a subcommand; see keshctl " +
                                  ctx.global.command + " --help",
                        nullptr);
  }
  // Declared outside the try block so that the handlers can still use its output stream and the
  // station it has recorded.
  Session session(ctx.global);
  try {
    // Commands without station options yield null and run once. With several stations this session
    // serves only as the parent of the runs.
    if (const StationOptions* o = StationOptionsOf(ChosenOf(app)); o != nullptr && o->Many()) {
      return RunForEachStation(ctx, *o, session);
    }
    return ctx.action(session);
  } catch (const UsageError& e) {
    // Sends out what the command has already written before the error text, so that the order
    // holds when both streams end in one terminal.
    std::fflush(session.out());
    return UsageFailure(ctx.global.json, ctx.global.command, e.message, &session.station(),
                        session.out());
  } catch (const MissingExport& e) {
    // Names the export, so that a library lacking one is told apart from a call that failed; the
    // exit status is 1 in both cases.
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
  // Without this the process stays in the "C" locale, where Japanese text from the library is
  // shown as question marks. It must come before anything is converted or printed.
  std::setlocale(LC_ALL, "");
  return vrl::cli::Run(argc, argv);
}
