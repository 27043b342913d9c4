// The file stores of one simulated station: where the management service
// puts the files that offline and online load send (UCA DLLs, database files,
// system files), one folder per file kind:
//
//   <station dir>/uca        VRL_KESH_UCA_FILE      (0x100)
//   <station dir>/database   VRL_KESH_WEXINFO_FILE  (0x101)
//   <station dir>/system     VRL_KESH_WEXC_FILE     (0x102)
//   <station dir>/incoming   transfers in progress (never listed)
//   <station dir>/requests.log   one line per file request (see RequestRecord)
//
// A transfer is written to a file of its own under incoming/ and moved into
// its store only when the finish request arrives with every block in, so an
// interrupted or refused transfer never leaves a partial file and the earlier
// version of the file stays as it was.
//
// Names come from the network: a name is used only when it is 1..99 bytes,
// terminated, zero-padded, not "." or "..", and holds no '/', no '\' that
// starts a character (code page 932 aware) and no control byte. Nothing
// outside the station's folder is ever touched.
//
// Answers (FileSession::Handle): the answer's parameter is the request's,
// with its result field set; data blocks, which have no result field, are
// answered with their first 124 bytes (the fields before the data, which is
// not echoed) and the verdict in u32Return. 0 means accepted; the other results are
// the kFs* codes below. Delete answers keep u32Return 0 so that the result
// field reaches the caller.
//
// Thread use: FileStores may be shared by the sessions of several
// connections; each FileSession belongs to one connection (one thread).
#ifndef VRL_SIM_FILE_STORE_H_
#define VRL_SIM_FILE_STORE_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wire/bytes.h"
#include "wire/file_requests.h"

namespace vrl::sim {

// Results of the simulator's file service (0 = accepted).
inline constexpr uint32_t kFsOk = 0;
inline constexpr uint32_t kFsBadKind = 0x5301;       // no store for this file kind
inline constexpr uint32_t kFsBadName = 0x5302;       // name refused (see above)
inline constexpr uint32_t kFsBadSize = 0x5303;       // size >= 2^31, or block count != size / 7900
inline constexpr uint32_t kFsSequence = 0x5304;      // no transfer started, block out of order,
                                                     // fields differ from the start, data size
                                                     // not 7900, finish before every block
inline constexpr uint32_t kFsIoError = 0x5305;       // the store could not write, move or delete
inline constexpr uint32_t kFsNotFound = 0x5306;      // delete: no such file in the store
inline constexpr uint32_t kFsShortRequest = 0x5307;  // parameter shorter than its layout
inline constexpr uint32_t kFsUnknownCommand = 0x5308;

// Folder name of a kind's store, or null for an unknown kind.
const char* StoreFolder(uint32_t kind);
inline constexpr uint32_t kStoreKinds[] = {0x100, 0x101, 0x102};

// The problem with a name field that arrived from the network, or null when
// the name may be used as a file name in a store.
const char* NameProblem(const uint8_t field[transfer::kNameFieldSize]);

// One line of the request journal. Accepted data blocks of one transfer that
// follow each other under the same management status share one record
// (first_block..last_block, blocks of them).
struct RequestRecord {
  uint64_t seq = 0;
  int64_t time = 0;          // seconds since 1970 when the (first) request arrived
  uint32_t command = 0;      // 0x101 status change, 0x210..0x212, 0x220
  uint32_t kind = 0;         // file kind; for 0x101 the status asked for
  std::string name;          // as it arrived, up to its first NUL
  uint32_t first_block = 0;  // data blocks only
  uint32_t last_block = 0;
  uint32_t blocks = 0;
  uint32_t size = 0;        // start, finish: the announced size
  uint32_t result = 0;      // what was answered
  uint16_t mng_status = 0;  // management status in force when it arrived

  // The journal line (tab-separated, non-printable bytes of the name as \xNN).
  std::string ToLine() const;
  static std::optional<RequestRecord> FromLine(const std::string& line);
};

struct StoredFile {
  std::string name;
  uint64_t size = 0;
  int64_t write_time = 0;  // seconds since 1970 (the source file's last write time)
};

class FileStores;

// One bound for the request records that the stores of a whole plant keep
// in memory (each station's journal file keeps all of its own): beyond it
// the oldest record of the plant goes, whichever station it belongs to.
class RecordBudget {
 public:
  explicit RecordBudget(size_t limit) : limit_(limit) {}
  // `store` keeps one record more (called without its lock held).
  void Added(FileStores* store);
  void Forget(FileStores* store);
  size_t held() const;

 private:
  mutable std::mutex mu_;
  const size_t limit_;
  std::deque<FileStores*> order_;  // the owner of each record held, oldest first
};

class FileStores {
 public:
  // The stores under `station_dir`. The folders are made when the first
  // file request arrives (a simulator that only answers status requests
  // leaves no trace on the disk); records made before that reach the
  // journal then. Leftovers of transfers interrupted by a stopped simulator
  // are removed. Null with `error` set for an empty folder name.
  // With a budget, the records in memory count against it; without, each
  // store keeps at most kMaxRecords.
  static std::unique_ptr<FileStores> Open(const std::string& station_dir, std::string* error,
                                          std::shared_ptr<RecordBudget> budget = nullptr);
  ~FileStores();
  FileStores(const FileStores&) = delete;
  FileStores& operator=(const FileStores&) = delete;

  const std::string& station_dir() const { return dir_; }
  // Empty for an unknown kind.
  std::string StoreDir(uint32_t kind) const;

  // The files of a store, sorted by name.
  std::vector<StoredFile> List(uint32_t kind) const;
  // The requests recorded since Open (this run), in order: the recent ones
  // that memory keeps (the journal file keeps them all); with `last`, at
  // most the last that many.
  static constexpr size_t kMaxRecords = 100000;
  std::vector<RequestRecord> Requests(size_t last = SIZE_MAX) const;
  // Forgets the oldest record held in memory (RecordBudget).
  void DropOldest();
  // Records a request that is not a file request (the status changes), so
  // that the journal shows the bracket around the file requests.
  void RecordStatusChange(uint16_t requested, uint32_t result, uint16_t status_before);

  // For FileSession.
  void Record(RequestRecord r);
  // Makes the folders; false when they cannot be made.
  bool EnsureDirs();
  std::string NewIncomingPath();
  // Journal lines of an earlier or running simulator, from the file.
  static std::vector<RequestRecord> ReadJournal(const std::string& station_dir);
  static std::vector<StoredFile> ListFolder(const std::string& folder);

 private:
  FileStores(std::string dir, std::shared_ptr<RecordBudget> budget)
      : dir_(std::move(dir)), budget_(std::move(budget)) {}

  std::string dir_;
  mutable std::mutex mu_;
  void WriteJournalLocked();

  std::shared_ptr<RecordBudget> budget_;
  std::deque<RequestRecord> records_;
  size_t journal_written_ = 0;  // records_[0..journal_written_) are in the file
  bool dirs_ready_ = false;
  uint64_t next_seq_ = 1;
  uint64_t next_incoming_ = 1;
};

// The file requests of one connection. A transfer lives from its start to
// its finish request on the same connection; a new start drops an
// unfinished one, and so does the end of the session (connection closed).
class FileSession {
 public:
  explicit FileSession(FileStores& stores) : stores_(stores) {}
  ~FileSession();
  FileSession(const FileSession&) = delete;
  FileSession& operator=(const FileSession&) = delete;

  // Handles one request of command 0x210, 0x211, 0x212 or 0x220 whose
  // parameter is `param` (n bytes, untrusted). Returns the answer parameter
  // (the request's layout, result set; a data block's first 124 bytes) and
  // sets *u32_return.
  Bytes Handle(uint32_t command, const uint8_t* param, size_t n, uint16_t mng_status,
               uint32_t* u32_return);

  bool transfer_in_progress() const { return transfer_.has_value(); }

 private:
  struct Transfer {
    std::string name;
    uint32_t kind = 0;
    uint32_t size = 0;
    uint32_t block_count = 0;
    uint32_t next_block = 0;
    std::string incoming;  // path of the file being written
    int fd = -1;
  };

  uint32_t Start(const uint8_t* param, size_t n);
  uint32_t Data(const uint8_t* param, size_t n);
  uint32_t Finish(const uint8_t* param, size_t n);
  uint32_t Delete(const uint8_t* param, size_t n);
  void Drop();  // forgets the transfer and removes its incoming file
  void FlushRun();

  FileStores& stores_;
  std::optional<Transfer> transfer_;
  std::optional<RequestRecord> run_;  // data blocks not yet recorded
};

}  // namespace vrl::sim

#endif  // VRL_SIM_FILE_STORE_H_
