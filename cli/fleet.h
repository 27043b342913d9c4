// A command over several stations of the plant: -s with a glob or a range,
// -s given again, or --all. The command's action runs once per station, on a
// bounded pool of threads, each station in a session of its own (output in
// memory, cli/session.h); the results are printed in plant order as they
// come in: one line per station (or one JSON object per line with
// --json-lines, or one JSON array with --json), and the exit status is the
// worst of them.
//
// The commands that read a station take any selection; a command that
// changes stations refuses a pattern that widens to the whole plant unless
// --all says so, so that a typo cannot change every station. Bus commands
// run one station at a time whatever -j says: the library keeps the state
// of its bus exports process-wide.
#ifndef VRL_CLI_FLEET_H_
#define VRL_CLI_FLEET_H_

#include "cli/app.h"

namespace vrl::cli {

inline constexpr int kDefaultJobs = 32;

// The commands whose station options read a station and change nothing.
bool IsReadingCommand(const std::string& command);

// Runs the parsed command (ctx.action) for each station `o` selects, with
// the options of `parent` (its deadline, signals, standard output). Returns
// the exit status.
int RunForEachStation(Context& ctx, const StationOptions& o, Session& parent);

}  // namespace vrl::cli

#endif  // VRL_CLI_FLEET_H_
