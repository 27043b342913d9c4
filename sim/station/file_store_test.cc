/*
 * Drives the station file stores through the same byte-level requests a connection would send,
 * then compares what lies on disk, what the journal holds and what was answered. The request
 * builders fill parameter buffers, Call hands one of them to a FileSession and picks the verdict
 * out of the answer, and Transfer chains start, data blocks and finish into one complete send.
 * Tests build on these in a temporary folder, mostly through a fixture that has the store folders
 * made beforehand. The order of requests matters throughout: the session keeps the state of one
 * transfer between calls, and a refused block or finish ends that transfer.
 */
#include "sim/station/file_store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_platform.h"

namespace vrl::sim {
namespace {

using namespace vrl::transfer;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here; use Names to tell them apart.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The folder must exist already: the stream creates the file but no directories, and a failed open
// is not reported.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}
// Lists folders as well as files, and gives an empty list for a folder that does not exist, which
// lets tests assert that nothing was created. Sorted because readdir promises no order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The same seed gives the same bytes on each run, so a failure can be repeated. The bytes cover
// the full range, NUL and newline included, which would expose text handling on the way to the
// disk.
std::string Random(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Request builders in the library's layouts. A raw name field lets a test
// send what no well-behaved client would.
Bytes StartReq(const std::string& name_field, uint32_t kind, uint32_t size,
               uint32_t blocks = 0xFFFFFFFF) {
  // The name is encoded as empty and then copied in raw, so that a test can fill the whole field.
  // With 100 bytes of 'n' no room is left for a terminator; anything longer is cut at the field's
  // end. The default block count 0xFFFFFFFF means "work it out from the size", so that value
  // itself cannot be sent.
  Bytes p(kStartParamSize, 0);
  EncodeFileStart({"", kind, size, blocks == 0xFFFFFFFF ? BlockCount(size) : blocks, 0}, p.data());
  std::memcpy(p.data(), name_field.data(), std::min(name_field.size(), kNameFieldSize));
  return p;
}
// Builds block `index` of `file`, while `size` is only what the request announces; the two may
// differ on purpose. A block past the end of the file is all zeros.
Bytes DataReq(const std::string& name, uint32_t kind, uint32_t size, uint32_t index,
              const std::string& file, uint32_t data_size = kBlockSize) {
  Bytes p(kDataParamSize, 0);
  uint8_t block[kBlockSize] = {};
  // Widened to 64 bits before multiplying so that a large index cannot wrap around to an offset
  // inside the file.
  uint64_t off = static_cast<uint64_t>(index) * kBlockSize;
  if (off < file.size()) {
    // The last block is usually part full: for 23705 bytes, block 3 starts at 23700 and takes 5
    // bytes, the rest staying zero. The data size field still says 7900, as the service requires.
    std::memcpy(block, file.data() + off, std::min<size_t>(kBlockSize, file.size() - off));
  }
  EncodeFileData({name, kind, size, BlockCount(size), index, data_size, 0}, block, p.data());
  return p;
}
Bytes FinishReq(const std::string& name, uint32_t kind, uint32_t size) {
  Bytes p(kFinishParamSize, 0);
  FileFinish f;
  f.name = name;
  f.kind = kind;
  f.size = size;
  f.block_count = BlockCount(size);
  // This time must come back as the stored file's write time, which the byte-for-byte test checks
  // against the same number.
  f.status.last_write_time = 1700000000;
  f.status.size = static_cast<int32_t>(size);
  f.status.full_name = "/src/" + name;
  EncodeFileFinish(f, p.data());
  return p;
}
Bytes DeleteReq(const std::string& name_field, uint32_t kind) {
  Bytes p(kDeleteParamSize, 0);
  EncodeFileDelete({kind, "", 0}, p.data());
  // Unlike in a start request, the name does not come first in this layout, hence the offset. An
  // empty name leaves the field zero, which asks for the whole store to be cleaned.
  std::memcpy(p.data() + delete_off::szFileName, name_field.data(),
              std::min(name_field.size(), kNameFieldSize));
  return p;
}

struct Answer {
  uint32_t u32_return = 0;
  uint32_t result = 0;
  Bytes param;
};

// Sends one request and gathers both places where a verdict can be. Look at `result` for start,
// finish and delete, and at `u32_return` for data blocks or a parameter that is too short.
Answer Call(FileSession& s, uint32_t cmd, const Bytes& p, uint16_t status = 7) {
  Answer a;
  a.param = s.Handle(cmd, p.data(), p.size(), status, &a.u32_return);
  // An offset of 0 stands for "no result field": data answers stop before any such field, so their
  // `result` stays 0 even when the block was refused.
  size_t off = cmd == 0x210   ? start_off::u32Result
               : cmd == 0x212 ? finish_off::u32Result
               : cmd == 0x220 ? delete_off::u32Result
                              : 0;
  if (off) ReadAnswerResult(a.param, off, &a.result);
  return a;
}

// The whole sequence as the library sends it; returns the finish result, or
// the first failure.
uint32_t Transfer(FileSession& s, const std::string& name, uint32_t kind, const std::string& data,
                  uint16_t status = 7) {
  uint32_t size = static_cast<uint32_t>(data.size());
  Answer a = Call(s, 0x210, StartReq(name, kind, size), status);
  if (a.result) return a.result;
  // The bound is inclusive because the block count is size / 7900 rounded down. Size 0 sends one
  // block, 7901 sends blocks 0 and 1, and exactly 7900 also sends two, the second without any file
  // bytes. Stopping one earlier would make the finish request fail.
  for (uint32_t i = 0; i <= BlockCount(size); ++i) {
    a = Call(s, 0x211, DataReq(name, kind, size, i, data), status);
    if (a.u32_return) return a.u32_return;
  }
  return Call(s, 0x212, FinishReq(name, kind, size), status).result;
}

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    stores_ = FileStores::Open(tmp_.path() + "/data/FCS0101", &error);
    ASSERT_NE(stores_, nullptr) << error;
    // Opening alone makes no folders. Tests that plant files straight into a store before any
    // request need them now.
    ASSERT_TRUE(stores_->EnsureDirs());
  }
  std::string Stored(uint32_t kind, const std::string& name) {
    return ReadFile(stores_->StoreDir(kind) + "/" + name);
  }

  TempDir tmp_;
  std::unique_ptr<FileStores> stores_;
};

// The sizes sit on the block boundaries: nothing, one full block, one byte more, many blocks with
// a part-full end, and an exact multiple.
TEST_F(FileStoreTest, StoresWhatWasSentByteForByte) {
  const struct {
    const char* name;
    size_t size;
    uint32_t kind;
  } kCases[] = {
      {"EMPTY.DLL", 0, 0x100},     {"ONE.DLL", 7900, 0x100},     {"SFDATA.L", 7901, 0x101},
      {"SFDATA.A", 100000, 0x101}, {"SYS.TXT", 3 * 7900, 0x102},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FileSession session(*stores_);
    std::string data = Random(c.size, static_cast<uint32_t>(c.size));
    ASSERT_EQ(Transfer(session, c.name, c.kind, data), kFsOk);
    EXPECT_FALSE(session.transfer_in_progress());
    EXPECT_EQ(Stored(c.kind, c.name), data);
  }
  std::vector<StoredFile> db = stores_->List(0x101);
  ASSERT_EQ(db.size(), 2u);
  // SFDATA.L was stored first, so this order shows that the listing is sorted by name and not by
  // arrival.
  EXPECT_EQ(db[0].name, "SFDATA.A");
  EXPECT_EQ(db[0].size, 100000u);
  EXPECT_EQ(db[0].write_time, 1700000000);  // the source's last write time
  EXPECT_TRUE(Names(stores_->station_dir() + "/incoming").empty());
}

TEST_F(FileStoreTest, JournalRecordsEveryRequestWithTheStatusInForce) {
  FileSession session(*stores_);
  stores_->RecordStatusChange(7, 0, 4);
  // 7901 bytes make two blocks, yet the transfer adds three records: start, one for both blocks,
  // finish. With the status change before it that is four, and the second bracket adds four more.
  // A run of blocks is held in the session before it is recorded, so the records are read only
  // after the finish.
  ASSERT_EQ(Transfer(session, "A.DLL", 0x100, Random(7901, 1), 7), kFsOk);
  stores_->RecordStatusChange(3, 0, 7);
  ASSERT_EQ(Transfer(session, "B.DLL", 0x100, "x", 3), kFsOk);

  std::vector<RequestRecord> r = stores_->Requests();
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0].command, 0x101u);
  // For a status change, `kind` holds the status asked for, and not a file kind.
  EXPECT_EQ(r[0].kind, 7u);
  EXPECT_EQ(r[1].command, 0x210u);
  EXPECT_EQ(r[1].size, 7901u);
  EXPECT_EQ(r[1].mng_status, 7);
  EXPECT_EQ(r[2].command, 0x211u);  // blocks 0 and 1 in one line
  EXPECT_EQ(r[2].first_block, 0u);
  EXPECT_EQ(r[2].last_block, 1u);
  EXPECT_EQ(r[2].blocks, 2u);
  EXPECT_EQ(r[3].command, 0x212u);
  EXPECT_EQ(r[3].name, "A.DLL");
  EXPECT_EQ(r[4].command, 0x101u);
  EXPECT_EQ(r[5].mng_status, 3);
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].seq, i + 1);

  std::vector<RequestRecord> journal = FileStores::ReadJournal(stores_->station_dir());
  ASSERT_EQ(journal.size(), r.size());
  // Comparing whole lines checks each journalled field at once, and that a line survives being
  // parsed and written again.
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(journal[i].ToLine(), r[i].ToLine());
}

TEST(FileStores, TouchTheDiskOnlyWhenFilesArrive) {
  TempDir tmp;
  std::string error;
  auto stores = FileStores::Open(tmp.path() + "/data/PJT/FCS0101", &error);
  ASSERT_NE(stores, nullptr) << error;
  stores->RecordStatusChange(7, 0, 4);  // a tool that only changes the status
  // The record exists in memory only at this point; the first file request makes the folders and
  // writes it out ahead of its own records.
  EXPECT_TRUE(Names(tmp.path()).empty());
  {
    FileSession session(*stores);
    ASSERT_EQ(Transfer(session, "A.DLL", 0x100, "a"), kFsOk);
  }
  std::vector<RequestRecord> journal = FileStores::ReadJournal(stores->station_dir());
  ASSERT_EQ(journal.size(), 4u);  // the earlier status change included
  EXPECT_EQ(journal[0].command, 0x101u);
  EXPECT_EQ(journal[3].command, 0x212u);
}

// What the stores of a plant keep in memory has one bound for all of them:
// the plant's oldest record goes first, the journal files keep everything.
TEST(FileStores, OneBoundForThePlantsRecords) {
  TempDir tmp;
  std::string error;
  auto budget = std::make_shared<RecordBudget>(3);
  auto a = FileStores::Open(tmp.path() + "/data/PJT/A", &error, budget);
  auto b = FileStores::Open(tmp.path() + "/data/PJT/B", &error, budget);
  ASSERT_TRUE(a && b) << error;
  ASSERT_TRUE(a->EnsureDirs());
  a->RecordStatusChange(7, 0, 4);
  a->RecordStatusChange(3, 0, 7);
  // The fourth record exceeds the limit of 3, so the plant's oldest goes: the status 7 record of
  // `a`, although it was `b` that added one.
  for (int i = 0; i < 2; ++i) b->RecordStatusChange(8, 0, 4);
  EXPECT_EQ(budget->held(), 3u);
  ASSERT_EQ(a->Requests().size(), 1u);
  EXPECT_EQ(a->Requests()[0].kind, 3u);  // the oldest of the plant went
  EXPECT_EQ(b->Requests().size(), 2u);
  for (int i = 0; i < 5; ++i) b->RecordStatusChange(4, 0, 8);
  EXPECT_TRUE(a->Requests().empty());
  EXPECT_EQ(b->Requests().size(), 3u);
  EXPECT_EQ(b->Requests(2).size(), 2u);
  EXPECT_EQ(FileStores::ReadJournal(a->station_dir()).size(), 2u);  // the file keeps both
  // Destroying a store must take its entries out of the budget, which holds plain pointers to the
  // owners; later additions would otherwise reach a store that is gone.
  b.reset();
  EXPECT_EQ(budget->held(), 0u);
}

TEST_F(FileStoreTest, RefusesNamesThatAreNotPlainFileNames) {
  WriteFile(stores_->StoreDir(0x102) + "/x", "old");
  // Snapshots taken at each level up to the temporary folder show whether a refused name reached
  // outside its store.
  const std::vector<std::string> before_data = Names(tmp_.path() + "/data");
  const struct {
    const char* name;
    std::string field;
  } kCases[] = {
      {"parent", "../x"},
      {"slash", "a/b"},
      {"backslash", "a\\b"},
      {"dot dot", ".."},
      {"dot", "."},
      {"absolute", "/etc/passwd"},
      {"unterminated", std::string(100, 'n')},
      {"NUL inside", std::string("x\0/../y", 7)},
      {"control", "a\nb"},
      {"lead byte before slash", "\x95/x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FileSession session(*stores_);
    // Size 3 with its matching block count is valid, so the name alone can cause the refusal.
    Answer a = Call(session, 0x210, StartReq(c.field, 0x102, 3));
    EXPECT_EQ(a.result, kFsBadName);
    EXPECT_FALSE(session.transfer_in_progress());
    // The data builder takes an ordinary name, so the 100-byte case is cut to 99, the longest that
    // leaves room for a terminator. The answer is a sequence error and not a name error, because
    // the refused start opened no transfer.
    EXPECT_EQ(Call(session, 0x211, DataReq(c.field.substr(0, 99), 0x102, 3, 0, "new")).u32_return,
              kFsSequence);
    a = Call(session, 0x220, DeleteReq(c.field, 0x102));
    EXPECT_EQ(a.u32_return, 0u);
    EXPECT_EQ(a.result, kFsBadName);
  }
  EXPECT_EQ(Stored(0x102, "x"), "old");
  EXPECT_EQ(Names(stores_->StoreDir(0x102)), std::vector<std::string>{"x"});
  EXPECT_EQ(Names(tmp_.path() + "/data"), before_data);
  EXPECT_EQ(Names(tmp_.path()), std::vector<std::string>{"data"});

  // A double-byte character whose second byte is 0x5C is a name, not a path.
  FileSession session(*stores_);
  // In code page 932 the byte 0x95 leads a two-byte character, so the 0x5C after it is its second
  // half and not a backslash. The "a\\b" case above has no lead byte and is refused.
  EXPECT_EQ(Transfer(session, "\x95\x5C.TXT", 0x102, "kanji"), kFsOk);
  EXPECT_EQ(Stored(0x102, "\x95\x5C.TXT"), "kanji");
}

TEST_F(FileStoreTest, BrokenSequencesLeaveTheEarlierVersionIntact) {
  const std::string old_data = "earlier version";
  // 23705 bytes give a block count of 3, hence blocks 0 to 3. The early finish case sends 0 to 2
  // and so lacks only the last 5 bytes.
  const std::string data = Random(3 * 7900 + 5, 7);
  const uint32_t size = static_cast<uint32_t>(data.size());
  WriteFile(stores_->StoreDir(0x100) + "/P.DLL", old_data);

  const struct {
    const char* name;
    std::vector<std::pair<uint32_t, Bytes>> requests;
    uint32_t want_last;  // u32Return for data, result otherwise
  } kCases[] = {
      {"block out of order",
       {{0x210, StartReq("P.DLL", 0x100, size)}, {0x211, DataReq("P.DLL", 0x100, size, 1, data)}},
       kFsSequence},
      {"block repeated",
       {{0x210, StartReq("P.DLL", 0x100, size)},
        {0x211, DataReq("P.DLL", 0x100, size, 0, data)},
        {0x211, DataReq("P.DLL", 0x100, size, 0, data)}},
       kFsSequence},
      {"data size field not 7900",
       {{0x210, StartReq("P.DLL", 0x100, size)},
        {0x211, DataReq("P.DLL", 0x100, size, 0, data, 100)}},
       kFsSequence},
      {"block of another file",
       {{0x210, StartReq("P.DLL", 0x100, size)}, {0x211, DataReq("Q.DLL", 0x100, size, 0, data)}},
       kFsSequence},
      {"finish before the last block",
       {{0x210, StartReq("P.DLL", 0x100, size)},
        {0x211, DataReq("P.DLL", 0x100, size, 0, data)},
        {0x211, DataReq("P.DLL", 0x100, size, 1, data)},
        {0x211, DataReq("P.DLL", 0x100, size, 2, data)},
        {0x212, FinishReq("P.DLL", 0x100, size)}},
       kFsSequence},
      {"finish with another size",
       {{0x210, StartReq("P.DLL", 0x100, 5)},
        {0x211, DataReq("P.DLL", 0x100, 5, 0, data)},
        {0x212, FinishReq("P.DLL", 0x100, 6)}},
       kFsSequence},
      {"finish without start", {{0x212, FinishReq("P.DLL", 0x100, size)}}, kFsSequence},
      {"start with wrong block count", {{0x210, StartReq("P.DLL", 0x100, size, 2)}}, kFsBadSize},
      {"start with size beyond 2^31",
       {{0x210, StartReq("P.DLL", 0x100, 0x80000000u, 0x80000000u / 7900)}},
       kFsBadSize},
      {"unknown kind", {{0x210, StartReq("P.DLL", 0x103, size)}}, kFsBadKind},
      {"short data block",
       {{0x210, StartReq("P.DLL", 0x100, size)}, {0x211, Bytes(kDataParamSize - 1, 0)}},
       kFsShortRequest},
  };
  // The cases share the stores but not the session, so the planted P.DLL has to survive all of
  // them; a new case here must end in a refusal.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FileSession session(*stores_);
    Answer a;
    for (const auto& [cmd, param] : c.requests) a = Call(session, cmd, param);
    uint32_t cmd = c.requests.back().first;
    EXPECT_EQ(cmd == 0x211 ? a.u32_return : a.result, c.want_last);
    EXPECT_FALSE(session.transfer_in_progress());
    // Whatever follows the failure finds no transfer to finish.
    EXPECT_EQ(Call(session, 0x212, FinishReq("P.DLL", 0x100, size)).result, kFsSequence);
    EXPECT_EQ(Stored(0x100, "P.DLL"), old_data);
    EXPECT_EQ(Names(stores_->StoreDir(0x100)), std::vector<std::string>{"P.DLL"});
    EXPECT_TRUE(Names(stores_->station_dir() + "/incoming").empty());
  }
}

TEST_F(FileStoreTest, InterruptedTransferLeavesNothingBehind) {
  WriteFile(stores_->StoreDir(0x101) + "/SFDATA.L", "old");
  const std::string data = Random(5 * 7900, 3);
  {
    FileSession session(*stores_);
    ASSERT_EQ(Call(session, 0x210, StartReq("SFDATA.L", 0x101, 5 * 7900)).result, kFsOk);
    ASSERT_EQ(Call(session, 0x211, DataReq("SFDATA.L", 0x101, 5 * 7900, 0, data)).u32_return, 0u);
    // Shows that the block really went to disk under incoming, without which the empty folder
    // checked after the session ends would prove little.
    EXPECT_EQ(Names(stores_->station_dir() + "/incoming").size(), 1u);
  }  // connection closed
  EXPECT_EQ(Stored(0x101, "SFDATA.L"), "old");
  EXPECT_TRUE(Names(stores_->station_dir() + "/incoming").empty());

  // A simulator stopped mid-transfer: the next run clears what it left.
  WriteFile(stores_->station_dir() + "/incoming/99-1.part", "half");
  std::string error;
  // Cleaning happens during Open itself, without waiting for a file request. No transfer is
  // running in the first stores object, so nothing in use is removed.
  auto again = FileStores::Open(stores_->station_dir(), &error);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(Names(stores_->station_dir() + "/incoming").empty());
}

TEST_F(FileStoreTest, FileThatGrewWhileSentIsStoredAtItsAnnouncedSize) {
  FileSession session(*stores_);
  const std::string grown = Random(2 * 7900 + 10, 9);
  // 7901 announced bytes need blocks 0 and 1 only. Block 2 comes from the growth and must be
  // accepted all the same, while the finish cuts the file back to 7901 of the 15810 bytes.
  const uint32_t announced = 7900 + 1;
  ASSERT_EQ(Call(session, 0x210, StartReq("G.TXT", 0x102, announced)).result, kFsOk);
  for (uint32_t i = 0; i < 3; ++i) {  // blocks 0..2, buffersum 1
    ASSERT_EQ(Call(session, 0x211, DataReq("G.TXT", 0x102, announced, i, grown)).u32_return, 0u);
  }
  ASSERT_EQ(Call(session, 0x212, FinishReq("G.TXT", 0x102, announced)).result, kFsOk);
  EXPECT_EQ(Stored(0x102, "G.TXT"), grown.substr(0, announced));
}

TEST_F(FileStoreTest, DeleteOneFileAndCleanOneStore) {
  WriteFile(stores_->StoreDir(0x102) + "/A", "a");
  WriteFile(stores_->StoreDir(0x102) + "/B", "b");
  WriteFile(stores_->StoreDir(0x100) + "/U.DLL", "u");
  FileSession session(*stores_);

  Answer a = Call(session, 0x220, DeleteReq("A", 0x102));
  EXPECT_EQ(a.u32_return, 0u);
  EXPECT_EQ(a.result, kFsOk);
  EXPECT_EQ(Call(session, 0x220, DeleteReq("A", 0x102)).result, kFsNotFound);
  // Names are looked up inside the store's own folder, so the station's incoming folder cannot be
  // reached by naming it.
  EXPECT_EQ(Call(session, 0x220, DeleteReq("incoming", 0x102)).result, kFsNotFound);
  EXPECT_EQ(Names(stores_->StoreDir(0x102)), std::vector<std::string>{"B"});

  EXPECT_EQ(Call(session, 0x220, DeleteReq("", 0x102)).result, kFsOk);  // clean
  EXPECT_TRUE(Names(stores_->StoreDir(0x102)).empty());
  EXPECT_EQ(Names(stores_->StoreDir(0x100)), std::vector<std::string>{"U.DLL"});
  EXPECT_EQ(Call(session, 0x220, DeleteReq("", 0x999)).result, kFsBadKind);

  EXPECT_EQ(Call(session, 0x220, Bytes()).u32_return, kFsShortRequest);  // no parameter at all
  Bytes shorty(kDeleteParamSize - 1, 0);
  a = Call(session, 0x220, shorty);
  EXPECT_EQ(a.u32_return, kFsShortRequest);
  // A short request is still answered with a parameter of full length, so the caller can read the
  // result field at its usual place.
  EXPECT_EQ(a.param.size(), kDeleteParamSize);
  EXPECT_EQ(Names(stores_->StoreDir(0x100)), std::vector<std::string>{"U.DLL"});
}

TEST_F(FileStoreTest, AnswerEchoesTheRequestWithItsResult) {
  FileSession session(*stores_);
  Bytes start = StartReq("E.DLL", 0x100, 10);
  Answer a = Call(session, 0x210, start);
  ASSERT_EQ(a.param.size(), kStartParamSize);
  EXPECT_EQ(a.u32_return, 0u);
  // These 112 bytes are the 100-byte name and three 4-byte fields: kind, size and block count. The
  // result is left out of the comparison since the service sets it.
  EXPECT_EQ(Bytes(a.param.begin(), a.param.begin() + 112),
            Bytes(start.begin(), start.begin() + 112));
  EXPECT_EQ(a.result, kFsOk);
  a = Call(session, 0x211, DataReq("E.DLL", 0x100, 10, 0, "0123456789"));
  ASSERT_EQ(a.param.size(), 124u);  // the block's fields, not its data
  EXPECT_EQ(GetText(a.param.data(), 100), "E.DLL");
  a = Call(session, 0x210, StartReq("../E.DLL", 0x100, 10));
  EXPECT_EQ(a.u32_return, 0u);  // the verdict is in the result field
  EXPECT_EQ(a.result, kFsBadName);
}

}  // namespace
}  // namespace vrl::sim
