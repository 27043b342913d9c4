#include "sim/station/mng_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/format.h"
#include "wire/mng_params.h"

namespace vrl::sim {

using mng::kMngHeaderSize;
using mng::MngFrameHeader;

// ---------------------------------------------------------------------------
// The status and start/stop handlers.

namespace {

constexpr uint16_t kSetRefused = 1;  // 16-bit result of a 0x101 the service would not do

void GetStatus(const MngRequest& req, MngAnswer* answer) {
  uint32_t word;
  {
    std::lock_guard<std::mutex> lock(req.station.state().mu);
    word = mng::MakeStatusWord(req.station.state().mng_status, req.station.state().key_code);
  }
  answer->param.assign(mng::kGetStatusParamSize, 0);
  PutU32LE(answer->param.data() + mng::get_status_off::u32StatusWord, word);
}

void SetStatus(const MngRequest& req, MngAnswer* answer) {
  FaultSet faults = req.station.faults();
  StationState& st = req.station.state();
  uint16_t dst_status;
  uint16_t result = 0;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (req.param.size() < mng::set_status_off::u16Status + 2) {
      dst_status = st.mng_status;
      result = kSetRefused;
    } else {
      uint16_t wanted = GetU16LE(req.param.data() + mng::set_status_off::u16Status);
      if (faults.Has(Fault::kSetResult)) {
        dst_status = wanted;
        result = static_cast<uint16_t>(faults.set_result);
      } else if (faults.Has(Fault::kStatusMismatch)) {
        dst_status = st.mng_status;
      } else if (wanted >= 1 && wanted <= 10) {
        st.mng_status = wanted;
        dst_status = wanted;
      } else {
        dst_status = st.mng_status;
        result = kSetRefused;
      }
    }
  }
  answer->param.assign(mng::kSetStatusParamSize, 0);
  PutU16LE(answer->param.data() + mng::set_status_off::u16Status, dst_status);
  PutU16LE(answer->param.data() + mng::set_status_off::u16Result, result);
}

void SetStationStatus(const MngRequest& req, MngAnswer* answer) {
  constexpr size_t kSize = mng::kStationStatusParamSize;
  FaultSet faults = req.station.faults();
  uint32_t result = kStationResultDone;
  answer->param.assign(kSize, 0);
  if (req.param.size() < kSize) {
    result = kStationResultBadRequest;
  } else {
    std::memcpy(answer->param.data(), req.param.data(), mng::kStationStatusEchoSize);
    uint16_t requested = GetU16LE(req.param.data() + mng::station_status_off::u16Requested);
    std::string name =
        GetText(req.param.data() + mng::station_status_off::szStation, mng::kStationNameFieldSize);
    StationState& st = req.station.state();
    std::lock_guard<std::mutex> lock(st.mu);
    if (faults.Has(Fault::kStationResult)) {
      result = faults.station_result;
    } else if (name != req.station.config().name) {
      result = kStationResultOtherStation;
    } else if (requested == mng::kStationStart) {
      if (st.running) {
        result = kStationResultAlreadyRunning;
      } else {
        st.running = true;
      }
    } else if (requested == mng::kStationStop) {
      if (!st.running) {
        result = kStationResultNotRunning;
      } else {
        st.running = false;
      }
    } else {
      result = kStationResultBadRequest;
    }
  }
  PutU32LE(answer->param.data() + mng::station_status_off::u32Result, result);
}

}  // namespace

void RegisterStatusHandlers(MngDispatcher& dispatcher) {
  dispatcher.Register(mng::kCmdGetMngStatus, GetStatus);
  dispatcher.Register(mng::kCmdSetMngStatus, SetStatus);
  dispatcher.Register(mng::kCmdSetStationStatus, SetStationStatus);
}

// ---------------------------------------------------------------------------
// Connections.

struct MngService::Connection {
  UniqueFd fd;
  SimStation* station = nullptr;
  sockaddr_in peer{};     // as accept4 gave it; the name is made from it when a line needs it
  uint64_t serial = 0;    // numbered from 1: the trace records' connection
  uint32_t local_ip = 0;  // the station's end (its listener's address)
  MngSession session;

  uint8_t header[kMngHeaderSize];
  size_t have_header = 0;
  MngFrameHeader h;
  bool in_param = false;
  Bytes param;
  size_t have_param = 0;

  Bytes out;  // answer bytes not yet written
  size_t out_off = 0;
  Bytes stash;  // input read but not yet consumed while an answer was blocked
  bool close_after_flush = false;
  std::string close_reason;
  bool mute = false;  // stalled on purpose: reads and drops everything
  // Its place in the time-out order (MngService::Timeouts): a read moves it
  // to the end of its list, nothing is armed per read.
  uint64_t last_read_ms = 0;  // loop time of the last input
  int list = -1;              // kIdleList, kFrameList; -1: in none
  Connection* prev = nullptr;
  Connection* next = nullptr;
  uint64_t split_timer = 0;
  bool reading = true;                       // input is taken: no answer pending or held back
  uint32_t interest = EPOLLIN | EPOLLRDHUP;  // what epoll watches now
};

MngService::MngService(EventLoop& loop, MngDispatcher& dispatcher, MngServiceOptions options,
                       LogSink log, TraceSink trace)
    : loop_(loop),
      dispatcher_(dispatcher),
      options_(options),
      log_(std::move(log)),
      trace_(std::move(trace)) {}

MngService::~MngService() { Stop(); }

bool MngService::Listen(SimStation& station, std::string* error) {
  const std::string& ip = station.config().ip;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    *error = "station " + station.config().name + ": bad address '" + ip + "'";
    return false;
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Answers are one write each; a client's next request must not wait for a
  // delayed acknowledgement. Set here, every accepted connection has it.
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 512) != 0) {
    *error = Format("station %s: cannot listen on %s:%u: %s", station.config().name.c_str(),
                    ip.c_str(), options_.port, std::strerror(errno));
    return false;
  }
  listeners_.push_back(
      std::make_unique<Listener>(Listener{std::move(fd), &station, ntohl(addr.sin_addr.s_addr)}));
  return true;
}

// Listeners are edge-triggered: each report is taken to EAGAIN, and at the
// descriptor limit a listener is only noted as pending, so nothing spins
// and pausing costs no call per listener.
void MngService::Start() {
  for (auto& l : listeners_) {
    Listener* lp = l.get();
    loop_.Add(l->fd.get(), EPOLLIN | EPOLLET, [this, lp](uint32_t) { ListenerReady(*lp); });
  }
}

void MngService::Stop() {
  for (auto& [fd, c] : connections_) {
    loop_.Remove(fd);
    if (c->split_timer) loop_.Cancel(c->split_timer);
  }
  lists_[kIdleList] = lists_[kFrameList] = {};
  connections_.clear();
  if (timeout_timer_) loop_.Cancel(timeout_timer_);
  timeout_timer_ = 0;
  if (resume_timer_) loop_.Cancel(resume_timer_);
  resume_timer_ = 0;
  accept_paused_ = false;
  pending_.clear();
  for (auto& l : listeners_) loop_.Remove(l->fd.get());
  listeners_.clear();
}

namespace {

// "127.0.0.11:20184 <- 127.0.0.1:41234": the station's end, then the client's.
std::string ConnectionName(const std::string& station_ip, uint16_t port, const sockaddr_in& peer) {
  char ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  return Format("%s:%u <- %s:%u", station_ip.c_str(), port, ip, ntohs(peer.sin_port));
}

}  // namespace

bool MngService::LogOn(LogLevel level) const {
  return options_.log_level != LogLevel::kOff && level >= options_.log_level;
}

std::string MngService::Name(const Connection& c) const {
  return ConnectionName(c.station->config().ip, options_.port, c.peer);
}

void MngService::ListenerReady(Listener& l) {
  if (accept_paused_) {
    MarkPending(l);
    return;
  }
  Accept(l);
}

void MngService::MarkPending(Listener& l) {
  if (l.pending) return;
  l.pending = true;
  pending_.push_back(&l);
}

void MngService::Accept(Listener& l) {
  // Edge-triggered: everything queued is taken now (a burst of clients waits
  // no loop turn each), up to EAGAIN or the descriptor limit.
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int raw = ::accept4(l.fd.get(), reinterpret_cast<struct sockaddr*>(&peer), &peer_len,
                        SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (raw < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) {
        log_(LogLevel::kWarn, Format("%s:%u: accept: %s", l.station->config().ip.c_str(),
                                     options_.port, std::strerror(errno)));
      }
      // The client stays queued, and no new report comes for it: the
      // listener is tried again when a connection closes or a moment later.
      PauseAccepting(l, errno);
      return;
    }
    UniqueFd fd(raw);  // TCP_NODELAY comes from the listener
    if (l.station->faults().Has(Fault::kCloseOnAccept)) {
      if (LogOn(LogLevel::kInfo)) {
        log_(LogLevel::kInfo, ConnectionName(l.station->config().ip, options_.port, peer) +
                                  ": closed on accept (fault close-on-accept)");
      }
      continue;  // fd closes here
    }
    auto c = std::make_unique<Connection>();
    c->fd = std::move(fd);
    c->station = l.station;
    c->peer = peer;
    c->serial = ++connections_made_;
    c->local_ip = l.ip;
    Connection* cp = c.get();
    if (!loop_.Add(raw, EPOLLIN | EPOLLRDHUP, [this, cp](uint32_t ev) { OnEvent(*cp, ev); })) {
      log_(LogLevel::kWarn, Name(*cp) + ": cannot watch the connection");
      continue;
    }
    connections_.emplace(raw, std::move(c));
    if (LogOn(LogLevel::kDebug)) log_(LogLevel::kDebug, Name(*cp) + ": connected");
    Touch(*cp);
  }
}

void MngService::PauseAccepting(Listener& l, int err) {
  MarkPending(l);
  if (accept_paused_) return;
  accept_paused_ = true;
  resume_timer_ = loop_.RunAfter(kAcceptRetryMs, [this] {
    resume_timer_ = 0;
    ResumeAccepting();
  });
  const uint64_t now = EventLoop::NowMs();
  if (last_limit_warning_ms_ != 0 && now - last_limit_warning_ms_ < kLimitWarningEveryMs) {
    ++pauses_unreported_;
    return;
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  std::string since;
  if (pauses_unreported_ > 0) {
    since = Format("; %llu more pauses since the last warning",
                   static_cast<unsigned long long>(pauses_unreported_));
  }
  if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return;  // told above
  log_(LogLevel::kWarn,
       Format("%s:%u: accept: %s: new connections wait until a descriptor is free "
              "(%zu connections open, descriptor limit %llu)%s",
              l.station->config().ip.c_str(), options_.port, std::strerror(err),
              connections_.size(), static_cast<unsigned long long>(rl.rlim_cur), since.c_str()));
  last_limit_warning_ms_ = now;
  pauses_unreported_ = 0;
}

void MngService::ResumeAccepting() {
  if (!accept_paused_) return;
  if (resume_timer_) loop_.Cancel(resume_timer_);
  resume_timer_ = 0;
  accept_paused_ = false;
  // The listeners that were reported meanwhile; still at the limit, the
  // first accept pauses again and the rest stay pending.
  std::vector<Listener*> todo;
  todo.swap(pending_);
  for (size_t i = 0; i < todo.size(); ++i) {
    Listener* l = todo[i];
    l->pending = false;
    if (accept_paused_) {
      MarkPending(*l);
      continue;
    }
    Accept(*l);
    // Paused again by this one: the others come first next time, so that
    // one busy station does not keep the rest waiting.
    if (accept_paused_ && !pending_.empty() && pending_.front() == l) {
      for (size_t k = i + 1; k < todo.size(); ++k) {
        todo[k]->pending = false;
        MarkPending(*todo[k]);
      }
      std::rotate(pending_.begin(), pending_.begin() + 1, pending_.end());
      return;
    }
  }
}

// A connection inside a frame must go on within the frame time-out, one
// between frames within the idle time-out, each counted from its last input.
// Every connection of a list has the same time-out, so ordered by their last
// input they are ordered by when they are due: one list per time-out, one
// timer for the service, armed for the first that is due.
bool MngService::MidFrame(const Connection& c) const {
  return !c.mute && (c.have_header > 0 || c.in_param);
}

uint64_t MngService::DueMs(const Connection& c) const {
  return c.last_read_ms +
         (c.list == kFrameList ? options_.frame_timeout_ms : options_.idle_timeout_ms);
}

void MngService::Unlink(Connection& c) {
  if (c.list < 0) return;
  Timeouts& l = lists_[c.list];
  (c.prev ? c.prev->next : l.head) = c.next;
  (c.next ? c.next->prev : l.tail) = c.prev;
  c.prev = c.next = nullptr;
  c.list = -1;
}

void MngService::Touch(Connection& c) {
  Unlink(c);
  c.last_read_ms = loop_.LoopTimeMs();
  c.list = MidFrame(c) ? kFrameList : kIdleList;
  Timeouts& l = lists_[c.list];
  c.prev = l.tail;
  (l.tail ? l.tail->next : l.head) = &c;
  l.tail = &c;
  ArmTimeouts(DueMs(c));
}

// Arms the service's timer for `due` unless it fires earlier anyway (then it
// arms itself again for what is left when it fires).
void MngService::ArmTimeouts(uint64_t due) {
  if (timeout_timer_ != 0) {
    if (timeout_due_ms_ <= due) return;
    loop_.Cancel(timeout_timer_);
  }
  const uint64_t now = loop_.LoopTimeMs();
  timeout_due_ms_ = due;
  timeout_timer_ = loop_.RunAfter(due > now ? due - now : 0, [this] { TimeoutsDue(); });
}

void MngService::TimeoutsDue() {
  timeout_timer_ = 0;
  const uint64_t now = EventLoop::NowMs();
  for (int list : {kFrameList, kIdleList}) {
    while (Connection* c = lists_[list].head) {
      if (DueMs(*c) > now) break;
      const uint32_t ms = list == kFrameList ? options_.frame_timeout_ms : options_.idle_timeout_ms;
      Close(*c,
            list == kFrameList ? Format("stalled inside a frame for %u ms", ms)
                               : Format("idle for %u ms", ms),
            LogLevel::kWarn);
    }
  }
  for (int list : {kFrameList, kIdleList}) {
    if (lists_[list].head) ArmTimeouts(DueMs(*lists_[list].head));
  }
}

void MngService::Close(Connection& c, const char* why, LogLevel level) {
  int fd = c.fd.get();
  if (LogOn(level)) log_(level, Name(c) + ": closed: " + why);
  Unlink(c);
  if (c.split_timer) loop_.Cancel(c.split_timer);
  // Closing the socket takes it out of the epoll set: only the handler goes.
  loop_.Forget(fd);
  connections_.erase(fd);  // destroys c and closes the socket
  ResumeAccepting();       // a client waiting at the limit can have this descriptor
}

void MngService::Close(Connection& c, const std::string& why, LogLevel level) {
  Close(c, why.c_str(), level);
}

void MngService::OnEvent(Connection& c, uint32_t events) {
  const int fd = c.fd.get();
  if (events & EPOLLOUT) {
    Flush(c);
    if (connections_.count(fd) == 0) return;
  }
  if (c.reading && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
    ReadSome(c);
  } else if (!c.reading && (events & (EPOLLHUP | EPOLLERR))) {
    Close(c, "connection lost while answering", LogLevel::kInfo);
  }
}

void MngService::ReadSome(Connection& c) {
  uint8_t buf[16384];
  int fd = c.fd.get();
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      Close(c, std::string("receive failed: ") + std::strerror(errno), LogLevel::kInfo);
      return;
    }
    if (n == 0) {
      if (!c.mute && (c.have_header > 0 || c.in_param)) {
        Close(c,
              Format("client closed inside a frame (%zu of %zu bytes)",
                     c.in_param ? kMngHeaderSize + c.have_param : c.have_header,
                     c.in_param ? kMngHeaderSize + c.param.size() : kMngHeaderSize),
              LogLevel::kWarn);
      } else {
        Close(c, "client closed", LogLevel::kDebug);
      }
      return;
    }
    if (!Consume(c, buf, static_cast<size_t>(n))) return;  // closed
    if (!c.reading) return;  // an answer is blocked; the rest waits in stash
    // A short read took all there was: epoll says when more comes (its
    // interest is level-triggered), so no receive is spent on EAGAIN.
    if (static_cast<size_t>(n) < sizeof buf) return;
  }
}

// Feeds bytes to the frame reader. False when the connection was closed.
bool MngService::Consume(Connection& c, const uint8_t* data, size_t n) {
  int fd = c.fd.get();
  while (n > 0) {
    if (c.mute) {
      Touch(c);
      return true;  // swallowed
    }
    if (!c.reading) {
      // One request at a time: wait until the answer is out.
      c.stash.insert(c.stash.end(), data, data + n);
      return true;
    }
    if (!c.in_param) {
      size_t take = std::min(n, kMngHeaderSize - c.have_header);
      std::memcpy(c.header + c.have_header, data, take);
      c.have_header += take;
      data += take;
      n -= take;
      if (c.have_header < kMngHeaderSize) break;
      mng::DecodeHeader(c.header, kMngHeaderSize, &c.h);
      if (c.h.u32Mark != mng::kMngMark) {
        Close(c, Format("bad header mark 0x%08x", c.h.u32Mark), LogLevel::kWarn);
        return false;
      }
      if (dispatcher_.Find(c.h.u32Command) == nullptr) {
        Close(c, Format("unknown command 0x%x", c.h.u32Command), LogLevel::kWarn);
        return false;
      }
      // Refused before anything is sized from it: the size is the client's word.
      if (c.h.u32ParamSize > mng::kMaxMngParamSize) {
        Close(c,
              Format("parameter size %u above the bound of %u", c.h.u32ParamSize,
                     mng::kMaxMngParamSize),
              LogLevel::kWarn);
        return false;
      }
      c.in_param = true;
      c.param.assign(c.h.u32ParamSize, 0);
      c.have_param = 0;
    }
    size_t take = std::min(n, c.param.size() - c.have_param);
    if (take > 0) std::memcpy(c.param.data() + c.have_param, data, take);
    c.have_param += take;
    data += take;
    n -= take;
    if (c.have_param < c.param.size()) break;
    Dispatch(c);
    if (connections_.count(fd) == 0) return false;
  }
  Touch(c);
  return true;
}

void MngService::Trace(const Connection& c, bool tx, const MngFrameHeader& h, const uint8_t* param,
                       size_t n) {
  if (!options_.trace || !trace_) return;
  TraceRecord r;
  r.channel = TraceRecord::Channel::kMng;
  r.tx = tx;
  r.station = c.station;
  r.connection = c.serial;
  r.local_ip = c.local_ip;
  r.local_port = options_.port;
  r.peer_ip = ntohl(c.peer.sin_addr.s_addr);
  r.peer_port = ntohs(c.peer.sin_port);
  r.frame = &h;
  r.data = param;
  r.size = r.length = n;
  trace_(r);
}

void MngService::Dispatch(Connection& c) {
  const MngFrameHeader& req = c.h;
  // The parameter is handed to the handler where it was read; its buffer is
  // used again for the connection's next frame, which is read only after
  // this answer is out.
  const Bytes& param = c.param;
  c.have_header = 0;
  c.in_param = false;
  c.have_param = 0;

  Trace(c, false, req, param.data(), param.size());
  if (options_.record_frames) c.station->Record(req, c.header, param);

  FaultSet faults = c.station->faults();
  if (faults.Has(Fault::kNoAnswer)) {
    if (LogOn(LogLevel::kDebug)) {
      log_(LogLevel::kDebug,
           Format("%s: 0x%x left unanswered (fault no-answer)", Name(c).c_str(), req.u32Command));
    }
    return;
  }

  MngAnswer answer;
  const MngHandler* handler = dispatcher_.Find(req.u32Command);
  (*handler)(MngRequest{req, param, *c.station, c.session, log_}, &answer);
  if (!answer.close && faults.empty() && req.u32NoReply == 0) {
    SendAnswer(c, req, answer);
    return;
  }

  if (req.u32NoReply != 0) {
    if (answer.close) Close(c, answer.close_reason, LogLevel::kInfo);
    return;
  }

  MngFrameHeader h;
  h.u32Mark = faults.Has(Fault::kBadMark) ? mng::kMngMark ^ 0x00FF00FFu : mng::kMngMark;
  h.szSrcAddr = c.station->config().ip;
  h.u16SrcDomain = static_cast<uint16_t>(c.station->config().domain);
  h.u16SrcStation = static_cast<uint16_t>(c.station->config().number);
  h.szDstAddr = req.szSrcAddr;
  h.u16DstDomain = req.u16SrcDomain;
  h.u16DstStation = req.u16SrcStation;
  h.u32Command = faults.Has(Fault::kWrongCommand) ? req.u32Command + 1 : req.u32Command;
  h.u32Return = faults.Has(Fault::kReturnFailure) ? 1 : answer.u32Return;
  if (faults.Has(Fault::kShortAnswer) && !answer.param.empty()) answer.param.pop_back();
  h.u32ParamSize = static_cast<uint32_t>(answer.param.size());
  bool send_param = true;
  if (faults.Has(Fault::kOversizeParam)) {
    h.u32ParamSize = 1u << 20;
    send_param = false;
  }
  uint8_t raw[kMngHeaderSize];
  mng::EncodeHeader(h, raw);
  Trace(c, true, h, answer.param.data(), send_param ? answer.param.size() : 0);

  if (faults.Has(Fault::kCloseAfterHeader)) {
    Queue(c, raw, sizeof raw);
    c.close_after_flush = true;
    c.close_reason = "answer header sent (fault close-after-header)";
    Flush(c);
    return;
  }
  if (faults.Has(Fault::kStallAfterHeader)) {
    Queue(c, raw, sizeof raw);
    c.mute = true;
    Flush(c);
    return;
  }
  if (answer.close) {
    c.close_after_flush = true;
    c.close_reason = answer.close_reason;
  }
  if (faults.Has(Fault::kSplitHeader)) {
    Queue(c, raw, 40);
    // The rest goes out a moment later so that it travels as a segment of
    // its own; the connection takes no input meanwhile.
    Bytes rest(raw + 40, raw + kMngHeaderSize);
    if (send_param) rest.insert(rest.end(), answer.param.begin(), answer.param.end());
    Connection* cp = &c;
    c.split_timer = loop_.RunAfter(5, [this, cp, rest]() {
      cp->split_timer = 0;
      Queue(*cp, rest.data(), rest.size());
      Flush(*cp);
    });
    Flush(c);
    return;
  }
  Queue(c, raw, sizeof raw);
  if (send_param) Queue(c, answer.param.data(), answer.param.size());
  Flush(c);
}

// The answer of a request without faults: header and parameter go to the
// socket in one call, and only what it does not take now waits in `out`.
void MngService::SendAnswer(Connection& c, const MngFrameHeader& req, const MngAnswer& answer) {
  MngFrameHeader h;
  h.szSrcAddr = c.station->config().ip;
  h.u16SrcDomain = static_cast<uint16_t>(c.station->config().domain);
  h.u16SrcStation = static_cast<uint16_t>(c.station->config().number);
  h.szDstAddr = req.szSrcAddr;
  h.u16DstDomain = req.u16SrcDomain;
  h.u16DstStation = req.u16SrcStation;
  h.u32Command = req.u32Command;
  h.u32Return = answer.u32Return;
  h.u32ParamSize = static_cast<uint32_t>(answer.param.size());
  uint8_t raw[kMngHeaderSize];
  mng::EncodeHeader(h, raw);
  Trace(c, true, h, answer.param.data(), answer.param.size());
  if (c.out_off < c.out.size()) {  // still writing an earlier answer
    Queue(c, raw, sizeof raw);
    Queue(c, answer.param.data(), answer.param.size());
    Flush(c);
    return;
  }
  iovec iov[2] = {{raw, sizeof raw},
                  {const_cast<uint8_t*>(answer.param.data()), answer.param.size()}};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = answer.param.empty() ? 1 : 2;
  ssize_t n;
  do {
    n = ::sendmsg(c.fd.get(), &m, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    Close(c, std::string("send failed: ") + std::strerror(errno), LogLevel::kInfo);
    return;
  }
  const size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
  if (sent < sizeof raw) {
    Queue(c, raw + sent, sizeof raw - sent);
    Queue(c, answer.param.data(), answer.param.size());
  } else if (sent - sizeof raw < answer.param.size()) {
    Queue(c, answer.param.data() + (sent - sizeof raw), answer.param.size() - (sent - sizeof raw));
  }
  Flush(c);
}

void MngService::Queue(Connection& c, const uint8_t* data, size_t n) {
  c.out.insert(c.out.end(), data, data + n);
}

void MngService::UpdateInterest(Connection& c) {
  bool want_out = c.out_off < c.out.size();
  c.reading = !want_out && c.split_timer == 0;
  uint32_t events = (c.reading ? EPOLLIN | EPOLLRDHUP : 0u) | (want_out ? EPOLLOUT : 0u);
  if (events != c.interest) {
    c.interest = events;
    loop_.Modify(c.fd.get(), events);
  }
}

void MngService::Flush(Connection& c) {
  int fd = c.fd.get();
  while (c.out_off < c.out.size()) {
    ssize_t n = ::send(fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Close(c, std::string("send failed: ") + std::strerror(errno), LogLevel::kInfo);
      return;
    }
    c.out_off += static_cast<size_t>(n);
  }
  if (c.out_off == c.out.size()) {
    c.out.clear();
    c.out_off = 0;
  }
  UpdateInterest(c);
  if (!c.reading) return;  // still writing, or the split answer is held back
  if (c.close_after_flush) {
    Close(c, c.close_reason, LogLevel::kInfo);
    return;
  }
  if (!c.stash.empty()) {
    Bytes stash = std::move(c.stash);
    c.stash.clear();
    Consume(c, stash.data(), stash.size());
  }
}

}  // namespace vrl::sim
