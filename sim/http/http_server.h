// The HTTP/1.1 server under keshsim's control API: one thread, event-driven
// (libmicrohttpd in its epoll mode, driven by our own epoll loop, which also
// accepts), so that a connection costs memory and never a thread. Every bound
// lives here, whatever the handler does:
//
//  - at most max_connections connections; the next one is answered 503 and
//    closed at once (never left in the listen queue);
//  - a request head must arrive whole within head_timeout_ms of the
//    connection's start (or of the previous answer): trickling bytes does not
//    extend it; a body within body_timeout_ms after its head; late ones are
//    answered 408 and closed;
//  - a head of at most about 16 KiB (the connection's memory pool), a body of
//    at most max_body bytes whatever its encoding (Content-Length or
//    chunked): 413 and closed;
//  - a handler that refuses a request at its head (no token, ...) is answered
//    and the connection closed, without reading a body;
//  - answers made as the client reads (BodySource) hold one block at a time;
//    a client that stops reading is closed after idle_timeout_s;
//  - a parked stream whose client closed is noticed within tick_ms.
//
// Every answer, the server's own (408, 413, 503) included, carries the
// security headers of SecurityHeaders().
#ifndef VRL_SIM_HTTP_SERVER_H_
#define VRL_SIM_HTTP_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/station/sim_log.h"

namespace vrl::sim {

struct HttpRequest {
  std::string method;
  std::string path;                                          // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;    // decoded
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  bool http10 = false;
  // The pattern's {fields}, in order (the router fills them).
  std::vector<std::string> params;

  // First header of that name (ASCII letters without regard to case), or null.
  const std::string* Header(const std::string& name) const;
  const std::string* Query(const std::string& name) const;
};

// A body made as the client reads it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Writes at most `max` bytes to `buf` and returns how many; 0 with *end
  // false: nothing now (the server parks the connection until Wake() or the
  // next tick); *end: the body is complete after these bytes.
  virtual size_t Fill(char* buf, size_t max, bool* end) = 0;
  // Closes the answer early (the client went away, the server stops).
  bool abandoned = false;
};

struct HttpResponse {
  int status = 200;
  std::string type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool close = false;                  // close the connection after this answer
  std::unique_ptr<BodySource> stream;  // instead of `body`
  // A change to run on the simulator's loop: the server runs `job` there
  // (without holding its thread), then `then` fills this answer.
  std::function<void()> job;
  std::function<void(HttpResponse*)> then;
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // At the head, before any body is read: false with `refusal` filled
  // refuses the request (the connection closes after the answer).
  virtual bool Admit(const HttpRequest& head, HttpResponse* refusal) = 0;
  // The whole request.
  virtual void Handle(HttpRequest& request, HttpResponse* response) = 0;
  // About every tick_ms on the server's thread.
  virtual void Tick() {}
};

// Runs `job` on the simulator's loop, then `done` (on the loop thread).
using LoopPoster = std::function<void(std::function<void()> job, std::function<void()> done)>;

struct HttpServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  size_t max_connections = 512;
  size_t max_body = 64 * 1024;
  uint32_t head_timeout_ms = 5000;
  uint32_t body_timeout_ms = 10000;
  uint32_t idle_timeout_s = 30;
  uint32_t tick_ms = 100;
};

// Cache-Control, X-Content-Type-Options, Content-Security-Policy (with
// frame-ancestors), X-Frame-Options, Referrer-Policy.
const std::vector<std::pair<std::string, std::string>>& SecurityHeaders();

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpHandler& handler, LoopPoster post, LogSink log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; no thread yet.
  bool Bind(std::string* error);
  void Start();
  // Answers what waits 503, closes everything and joins the thread.
  void Stop();
  uint16_t port() const;
  // Connections open now.
  size_t connections() const;
  // From any thread: parked streams look for data again.
  void Wake();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrl::sim

#endif  // VRL_SIM_HTTP_SERVER_H_
