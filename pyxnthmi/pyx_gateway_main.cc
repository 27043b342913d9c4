// pyx_gateway: serves the Windows substitute driver of this user from the
// Linux substitute bus. Usage:
//   pyx_gateway [--address 127.x.y.z] [--port N] [--file PATH] [--sessions N]
//               [--liveness-ms N] [--idle-seconds N] [--log-sessions]
//   pyx_gateway --help | --version
// Writes PATH, mode 0600, with the address, port and a fresh token, in a
// folder that must be the user's own with mode 0700 (default: the runtime
// folder, else the folder "pyx" of the user's state folder, which it makes);
// Windows processes find it through env PYX_GATEWAY_FILE. Prints
// "pyx_gateway ready PORT FILE" and serves until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "pyxnthmi/pyx_gateway.h"

namespace {

// The handler does nothing but set this flag. sig_atomic_t lets a signal interrupt the store
// without a torn value, and volatile makes the serving loop in main read it afresh on each pass.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

#ifndef PYX_GATEWAY_VERSION
// Used only when the build defines no PYX_GATEWAY_VERSION of its own; --version prints it.
#define PYX_GATEWAY_VERSION "0"
#endif

const char kUsage[] =
    "usage: pyx_gateway [--address 127.x.y.z] [--port N] [--file PATH] [--sessions N]\n"
    "                   [--liveness-ms N] [--idle-seconds N] [--log-sessions]\n";

// The result becomes main's exit status: 2 for a bad command line, 1 where startup fails. The text
// goes to stderr, which leaves stdout to the output a caller may parse.
int Usage() {
  fputs(kUsage, stderr);
  fputs("Run with --help for more information.\n", stderr);
  return 2;
}

int Help() {
  fputs(kUsage, stdout);
  fputs(
      "Serves the Windows substitute bus driver (PyxNthmi.dll, under wine or on a\n"
      "Windows host that reaches this loopback address) from this user's substitute\n"
      "bus. Prints \"pyx_gateway ready PORT FILE\" and serves until SIGINT or SIGTERM.\n"
      "\n"
      "  --address 127.x.y.z  loopback address to bind (default 127.0.0.1)\n"
      "  --port N             UDP port (default 0: any free one)\n"
      "  --file PATH          where address, port and token go (mode 0600, in a folder\n"
      "                       of this user's own with mode 0700; default\n"
      "                       $XDG_RUNTIME_DIR/pyx-gateway, else pyx/pyx-gateway in\n"
      "                       $XDG_STATE_HOME or ~/.local/state, made so); Windows\n"
      "                       processes find it through env PYX_GATEWAY_FILE\n"
      "  --sessions N         Windows handles served at most (1..1024, default 64)\n"
      "  --liveness-ms N      a Windows process that answers no ping this long loses\n"
      "                       its sessions (100..3600000, default 8000)\n"
      "  --idle-seconds N     a session of a process without a keeper ends after this\n"
      "                       long without a request (1..86400, default 900)\n"
      "  --log-sessions       a line for each session opened or ended, with the count\n"
      "  --help, --version\n"
      "\n"
      "Example:\n"
      "  pyx_gateway & PYX_GATEWAY_FILE=Z:$XDG_RUNTIME_DIR/pyx-gateway wine host_tool.exe\n"
      "\n"
      "See pyx_gateway(1).\n",
      stdout);
  return 0;
}

// Parses a whole decimal number within lo..hi. On failure *out is left alone.
bool Number(const char* v, unsigned long lo, unsigned long hi, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long n = strtoul(v, &end, 10);
  // strtoul by itself skips leading blanks and takes a sign, turning "-1" into a huge value, so
  // the first character must be a digit; that also rejects an empty string. "80x" fails because
  // end stops at the x, and a number too large for unsigned long shows only in errno, hence the
  // reset before the call.
  if (*v < '0' || *v > '9' || *end != '\0' || errno != 0 || n < lo || n > hi) return false;
  *out = n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t addr = 0x7F000001u;
  unsigned long port = 0, max_sessions = 64, liveness_ms = 8000, idle_seconds = 900;
  bool log_sessions = false;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Arguments are handled left to right, so "--port x --help" fails on the x before help is
    // reached, and "--port --help" takes "--help" as the port's value.
    if (arg == "--help" || arg == "-h") return Help();
    if (arg == "--version") {
      printf("pyx_gateway %s\n", PYX_GATEWAY_VERSION);
      return 0;
    }
    if (arg == "--log-sessions") {
      log_sessions = true;
      continue;
    }
    // Every option from here on takes a value, so one standing last on the command line is an
    // error.
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    if (arg == "--address") {
      in_addr a{};
      if (inet_pton(AF_INET, v, &a) != 1) return Usage();
      addr = ntohl(a.s_addr);
      if ((addr >> 24) != 127) {
        fprintf(stderr, "pyx_gateway: %s is not a loopback address\n", v);
        return 2;
      }
    } else if (arg == "--port") {
      if (!Number(v, 0, 65535, &port)) return Usage();
    } else if (arg == "--sessions") {
      if (!Number(v, 1, 1024, &max_sessions)) return Usage();
    } else if (arg == "--liveness-ms") {
      if (!Number(v, 100, 3600000, &liveness_ms)) return Usage();
    } else if (arg == "--idle-seconds") {
      if (!Number(v, 1, 86400, &idle_seconds)) return Usage();
    } else if (arg == "--file") {
      file = v;
    } else {
      return Usage();
    }
  }
  std::string why;
  // An empty --file value counts as none given and also leads to the default place.
  if (file.empty() && !pyxgw::DefaultGatewayFile(&file, &why)) {
    fprintf(stderr, "pyx_gateway: no private folder for the gateway file: %s\n", why.c_str());
    return 1;
  }
  uint8_t token[pyxgw::kTokenSize];
  if (!pyxgw::NewToken(token)) {
    fprintf(stderr, "pyx_gateway: no random token from the kernel\n");
    return 1;
  }
  pyxgw::GatewayOptions options;
  options.max_sessions = max_sessions;
  options.liveness_ms = static_cast<uint32_t>(liveness_ms);
  // The largest accepted value, 86400 seconds, makes 86400000 ms, which fits in 32 bits.
  options.idle_ms = static_cast<uint32_t>(idle_seconds * 1000);
  if (log_sessions) {
    options.log = [](const std::string& line) {
      printf("pyx_gateway: %s\n", line.c_str());
      // Stdout into a pipe or file is block buffered; without the flush, session lines would show
      // up late.
      fflush(stdout);
    };
  }
  pyxgw::Gateway gateway(token, std::move(options));
  // Binding comes before the file is written: with port 0 the real port is known only afterwards,
  // and the file must carry that one.
  if (!gateway.Bind(addr, static_cast<uint16_t>(port))) {
    fprintf(stderr, "pyx_gateway: cannot bind: %s\n", strerror(errno));
    return 1;
  }
  if (!pyxgw::WriteGatewayFile(file, addr, gateway.port(), token, &why)) {
    if (!why.empty()) {
      fprintf(stderr,
              "pyx_gateway: refused to write %s: its folder is not this user's own with mode "
              "0700 (%s)\n",
              file.c_str(), why.c_str());
    } else {
      fprintf(stderr, "pyx_gateway: cannot write %s: %s\n", file.c_str(), strerror(errno));
    }
    return 1;
  }
  memset(token, 0, sizeof token);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Printed once the socket is bound, the file written and the handlers set, so whoever waits for
  // this line can connect or send SIGTERM at once.
  printf("pyx_gateway ready %u %s\n", gateway.port(), file.c_str());
  fflush(stdout);
  while (!g_stop) {
    // The timeout bounds the delay of a stop: a signal landing just after the g_stop test is
    // noticed when this wait ends, about half a second later at most when idle.
    if (!gateway.Step(500)) {
      fprintf(stderr, "pyx_gateway: wait failed: %s\n", strerror(errno));
      break;
    }
  }
  // Reached after a signal and after a failed wait alike, so that later clients do not find the
  // address of a gateway that has stopped.
  unlink(file.c_str());
  return 0;
}
