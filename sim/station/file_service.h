// The file side of a simulated station's management service: the requests
// 0x210 (file start), 0x211 (data block), 0x212 (file finish) and 0x220
// (delete one file, or clean a store with an empty name), answered from the
// station's file stores (file_store.h) under
//
//   <data dir>/<project>/<station>/
//
// The management status is not enforced (the library cannot know what a
// station would insist on), but every file request and every status change
// is written to the station's request journal with the status in force, so
// that a test or a user can see whether a tool held the status around its
// work.
//
// A transfer belongs to its connection: a connection that closes in the
// middle of one (client killed, network gone) leaves the stored file as it
// was. Stored files are moved into place whole: the finished file is
// flushed to the disk before the rename and its store folder after it,
// on the loop thread (a finish request waits for the flush).
#ifndef VRL_SIM_FILE_SERVICE_H_
#define VRL_SIM_FILE_SERVICE_H_

#include <memory>
#include <string>
#include <vector>

#include "sim/station/file_store.h"
#include "sim/station/simulator.h"

namespace vrl::sim {

// The stores of one station, attached to it as an extension.
struct StationFiles : SimStation::Extension {
  std::unique_ptr<FileStores> stores;
};

// $KESHSIM_DATA_DIR, else $XDG_DATA_HOME/keshsim, else
// $HOME/.local/share/keshsim, else ./keshsim-data.
std::string DefaultDataDir();

// The folder of a station's stores; empty when the project or station name
// cannot be a folder name.
std::string StationDataDir(const std::string& data_dir, const StationConfig& c);

class FileService : public SimService {
 public:
  // Request records the stores of the whole plant keep in memory.
  static constexpr size_t kPlantRecords = 20000;
  explicit FileService(std::string data_dir)
      : data_dir_(std::move(data_dir)), budget_(std::make_shared<RecordBudget>(kPlantRecords)) {}
  const char* name() const override { return "file stores"; }
  // Opens every station's stores and registers the four handlers (and the
  // journal's view of 0x101).
  bool Open(Simulator& sim, std::string* error) override;

 private:
  std::string data_dir_;
  std::shared_ptr<RecordBudget> budget_;
  bool status_wrapped_ = false;
};

// The help text of the file stores: layout and the results they answer.
std::string FileStoreHelp();

// Lines for `keshsim --list-stores`: per station of `plant` (or only the one
// named `station`, project/name or name), every stored file with its store,
// size and last write time (UTC).
std::vector<std::string> StoreListing(const std::string& data_dir, const Plant& plant,
                                      const std::string& station);
// Lines for `keshsim --list-requests`: the journal of the station(s).
std::vector<std::string> RequestListing(const std::string& data_dir, const Plant& plant,
                                        const std::string& station);

}  // namespace vrl::sim

#endif  // VRL_SIM_FILE_SERVICE_H_
