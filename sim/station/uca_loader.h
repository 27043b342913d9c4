// The station side of the online-load conversation, and the station's list
// of loaded UCAs.
//
// A station answers on the control bus with the real codes (requests and
// answers 0x680, finish sign 0x681) and, when the plant marks it as a
// simulator station, on the simulator bus with 0x600 / 0x601. Each loading
// gets an id of its own in the answer to its start; every later request of
// the loading must carry it. Loadings are kept apart by that id, so two
// tools may load at the same time (at most kMaxOpenLoadings are kept; the
// oldest is dropped beyond that).
//
// Within a loading the area's requests must follow their numbering: area
// start 1 of N (N >= 2), entries 2..N-1 of N in order, area finish N of N.
// The entries take effect together when the area finishes; then the
// station sends its finish sign on its own, after the area-finish answer.
//
// tReturn of the answers (0 = accepted):
//   kTrSequence    1  out of sequence: no area open, msgCount/msgIndex do not
//                     follow, area finish before every entry
//   kTrUnknownLoad 2  the request's loadId names no open loading
//   kTrMalformed   3  the data is shorter than its header or body, a body
//                     length or entry size is wrong, the entry kind unknown
//   kTrNoFile      4  load entry: the UCA's DLL is not where this bus's
//                     station loads it from (the UCA store of a real
//                     station, the simulator's UCA folder)
//   kTrNotLoaded   5  unload entry: the UCA is not loaded
// A refused entry leaves the loading open; the tool still finishes it.
//
// Only a running station program loads: while it is stopped nothing on the
// station takes these requests, and its bus answers each one as it answers
// a code that no program listens to, not delivered (a header without data,
// p_sts 0x01). The tool then hears what it hears from an address where no
// station is: its loading start was not delivered.
//
// The finish sign: tReturn 0 and detail 0 when the area took effect;
// tReturn -1 and detail 0xE720 (common file) when an entry names a UCA that
// the plant marks as a common file, in which case nothing of the area takes
// effect.
//
// Thread use: every method locks; one loader per station, shared by its buses.
#ifndef VRL_SIM_UCA_LOADER_H_
#define VRL_SIM_UCA_LOADER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim/station/sim_station.h"
#include "wire/online_load.h"

namespace vrl::sim {
class BusService;
class Simulator;
}  // namespace vrl::sim

namespace vrl::sim {

inline constexpr int16_t kTrSequence = 1;
inline constexpr int16_t kTrUnknownLoad = 2;
inline constexpr int16_t kTrMalformed = 3;
inline constexpr int16_t kTrNoFile = 4;
inline constexpr int16_t kTrNotLoaded = 5;
inline constexpr int16_t kTrCommonFile = -1;  // tReturn of the finish sign with detail 0xE720
// p_sts of the answer of a stopped station: nobody takes the request there.
inline constexpr uint8_t kNotTakenStatus = 0x01;

inline constexpr size_t kMaxOpenLoadings = 16;
// The list's file in a station's data folder.
inline constexpr const char* kLoadedListFile = "loaded_ucas.txt";

enum class LoadBus { kReal, kSim };

class UcaLoader : public SimStation::Extension {
 public:
  struct Hooks {
    // Whether the DLL of UCA `name` is where the station on `bus` loads it from.
    std::function<bool(LoadBus bus, const std::string& name)> file_present;
    // Whether the plant marks `name` as a common file.
    std::function<bool(const std::string& name)> is_common;
    // Whether the station program runs now; unset: it always does.
    std::function<bool()> running;
  };

  // What the station sends back: the answer goes to the handle that asked;
  // the finish sign goes to every handle of the bus that listens for it.
  struct Reply {
    bus::Message message;
    bool to_listeners = false;
    size_t size = bus::kMessageSize;  // bytes of `message` sent
  };

  explicit UcaLoader(Hooks hooks) : hooks_(std::move(hooks)) {}

  // Request and finish-sign codes of a bus.
  static uint16_t RequestCode(LoadBus bus);
  static uint16_t FinishSignCode(LoadBus bus);

  // One message that arrived on `bus` (n bytes, untrusted). A message that
  // is not a request of this bus (another cmdCode, no data) gets no reply;
  // a request to a stopped station gets the not-delivered answer.
  std::vector<Reply> OnMessage(LoadBus bus, const uint8_t* message, size_t n);

  // Keeps the list in `file`, one name a line: what the file holds is loaded
  // now (names that could not have come through a loading are left out),
  // and the file is rewritten whole (new file, then rename) on every change,
  // so that a listing made while the simulator runs, or after, shows it.
  // False when the file exists but cannot be read.
  bool PersistTo(const std::string& file);
  // The names a list file holds; empty when there is none.
  static std::vector<std::string> ReadLoadedFile(const std::string& file);

  // The loaded UCAs, sorted by name.
  std::vector<std::string> Loaded() const;
  bool IsLoaded(const std::string& name) const;
  // Loadings started and not finished.
  size_t OpenLoadings() const;

 private:
  struct Staged {
    uint16_t kind;
    std::string name;
  };
  struct Loading {
    uint32_t id = 0;
    LoadBus bus = LoadBus::kReal;
    bool area_open = false;
    uint16_t count = 0;       // N of the open area
    uint16_t next_index = 0;  // msgIndex expected next
    bool common = false;      // an entry names a common file
    std::vector<Staged> staged;
  };

  Loading* Find(LoadBus bus, uint32_t id);
  int16_t Entry(Loading& l, const online::LoadingHeader& h, const uint8_t* body, size_t n);

  void SaveLocked();

  Hooks hooks_;
  mutable std::mutex mu_;
  std::string file_;
  std::set<std::string> loaded_;
  std::deque<Loading> loadings_;
  uint32_t next_id_ = 0x4C440001;  // "LD" and a counter: never 0
};

// Gives every station of `sim` its loader and registers the online-load
// codes with the bus service (0x0680 on the control bus, 0x0600 on the
// simulator bus), before the simulator opens. Where a station loads from:
//   control bus    its UCA store: <data dir>/<project>/<station>/uca/NAME.DLL
//   simulator bus  the simulator's UCA folder:
//                  VRLTestGetMQTestTopPathA(project, station)/WexSim/Uca/NAME.dll
// (each found whatever its letter case; the simulator's UCA folder of a
// simulator station is made here). With a data folder the list is kept
// in <station dir>/loaded_ucas.txt, so `keshsim --list-stores` shows it.
void AddUcaLoader(Simulator& sim, BusService& bus, const std::string& data_dir);

// Lines for the store listing: the UCAs the list file of `station_dir` holds.
std::vector<std::string> LoadedListing(const std::string& station_dir);

}  // namespace vrl::sim

#endif  // VRL_SIM_UCA_LOADER_H_
