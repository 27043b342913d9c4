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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "keshsim: station simulator (management service on port 20184 of each "
      "station's loopback address)"};
  std::string plant_file;
  std::string log_level = "info";
  std::string log_file;
  std::string pid_file;
  std::vector<std::string> faults;
  bool trace = false;
  bool foreground = false;
  bool print_plant = false;
  std::string data_dir = vrl::sim::DefaultDataDir();
  bool list_stores = false;
  bool list_requests = false;
  std::string list_station;
  uint32_t frame_timeout_ms = 10000;
  uint32_t idle_timeout_ms = 300000;
  bool version = false;
  bool no_bus = false;
  app.add_flag("--version", version, "print the version and exit");
  std::string http_address;
  vrl::sim::HttpOptions http_options;
  app.add_option("-p,--plant", plant_file,
                 "plant description (TOML); default: env KESHSIM_PLANT, else the built-in plant")
      ->check(CLI::ExistingFile);
  app.add_flag("--no-bus", no_bus,
               "run without the substitute bus (only the management service): for a second "
               "simulator beside one that holds the bus folder");
  app.add_option("-l,--log-level", log_level, "trace, debug, info, warn, error or off")
      ->capture_default_str();
  app.add_flag("-t,--trace", trace, "print every frame: decoded header and parameter in hex");
  app.add_flag("-f,--foreground", foreground, "stay in the foreground (default: detach)");
  app.add_option("--fault", faults, "deliberate fault NAME or NAME=N (see below)");
  app.add_option("--log-file", log_file, "where messages go once detached (default: discarded)");
  app.add_option("--pid-file", pid_file, "write the serving process's pid here");
  app.add_option("--frame-timeout-ms", frame_timeout_ms,
                 "close a connection that stalls inside a frame this long")
      ->capture_default_str();
  app.add_option("--idle-timeout-ms", idle_timeout_ms,
                 "close a connection idle between frames this long")
      ->capture_default_str();
  app.add_flag("--print-plant", print_plant, "print the built-in plant as a plant file and exit");
  app.add_option("-d,--data-dir", data_dir,
                 "folder of the stations' file stores (<dir>/<project>/<station>/...)")
      ->capture_default_str();
  app.add_flag("--list-stores", list_stores,
               "list the files in the stations' stores (name, size, time) and exit");
  app.add_flag("--list-requests", list_requests,
               "list the file requests each station received, with the management status "
               "in force, and exit");
  app.add_option("--station", list_station,
                 "with --list-stores/--list-requests: only this station (NAME or PROJECT/NAME)");
  app.add_option("--http", http_address,
                 "serve the control API and web view on [ADDRESS:]PORT (default address "
                 "127.0.0.1; port 0: any free one)");
  app.add_flag("--http-allow-remote", http_options.allow_remote,
               "let --http listen on an address other machines reach (plain HTTP)");
  app.add_option("--http-token-file", http_options.token_file,
                 "where the access token goes (mode 0600; default "
                 "$XDG_RUNTIME_DIR/keshsim/http-PORT.token)");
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
  if (version) {
    std::printf("keshsim %s\n", KESHSIM_VERSION);
    return 0;
  }
  if (plant_file.empty()) {
    // The variable keshctl reads too, so that both tools see one plant.
    if (const char* env = std::getenv("KESHSIM_PLANT"); env && *env) {
      plant_file = env;
      if (::access(plant_file.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "keshsim: KESHSIM_PLANT: %s: %s\n", plant_file.c_str(),
                     std::strerror(errno));
        return 2;
      }
    }
  }

  if (print_plant) {
    std::fputs(vrl::sim::DefaultPlantText().c_str(), stdout);
    return 0;
  }

  vrl::sim::SimulatorOptions options;
  if (!vrl::sim::ParseLogLevel(log_level, &options.log_level)) {
    std::fprintf(stderr, "keshsim: unknown log level '%s'\n", log_level.c_str());
    return 2;
  }
  for (const std::string& f : faults) {
    std::string error;
    if (!options.faults.Parse(f, &error)) {
      std::fprintf(stderr, "keshsim: %s\n", error.c_str());
      return 2;
    }
  }
  std::string error_text;
  if (!http_address.empty() &&
      !vrl::sim::ParseHttpAddress(http_address, &http_options, &error_text)) {
    std::fprintf(stderr, "keshsim: %s\n", error_text.c_str());
    return 2;
  }
  // With --http every frame also feeds the event stream; it is printed only with --trace.
  vrl::sim::HttpApi* http = nullptr;
  options.trace = vrl::sim::TeeTrace(trace, &http);
  options.mng.trace = trace || !http_address.empty();
  options.mng.frame_timeout_ms = frame_timeout_ms;
  options.mng.idle_timeout_ms = idle_timeout_ms;

  vrl::sim::Plant plant;
  std::vector<std::string> warnings;
  if (plant_file.empty()) {
    plant = vrl::sim::DefaultPlant();
  } else {
    std::string error;
    if (!vrl::sim::LoadPlantFile(plant_file, &plant, &error, &warnings)) {
      std::fprintf(stderr, "keshsim: %s\n", error.c_str());
      return 2;
    }
  }
  if (plant.stations.empty()) {
    std::fprintf(stderr, "keshsim: the plant has no station\n");
    return 2;
  }
  if (list_stores || list_requests) {
    // Read from the folders, so it works whether a simulator runs or not.
    std::vector<std::string> lines = list_stores
                                         ? vrl::sim::StoreListing(data_dir, plant, list_station)
                                         : vrl::sim::RequestListing(data_dir, plant, list_station);
    if (lines.empty()) {
      std::fprintf(stderr, "keshsim: no station '%s' in the plant\n", list_station.c_str());
      return 2;
    }
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    return 0;
  }
  // The ready line and the web view name the folder the stores are in,
  // wherever the one who reads them stands.
  if (!data_dir.empty()) {
    std::error_code ec;
    if (std::filesystem::path abs = std::filesystem::absolute(data_dir, ec); !ec) {
      data_dir = abs.lexically_normal().string();
      if (data_dir.size() > 1 && data_dir.back() == '/') data_dir.pop_back();
    }
  }
  options.data_dir = data_dir;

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
  bus_options.trace = trace || !http_address.empty();
  bus_options.trace_sink = options.trace;
  bus_options.refuse_taken = true;
  bus_options.no_bus = no_bus;
  vrl::sim::BusService& bus = vrl::sim::AddBusService(sim, bus_options);
  if (!http_address.empty()) http = &vrl::sim::AddHttpApi(sim, http_options, data_dir);
  vrl::sim::AddUcaLoader(sim, bus, data_dir);
  for (const std::string& w : warnings) sim.Log(LogLevel::kWarn, w);
  std::string error;
  if (!sim.Open(&error)) {
    std::fprintf(stderr, "keshsim: %s\n", error.c_str());
    return 1;
  }

  int ready_fd = -1;
  if (!foreground) {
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

  if (!pid_file.empty()) {
    FILE* f = std::fopen(pid_file.c_str(), "we");
    if (f == nullptr) {
      std::fprintf(stderr, "keshsim: cannot write %s: %s\n", pid_file.c_str(),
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
              static_cast<int>(::getpid()), no_bus ? "none (--no-bus)" : BusFolder().c_str(),
              !log_file.empty() ? log_file.c_str()
              : foreground      ? "standard error"
                                : "none (discarded)",
              data_dir.c_str(), http != nullptr ? "; web " : "",
              http != nullptr ? http->Url().c_str() : "");
  std::fflush(stdout);

  if (ready_fd >= 0) {
    // Now detached for good: the terminal is the parent's.
    int out = log_file.empty()
                  ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                  : ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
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
  if (!pid_file.empty()) ::unlink(pid_file.c_str());
  return 0;
}
