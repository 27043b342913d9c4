/*
 * Serves HTTP on one thread of its own, with libmicrohttpd (MHD) driven from an epoll loop that
 * also watches the listening socket and a wake-up descriptor. A request passes from MHD to Access,
 * which checks the head, gathers the body and calls the handler; the answer goes out through
 * Queue, as a whole body or as a stream that Read fills. Slow work is posted elsewhere while its
 * connection is suspended, and its end comes back through the Mailbox, which other threads may
 * use. Bind must succeed before Start, and Stop ends the loop before it takes the daemon down.
 */
#include "sim/http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/format.h"

namespace vrl::sim {

namespace {

// The steady clock does not jump when the system time is set, so differences between two readings
// are real waiting times.
uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Header names match without regard to case. The casts matter, because tolower is undefined for a
// negative char.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// A whole answer written by the server itself, straight to the socket: to a
// connection it takes no further part in (over the limit, late, too large).
void SendCanned(int fd, int status, const std::string& text) {
  // The text goes into the JSON unescaped, so callers must pass words without quotes or
  // backslashes.
  const std::string body = Format("{\"error\": \"%s\", \"status\": %d}\n", text.c_str(), status);
  std::string out =
      Format("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n", status, Reason(status));
  for (const auto& [k, v] : SecurityHeaders()) out += k + ": " + v + "\r\n";
  out += Format("Content-Length: %zu\r\nConnection: close\r\n\r\n", body.size()) + body;
  // One try that never blocks the loop: if the socket buffer is full, the answer is lost or cut
  // short. MSG_NOSIGNAL keeps a client that has gone from raising SIGPIPE.
  [[maybe_unused]] ssize_t n = ::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

// Built on the first call and kept for the whole run, so the reference stays valid. Both Queue and
// SendCanned add these headers.
const std::vector<std::pair<std::string, std::string>>& SecurityHeaders() {
  static const std::vector<std::pair<std::string, std::string>> kHeaders = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
  };
  return kHeaders;
}

// The first of several equal names wins. The pointer leads into the request's own list and holds
// until that list changes; null means the header is absent.
const std::string* HttpRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return &v;
  }
  return nullptr;
}

// Unlike header names, query names must match in case.
const std::string* HttpRequest::Query(const std::string& name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Where a job's end is reported: shared with the jobs, so that one that runs
// after the server stopped finds it closed.
struct Mailbox {
  // Guards the three members below, which the loop, the jobs and callers of Wake share.
  std::mutex mu;
  bool closed = false;
  std::vector<MHD_Connection*> done;
  int event_fd = -1;
  // A null connection only wakes the loop. Several posts may add up to one event, so the loop
  // takes the whole list each time.
  void Post(MHD_Connection* c) {
    std::lock_guard<std::mutex> lock(mu);
    // Checked under the lock: once closed is set, the descriptor may be closed and its number
    // given to something else.
    if (closed) return;
    if (c != nullptr) done.push_back(c);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(event_fd, &one, sizeof one);
  }
};

class HttpServer::Impl {
 public:
  // The handler is kept by reference and must outlive the server.
  Impl(HttpServerOptions o, HttpHandler& h, LoopPoster post, LogSink log)
      : options_(std::move(o)), handler_(h), post_(std::move(post)), log_(std::move(log)) {}

  // One per connection, from its start to its close.
  struct Conn {
    MHD_Connection* mhd = nullptr;
    int fd = -1;
    // The two start times are what Sweep measures deadlines from: this one while head_done is
    // false, body_start from then until body_done.
    uint64_t head_start = 0;  // ms: when this request's head began to be awaited
    bool head_done = false;
    uint64_t body_start = 0;
    bool body_done = false;
    bool cut = false;       // answered by the server and shut down
    uint64_t answered = 0;  // requests completed on it
  };
  struct Stream;
  // One per request.
  struct Request {
    Conn* conn = nullptr;
    HttpRequest req;
    bool admitted = false;
    // The refusal is already queued, so Access drops whatever body still arrives.
    bool refused = false;
    bool too_large = false;
    // MHD calls Access again when a suspended connection resumes; this keeps the handler from
    // running twice for one request.
    bool dispatched = false;
    HttpResponse resp;
    // Shared with the job's callback, which may run after this request has been deleted.
    std::shared_ptr<std::atomic<int>> job_state;  // 0 waiting, 1 done
    bool suspended = false;
    Stream* stream = nullptr;
  };
  // State of one streamed answer. It belongs to the MHD response and is deleted by FreeStream;
  // streams_ merely lists it.
  struct Stream {
    Impl* impl;
    MHD_Connection* mhd;
    Conn* conn;
    std::unique_ptr<BodySource> source;
    // True while Read has the connection suspended for want of data.
    bool parked = false;
  };

  bool Bind(std::string* error);
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop();
  void Run();

  static MHD_Result Access(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char* version, const char* upload, size_t* upload_size,
                           void** con_cls);
  static void Completed(void* cls, MHD_Connection* c, void** con_cls,
                        MHD_RequestTerminationCode toe);
  static void Notify(void* cls, MHD_Connection* c, void** socket_context,
                     MHD_ConnectionNotificationCode toe);
  static ssize_t Read(void* cls, uint64_t pos, char* buf, size_t max);
  static void FreeStream(void* cls);
  static void Logger(void* cls, const char* fmt, va_list ap);

  MHD_Result Queue(Request& r, HttpResponse& resp);
  void AcceptAll();
  void Sweep(uint64_t now);
  void ResumeParked(bool closed_only);

  HttpServerOptions options_;
  HttpHandler& handler_;
  LoopPoster post_;
  LogSink log_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  uint16_t port_ = 0;
  MHD_Daemon* daemon_ = nullptr;
  // Jobs hold it weakly, so a late one neither keeps it alive nor touches a dead one.
  std::shared_ptr<Mailbox> mailbox_;
  std::thread thread_;
  // Atomic, as is the count below, because callers on other threads write the one and read the
  // other.
  std::atomic<bool> stop_{false};
  std::atomic<size_t> count_{0};
  // These three sets have no lock: they change on the loop thread, and Stop touches them after it
  // has joined that thread.
  std::unordered_set<Conn*> conns_;
  std::unordered_set<Stream*> streams_;
  std::unordered_set<Request*> deferred_;
  // 0 while the listener is watched, otherwise the time at which Run puts it back into the epoll
  // set.
  uint64_t accept_paused_until_ = 0;
  uint64_t last_tick_ = 0;
  uint64_t last_beat_ = 0;
};

// On failure the error is set and whatever was opened stays in the members, where Stop, also
// called by the destructor, closes it.
bool HttpServer::Impl::Bind(std::string* error) {
  // Non-blocking, because AcceptAll accepts until the queue is empty and must not hang there.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    *error = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  // Only SO_REUSEADDR: a second simulator must not share the port silently.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(options_.port);
  ::inet_pton(AF_INET, options_.address.c_str(), &a.sin_addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 512) != 0) {
    *error = options_.port == 0
                 ? Format("cannot listen on %s: %s", options_.address.c_str(), std::strerror(errno))
                 : Format("cannot listen on %s:%u: %s", options_.address.c_str(), options_.port,
                          std::strerror(errno));
    return false;
  }
  // With port 0 the system picks a free one; this reads back the port in use.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);

  // MHD gets neither a thread nor a listener of its own: Run drives it and AcceptAll hands it
  // sockets. Its connection limit is one above ours, so that our own check comes first: with a
  // maximum of 100, the server answers 503 at 100 open connections while MHD would still take one
  // more. Suspending must be allowed here for jobs and streams to work.
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0,
      nullptr, nullptr, &Access, this, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned int>(options_.max_connections + 1), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      static_cast<size_t>(16 * 1024), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned int>(options_.idle_timeout_s), MHD_OPTION_NOTIFY_COMPLETED, &Completed,
      this, MHD_OPTION_NOTIFY_CONNECTION, &Notify, this, MHD_OPTION_EXTERNAL_LOGGER, &Logger, this,
      MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error = "cannot start the HTTP server";
    return false;
  }
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  mailbox_ = std::make_shared<Mailbox>();
  mailbox_->event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // MHD keeps its sockets in an epoll set of its own; watching that one descriptor covers them
  // all.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  if (epoll_fd_ < 0 || mailbox_->event_fd < 0 || info == nullptr) {
    *error = std::string("cannot make the HTTP server's loop: ") + std::strerror(errno);
    return false;
  }
  // The tag tells Run what is ready: 0 the listener, 1 the mailbox, 2 MHD. Tag 2 needs no branch
  // there, because MHD_run follows every wait.
  auto add = [this](int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  if (!add(listen_fd_, 0) || !add(mailbox_->event_fd, 1) || !add(info->epoll_fd, 2)) {
    *error = std::string("cannot watch the HTTP server's sockets: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void HttpServer::Impl::Logger(void* cls, const char* fmt, va_list ap) {
  auto* self = static_cast<Impl*>(cls);
  char line[512];
  // A longer message is cut to 511 characters.
  std::vsnprintf(line, sizeof line, fmt, ap);
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (self->log_) self->log_(LogLevel::kDebug, "http: " + text);
}

// MHD calls this as a connection starts and again as it ends. The Conn hangs on the socket context
// in between, where Access finds it, and count_ moves together with conns_.
void HttpServer::Impl::Notify(void* cls, MHD_Connection* c, void** socket_context,
                              MHD_ConnectionNotificationCode toe) {
  auto* self = static_cast<Impl*>(cls);
  if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* conn = new Conn;
    conn->mhd = c;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    conn->fd = info != nullptr ? info->connect_fd : -1;
    conn->head_start = NowMs();
    *socket_context = conn;
    self->conns_.insert(conn);
    ++self->count_;
  } else if (*socket_context != nullptr) {
    auto* conn = static_cast<Conn*>(*socket_context);
    self->conns_.erase(conn);
    delete conn;
    *socket_context = nullptr;
    --self->count_;
  }
}

// Ends a request however it finished, and readies the connection for the next one when it is kept
// alive.
void HttpServer::Impl::Completed(void* cls, MHD_Connection* c, void** con_cls,
                                 MHD_RequestTerminationCode) {
  auto* self = static_cast<Impl*>(cls);
  auto* r = static_cast<Request*>(*con_cls);
  if (r == nullptr) return;
  // Out of the set before the delete, or Stop would later follow a dangling pointer.
  self->deferred_.erase(r);
  if (r->conn != nullptr) {
    // The next request's head is awaited from now.
    r->conn->head_done = false;
    r->conn->body_done = false;
    r->conn->head_start = NowMs();
    ++r->conn->answered;
  }
  delete r;
  *con_cls = nullptr;
  (void)c;
}

// Turns an answer into an MHD response and queues it. When it returns MHD_NO, Access passes that
// on and MHD closes the connection.
MHD_Result HttpServer::Impl::Queue(Request& r, HttpResponse& resp) {
  MHD_Response* m;
  if (resp.stream) {
    auto* s = new Stream{this, r.conn->mhd, r.conn, std::move(resp.stream), false};
    streams_.insert(s);
    // The length is not known ahead, so MHD sends chunks to an HTTP/1.1 client and otherwise ends
    // the body by closing.
    m = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &Read, s, &FreeStream);
  } else {
    // Copied, because the body may be a local of Access that is gone before MHD sends it.
    m = MHD_create_response_from_buffer(resp.body.size(), resp.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (m == nullptr) return MHD_NO;
  MHD_add_response_header(m, "Content-Type", resp.type.c_str());
  for (const auto& [k, v] : SecurityHeaders()) MHD_add_response_header(m, k.c_str(), v.c_str());
  for (const auto& [k, v] : resp.headers) MHD_add_response_header(m, k.c_str(), v.c_str());
  if (resp.close) MHD_add_response_header(m, "Connection", "close");
  MHD_Result ok = MHD_queue_response(r.conn->mhd, static_cast<unsigned int>(resp.status), m);
  // Gives up this function's reference; the queued response holds its own until it is sent.
  MHD_destroy_response(m);
  return ok;
}

// MHD calls this several times for one request: once with the head, once for each piece of body,
// once with size 0 at the end, and once more after a job's suspension. The Request kept in con_cls
// tells which step is due.
MHD_Result HttpServer::Impl::Access(void* cls, MHD_Connection* c, const char* url,
                                    const char* method, const char* version, const char* upload,
                                    size_t* upload_size, void** con_cls) {
  auto* self = static_cast<Impl*>(cls);
  auto* r = static_cast<Request*>(*con_cls);
  if (r == nullptr) {
    // The head is complete.
    r = new Request;
    *con_cls = r;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    r->conn = info != nullptr ? static_cast<Conn*>(info->socket_context) : nullptr;
    if (r->conn == nullptr) return MHD_NO;
    r->conn->head_done = true;
    r->conn->body_start = NowMs();
    r->req.method = method;
    r->req.path = url;
    r->req.http10 = std::strcmp(version, MHD_HTTP_VERSION_1_0) == 0;
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void* p, MHD_ValueKind, const char* k, const char* v) {
          // Copied into our own strings. A name without a value arrives as null and is kept as an
          // empty string.
          static_cast<HttpRequest*>(p)->headers.emplace_back(k, v != nullptr ? v : "");
          return MHD_YES;
        },
        &r->req);
    MHD_get_connection_values(
        c, MHD_GET_ARGUMENT_KIND,
        [](void* p, MHD_ValueKind, const char* k, const char* v) {
          static_cast<HttpRequest*>(p)->query.emplace_back(k, v != nullptr ? v : "");
          return MHD_YES;
        },
        &r->req);
    HttpResponse refusal;
    if (const std::string* cl = r->req.Header("Content-Length")) {
      // A length the client states is bounded before a byte of the body is read.
      if (cl->empty() || cl->size() > 19 ||
          cl->find_first_not_of("0123456789") != std::string::npos) {
        refusal.status = 400;
        refusal.body = "{\"error\": \"bad Content-Length\", \"status\": 400}\n";
        refusal.close = true;
        r->refused = true;
        return self->Queue(*r, refusal);
      }
      if (std::stoull(*cl) > self->options_.max_body) {
        refusal.status = 413;
        refusal.body = Format(
            "{\"error\": \"the request is too large (at most %zu bytes)\", "
            "\"status\": 413}\n",
            self->options_.max_body);
        // The body stays unread, so the connection cannot carry another request.
        refusal.close = true;
        r->refused = true;
        return self->Queue(*r, refusal);
      }
    }
    // The handler judges the head alone, before any of the body is taken, and fills in the refusal
    // itself.
    if (!self->handler_.Admit(r->req, &refusal)) {
      refusal.close = true;
      r->refused = true;
      return self->Queue(*r, refusal);
    }
    r->admitted = true;
    // Going on without a queued response asks MHD for the body.
    return MHD_YES;
  }
  if (r->refused) {
    *upload_size = 0;  // not read: the connection closes after the answer
    return MHD_YES;
  }
  if (*upload_size > 0) {
    // Counts what is held plus this piece. With a bound of 100, a piece of 16 after 90 bytes makes
    // 106 and is refused, while 100 exactly would pass.
    if (r->req.body.size() + *upload_size > self->options_.max_body) {
      // A chunked body that grew past the bound: answered here, and closed.
      SendCanned(r->conn->fd, 413,
                 Format("the request is too large (at most %zu bytes)", self->options_.max_body));
      // Keeps Sweep from writing a second answer to the same socket.
      r->conn->cut = true;
      return MHD_NO;
    }
    r->req.body.append(upload, *upload_size);
    *upload_size = 0;
    return MHD_YES;
  }
  // From here the body deadline no longer applies, so a long job does not run into a 408.
  r->conn->body_done = true;
  if (!r->dispatched) {
    r->dispatched = true;
    // Runs on the loop thread, so a handler that blocks holds up every connection; long work
    // belongs in resp.job.
    self->handler_.Handle(r->req, &r->resp);
    if (r->resp.job) {
      // Off this thread: the connection waits, the server does not.
      r->job_state = std::make_shared<std::atomic<int>>(0);
      // Marked and listed before the job is posted, so that Stop can find and resume the
      // connection whatever the job does.
      r->suspended = true;
      self->deferred_.insert(r);
      MHD_suspend_connection(c);
      std::weak_ptr<Mailbox> box = self->mailbox_;
      auto state = r->job_state;
      self->post_(std::move(r->resp.job), [box, state, c] {
        // Stored before the post, so that Access reads 1 when the loop resumes the connection. The
        // callback only posts the pointer; the loop thread does the resuming.
        state->store(1);
        if (auto b = box.lock()) b->Post(c);
      });
      return MHD_YES;
    }
  } else if (r->job_state) {
    // Back after the suspension. State 1 means that the job has ended; 0 means that Stop resumed
    // the connection early, and the client gets the 503 below.
    r->suspended = false;
    HttpResponse& resp = r->resp;
    if (r->job_state->load() == 1) {
      // Lets the handler finish the answer from what the job left, on the loop thread again.
      if (resp.then) resp.then(&resp);
    } else {
      resp = HttpResponse{};
      resp.status = 503;
      resp.body = "{\"error\": \"the simulator is stopping\", \"status\": 503}\n";
    }
    r->job_state.reset();
  }
  return self->Queue(*r, r->resp);
}

// MHD asks here for the next bytes of a stream. Bytes go out at once, an end closes the stream,
// and neither of them parks it. An end reported along with bytes is not acted on, so the source
// must report it again on the next call.
ssize_t HttpServer::Impl::Read(void* cls, uint64_t, char* buf, size_t max) {
  auto* s = static_cast<Stream*>(cls);
  // Ending with an error drops the connection instead of closing the body properly, so the client
  // can tell the stream was broken off.
  if (s->source->abandoned || s->impl->stop_) return MHD_CONTENT_READER_END_WITH_ERROR;
  bool end = false;
  const size_t n = s->source->Fill(buf, max, &end);
  if (n > 0) return static_cast<ssize_t>(n);
  if (end) return MHD_CONTENT_READER_END_OF_STREAM;
  s->parked = true;
  // Suspended, the connection costs nothing until ResumeParked lets Read look again.
  MHD_suspend_connection(s->mhd);
  return 0;
}

// MHD calls this when it drops the response. The stream leaves the set first, so ResumeParked
// cannot meet a deleted one.
void HttpServer::Impl::FreeStream(void* cls) {
  auto* s = static_cast<Stream*>(cls);
  s->impl->streams_.erase(s);
  delete s;
}

// Wakes parked streams: all of them, or with closed_only those whose client has gone. A stream
// with still nothing to send simply parks again in Read.
void HttpServer::Impl::ResumeParked(bool closed_only) {
  for (Stream* s : streams_) {
    if (!s->parked) continue;
    if (closed_only) {
      // A stream's client sends nothing: readable means it closed (or broke
      // the protocol); either way the stream ends.
      pollfd p{s->conn->fd, POLLIN | POLLRDHUP, 0};
      // A zero timeout only looks; a socket without events leaves its stream parked.
      if (::poll(&p, 1, 0) <= 0 || p.revents == 0) continue;
      // Set before the resume, so that the next Read ends the stream instead of asking the source
      // for more.
      s->source->abandoned = true;
    }
    s->parked = false;
    MHD_resume_connection(s->mhd);
  }
}

// Takes at most 64 connections a turn, so a rush of clients cannot keep the others waiting; the
// listener stays readable and the rest come on the next turn.
void HttpServer::Impl::AcceptAll() {
  for (int i = 0; i < 64; ++i) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // At the descriptor limit: the client waits in the queue a moment
        // rather than the loop spinning on a listener that stays readable.
        accept_paused_until_ = NowMs() + 50;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
      }
      // An empty queue also ends here, as the usual way out.
      return;
    }
    // Connections that were refused here never reach MHD and so are not counted.
    if (count_.load() >= options_.max_connections) {
      // Read what came already, so that the close after the answer is no reset.
      char junk[4096];
      [[maybe_unused]] ssize_t n = ::recv(fd, junk, sizeof junk, MSG_DONTWAIT);
      SendCanned(fd, 503, Format("too many connections (at most %zu)", options_.max_connections));
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      continue;
    }
    if (MHD_add_connection(daemon_, fd, reinterpret_cast<sockaddr*>(&a), len) != MHD_YES) {
      // MHD closed it.
      continue;
    }
  }
}

// Ends connections whose head or body is overdue. `now` must be no earlier than the stored start
// times, since the differences are unsigned and would wrap to huge values; Run takes it after
// MHD_run for this.
void HttpServer::Impl::Sweep(uint64_t now) {
  for (Conn* c : conns_) {
    if (c->cut || c->fd < 0) continue;
    // Strictly more than the limit: with a start at 1000 and a limit of 5000, the head is still in
    // time at 6000 and late at 6001.
    const bool late_head = !c->head_done && now - c->head_start > options_.head_timeout_ms;
    const bool late_body =
        c->head_done && !c->body_done && now - c->body_start > options_.body_timeout_ms;
    if (!late_head && !late_body) continue;
    // An idle kept-alive connection just closes; a request under way is told.
    if (late_body || c->answered == 0) {
      SendCanned(c->fd, 408,
                 late_head ? "the request head did not arrive in time"
                           : "the request body did not arrive in time");
    }
    // MHD sees the end on its next read and closes the connection.
    ::shutdown(c->fd, SHUT_RDWR);
    // MHD may take a while to notice the shutdown; until then later sweeps pass over this
    // connection.
    c->cut = true;
  }
}

// The loop: wait, take new connections and finished jobs, let MHD work, then do the periodic
// chores. It leaves when stop_ is set, for which Stop also posts a wake-up.
void HttpServer::Impl::Run() {
  epoll_event ready[16];
  while (!stop_) {
    const uint64_t now = NowMs();
    if (accept_paused_until_ != 0 && now >= accept_paused_until_) {
      accept_paused_until_ = 0;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = 0;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    }
    int timeout = static_cast<int>(options_.tick_ms);
    MHD_UNSIGNED_LONG_LONG mhd_timeout = 0;
    if (MHD_get_timeout(daemon_, &mhd_timeout) == MHD_YES) {
      // The shorter wait wins: with a tick of 100 ms and MHD asking for 30, the loop waits 30;
      // with 0 it does not wait at all.
      timeout = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(mhd_timeout, timeout));
    }
    int n = ::epoll_wait(epoll_fd_, ready, 16, timeout);
    // A failed wait gives -1, which skips this loop, and the turn goes on as after a timeout.
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.u64 == 0) {
        AcceptAll();
      } else if (ready[i].data.u64 == 1) {
        uint64_t v;
        // Reading sets the counter back to zero and must come before the swap: a post that lands
        // in between then raises a new event, whereas in the other order its wake-up could be
        // lost.
        [[maybe_unused]] ssize_t got = ::read(mailbox_->event_fd, &v, sizeof v);
        std::vector<MHD_Connection*> done;
        {
          std::lock_guard<std::mutex> lock(mailbox_->mu);
          done.swap(mailbox_->done);
        }
        // Done outside the lock, so that posting threads wait no longer than the swap takes.
        for (MHD_Connection* c : done) MHD_resume_connection(c);
        // Any post, Wake included, gives the parked streams a chance to send.
        ResumeParked(false);
      }
    }
    MHD_run(daemon_);
    const uint64_t after = NowMs();
    if (after - last_tick_ >= options_.tick_ms) {
      last_tick_ = after;
      Sweep(after);
      ResumeParked(true);
      if (after - last_beat_ >= 1000) {
        // Parked streams look again now and then: a quiet one sends its
        // keep-alive comment when due.
        last_beat_ = after;
        ResumeParked(false);
      }
      handler_.Tick();
      // Serves what the sweep, the resumed streams and the tick brought about now, not after the
      // next wait.
      MHD_run(daemon_);
    }
  }
}

// May be called again, or without Start or a successful Bind: each step checks whether there is
// anything to take down.
void HttpServer::Impl::Stop() {
  if (thread_.joinable()) {
    // Set before the wake-up, so that the woken loop finds it and leaves.
    stop_ = true;
    if (mailbox_) mailbox_->Post(nullptr);
    thread_.join();
  }
  if (mailbox_) {
    std::lock_guard<std::mutex> lock(mailbox_->mu);
    // Jobs that end from now on find the mailbox closed, and their connection pointers are
    // dropped.
    mailbox_->closed = true;
  }
  if (daemon_ != nullptr) {
    // Every suspended connection resumes before the daemon stops: the waiting
    // changes are told 503, the streams end.
    for (Request* r : deferred_) {
      if (r->suspended) MHD_resume_connection(r->conn->mhd);
    }
    for (Stream* s : streams_) {
      // Makes Read end the stream at its next call without asking the source.
      s->source->abandoned = true;
      if (s->parked) {
        s->parked = false;
        MHD_resume_connection(s->mhd);
      }
    }
    // With the loop's thread gone, this thread may drive MHD. These rounds let the resumed
    // connections send their last answers.
    for (int i = 0; i < 3; ++i) MHD_run(daemon_);
    // Closing the remaining connections calls Completed and Notify, which still use the sets and
    // the count, so this must happen while the members are alive.
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  // Ours to close, since MHD was started without a listener.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  epoll_fd_ = -1;
  if (mailbox_ && mailbox_->event_fd >= 0) {
    std::lock_guard<std::mutex> lock(mailbox_->mu);
    ::close(mailbox_->event_fd);
    // Makes a second Stop pass over the descriptor.
    mailbox_->event_fd = -1;
  }
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler& handler, LoopPoster post,
                       LogSink log)
    : impl_(std::make_unique<Impl>(std::move(options), handler, std::move(post), std::move(log))) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Bind(std::string* error) { return impl_->Bind(error); }
void HttpServer::Start() { impl_->Start(); }
void HttpServer::Stop() { impl_->Stop(); }
// 0 until Bind has succeeded in listening.
uint16_t HttpServer::port() const { return impl_->port_; }
size_t HttpServer::connections() const { return impl_->count_.load(); }
// Lets other threads tell the loop that streams may have something to send. Before Bind there is
// no mailbox and after Stop it is closed; both times the call does nothing.
void HttpServer::Wake() {
  if (impl_->mailbox_) impl_->mailbox_->Post(nullptr);
}

}  // namespace vrl::sim
