// What the control API (http_api.h) knows of the traffic: every management
// frame and bus message as `keshsim --trace` prints it, turned into events
// for the live stream, a request journal of both channels, and counters of
// requests and failed answers by station and command.
//
// The simulator's services hand their trace text to OnTrace on the loop
// thread; that is the only call the loop ever makes here, and it takes one
// short lock and never waits for a reader. Readers (HTTP threads) copy what
// they need under the same lock, or wait in WaitAfter for new events.
//
// Events are numbered from 1 without gaps; the last kMaxEvents stay, so a
// stream that reconnects with the last number it saw gets what it missed
// (or learns, by the first number it gets, that some are gone).
#ifndef VRL_SIM_HTTP_EVENTS_H_
#define VRL_SIM_HTTP_EVENTS_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vrl::sim {

// The first line of a trace entry, taken apart. `fields` holds the decoded
// header fields by their trace names (cmd, return, size, ... for a frame;
// seqNo, cmdCode, apwl, ... for a bus message), as text.
struct TraceLine {
  std::string channel;  // "mng" or "bus"
  std::string dir;      // "rx" or "tx"
  std::string where;    // mng: the station's "ip:port"; bus: the device
  std::string station;  // bus: "PJT/FCS0101"; mng: filled by the caller from `where`
  std::string peer;     // mng: the client's "ip:port"; bus: "node 0x..", "station 1/2", ...
  std::string command;  // "0x100", "0x0661"
  std::vector<std::pair<std::string, std::string>> fields;
};

// False for text that is neither a frame nor a bus trace entry.
bool ParseTraceLine(const std::string& text, TraceLine* out);

struct JournalEntry {
  uint64_t seq = 0;
  int64_t time_ms = 0;  // since 1970
  std::string station;
  std::string channel;
  std::string peer;
  std::string command;
  nlohmann::json request;  // decoded fields
  nlohmann::json answer;   // decoded fields of the answer, null until (unless) one went out
};

struct HubEvent {
  uint64_t id = 0;
  std::string type;  // "frame", "bus", "station"
  std::string data;  // one line of JSON
};

class EventHub {
 public:
  static constexpr size_t kMaxEvents = 4096;
  static constexpr size_t kMaxJournal = 20000;
  // Trace text kept per event; a data block's hex dump is cut beyond it.
  static constexpr size_t kMaxTraceText = 4096;

  // `station_of_ip` names the station behind each management address.
  explicit EventHub(std::unordered_map<std::string, std::string> station_of_ip);

  // One trace entry (what --trace prints for one frame or message).
  void OnTrace(const std::string& text);
  // A change of a station's state, as JSON.
  void PublishStation(const nlohmann::json& station);
  // Ends every WaitAfter at once, for good.
  void Shutdown();

  // Events numbered above `after`, at most `max`; waits up to `wait_ms` for
  // the first. Empty on time-out or shutdown.
  std::vector<HubEvent> WaitAfter(uint64_t after, size_t max, int wait_ms);
  uint64_t last_id() const;
  uint64_t oldest_id() const;
  bool shut_down() const;

  // Journal entries of `station` (all when empty) numbered above `since`, the
  // last `limit` of them, oldest first.
  std::vector<JournalEntry> Journal(const std::string& station, uint64_t since, size_t limit) const;

  struct Counters {
    // (channel, command) -> requests received; channel -> failed answers.
    std::map<std::pair<std::string, std::string>, uint64_t> requests;
    std::map<std::string, uint64_t> failures;
  };
  // By station.
  std::map<std::string, Counters> CountersByStation() const;

 private:
  void PushLocked(std::string type, nlohmann::json data);

  const std::unordered_map<std::string, std::string> station_of_ip_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool shutdown_ = false;
  uint64_t next_id_ = 1;
  std::deque<HubEvent> events_;
  uint64_t next_seq_ = 1;
  std::deque<JournalEntry> journal_;
  // The connection or bus peer -> seq of its request still waiting for an answer.
  std::unordered_map<std::string, uint64_t> open_;
  std::map<std::string, Counters> counters_;
};

// JSON text that is always valid UTF-8 (bytes from the wire become U+FFFD).
std::string DumpJson(const nlohmann::json& j);

}  // namespace vrl::sim

#endif  // VRL_SIM_HTTP_EVENTS_H_
