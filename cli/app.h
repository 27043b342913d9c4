// The pieces every keshctl command shares: the parsed global options, the
// chosen action, station options on a subcommand, and how a result is shown.
#ifndef VRL_CLI_APP_H_
#define VRL_CLI_APP_H_

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/session.h"
#include "cli/explain.h"
#include "cli/station_args.h"
#include "cli/text.h"

namespace vrl::cli {

struct Context {
  GlobalOptions global;
  std::string plant_option;
  // Set by the chosen subcommand's parse callback; run after parsing.
  std::function<int(Session&)> action;
  // Owned storage for the options of every subcommand (CLI11 binds to it).
  std::vector<std::shared_ptr<void>> storage;

  template <typename T>
  T& Keep() {
    auto p = std::make_shared<T>();
    storage.push_back(p);
    return *p;
  }
  std::string PlantPath() const { return cli::PlantPath(plant_option); }
};

// Adds the station address options to `sub`, and those of a command over
// several stations (-s again, globs and ranges, --all, -j, --dry-run).
void AddStationOptions(CLI::App* sub, StationOptions& o, bool with_address = false);
// The station options AddStationOptions gave `sub`, or null.
const StationOptions* StationOptionsOf(const CLI::App* sub);

// A successful command's output: fields for --json, lines for people.
struct Reply {
  Json data = Json::MakeObject();
  std::string text;  // already in the locale's charset, one line per result
};

// Prints a success (exit 0). The session's station goes into the JSON
// object unless the reply names it itself.
int Succeed(Session& s, const std::string& command, Reply& reply);

// The library's own diagnostics of the command's calls (what it printed to
// standard output), on standard error as such, and into `j` (with --json).
void ShowPrinted(Session& s, Json* j);

// Reports a failing export call: code, name and meaning (and what the
// library recorded) on standard error, JSON on standard output with --json.
// Returns exit status 1.
int Fail(Session& s, const std::string& command, const std::string& export_name, uint32_t rc,
         Json extra = Json::MakeObject());

// The family of a command ("offline send-db" reads as kOffline), for the
// station results it may return.
Family FamilyOf(const std::string& command);

// A station for the command: resolved from the options and the plant, and
// recorded in the session for every report of the command.
Station Resolve(Session& s, const StationOptions& o, const Needs& needs,
                const std::string& plant_path);
// The 16-bit address of the information commands: of the station fixed
// beforehand (one of several), else as ResolveAddress(o, plant_path).
uint16_t ResolveAddress(Session& s, const StationOptions& o, const std::string& plant_path);
// "PJT/FCS0101 (127.0.0.11, domain 1 station 1)".
std::string Describe(const Station& st);
Json StationJson(const Station& st);
// For commands that change a station: the aftermath of a failure or an
// interrupt (what it may have left, the status it was left in).
void WatchAftermath(Session& s, const Station& st, std::string may_leave);

// The substitute bus's folder as the driver finds it (PYX_BUS_DIR, ...).
std::string BusFolderPath();
// True when a simulator station is attached to the simulator bus at
// (domain, number) now (its socket in the bus folder has a process behind it).
bool SimulatorAttached(uint32_t domain, uint32_t number);
// The 16-bit addresses (domain << 8 | number) of the stations attached to
// `bus` ("mq00", the control bus; "zq00", the simulator's) now, sorted.
std::vector<uint16_t> AttachedStations(const std::string& bus);

// "PJT/FCS0101: " before a text answer, so that lines of a loop over many
// stations can be told apart.
std::string StationPrefix(const Station& st);

// Text fields from the library (code page 932) for JSON: valid UTF-8, and
// the raw bytes in hex beside it when the conversion had to replace any.
void SetText(Json& obj, const std::string& key, const std::string& cp932);

// Registration of each family.
void AddStatusCommands(CLI::App& app, Context& ctx);
void AddStartStopCommands(CLI::App& app, Context& ctx);
void AddOfflineCommands(CLI::App& app, Context& ctx);
void AddOnlineCommands(CLI::App& app, Context& ctx);
void AddInfoCommands(CLI::App& app, Context& ctx);
void AddErrorLogCommands(CLI::App& app, Context& ctx);
void AddCustomCommands(CLI::App& app, Context& ctx);
void AddToolCommands(CLI::App& app, Context& ctx);

// "sleep (3)" style name of a management status value.
std::string StatusName(uint32_t status);

}  // namespace vrl::cli

#endif  // VRL_CLI_APP_H_
