/*
 * Runs the transfer, delete and clean functions against an in-process station that records each
 * frame it receives and answers through a judge callback. The fixture joins the two ends: the fake
 * platform supplies the station's peer handle, the socket under test takes it over, and the log
 * recorder keeps events and error reports in order. Most tests walk a table of cases, connecting
 * anew for each one, making the call, then comparing return code, recorded commands and reports.
 * Because a case starts from a fresh station and socket, frame counts and indexes begin at zero;
 * log contents do so only where the test clears the recorder or makes a new one.
 */
#include "transfer/send_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "VRLKESHCtrl.h"
#include "testing/fake_platform.h"
#include "testing/log_recorder.h"
#include "testing/recording_station.h"

namespace vrl::transfer {
namespace {

using Op = FakePlatform::Op;

// Builds repeatable test data: std::mt19937 yields the same sequence for a seed on every standard
// library, so a failing case can be rerun with identical bytes.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = gen();
    // Takes the low byte first by shifting, so the result does not depend on the host's byte
    // order. The second bound cuts the last value short: with n = 7901 the final round has i =
    // 7900 and stores one byte.
    for (size_t k = 0; k < 4 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// Shared state for tests that need a connected station. Cases that inject failures by call number
// build their own host, station and socket instead and borrow only the temporary directory.
class SendFileTest : public ::testing::Test {
 protected:
  // Connects `socket_` to a recording station with `judge`.
  void Connect(RecordingStation::Judge judge = nullptr) {
    // The station is replaced before its script is taken, so the peer runs with the new judge and
    // frames recorded on an earlier connection are gone. The log is not cleared here; tests that
    // connect repeatedly and compare the log do that themselves.
    station_ = RecordingStation(std::move(judge));
    socket_.Attach(UniqueFd(host_.Peer(station_.Script())));
  }
  // Passes the fixed last four arguments that the header prescribes. The default kind reaches the
  // wire as 0x100, which the byte-for-byte test checks.
  uint32_t Send(const std::string& name, const std::string& path,
                uint32_t kind = VRL_KESH_UCA_FILE) {
    return SendFile(log_, host_, name, path, kind, socket_, "0.0.0.0", 0, 0, 1);
  }
  void TearDown() override {
    // The attached socket counts as an open handle, so it has to be closed before the count can be
    // expected to be zero. Any handle still open after that was leaked by the code under test or
    // by the test itself.
    socket_.Close();
    EXPECT_EQ(host_.OpenHandles(), 0u);
    EXPECT_EQ(host_.BlockedRecvs(), 0u);
  }

  // Members are destroyed in reverse order. The socket is built on the host and so must stay
  // declared after it, or it would refer to a host not yet constructed and outlive it at the end.
  TempDir dir_;
  FakePlatform host_;
  LogRecorder log_;
  RecordingStation station_;
  mng::CTimeOutSocket socket_{host_};
};

// Pins the block arithmetic at its edges. The announced count is size / 7900 rounded down, and one
// block more than that is sent. An empty file announces 0 and sends one zero block; 7900 bytes
// announce 1 and send a second block of zeros only; 7901 announce 1 and put one byte in the
// second; 64 MiB (67108864 bytes) announce 8494 and send 8495, the last holding 6264 bytes.
TEST_F(SendFileTest, TransfersByteForByte) {
  const struct {
    const char* what;
    size_t size;
  } kCases[] = {{"empty", 0}, {"one block", 7900}, {"one byte more", 7901}, {"64 MiB", 64u << 20}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The size doubles as the seed, so the cases differ in content but stay the same from run to
    // run.
    const std::string data = RandomBytes(c.size, static_cast<uint32_t>(c.size));
    dir_.Write("Release/PROG.DLL", data, 0644);
    Connect();
    log_.Clear();
    ASSERT_EQ(Send("PROG.DLL", dir_.Path("Release/PROG.DLL")), 0u);

    const uint32_t blocks = static_cast<uint32_t>(c.size / 7900);
    const auto& frames = station_.frames();
    // Must be an ASSERT: the loop below indexes frames by block number and relies on this count.
    ASSERT_EQ(frames.size(), blocks + 3u);  // start, blocks 0..count, finish
    const ReceivedFrame& start = frames.front();
    EXPECT_EQ(start.header.u32Command, 0x210u);
    EXPECT_EQ(start.header.u32ParamSize, 132u);
    EXPECT_EQ(start.header.szSrcAddr, "0.0.0.0");
    EXPECT_EQ(start.header.szDstAddr, "0.0.0.0");
    EXPECT_EQ(start.sends, 1u);  // header and parameter in one send
    FileStart s;
    ASSERT_TRUE(DecodeFileStart(start.param.data(), start.param.size(), &s));
    EXPECT_EQ(s.name, "PROG.DLL");
    EXPECT_EQ(s.kind, 0x100u);
    EXPECT_EQ(s.size, c.size);
    EXPECT_EQ(s.block_count, blocks);
    // The bound is inclusive because block numbers run from 0 up to the announced count, not to
    // one less.
    for (uint32_t k = 0; k <= blocks; ++k) {
      // ASSERTs inside the loop stop at the first bad block; with EXPECT a systematic error in the
      // 64 MiB case would print thousands of failures.
      const ReceivedFrame& f = frames[1 + k];
      ASSERT_EQ(f.header.u32Command, 0x211u);
      ASSERT_EQ(f.header.u32ParamSize, 8040u);
      ASSERT_EQ(f.sends, 1u);
      ASSERT_EQ(GetU32LE(f.param.data() + data_off::buffersum), blocks);
      ASSERT_EQ(GetU32LE(f.param.data() + data_off::buffernum), k);
      // SendFile declares full blocks even for the last one and for an empty file. The real length
      // is carried by u32FileSize, which is what separates content from padding.
      ASSERT_EQ(GetU32LE(f.param.data() + data_off::u32DataSize), 7900u);
      ASSERT_EQ(GetU32LE(f.param.data() + data_off::u32FileSize), c.size);
    }
    // Block k holds the bytes from k * 7900; the rest of the last is zero.
    const std::string& got = station_.files().at(0);
    // The station's copy keeps the padding, so it is a whole number of blocks: 15800 bytes for the
    // 7901-byte file.
    ASSERT_EQ(got.size(), (blocks + 1u) * 7900u);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 64 MiB strings.
    EXPECT_TRUE(got.compare(0, c.size, data) == 0);
    // The search starts at the first byte past the content, so npos means that all padding is
    // zero. This would catch bytes of the previous block left in the reused buffer: for 7901
    // bytes, 7899 positions are checked.
    EXPECT_EQ(got.find_first_not_of('\0', c.size), std::string::npos);

    FileFinish fin;
    ASSERT_TRUE(DecodeFileFinish(frames.back().param.data(), frames.back().param.size(), &fin));
    EXPECT_EQ(frames.back().header.u32ParamSize, 420u);
    EXPECT_EQ(fin.finish_mark, 1);
    // This is the finish_flag argument, passed as 1 by Send, and a field of its own beside
    // finish_mark.
    EXPECT_EQ(fin.finish_flag, 1);
    EXPECT_EQ(fin.size, c.size);
    EXPECT_EQ(fin.block_count, blocks);
    EXPECT_EQ(fin.status.size, static_cast<int32_t>(c.size));
    EXPECT_EQ(fin.status.full_name, dir_.Path("Release/PROG.DLL"));
    EXPECT_EQ(fin.status.attribute, 0x20);  // archive: a regular writable file
    struct stat st;
    ASSERT_EQ(::stat(dir_.Path("Release/PROG.DLL").c_str(), &st), 0);
    EXPECT_EQ(fin.status.last_write_time, static_cast<uint32_t>(st.st_mtime));
    // POSIX struct stat has no creation time to compare with, so the test asks only for a non-zero
    // value.
    EXPECT_NE(fin.status.creation_time, 0u);

    // A successful transfer leaves exactly one event, written by the finish step; the start and
    // block steps stay silent.
    EXPECT_EQ(log_.events(),
              std::vector<std::string>{"SendFileFinishSignal(): Return value = 0x0."});
    EXPECT_EQ(host_.OpenHandles(), 1u);  // the socket alone: the file is closed
    socket_.Close();
    // The next case attaches to a new socket object. After the last case TearDown calls Close on
    // this unattached one, so Close has to accept that.
    socket_ = mng::CTimeOutSocket(host_);
  }
}

// Each step trusts a different part of the answer: start and finish look at the result field and
// ignore u32Return, while a data block looks at u32Return alone. The short-answer cases sit at the
// edge of the four-byte result: at offset 112 it needs 116 bytes, so 115 is one too few, and at
// offset 400 it needs 404, so 400 holds none of it.
TEST_F(SendFileTest, EachAnswerIsJudgedByItsOwnField) {
  // 7901 bytes give two data blocks with an announced count of 1, which explains both the doubled
  // 0x211 in the command lists and buffersum=1 in the messages.
  dir_.Write("F.TXT", RandomBytes(7901, 1));
  const std::string kPrefix = "SendFileSignal()[LibVRLKESHCtrl.dll], ";
  const struct {
    const char* what;
    uint32_t command;  // which request gets `answer`
    StationAnswer answer;
    uint32_t want;
    // Shows where the transfer stopped. After a refused start no block follows, and after a failed
    // block 0 neither block 1 nor the finish request follows.
    std::vector<uint32_t> sent;  // commands the station saw
    // The full expected sequence, innermost report first: what the wait reports, then what the
    // step reports, then SendFile's own event. Block failures use a set-error and error-log pair,
    // whereas start and finish failures add plain events.
    std::vector<LogCall> reports;
  } kCases[] = {
      {"start refused with result 3",
       0x210,
       StationAnswer::Result(3),
       3,
       {0x210},
       {{LogCall::kEvent, 256, 0, "SendFile(): SendFileStartSignal() error.", ""}}},
      {"start u32Return is not looked at",
       0x210,
       StationAnswer::Return(9),
       0,
       {0x210, 0x211, 0x211, 0x212},
       {{LogCall::kEvent, 256, 0, "SendFileFinishSignal(): Return value = 0x0.", ""}}},
      {"block refused by u32Return",
       0x211,
       StationAnswer::Return(1),
       VRLERR_KESHCTRL_FILE,
       {0x210, 0x211},
       {{LogCall::kSetError, 0x5070, VRLERR_KESHCTRL_FILE,
         kPrefix + "Receive invalid message.<buffersum=1, buffernum=0>", ""},
        {LogCall::kErrorLog, 0, 0, "LibVRLKESHCtrl.dll", ""},
        {LogCall::kEvent, 256, 0, "SendFile(): SendFileSignal() error.", ""}}},
      {"finish refused with result 5",
       0x212,
       StationAnswer::Result(5),
       5,
       {0x210, 0x211, 0x211, 0x212},
       {{LogCall::kEvent, 256, 0, "SendFileFinishSignal(): Return value = 0x5.", ""},
        {LogCall::kEvent, 256, 0, "SendFile(): SendFileFinishSignal() error.", ""}}},
      {"finish u32Return is not looked at",
       0x212,
       StationAnswer::Return(4),
       0,
       {0x210, 0x211, 0x211, 0x212},
       {{LogCall::kEvent, 256, 0, "SendFileFinishSignal(): Return value = 0x0.", ""}}},
      {"start answered with another command",
       0x210,
       StationAnswer::Command(0x211),
       VRLERR_KESHCTRL_INVALIDANSWER,
       {0x210},
       {{LogCall::kSetError, 0x5070, VRLERR_KESHCTRL_INVALIDANSWER,
         "WaitForReceiveFrame()[LibVRLKESHCtrl.dll], Invalid frame(command id).", ""},
        {LogCall::kErrorLog, 0, 0, "LibVRLKESHCtrl.dll", ""},
        {LogCall::kEvent, 256, 0, "SendFileStartSignal(): WaitForReceiveFrame() error.", ""},
        {LogCall::kEvent, 256, 0, "SendFile(): SendFileStartSignal() error.", ""}}},
      {"start answer too short for its result",
       0x210,
       StationAnswer::ParamSize(115),
       VRLERR_KESHCTRL_INVALIDANSWER,
       {0x210},
       {{LogCall::kEvent, 256, 0, "SendFileStartSignal(): answer parameter too short (115 bytes).",
         ""},
        {LogCall::kEvent, 256, 0, "SendFile(): SendFileStartSignal() error.", ""}}},
      {"finish answer too short for its result",
       0x212,
       StationAnswer::ParamSize(400),
       VRLERR_KESHCTRL_INVALIDANSWER,
       {0x210, 0x211, 0x211, 0x212},
       {{LogCall::kEvent, 256, 0, "SendFileFinishSignal(): answer parameter too short (400 bytes).",
         ""},
        {LogCall::kEvent, 256, 0, "SendFile(): SendFileFinishSignal() error.", ""}}},
      {"block answered with another command",
       0x211,
       StationAnswer::Command(0x212),
       VRLERR_KESHCTRL_INVALIDANSWER,
       {0x210, 0x211},
       {{LogCall::kSetError, 0x5070, VRLERR_KESHCTRL_INVALIDANSWER,
         "WaitForReceiveFrame()[LibVRLKESHCtrl.dll], Invalid frame(command id).", ""},
        {LogCall::kErrorLog, 0, 0, "LibVRLKESHCtrl.dll", ""},
        {LogCall::kSetError, 0x5070, VRLERR_KESHCTRL_INVALIDANSWER,
         kPrefix + "Can't WaitForReceiveFrame().<buffersum=1, buffernum=0>", ""},
        {LogCall::kErrorLog, 0, 0, "LibVRLKESHCtrl.dll", ""},
        {LogCall::kEvent, 256, 0, "SendFile(): SendFileSignal() error.", ""}}},
      {"finish answered with another command",
       0x212,
       StationAnswer::Command(0x210),
       VRLERR_KESHCTRL_INVALIDANSWER,
       {0x210, 0x211, 0x211, 0x212},
       {{LogCall::kSetError, 0x5070, VRLERR_KESHCTRL_INVALIDANSWER,
         "WaitForReceiveFrame()[LibVRLKESHCtrl.dll], Invalid frame(command id).", ""},
        {LogCall::kErrorLog, 0, 0, "LibVRLKESHCtrl.dll", ""},
        {LogCall::kEvent, 256, 0, "SendFileFinishSignal(): WaitForReceiveFrame() error.", ""},
        {LogCall::kEvent, 256, 0, "SendFile(): SendFileFinishSignal() error.", ""}}},
      {"station closes instead of answering a block",
       0x211,
       StationAnswer::Closed(),
       VRLERR_KESHCTRL_SOCKET,
       {0x210, 0x211},
       {{LogCall::kSetError, 0x5070, VRLERR_KESHCTRL_SOCKET,
         "WaitForReceiveFrame()[LibVRLKESHCtrl.dll], Socket Closed.", ""},
        {LogCall::kErrorLog, 0, 0, "LibVRLKESHCtrl.dll", ""},
        {LogCall::kSetError, 0x5070, VRLERR_KESHCTRL_SOCKET,
         kPrefix + "Can't WaitForReceiveFrame().<buffersum=1, buffernum=0>", ""},
        {LogCall::kErrorLog, 0, 0, "LibVRLKESHCtrl.dll", ""},
        {LogCall::kEvent, 256, 0, "SendFile(): SendFileSignal() error.", ""}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Only the chosen command gets the case's answer; other requests get the default, which lets
    // the transfer reach the step under test. The lambda holds the loop's case by reference, so
    // the connection must be closed before the iteration ends.
    Connect([&](const ReceivedFrame& f, size_t) {
      return f.header.u32Command == c.command ? c.answer : StationAnswer();
    });
    log_.Clear();
    EXPECT_EQ(Send("F.TXT", dir_.Path("F.TXT")), c.want);
    EXPECT_EQ(station_.commands(), c.sent);
    EXPECT_EQ(log_.reports(), c.reports);
    socket_.Close();
    socket_ = mng::CTimeOutSocket(host_);
    EXPECT_EQ(host_.OpenHandles(), 0u);
  }
}

// Each request is a single send, so the number of the send selects the step. The codes are not
// uniform: a failed send in the start or block step gives VRLERR_KESHCTRL_SOCKET, in the finish
// step VRLERR_KESHCTRL_FILE.
TEST_F(SendFileTest, FailedSendsReturnTheirStepsCodes) {
  dir_.Write("F.TXT", RandomBytes(7901, 2));  // sends: 1 start, 2-3 blocks, 4 finish
  const std::string kPrefix = "SendFileSignal()[LibVRLKESHCtrl.dll], ";
  const struct {
    const char* what;
    uint64_t send_no;
    uint32_t want;
    std::vector<LogCall> reports;
  } kCases[] = {
      {"start",
       1,
       VRLERR_KESHCTRL_SOCKET,
       {{LogCall::kEvent, 256, 0, "SendFileStartSignal(): CSocket.Send() error.", ""},
        {LogCall::kEvent, 256, 0, "SendFile(): SendFileStartSignal() error.", ""}}},
      {"second block",
       3,
       VRLERR_KESHCTRL_SOCKET,
       {{LogCall::kSetError, 0x5070, VRLERR_KESHCTRL_SOCKET,
         kPrefix + "Can't send by socket.<buffersum=1, buffernum=1>", ""},
        {LogCall::kErrorLog, 0, 0, "LibVRLKESHCtrl.dll", ""},
        {LogCall::kEvent, 256, 0, "SendFile(): SendFileSignal() error.", ""}}},
      {"finish",
       4,
       VRLERR_KESHCTRL_FILE,
       {{LogCall::kEvent, 256, 0, "SendFileFinishSignal(): CSocket.Send() error.", ""},
        {LogCall::kEvent, 256, 0, "SendFile(): SendFileFinishSignal() error.", ""}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh platform per case makes call numbers count from this transfer's first send; on the
    // shared host they would include sends of earlier cases.
    FakePlatform host;
    LogRecorder log;
    RecordingStation station;
    mng::CTimeOutSocket socket(host);
    socket.Attach(UniqueFd(host.Peer(station.Script())));
    host.FailCall(Op::kSend, c.send_no, kErrorBrokenPipe);
    EXPECT_EQ(SendFile(log, host, "F.TXT", dir_.Path("F.TXT"), VRL_KESH_WEXC_FILE, socket,
                       "0.0.0.0", 0, 0, 1),
              c.want);
    EXPECT_EQ(log.reports(), c.reports);
    // If send 3 fails, the start and block 0 have arrived, so two frames are recorded. A retry or
    // a finish request after the failure would raise the count.
    EXPECT_EQ(station.frames().size(), c.send_no - 1);  // nothing after the failed send
    socket.Close();
    EXPECT_EQ(host.OpenHandles(), 0u);
  }
}

// Local failures share one return code, so the event text is what tells them apart. Failures
// before the first read leave the station without any request.
TEST_F(SendFileTest, LocalFileFailuresSendNothingFurther) {
  dir_.Write("F.TXT", RandomBytes(3 * 7900, 3));
  const std::string path = dir_.Path("F.TXT");
  const struct {
    const char* what;
    std::string path;
    // Op::kCount stands for no injected failure; the missing file fails by itself.
    Op fail;
    uint64_t call;
    // The failing second read still leaves 0x210 and one 0x211 behind, which shows that a block is
    // sent before the next one is read. No finish request follows, although three blocks were
    // announced for 23700 bytes.
    std::vector<uint32_t> sent;
    std::string event;
  } kCases[] = {
      {"missing file",
       dir_.Path("NONE.TXT"),
       Op::kCount,
       0,
       {},
       "SendFile(): File(" + dir_.Path("NONE.TXT") + ") open error."},
      {"open fails", path, Op::kOpenForRead, 1, {}, "SendFile(): File(" + path + ") open error."},
      {"status fails",
       path,
       Op::kStatFd,
       1,
       {},
       "SendFile(): CFile(" + path + ").GetStatus() error."},
      {"second read fails", path, Op::kRead, 2, {0x210, 0x211}, "SendFile(): CFile.Read() error."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakePlatform host;
    LogRecorder log;
    RecordingStation station;
    mng::CTimeOutSocket socket(host);
    socket.Attach(UniqueFd(host.Peer(station.Script())));
    if (c.fail != Op::kCount) host.FailCall(c.fail, c.call, kErrorAccessDenied);
    EXPECT_EQ(SendFile(log, host, "F.TXT", c.path, VRL_KESH_WEXC_FILE, socket, "0.0.0.0", 0, 0, 1),
              VRLERR_KESHCTRL_FILE);
    EXPECT_EQ(station.commands(), c.sent);
    EXPECT_EQ(log.events(), std::vector<std::string>{c.event});
    EXPECT_EQ(host.OpenHandles(), 1u);  // the file is closed on every path
    socket.Close();
  }
}

// 0x80000000 is 2147483648, one more than the largest signed 32-bit value, and the status record's
// size is compared as int32_t elsewhere in these tests. The refusal has to come before the start
// request, since that request already carries the size.
TEST_F(SendFileTest, FileTooLargeForTheSizeFieldIsRefused) {
  dir_.Write("HUGE.BIN", "");
  std::error_code ec;  // sparse, on both hosts
  std::filesystem::resize_file(dir_.Path("HUGE.BIN"), 0x80000000ull, ec);
  ASSERT_FALSE(ec) << ec.message();
  Connect();
  EXPECT_EQ(Send("HUGE.BIN", dir_.Path("HUGE.BIN")), VRLERR_KESHCTRL_FILE);
  EXPECT_TRUE(station_.frames().empty());
  EXPECT_EQ(log_.events(), std::vector<std::string>{"SendFile(): File(" + dir_.Path("HUGE.BIN") +
                                                    ") too large: 2147483648 bytes (at most "
                                                    "2147483647)."});
}

// Covers both sides of the name limit, 99 and 100 bytes, and both separators. In the double-byte
// case 0x5C, the code of a backslash, is the second byte of a character; a plain byte search for
// separators would wrongly refuse that name.
TEST_F(SendFileTest, NamesThatDoNotFitAreRefusedBeforeAnythingIsSent) {
  dir_.Write("F.TXT", "x");
  // Grows the path by single-letter directories, so the total exceeds the limit while each
  // component stays short. With a 20-byte temporary path the loop ends at 243 bytes of
  // directories, 263 together, before the file name is even added.
  std::string deep = "d";
  while (dir_.path().size() + deep.size() < 262) deep += "/d";
  dir_.Write(deep + "/F.TXT", "x");
  const struct {
    const char* what;
    std::string name;
    std::string path;
    uint32_t want;
  } kCases[] = {
      {"99-byte name fits", std::string(99, 'N'), dir_.Path("F.TXT"), 0},
      {"100-byte name", std::string(100, 'N'), dir_.Path("F.TXT"), VRLERR_KESHCTRL_NAMETOOLONG},
      {"path over 259 bytes", "F.TXT", dir_.Path(deep + "/F.TXT"), VRLERR_KESHCTRL_NAMETOOLONG},
      {"name with a separator", "..\\F.TXT", dir_.Path("F.TXT"), VRLERR_COMMON_INVALIDPARAM},
      {"name with a slash", "a/F.TXT", dir_.Path("F.TXT"), VRLERR_COMMON_INVALIDPARAM},
      {"double-byte name with 0x5C", "\x95\x5C.TXT", dir_.Path("F.TXT"), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Connect();
    log_.Clear();
    EXPECT_EQ(Send(c.name, c.path), c.want);
    if (c.want != 0) {
      EXPECT_TRUE(station_.frames().empty());
      // A refusal is reported once, and the size of the list is asserted because the next check
      // reads its first entry.
      ASSERT_EQ(log_.events().size(), 1u);
      EXPECT_NE(
          log_.events()[0].find(c.want == VRLERR_KESHCTRL_NAMETOOLONG ? "too long" : "not a plain"),
          std::string::npos);
    } else {
      // The name is read back from the start request, so an accepted name must arrive whole,
      // including the 99-byte one.
      FileStart s;
      ASSERT_TRUE(DecodeFileStart(station_.frames()[0].param.data(), 132, &s));
      EXPECT_EQ(s.name, c.name);  // never cut
    }
    socket_.Close();
    socket_ = mng::CTimeOutSocket(host_);
  }
}

// The bits add up: 0x20 archive, plus 0x01 read-only for mode 0444, plus 0x02 hidden for a leading
// dot. The station-side name is F.TXT throughout, so the hidden bit must come from the local
// file's name.
TEST_F(SendFileTest, StatusRecordCarriesTheWindowsAttributes) {
  const struct {
    const char* file;
    int mode;
    uint8_t want;
  } kCases[] = {{"PLAIN.TXT", 0644, 0x20}, {"RO.TXT", 0444, 0x21}, {".HIDDEN", 0644, 0x22}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    dir_.Write(c.file, "x", c.mode);
    Connect();
    ASSERT_EQ(Send("F.TXT", dir_.Path(c.file)), 0u);
    FileFinish fin;
    ASSERT_TRUE(DecodeFileFinish(station_.frames().back().param.data(), 420, &fin));
    EXPECT_EQ(fin.status.attribute, c.want);
    socket_.Close();
    socket_ = mng::CTimeOutSocket(host_);
  }
}

// The file starts at 7905 bytes and announces one block. The append adds 15800, making 23705
// bytes, or three full blocks and 5 bytes, hence block numbers 0 to 3.
TEST_F(SendFileTest, FileThatGrowsGetsFurtherBlocks) {
  dir_.Write("LOG.TXT", std::string(7900 + 5, 'a'));
  const std::string path = dir_.Path("LOG.TXT");
  Connect([&](const ReceivedFrame& f, size_t) {
    // Only block 0 triggers the append. Adding two blocks' worth on every block would make the
    // file grow faster than it is read, and the transfer would not end.
    if (f.header.u32Command == 0x211 && GetU32LE(f.param.data() + data_off::buffernum) == 0) {
      // The temporary stream is flushed and closed at the end of this statement, before the answer
      // goes out. SendFile is waiting for that answer, so its next read sees the whole append.
      std::ofstream(path, std::ios::app | std::ios::binary) << std::string(2 * 7900, 'b');
    }
    return StationAnswer();
  });
  ASSERT_EQ(Send("LOG.TXT", path), 0u);
  std::vector<uint32_t> nums;
  for (const auto& f : station_.frames()) {
    if (f.header.u32Command != 0x211) continue;
    nums.push_back(GetU32LE(f.param.data() + data_off::buffernum));
    EXPECT_EQ(GetU32LE(f.param.data() + data_off::buffersum), 1u);  // as announced
  }
  EXPECT_EQ(nums, (std::vector<uint32_t>{0, 1, 2, 3}));
  FileFinish fin;
  ASSERT_TRUE(DecodeFileFinish(station_.frames().back().param.data(), 420, &fin));
  EXPECT_EQ(fin.size, 7905u);  // the size read when the transfer began
}

// Calls the block step directly, because SendFile does not hand it more than 7900 bytes and so
// cannot reach the size check.
TEST_F(SendFileTest, BlockStepChecksTheDataSizeFirst) {
  Connect();
  FileStatusRecord status;
  uint8_t data[7901] = {};
  EXPECT_EQ(SendFileSignal(log_, "F", 0x100, 0, 0, 0, data, 7901, status, socket_,
                           mng::RequestHeader("0.0.0.0", 0, 0)),
            VRLERR_KESHCTRL_FILE);
  EXPECT_EQ(log_.reports(),
            (std::vector<LogCall>{{LogCall::kSetError, 0x5070, VRLERR_KESHCTRL_FILE,
                                   "SendFileSignal()[LibVRLKESHCtrl.dll], Invalid Buffer Size = "
                                   "'7901' ( > 7900).",
                                   ""},
                                  {LogCall::kErrorLog, 0, 0, "LibVRLKESHCtrl.dll", ""}}));
  // The refused block left the connection untouched, which is why the valid block below can use
  // the same socket and is found as frame 0.
  EXPECT_TRUE(station_.frames().empty());

  // A short block is zero beyond its data size, which the field carries.
  ASSERT_EQ(SendFileSignal(log_, "F", 0x100, 0, 0, 7, data, 10, status, socket_,
                           mng::RequestHeader("0.0.0.0", 0, 0)),
            0u);
  const ReceivedFrame& f = station_.frames().at(0);
  EXPECT_EQ(GetU32LE(f.param.data() + data_off::u32DataSize), 10u);
  // The reserved argument travels unchanged; 7 is merely a value that differs from the other zero
  // arguments, so a mix-up would show.
  EXPECT_EQ(GetU32LE(f.param.data() + data_off::u32Reserved), 7u);
}

// Delete and clean send the same request and judge the answer in the same order: wait, u32Return,
// then result. Return(1, 7) sets both fields and must give VRLERR_KESHCTRL_SOCKET, not 7. The
// event ending in "= 0." appears even with result 7 or 6, so it tells only that u32Return was 0;
// the return value tells whether the station obeyed. A 104-byte answer ends exactly where the
// result begins.
TEST_F(SendFileTest, DeleteAndCleanJudgeReturnThenResult) {
  const struct {
    const char* what;
    bool clean;
    StationAnswer answer;
    uint32_t want;
    std::vector<LogCall> reports;
    // Last and defaulted, so that only the two send-failure cases need to name it.
    bool send_fails = false;
  } kCases[] = {
      {"delete send fails",
       false,
       StationAnswer(),
       VRLERR_KESHCTRL_SOCKET,
       {{LogCall::kEvent, 256, 0, "SendDeleteFileSignal(): CSocket.Send()error.", ""}},
       true},
      {"delete answered with another command",
       false,
       StationAnswer::Command(0x212),
       VRLERR_KESHCTRL_INVALIDANSWER,
       {{LogCall::kSetError, 0x5070, VRLERR_KESHCTRL_INVALIDANSWER,
         "WaitForReceiveFrame()[LibVRLKESHCtrl.dll], Invalid frame(command id).", ""},
        {LogCall::kErrorLog, 0, 0, "LibVRLKESHCtrl.dll", ""},
        {LogCall::kEvent, 256, 0, "SendDeleteFileSignal(): WaitForReceiveFrame() error.", ""}}},
      {"clean send fails",
       true,
       StationAnswer(),
       VRLERR_KESHCTRL_SOCKET,
       {{LogCall::kSetError, 0x5070, VRLERR_KESHCTRL_SOCKET, "KESHCleanDirectory(), sock->Send().",
         ""},
        {LogCall::kErrorLog, 0, 0, "LibVRLKESHCtrl.dll", ""}},
       true},
      {"clean answered with another command",
       true,
       StationAnswer::Command(0x212),
       VRLERR_KESHCTRL_INVALIDANSWER,
       {{LogCall::kSetError, 0x5070, VRLERR_KESHCTRL_INVALIDANSWER,
         "WaitForReceiveFrame()[LibVRLKESHCtrl.dll], Invalid frame(command id).", ""},
        {LogCall::kErrorLog, 0, 0, "LibVRLKESHCtrl.dll", ""},
        {LogCall::kSetError, 0x5070, VRLERR_KESHCTRL_INVALIDANSWER,
         "KESHCleanDirectory(), WaitForReceiveFrame().", ""},
        {LogCall::kErrorLog, 0, 0, "LibVRLKESHCtrl.dll", ""}}},
      {"deleted",
       false,
       StationAnswer(),
       0,
       {{LogCall::kEvent, 256, 0, "SendDeleteFileSignal() = 0.", ""}}},
      {"station keeps the file",
       false,
       StationAnswer::Result(7),
       7,
       {{LogCall::kEvent, 256, 0, "SendDeleteFileSignal() = 0.", ""},
        {LogCall::kEvent, 256, 0,
         "SendDeleteFileSignal(): File(A.TXT) not deleted, return value = 0x7.", ""}}},
      {"u32Return set",
       false,
       StationAnswer::Return(1, 7),
       VRLERR_KESHCTRL_SOCKET,
       {{LogCall::kEvent, 256, 0, "SendDeleteFileSignal(): 'hdr.u32Return != SUCCEED' error.",
         ""}}},
      {"cleaned",
       true,
       StationAnswer(),
       0,
       {{LogCall::kEvent, 256, 0, "KESHCleanDirectory() = 0.", ""}}},
      {"clean refused",
       true,
       StationAnswer::Result(6),
       6,
       {{LogCall::kEvent, 256, 0, "KESHCleanDirectory() = 0.", ""}}},
      {"clean u32Return set",
       true,
       StationAnswer::Return(2),
       VRLERR_KESHCTRL_SOCKET,
       {{LogCall::kSetError, 0x5070, VRLERR_KESHCTRL_SOCKET,
         "KESHCleanDirectory(), Return value from VRLKESHMng.", ""},
        {LogCall::kErrorLog, 0, 0, "LibVRLKESHCtrl.dll", ""}}},
      {"clean answer too short",
       true,
       StationAnswer::ParamSize(104),
       VRLERR_KESHCTRL_INVALIDANSWER,
       {{LogCall::kSetError, 0x5070, VRLERR_KESHCTRL_INVALIDANSWER,
         "KESHCleanDirectory(), answer parameter too short.", ""},
        {LogCall::kErrorLog, 0, 0, "LibVRLKESHCtrl.dll", ""}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Connect([&](const ReceivedFrame&, size_t) { return c.answer; });
    log_.Clear();
    // Set after Connect and directly before the call, so that the failure hits the request itself.
    if (c.send_fails) host_.FailNext(Op::kSend, kErrorBrokenPipe);
    uint32_t rc = c.clean ? KESHCleanDirectory(log_, VRL_KESH_WEXC_FILE, socket_)
                          : SendDeleteFileSignal(log_, VRL_KESH_WEXC_FILE, "A.TXT", socket_);
    EXPECT_EQ(rc, c.want);
    EXPECT_EQ(log_.reports(), c.reports);
    if (c.send_fails) {
      EXPECT_TRUE(station_.frames().empty());
      socket_.Close();
      socket_ = mng::CTimeOutSocket(host_);
      // No frame was recorded, so the frame checks below have nothing to read; the socket has
      // already been renewed for the next case.
      continue;
    }
    ASSERT_EQ(station_.frames().size(), 1u);
    const ReceivedFrame& f = station_.frames()[0];
    EXPECT_EQ(f.header.u32Command, 0x220u);
    EXPECT_EQ(f.header.u32ParamSize, 124u);
    EXPECT_EQ(f.header.szSrcAddr, "0.0.0.0");
    EXPECT_EQ(f.header.szDstAddr, "");
    EXPECT_EQ(f.sends, 1u);
    EXPECT_EQ(GetU32LE(f.param.data()), 0x102u);
    // The explicit length keeps the zero bytes, which a constructor taking only the pointer would
    // stop at. The name field starts after the four-byte kind.
    std::string name_field(reinterpret_cast<const char*>(f.param.data() + 4), 100);
    // All 100 bytes are compared, so leftovers after the name would fail. This matters most for
    // clean, where the all-zero name is what makes the request cover the whole store.
    EXPECT_EQ(name_field,
              c.clean ? std::string(100, '\0') : std::string("A.TXT") + std::string(95, '\0'));
    socket_.Close();
    socket_ = mng::CTimeOutSocket(host_);
  }
}

// An empty name must be refused here because on the wire it would be the same request as
// KESHCleanDirectory's, deleting every file of the kind instead of one.
TEST_F(SendFileTest, DeleteRefusesNamesThatAreNotOneFile) {
  Connect();
  EXPECT_EQ(SendDeleteFileSignal(log_, VRL_KESH_WEXC_FILE, "", socket_),
            VRLERR_COMMON_INVALIDPARAM);
  EXPECT_EQ(SendDeleteFileSignal(log_, VRL_KESH_WEXC_FILE, std::string(100, 'n'), socket_),
            VRLERR_KESHCTRL_NAMETOOLONG);
  EXPECT_EQ(SendDeleteFileSignal(log_, VRL_KESH_WEXC_FILE, "..", socket_),
            VRLERR_COMMON_INVALIDPARAM);
  // One check covers all three calls, since they share a connection and its recorded frames.
  EXPECT_TRUE(station_.frames().empty());
}

// Sixteen bytes hold the longest dotted IPv4 address, 15 characters and the terminator. The limit
// applies although the text written here needs only 8.
TEST(GetHostAddr, NeedsSixteenCharacters) {
  char buf[16];
  // Filling the buffer first makes a stray write visible: after the refused call the first byte
  // must still be 'x'.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_FALSE(GetHostAddr(buf, 15));
  EXPECT_EQ(buf[0], 'x');
  EXPECT_TRUE(GetHostAddr(buf, 16));
  EXPECT_STREQ(buf, "0.0.0.0");
}

}  // namespace
}  // namespace vrl::transfer
