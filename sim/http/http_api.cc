#include "sim/http/http_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <iconv.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <tuple>

#include "bus/error_details.h"
#include "bus/uca_function_names.h"
#include "platform/format.h"
#include "sim/http/web_assets.h"
#include "sim/plant/plant.h"
#include "sim/station/file_service.h"
#include "sim/station/station_memory_bus.h"
#include "sim/station/uca_loader.h"
#include "wire/bytes.h"

namespace vrl::sim {

using nlohmann::json;

namespace {

constexpr const char* kCookie = "keshsim_token_";  // + port: cookies do not tell ports apart
constexpr uint64_t kStreamQuietMs = 15000;         // a comment line keeps a quiet stream open
constexpr size_t kMaxListedItems = 1000;
constexpr size_t kMaxListedFiles = 1000;
constexpr size_t kTail = 50;

// The words of the one status table (include/VRLKESHCtrl_status.def).
const char* StatusName(uint16_t s) {
  switch (s) {
#define VRL_MNG_STATUS(value, constant, words, state) \
  case value:                                         \
    return words;
#define VRL_MNG_STATE(state, words)
#include "VRLKESHCtrl_status.def"
#undef VRL_MNG_STATUS
#undef VRL_MNG_STATE
    default:
      return "";
  }
}

json StatusTable() {
  json out = json::array();
#define VRL_MNG_STATUS(value, constant, words, state) \
  out.push_back({{"value", value}, {"name", words}, {"constant", constant}});
#define VRL_MNG_STATE(state, words)
#include "VRLKESHCtrl_status.def"
#undef VRL_MNG_STATUS
#undef VRL_MNG_STATE
  return out;
}

std::string StationId(const StationConfig& c) { return c.project + "/" + c.name; }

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
  std::string in(text), out(in.size() * 4 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  size_t r = ::iconv(cd, &ip, &il, &op, &ol);
  ::iconv_close(cd);
  if (r == static_cast<size_t>(-1)) return text;
  out.resize(out.size() - ol);
  return out;
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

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

// Written beside its final name under a name of its own, made 0600 and moved
// into place, so no other user ever sees the token and no link planted at the
// name is followed.
bool WriteTokenFile(const std::string& path, const std::string& token, std::string* error) {
  const std::string tmp = path + Format(".%d.tmp", static_cast<int>(::getpid()));
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    *error = "cannot write " + tmp + ": " + std::strerror(errno);
    return false;
  }
  const std::string text = token + "\n";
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

std::string ErrorJson(int status, const std::string& text) {
  return DumpJson({{"error", text}, {"status", status}}) + "\n";
}

void SendJson(HttpResponse* r, int status, const json& body) {
  r->status = status;
  r->type = "application/json";
  r->body = DumpJson(body) + "\n";
}

void SendError(HttpResponse* r, int status, const std::string& text) {
  r->status = status;
  r->type = "application/json";
  r->body = ErrorJson(status, text);
}

bool IsNumber(const std::string& t) {
  return !t.empty() && t.size() <= 19 && t.find_first_not_of("0123456789") == std::string::npos;
}

// The API's stream of events: written as the client reads, parked while
// nothing happens (the hub wakes the server when something does).
class EventStream final : public BodySource {
 public:
  EventStream(EventHub& hub, uint64_t after, std::string opening, std::atomic<size_t>* count)
      : hub_(hub), next_(after), pending_(std::move(opening)), count_(count) {}
  ~EventStream() override { --*count_; }

  size_t Fill(char* buf, size_t max, bool* end) override {
    if (hub_.shut_down()) {
      *end = true;
      return 0;
    }
    if (off_ == pending_.size()) Refill();
    const size_t n = std::min(max, pending_.size() - off_);
    std::memcpy(buf, pending_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  static uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  void Refill() {
    pending_.clear();
    off_ = 0;
    std::vector<EventHub::Event> events = hub_.EventsAfter(next_, 64);
    if (events.empty()) {
      // Told before looking again, so that an event in between is not missed.
      hub_.SetWaiting(true);
      events = hub_.EventsAfter(next_, 64);
    }
    for (const EventHub::Event& e : events) {
      pending_ += Format("id: %llu\nevent: %s\ndata: ", static_cast<unsigned long long>(e.id),
                         e.type.c_str()) +
                  e.data + "\n\n";
      next_ = e.id;
    }
    const uint64_t now = NowMs();
    if (pending_.empty() && now - last_write_ >= kStreamQuietMs) pending_ = ": quiet\n\n";
    if (!pending_.empty()) last_write_ = now;
  }

  EventHub& hub_;
  uint64_t next_;
  std::string pending_;
  size_t off_ = 0;
  uint64_t last_write_ = NowMs();
  std::atomic<size_t>* count_;
};

// A journal window, written as the client reads: the answer holds a few
// entries at a time, whatever the window's size.
class JournalStream final : public BodySource {
 public:
  JournalStream(const EventHub& hub, const SimStation* station, EventHub::Window w)
      : hub_(hub), station_(station), from_(w.count > 0 ? w.first : 1), last_(w.last) {
    pending_ = "{\"next\":" + (w.older != 0 ? std::to_string(w.older) : std::string("null")) +
               ",\"entries\":[";
  }

  size_t Fill(char* buf, size_t max, bool* end) override {
    if (off_ == pending_.size()) {
      pending_.clear();
      off_ = 0;
      if (from_ <= last_) hub_.JournalJson(station_, &from_, last_, 32, &comma_, &pending_);
      if (from_ > last_ && !closed_) {
        pending_ += "]}\n";
        closed_ = true;
      }
    }
    const size_t n = std::min(max, pending_.size() - off_);
    std::memcpy(buf, pending_.data() + off_, n);
    off_ += n;
    *end = closed_ && off_ == pending_.size();
    return n;
  }

 private:
  const EventHub& hub_;
  const SimStation* station_;
  uint64_t from_, last_;
  bool comma_ = false;
  bool closed_ = false;
  std::string pending_;
  size_t off_ = 0;
};

}  // namespace

class HttpApi::Impl final : public HttpHandler {
 public:
  Impl(HttpApi& api, Simulator& sim, bool inline_jobs);

  bool Bind(std::string* error);
  void Start();
  void Stop();

  bool Admit(const HttpRequest& head, HttpResponse* refusal) override;
  void Handle(HttpRequest& request, HttpResponse* response) override;
  void Tick() override;

  std::atomic<bool> loop_gone{false};  // set by HttpApi::Stop, after the loop thread ended

 private:
  using Handler = void (Impl::*)(HttpRequest&, HttpResponse*);
  struct Route {
    const char* method;
    const char* pattern;  // "/api/stations/{project}/{name}": a {field} is one segment
    Handler handler;
  };
  static const Route kRoutes[];
  static bool Match(const char* pattern, const std::string& path, std::vector<std::string>* out);

  // What a station shows on its tile; compared to see a change.
  struct Seen {
    uint16_t status = 0, key = 0;
    bool running = false;
    FaultSet faults;
    bool operator!=(const Seen& o) const {
      return std::tie(status, key, running, faults.bits, faults.set_result,
                      faults.station_result) != std::tie(o.status, o.key, o.running, o.faults.bits,
                                                         o.faults.set_result,
                                                         o.faults.station_result);
    }
  };
  static Seen Look(SimStation& s);

  bool HostAllowed(const std::string& host) const;
  std::string TokenOf(const HttpRequest& req) const;
  SimStation* Station(const HttpRequest& req, HttpResponse* res);
  bool Body(const HttpRequest& req, HttpResponse* res, json* body);

  json Summary(SimStation& s) const;
  json Detail(SimStation& s) const;
  json Totals() const;
  std::string Metrics();

  // One handler per route.
  void GetAsset(HttpRequest& q, HttpResponse* r);
  void GetPlant(HttpRequest& q, HttpResponse* r);
  void GetStation(HttpRequest& q, HttpResponse* r);
  void PutStatus(HttpRequest& q, HttpResponse* r);
  void PutRun(HttpRequest& q, HttpResponse* r);
  void PutFaults(HttpRequest& q, HttpResponse* r);
  void PostFault(HttpRequest& q, HttpResponse* r);
  void DeleteFaults(HttpRequest& q, HttpResponse* r);
  void DeleteFault(HttpRequest& q, HttpResponse* r);
  void PutMemoryItem(HttpRequest& q, HttpResponse* r);
  void GetJournal(HttpRequest& q, HttpResponse* r);
  void GetEvents(HttpRequest& q, HttpResponse* r);
  void GetMetrics(HttpRequest& q, HttpResponse* r);

  // Runs `change` on the loop, then answers the station's summary.
  void ChangeThenSummary(SimStation* s, HttpResponse* r, std::function<void()> change);

  HttpApi& api_;
  Simulator& sim_;
  const bool inline_jobs_;
  std::unique_ptr<HttpServer> server_;
  std::atomic<size_t> streams_{0};
  std::vector<Seen> seen_;
};

const HttpApi::Impl::Route HttpApi::Impl::kRoutes[] = {
    {"GET", "/api/plant", &Impl::GetPlant},
    {"GET", "/api/stations/{project}/{name}", &Impl::GetStation},
    {"PUT", "/api/stations/{project}/{name}/status", &Impl::PutStatus},
    {"PUT", "/api/stations/{project}/{name}/run", &Impl::PutRun},
    {"PUT", "/api/stations/{project}/{name}/faults", &Impl::PutFaults},
    {"POST", "/api/stations/{project}/{name}/faults", &Impl::PostFault},
    {"DELETE", "/api/stations/{project}/{name}/faults", &Impl::DeleteFaults},
    {"DELETE", "/api/stations/{project}/{name}/faults/{fault}", &Impl::DeleteFault},
    {"PUT", "/api/stations/{project}/{name}/memory/items/{index}", &Impl::PutMemoryItem},
    {"GET", "/api/journal", &Impl::GetJournal},
    {"GET", "/api/events", &Impl::GetEvents},
    {"GET", "/metrics", &Impl::GetMetrics},
    {"GET", "/", &Impl::GetAsset},
    {"GET", "/{file}", &Impl::GetAsset},
};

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

std::string DefaultTokenFile(const std::string& data_dir, uint16_t port) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run != nullptr && run[0] == '/') return Format("%s/keshsim/http-%u.token", run, port);
  return Format("%s/http-%u.token", data_dir.c_str(), port);
}

std::string ReusableToken(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0600) {
    return "";
  }
  char text[80];
  const ssize_t n = ::read(fd.get(), text, sizeof text);
  if (n < 64) return "";
  std::string token(text, 64);
  if (token.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
  for (ssize_t i = 64; i < n; ++i) {
    if (text[i] != '\n') return "";
  }
  return token;
}

bool PrepareTokenFolder(const std::string& dir, std::string* made, std::string* error) {
  made->clear();
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) {
    *error = "cannot make the token folder " + dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "the token folder " + dir + " is not a folder";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    *error = Format(
        "the token folder %s belongs to another user (uid %u): name a file in a folder of "
        "your own with --http-token-file",
        dir.c_str(), static_cast<unsigned>(st.st_uid));
    return false;
  }
  if ((st.st_mode & 0777) != 0700) {
    if (::chmod(dir.c_str(), 0700) != 0) {
      *error = "cannot make the token folder " + dir + " 0700: " + std::strerror(errno);
      return false;
    }
    *made = Format("the token folder %s was mode %04o; made it 0700", dir.c_str(),
                   static_cast<unsigned>(st.st_mode & 0777));
  }
  return true;
}

HttpApi::HttpApi(const Simulator& sim, HttpOptions options, std::string data_dir)
    : options_(std::move(options)),
      data_dir_(std::move(data_dir)),
      hub_(std::make_unique<EventHub>(sim.stations())) {}

HttpApi::~HttpApi() { Stop(); }

bool HttpApi::Open(Simulator& sim, std::string* error) {
  struct in_addr a;
  ::inet_pton(AF_INET, options_.address.c_str(), &a);
  const bool loopback = (ntohl(a.s_addr) >> 24) == 127;
  if (!loopback && !options_.allow_remote) {
    *error = "--http " + options_.address +
             ": not a loopback address; add --http-allow-remote to serve other machines";
    return false;
  }
  // The code tables sort themselves on first use, without a lock: sorted
  // here, before the HTTP thread, they are only read from then on.
  bus::FindUcaFunctionName(0);
  bus::FindErrorDetail(0);
  impl_ = std::make_unique<Impl>(*this, sim, false);
  if (!impl_->Bind(error)) return false;
  token_file_ =
      options_.token_file.empty() ? DefaultTokenFile(data_dir_, port_) : options_.token_file;
  const size_t slash = token_file_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string made;
    if (!PrepareTokenFolder(token_file_.substr(0, slash), &made, error)) return false;
    if (!made.empty()) sim.Log(LogLevel::kWarn, made);
  }
  if (!options_.token_file.empty()) token_ = ReusableToken(token_file_);
  token_reused_ = !token_.empty();
  if (!token_reused_) {
    if (!MakeToken(&token_)) {
      *error = std::string("cannot read the kernel's random source: ") + std::strerror(errno);
      return false;
    }
    if (!WriteTokenFile(token_file_, token_, error)) return false;
  }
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

void HttpApi::Stop() {
  if (impl_) impl_->loop_gone = true;
  Shutdown();
}

void HttpApi::Shutdown() {
  hub_->Shutdown();
  if (impl_) {
    impl_->Stop();
    // A file the user named stays, with its token, for the next start.
    if (!token_file_.empty() && options_.token_file.empty()) ::unlink(token_file_.c_str());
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

TraceSink TeeTrace(bool print, HttpApi* const* api) {
  TraceSink out = StdoutTraceSink();
  return [print, api, out](const TraceRecord& record) {
    if (print) out(record);
    if (*api != nullptr) (*api)->hub().OnRecord(record);
  };
}

// ---- server ----

HttpApi::Impl::Impl(HttpApi& api, Simulator& sim, bool inline_jobs)
    : api_(api), sim_(sim), inline_jobs_(inline_jobs) {
  for (const auto& s : sim_.stations()) seen_.push_back(Look(*s));
}

bool HttpApi::Impl::Bind(std::string* error) {
  const HttpOptions& o = api_.options_;
  HttpServerOptions so;
  so.address = o.address;
  so.port = o.port;
  so.max_body = o.max_body;
  so.max_connections = o.max_connections;
  // The stations need descriptors too: HTTP takes at most a quarter.
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    so.max_connections = std::max<size_t>(
        16, std::min<size_t>(so.max_connections, static_cast<size_t>(rl.rlim_cur) / 4));
  }
  LoopPoster post = [this](std::function<void()> job, std::function<void()> done) {
    if (loop_gone.load()) return;  // answered 503 when the server stops
    sim_.loop().Post([job = std::move(job), done = std::move(done)] {
      job();
      done();
    });
  };
  server_ = std::make_unique<HttpServer>(so, *this, std::move(post), sim_.log_sink());
  if (!server_->Bind(error)) return false;
  api_.port_ = server_->port();
  return true;
}

void HttpApi::Impl::Start() {
  api_.hub().SetWake([this] { server_->Wake(); });
  server_->Start();
}

void HttpApi::Impl::Stop() {
  if (server_) server_->Stop();
}

void HttpApi::Impl::Tick() {
  for (size_t i = 0; i < seen_.size(); ++i) {
    SimStation& s = *sim_.stations()[i];
    Seen v = Look(s);
    if (v != seen_[i]) {
      seen_[i] = v;
      api_.hub().PublishStation(Summary(s));
    }
  }
}

HttpApi::Impl::Seen HttpApi::Impl::Look(SimStation& s) {
  Seen v;
  {
    std::lock_guard<std::mutex> lock(s.state().mu);
    v.status = s.state().mng_status;
    v.key = s.state().key_code;
    v.running = s.state().running;
  }
  v.faults = s.faults();
  return v;
}

bool HttpApi::Impl::HostAllowed(const std::string& host) const {
  const std::string port = Format("%u", api_.port_);
  const std::string& addr = api_.options_.address;
  if (host == addr + ":" + port) return true;
  if (addr.rfind("127.", 0) == 0 && host == "localhost:" + port) return true;
  // Bound to every address: an address literal cannot be rebound by a name server.
  if (addr == "0.0.0.0") {
    const size_t colon = host.rfind(':');
    return colon != std::string::npos && host.substr(colon + 1) == port &&
           IsDottedIpv4(host.substr(0, colon));
  }
  return false;
}

std::string HttpApi::Impl::TokenOf(const HttpRequest& req) const {
  if (const std::string* auth = req.Header("Authorization")) {
    // The scheme's letter case does not matter; spaces after it do not either.
    if (auth->size() > 7 && strncasecmp(auth->c_str(), "bearer ", 7) == 0) {
      const size_t start = auth->find_first_not_of(' ', 7);
      const size_t end = auth->find_last_not_of(' ');
      return start == std::string::npos ? "" : auth->substr(start, end + 1 - start);
    }
  }
  const std::string* header = req.Header("Cookie");
  if (header == nullptr) return "";
  const std::string& cookie = *header;
  const std::string name = kCookie + Format("%u", api_.port_) + "=";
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

bool HttpApi::Impl::Admit(const HttpRequest& req, HttpResponse* res) {
  const std::string* host = req.Header("Host");
  if (host == nullptr || !HostAllowed(*host)) {
    SendError(res, 403,
              "the Host header does not name this server (" + api_.options_.address +
                  Format(":%u)", api_.port_));
    return false;
  }
  const std::string* origin = req.Header("Origin");
  if (origin != nullptr && *origin != "http://" + *host) {
    SendError(res, 403, "requests from other origins are refused");
    return false;
  }
  // Opening the printed address: the token moves into the cookie and out of
  // the address bar.
  const std::string* in_address = req.Query("token");
  if (req.method == "GET" && req.path == "/" && in_address != nullptr) {
    if (!ConstantTimeEqual(*in_address, api_.token_)) {
      SendError(res, 401, "wrong token: open the address keshsim printed on its ready line");
      return false;
    }
    res->status = 303;
    res->type = "text/plain; charset=utf-8";
    res->headers.emplace_back("Set-Cookie", kCookie + Format("%u=", api_.port_) + api_.token_ +
                                                "; Path=/; HttpOnly; SameSite=Strict");
    res->headers.emplace_back("Location", "/");
    return false;
  }
  if (!ConstantTimeEqual(TokenOf(req), api_.token_)) {
    if (req.method == "GET" && req.path == "/") {
      res->status = 401;
      res->type = "text/html; charset=utf-8";
      res->body =
          "<!doctype html><meta charset=utf-8><title>keshsim</title><p>This page needs the "
          "access token: open the address that keshsim printed on its ready line (it ends in "
          "<code>?token=...</code>), or read the token from the file it names.</p>\n";
      return false;
    }
    SendError(res, 401, "missing or wrong token (header 'Authorization: Bearer TOKEN')");
    return false;
  }
  if (req.method == "POST" || req.method == "PUT" || req.method == "DELETE") {
    const std::string* header = req.Header("Content-Type");
    std::string type = header != nullptr ? header->substr(0, header->find(';')) : "";
    if (type != "application/json") {
      SendError(res, 415, "a change needs a JSON body (Content-Type: application/json)");
      return false;
    }
  } else if (req.method != "GET" && req.method != "HEAD") {
    SendError(res, 405, "method " + req.method + " is not served");
    return false;
  }
  return true;
}

bool HttpApi::Impl::Match(const char* pattern, const std::string& path,
                          std::vector<std::string>* out) {
  out->clear();
  size_t p = 0, q = 0;
  const std::string pat = pattern;
  while (p < pat.size() && q <= path.size()) {
    if (pat[p] == '{') {
      const size_t close = pat.find('}', p);
      size_t end = path.find('/', q);
      if (end == std::string::npos) end = path.size();
      if (end == q) return false;  // a field is never empty
      out->push_back(path.substr(q, end - q));
      p = close + 1;
      q = end;
      continue;
    }
    if (q >= path.size() || pat[p] != path[q]) return false;
    ++p;
    ++q;
  }
  return p == pat.size() && q == path.size();
}

void HttpApi::Impl::Handle(HttpRequest& req, HttpResponse* res) {
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  for (const Route& route : kRoutes) {
    if (method == route.method && Match(route.pattern, req.path, &req.params)) {
      (this->*route.handler)(req, res);
      if (inline_jobs_ && res->job) {
        res->job();
        res->job = nullptr;
        if (res->then) res->then(res);
      }
      return;
    }
  }
  SendError(res, 404, "nothing at " + req.method + " " + req.path);
}

SimStation* HttpApi::Impl::Station(const HttpRequest& req, HttpResponse* res) {
  SimStation* s = sim_.FindByName(req.params.at(0), req.params.at(1));
  if (s == nullptr) {
    SendError(res, 404, "no station " + req.params[0] + "/" + req.params[1] + " in the plant");
  }
  return s;
}

bool HttpApi::Impl::Body(const HttpRequest& req, HttpResponse* res, json* body) {
  *body = json::parse(req.body, nullptr, false);
  if (body->is_discarded() || !body->is_object()) {
    SendError(res, 400, "the body is not a JSON object");
    return false;
  }
  return true;
}

void HttpApi::Impl::ChangeThenSummary(SimStation* s, HttpResponse* r,
                                      std::function<void()> change) {
  r->job = std::move(change);
  r->then = [this, s](HttpResponse* out) { SendJson(out, 200, Summary(*s)); };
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

json HttpApi::Impl::Totals() const {
  const EventHub::Totals t = api_.hub().totals();
  size_t running = 0, with_faults = 0;
  for (const auto& s : sim_.stations()) {
    {
      std::lock_guard<std::mutex> lock(s->state().mu);
      running += s->state().running ? 1 : 0;
    }
    with_faults += s->faults().empty() ? 0 : 1;
  }
  return {{"stations", sim_.stations().size()},
          {"running", running},
          {"with_faults", with_faults},
          {"requests", {{"mng", t.mng_requests}, {"bus", t.bus_requests}}},
          {"failed_answers", t.failed_answers},
          {"journal_entries", t.journal_entries},
          {"events", api_.hub().last_id()},
          {"mng_connections", sim_.MngConnectionCount()},
          {"http_connections", server_ ? server_->connections() : 0}};
}

// ---- the handlers ----

void HttpApi::Impl::GetAsset(HttpRequest& q, HttpResponse* r) {
  const std::string name = q.params.empty() ? "index.html" : q.params[0];
  for (const WebAsset& a : WebAssets()) {
    if (name == a.name) {
      r->status = 200;
      r->type = a.type;
      r->body.assign(reinterpret_cast<const char*>(a.data), a.size);
      return;
    }
  }
  SendError(r, 404, "nothing at " + q.method + " " + q.path);
}

void HttpApi::Impl::GetPlant(HttpRequest&, HttpResponse* r) {
  json list = json::array();
  for (const auto& s : sim_.stations()) list.push_back(Summary(*s));
  json faults = json::array();
  for (const FaultInfo& f : FaultTable()) {
    faults.push_back({{"name", f.name}, {"takes_value", f.takes_value}, {"help", f.help}});
  }
  SendJson(r, 200,
           {{"stations", list},
            {"fault_names", faults},
            {"mng_statuses", StatusTable()},
            {"totals", Totals()},
            {"last_event", api_.hub().last_id()}});
}

void HttpApi::Impl::GetStation(HttpRequest& q, HttpResponse* r) {
  if (SimStation* s = Station(q, r)) SendJson(r, 200, Detail(*s));
}

void HttpApi::Impl::PutStatus(HttpRequest& q, HttpResponse* r) {
  SimStation* s = Station(q, r);
  json b;
  if (s == nullptr || !Body(q, r, &b)) return;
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
  ChangeThenSummary(s, r, [s, status, key] {
    std::lock_guard<std::mutex> lock(s->state().mu);
    if (status) s->state().mng_status = *status;
    if (key) s->state().key_code = *key;
  });
}

void HttpApi::Impl::PutRun(HttpRequest& q, HttpResponse* r) {
  SimStation* s = Station(q, r);
  json b;
  if (s == nullptr || !Body(q, r, &b)) return;
  if (!b.contains("running") || !b["running"].is_boolean()) {
    return SendError(r, 400, "'running' must be true or false");
  }
  const bool running = b["running"].get<bool>();
  ChangeThenSummary(s, r, [s, running] {
    std::lock_guard<std::mutex> lock(s->state().mu);
    s->state().running = running;
  });
}

// Faults: PUT replaces the set, POST adds one, DELETE removes one or all.
void HttpApi::Impl::PutFaults(HttpRequest& q, HttpResponse* r) {
  SimStation* s = Station(q, r);
  json b;
  if (s == nullptr || !Body(q, r, &b)) return;
  if (!b.contains("faults") || !b["faults"].is_array()) {
    return SendError(r, 400, "'faults' must be a list of fault names");
  }
  FaultSet f;
  for (const json& n : b["faults"]) {
    std::string error;
    if (!n.is_string()) return SendError(r, 400, "'faults' must be a list of fault names");
    if (!f.Parse(n.get<std::string>(), &error)) return SendError(r, 400, error);
  }
  ChangeThenSummary(s, r, [s, f] { s->SetFaults(f); });
}

void HttpApi::Impl::PostFault(HttpRequest& q, HttpResponse* r) {
  SimStation* s = Station(q, r);
  json b;
  if (s == nullptr || !Body(q, r, &b)) return;
  if (!b.contains("fault") || !b["fault"].is_string()) {
    return SendError(r, 400, "'fault' must be a fault name (NAME or NAME=N)");
  }
  FaultSet add;
  std::string error;
  if (!add.Parse(b["fault"].get<std::string>(), &error)) return SendError(r, 400, error);
  // Added on the loop, to the set in force then.
  const std::string text = b["fault"].get<std::string>();
  ChangeThenSummary(s, r, [s, text] {
    FaultSet f = s->faults();
    std::string ignored;
    f.Parse(text, &ignored);
    s->SetFaults(f);
  });
}

void HttpApi::Impl::DeleteFaults(HttpRequest& q, HttpResponse* r) {
  SimStation* s = Station(q, r);
  json b;
  if (s == nullptr || !Body(q, r, &b)) return;
  ChangeThenSummary(s, r, [s] { s->SetFaults(FaultSet{}); });
}

void HttpApi::Impl::DeleteFault(HttpRequest& q, HttpResponse* r) {
  SimStation* s = Station(q, r);
  json b;
  if (s == nullptr || !Body(q, r, &b)) return;
  const std::string& name = q.params.at(2);
  const FaultInfo* info = nullptr;
  for (const FaultInfo& f : FaultTable()) {
    if (name == f.name) info = &f;
  }
  if (info == nullptr) return SendError(r, 404, "no fault named '" + name + "'");
  const Fault fault = info->fault;
  ChangeThenSummary(s, r, [s, fault] {
    FaultSet f = s->faults();
    f.bits &= ~static_cast<uint32_t>(fault);
    if (fault == Fault::kSetResult) f.set_result = 0;
    if (fault == Fault::kStationResult) f.station_result = 0;
    s->SetFaults(f);
  });
}

void HttpApi::Impl::PutMemoryItem(HttpRequest& q, HttpResponse* r) {
  SimStation* s = Station(q, r);
  json b;
  if (s == nullptr || !Body(q, r, &b)) return;
  const std::string& text = q.params.at(2);
  if (text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) {
    return SendError(r, 404, "nothing at " + q.method + " " + q.path);
  }
  const size_t index = std::stoul(text);
  if (index >= s->config().memory.items.size()) {
    return SendError(r, 404, Format("the station has no memory item %zu", index));
  }
  // What the station shows now stays for each counter the body leaves out.
  struct Outcome {
    std::string bad;
    bool ok = true;
  };
  auto out = std::make_shared<Outcome>();
  r->job = [s, index, b, out] {
    auto get = [&](const char* k, uint64_t max, uint64_t* v) {
      if (!b.contains(k)) return;
      if (!b[k].is_number_unsigned() || b[k].get<uint64_t>() > max) {
        out->bad =
            Format("'%s' must be an integer 0..%llu", k, static_cast<unsigned long long>(max));
        return;
      }
      *v = b[k].get<uint64_t>();
    };
    StationMemoryExt& m = s->Ext<StationMemoryExt>(s->config().memory);
    uint8_t rec[12];
    m.memory.ReadAddress(m.memory.record_address(index) + 0x10, sizeof rec, rec, m.ElapsedMs());
    uint64_t reads = GetU32LE(rec), writes = GetU32LE(rec + 4), re = GetU16LE(rec + 8),
             we = GetU16LE(rec + 10);
    get("reads", 0xFFFFFFFFu, &reads);
    get("writes", 0xFFFFFFFFu, &writes);
    get("read_errors", 0xFFFF, &re);
    get("write_errors", 0xFFFF, &we);
    if (!out->bad.empty()) return;
    out->ok =
        m.memory.SetCounters(index, static_cast<uint32_t>(reads), static_cast<uint32_t>(writes),
                             static_cast<uint16_t>(re), static_cast<uint16_t>(we), m.ElapsedMs());
  };
  r->then = [this, s, index, out](HttpResponse* res) {
    if (!out->bad.empty()) return SendError(res, 400, out->bad);
    if (!out->ok) return SendError(res, 404, Format("the station has no memory item %zu", index));
    SendJson(res, 200, Detail(*s)["memory"]["items"][index]);
  };
}

void HttpApi::Impl::GetJournal(HttpRequest& q, HttpResponse* r) {
  auto number = [&](const char* k, uint64_t dflt, uint64_t* v) {
    const std::string* t = q.Query(k);
    if (t == nullptr) {
      *v = dflt;
      return true;
    }
    if (!IsNumber(*t)) {
      SendError(r, 400, std::string("'") + k + "' must be a number");
      return false;
    }
    *v = std::stoull(*t);
    return true;
  };
  uint64_t since, before, limit;
  if (!number("since", 0, &since) || !number("before", 0, &before) ||
      !number("limit", 1000, &limit)) {
    return;
  }
  limit = std::min<uint64_t>(limit, EventHub::kMaxJournal);
  const SimStation* station = nullptr;
  if (const std::string* name = q.Query("station"); name != nullptr && !name->empty()) {
    // The rule of keshctl -s: a bare name finds the station in any project.
    std::vector<const SimStation*> found;
    for (const auto& s : sim_.stations()) {
      if (StationNamed(*name, s->config().project, s->config().name)) found.push_back(s.get());
    }
    if (found.empty()) return SendError(r, 404, "no station " + *name + " in the plant");
    if (found.size() > 1) {
      return SendError(r, 400,
                       "station name '" + *name + "' is in several projects; write PROJECT/NAME");
    }
    station = found[0];
  }
  const EventHub::Window w = api_.hub().JournalWindow(station, since, before, limit);
  r->status = 200;
  r->stream = std::make_unique<JournalStream>(api_.hub(), station, w);
}

void HttpApi::Impl::GetEvents(HttpRequest& q, HttpResponse* r) {
  EventHub& hub = api_.hub();
  const uint64_t newest = hub.last_id();
  uint64_t after = newest;
  const std::string* from = q.Header("Last-Event-ID");
  if (from == nullptr || from->empty()) from = q.Query("since");
  if (from != nullptr && !from->empty()) {
    if (!IsNumber(*from)) return SendError(r, 400, "the event id must be a number");
    after = std::stoull(*from);
  }
  if (streams_.fetch_add(1) >= api_.options_.max_streams) {
    --streams_;
    return SendError(r, 503,
                     Format("too many event streams (at most %zu)", api_.options_.max_streams));
  }
  std::string opening = "retry: 1000\n";
  if (after > newest) {
    // An id from before a restart: this run's events start from now.
    opening +=
        Format("event: reset\ndata: {\"asked_after\":%llu,\"newest\":%llu}\n\n",
               static_cast<unsigned long long>(after), static_cast<unsigned long long>(newest));
    after = newest;
  } else if (const uint64_t oldest = hub.oldest_id(); after + 1 < oldest) {
    opening += Format("event: gap\ndata: {\"missed_from\":%llu,\"missed_to\":%llu}\n\n",
                      static_cast<unsigned long long>(after + 1),
                      static_cast<unsigned long long>(oldest - 1));
  }
  opening += ": stream open\n\n";
  r->status = 200;
  r->type = "text/event-stream";
  r->headers.emplace_back("X-Accel-Buffering", "no");
  r->stream = std::make_unique<EventStream>(hub, after, std::move(opening), &streams_);
}

void HttpApi::Impl::GetMetrics(HttpRequest&, HttpResponse* r) {
  r->status = 200;
  r->type = "text/plain; version=0.0.4; charset=utf-8";
  r->body = Metrics();
}

json HttpApi::Impl::Detail(SimStation& s) const {
  json d = Summary(s);
  const StationConfig& c = s.config();
  json stores = json::object();
  json stores_total = json::object();
  json file_requests = json::array();
  if (StationFiles* files = s.FindExt<StationFiles>(); files != nullptr && files->stores) {
    for (uint32_t kind : kStoreKinds) {
      json list = json::array();
      const std::vector<StoredFile> all = files->stores->List(kind);
      for (size_t i = 0; i < all.size() && i < kMaxListedFiles; ++i) {
        const StoredFile& f = all[i];
        list.push_back({{"name", f.name}, {"size", f.size}, {"time", f.write_time}});
      }
      stores[StoreFolder(kind)] = list;
      stores_total[StoreFolder(kind)] = all.size();
    }
    std::vector<RequestRecord> reqs = files->stores->Requests(kTail);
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
  d["stores_total"] = stores_total;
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
  const EventHub::StationCounts counts = api_.hub().CountsOf(&s);
  for (const EventHub::CommandCount& c : counts.commands) {
    counters.push_back({{"channel", c.channel == TraceRecord::Channel::kMng ? "mng" : "bus"},
                        {"command", EventHub::CommandName(c.channel, c.command)},
                        {"requests", c.requests}});
  }
  d["failed_answers"] = counts.failed_mng > 0 ? json{{"mng", counts.failed_mng}} : json::object();
  d["counters"] = counters;
  d["journal_tail"] = api_.hub().JournalTail(&s, kTail);
  return d;
}

std::string HttpApi::Impl::Metrics() {
  const size_t mng_connections = sim_.MngConnectionCount();
  std::string out;
  auto head = [&](const char* name, const char* type, const char* help) {
    out += Format("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  };
  const std::vector<EventHub::StationCounts> counts = api_.hub().AllCounts();
  head("keshsim_requests_total", "counter",
       "Requests received, by station, channel (mng, bus) and command.");
  for (size_t i = 0; i < counts.size(); ++i) {
    const std::string id = EscapeLabel(StationId(sim_.stations()[i]->config()));
    for (const EventHub::CommandCount& c : counts[i].commands) {
      out += Format("keshsim_requests_total{station=\"%s\",channel=\"%s\",command=\"%s\"} %llu\n",
                    id.c_str(), c.channel == TraceRecord::Channel::kMng ? "mng" : "bus",
                    EventHub::CommandName(c.channel, c.command).c_str(),
                    static_cast<unsigned long long>(c.requests));
    }
  }
  size_t index = 0;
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
    const uint64_t f = counts[index++].failed_mng;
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
  out += Format("keshsim_http_connections %zu\n", server_ ? server_->connections() : 0);
  head("keshsim_events_total", "counter", "Events published on the stream.");
  out +=
      Format("keshsim_events_total %llu\n", static_cast<unsigned long long>(api_.hub().last_id()));
  return out;
}

HttpApiHandler::HttpApiHandler(Simulator& sim, const std::string& token)
    : api_(std::make_unique<HttpApi>(sim, HttpOptions{}, std::string())) {
  api_->token_ = token;
  api_->port_ = 8080;
  api_->impl_ = std::make_unique<HttpApi::Impl>(*api_, sim, true);
}

HttpApiHandler::~HttpApiHandler() = default;

HttpResponse HttpApiHandler::Serve(HttpRequest request, size_t stream_bytes) {
  HttpResponse r;
  if (!api_->impl_->Admit(request, &r)) return r;
  api_->impl_->Handle(request, &r);
  if (r.stream) {
    char buf[1024];
    bool end = false;
    while (!end && r.body.size() < stream_bytes) {
      const size_t n = r.stream->Fill(buf, sizeof buf, &end);
      if (n == 0 && !end) break;
      r.body.append(buf, n);
    }
  }
  return r;
}

}  // namespace vrl::sim
