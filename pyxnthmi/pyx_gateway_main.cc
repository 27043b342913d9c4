// pyx_gateway: serves the Windows substitute driver of this user from the
// Linux substitute bus. Usage:
//   pyx_gateway [--address 127.x.y.z] [--port N] [--file PATH] [--sessions N]
//   pyx_gateway --help | --version
// Writes PATH (default $XDG_RUNTIME_DIR/pyx-gateway, else
// /tmp/pyx-gateway-<uid>), mode 0600, with the address, port and a fresh
// token; Windows processes find it through env PYX_GATEWAY_FILE. Prints
// "pyx_gateway ready PORT" and serves until SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "pyxnthmi/pyx_gateway.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

#ifndef PYX_GATEWAY_VERSION
#define PYX_GATEWAY_VERSION "0"
#endif

const char kUsage[] =
    "usage: pyx_gateway [--address 127.x.y.z] [--port N] [--file PATH] [--sessions N]\n";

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
      "bus. Prints \"pyx_gateway ready PORT\" and serves until SIGINT or SIGTERM.\n"
      "\n"
      "  --address 127.x.y.z  loopback address to bind (default 127.0.0.1)\n"
      "  --port N             UDP port (default 0: any free one)\n"
      "  --file PATH          where address, port and token go (mode 0600; default\n"
      "                       $XDG_RUNTIME_DIR/pyx-gateway, else /tmp/pyx-gateway-UID);\n"
      "                       Windows processes find it through env PYX_GATEWAY_FILE\n"
      "  --sessions N         Windows handles served at most (1..1024, default 64)\n"
      "  --help, --version\n"
      "\n"
      "Example:\n"
      "  pyx_gateway --file /tmp/gw & PYX_GATEWAY_FILE=Z:/tmp/gw wine host_tool.exe\n"
      "\n"
      "See pyx_gateway(1).\n",
      stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t addr = 0x7F000001u;
  unsigned long port = 0, max_sessions = 64;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Help();
    if (arg == "--version") {
      printf("pyx_gateway %s\n", PYX_GATEWAY_VERSION);
      return 0;
    }
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    char* end = nullptr;
    if (arg == "--address") {
      in_addr a{};
      if (inet_pton(AF_INET, v, &a) != 1) return Usage();
      addr = ntohl(a.s_addr);
      if ((addr >> 24) != 127) {
        fprintf(stderr, "pyx_gateway: %s is not a loopback address\n", v);
        return 2;
      }
    } else if (arg == "--port") {
      port = strtoul(v, &end, 10);
      if (*v == '\0' || *end != '\0' || port > 65535) return Usage();
    } else if (arg == "--sessions") {
      max_sessions = strtoul(v, &end, 10);
      if (*v == '\0' || *end != '\0' || max_sessions == 0 || max_sessions > 1024) return Usage();
    } else if (arg == "--file") {
      file = v;
    } else {
      return Usage();
    }
  }
  if (file.empty()) {
    const char* run = getenv("XDG_RUNTIME_DIR");
    file = (run != nullptr && *run == '/') ? std::string(run) + "/pyx-gateway"
                                           : "/tmp/pyx-gateway-" + std::to_string(getuid());
  }
  uint8_t token[pyxgw::kTokenSize];
  if (!pyxgw::NewToken(token)) {
    fprintf(stderr, "pyx_gateway: no random token from the kernel\n");
    return 1;
  }
  pyxgw::Gateway gateway(token, max_sessions);
  if (!gateway.Bind(addr, static_cast<uint16_t>(port))) {
    fprintf(stderr, "pyx_gateway: cannot bind: %s\n", strerror(errno));
    return 1;
  }
  if (!pyxgw::WriteGatewayFile(file, addr, gateway.port(), token)) {
    fprintf(stderr, "pyx_gateway: cannot write %s: %s\n", file.c_str(), strerror(errno));
    return 1;
  }
  memset(token, 0, sizeof token);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  printf("pyx_gateway ready %u\n", gateway.port());
  fflush(stdout);
  while (!g_stop) {
    if (!gateway.Step(500)) {
      fprintf(stderr, "pyx_gateway: wait failed: %s\n", strerror(errno));
      break;
    }
  }
  unlink(file.c_str());
  return 0;
}
