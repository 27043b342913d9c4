// keshsim's control API and web view (`keshsim --http [ADDRESS:]PORT`):
// JSON over HTTP/1.1 beside the stations, Server-Sent Events of the traffic,
// Prometheus metrics, and the page at "/" (files embedded at build time from
// sim/http/web/). docs/http-api.md is the reference of the routes.
//
// Threads: the HTTP server (http_server.h) serves every connection on one
// thread of its own, event-driven. A change is posted to the simulator's
// loop (EventLoop::Post, through its eventfd) while its connection waits
// suspended; a read takes the stations' own locks for a moment. The loop
// never waits for HTTP: its only call here is EventHub::OnRecord.
//
// Safety: loopback unless allow_remote; every request carries the token
// (header "Authorization: Bearer TOKEN", the scheme in any letter case, or
// the cookie the page gets when it is opened with ?token=TOKEN); the Host
// header must name the bound address; changes only by POST, PUT or DELETE
// with a JSON body. A request that fails these is answered at its head and
// its connection closed.
#ifndef VRL_SIM_HTTP_API_H_
#define VRL_SIM_HTTP_API_H_

#include <cstdint>
#include <memory>
#include <string>

#include "sim/http/http_events.h"
#include "sim/http/http_server.h"
#include "sim/station/simulator.h"

namespace vrl::sim {

struct HttpOptions {
  std::string address = "127.0.0.1";  // dotted IPv4
  uint16_t port = 0;                  // 0: any free port (the ready line tells which)
  bool allow_remote = false;          // a non-loopback address
  // Empty: DefaultTokenFile(port), made anew at each start and removed at
  // stop. A file the user names is kept, and a valid token of the user's own
  // in it (mode 0600) is used again, so that a restarted keshsim keeps its
  // address.
  std::string token_file;
  size_t max_connections = 512;  // fewer where the descriptor limit is low
  size_t max_streams = 8;        // of them, event streams
  size_t max_body = 64 * 1024;   // bytes of a request body (413 beyond)
};

// Parses "[ADDRESS:]PORT" (dotted IPv4 only: a name would be looked up);
// refuses an address outside 127.0.0.0/8 unless out->allow_remote.
bool ParseHttpAddress(const std::string& text, HttpOptions* out, std::string* error);

// $XDG_RUNTIME_DIR/keshsim/http-PORT.token, else <data dir>/http-PORT.token.
std::string DefaultTokenFile(const std::string& data_dir, uint16_t port);

// The token kept in `path` when it is a regular file of this user with mode
// 0600 holding 64 hex digits; empty otherwise.
std::string ReusableToken(const std::string& path);

// Makes the token's folder (0700), or makes an existing one of this user
// 0700; refuses a folder of another user. `made` tells what was changed.
bool PrepareTokenFolder(const std::string& dir, std::string* made, std::string* error);

class HttpApi final : public SimService {
 public:
  HttpApi(const Simulator& sim, HttpOptions options, std::string data_dir);
  ~HttpApi() override;

  const char* name() const override { return "http"; }
  // Makes (or reuses) the token, binds, writes the token file.
  bool Open(Simulator& sim, std::string* error) override;
  void Start(Simulator& sim) override;
  void Stop() override;
  // Stops serving: call it before Simulator::Stop, while the loop still
  // runs the changes that requests in flight wait for. Stop() does it too.
  void Shutdown();

  // Where the services send their trace records (keshsim's trace sinks).
  EventHub& hub() { return *hub_; }
  // "http://127.0.0.1:8080/?token=..." once open.
  std::string Url() const;
  const std::string& token_file() const { return token_file_; }
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  class Impl;

 private:
  friend class HttpApiHandler;
  HttpOptions options_;
  std::string data_dir_;
  std::unique_ptr<EventHub> hub_;
  std::unique_ptr<Impl> impl_;
  std::string token_;
  std::string token_file_;
  bool token_reused_ = false;
  uint16_t port_ = 0;
};

// Adds the API to `sim` (before Open) and returns it, so that keshsim can tee
// the trace sinks into its hub.
HttpApi& AddHttpApi(Simulator& sim, HttpOptions options, const std::string& data_dir);

// The trace sink of keshsim: prints when `print` (--trace), and hands every
// record to the hub of *api once it is set (before the simulator starts).
TraceSink TeeTrace(bool print, HttpApi* const* api);

// The request handling of the API without a socket, for the fuzz target:
// what the server hands on after parsing. Changes run at once on the
// calling thread (`sim` must not run).
class HttpApiHandler {
 public:
  HttpApiHandler(Simulator& sim, const std::string& token);
  ~HttpApiHandler();
  // Admit, then Handle; a stream's first bytes land in `body`.
  HttpResponse Serve(HttpRequest request, size_t stream_bytes = 4096);

 private:
  std::unique_ptr<HttpApi> api_;
};

}  // namespace vrl::sim

#endif  // VRL_SIM_HTTP_API_H_
