/*
 * Turns file requests into files on disk and lines in a journal. A FileSession follows one
 * transfer: a start opens a file under the incoming folder, the data blocks are written to it at
 * their offsets, and a finish syncs it and renames it into its store, while a sequence error drops
 * it. Sessions share their station's FileStores, whose mutex guards the records, the counters and
 * the journal file. Stores may in turn share a RecordBudget; its lock and a store's lock are not
 * held at the same time, and a change to that risks a deadlock.
 */
#include "sim/station/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace vrl::sim {
namespace {

using namespace vrl::transfer;

constexpr const char* kIncoming = "incoming";
constexpr const char* kJournal = "requests.log";

bool MakeDir(const std::string& path, std::string* error) {
  if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  if (error) *error = path + ": " + std::strerror(errno);
  return false;
}

// mkdir -p for the data folder, which the user names.
bool MakeDirs(const std::string& path, std::string* error) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (part.empty() || part.back() == '/') continue;
      if (!MakeDir(part, error)) return false;
    }
  }
  return true;
}

// A rename is sure to survive a power loss only once its folder is synced. Failure is not
// reported, as the file is in place by then.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

bool WriteAll(int fd, const uint8_t* p, size_t n, off_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return true;
}

// Tabs and newlines separate the journal's cells and lines, so they must not occur in a name. The
// backslash is escaped too, which keeps the way back unambiguous: the four characters \x41 are
// written \x5Cx41 and read back as \x41, not as A.
std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

int64_t Now() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

// Null is how an unknown kind is recognised: by Start directly, by Delete through the empty string
// of StoreDir.
const char* StoreFolder(uint32_t kind) {
  switch (kind) {
    case 0x100:
      return "uca";
    case 0x101:
      return "database";
    case 0x102:
      return "system";
    default:
      return nullptr;
  }
}

const char* NameProblem(const uint8_t field[kNameFieldSize]) {
  switch (CheckNameField(field)) {
    case NameField::kEmpty:
      return "empty name";
    case NameField::kUnterminated:
      return "100 bytes without terminator";
    case NameField::kBytesAfterNul:
      return "NUL inside the name";
    case NameField::kOk:
      break;
  }
  std::string name = GetText(field, kNameFieldSize);
  if (!IsPlainFileName(name)) return "'.', '..' or a separator";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return "control character in the name";
  }
  return nullptr;
}

// Four cells, the escaped name and six more make the eleven that FromLine insists on, so a new
// cell changes both. The name goes round buf because its escaped form may be longer than buf.
std::string RequestRecord::ToLine() const {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%llu\t%lld\t0x%03X\t0x%03X\t",
                static_cast<unsigned long long>(seq), static_cast<long long>(time), command, kind);
  std::string line = buf;
  line += Escape(name);
  std::snprintf(buf, sizeof buf, "\t%u\t%u\t%u\t%u\t0x%X\t%u", first_block, last_block, blocks,
                size, result, mng_status);
  line += buf;
  return line;
}

std::optional<RequestRecord> RequestRecord::FromLine(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream in(line);
  std::string cell;
  while (std::getline(in, cell, '\t')) f.push_back(cell);
  if (f.size() != 11) return std::nullopt;
  try {
    RequestRecord r;
    r.seq = std::stoull(f[0]);
    r.time = std::stoll(f[1]);
    r.command = static_cast<uint32_t>(std::stoul(f[2], nullptr, 16));
    r.kind = static_cast<uint32_t>(std::stoul(f[3], nullptr, 16));
    r.name = Unescape(f[4]);
    r.first_block = static_cast<uint32_t>(std::stoul(f[5]));
    r.last_block = static_cast<uint32_t>(std::stoul(f[6]));
    r.blocks = static_cast<uint32_t>(std::stoul(f[7]));
    r.size = static_cast<uint32_t>(std::stoul(f[8]));
    r.result = static_cast<uint32_t>(std::stoul(f[9], nullptr, 16));
    r.mng_status = static_cast<uint16_t>(std::stoul(f[10]));
    return r;
  } catch (...) {
    return std::nullopt;
  }
}

// order_ holds one entry per record in memory, oldest first, whichever store it belongs to. With a
// limit of 2 and records from A, B and A, the third call takes out the front entry, and A loses
// its first record.
void RecordBudget::Added(FileStores* store) {
  FileStores* victim = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    order_.push_back(store);
    if (order_.size() <= limit_) return;
    victim = order_.front();
    order_.pop_front();
  }
  // Stores are destroyed only after the loop that records into them stopped
  // (Forget), so the victim is alive; its own lock is taken alone.
  victim->DropOldest();
}

void RecordBudget::Forget(FileStores* store) {
  std::lock_guard<std::mutex> lock(mu_);
  order_.erase(std::remove(order_.begin(), order_.end(), store), order_.end());
}

size_t RecordBudget::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return order_.size();
}

FileStores::~FileStores() {
  if (budget_) budget_->Forget(this);
}

void FileStores::DropOldest() {
  std::lock_guard<std::mutex> lock(mu_);
  if (records_.empty()) return;
  // journal_written_ counts the records at the front that are in the file, so it moves down with
  // the front.
  records_.pop_front();
  // A record not yet in the file (its folders not made yet) is lost with it.
  if (journal_written_ > 0) --journal_written_;
}

std::unique_ptr<FileStores> FileStores::Open(const std::string& station_dir, std::string* error,
                                             std::shared_ptr<RecordBudget> budget) {
  if (station_dir.empty()) {
    if (error) *error = "no folder for the file stores";
    return nullptr;
  }
  // What a stopped simulator left half-written is of no use to anyone.
  std::string incoming = station_dir + "/" + kIncoming;
  for (const StoredFile& f : ListFolder(incoming)) ::unlink((incoming + "/" + f.name).c_str());
  return std::unique_ptr<FileStores>(new FileStores(station_dir, std::move(budget)));
}

bool FileStores::EnsureDirs() {
  std::lock_guard<std::mutex> lock(mu_);
  if (dirs_ready_) return true;
  std::string error;
  if (!MakeDirs(dir_, &error)) return false;
  for (uint32_t kind : kStoreKinds) {
    if (!MakeDir(dir_ + "/" + StoreFolder(kind), &error)) return false;
  }
  if (!MakeDir(dir_ + "/" + kIncoming, &error)) return false;
  // Set only after all folders exist, so a failed attempt is repeated at the next request, and
  // before the journal write, which does nothing without it. That write brings in the records held
  // in memory until now.
  dirs_ready_ = true;
  WriteJournalLocked();
  return true;
}

// The caller holds mu_. With 5 records and journal_written_ at 3, the records at index 3 and 4 are
// written.
void FileStores::WriteJournalLocked() {
  if (!dirs_ready_ || journal_written_ >= records_.size()) return;
  std::string lines;
  for (size_t i = journal_written_; i < records_.size(); ++i) lines += records_[i].ToLine() + "\n";
  int fd = ::open((dir_ + "/" + kJournal).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd >= 0) {
    // On Linux, pwrite to a descriptor opened with O_APPEND appends and disregards the offset, so
    // the 0 does not overwrite earlier lines.
    WriteAll(fd, reinterpret_cast<const uint8_t*>(lines.data()), lines.size(), 0);
    ::close(fd);
  }
  journal_written_ = records_.size();
}

std::string FileStores::StoreDir(uint32_t kind) const {
  const char* folder = StoreFolder(kind);
  return folder ? dir_ + "/" + folder : std::string();
}

std::vector<StoredFile> FileStores::ListFolder(const std::string& folder) {
  std::vector<StoredFile> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (struct dirent* de = ::readdir(dir)) {
    struct stat st;
    // Links are not followed, so links and folders, '.' and '..' among them, fail the S_ISREG test
    // and stay out of listings and of Delete's cleaning.
    if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back({de->d_name, static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const StoredFile& a, const StoredFile& b) { return a.name < b.name; });
  return out;
}

std::vector<StoredFile> FileStores::List(uint32_t kind) const {
  std::string dir = StoreDir(kind);
  return dir.empty() ? std::vector<StoredFile>() : ListFolder(dir);
}

std::vector<RequestRecord> FileStores::Requests(size_t last) const {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t skip = records_.size() > last ? records_.size() - last : 0;
  return {records_.begin() + static_cast<ptrdiff_t>(skip), records_.end()};
}

void FileStores::Record(RequestRecord r) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    r.seq = next_seq_++;
    if (r.time == 0) r.time = Now();
    records_.push_back(std::move(r));
    WriteJournalLocked();
    if (!budget_ && records_.size() > kMaxRecords) {
      // The journal file keeps the whole history; memory keeps the recent part.
      size_t drop = records_.size() - kMaxRecords / 2;
      records_.erase(records_.begin(), records_.begin() + static_cast<ptrdiff_t>(drop));
      journal_written_ = journal_written_ > drop ? journal_written_ - drop : 0;
    }
  }
  // Called after mu_ is released: the victim may be this very store, and DropOldest locks mu_
  // again.
  if (budget_) budget_->Added(this);
}

void FileStores::RecordStatusChange(uint16_t requested, uint32_t result, uint16_t status_before) {
  RequestRecord r;
  r.command = 0x101;
  r.kind = requested;
  r.result = result;
  r.mng_status = status_before;
  Record(std::move(r));
}

// Process id and counter keep the names apart, so two connections sending the same file name write
// to separate files, and the later finish wins.
std::string FileStores::NewIncomingPath() {
  std::lock_guard<std::mutex> lock(mu_);
  char buf[64];
  std::snprintf(buf, sizeof buf, "/%s/%ld-%llu.part", kIncoming, static_cast<long>(::getpid()),
                static_cast<unsigned long long>(next_incoming_++));
  return dir_ + buf;
}

std::vector<RequestRecord> FileStores::ReadJournal(const std::string& station_dir) {
  std::vector<RequestRecord> out;
  FILE* f = std::fopen((station_dir + "/" + kJournal).c_str(), "re");
  if (f == nullptr) return out;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&line, &cap, f)) > 0) {
    std::string text(line, static_cast<size_t>(n));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (auto r = RequestRecord::FromLine(text)) out.push_back(std::move(*r));
  }
  std::free(line);
  std::fclose(f);
  return out;
}

FileSession::~FileSession() {
  FlushRun();
  Drop();
}

void FileSession::Drop() {
  if (!transfer_) return;
  // fd is -1 when Finish has already closed it; closing the old number again could hit a
  // descriptor opened since.
  if (transfer_->fd >= 0) ::close(transfer_->fd);
  ::unlink(transfer_->incoming.c_str());
  transfer_.reset();
}

// run_ is a record not yet in the journal. It is written before the next record of this connection
// and on destruction, which keeps the connection's lines in request order.
void FileSession::FlushRun() {
  if (run_) {
    stores_.Record(std::move(*run_));
    run_.reset();
  }
}

// Journals what arrived, lets the method for the command decide, and builds the answer from the
// request itself. layout stays 0 for an unknown command, which gets an empty answer.
Bytes FileSession::Handle(uint32_t command, const uint8_t* param, size_t n, uint16_t mng_status,
                          uint32_t* u32_return) {
  RequestRecord rec;
  rec.command = command;
  rec.mng_status = mng_status;
  rec.time = Now();
  size_t layout = 0;
  size_t result_off = 0;
  size_t name_off = 0;
  switch (command) {
    case 0x210:
      layout = kStartParamSize;
      result_off = start_off::u32Result;
      break;
    case 0x211:
      layout = kDataParamSize;
      break;
    case 0x212:
      layout = kFinishParamSize;
      result_off = finish_off::u32Result;
      break;
    case 0x220:
      layout = kDeleteParamSize;
      result_off = delete_off::u32Result;
      name_off = delete_off::szFileName;
      break;
    default:
      break;
  }
  // Fields for the journal, from what arrived.
  if (layout != 0 && n >= layout) {
    const uint8_t* name_field = param + name_off;
    rec.name = GetText(name_field, kNameFieldSize);
    rec.kind =
        GetU32LE(param + (command == 0x220 ? delete_off::u32FileKind : start_off::u32FileKind));
    if (command == 0x212) {
      rec.size = GetU32LE(param + finish_off::u32FileSize);
    } else if (command != 0x220) {
      rec.size = GetU32LE(param + start_off::u32FileSize);  // the data block's is there too
    }
    if (command == 0x211) {
      rec.first_block = rec.last_block = GetU32LE(param + data_off::buffernum);
      rec.blocks = 1;
    }
  }

  uint32_t result;
  if (layout == 0) {
    result = kFsUnknownCommand;
  } else if (n < layout) {
    result = kFsShortRequest;
    if (command == 0x211 || command == 0x212) Drop();  // the transfer cannot go on
  } else if (command == 0x210) {
    result = Start(param, n);
  } else if (command == 0x211) {
    result = Data(param, n);
  } else if (command == 0x212) {
    result = Finish(param, n);
  } else {
    result = Delete(param, n);
  }
  rec.result = result;

  // Runs of accepted data blocks of one transfer share one journal line.
  if (command == 0x211 && result == kFsOk) {
    // Blocks 0, 1 and 2 become one record with first_block 0, last_block 2 and blocks 3, stamped
    // with the time of block 0. A status change in mid-transfer starts a new record, so the
    // journal shows which blocks came under which status.
    if (run_ && run_->mng_status == mng_status && run_->last_block + 1 == rec.first_block &&
        run_->name == rec.name && run_->kind == rec.kind) {
      run_->last_block = rec.first_block;
      ++run_->blocks;
    } else {
      FlushRun();
      run_ = std::move(rec);
    }
  } else {
    FlushRun();
    stores_.Record(std::move(rec));
  }

  // A data block is answered with the fields before its data: the verdict
  // is in u32Return, and sending the 7900 bytes back would only double the
  // traffic of a transfer.
  const size_t answer_size = command == 0x211 ? data_off::data : layout;
  Bytes answer(answer_size, 0);
  // A short request gets an answer of full size, its own bytes first and zeros after; the result
  // field is then in bounds whatever n was.
  if (answer_size != 0 && n != 0) std::memcpy(answer.data(), param, std::min(n, answer_size));
  if (command == 0x211 || layout == 0) {
    *u32_return = result;
  } else {
    *u32_return = n < layout ? result : kFsOk;
    PutU32LE(answer.data() + result_off, result);
  }
  return answer;
}

uint32_t FileSession::Start(const uint8_t* param, size_t n) {
  Drop();  // a new start gives up whatever this connection left unfinished
  FileStart s;
  DecodeFileStart(param, n, &s);
  if (StoreFolder(s.kind) == nullptr) return kFsBadKind;
  if (NameProblem(param + start_off::szFileName) != nullptr) return kFsBadName;
  // The count is the size divided by 7900, rounded down: 20000 bytes must announce 2, though
  // blocks 0, 1 and 2 are sent.
  if (s.size > 0x7FFFFFFFu || s.block_count != BlockCount(s.size)) return kFsBadSize;
  if (!stores_.EnsureDirs()) return kFsIoError;
  Transfer t;
  t.name = s.name;
  t.kind = s.kind;
  t.size = s.size;
  t.block_count = s.block_count;
  t.incoming = stores_.NewIncomingPath();
  t.fd = ::open(t.incoming.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (t.fd < 0) return kFsIoError;
  transfer_ = std::move(t);
  return kFsOk;
}

uint32_t FileSession::Data(const uint8_t* param, size_t n) {
  FileDataHead h;
  DecodeFileDataHead(param, n, &h);
  if (!transfer_) return kFsSequence;
  Transfer& t = *transfer_;
  // Blocks past the announced count follow when the file grew while it was
  // read; what lies beyond the announced size is not part of the file.
  if (h.name != t.name || h.kind != t.kind || h.size != t.size || h.buffersum != t.block_count ||
      h.buffernum != t.next_block || h.data_size != kBlockSize) {
    Drop();
    return kFsSequence;
  }
  // Widened before the product, which can exceed 32 bits. For 20000 bytes, block 2 starts at 15800
  // and its first 4200 bytes are kept; for 15800 bytes it starts at the end, and nothing is
  // written.
  uint64_t offset = static_cast<uint64_t>(h.buffernum) * kBlockSize;
  if (offset < t.size) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(kBlockSize, t.size - offset));
    if (!WriteAll(t.fd, param + data_off::data, len, static_cast<off_t>(offset))) {
      Drop();
      return kFsIoError;
    }
  }
  ++t.next_block;
  return kFsOk;
}

uint32_t FileSession::Finish(const uint8_t* param, size_t n) {
  FileFinish f;
  DecodeFileFinish(param, n, &f);
  if (!transfer_) return kFsSequence;
  Transfer& t = *transfer_;
  // next_block must have passed block_count, so even an empty file, with a count of 0, needs block
  // 0 before its finish.
  if (f.name != t.name || f.kind != t.kind || f.size != t.size || f.block_count != t.block_count ||
      t.next_block <= t.block_count) {
    Drop();
    return kFsSequence;
  }
  struct stat st;
  bool ok = ::ftruncate(t.fd, static_cast<off_t>(t.size)) == 0 && ::fstat(t.fd, &st) == 0 &&
            static_cast<uint64_t>(st.st_size) == t.size;
  if (ok && f.status.last_write_time != 0) {
    // The stored file carries the source's last write time, as a copy does.
    struct timespec times[2];
    // The access time is left as it is. The write time is set after the last data write, which
    // would move it, and before fsync, so that it is flushed too.
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(f.status.last_write_time);
    times[1].tv_nsec = 0;
    ::futimens(t.fd, times);
  }
  ok = ok && ::fsync(t.fd) == 0;
  ok = ::close(t.fd) == 0 && ok;
  t.fd = -1;
  std::string store = stores_.StoreDir(t.kind);
  // rename replaces a stored file of the same name in one step; until then the old one stays
  // untouched.
  ok = ok && ::rename(t.incoming.c_str(), (store + "/" + t.name).c_str()) == 0;
  if (!ok) {
    Drop();
    return kFsIoError;
  }
  SyncDir(store);
  transfer_.reset();
  return kFsOk;
}

uint32_t FileSession::Delete(const uint8_t* param, size_t n) {
  FileDelete d;
  DecodeFileDelete(param, n, &d);
  std::string store = stores_.StoreDir(d.kind);
  if (store.empty()) return kFsBadKind;
  if (!stores_.EnsureDirs()) return kFsIoError;
  const uint8_t* field = param + delete_off::szFileName;
  // Tested before NameProblem, which would refuse the empty name that here means the whole store.
  if (CheckNameField(field) == NameField::kEmpty) {
    uint32_t result = kFsOk;
    for (const StoredFile& f : FileStores::ListFolder(store)) {
      // A file already gone counts as deleted; another failure is remembered while the rest are
      // still removed.
      if (::unlink((store + "/" + f.name).c_str()) != 0 && errno != ENOENT) result = kFsIoError;
    }
    return result;
  }
  if (NameProblem(field) != nullptr) return kFsBadName;
  std::string path = store + "/" + d.name;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kFsNotFound;
  // The file can vanish between lstat and unlink, which is reported like one that was not there.
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? kFsNotFound : kFsIoError;
  return kFsOk;
}

}  // namespace vrl::sim
