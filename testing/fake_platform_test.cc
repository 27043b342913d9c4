// The fake's own promises that other tests lean on: honest handle counting,
// time that moves only by waits, segments kept apart, faults on the right call.
#include "testing/fake_platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vrl {
namespace {

using Op = FakePlatform::Op;

// Each test builds its own host, so call counts and peer indexes start afresh. A peer is scripted
// first, reached through TcpOpen, TcpConnect or Peer(), and its steps are then used up by waits
// and receives, which makes the order of calls within a test part of what it checks. Clock
// readings, call counters and peer records are compared with the numbers the script implies.
TEST(FakePlatform, CountsHandlesUntilTheCodeClosesThem) {
  TempDir dir;
  dir.Write("a.txt", "hello");
  FakePlatform host;
  host.AddPeer(PeerScript().Data("x"));
  UniqueFd sock, file;
  ASSERT_EQ(host.TcpOpen("127.0.0.1", 20184, &sock), 0u);
  ASSERT_EQ(host.OpenForRead(dir.Path("a.txt"), &file), 0u);
  EXPECT_EQ(host.OpenHandles(), 2u);
  uint8_t buf[16];
  IoResult r = host.Read(file.get(), buf, sizeof buf);
  ASSERT_EQ(r.n, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  FileStat st;
  EXPECT_EQ(host.StatFd(file.get(), &st), 0u);
  EXPECT_EQ(st.size, 5u);
  file.reset();
  EXPECT_EQ(host.OpenHandles(), 1u);
  // release() gives up ownership, so the raw close below is the single close of this number; if
  // sock still held it, its destructor would close it again.
  int raw = sock.release();
  ::close(raw);  // closed behind the fake's back still counts
  EXPECT_EQ(host.OpenHandles(), 0u);
  // The stale number is no longer a peer, even when reused.
  EXPECT_EQ(host.Recv(raw, buf, sizeof buf).error, kErrorInvalidHandle);
  EXPECT_TRUE(host.PeerAt(0).closed);
}

// A socket is a handle from its creation on; a refused connect leaves it
// unconnected for another try; creation and node kinds fail as operations
// of their own.
TEST(FakePlatform, SocketsAreMadeThenConnected) {
  FakePlatform host;
  UniqueFd sock;
  ASSERT_EQ(host.TcpSocket(&sock), 0u);
  EXPECT_EQ(host.OpenHandles(), 1u);
  EXPECT_EQ(host.WaitReadable(sock.get(), 10), WaitResult::kLost) << "not connected";
  uint8_t b = 0;
  EXPECT_EQ(host.Send(sock.get(), &b, 1).error, kErrorInvalidHandle);
  // No peer is queued yet, hence the refusal; the same socket connects below once one is.
  EXPECT_EQ(host.TcpConnect(sock.get(), "127.0.0.3", 20184), kErrorConnectionRefused);
  host.AddPeer(PeerScript().Data("x"), "127.0.0.3", 20184);
  ASSERT_EQ(host.TcpConnect(sock.get(), "127.0.0.3", 20184), 0u);
  // The queue is empty again here, yet the error is not a refusal: a socket that already has a
  // peer is rejected before any peer is looked for.
  EXPECT_EQ(host.TcpConnect(sock.get(), "127.0.0.3", 20184), kErrorInvalidHandle) << "twice";
  EXPECT_EQ(host.Recv(sock.get(), &b, 1).n, 1);
  EXPECT_EQ(host.PeerAt(0).host, "127.0.0.3");
  sock.reset();
  EXPECT_EQ(host.OpenHandles(), 0u);

  host.FailNext(Op::kTcpSocket, kErrorTooManyOpenFiles);
  EXPECT_EQ(host.TcpSocket(&sock), kErrorTooManyOpenFiles);
  EXPECT_FALSE(sock.valid());
  EXPECT_EQ(host.OpenHandles(), 0u);

  TempDir dir;
  dir.Write("f", "");
  // Both start values differ from what a failure must report, so the checks below prove that the
  // failing call wrote its outputs.
  NodeKind kind = NodeKind::kOther;
  bool is_link = true;
  host.FailNext(Op::kGetNodeKind, kErrorAccessDenied);
  EXPECT_EQ(host.GetNodeKind(dir.Path("f"), &kind, &is_link), kErrorAccessDenied);
  EXPECT_EQ(kind, NodeKind::kMissing);
  EXPECT_FALSE(is_link);
  EXPECT_EQ(host.GetNodeKind(dir.Path("f"), &kind, &is_link), 0u);
  EXPECT_EQ(kind, NodeKind::kFile);
  // An injected failure counts as a call: one failed, one real.
  EXPECT_EQ(host.Calls(Op::kGetNodeKind), 2u);
  EXPECT_TRUE(FakePlatform::IsFallible(Op::kTcpSocket));
  EXPECT_TRUE(FakePlatform::IsFallible(Op::kGetNodeKind));
  EXPECT_TRUE(FakePlatform::IsFallible(Op::kCurrentFolder));
}

TEST(FakePlatform, WaitsMoveTheClockAndNothingElseDoes) {
  FakePlatform host;
  UniqueFd fd(host.Peer(PeerScript().Delay(3000).Data("ab").Silence().Data("c").Close()));
  const uint64_t t0 = host.NowMs();
  EXPECT_EQ(host.WaitReadable(fd.get(), 2000), WaitResult::kTimedOut);  // 1000 ms still to go
  EXPECT_EQ(host.NowMs() - t0, 2000u);
  // Charges the 1000 ms left of the delay, not the 60000 asked for: 2000 + 1000 = 3000.
  EXPECT_EQ(host.WaitReadable(fd.get(), 60000), WaitResult::kReady);
  EXPECT_EQ(host.NowMs() - t0, 3000u);
  uint8_t buf[8];
  EXPECT_EQ(host.Recv(fd.get(), buf, 1).n, 1);  // a segment is handed out piecewise
  EXPECT_EQ(host.Recv(fd.get(), buf, 8).n, 1);
  // This wait uses up the Silence step, whole time-out included: 3000 + 10000 = 13000. The next
  // wait then finds "c".
  EXPECT_EQ(host.WaitReadable(fd.get(), 10000), WaitResult::kTimedOut);
  EXPECT_EQ(host.LastWaitMs(), 10000u);
  EXPECT_EQ(host.NowMs() - t0, 13000u);
  EXPECT_EQ(host.WaitReadable(fd.get(), 10000), WaitResult::kReady);
  EXPECT_EQ(host.Recv(fd.get(), buf, 8).n, 1);  // "c" alone: segments never merge
  EXPECT_EQ(host.Recv(fd.get(), buf, 8).n, 0);
  EXPECT_EQ(host.Recv(fd.get(), buf, 8).n, 0);  // closed stays closed
  EXPECT_EQ(host.WaitedMs(), 13000u);
  EXPECT_EQ(host.BlockedRecvs(), 0u);
}

TEST(FakePlatform, ResetAndHangUpLookAsOnTheHost) {
  FakePlatform host;
  // The data step stands before the reset, so "a" must still arrive before the error takes hold.
  UniqueFd reset(host.Peer(PeerScript().Data("a").Error(kErrorConnReset)));
  UniqueFd hung(host.Peer(PeerScript().Lost()));
  uint8_t buf[4];
  EXPECT_EQ(host.WaitReadable(reset.get(), 100), WaitResult::kReady);
  EXPECT_EQ(host.Recv(reset.get(), buf, 4).n, 1);
  // The second round would see a stalled peer if Error or Lost were used up like ordinary steps.
  for (int i = 0; i < 2; ++i) {  // for good
    EXPECT_EQ(host.WaitReadable(reset.get(), 100), WaitResult::kLost);
    EXPECT_EQ(host.Recv(reset.get(), buf, 4).error, kErrorConnReset);
    EXPECT_EQ(host.Send(reset.get(), buf, 1).error, kErrorConnReset);
    EXPECT_EQ(host.WaitReadable(hung.get(), 100), WaitResult::kLost);
    EXPECT_EQ(host.Recv(hung.get(), buf, 4).n, 0);
  }
  // A lost connection ends a wait at once, so none of the 100 ms time-outs reaches the clock.
  EXPECT_EQ(host.WaitedMs(), 0u);
}

TEST(FakePlatform, ExhaustedScriptStallsWithoutBlocking) {
  FakePlatform host;
  UniqueFd fd(host.Peer(PeerScript().Data("z")));
  uint8_t buf[4];
  EXPECT_EQ(host.Recv(fd.get(), buf, 4).n, 1);
  EXPECT_EQ(host.WaitReadable(fd.get(), 60000), WaitResult::kTimedOut);
  // Nothing is left in the script, so a real Recv would hang here. The first Recv had data ready
  // and is not counted, which leaves the total at 1.
  EXPECT_EQ(host.Recv(fd.get(), buf, 4).error, kErrorTimedOut);
  EXPECT_EQ(host.BlockedRecvs(), 1u);
}

TEST(FakePlatform, FaultsHitTheChosenCallAndCountersCountEveryCall) {
  TempDir dir;
  dir.Write("src", "data");
  FakePlatform host;
  host.FailCall(Op::kCopyFile, 2, kErrorSharingViolation);
  host.FailNext(Op::kDeleteFile, kErrorAccessDenied);
  EXPECT_EQ(host.CopyFile(dir.Path("src"), dir.Path("d1"), true), 0u);
  EXPECT_EQ(host.CopyFile(dir.Path("src"), dir.Path("d2"), true), kErrorSharingViolation);
  // With fail_if_exists set, this succeeds only because the injected failure created no d2.
  EXPECT_EQ(host.CopyFile(dir.Path("src"), dir.Path("d2"), true), 0u);
  EXPECT_EQ(host.DeleteFile(dir.Path("d1")), kErrorAccessDenied);
  // Succeeds because the failed delete left d1 in place.
  EXPECT_EQ(host.DeleteFile(dir.Path("d1")), 0u);
  EXPECT_EQ(host.Calls(Op::kCopyFile), 3u);
  EXPECT_EQ(host.Calls(Op::kDeleteFile), 2u);

  // Both faults are armed before any wait but do not land on the same call: the forced result
  // takes call 1, the failure call 2, and call 3 plays the script. The data is still there by
  // then, so neither fault used up a step.
  host.ForceNextWait(WaitResult::kLost);
  host.FailNext(Op::kWaitReadable, kErrorGenFailure);  // the one after
  UniqueFd fd(host.Peer(PeerScript().Data("q")));
  EXPECT_EQ(host.WaitReadable(fd.get(), 5), WaitResult::kLost);
  EXPECT_EQ(host.WaitReadable(fd.get(), 5), WaitResult::kFailed);
  EXPECT_EQ(host.WaitReadable(fd.get(), 5), WaitResult::kReady);
}

TEST(FakePlatform, ConnectMatchesQueuedPeersAndRecordsSends) {
  FakePlatform host;
  // Port 0 matches any port but the host is fixed, so this peer stays queued until line-up with
  // its own address, while others connect past it.
  host.AddPeer(PeerScript(), "127.0.0.9", 0);
  host.AddPeer(PeerScript().OnSend([](const Bytes& chunk, PeerScript& s) {
    s.Data(Bytes(chunk.rbegin(), chunk.rend()));  // answers each request reversed
  }));
  UniqueFd a, b, c;
  ASSERT_EQ(host.TcpOpen("127.0.0.2", 20184, &a), 0u);  // skips the peer for .9
  // Indexes follow the order of AddPeer, not of connecting, and the host recorded is the one asked
  // for, although this peer was queued without one.
  EXPECT_EQ(host.PeerAt(1).host, "127.0.0.2");
  const uint8_t req[] = {1, 2, 3};
  EXPECT_EQ(host.Send(a.get(), req, 3).n, 3);
  EXPECT_EQ(host.Send(a.get(), req, 1).n, 1);
  uint8_t buf[8];
  // Two answers are waiting by now, {3, 2, 1} and {1}; the buffer has room for both, but one Recv
  // returns one segment.
  ASSERT_EQ(host.Recv(a.get(), buf, 8).n, 3);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(host.Sent(a.get()), (Bytes{1, 2, 3, 1}));
  EXPECT_EQ(host.PeerAt(1).sends.size(), 2u);
  ASSERT_EQ(host.TcpOpen("127.0.0.9", 1, &b), 0u);
  // A peer serves one connection, and both are taken.
  EXPECT_EQ(host.TcpOpen("127.0.0.9", 1, &c), kErrorConnectionRefused);
}

TEST(FakePlatform, ForeignFdIsPolledOnceNeverWaitedFor) {
  FakePlatform host;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd r(p[0]), w(p[1]);
  EXPECT_EQ(host.WaitReadable(r.get(), 45000), WaitResult::kTimedOut);
  // The whole time-out is charged although the pipe was only polled.
  EXPECT_EQ(host.WaitedMs(), 45000u);
  ASSERT_EQ(::write(w.get(), "x", 1), 1);
  EXPECT_EQ(host.WaitReadable(r.get(), 45000), WaitResult::kReady);
  w.reset();
  uint8_t c;
  // Takes out the last byte so that only the hang-up remains; with it still in the pipe, poll
  // would report readable data as well.
  ASSERT_EQ(::read(r.get(), &c, 1), 1);
  EXPECT_EQ(host.WaitReadable(r.get(), 45000), WaitResult::kLost);
}

}  // namespace
}  // namespace vrl
