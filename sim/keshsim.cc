// keshsim: the station simulator daemon. Runs the stations of a plant
// description (or the built-in plant) until SIGINT or SIGTERM.
//
// Standard output: one line per station telling where it listens, then the
// ready line "keshsim ready (pid N)" that scripts and test fixtures wait for;
// with --trace, every frame after that. Messages go to standard error (or to
// --log-file once detached).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/station/bus_station.h"
#include "sim/plant/fault_modes.h"
#include "sim/station/file_service.h"
#include "sim/http/http_api.h"
#include "sim/plant/plant.h"
#include "sim/station/simulator.h"
#include "sim/station/uca_loader.h"

#ifndef KESHSIM_VERSION
#define KESHSIM_VERSION "0"
#endif

namespace {

using vrl::sim::FaultSet;
using vrl::sim::LogLevel;

std::string FaultHelp() {
  std::string out = "Deliberate faults (--fault, repeatable; every station commits them):\n";
  for (const auto& f : vrl::sim::FaultTable()) {
    out += std::string("  ") + f.name + (f.takes_value ? "=N" : "") + ": " + f.help + "\n";
  }
  return out;
}

// The plant file's generator of many stations (plant.h has the rules).
std::string RangeHelp() {
  return "Many stations from a few lines of the plant file (--plant):\n"
         "  [[station_range]]\n"
         "  count    = 256                          # 1..4096\n"
         "  name     = \"FCS{domain:02}{number:02}\"  # fields {domain} {number} {index}\n"
         "  first_ip = \"127.82.0.1\"                 # next station, next address\n"
         "  domain   = 1                            # first domain, default 1\n"
         "  number   = 1                            # first number; after 64 the next domain\n"
         "  # any other [[station]] key applies to every generated station\n";
}

// The substitute bus's folder, by the driver's rule (pyxnthmi/DESIGN.md).
std::string BusFolder() {
  if (const char* env = std::getenv("PYX_BUS_DIR"); env && *env) return env;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
    return std::string(xdg) + "/pyx";
  }
  return "/tmp/pyx-" + std::to_string(static_cast<unsigned>(::geteuid()));
}

// A JSON string literal of `text` (UTF-8, as the plant file's TOML holds it).
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// The expanded plant for the tools that read plants through keshsim (the
// Python package): one object per station, ranges generated, in keshsim's order.
void PrintPlantJson(const vrl::sim::Plant& plant) {
  std::string out = "{\"stations\": [";
  bool first = true;
  for (const auto& s : plant.stations) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "  {\"project\": " + JsonString(s.project) + ", \"name\": " + JsonString(s.name) +
           ", \"ip\": " + JsonString(s.ip) + ", \"domain\": " + std::to_string(s.domain) +
           ", \"number\": " + std::to_string(s.number) +
           ", \"mng_status\": " + std::to_string(s.mng_status) +
           ", \"key_code\": " + std::to_string(s.key_code) +
           ", \"running\": " + (s.running ? "true" : "false") +
           ", \"simulator\": " + (s.simulator ? "true" : "false") + ", \"common_files\": [";
    for (size_t i = 0; i < s.common_files.size(); ++i) {
      out += (i ? ", " : "") + JsonString(s.common_files[i]);
    }
    out += "]}";
  }
  out += "\n]}\n";
  std::fputs(out.c_str(), stdout);
}

// Detaches from the terminal once the listeners are bound: the parent stays
// until the child reports that it serves (or failed), so that the exit code
// and the ready line tell the truth.
int Daemonize(int* ready_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid > 0) {
    ::close(fds[1]);
    char status = 0;
    ssize_t n;
    do {
      n = ::read(fds[0], &status, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 && status == 'R' ? 1 : 2;  // 1: parent, child ready; 2: child failed
  }
  ::close(fds[0]);
  ::setsid();
  *ready_fd = fds[1];
  return 0;
}

// Everything the command line says.
struct Options {
  std::string plant_file;
  std::string log_level = "info";
  std::string log_file;
  std::string pid_file;
  std::vector<std::string> faults;
  bool trace = false;
  bool foreground = false;
  bool print_plant = false;
  bool print_json = false;
  bool any_address = false;
  std::string data_dir = vrl::sim::DefaultDataDir();
  bool list_stores = false;
  bool list_requests = false;
  std::string list_station;
  uint32_t frame_timeout_ms = 10000;
  uint32_t idle_timeout_ms = 300000;
  bool version = false;
  bool no_bus = false;
  std::string http_address;
  vrl::sim::HttpOptions http;
};

// Parses the command line into *o. Returns -1 to go on, else the exit code
// (help, a usage error).
int ParseOptions(int argc, char** argv, Options* o) {
  CLI::App app{
      "keshsim: station simulator (management service on port 20184 of each "
      "station's loopback address)"};
  app.add_flag("--version", o->version, "print the version and exit");
  app.add_option("-p,--plant", o->plant_file,
                 "plant description (TOML); default: env KESHSIM_PLANT, else the built-in plant")
      ->check(CLI::ExistingFile);
  app.add_flag("--no-bus", o->no_bus,
               "run without the substitute bus (only the management service): for a second "
               "simulator beside one that holds the bus folder");
  app.add_option("-l,--log-level", o->log_level, "trace, debug, info, warn, error or off")
      ->capture_default_str();
  app.add_flag("-t,--trace", o->trace, "print every frame: decoded header and parameter in hex");
  app.add_flag("-f,--foreground", o->foreground, "stay in the foreground (default: detach)");
  app.add_option("--fault", o->faults, "deliberate fault NAME or NAME=N (see below)");
  app.add_option("--log-file", o->log_file, "where messages go once detached (default: discarded)");
  app.add_option("--pid-file", o->pid_file, "write the serving process's pid here");
  app.add_option("--frame-timeout-ms", o->frame_timeout_ms,
                 "close a connection that stalls inside a frame this long")
      ->capture_default_str();
  app.add_option("--idle-timeout-ms", o->idle_timeout_ms,
                 "close a connection idle between frames this long")
      ->capture_default_str();
  app.add_flag("--print-plant", o->print_plant,
               "print the built-in plant as a plant file and exit");
  app.add_flag("--json", o->print_json,
               "with --print-plant: read the plant (--plant, KESHSIM_PLANT, else the built-in "
               "one) as keshsim runs it, refuse it as keshsim would, and print its stations, "
               "ranges expanded, as JSON");
  app.add_flag("--any-address", o->any_address,
               "with --print-plant --json: accept stations at any IPv4 address, as keshctl "
               "reads plants of real stations");
  app.add_option("-d,--data-dir", o->data_dir,
                 "folder of the stations' file stores (<dir>/<project>/<station>/...)")
      ->capture_default_str();
  app.add_flag("--list-stores", o->list_stores,
               "list the files in the stations' stores (name, size, time) and exit");
  app.add_flag("--list-requests", o->list_requests,
               "list the file requests each station received, with the management status "
               "in force, and exit");
  app.add_option("--station", o->list_station,
                 "with --list-stores/--list-requests: only this station (NAME or PROJECT/NAME)");
  app.add_option("--http", o->http_address,
                 "serve the control API and web view on [ADDRESS:]PORT (default address "
                 "127.0.0.1; port 0: any free one)");
  app.add_flag("--http-allow-remote", o->http.allow_remote,
               "let --http listen on an address other machines reach (plain HTTP)");
  app.add_option("--http-token-file", o->http.token_file,
                 "where the access token goes (mode 0600; default "
                 "$XDG_RUNTIME_DIR/keshsim/http-PORT.token); a named file is kept, and its "
                 "token used again by the next start");
  app.add_option("--http-max-connections", o->http.max_connections,
                 "control API connections served at once; the next is answered 503")
      ->capture_default_str()
      ->check(CLI::Range(1, 65536));
  app.set_help_all_flag("--help-all",
                        "show the help with every fault, the plant's station ranges "
                        "and the file stores");
  app.footer(FaultHelp() + RangeHelp() + vrl::sim::FileStoreHelp());
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help is success; every other parse error is a usage error (exit 2),
    // as with keshctl.
    app.exit(e);
    return e.get_exit_code() == 0 ? 0 : 2;
  }
  return -1;
}

// Loads the plant the options name (or the built-in one). Returns -1 to go
// on, else the exit code.
int LoadPlant(const Options& o, vrl::sim::Plant* plant, std::vector<std::string>* warnings) {
  if (o.plant_file.empty()) {
    *plant = vrl::sim::DefaultPlant();
  } else {
    std::string error;
    if (!vrl::sim::LoadPlantFile(o.plant_file, plant, &error, warnings, o.any_address)) {
      std::fprintf(stderr, "keshsim: %s\n", error.c_str());
      return 2;
    }
  }
  if (plant->stations.empty()) {
    std::fprintf(stderr, "keshsim: the plant has no station\n");
    return 2;
  }
  return -1;
}

// Runs the simulator the options describe until SIGINT or SIGTERM (or
// answers --version, --print-plant, --list-*). Returns the exit code.
int Run(Options o) {
  if (o.version) {
    std::printf("keshsim %s\n", KESHSIM_VERSION);
    return 0;
  }
  if (o.plant_file.empty()) {
    // The variable keshctl reads too, so that both tools see one plant.
    if (const char* env = std::getenv("KESHSIM_PLANT"); env && *env) {
      o.plant_file = env;
      if (::access(o.plant_file.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "keshsim: KESHSIM_PLANT: %s: %s\n", o.plant_file.c_str(),
                     std::strerror(errno));
        return 2;
      }
    }
  }
  if ((o.print_json || o.any_address) && !o.print_plant) {
    std::fprintf(stderr, "keshsim: --json and --any-address go with --print-plant\n");
    return 2;
  }
  if (o.print_plant && !o.print_json) {
    std::fputs(vrl::sim::DefaultPlantText().c_str(), stdout);
    return 0;
  }

  vrl::sim::SimulatorOptions options;
  if (!vrl::sim::ParseLogLevel(o.log_level, &options.log_level)) {
    std::fprintf(stderr, "keshsim: unknown log level '%s'\n", o.log_level.c_str());
    return 2;
  }
  for (const std::string& f : o.faults) {
    std::string error;
    if (!options.faults.Parse(f, &error)) {
      std::fprintf(stderr, "keshsim: %s\n", error.c_str());
      return 2;
    }
  }
  std::string error_text;
  const bool with_http = !o.http_address.empty();
  if (with_http && !vrl::sim::ParseHttpAddress(o.http_address, &o.http, &error_text)) {
    std::fprintf(stderr, "keshsim: %s\n", error_text.c_str());
    return 2;
  }
  // With --http every frame also feeds the event hub; it is printed only with --trace.
  vrl::sim::HttpApi* http = nullptr;
  options.trace = vrl::sim::TeeTrace(o.trace, &http);
  options.mng.trace = o.trace || with_http;
  options.mng.record_frames = false;
  options.mng.frame_timeout_ms = o.frame_timeout_ms;
  options.mng.idle_timeout_ms = o.idle_timeout_ms;

  vrl::sim::Plant plant;
  std::vector<std::string> warnings;
  if (int rc = LoadPlant(o, &plant, &warnings); rc >= 0) return rc;
  if (o.print_plant) {
    PrintPlantJson(plant);
    return 0;
  }
  if (o.list_stores || o.list_requests) {
    // Read from the folders, so it works whether a simulator runs or not.
    std::vector<std::string> lines =
        o.list_stores ? vrl::sim::StoreListing(o.data_dir, plant, o.list_station)
                      : vrl::sim::RequestListing(o.data_dir, plant, o.list_station);
    if (lines.empty()) {
      std::fprintf(stderr, "keshsim: no station '%s' in the plant\n", o.list_station.c_str());
      return 2;
    }
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    return 0;
  }
  // The ready line and the web view name the folder the stores are in,
  // wherever the one who reads them stands.
  if (!o.data_dir.empty()) {
    std::error_code ec;
    if (std::filesystem::path abs = std::filesystem::absolute(o.data_dir, ec); !ec) {
      o.data_dir = abs.lexically_normal().string();
      if (o.data_dir.size() > 1 && o.data_dir.back() == '/') o.data_dir.pop_back();
    }
  }
  options.data_dir = o.data_dir;

  // Signals are taken by sigwait below; blocked before any thread exists so
  // that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string limit_line = vrl::sim::RaiseDescriptorLimit();
  vrl::sim::Simulator sim(std::move(plant), options);
  sim.Log(LogLevel::kDebug, limit_line);
  vrl::sim::BusServiceOptions bus_options;
  bus_options.trace = o.trace || with_http;
  bus_options.trace_sink = options.trace;
  bus_options.refuse_taken = true;
  bus_options.no_bus = o.no_bus;
  vrl::sim::BusService& bus = vrl::sim::AddBusService(sim, bus_options);
  if (with_http) http = &vrl::sim::AddHttpApi(sim, o.http, o.data_dir);
  vrl::sim::AddUcaLoader(sim, bus, o.data_dir);
  for (const std::string& w : warnings) sim.Log(LogLevel::kWarn, w);
  std::string error;
  if (!sim.Open(&error)) {
    std::fprintf(stderr, "keshsim: %s\n", error.c_str());
    return 1;
  }

  int ready_fd = -1;
  if (!o.foreground) {
    std::fflush(stdout);
    int role = Daemonize(&ready_fd);
    if (role < 0) {
      std::fprintf(stderr, "keshsim: cannot detach: %s\n", std::strerror(errno));
      return 1;
    }
    // The parent leaves with _exit: the loop's epoll instance is shared with
    // the child, and tearing the simulator down here would unregister the
    // child's listeners.
    if (role == 2) {
      std::fprintf(stderr, "keshsim: the detached simulator did not start\n");
      std::fflush(stderr);
      ::_exit(1);
    }
    if (role == 1) ::_exit(0);  // the child printed the lines
  }

  if (!o.pid_file.empty()) {
    FILE* f = std::fopen(o.pid_file.c_str(), "we");
    if (f == nullptr) {
      std::fprintf(stderr, "keshsim: cannot write %s: %s\n", o.pid_file.c_str(),
                   std::strerror(errno));
      return 1;
    }
    std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
    std::fclose(f);
  }
  if (!sim.Start(&error)) {
    std::fprintf(stderr, "keshsim: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& line : sim.ListenerLines()) std::printf("%s\n", line.c_str());
  if (http != nullptr) {
    std::printf("http: control API and web view on port %u, token in %s\n", http->port(),
                http->token_file().c_str());
  }
  // Where everything is, so that a user (and a script) need not guess; the web
  // view's address, when there is one, comes last.
  std::printf("keshsim ready (pid %d); bus folder %s; log file %s; data folder %s%s%s\n",
              static_cast<int>(::getpid()), o.no_bus ? "none (--no-bus)" : BusFolder().c_str(),
              !o.log_file.empty() ? o.log_file.c_str()
              : o.foreground      ? "standard error"
                                  : "none (discarded)",
              o.data_dir.c_str(), http != nullptr ? "; web " : "",
              http != nullptr ? http->Url().c_str() : "");
  std::fflush(stdout);

  if (ready_fd >= 0) {
    // Now detached for good: the terminal is the parent's.
    int out = o.log_file.empty()
                  ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                  : ::open(o.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    if (out >= 0) {
      ::dup2(out, STDERR_FILENO);
      ::dup2(out, STDOUT_FILENO);  // traces follow the messages
    }
    if (in > 2) ::close(in);
    if (out > 2) ::close(out);
    char r = 'R';
    [[maybe_unused]] ssize_t n = ::write(ready_fd, &r, 1);
    ::close(ready_fd);
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  sim.Log(LogLevel::kInfo, std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
  if (http != nullptr) http->Shutdown();
  sim.Stop();
  if (!o.pid_file.empty()) ::unlink(o.pid_file.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (int rc = ParseOptions(argc, argv, &o); rc >= 0) return rc;
  return Run(std::move(o));
}
