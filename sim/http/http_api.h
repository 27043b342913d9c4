// keshsim's control API and web view (`keshsim --http [ADDRESS:]PORT`):
// JSON over HTTP/1.1 beside the stations, Server-Sent Events of the traffic,
// Prometheus metrics, and the page at "/" (files embedded at build time from
// sim/web/). docs/http-api.md is the reference of the routes.
//
// Threads: the HTTP server (cpp-httplib) serves on threads of its own, at
// most HttpOptions::max_connections connections at a time; one more thread
// watches the stations' states for the stream. A change is posted to the
// simulator's loop (EventLoop::Post, through its eventfd) and the HTTP thread
// waits for it; a read takes the stations' own locks for a moment. The loop
// never waits for HTTP: its only call here is EventHub::OnTrace.
//
// Safety: loopback unless allow_remote; every request carries the token made
// at Open (header "Authorization: Bearer TOKEN", or the cookie the page gets
// when it is opened with ?token=TOKEN); the Host header must name the bound
// address; changes only by POST, PUT or DELETE with a JSON body.
#ifndef VRL_SIM_HTTP_API_H_
#define VRL_SIM_HTTP_API_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "sim/http/http_events.h"
#include "sim/station/simulator.h"

namespace vrl::sim {

struct HttpOptions {
  std::string address = "127.0.0.1";  // dotted IPv4
  uint16_t port = 0;                  // 0: any free port (the ready line tells which)
  bool allow_remote = false;          // a non-loopback address
  std::string token_file;             // empty: DefaultTokenFile(port)
  size_t max_connections = 32;
  size_t max_streams = 8;       // of them, event streams
  size_t max_body = 64 * 1024;  // bytes of a request body (413 beyond)
};

// Parses "[ADDRESS:]PORT" (dotted IPv4 only: a name would be looked up);
// refuses an address outside 127.0.0.0/8 unless out->allow_remote.
bool ParseHttpAddress(const std::string& text, HttpOptions* out, std::string* error);

// $XDG_RUNTIME_DIR/keshsim/http-PORT.token, else <data dir>/http-PORT.token.
std::string DefaultTokenFile(const std::string& data_dir, uint16_t port);

class HttpApi final : public SimService {
 public:
  HttpApi(const Simulator& sim, HttpOptions options, std::string data_dir);
  ~HttpApi() override;

  const char* name() const override { return "http"; }
  // Makes the token, binds, writes the token file.
  bool Open(Simulator& sim, std::string* error) override;
  void Start(Simulator& sim) override;
  void Stop() override;
  // Stops serving: call it before Simulator::Stop, while the loop still
  // runs the changes that requests in flight wait for. Stop() does it too.
  void Shutdown();

  // Where the services send their trace text (keshsim's trace sinks).
  EventHub& hub() { return *hub_; }
  // "http://127.0.0.1:8080/?token=..." once open.
  std::string Url() const;
  const std::string& token_file() const { return token_file_; }
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  class Impl;

 private:
  HttpOptions options_;
  std::string data_dir_;
  std::unique_ptr<EventHub> hub_;
  std::unique_ptr<Impl> impl_;
  std::string token_;
  std::string token_file_;
  uint16_t port_ = 0;
};

// Adds the API to `sim` (before Open) and returns it, so that keshsim can tee
// the trace sinks into its hub.
HttpApi& AddHttpApi(Simulator& sim, HttpOptions options, const std::string& data_dir);

// The trace sink of keshsim: prints when `print` (--trace), and feeds the
// hub of *api once it is set (before the simulator starts).
TraceSink TeeTrace(bool print, HttpApi* const* api);

}  // namespace vrl::sim

#endif  // VRL_SIM_HTTP_API_H_
