/*
 * Simulates the clock, sockets and descriptors for tests and passes file work to the real
 * platform. A PeerScript queues steps, which WaitReadable and Recv consume against a fake clock,
 * so scripted waits take no real time. HandOut gives the code a descriptor and keeps a Handle for
 * it, which lets SweepClosed notice when the code closes it. Platform calls go through Enter,
 * which counts them and returns a planned fault. The mutex is recursive, so a send handler can
 * call back into the platform on the same thread.
 */
#include "testing/fake_platform.h"

#ifdef _WIN32
#include <process.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>

#include "platform/win32_stand_in.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vrl {

// ---------------------------------------------------------------- PeerScript

PeerScript& PeerScript::Data(Bytes bytes) {
  PeerStep s;
  s.kind = PeerStep::kData;
  s.data = std::move(bytes);
  steps_.push_back(std::move(s));
  return *this;
}

PeerScript& PeerScript::Data(const std::string& text) {
  return Data(Bytes(text.begin(), text.end()));
}

// Each cut is an offset into `bytes`, not a length. With 10 bytes and cuts {3, 7} the steps hold
// 3, 4 and 3 bytes, and Recv does not join steps, so reading them takes at least three receives.
PeerScript& PeerScript::Segments(const Bytes& bytes, std::vector<size_t> cuts) {
  size_t from = 0;
  for (size_t cut : cuts) {
    // Clamping to [from, size] keeps the offsets in order: a cut that goes back or repeats gives
    // an empty piece, which is skipped, and one past the end takes the rest. `from` never exceeds
    // the size, as clamp requires.
    cut = std::clamp(cut, from, bytes.size());
    if (cut > from)
      Data(Bytes(bytes.begin() + static_cast<ptrdiff_t>(from),
                 bytes.begin() + static_cast<ptrdiff_t>(cut)));
    from = cut;
  }
  if (from < bytes.size()) Data(Bytes(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.end()));
  return *this;
}

PeerScript& PeerScript::Delay(uint64_t ms) {
  PeerStep s;
  s.kind = PeerStep::kDelay;
  s.ms = ms;
  steps_.push_back(std::move(s));
  return *this;
}

// One Silence uses up one wait, whatever its timeout, or one receive. A script that has run out of
// steps acts the same way until more are added.
PeerScript& PeerScript::Silence() {
  PeerStep s;
  s.kind = PeerStep::kSilence;
  steps_.push_back(std::move(s));
  return *this;
}

// An orderly end: a wait reports readable and the receive then returns 0 bytes. After Lost the
// receive also returns 0, but the wait reports kLost.
PeerScript& PeerScript::Close() {
  PeerStep s;
  s.kind = PeerStep::kClose;
  steps_.push_back(std::move(s));
  return *this;
}

PeerScript& PeerScript::Error(uint32_t win_error) {
  PeerStep s;
  s.kind = PeerStep::kError;
  s.error = win_error;
  steps_.push_back(std::move(s));
  return *this;
}

PeerScript& PeerScript::Lost() {
  PeerStep s;
  s.kind = PeerStep::kLost;
  steps_.push_back(std::move(s));
  return *this;
}

PeerScript& PeerScript::OnSend(SendHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

// -------------------------------------------------------------- FakePlatform

namespace {

// Closes a descriptor the real platform handed out, on either host.
void CloseReal(int fd) {
  if (fd >= 0) UniqueFd owner(fd);
}

#ifdef _WIN32
// Windows: the code's descriptor is a stand-in of the host's table, closed
// once the table no longer shares the token.
template <typename H>
bool PartnerClosed(const H& h) {
  return !h.token || h.token.use_count() == 1;
}
template <typename H>
void DropWitness(H& h) {
  h.token.reset();
}
#else
// The code's end is closed once our end of the pair reports a hang-up.
template <typename H>
bool PartnerClosed(const H& h) {
  pollfd p{h.witness, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLNVAL)) != 0;
}
template <typename H>
void DropWitness(H& h) {
  if (h.witness >= 0) ::close(h.witness);
}
#endif

}  // namespace

FakePlatform::FakePlatform() : real_(Platform::Default()) {}

FakePlatform::~FakePlatform() {
  // These entries are still open in the code or not swept yet. Our side and the real file are
  // released; the descriptor in the code's hands stays the code's to close.
  for (auto& [fd, h] : handles_) {
    DropWitness(h);
    CloseReal(h.real_fd);
  }
}

const char* FakePlatform::OpName(Op op) {
  switch (op) {
    case Op::kNowMs:
      return "NowMs";
    case Op::kWallSeconds:
      return "WallSeconds";
    case Op::kWaitReadable:
      return "WaitReadable";
    case Op::kTcpSocket:
      return "TcpSocket";
    case Op::kTcpConnect:
      return "TcpConnect";
    case Op::kSend:
      return "Send";
    case Op::kRecv:
      return "Recv";
    case Op::kOpenForRead:
      return "OpenForRead";
    case Op::kRead:
      return "Read";
    case Op::kStatPath:
      return "StatPath";
    case Op::kStatFd:
      return "StatFd";
    case Op::kCopyFile:
      return "CopyFile";
    case Op::kDeleteFile:
      return "DeleteFile";
    case Op::kRenameFile:
      return "RenameFile";
    case Op::kCreateDirectory:
      return "CreateDirectory";
    case Op::kListDirectory:
      return "ListDirectory";
    case Op::kResolveCase:
      return "ResolveCase";
    case Op::kGetNodeKind:
      return "GetNodeKind";
    case Op::kCurrentFolder:
      return "CurrentFolder";
    case Op::kCount:
      break;
  }
  return "?";
}

// The operations excluded here return a plain value with no room for an error. Enter still counts
// them, but a fault planned for one never fires.
bool FakePlatform::IsFallible(Op op) {
  return op != Op::kNowMs && op != Op::kWallSeconds && op != Op::kResolveCase && op != Op::kCount;
}

// Call numbers start at 1, because the count rises before the lookup. A fault planned for this
// exact call wins over a FailAlways error and is removed once used: with FailAlways set and
// FailCall at 3, call 3 gets the single error and call 4 the standing one again.
std::optional<uint32_t> FakePlatform::Enter(Op op) {
  const int i = static_cast<int>(op);
  const uint64_t n = ++calls_[i];
  if (!IsFallible(op)) return std::nullopt;
  auto it = faults_.find({i, n});
  if (it != faults_.end()) {
    uint32_t e = it->second;
    faults_.erase(it);
    return e;
  }
  auto a = always_.find(i);
  if (a != always_.end()) return a->second;
  return std::nullopt;
}

// Nothing tells the fake of a close, so it has to look: before it hands out a number, on a stale
// lookup and before it reports what is open. A peer's record outlives its handle, so tests can
// still read it afterwards.
void FakePlatform::SweepClosed() {
  for (auto it = handles_.begin(); it != handles_.end();) {
    if (PartnerClosed(it->second)) {
      Handle& h = it->second;
      DropWitness(h);
      CloseReal(h.real_fd);
      if (h.peer >= 0) peers_[static_cast<size_t>(h.peer)].record.closed = true;
      it = handles_.erase(it);
    } else {
      ++it;
    }
  }
}

FakePlatform::Handle* FakePlatform::Find(int fd) {
  auto it = handles_.find(fd);
  if (it == handles_.end()) return nullptr;
  if (PartnerClosed(it->second)) {
    SweepClosed();  // the number is stale: the code closed it
    return nullptr;
  }
  return &it->second;
}

// Takes ownership of h.real_fd and closes it on failure, so callers must not. The sweep comes
// first because the system may reuse a closed number, and storing under it would overwrite the old
// entry before its witness and file were released.
int FakePlatform::HandOut(Handle h) {
  SweepClosed();  // a number the code closed may come back now
#ifdef _WIN32
  h.token = std::make_shared<int>(0);
  const int code_fd = win32::AddStandIn(h.token);
  if (code_fd < 0) {
    CloseReal(h.real_fd);
    return -1;
  }
  try {
    if (h.peer >= 0) last_peer_on_fd_[code_fd] = h.peer;
    handles_[code_fd] = std::move(h);
  } catch (...) {
    last_peer_on_fd_.erase(code_fd);
    UniqueFd drop(code_fd);
    CloseReal(h.real_fd);
    throw;
  }
  return code_fd;
#else
  int sv[2];
  // The code gets sv[0] and the Handle keeps sv[1] as witness. The fake sends no data through the
  // pair; it exists so that closing sv[0] shows as a hang-up on sv[1]. SOCK_CLOEXEC keeps a
  // program started by exec from inheriting sv[0], which would hide that close.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    CloseReal(h.real_fd);
    return -1;
  }
  // Out of memory in the bookkeeping (the allocation sweeps cause it) must
  // not leave the pair or the file behind: the code never got them.
  try {
    h.witness = sv[1];
    if (h.peer >= 0) last_peer_on_fd_[sv[0]] = h.peer;
    handles_[sv[0]] = std::move(h);
  } catch (...) {
    last_peer_on_fd_.erase(sv[0]);
    ::close(sv[0]);
    ::close(sv[1]);
    CloseReal(h.real_fd);
    throw;
  }
  return sv[0];
#endif
}

FakePlatform::PeerState* FakePlatform::PeerOf(int fd) {
  Handle* h = Find(fd);
  if (h == nullptr || h->peer < 0) return nullptr;
  return &peers_[static_cast<size_t>(h->peer)];
}

// The record exists at once, but the script waits in pending_ until TcpConnect claims it. An empty
// host or port 0 matches whatever the code asks for, and the returned index works with PeerAt from
// now on.
size_t FakePlatform::AddPeer(PeerScript script, const std::string& host, uint16_t port) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  PeerState state;
  state.record.host = host;
  state.record.port = port;
  peers_.push_back(std::move(state));
  size_t index = peers_.size() - 1;
  pending_.push_back(Pending{std::move(script), host, port, index});
  return index;
}

int FakePlatform::Peer(PeerScript script) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  PeerState state;
  state.script = std::move(script);
  peers_.push_back(std::move(state));
  Handle h;
  h.peer = static_cast<int>(peers_.size() - 1);
  h.name = "peer #" + std::to_string(h.peer);
  return HandOut(std::move(h));
}

// The steps go behind those still queued. Once Recv has consumed a close, loss or error the peer
// is finished, and added steps are never reached.
void FakePlatform::Extend(int fd, PeerScript more) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  PeerState* p = PeerOf(fd);
  if (p == nullptr) throw std::logic_error("FakePlatform::Extend: not a peer fd");
  for (auto& s : more.steps()) p->script.steps().push_back(std::move(s));
}

// Targets the first coming call with nothing planned. After 3 sends, two FailNext(kSend) calls
// take numbers 4 and 5. For kWaitReadable a forced result occupies a number too, since a fault on
// the same call would win and leave that result unused.
void FakePlatform::FailNext(Op op, uint32_t win_error) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const int i = static_cast<int>(op);
  uint64_t n = calls_[i] + 1;
  // Several FailNext / ForceNextWait in a row hit successive calls.
  while (faults_.count({i, n}) || (op == Op::kWaitReadable && forced_waits_.count(n))) ++n;
  faults_[{i, n}] = win_error;
}

void FakePlatform::FailCall(Op op, uint64_t n, uint32_t win_error) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  faults_[{static_cast<int>(op), n}] = win_error;
}

void FakePlatform::FailAlways(Op op, uint32_t win_error) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  always_[static_cast<int>(op)] = win_error;
}

void FakePlatform::ForceWait(uint64_t n, WaitResult r) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  forced_waits_[n] = r;
}

void FakePlatform::ForceNextWait(WaitResult r) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const int i = static_cast<int>(Op::kWaitReadable);
  uint64_t n = calls_[i] + 1;
  while (forced_waits_.count(n) || faults_.count({i, n})) ++n;
  forced_waits_[n] = r;
}

void FakePlatform::AdvanceMs(uint64_t ms) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  now_ms_ += ms;
}

// The wall clock follows the fake clock, so the base leaves out the seconds already passed. At
// 5000 ms after the start, setting 100 stores 95; WallSeconds then returns 95 + 5 = 100, and 101
// once another 1000 ms go by.
void FakePlatform::SetWallSeconds(int64_t seconds) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  wall_base_ = seconds - static_cast<int64_t>((now_ms_ - kStartMs) / 1000);
}

uint64_t FakePlatform::Calls(Op op) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return calls_[static_cast<int>(op)];
}

uint32_t FakePlatform::LastWaitMs() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return waits_.empty() ? 0 : waits_.back().timeout_ms;
}

uint64_t FakePlatform::WaitedMs() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return waited_ms_;
}

std::vector<WaitRecord> FakePlatform::Waits() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return waits_;
}

size_t FakePlatform::PeerCount() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return peers_.size();
}

// Reading a record may change the fake, since the sweep marks closed peers and erases their
// handles; hence the cast. An unknown index gives a default record.
PeerRecord FakePlatform::PeerAt(size_t index) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const_cast<FakePlatform*>(this)->SweepClosed();  // so `closed` is current
  return index < peers_.size() ? peers_[index].record : PeerRecord{};
}

// Goes by the last peer seen on this number, not by an open handle, so the bytes can be read after
// the code has closed it. If another peer gets the same number, its bytes are returned instead.
Bytes FakePlatform::Sent(int fd) const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto it = last_peer_on_fd_.find(fd);
  if (it == last_peer_on_fd_.end()) return {};
  return peers_[static_cast<size_t>(it->second)].record.sent;
}

uint64_t FakePlatform::BlockedRecvs() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return blocked_recvs_;
}

size_t FakePlatform::OpenHandles() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const_cast<FakePlatform*>(this)->SweepClosed();
  return handles_.size();
}

std::vector<std::string> FakePlatform::OpenHandleNames() const {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const_cast<FakePlatform*>(this)->SweepClosed();
  std::vector<std::string> out;
  for (const auto& [fd, h] : handles_) out.push_back("fd " + std::to_string(fd) + ": " + h.name);
  return out;
}

// ------------------------------------------------------------ the Platform

uint64_t FakePlatform::NowMs() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Enter(Op::kNowMs);
  return now_ms_;
}

int64_t FakePlatform::WallSeconds() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Enter(Op::kWallSeconds);
  return wall_base_ + static_cast<int64_t>((now_ms_ - kStartMs) / 1000);
}

WaitResult FakePlatform::WaitReadable(int fd, uint32_t timeout_ms) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto finish = [&](WaitResult r) {
    waits_.push_back(WaitRecord{fd, timeout_ms, r});
    return r;
  };
  auto elapse = [&](uint64_t ms) {
    now_ms_ += ms;
    waited_ms_ += ms;
  };
  if (Enter(Op::kWaitReadable)) return finish(WaitResult::kFailed);
  auto forced = forced_waits_.find(calls_[static_cast<int>(Op::kWaitReadable)]);
  if (forced != forced_waits_.end()) {
    WaitResult r = forced->second;
    forced_waits_.erase(forced);
    // A forced timeout costs its full time, so a caller that loops until a deadline still gets
    // there; other forced results take no time.
    if (r == WaitResult::kTimedOut) elapse(timeout_ms);
    return finish(r);
  }

  Handle* h = Find(fd);
  if (h == nullptr) {
    // Not ours (a scripted bus handle, say): look once, never block.
#ifdef _WIN32
    return finish(WaitResult::kFailed);  // no such descriptors on this host yet
#else
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 0);
    if (rc < 0 || (p.revents & POLLNVAL)) return finish(WaitResult::kFailed);
    if (rc == 0) {
      elapse(timeout_ms);
      return finish(WaitResult::kTimedOut);
    }
    if (p.revents & (POLLHUP | POLLERR)) return finish(WaitResult::kLost);
    return finish(WaitResult::kReady);
#endif
  }
  // An unconnected socket reports a hang-up, as on the POSIX host; a file is
  // always readable.
  if (h->peer < 0) return finish(h->socket ? WaitResult::kLost : WaitResult::kReady);

  PeerState& peer = peers_[static_cast<size_t>(h->peer)];
  // A consumed close keeps the peer readable, so that the caller goes on to receive the 0 bytes; a
  // loss or error stays kLost.
  if (peer.finished) {
    return finish(peer.final_step.kind == PeerStep::kClose ? WaitResult::kReady
                                                           : WaitResult::kLost);
  }
  auto& steps = peer.script.steps();
  // What remains of this wait. For Delay(30), Delay(20), Data and a 100 ms timeout, the delays
  // leave 70, then 50, and the wait ends ready after 50 ms with both delays removed.
  uint64_t left = timeout_ms;
  for (;;) {
    if (steps.empty()) {
      elapse(left);
      return finish(WaitResult::kTimedOut);
    }
    PeerStep& s = steps.front();
    switch (s.kind) {
      case PeerStep::kData:
        // An empty piece is dropped, as reporting it ready would send Recv past it into whatever
        // follows.
        if (s.data.empty()) {
          steps.pop_front();
          continue;
        }
        return finish(WaitResult::kReady);
      case PeerStep::kDelay:
        if (s.ms <= left) {
          elapse(s.ms);
          left -= s.ms;
          steps.pop_front();
          continue;
        }
        // The delay outlasts the wait, so the rest is kept for the next one: Delay(300) with a 100
        // ms timeout leaves 200.
        elapse(left);
        s.ms -= left;
        return finish(WaitResult::kTimedOut);
      case PeerStep::kSilence:
        elapse(left);
        steps.pop_front();
        return finish(WaitResult::kTimedOut);
      case PeerStep::kClose:
        return finish(WaitResult::kReady);
      case PeerStep::kError:
      case PeerStep::kLost:
        return finish(WaitResult::kLost);
    }
  }
}

uint32_t FakePlatform::TcpSocket(UniqueFd* out) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (auto e = Enter(Op::kTcpSocket)) return *e;
  Handle h;
  h.socket = true;
  h.name = "socket (not connected)";
  int fd = HandOut(std::move(h));
  if (fd < 0) return kErrorTooManyOpenFiles;
  out->reset(fd);
  return 0;
}

// The first queued peer whose host and port match is taken, so the order of AddPeer calls decides
// between several that fit. With no match the connection is refused and the socket stays
// unconnected, so the code may try again with it.
uint32_t FakePlatform::TcpConnect(int fd, const std::string& host, uint16_t port) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (auto e = Enter(Op::kTcpConnect)) return *e;
  Handle* h = Find(fd);
  if (h == nullptr || !h->socket || h->peer >= 0) return kErrorInvalidHandle;
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
    return (p.host.empty() || p.host == host) && (p.port == 0 || p.port == port);
  });
  if (it == pending_.end()) return kErrorConnectionRefused;
  // What may run out of memory comes first: a failure leaves the socket
  // unconnected and the peer queued.
  std::string name = "peer #" + std::to_string(it->index) + " " + host + ":" + std::to_string(port);
  std::string record_host = host;
  last_peer_on_fd_[fd] = static_cast<int>(it->index);
  PeerState& peer = peers_[it->index];
  peer.script = std::move(it->script);
  peer.record.host = std::move(record_host);
  peer.record.port = port;
  h->peer = static_cast<int>(it->index);
  h->name = std::move(name);
  pending_.erase(it);
  return 0;
}

IoResult FakePlatform::Send(int fd, const uint8_t* data, size_t n) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (auto e = Enter(Op::kSend)) return IoResult{-1, *e};
  PeerState* peer = PeerOf(fd);
  if (peer == nullptr) return IoResult{-1, kErrorInvalidHandle};
  // Of the scripted endings, an error that Recv has consumed stops sending. One still queued does
  // not, and after a close or loss the bytes are still recorded.
  if (peer->finished && peer->final_step.kind == PeerStep::kError) {
    return IoResult{-1, peer->final_step.error};
  }
  Bytes chunk(data, data + n);
  // Recorded before the handler runs, so a handler that asks for the sent bytes finds this chunk
  // among them. The steps it adds to the script are there for the next wait or receive.
  peer->record.sent.insert(peer->record.sent.end(), chunk.begin(), chunk.end());
  peer->record.sends.push_back(chunk);
  if (peer->script.handler()) {
    SendHandler handler = peer->script.handler();  // the handler may replace itself
    handler(chunk, peer->script);
  }
  return IoResult{static_cast<ssize_t>(n), 0};
}

IoResult FakePlatform::Recv(int fd, uint8_t* buf, size_t n) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (auto e = Enter(Op::kRecv)) return IoResult{-1, *e};
  PeerState* peer = PeerOf(fd);
  if (peer == nullptr) return IoResult{-1, kErrorInvalidHandle};
  if (n == 0) return IoResult{0, 0};
  auto& steps = peer->script.steps();
  for (;;) {
    if (peer->finished) {
      if (peer->final_step.kind == PeerStep::kError) return IoResult{-1, peer->final_step.error};
      return IoResult{0, 0};
    }
    // Fails at once with a timeout instead of blocking the test. The count lets a test check that
    // the code waits for data before it receives.
    if (steps.empty() || steps.front().kind == PeerStep::kSilence) {
      ++blocked_recvs_;  // a real receive would hang here
      if (!steps.empty()) steps.pop_front();
      return IoResult{-1, kErrorTimedOut};
    }
    PeerStep& s = steps.front();
    switch (s.kind) {
      case PeerStep::kData: {
        // What does not fit stays at the front of the queue: 10 bytes read with n = 4 arrive as 4,
        // 4 and 2.
        size_t k = std::min(n, s.data.size());
        std::memcpy(buf, s.data.data(), k);
        s.data.erase(s.data.begin(), s.data.begin() + static_cast<ptrdiff_t>(k));
        if (s.data.empty()) steps.pop_front();
        if (k == 0) continue;
        return IoResult{static_cast<ssize_t>(k), 0};
      }
      case PeerStep::kDelay:
        // This time goes on the clock but not into waited_ms_, which covers WaitReadable alone.
        now_ms_ += s.ms;  // a blocking receive waits it out
        steps.pop_front();
        continue;
      case PeerStep::kLost:
      case PeerStep::kClose:
        peer->finished = true;
        // Copied before the pop, which destroys the step that `s` refers to. The next turn of the
        // loop returns the ending, and so does each later receive.
        peer->final_step.kind = s.kind;
        steps.pop_front();
        continue;
      case PeerStep::kError:
        peer->finished = true;
        peer->final_step = s;
        steps.pop_front();
        continue;
      case PeerStep::kSilence:
        break;  // handled above
    }
  }
}

uint32_t FakePlatform::OpenForRead(const std::string& path, UniqueFd* out) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (auto e = Enter(Op::kOpenForRead)) return *e;
  UniqueFd real;
  if (uint32_t rc = real_.OpenForRead(path, &real)) return rc;
  Handle h;
  h.name = "file " + path;  // before the release: may run out of memory
  h.real_fd = real.release();
  int fd = HandOut(std::move(h));
  if (fd < 0) return kErrorTooManyOpenFiles;
  out->reset(fd);
  return 0;
}

IoResult FakePlatform::Read(int fd, uint8_t* buf, size_t n) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (auto e = Enter(Op::kRead)) return IoResult{-1, *e};
  Handle* h = Find(fd);
  if (h == nullptr || h->real_fd < 0) return IoResult{-1, kErrorInvalidHandle};
  return real_.Read(h->real_fd, buf, n);
}

uint32_t FakePlatform::StatPath(const std::string& path, FileStat* out) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (auto e = Enter(Op::kStatPath)) return *e;
  return real_.StatPath(path, out);
}

uint32_t FakePlatform::StatFd(int fd, FileStat* out) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (auto e = Enter(Op::kStatFd)) return *e;
  Handle* h = Find(fd);
  if (h == nullptr || h->real_fd < 0) return kErrorInvalidHandle;
  return real_.StatFd(h->real_fd, out);
}

uint32_t FakePlatform::CopyFile(const std::string& from, const std::string& to,
                                bool fail_if_exists) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // The fault is decided before the real platform is touched, so a planned failure leaves the disk
  // as it was. The other file calls follow the same order.
  if (auto e = Enter(Op::kCopyFile)) return *e;
  return real_.CopyFile(from, to, fail_if_exists);
}

uint32_t FakePlatform::DeleteFile(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (auto e = Enter(Op::kDeleteFile)) return *e;
  return real_.DeleteFile(path);
}

uint32_t FakePlatform::RenameFile(const std::string& from, const std::string& to) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (auto e = Enter(Op::kRenameFile)) return *e;
  return real_.RenameFile(from, to);
}

uint32_t FakePlatform::CreateDirectory(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (auto e = Enter(Op::kCreateDirectory)) return *e;
  return real_.CreateDirectory(path);
}

uint32_t FakePlatform::ListDirectory(const std::string& folder, const std::string& pattern,
                                     std::vector<DirEntry>* out) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (auto e = Enter(Op::kListDirectory)) {
    out->clear();
    return *e;
  }
  return real_.ListDirectory(folder, pattern, out);
}

std::string FakePlatform::ResolveCase(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Enter(Op::kResolveCase);
  return real_.ResolveCase(path);
}

uint32_t FakePlatform::GetNodeKind(const std::string& path, NodeKind* kind, bool* is_link) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (auto e = Enter(Op::kGetNodeKind)) {
    *kind = NodeKind::kMissing;
    *is_link = false;
    return *e;
  }
  return real_.GetNodeKind(path, kind, is_link);
}

uint32_t FakePlatform::CurrentFolder(std::string* out) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (auto e = Enter(Op::kCurrentFolder)) return *e;
  return real_.CurrentFolder(out);
}

// ------------------------------------------------------------------ TempDir

TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp: a new name from the process, a counter and the clock, made
  // with the system's refusal of an existing folder.
  namespace fs = std::filesystem;
  static std::atomic<unsigned> counter{0};
  const std::string base = fs::temp_directory_path().string();
  // An existing folder makes create_directory return false, and the counter gives the next try
  // another name. After 100 failures the constructor throws, so no object exists without a folder.
  for (int tries = 0; tries < 100; ++tries) {
    std::string p = base + "/vrl-test-" + std::to_string(::_getpid()) + "-" +
                    std::to_string(counter++) + "-" + std::to_string(std::time(nullptr));
    std::error_code ec;
    if (fs::create_directory(p, ec) && !ec) {
      for (char& c : p)
        if (c == '\\') c = '/';
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("no temporary folder");
#else
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/vrl-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer that ends in a null byte.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
#endif
}

TempDir::~TempDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A folder without write or search permission would keep its entries.
  ::chmod(path_.c_str(), 0700);
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is changed before the increment, which is when the iterator opens this folder.
    // Links are left out because chmod follows them and would change a folder elsewhere.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().string().c_str(), 0700);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::Path(const std::string& relative) const { return path_ + "/" + relative; }

void TempDir::Write(const std::string& relative, const std::string& content, int mode) const {
  namespace fs = std::filesystem;
  fs::path p = Path(relative);
  fs::create_directories(p.parent_path());
  {
    // The inner block closes the file before chmod, so the content is flushed first and a mode
    // such as 0400 does not hinder the writing.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("TempDir::Write: cannot write " + p.string());
    f << content;
  }
  ::chmod(p.string().c_str(), static_cast<mode_t>(mode));
}

// A file that is missing or cannot be opened gives an empty string, the same as an empty file; no
// error is raised.
std::string TempDir::Read(const std::string& relative) const {
  std::ifstream f(Path(relative), std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void TempDir::MakeDir(const std::string& relative) const {
  std::filesystem::create_directories(Path(relative));
}

}  // namespace vrl
