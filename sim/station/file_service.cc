/*
 * Answers the four file requests of the management protocol and prints what the stores hold.
 * FileService::Open attaches a FileStores to each station and registers HandleFile with the
 * dispatcher; HandleFile looks up the station's stores, keeps one FileSession per connection and
 * turns its verdict into a log line. The same Open wraps the set-status handler, so that status
 * changes land in the journal between the file requests. The two listing functions need no running
 * simulator: they read the folders and the journal from disk.
 */
#include "sim/station/file_service.h"

#include <time.h>

#include <cstdlib>

#include "platform/format.h"
#include "sim/station/uca_loader.h"
#include "wire/mng_frame.h"
#include "wire/mng_params.h"

namespace vrl::sim {
namespace {

// The transfer of one connection.
struct FileSessionSlot : MngSession::Data {
  // Null until the first file request of the connection. It refers to the station's stores, which
  // must outlive it, as its destructor still writes to their journal.
  std::unique_ptr<FileSession> session;
};

uint16_t StatusNow(SimStation& station) {
  std::lock_guard<std::mutex> lock(station.state().mu);
  return station.state().mng_status;
}

std::string StationLabel(const StationConfig& c) { return c.project + "/" + c.name; }

// Gives UTC, so 0 reads 1970-01-01 00:00:00. A time gmtime_r cannot express as a calendar date is
// shown as the plain number of seconds.
std::string TimeText(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  char buf[32];
  if (::gmtime_r(&tt, &tm) == nullptr ||
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
    return std::to_string(t);
  }
  return buf;
}

// For people to read, not to be parsed back: a tab becomes \x09, but a backslash stays as it is,
// unlike in the journal's Escape.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      out += Format("\\x%02X", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

const char* CommandName(uint32_t command) {
  switch (command) {
    case 0x101:
      return "set-status";
    case mng::kCmdFileStart:
      return "file-start";
    case mng::kCmdFileData:
      return "file-data";
    case mng::kCmdFileFinish:
      return "file-finish";
    case mng::kCmdFileDelete:
      return "file-delete";
    default:
      return "?";
  }
}

void HandleFile(const MngRequest& req, MngAnswer* answer) {
  StationFiles* files = req.station.FindExt<StationFiles>();
  const uint32_t command = req.header.u32Command;
  if (files == nullptr || !files->stores) {
    answer->u32Return = kFsIoError;
    return;
  }
  FileSessionSlot& slot = req.session.Slot<FileSessionSlot>();
  if (!slot.session) slot.session = std::make_unique<FileSession>(*files->stores);
  answer->param = slot.session->Handle(command, req.param.data(), req.param.size(),
                                       StatusNow(req.station), &answer->u32Return);
  // Handle puts the verdict of a data block in u32Return and that of the other three in a result
  // field of the answer, at an offset that differs by request. A zero u32Return therefore settles
  // nothing for those three until the field has been read.
  uint32_t result = answer->u32Return;
  if (result == 0 && command != mng::kCmdFileData) {
    size_t off = command == mng::kCmdFileStart    ? transfer::start_off::u32Result
                 : command == mng::kCmdFileFinish ? transfer::finish_off::u32Result
                                                  : transfer::delete_off::u32Result;
    transfer::ReadAnswerResult(answer->param, off, &result);
  }
  if (!req.log) return;
  const std::string who = StationLabel(req.station.config());
  // The size check comes first because a refused request may be too short to hold a name; the log
  // then shows ''.
  std::string name = req.param.size() >= transfer::kNameFieldSize + 4
                         ? GetText(req.param.data() + (command == mng::kCmdFileDelete
                                                           ? transfer::delete_off::szFileName
                                                           : transfer::start_off::szFileName),
                                   transfer::kNameFieldSize)
                         : std::string();
  if (result != 0) {
    req.log(LogLevel::kInfo, Format("%s: %s '%s' refused with 0x%X", who.c_str(),
                                    CommandName(command), Printable(name).c_str(), result));
  } else if (command == mng::kCmdFileFinish || command == mng::kCmdFileDelete) {
    // Result 0 means that the request had its full layout and a known kind, so the read stays in
    // bounds and StoreFolder below is not null. Accepted starts and data blocks get no log line.
    uint32_t kind = GetU32LE(req.param.data() + (command == mng::kCmdFileDelete
                                                     ? transfer::delete_off::u32FileKind
                                                     : transfer::finish_off::u32FileKind));
    req.log(
        LogLevel::kInfo,
        Format("%s: %s %s/%s", who.c_str(), command == mng::kCmdFileFinish ? "stored" : "deleted",
               StoreFolder(kind), name.empty() ? "*" : Printable(name).c_str()));
  }
}

// Which stations of `plant` a listing covers.
std::vector<const StationConfig*> Selected(const Plant& plant, const std::string& station) {
  std::vector<const StationConfig*> out;
  for (const StationConfig& c : plant.stations) {
    if (station.empty() || StationNamed(station, c.project, c.name)) out.push_back(&c);
  }
  return out;
}

}  // namespace

std::string FileStoreHelp() {
  return Format(
      "\nFile stores (--data-dir): <dir>/<project>/<station>/{uca,database,system}, a request\n"
      "journal requests.log beside them. Results of file requests (0 = accepted; data blocks\n"
      "in u32Return, the others in their result field):\n"
      "  0x%X bad file kind   0x%X name refused (separator, '..', NUL inside, unterminated,\n"
      "  control character)   0x%X size not below 2^31 or block count not size/7900\n"
      "  0x%X out of sequence (no start, block out of order, fields differ from the start,\n"
      "  data size not 7900, finish before the last block)   0x%X store cannot write\n"
      "  0x%X no such file (delete)   0x%X request shorter than its layout\n",
      kFsBadKind, kFsBadName, kFsBadSize, kFsSequence, kFsIoError, kFsNotFound, kFsShortRequest);
}

// An empty KESHSIM_DATA_DIR counts as unset, but a relative one is taken as it is. The other two
// variables must hold absolute paths to be used.
std::string DefaultDataDir() {
  if (const char* env = std::getenv("KESHSIM_DATA_DIR"); env != nullptr && env[0] != '\0') {
    return env;
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/keshsim";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/keshsim";
  return "keshsim-data";
}

std::string StationDataDir(const std::string& data_dir, const StationConfig& c) {
  // Plant names become folder names: they must not lead anywhere else.
  if (c.project.empty() || c.name.empty() || !transfer::IsPlainFileName(c.project) ||
      !transfer::IsPlainFileName(c.name)) {
    // The empty string is the refusal: Open stops with an error on it, and the listings print the
    // station without files. A project named '..' would otherwise put the stores beside the data
    // folder.
    return std::string();
  }
  return data_dir + "/" + c.project + "/" + c.name;
}

bool FileService::Open(Simulator& sim, std::string* error) {
  for (const auto& station : sim.stations()) {
    std::string dir = StationDataDir(data_dir_, station->config());
    if (dir.empty()) {
      *error = StationLabel(station->config()) + ": the name cannot be a folder name";
      return false;
    }
    StationFiles& files = station->Ext<StationFiles>();
    // Stores already open are kept, so a second Open goes on with the stations that have none. All
    // stores share budget_, which limits the records of the plant as a whole.
    if (!files.stores) {
      files.stores = FileStores::Open(dir, error, budget_);
      if (!files.stores) return false;
    }
  }
  MngDispatcher& d = sim.mng_dispatcher();
  for (uint32_t command :
       {mng::kCmdFileStart, mng::kCmdFileData, mng::kCmdFileFinish, mng::kCmdFileDelete}) {
    d.Register(command, HandleFile);
  }
  if (!status_wrapped_) {
    // The journal shows the status changes between the file requests.
    const MngHandler* found = d.Find(mng::kCmdSetMngStatus);
    // Copied before Register replaces the entry that found points to. The set-status handler has
    // to be registered before Open runs: with none, the wrapper journals the request and leaves
    // the answer alone.
    MngHandler inner = found ? *found : MngHandler();
    d.Register(mng::kCmdSetMngStatus, [inner](const MngRequest& req, MngAnswer* answer) {
      // Read before inner runs, since inner may change the status and the journal wants the one in
      // force when the request came.
      uint16_t before = StatusNow(req.station);
      if (inner) inner(req, answer);
      StationFiles* files = req.station.FindExt<StationFiles>();
      if (files == nullptr || !files->stores) return;
      namespace so = mng::set_status_off;
      uint16_t requested =
          req.param.size() >= so::u16Status + 2 ? GetU16LE(req.param.data() + so::u16Status) : 0;
      uint16_t result = answer->param.size() >= so::u16Result + 2
                            ? GetU16LE(answer->param.data() + so::u16Result)
                            : 0;
      files->stores->RecordStatusChange(requested, result, before);
    });
    // Without this flag a second Open would wrap the wrapper and journal each status change twice.
    status_wrapped_ = true;
  }
  return true;
}

std::vector<std::string> StoreListing(const std::string& data_dir, const Plant& plant,
                                      const std::string& station) {
  std::vector<std::string> out;
  for (const StationConfig* c : Selected(plant, station)) {
    std::string dir = StationDataDir(data_dir, *c);
    out.push_back(StationLabel(*c) + " (" + (dir.empty() ? "no folder" : dir) + ")");
    if (dir.empty()) continue;
    for (uint32_t kind : kStoreKinds) {
      std::vector<StoredFile> files = FileStores::ListFolder(dir + "/" + StoreFolder(kind));
      for (const StoredFile& f : files) {
        out.push_back(Format("  %-8s  %-32s %12llu  %s", StoreFolder(kind),
                             Printable(f.name).c_str(), static_cast<unsigned long long>(f.size),
                             TimeText(f.write_time).c_str()));
      }
      if (files.empty()) out.push_back(Format("  %-8s  (empty)", StoreFolder(kind)));
    }
    for (std::string& line : LoadedListing(dir)) out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> RequestListing(const std::string& data_dir, const Plant& plant,
                                        const std::string& station) {
  std::vector<std::string> out;
  for (const StationConfig* c : Selected(plant, station)) {
    std::string dir = StationDataDir(data_dir, *c);
    out.push_back(StationLabel(*c));
    if (dir.empty()) continue;
    for (const RequestRecord& r : FileStores::ReadJournal(dir)) {
      std::string what;
      if (r.command == 0x101) {
        // Status records keep the requested status in kind and the earlier one in mng_status: a
        // request for 7 made under status 1 prints 'status 1 -> 7', accepted or not; the result at
        // the end of the line tells which.
        what = Format("status %u -> %u", r.mng_status, r.kind);
      } else {
        const char* store = StoreFolder(r.kind);
        what = Format("%s/%s", store ? store : "?", Printable(r.name).c_str());
        if (r.command == mng::kCmdFileData)
          what += Format(" blocks %u..%u", r.first_block, r.last_block);
        if (r.command == mng::kCmdFileStart || r.command == mng::kCmdFileFinish)
          what += Format(" size %u", r.size);
        what += Format(" (status %u)", r.mng_status);
      }
      out.push_back(Format("  %s  %-11s %s  result 0x%X", TimeText(r.time).c_str(),
                           CommandName(r.command), what.c_str(), r.result));
    }
  }
  return out;
}

}  // namespace vrl::sim
