/*
 * Serves a simulator's stations over HTTP: state as JSON, routes that change it, a live event
 * stream, metrics and web pages. Open makes the token, binds the port and writes the token file;
 * Start then runs a listening thread and one that watches the stations for changes. A request runs
 * on a worker of BoundedQueue, passes Guard and reaches its route. Changes are handed to the
 * simulator's loop thread and waited for, while reads copy the state under its lock. Shutdown ends
 * the event hub before the server, so that open streams let go of their workers.
 */
#include "sim/http/http_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <iconv.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "bus/error_details.h"
#include "bus/uca_function_names.h"
#include "wire/bytes.h"
#include "platform/format.h"
#include "sim/station/file_service.h"
#include "sim/plant/plant.h"
#include "sim/station/station_memory_bus.h"
#include "sim/station/uca_loader.h"
#include "sim/http/web_assets.h"

namespace vrl::sim {

using nlohmann::json;

namespace {

constexpr const char* kCookie = "keshsim_token_";  // + port: cookies do not tell ports apart
constexpr int kStreamWaitMs = 15000;               // a comment line keeps a quiet stream open
constexpr size_t kMaxListedItems = 1000;
constexpr size_t kTail = 50;

const char* StatusName(uint16_t s) {
  switch (s) {
    case 3:
      return "sleeping";
    case 4:
      return "monitoring";
    case 7:
      return "offline load";
    case 8:
      return "online load";
    default:
      return "";
  }
}

std::string StationId(const StationConfig& c) { return c.project + "/" + c.name; }

// Splits the comma list that FaultSet::ToString gives. "a,b" yields "a" with the comma at 1, then
// "b" from 2 to the end at 3; `at` becomes 4 and the loop ends. An empty list skips the loop,
// which would otherwise yield one empty name.
std::vector<std::string> FaultNames(const FaultSet& f) {
  std::vector<std::string> out;
  std::string all = f.ToString();
  for (size_t at = 0; !all.empty() && at <= all.size();) {
    size_t comma = all.find(',', at);
    if (comma == std::string::npos) comma = all.size();
    out.push_back(all.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// Texts of the error tables are code page 932; JSON wants UTF-8.
std::string Cp932ToUtf8(const char* text) {
  if (text == nullptr) return "";
  iconv_t cd = ::iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  // A character of one or two bytes in code page 932 takes at most three in UTF-8, so iconv cannot
  // stop here for lack of room.
  std::string in(text), out(in.size() * 4 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  size_t r = ::iconv(cd, &ip, &il, &op, &ol);
  ::iconv_close(cd);
  // An invalid sequence makes iconv fail; the text is then handed on unconverted, as it is when
  // the converter cannot be opened.
  if (r == static_cast<size_t>(-1)) return text;
  out.resize(out.size() - ol);
  return out;
}

// Goes through the whole string whatever it finds, collecting differing bits in diff, so the time
// does not show how many leading characters matched. Only a different length returns early; the
// token's length is fixed at 64 digits anyway.
bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

// Turns 32 bytes of the kernel's random source into 64 hex digits. getrandom may give fewer bytes
// than asked or be interrupted by a signal, so the loop goes on from `have` until the buffer is
// full. On failure *out is untouched and errno holds the reason, which Open prints.
bool MakeToken(std::string* out) {
  uint8_t raw[32];
  size_t have = 0;
  while (have < sizeof raw) {
    ssize_t n = ::getrandom(raw + have, sizeof raw - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    have += static_cast<size_t>(n);
  }
  out->clear();
  for (uint8_t b : raw) *out += Format("%02x", b);
  return true;
}

// Written beside its final name under a name of its own, made 0600 and moved
// into place, so no other user ever sees the token and no link planted at the
// name is followed.
bool WriteTokenFile(const std::string& path, const std::string& token, std::string* error) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    // Makes only the last folder of the path, so its parent must exist. EEXIST is the normal case
    // after a first run.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot make " + dir + ": " + std::strerror(errno);
      return false;
    }
  }
  const std::string tmp = path + Format(".%d.tmp", static_cast<int>(::getpid()));
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    *error = "cannot write " + tmp + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = token + "\n";
  // The mode given to open is cut by the umask; fchmod sets exactly 0600. A short write counts as
  // a failure, so a truncated token is never moved into place.
  bool ok = ::fchmod(fd.get(), 0600) == 0 &&
            ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  fd = UniqueFd();
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool IsDottedIpv4(const std::string& s) {
  struct in_addr a;
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// At most `limit` connections are served at a time, each on a thread of the
// pool. One more is taken on the accepting thread only to be told 503 and
// closed, so no further descriptor is held and the stations' listeners never
// run out of them.
class BoundedQueue : public httplib::TaskQueue {
 public:
  // The threads start in the constructor's body, when the members declared below, which Work uses,
  // are already built. `active` is not owned and must outlive the queue.
  explicit BoundedQueue(size_t limit, std::atomic<size_t>* active)
      : limit_(limit), active_(active) {
    for (size_t i = 0; i < limit; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~BoundedQueue() override { shutdown(); }

  // Takes a connection when those being served and those waiting are together below the limit.
  // With a limit of 8, 6 served and 1 waiting lets one more in; 6 and 2 does not. A connection
  // that is not taken, also one that comes after shutdown began, runs here on the caller's thread.
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!stop_ && active_->load() + jobs_.size() < limit_) {
        jobs_.push_back(std::move(fn));
        cv_.notify_one();
        return;
      }
    }
    // The flag is thread-local, so Guard, which fn reaches on this same thread, sees it while
    // requests on the workers do not. It must be cleared again, since this thread goes on to other
    // connections.
    overloaded_ = true;
    fn();
    overloaded_ = false;
  }
  // May be called twice, by the server and then by the destructor: the second call sees stop_ and
  // does not join again. The lock is released before joining, because the workers need it to
  // leave.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      stop_ = true;
      cv_.notify_all();
    }
    for (auto& t : threads_) t.join();
  }
  static bool overloaded() { return overloaded_; }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        // After a stop a worker leaves only when no job is left, so a connection already queued is
        // still handled.
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
        // Counted under the same lock as the removal from the queue, so enqueue cannot find a
        // connection in neither number and let one too many in.
        ++*active_;
      }
      fn();
      --*active_;
    }
  }

  static thread_local bool overloaded_;
  const size_t limit_;
  std::atomic<size_t>* active_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};
thread_local bool BoundedQueue::overloaded_ = false;

void SendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(DumpJson(body) + "\n", "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& text) {
  SendJson(res, status, {{"error", text}, {"status", status}});
}

std::string EscapeLabel(const std::string& v) {
  std::string out;
  for (char ch : v) {
    if (ch == '\\' || ch == '"') out += '\\';
    if (ch == '\n') {
      out += "\\n";
      continue;
    }
    out += ch;
  }
  return out;
}

}  // namespace

// Holds the server, its two threads and the routes, and reads the options, token, port and hub of
// HttpApi through api_. It must not outlive either reference; Shutdown joins both threads before
// destroying it.
class HttpApi::Impl {
 public:
  Impl(HttpApi& api, Simulator& sim) : api_(api), sim_(sim) {}

  bool Bind(std::string* error);
  void Start();
  void Stop();

  std::atomic<size_t> active{0};
  std::atomic<bool> loop_gone{false};  // set by HttpApi::Stop, after the loop thread ended

 private:
  // What a station shows on its tile; compared to see a change.
  struct Seen {
    uint16_t status, key;
    bool running;
    std::string faults;
    bool operator!=(const Seen& o) const {
      return std::tie(status, key, running, faults) !=
             std::tie(o.status, o.key, o.running, o.faults);
    }
  };

  void Routes();
  httplib::Server::HandlerResponse Guard(const httplib::Request& req, httplib::Response& res);
  bool HostAllowed(const std::string& host) const;
  std::string TokenOf(const httplib::Request& req) const;
  SimStation* Station(const httplib::Request& req, httplib::Response& res);
  bool Body(const httplib::Request& req, httplib::Response& res, json* body);
  // Runs `fn` on the loop thread and waits for it; false (503 sent) when the
  // loop does not run it within a few seconds (the simulator stops).
  bool OnLoop(httplib::Response& res, std::function<void()> fn);

  json Summary(SimStation& s) const;
  json Detail(SimStation& s) const;
  json JournalJson(const std::vector<JournalEntry>& entries) const;
  std::string Metrics();
  void Watch();

  HttpApi& api_;
  Simulator& sim_;
  httplib::Server server_;
  std::thread serve_;
  std::thread watch_;
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool stopping_ = false;
  // Event streams open now, each holding one worker for its whole life; lowered by the releaser
  // given to the stream's content provider.
  std::atomic<size_t> streams_{0};
};

// Reads "PORT" or "ADDRESS:PORT". "8080" keeps the address already in *out, while ":8080" gives an
// empty address and is refused. *out is written only after all checks, so a failure leaves it as
// it was; allow_remote must be set in it before the call.
bool ParseHttpAddress(const std::string& text, HttpOptions* out, std::string* error) {
  std::string addr = out->address, port = text;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    addr = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!IsDottedIpv4(addr)) {
    *error = "--http: '" + addr + "' is not a dotted IPv4 address";
    return false;
  }
  // The length is tested before std::stoul, so at most five digits are converted and the value
  // cannot overflow; 99999 then fails the range test. 0 is allowed and lets the system choose a
  // port in Bind.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    *error = "--http: '" + port + "' is not a port number (0..65535)";
    return false;
  }
  struct in_addr a;
  ::inet_pton(AF_INET, addr.c_str(), &a);
  if ((ntohl(a.s_addr) >> 24) != 127 && !out->allow_remote) {
    *error = "--http " + addr +
             ": not a loopback address; add --http-allow-remote to serve other machines";
    return false;
  }
  out->address = addr;
  out->port = static_cast<uint16_t>(std::stoul(port));
  return true;
}

// An unset or relative XDG_RUNTIME_DIR falls back to the data folder. The port in the name keeps
// two simulators from overwriting each other's token, so the caller must pass the port really
// bound.
std::string DefaultTokenFile(const std::string& data_dir, uint16_t port) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run != nullptr && run[0] == '/') return Format("%s/keshsim/http-%u.token", run, port);
  return Format("%s/http-%u.token", data_dir.c_str(), port);
}

HttpApi::HttpApi(const Simulator& sim, HttpOptions options, std::string data_dir)
    : options_(std::move(options)), data_dir_(std::move(data_dir)) {
  std::unordered_map<std::string, std::string> ips;
  for (const auto& s : sim.stations()) ips[s->config().ip] = StationId(s->config());
  hub_ = std::make_unique<EventHub>(std::move(ips));
}

HttpApi::~HttpApi() { Stop(); }

// The order matters. The port is bound before the token file is named, because port 0 becomes a
// real number only then. If binding fails, token_file_ is still empty, so Shutdown does not remove
// the file of another simulator on that port. No request is answered until Start.
bool HttpApi::Open(Simulator& sim, std::string* error) {
  struct in_addr a;
  ::inet_pton(AF_INET, options_.address.c_str(), &a);
  const bool loopback = (ntohl(a.s_addr) >> 24) == 127;
  if (!loopback && !options_.allow_remote) {
    *error = "--http " + options_.address +
             ": not a loopback address; add --http-allow-remote to serve other machines";
    return false;
  }
  if (!MakeToken(&token_)) {
    *error = std::string("cannot read the kernel's random source: ") + std::strerror(errno);
    return false;
  }
  // The code tables sort themselves on first use, without a lock: sorted
  // here, before any HTTP thread, they are only read from then on.
  bus::FindUcaFunctionName(0);
  bus::FindErrorDetail(0);
  impl_ = std::make_unique<Impl>(*this, sim);
  if (!impl_->Bind(error)) return false;
  token_file_ =
      options_.token_file.empty() ? DefaultTokenFile(data_dir_, port_) : options_.token_file;
  if (!WriteTokenFile(token_file_, token_, error)) return false;
  if (!loopback) {
    sim.Log(LogLevel::kWarn,
            Format("the control API listens on %s:%u, reachable from other machines, over plain "
                   "HTTP: whoever reads the token can change the plant",
                   options_.address.c_str(), port_));
  }
  return true;
}

void HttpApi::Start(Simulator&) {
  if (impl_) impl_->Start();
}

// For use once the loop thread has ended: loop_gone releases a handler that waits in OnLoop for a
// job that will not run; without it Shutdown would wait for that handler's worker for ever. The
// destructor comes here too, and a repeated call finds impl_ empty.
void HttpApi::Stop() {
  if (impl_) impl_->loop_gone = true;
  Shutdown();
}

// The hub goes first, so that event streams see shut_down() and end, because the server's stop
// waits for their workers. The token file is removed last, when its token opens nothing any more.
void HttpApi::Shutdown() {
  hub_->Shutdown();
  if (impl_) {
    impl_->Stop();
    impl_.reset();
    if (!token_file_.empty()) ::unlink(token_file_.c_str());
  }
}

std::string HttpApi::Url() const {
  return Format("http://%s:%u/?token=%s", options_.address.c_str(), port_, token_.c_str());
}

HttpApi& AddHttpApi(Simulator& sim, HttpOptions options, const std::string& data_dir) {
  auto api = std::make_unique<HttpApi>(sim, std::move(options), data_dir);
  HttpApi& ref = *api;
  sim.AddService(std::move(api));
  return ref;
}

// Takes the address of the caller's pointer, so the sink can be made before the HttpApi exists:
// *api is looked at on each trace, and texts reach the hub once it is set. The pointer must
// outlive the sink and must not be left pointing at a destroyed HttpApi.
TraceSink TeeTrace(bool print, HttpApi* const* api) {
  TraceSink out = StdoutTraceSink();
  return [print, api, out](const std::string& text) {
    if (print) out(text);
    if (*api != nullptr) (*api)->hub().OnTrace(text);
  };
}

// ---- server ----

bool HttpApi::Impl::Bind(std::string* error) {
  const HttpOptions& o = api_.options_;
  // The server calls this when it begins to listen and deletes the queue when listening ends. `o`
  // refers to the options in HttpApi, which owns this Impl and so outlives it.
  server_.new_task_queue = [this, &o] { return new BoundedQueue(o.max_connections, &active); };
  // Only SO_REUSEADDR: a second simulator must not share the port silently.
  server_.set_socket_options([](int sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  server_.set_payload_max_length(o.max_body);
  // A kept-open connection occupies a worker, so idle or stalled clients are dropped after 5
  // seconds and a connection ends after 100 requests, which gives others a turn.
  server_.set_read_timeout(5, 0);
  server_.set_write_timeout(5, 0);
  server_.set_keep_alive_timeout(5);
  server_.set_keep_alive_max_count(100);
  Routes();
  // With port 0 the system picks a free port. port_ must hold the real one, because the cookie
  // name, the Host check and the default token file name are built from it.
  if (o.port == 0) {
    int port = server_.bind_to_any_port(o.address);
    if (port <= 0) {
      *error = Format("cannot listen on %s: %s", o.address.c_str(), std::strerror(errno));
      return false;
    }
    api_.port_ = static_cast<uint16_t>(port);
  } else {
    if (!server_.bind_to_port(o.address, o.port)) {
      *error =
          Format("cannot listen on %s:%u: %s", o.address.c_str(), o.port, std::strerror(errno));
      return false;
    }
    api_.port_ = o.port;
  }
  return true;
}

void HttpApi::Impl::Start() {
  // Shared rather than a local taken by reference: after the bounded wait below, Start may return
  // while the thread still has to set it.
  auto listen_ended = std::make_shared<std::atomic<bool>>(false);
  serve_ = std::thread([this, listen_ended] {
    server_.listen_after_bind();
    listen_ended->store(true);
  });
  watch_ = std::thread([this] { Watch(); });
  // The server's stop() does nothing until its listen loop runs: a SIGTERM
  // right after the ready line would then leave Stop() joining a loop that
  // never ends. Started means serving, or given up (bounded).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running() && !listen_ended->load() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Watch holds this lock except while it waits, so the wake-up cannot be missed. server_.stop()
// ends the listen loop, which shuts the queue down and joins its workers before serve_ finishes.
// The joinable tests cover a Stop without a Start.
void HttpApi::Impl::Stop() {
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    stopping_ = true;
    watch_cv_.notify_all();
  }
  server_.stop();
  if (serve_.joinable()) serve_.join();
  if (watch_.joinable()) watch_.join();
}

bool HttpApi::Impl::HostAllowed(const std::string& host) const {
  const std::string port = Format("%u", api_.port_);
  const std::string& addr = api_.options_.address;
  if (host == addr + ":" + port) return true;
  if (addr.rfind("127.", 0) == 0 && host == "localhost:" + port) return true;
  // Bound to every address: an address literal cannot be rebound by a name server.
  if (addr == "0.0.0.0") {
    // The address the client used is not known beforehand here, so any dotted IPv4 address with
    // the right port passes, while a name, "localhost" included, does not.
    const size_t colon = host.rfind(':');
    return colon != std::string::npos && host.substr(colon + 1) == port &&
           IsDottedIpv4(host.substr(0, colon));
  }
  return false;
}

// A Bearer header wins over the cookie, even when its token is wrong. An empty result means that
// none was found, and it fails the comparison in Guard because the lengths differ.
std::string HttpApi::Impl::TokenOf(const httplib::Request& req) const {
  const std::string auth = req.get_header_value("Authorization");
  if (auth.rfind("Bearer ", 0) == 0) return auth.substr(7);
  const std::string cookie = req.get_header_value("Cookie");
  // The "=" is part of the compared name, so keshsim_token_80 does not match a cookie called
  // keshsim_token_8080.
  const std::string name = kCookie + Format("%u", api_.port_) + "=";
  // Goes from pair to pair. In "a=1; keshsim_token_8080=ab" the first pair ends at 3, the
  // separators are skipped to 5, and the second pair matches there and gives "ab". Only the start
  // of a pair is compared, so the name inside another cookie's value is not taken.
  for (size_t at = 0; at < cookie.size();) {
    while (at < cookie.size() && (cookie[at] == ' ' || cookie[at] == ';')) ++at;
    size_t end = cookie.find(';', at);
    if (end == std::string::npos) end = cookie.size();
    if (cookie.compare(at, name.size(), name) == 0) {
      return cookie.substr(at + name.size(), end - at - name.size());
    }
    at = end;
  }
  return "";
}

// Runs before the routes, those of the web pages included. Handled means the answer is complete
// and no route is tried; Unhandled lets the request go on. Overload, Host and Origin are tested
// before the token, and the method and content type after it.
httplib::Server::HandlerResponse HttpApi::Impl::Guard(const httplib::Request& req,
                                                      httplib::Response& res) {
  using R = httplib::Server::HandlerResponse;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  // Comes first because this request runs on the accepting thread, which takes no other connection
  // meanwhile; closing this one frees it soon.
  if (BoundedQueue::overloaded()) {
    res.set_header("Connection", "close");
    SendError(res, 503,
              Format("too many connections (at most %zu)", api_.options_.max_connections));
    return R::Handled;
  }
  if (!HostAllowed(req.get_header_value("Host"))) {
    SendError(res, 403,
              "the Host header does not name this server (" + api_.options_.address +
                  Format(":%u)", api_.port_));
    return R::Handled;
  }
  const std::string origin = req.get_header_value("Origin");
  // Programs such as curl send no Origin, so an empty one passes. A browser's must name this
  // server; the Host it is compared with has been checked just above.
  if (!origin.empty() && origin != "http://" + req.get_header_value("Host")) {
    SendError(res, 403, "requests from other origins are refused");
    return R::Handled;
  }
  // Opening the printed address: the token moves into the cookie and out of
  // the address bar.
  if (req.method == "GET" && req.path == "/" && req.has_param("token")) {
    if (!ConstantTimeEqual(req.get_param_value("token"), api_.token_)) {
      SendError(res, 401, "wrong token: open the address keshsim printed on its ready line");
      return R::Handled;
    }
    res.set_header("Set-Cookie", kCookie + Format("%u=", api_.port_) + api_.token_ +
                                     "; Path=/; HttpOnly; SameSite=Strict");
    res.set_redirect("/", 303);
    return R::Handled;
  }
  if (!ConstantTimeEqual(TokenOf(req), api_.token_)) {
    if (req.method == "GET" && req.path == "/") {
      res.status = 401;
      res.set_content(
          "<!doctype html><meta charset=utf-8><title>keshsim</title><p>This page needs the "
          "access token: open the address that keshsim printed on its ready line (it ends in "
          "<code>?token=...</code>), or read the token from the file it names.</p>\n",
          "text/html; charset=utf-8");
      return R::Handled;
    }
    SendError(res, 401, "missing or wrong token (header 'Authorization: Bearer TOKEN')");
    return R::Handled;
  }
  // An HTML form cannot send application/json, so a form on another site cannot cause a change.
  // Parameters are cut off first: "application/json; charset=utf-8" passes. DELETE is held to the
  // same rule, and its routes parse a body, so it needs at least {}.
  if (req.method == "POST" || req.method == "PUT" || req.method == "DELETE") {
    std::string type = req.get_header_value("Content-Type");
    type = type.substr(0, type.find(';'));
    if (type != "application/json") {
      SendError(res, 415, "a change needs a JSON body (Content-Type: application/json)");
      return R::Handled;
    }
  } else if (req.method != "GET" && req.method != "HEAD") {
    SendError(res, 405, "method " + req.method + " is not served");
    return R::Handled;
  }
  return R::Unhandled;
}

// Looks up the project and name that the route's pattern captured as groups 1 and 2. On null the
// 404 is already written, so the caller just returns.
SimStation* HttpApi::Impl::Station(const httplib::Request& req, httplib::Response& res) {
  SimStation* s = sim_.FindByName(req.matches[1], req.matches[2]);
  if (s == nullptr) {
    SendError(res, 404,
              "no station " + std::string(req.matches[1]) + "/" + std::string(req.matches[2]) +
                  " in the plant");
  }
  return s;
}

bool HttpApi::Impl::Body(const httplib::Request& req, httplib::Response& res, json* body) {
  *body = json::parse(req.body, nullptr, false);
  if (body->is_discarded() || !body->is_object()) {
    SendError(res, 400, "the body is not a JSON object");
    return false;
  }
  return true;
}

// Changes go through here so that they happen on the loop thread, in turn with its other jobs. fn
// may refer to the handler's locals, because the handler stays until fn has run or can no longer
// run. Never call this on the loop thread: it would wait for itself.
bool HttpApi::Impl::OnLoop(httplib::Response& res, std::function<void()> fn) {
  struct Job {
    std::function<void()> fn;
    std::promise<void> done;
  };
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  std::future<void> f = job->done.get_future();
  sim_.loop().Post([job] {
    job->fn();
    job->done.set_value();
  });
  // keshsim stops the server before the loop (HttpApi::Shutdown), so the job
  // runs. A simulator stopped the other way round has left its loop for good
  // when Stop() says so, and the job will never run (nor touch this frame).
  while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (loop_gone.load()) {
      SendError(res, 503, "the simulator is stopping");
      return false;
    }
  }
  return true;
}

json HttpApi::Impl::Summary(SimStation& s) const {
  const StationConfig& c = s.config();
  uint16_t status, key;
  bool running;
  {
    std::lock_guard<std::mutex> lock(s.state().mu);
    status = s.state().mng_status;
    key = s.state().key_code;
    running = s.state().running;
  }
  json channels = json::array();
  channels.push_back(Format("tcp %s:%u", c.ip.c_str(), mng::kMngPort));
  channels.push_back(Format("bus /dev/mq00 %u/%u", c.domain, c.number));
  if (c.simulator) channels.push_back(Format("bus /dev/zq00 %u/%u", c.domain, c.number));
  return {{"id", StationId(c)},       {"project", c.project},
          {"name", c.name},           {"ip", c.ip},
          {"domain", c.domain},       {"number", c.number},
          {"mng_status", status},     {"mng_status_name", StatusName(status)},
          {"key_code", key},          {"running", running},
          {"simulator", c.simulator}, {"faults", FaultNames(s.faults())},
          {"channels", channels}};
}

json HttpApi::Impl::JournalJson(const std::vector<JournalEntry>& entries) const {
  json out = json::array();
  for (const JournalEntry& e : entries) {
    out.push_back({{"seq", e.seq},
                   {"time", e.time_ms},
                   {"station", e.station},
                   {"channel", e.channel},
                   {"peer", e.peer},
                   {"command", e.command},
                   {"request", e.request},
                   {"answer", e.answer}});
  }
  return out;
}

// Extends Summary with stores, recent file requests, loaded UCAs, memory, counters and journal.
// Where the station lacks an extension or has no counters yet, the key is still there with an
// empty list or object, so a reader can rely on it.
json HttpApi::Impl::Detail(SimStation& s) const {
  json d = Summary(s);
  const StationConfig& c = s.config();
  json stores = json::object();
  json file_requests = json::array();
  if (StationFiles* files = s.FindExt<StationFiles>(); files != nullptr && files->stores) {
    for (uint32_t kind : kStoreKinds) {
      json list = json::array();
      for (const StoredFile& f : files->stores->List(kind)) {
        list.push_back({{"name", f.name}, {"size", f.size}, {"time", f.write_time}});
      }
      stores[StoreFolder(kind)] = list;
    }
    std::vector<RequestRecord> reqs = files->stores->Requests();
    // Starts so that the last kTail records remain: with 120 requests i begins at 70, with 30 at
    // 0. The sizes are compared first because the subtraction is unsigned.
    for (size_t i = reqs.size() > kTail ? reqs.size() - kTail : 0; i < reqs.size(); ++i) {
      const RequestRecord& r = reqs[i];
      file_requests.push_back({{"seq", r.seq},
                               {"time", r.time},
                               {"command", Format("0x%x", r.command)},
                               {"kind", r.kind},
                               {"name", r.name},
                               {"blocks", r.blocks},
                               {"size", r.size},
                               {"result", r.result},
                               {"mng_status", r.mng_status}});
    }
  }
  d["stores"] = stores;
  d["file_requests"] = file_requests;
  json loaded = json::array();
  if (UcaLoader* l = s.FindExt<UcaLoader>()) loaded = l->Loaded();
  d["loaded_ucas"] = loaded;

  StationMemoryExt* mem = s.FindExt<StationMemoryExt>();
  json items = json::array();
  for (size_t i = 0; i < c.memory.items.size() && i < kMaxListedItems; ++i) {
    const AccessItem& it = c.memory.items[i];
    uint32_t reads = it.reads, writes = it.writes;
    uint16_t read_errors = it.read_errors, write_errors = it.write_errors;
    // Twelve bytes from offset 0x10 of the item's record, little-endian: reads at 0, writes at 4,
    // read errors at 8, write errors at 10. The PUT route for an item reads the same layout.
    // Without a built memory, or when the read fails, the configured values stay.
    uint8_t rec[12];
    if (mem != nullptr && mem->memory.ReadAddress(mem->memory.record_address(i) + 0x10, sizeof rec,
                                                  rec, mem->ElapsedMs()) == 0) {
      reads = GetU32LE(rec);
      writes = GetU32LE(rec + 4);
      read_errors = GetU16LE(rec + 8);
      write_errors = GetU16LE(rec + 10);
    }
    items.push_back({{"index", i},
                     {"tag", it.tag},
                     {"item", it.item},
                     {"indexes", {it.first_index, it.second_index}},
                     {"block", it.block},
                     {"reads", reads},
                     {"writes", writes},
                     {"read_errors", read_errors},
                     {"write_errors", write_errors},
                     {"reads_per_s", it.reads_per_s},
                     {"writes_per_s", it.writes_per_s}});
  }
  json programs = json::array();
  for (const CustomProgram& p : c.memory.programs) {
    json log = json::array();
    for (size_t e = 0; e < p.log.size() && e < kErrorLogSlots; ++e) {
      const ErrorLogEntry& x = p.log[e];
      const char* fn = bus::FindUcaFunctionName(x.func);
      log.push_back({{"func", Format("0x%04X", x.func)},
                     {"func_name", fn ? fn : ""},
                     {"error", Format("0x%04X", x.error)},
                     {"detail", Cp932ToUtf8(bus::FindErrorDetail(x.error))},
                     {"kind", x.kind},
                     {"reason", x.reason},
                     {"count", x.count},
                     {"time", x.time}});
    }
    programs.push_back(
        {{"name", p.name}, {"block_type", Format("0x%04X", p.block_type)}, {"log", log}});
  }
  d["memory"] = {{"built", mem != nullptr},
                 {"items_total", c.memory.items.size()},
                 {"items", items},
                 {"programs", programs}};

  json counters = json::array();
  auto all = api_.hub().CountersByStation();
  if (auto it = all.find(StationId(c)); it != all.end()) {
    for (const auto& [key, n] : it->second.requests) {
      counters.push_back({{"channel", key.first}, {"command", key.second}, {"requests", n}});
    }
    d["failed_answers"] = it->second.failures;
  } else {
    d["failed_answers"] = json::object();
  }
  d["counters"] = counters;
  d["journal_tail"] = JournalJson(api_.hub().Journal(StationId(c), 0, kTail));
  return d;
}

// Builds the Prometheus text format, which wants a family's samples together under its HELP and
// TYPE lines. Several families are filled in one pass over the stations, so their heads are
// written first, their samples gathered in one string per family, and place() then puts each
// string under its head.
std::string HttpApi::Impl::Metrics() {
  const size_t mng_connections = sim_.MngConnectionCount();
  std::string out;
  auto head = [&](const char* name, const char* type, const char* help) {
    out += Format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  };
  auto counters = api_.hub().CountersByStation();
  head("keshsim_requests_total", "counter",
       "Requests received, by station, channel (mng, bus) and command.");
  for (const auto& [station, c] : counters) {
    for (const auto& [key, n] : c.requests) {
      out += Format("keshsim_requests_total{station=\"%s\",channel=\"%s\",command=\"%s\"} %llu\n",
                    EscapeLabel(station).c_str(), key.first.c_str(),
                    EscapeLabel(key.second).c_str(), static_cast<unsigned long long>(n));
    }
  }
  head("keshsim_failed_answers_total", "counter",
       "Management answers with a non-zero u32Return, by station.");
  head("keshsim_file_request_errors_total", "counter",
       "File requests answered with a result other than 0, by station.");
  head("keshsim_stored_bytes", "gauge",
       "Bytes in the stations' file stores, by station and store.");
  head("keshsim_station_running", "gauge", "1 while the station program runs.");
  head("keshsim_station_mng_status", "gauge", "The station's management status.");
  std::string failed, file_errors, bytes, running, status;
  for (const auto& s : sim_.stations()) {
    const std::string id = EscapeLabel(StationId(s->config()));
    auto it = counters.find(StationId(s->config()));
    uint64_t f = 0;
    // A missing entry leaves 0, so a station has its sample from the start and not only after its
    // first failure.
    if (it != counters.end() && it->second.failures.count("mng")) f = it->second.failures.at("mng");
    failed += Format("keshsim_failed_answers_total{station=\"%s\"} %llu\n", id.c_str(),
                     static_cast<unsigned long long>(f));
    if (StationFiles* files = s->FindExt<StationFiles>(); files != nullptr && files->stores) {
      uint64_t errors = 0;
      for (const RequestRecord& r : files->stores->Requests())
        errors += r.result != 0 && r.command != 0x101;
      file_errors += Format("keshsim_file_request_errors_total{station=\"%s\"} %llu\n", id.c_str(),
                            static_cast<unsigned long long>(errors));
      for (uint32_t kind : kStoreKinds) {
        uint64_t sum = 0;
        for (const StoredFile& sf : files->stores->List(kind)) sum += sf.size;
        bytes += Format("keshsim_stored_bytes{station=\"%s\",store=\"%s\"} %llu\n", id.c_str(),
                        StoreFolder(kind), static_cast<unsigned long long>(sum));
      }
    }
    std::lock_guard<std::mutex> lock(s->state().mu);
    running += Format("keshsim_station_running{station=\"%s\"} %d\n", id.c_str(),
                      s->state().running ? 1 : 0);
    status += Format("keshsim_station_mng_status{station=\"%s\"} %u\n", id.c_str(),
                     s->state().mng_status);
  }
  // Each family's samples follow its own HELP and TYPE lines.
  auto place = [&](const char* after, const std::string& samples) {
    const std::string marker = Format("# TYPE %s", after);
    size_t at = out.find(marker);
    // Moves from the marker to the start of the next line. The name must have had its head() call
    // above, or there is no marker to find.
    at = out.find('\n', at) + 1;
    out.insert(at, samples);
  };
  place("keshsim_failed_answers_total", failed);
  place("keshsim_file_request_errors_total", file_errors);
  place("keshsim_stored_bytes", bytes);
  place("keshsim_station_running", running);
  place("keshsim_station_mng_status", status);
  head("keshsim_mng_connections", "gauge", "Management connections open.");
  out += Format("keshsim_mng_connections %zu\n", mng_connections);
  head("keshsim_http_connections", "gauge", "Control API connections being served.");
  out += Format("keshsim_http_connections %zu\n", active.load());
  head("keshsim_events_total", "counter", "Events published on the stream.");
  out +=
      Format("keshsim_events_total %llu\n", static_cast<unsigned long long>(api_.hub().last_id()));
  return out;
}

// Compares each station with what it showed in the last round, about every 100 ms, and publishes
// those that differ. So a change reaches the stream whoever made it, the HTTP routes included; a
// value that changes and returns between two looks goes unseen. Entry i of `seen` belongs to
// station i, so the station list must not change meanwhile.
void HttpApi::Impl::Watch() {
  std::vector<Seen> seen;
  auto look = [](SimStation& s) {
    std::lock_guard<std::mutex> lock(s.state().mu);
    return Seen{s.state().mng_status, s.state().key_code, s.state().running, ""};
  };
  for (const auto& s : sim_.stations()) {
    Seen v = look(*s);
    v.faults = s->faults().ToString();
    seen.push_back(v);
  }
  std::unique_lock<std::mutex> lock(watch_mu_);
  // watch_mu_ is held except inside wait_for, so stopping_ changes only there, and the test in the
  // inner loop then skips the round. A wake-up without cause only means an early look.
  while (!stopping_) {
    watch_cv_.wait_for(lock, std::chrono::milliseconds(100));
    for (size_t i = 0; i < seen.size() && !stopping_; ++i) {
      SimStation& s = *sim_.stations()[i];
      Seen v = look(s);
      v.faults = s.faults().ToString();
      if (v != seen[i]) {
        seen[i] = v;
        api_.hub().PublishStation(Summary(s));
      }
    }
  }
}

void HttpApi::Impl::Routes() {
  using httplib::Request;
  using httplib::Response;
  server_.set_pre_routing_handler([this](const Request& q, Response& r) { return Guard(q, r); });
  // Also called for errors the routes sent themselves; these have a body and are left alone. What
  // remains are the server's own refusals, which come without one.
  server_.set_error_handler([](const Request& q, Response& r) {
    if (!r.body.empty()) return;
    if (r.status == 413) {
      SendError(r, 413, "the request is too large");
    } else if (r.status == 404) {
      SendError(r, 404, "nothing at " + q.method + " " + q.path);
    } else {
      SendError(r, r.status, "bad request");
    }
  });
  server_.set_exception_handler([](const Request&, Response& r, std::exception_ptr) {
    SendError(r, 500, "the request could not be served");
  });

  for (const WebAsset& a : WebAssets()) {
    std::string path = std::string(a.name) == "index.html" ? "/" : "/" + std::string(a.name);
    server_.Get(path, [a](const Request&, Response& r) {
      r.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
      r.set_header("X-Frame-Options", "DENY");
      r.set_content(reinterpret_cast<const char*>(a.data), a.size, a.type);
    });
  }

  server_.Get("/api/plant", [this](const Request&, Response& r) {
    json list = json::array();
    for (const auto& s : sim_.stations()) list.push_back(Summary(*s));
    json faults = json::array();
    for (const FaultInfo& f : FaultTable()) {
      faults.push_back({{"name", f.name}, {"takes_value", f.takes_value}, {"help", f.help}});
    }
    SendJson(r, 200,
             {{"stations", list}, {"fault_names", faults}, {"last_event", api_.hub().last_id()}});
  });

  // The two groups become matches[1] and matches[2], which Station reads; a route that appends a
  // group of its own finds it in matches[3].
  const std::string st = R"(/api/stations/([^/]+)/([^/]+))";
  server_.Get(st, [this](const Request& q, Response& r) {
    if (SimStation* s = Station(q, r)) SendJson(r, 200, Detail(*s));
  });

  server_.Put(st + "/status", [this](const Request& q, Response& r) {
    SimStation* s = Station(q, r);
    json b;
    if (s == nullptr || !Body(q, r, &b)) return;
    // Leaves *v empty for an absent key and returns false, with the 400 sent, for a bad one. Both
    // fields are checked before OnLoop, so a body with one good and one bad value changes nothing.
    // 65535 passes; 65536, -1 and 1.5 do not.
    auto field = [&](const char* k, std::optional<uint16_t>* v) {
      if (!b.contains(k)) return true;
      if (!b[k].is_number_integer() || b[k].get<int64_t>() < 0 || b[k].get<int64_t>() > 65535) {
        SendError(r, 400, std::string("'") + k + "' must be an integer 0..65535");
        return false;
      }
      *v = static_cast<uint16_t>(b[k].get<int64_t>());
      return true;
    };
    std::optional<uint16_t> status, key;
    if (!field("mng_status", &status) || !field("key_code", &key)) return;
    if (!status && !key) return SendError(r, 400, "give 'mng_status' and/or 'key_code'");
    if (!OnLoop(r, [&] {
          std::lock_guard<std::mutex> lock(s->state().mu);
          if (status) s->state().mng_status = *status;
          if (key) s->state().key_code = *key;
        })) {
      return;
    }
    SendJson(r, 200, Summary(*s));
  });

  server_.Put(st + "/run", [this](const Request& q, Response& r) {
    SimStation* s = Station(q, r);
    json b;
    if (s == nullptr || !Body(q, r, &b)) return;
    if (!b.contains("running") || !b["running"].is_boolean()) {
      return SendError(r, 400, "'running' must be true or false");
    }
    const bool running = b["running"].get<bool>();
    if (!OnLoop(r, [&] {
          std::lock_guard<std::mutex> lock(s->state().mu);
          s->state().running = running;
        })) {
      return;
    }
    SendJson(r, 200, Summary(*s));
  });

  // Faults: PUT replaces the set, POST adds one, DELETE removes one or all.
  auto set_faults = [this](SimStation* s, Response& r, const FaultSet& f) {
    if (OnLoop(r, [&] { s->SetFaults(f); })) SendJson(r, 200, Summary(*s));
  };
  server_.Put(st + "/faults", [this, set_faults](const Request& q, Response& r) {
    SimStation* s = Station(q, r);
    json b;
    if (s == nullptr || !Body(q, r, &b)) return;
    if (!b.contains("faults") || !b["faults"].is_array()) {
      return SendError(r, 400, "'faults' must be a list of fault names");
    }
    // Starts empty and takes in all names before anything is set, so one bad name leaves the
    // station's faults as they were. An empty list clears them.
    FaultSet f;
    for (const json& n : b["faults"]) {
      std::string error;
      if (!n.is_string()) return SendError(r, 400, "'faults' must be a list of fault names");
      if (!f.Parse(n.get<std::string>(), &error)) return SendError(r, 400, error);
    }
    set_faults(s, r, f);
  });
  server_.Post(st + "/faults", [this, set_faults](const Request& q, Response& r) {
    SimStation* s = Station(q, r);
    json b;
    if (s == nullptr || !Body(q, r, &b)) return;
    if (!b.contains("fault") || !b["fault"].is_string()) {
      return SendError(r, 400, "'fault' must be a fault name (NAME or NAME=N)");
    }
    FaultSet f = s->faults();
    std::string error;
    if (!f.Parse(b["fault"].get<std::string>(), &error)) return SendError(r, 400, error);
    set_faults(s, r, f);
  });
  server_.Delete(st + "/faults", [this, set_faults](const Request& q, Response& r) {
    SimStation* s = Station(q, r);
    json b;
    if (s == nullptr || !Body(q, r, &b)) return;
    set_faults(s, r, FaultSet{});
  });
  server_.Delete(st + "/faults/([^/]+)", [this, set_faults](const Request& q, Response& r) {
    SimStation* s = Station(q, r);
    json b;
    if (s == nullptr || !Body(q, r, &b)) return;
    const std::string name = q.matches[3];
    const FaultInfo* info = nullptr;
    for (const FaultInfo& f : FaultTable()) {
      if (name == f.name) info = &f;
    }
    if (info == nullptr) return SendError(r, 404, "no fault named '" + name + "'");
    FaultSet f = s->faults();
    // Clears one bit and keeps the others. The two faults below also have a value beside their
    // bit, which goes back to 0 with it. Removing a known fault that is not set is no error.
    f.bits &= ~static_cast<uint32_t>(info->fault);
    if (info->fault == Fault::kSetResult) f.set_result = 0;
    if (info->fault == Fault::kStationResult) f.station_result = 0;
    set_faults(s, r, f);
  });

  // At most seven digits match, so std::stoul cannot overflow; a longer number matches no route
  // and ends as a 404.
  server_.Put(st + R"(/memory/items/(\d{1,7}))", [this](const Request& q, Response& r) {
    SimStation* s = Station(q, r);
    json b;
    if (s == nullptr || !Body(q, r, &b)) return;
    const size_t index = std::stoul(q.matches[3]);
    if (index >= s->config().memory.items.size()) {
      return SendError(r, 404, Format("the station has no memory item %zu", index));
    }
    std::string bad;
    auto get = [&](const char* k, uint64_t max, uint64_t* v) {
      if (!b.contains(k)) return;
      if (!b[k].is_number_unsigned() || b[k].get<uint64_t>() > max) {
        bad = Format("'%s' must be an integer 0..%llu", k, static_cast<unsigned long long>(max));
        return;
      }
      *v = b[k].get<uint64_t>();
    };
    // What the station shows now stays for each counter the body leaves out.
    bool ok = true;
    if (!OnLoop(r, [&] {
          StationMemoryExt& m = s->Ext<StationMemoryExt>(s->config().memory);
          uint8_t rec[12];
          m.memory.ReadAddress(m.memory.record_address(index) + 0x10, sizeof rec, rec,
                               m.ElapsedMs());
          uint64_t reads = GetU32LE(rec), writes = GetU32LE(rec + 4), re = GetU16LE(rec + 8),
                   we = GetU16LE(rec + 10);
          get("reads", 0xFFFFFFFFu, &reads);
          get("writes", 0xFFFFFFFFu, &writes);
          get("read_errors", 0xFFFF, &re);
          get("write_errors", 0xFFFF, &we);
          // The values are checked in this job because the present ones must be read first. One
          // bad counter stops the change before SetCounters, and the 400 is sent after OnLoop
          // returns.
          if (!bad.empty()) return;
          ok = m.memory.SetCounters(index, static_cast<uint32_t>(reads),
                                    static_cast<uint32_t>(writes), static_cast<uint16_t>(re),
                                    static_cast<uint16_t>(we), m.ElapsedMs());
        })) {
      return;
    }
    if (!bad.empty()) return SendError(r, 400, bad);
    if (!ok) return SendError(r, 404, Format("the station has no memory item %zu", index));
    SendJson(r, 200, Detail(*s)["memory"]["items"][index]);
  });

  server_.Get("/api/journal", [this](const Request& q, Response& r) {
    // A missing key takes the default. At most 19 digits are accepted: the largest,
    // 9999999999999999999, is below 2^64, so std::stoull cannot overflow.
    auto number = [&](const char* k, uint64_t dflt, uint64_t* v) {
      if (!q.has_param(k)) {
        *v = dflt;
        return true;
      }
      const std::string t = q.get_param_value(k);
      if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos) {
        SendError(r, 400, std::string("'") + k + "' must be a number");
        return false;
      }
      *v = std::stoull(t);
      return true;
    };
    uint64_t since, limit;
    if (!number("since", 0, &since) || !number("limit", 1000, &limit)) return;
    std::string station = q.get_param_value("station");
    // A name without a project is taken to be in "PJT": "ST1" becomes "PJT/ST1". An empty one
    // skips the lookup and goes to Journal as it is.
    if (!station.empty() && station.find('/') == std::string::npos) station = "PJT/" + station;
    if (!station.empty()) {
      const size_t slash = station.find('/');
      if (sim_.FindByName(station.substr(0, slash), station.substr(slash + 1)) == nullptr) {
        return SendError(r, 404, "no station " + station + " in the plant");
      }
    }
    SendJson(r, 200,
             {{"entries",
               JournalJson(api_.hub().Journal(station, since, std::min<uint64_t>(limit, 20000)))}});
  });

  // Without an id the stream begins after the newest event. A reconnecting browser sends the last
  // id it saw in Last-Event-ID, which goes before `since`, so it continues where it broke off.
  server_.Get("/api/events", [this](const Request& q, Response& r) {
    uint64_t after = api_.hub().last_id();
    std::string from = q.get_header_value("Last-Event-ID");
    if (from.empty()) from = q.get_param_value("since");
    if (!from.empty()) {
      if (from.size() > 19 || from.find_first_not_of("0123456789") != std::string::npos) {
        return SendError(r, 400, "the event id must be a number");
      }
      after = std::stoull(from);
    }
    // Counts itself before comparing, so two requests that arrive together cannot both take the
    // last place; a refused one takes its count back.
    if (streams_.fetch_add(1) >= api_.options_.max_streams) {
      --streams_;
      return SendError(r, 503,
                       Format("too many event streams (at most %zu)", api_.options_.max_streams));
    }
    r.set_header("X-Accel-Buffering", "no");
    // Shared, because the provider outlives this handler and is called again for each chunk; next
    // and first keep the stream's place between the calls.
    auto next = std::make_shared<uint64_t>(after);
    auto first = std::make_shared<bool>(true);
    r.set_chunked_content_provider(
        "text/event-stream",
        [this, next, first](size_t, httplib::DataSink& sink) {
          std::string out;
          if (*first) {
            *first = false;
            out += "retry: 1000\n";
            const uint64_t oldest = api_.hub().oldest_id();
            // True when events after the client's last id have already left the hub. With *next at
            // 10 and the oldest kept at 15, ids 11 to 14 are reported as missed, so the client can
            // tell that its picture is incomplete.
            if (*next + 1 < oldest) {
              out += Format("event: gap\ndata: {\"missed_from\":%llu,\"missed_to\":%llu}\n\n",
                            static_cast<unsigned long long>(*next + 1),
                            static_cast<unsigned long long>(oldest - 1));
            }
            out += ": stream open\n\n";
          }
          // The first call already has text to send and does not wait, so the client sees the
          // stream open at once. Later calls wait up to kStreamWaitMs and send a comment line if
          // nothing came.
          std::vector<HubEvent> events =
              api_.hub().WaitAfter(*next, 256, out.empty() ? kStreamWaitMs : 0);
          if (api_.hub().shut_down()) return false;
          for (const HubEvent& e : events) {
            // The id line is what a browser returns in Last-Event-ID, and the blank line ends the
            // event. The data is written as a single line, so e.data must contain no line break.
            out += Format("id: %llu\nevent: %s\ndata: ", static_cast<unsigned long long>(e.id),
                          e.type.c_str()) +
                   e.data + "\n\n";
            *next = e.id;
          }
          if (out.empty()) out = ": quiet\n\n";
          return sink.write(out.data(), out.size());
        },
        [this](bool) { --streams_; });
  });

  server_.Get("/metrics", [this](const Request&, Response& r) {
    r.set_content(Metrics(), "text/plain; version=0.0.4; charset=utf-8");
  });
}

}  // namespace vrl::sim
