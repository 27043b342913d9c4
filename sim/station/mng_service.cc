#include "sim/station/mng_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
  std::string name;     // "127.0.0.11:20184 <- 127.0.0.1:41234"
  uint64_t serial = 0;  // numbered from 1: the trace records' connection
  uint32_t local_ip = 0, peer_ip = 0;
  uint16_t peer_port = 0;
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
  uint64_t timer = 0;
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
  if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 512) != 0) {
    *error = Format("station %s: cannot listen on %s:%u: %s", station.config().name.c_str(),
                    ip.c_str(), options_.port, std::strerror(errno));
    return false;
  }
  if (!listen_epoll_.valid()) listen_epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!listen_epoll_.valid()) {
    *error = std::string("epoll: ") + std::strerror(errno);
    return false;
  }
  auto l = std::make_unique<Listener>(Listener{std::move(fd), &station});
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = l.get();
  if (::epoll_ctl(listen_epoll_.get(), EPOLL_CTL_ADD, l->fd.get(), &ev) != 0) {
    *error = std::string("epoll: ") + std::strerror(errno);
    return false;
  }
  listeners_.push_back(std::move(l));
  return true;
}

void MngService::Start() {
  if (listen_epoll_.valid() && !accept_paused_) {
    loop_.Add(listen_epoll_.get(), EPOLLIN, [this](uint32_t) { AcceptReady(); });
  }
}

void MngService::Stop() {
  for (auto& [fd, c] : connections_) {
    loop_.Remove(fd);
    if (c->timer) loop_.Cancel(c->timer);
    if (c->split_timer) loop_.Cancel(c->split_timer);
  }
  connections_.clear();
  if (resume_timer_) loop_.Cancel(resume_timer_);
  resume_timer_ = 0;
  accept_paused_ = false;
  if (listen_epoll_.valid()) loop_.Remove(listen_epoll_.get());
  listeners_.clear();  // closing a listener takes it out of listen_epoll_
}

namespace {

std::string PeerName(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) return "?";
  char ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return Format("%s:%u", ip, ntohs(a.sin_port));
}

}  // namespace

void MngService::SetEnds(int fd, Connection* c) {
  if (!options_.trace) return;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) == 0) {
    c->local_ip = ntohl(a.sin_addr.s_addr);
  }
  len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&a), &len) == 0) {
    c->peer_ip = ntohl(a.sin_addr.s_addr);
    c->peer_port = ntohs(a.sin_port);
  }
}

void MngService::AcceptReady() {
  struct epoll_event ready[64];
  int n = ::epoll_wait(listen_epoll_.get(), ready, 64, 0);
  for (int i = 0; i < n && !accept_paused_; ++i) {
    Accept(*static_cast<Listener*>(ready[i].data.ptr));
  }
}

void MngService::Accept(Listener& l) {
  // Several may be waiting; a burst of clients must not wait a loop turn each.
  for (int i = 0; i < 64; ++i) {
    int raw = ::accept4(l.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (raw < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The client stays queued and the listener readable: retrying now
        // would only spin.
        PauseAccepting(l, errno);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                 errno != ECONNABORTED) {
        log_(LogLevel::kWarn, Format("%s:%u: accept: %s", l.station->config().ip.c_str(),
                                     options_.port, std::strerror(errno)));
      }
      return;
    }
    UniqueFd fd(raw);
    int one = 1;
    // Answers are one write each; the client's next request must not wait for
    // a delayed acknowledgement.
    ::setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string name =
        Format("%s:%u <- %s", l.station->config().ip.c_str(), options_.port, PeerName(raw).c_str());
    if (l.station->faults().Has(Fault::kCloseOnAccept)) {
      log_(LogLevel::kInfo, name + ": closed on accept (fault close-on-accept)");
      continue;  // fd closes here
    }
    auto c = std::make_unique<Connection>();
    c->fd = std::move(fd);
    c->station = l.station;
    c->name = name;
    c->session.set_peer(PeerName(raw));
    c->serial = ++connections_made_;
    SetEnds(raw, c.get());
    Connection* cp = c.get();
    if (!loop_.Add(raw, EPOLLIN | EPOLLRDHUP, [this, cp](uint32_t ev) { OnEvent(*cp, ev); })) {
      log_(LogLevel::kWarn, name + ": cannot watch the connection");
      continue;
    }
    connections_.emplace(raw, std::move(c));
    log_(LogLevel::kDebug, name + ": connected");
    ArmTimer(*cp);
  }
}

void MngService::PauseAccepting(const Listener& l, int err) {
  if (accept_paused_) return;
  accept_paused_ = true;
  loop_.Remove(listen_epoll_.get());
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
  // Still at the limit, the next accept pauses again: a few calls per pause.
  if (!loop_.Add(listen_epoll_.get(), EPOLLIN, [this](uint32_t) { AcceptReady(); })) {
    accept_paused_ = true;
    resume_timer_ = loop_.RunAfter(kAcceptRetryMs, [this] {
      resume_timer_ = 0;
      ResumeAccepting();
    });
  }
}

void MngService::ArmTimer(Connection& c) {
  if (c.timer) loop_.Cancel(c.timer);
  bool mid_frame = !c.mute && (c.have_header > 0 || c.in_param);
  uint32_t ms = mid_frame ? options_.frame_timeout_ms : options_.idle_timeout_ms;
  Connection* cp = &c;
  c.timer = loop_.RunAfter(ms, [this, cp, mid_frame, ms]() {
    cp->timer = 0;
    Close(*cp,
          mid_frame ? Format("stalled inside a frame for %u ms", ms) : Format("idle for %u ms", ms),
          LogLevel::kWarn);
  });
}

void MngService::Close(Connection& c, const std::string& why, LogLevel level) {
  int fd = c.fd.get();
  log_(level, c.name + ": closed: " + why);
  if (c.timer) loop_.Cancel(c.timer);
  if (c.split_timer) loop_.Cancel(c.split_timer);
  loop_.Remove(fd);
  connections_.erase(fd);  // destroys c and closes the socket
  ResumeAccepting();       // a client waiting at the limit can have this descriptor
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
  }
}

// Feeds bytes to the frame reader. False when the connection was closed.
bool MngService::Consume(Connection& c, const uint8_t* data, size_t n) {
  int fd = c.fd.get();
  while (n > 0) {
    if (c.mute) {
      ArmTimer(c);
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
  ArmTimer(c);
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
  r.peer_ip = c.peer_ip;
  r.peer_port = c.peer_port;
  r.frame = &h;
  r.data = param;
  r.size = r.length = n;
  trace_(r);
}

void MngService::Dispatch(Connection& c) {
  MngFrameHeader req = c.h;
  Bytes param = std::move(c.param);
  c.param.clear();
  c.have_header = 0;
  c.in_param = false;
  c.have_param = 0;

  Trace(c, false, req, param.data(), param.size());
  if (options_.record_frames) {
    c.station->Record({req, Bytes(c.header, c.header + kMngHeaderSize), param});
  }

  FaultSet faults = c.station->faults();
  if (faults.Has(Fault::kNoAnswer)) {
    log_(LogLevel::kDebug,
         Format("%s: 0x%x left unanswered (fault no-answer)", c.name.c_str(), req.u32Command));
    return;
  }

  MngAnswer answer;
  const MngHandler* handler = dispatcher_.Find(req.u32Command);
  (*handler)(MngRequest{req, param, *c.station, c.session, log_}, &answer);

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
  Bytes frame(raw, raw + kMngHeaderSize);
  if (send_param) frame.insert(frame.end(), answer.param.begin(), answer.param.end());
  Queue(c, frame.data(), frame.size());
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
