// A Platform for unit tests that never sleeps.
//
// Clock. NowMs() is a fake monotonic clock (it starts at kStartMs, not 0, so
// that code subtracting times is not helped by a zero base). Only waits and
// AdvanceMs() move it: a wait that times out moves it by its whole time-out, a
// peer's Delay() by the delay. A 60 s time-out therefore runs in microseconds,
// and LastWaitMs() / WaitedMs() tell what the code asked for.
//
// Sockets. TcpSocket hands out an unconnected socket (a real descriptor, see
// Handles; waits on it report kLost, sends and receives fail). Scripted peers
// stand where a station would be. Queue one with AddPeer() before the code
// connects (TcpConnect joins the socket to the first queued peer whose
// host/port match; with none it fails with kErrorConnectionRefused and the
// socket stays unconnected), or make one directly with Peer() for code that
// takes a connected fd. A script is
// a list of steps the peer plays in order:
//   Data(bytes)    one segment: a wait is ready at once, one Recv returns at
//                  most this segment (the rest stays for the next Recv)
//   Delay(ms)      the peer answers after ms: a wait with a longer time-out is
//                  ready after ms, a shorter one times out (and uses up part)
//   Silence()      one wait times out (the clock moves by its time-out)
//   Close()        an orderly close (FIN): waits are ready, Recv returns 0,
//                  for good
//   Error(e)       a reset: waits report kLost (POLLERR|POLLHUP, as on the
//                  POSIX host), Recv fails with Windows error e, for good
//   Lost()         a hang-up: waits report kLost, Recv returns 0, for good
// When the script runs out the peer is silent for ever (a stalled station).
// A Recv without a wait before it sits out a Delay (the clock moves); one that
// would block for good (the next step is Silence, or nothing is left) does not
// block: it fails with kErrorTimedOut and counts in BlockedRecvs(), which a
// test of correct code expects to stay 0.
// Everything sent to a peer is recorded, whole and per Send call, and stays
// readable after the code has closed the connection (PeerAt(i)). OnSend() lets
// a peer answer what it was sent by appending steps.
//
// Files. File operations run on the real POSIX platform (give the code paths
// in a TempDir), with the faults below on top. A file opened for reading is
// handed out under a stand-in fd; Read/StatFd on it reach the real file.
//
// Handles. Every fd this fake hands out (sockets, files) is a real descriptor:
// one end of a socketpair whose other end the fake keeps. Closing it (UniqueFd,
// ::close) is seen by the fake, so OpenHandles() counts exactly what the code
// still holds. Fixtures end with EXPECT_EQ(host.OpenHandles(), 0).
//
// Faults. Every Platform method has an Op and a call counter (Calls(op)).
// FailNext(op, e) fails the next call of op with Windows error e; FailCall(op,
// n, e) fails the n-th call counted since construction (1-based), so a test
// can first run a scenario to count calls and then fail each one in turn
// (IsFallible() tells which ops can fail). A failing Send/Recv/Read returns
// n = -1 with e; a failing WaitReadable returns kFailed (use ForceWait() for
// the other outcomes); a failing GetNodeKind answers kMissing. NowMs,
// WallSeconds and ResolveCase cannot fail.
//
// Waits on an fd the fake did not hand out (a handle of the real bus driver,
// through FakeClockBus of forwarding_bus.h) poll it once without blocking: readable is kReady,
// POLLHUP/POLLERR kLost, POLLNVAL kFailed, nothing yet is a time-out (clock moved by the time-out).
//
// Thread use: every method locks, so the fake may be shared by threads; an
// OnSend handler runs under that (recursive) lock.
//
// A new Platform method gets an Op here and an override that counts it.
#ifndef VRL_TESTING_FAKE_PLATFORM_H_
#define VRL_TESTING_FAKE_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "wire/bytes.h"

namespace vrl {

class PeerScript;

struct PeerStep {
  enum Kind { kData, kDelay, kSilence, kClose, kError, kLost } kind = kData;
  Bytes data;          // kData
  uint64_t ms = 0;     // kDelay: still to wait
  uint32_t error = 0;  // kError
};

// Called after each Send to the peer with the bytes of that call; may append
// steps to `script` (the peer's remaining steps).
using SendHandler = std::function<void(const Bytes& chunk, PeerScript& script)>;

class PeerScript {
 public:
  PeerScript& Data(Bytes bytes);
  PeerScript& Data(const std::string& text);
  // `bytes` in segments cut at the given offsets (ascending, inside bytes).
  PeerScript& Segments(const Bytes& bytes, std::vector<size_t> cuts);
  PeerScript& Delay(uint64_t ms);
  PeerScript& Silence();
  PeerScript& Close();
  PeerScript& Error(uint32_t win_error);
  PeerScript& Lost();
  PeerScript& OnSend(SendHandler handler);

  std::deque<PeerStep>& steps() { return steps_; }
  const SendHandler& handler() const { return handler_; }

 private:
  std::deque<PeerStep> steps_;
  SendHandler handler_;
};

// What a peer saw, kept after the connection is closed.
struct PeerRecord {
  std::string host;  // as passed to TcpConnect ("" for Peer())
  uint16_t port = 0;
  Bytes sent;                // everything sent, in order
  std::vector<Bytes> sends;  // one entry per Send call
  bool closed = false;       // the code closed its fd
};

struct WaitRecord {
  int fd;
  uint32_t timeout_ms;
  WaitResult result;
};

class FakePlatform final : public Platform {
 public:
  enum class Op {
    kNowMs,
    kWallSeconds,
    kWaitReadable,
    kTcpSocket,
    kTcpConnect,
    kSend,
    kRecv,
    kOpenForRead,
    kRead,
    kStatPath,
    kStatFd,
    kCopyFile,
    kDeleteFile,
    kRenameFile,
    kCreateDirectory,
    kListDirectory,
    kResolveCase,
    kGetNodeKind,
    kCurrentFolder,
    kCount  // keep last
  };
  static constexpr uint64_t kStartMs = 1000000;
  static constexpr int64_t kStartWallSeconds = 1767225600;  // 2026-01-01 00:00:00 UTC

  FakePlatform();
  ~FakePlatform() override;
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  static const char* OpName(Op op);
  static bool IsFallible(Op op);

  // --- scripting ---
  // Queues a peer for a later TcpConnect; "" / 0 match any host / port.
  // Returns the peer's index for PeerAt().
  size_t AddPeer(PeerScript script, const std::string& host = "", uint16_t port = 0);
  // A connected fd to a new scripted peer, for code that takes an fd. The
  // caller owns it (wrap it in a UniqueFd).
  int Peer(PeerScript script);
  // Steps appended to the peer that `fd` names now.
  void Extend(int fd, PeerScript more);

  void FailNext(Op op, uint32_t win_error);
  void FailCall(Op op, uint64_t n, uint32_t win_error);
  void FailAlways(Op op, uint32_t win_error);
  // The n-th WaitReadable call (1-based, since construction) returns `r`
  // whatever the fd; kTimedOut moves the clock by that wait's time-out.
  void ForceWait(uint64_t n, WaitResult r);
  void ForceNextWait(WaitResult r);

  void AdvanceMs(uint64_t ms);
  void SetWallSeconds(int64_t seconds);

  // --- inspection ---
  uint64_t Calls(Op op) const;
  uint32_t LastWaitMs() const;  // time-out of the last WaitReadable (0 if none)
  uint64_t WaitedMs() const;    // clock moved by waits, in total
  std::vector<WaitRecord> Waits() const;
  size_t PeerCount() const;
  PeerRecord PeerAt(size_t index) const;
  // Everything sent to the peer that `fd` names, or the last peer ever on it.
  Bytes Sent(int fd) const;
  uint64_t BlockedRecvs() const;
  // Fds handed out and not yet closed by the code, and what each one is.
  size_t OpenHandles() const;
  std::vector<std::string> OpenHandleNames() const;

  // --- Platform ---
  uint64_t NowMs() override;
  int64_t WallSeconds() override;
  WaitResult WaitReadable(int fd, uint32_t timeout_ms) override;
  uint32_t TcpSocket(UniqueFd* out) override;
  uint32_t TcpConnect(int fd, const std::string& host, uint16_t port) override;
  IoResult Send(int fd, const uint8_t* data, size_t n) override;
  IoResult Recv(int fd, uint8_t* buf, size_t n) override;
  uint32_t OpenForRead(const std::string& path, UniqueFd* out) override;
  IoResult Read(int fd, uint8_t* buf, size_t n) override;
  uint32_t StatPath(const std::string& path, FileStat* out) override;
  uint32_t StatFd(int fd, FileStat* out) override;
  uint32_t CopyFile(const std::string& from, const std::string& to, bool fail_if_exists) override;
  uint32_t DeleteFile(const std::string& path) override;
  uint32_t RenameFile(const std::string& from, const std::string& to) override;
  uint32_t CreateDirectory(const std::string& path) override;
  uint32_t ListDirectory(const std::string& folder, const std::string& pattern,
                         std::vector<DirEntry>* out) override;
  std::string ResolveCase(const std::string& path) override;
  uint32_t GetNodeKind(const std::string& path, NodeKind* kind, bool* is_link) override;
  uint32_t CurrentFolder(std::string* out) override;

 private:
  struct Handle {
    int witness = -1;  // the fake's end of the socketpair
#ifdef _WIN32
    std::shared_ptr<int> token;  // what the code's descriptor stands for
#endif
    int real_fd = -1;     // files: the real descriptor
    int peer = -1;        // peers: index into peers_
    bool socket = false;  // made by TcpSocket (connected once peer >= 0)
    std::string name;
  };
  struct PeerState {
    PeerRecord record;
    PeerScript script;
    bool finished = false;  // Close() or Error() reached: stays there
    PeerStep final_step;
  };
  struct Pending {
    PeerScript script;
    std::string host;
    uint16_t port;
    size_t index;
  };

  // Counts the call and returns the injected error for it, if any.
  std::optional<uint32_t> Enter(Op op);
  void SweepClosed();
  Handle* Find(int fd);
  int HandOut(Handle h);  // returns the code's fd, or -1
  PeerState* PeerOf(int fd);

  mutable std::recursive_mutex mu_;
  Platform& real_;
  uint64_t now_ms_ = kStartMs;
  int64_t wall_base_ = kStartWallSeconds;
  uint64_t waited_ms_ = 0;
  uint64_t blocked_recvs_ = 0;
  uint64_t calls_[static_cast<size_t>(Op::kCount)] = {};
  std::map<std::pair<int, uint64_t>, uint32_t> faults_;  // (op, call number) -> error
  std::map<int, uint32_t> always_;                       // op -> error
  std::map<uint64_t, WaitResult> forced_waits_;
  std::vector<WaitRecord> waits_;
  std::map<int, Handle> handles_;       // code's fd -> handle
  std::map<int, int> last_peer_on_fd_;  // code's fd -> peer index, kept after close
  std::vector<PeerState> peers_;
  std::deque<Pending> pending_;
};

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it
// (read-only entries included) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string Path(const std::string& relative) const;
  // Writes a file (parents created), mode 0644 unless given.
  void Write(const std::string& relative, const std::string& content, int mode = 0644) const;
  std::string Read(const std::string& relative) const;
  void MakeDir(const std::string& relative) const;

 private:
  std::string path_;
};

}  // namespace vrl

#endif  // VRL_TESTING_FAKE_PLATFORM_H_
