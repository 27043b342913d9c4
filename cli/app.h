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

// Adds the station address options to `sub`.
void AddStationOptions(CLI::App* sub, StationOptions& o, bool with_address = false);

// A successful command's output: fields for --json, lines for people.
struct Reply {
  Json data = Json::MakeObject();
  std::string text;  // already in the locale's charset, one line per result
};

// Prints a success (exit 0).
int Succeed(Session& s, const std::string& command, Reply& reply);

// Reports a failing export call: code, name and meaning (and what the
// library recorded) on standard error, JSON on standard output with --json.
// Returns exit status 1.
int Fail(Session& s, const std::string& command, const std::string& export_name, uint32_t rc,
         Json extra = Json::MakeObject());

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
