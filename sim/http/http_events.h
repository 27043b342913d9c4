// What the control API (http_api.h) knows of the traffic: every management
// frame and bus message as a trace record (sim/station/trace_record.h), kept
// compactly for the live stream, a request journal of both channels, and
// counters of requests and failed answers by station and command.
//
// The simulator's services hand their records to OnRecord on the loop
// thread; that is the only call the loop ever makes here: it copies the
// decoded header and at most kKeptBytes of the data under one short lock,
// and wakes a reader only when one waits. No text and no JSON is made there:
// the JSON of an event or a journal entry is built when a reader asks.
//
// What is kept has one bound for the whole plant, whatever its size: the
// last kMaxEvents events, their data bytes in one ring of kByteRing bytes,
// the last kMaxJournal journal entries, and a counter per station and
// command.
//
// Events are numbered from 1 without gaps; a stream that reconnects with the
// last number it saw gets what it missed (or learns, by the first number it
// gets, that some are gone).
#ifndef VRL_SIM_HTTP_EVENTS_H_
#define VRL_SIM_HTTP_EVENTS_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/station/sim_station.h"
#include "sim/station/trace_record.h"

namespace vrl::sim {

// A management frame header without its strings on the heap.
struct KeptFrameHeader {
  uint32_t mark = 0, no_reply = 0, command = 0, ret = 0, param_size = 0;
  uint16_t src_domain = 0, src_station = 0, dst_domain = 0, dst_station = 0;
  char src[16] = {}, dst[16] = {};
  static KeptFrameHeader Of(const mng::MngFrameHeader& h);
  mng::MngFrameHeader Header() const;
};

// The header part of one record: a frame's, or a bus message's with its length.
struct KeptHeader {
  TraceRecord::Channel channel = TraceRecord::Channel::kMng;
  KeptFrameHeader frame;
  bool bus_decoded = false;  // the message held a whole header
  bus::MessageHeader bus;
  uint32_t recv_kind = 0;
  uint32_t length = 0;  // bus: bytes of the message
  uint32_t command() const;
};

class EventHub {
 public:
  static constexpr size_t kMaxEvents = 4096;
  static constexpr size_t kMaxJournal = 20000;
  // Data bytes kept of one record, and of all kept events together.
  static constexpr size_t kKeptBytes = 1024;
  static constexpr size_t kByteRing = size_t{1} << 20;

  explicit EventHub(const std::vector<std::unique_ptr<SimStation>>& stations);

  // One frame or bus message (loop thread).
  void OnRecord(const TraceRecord& record);
  // A change of a station's state, as JSON.
  void PublishStation(const nlohmann::json& station);
  // Ends every wait at once, for good.
  void Shutdown();
  bool shut_down() const;

  // Called (outside the lock, from the thread that published) after events
  // arrived while a reader said it waits (SetWaiting); the reader clears it.
  void SetWake(std::function<void()> wake);
  void SetWaiting(bool waiting) { waiting_.store(waiting, std::memory_order_release); }

  struct Event {
    uint64_t id = 0;
    std::string type;  // "frame", "bus", "station"
    std::string data;  // one line of JSON
  };
  // Events numbered above `after`, at most `max`, as JSON.
  std::vector<Event> EventsAfter(uint64_t after, size_t max) const;
  uint64_t last_id() const;
  uint64_t oldest_id() const;

  // The journal window of `station` (every station when null): entries
  // numbered above `since` and below `before` (0: no bound), the last
  // `limit` of them. `first`..`last` are the seq bounds to stream (none when
  // count is 0); `older` is the seq to pass as `before` for the entries of
  // the window left out (0 when none are).
  struct Window {
    uint64_t first = 0, last = 0, count = 0, older = 0;
  };
  Window JournalWindow(const SimStation* station, uint64_t since, uint64_t before,
                       uint64_t limit) const;
  // Appends the JSON of up to `max` entries of `station` numbered from
  // *from to `last`, separated by commas (a leading one when *comma), and
  // moves *from past them. Entries gone from the journal meanwhile are
  // skipped. Returns how many were written.
  size_t JournalJson(const SimStation* station, uint64_t* from, uint64_t last, size_t max,
                     bool* comma, std::string* out) const;
  // The last `limit` entries of `station`, oldest first, as a JSON array.
  nlohmann::json JournalTail(const SimStation* station, size_t limit) const;

  struct CommandCount {
    TraceRecord::Channel channel;
    uint32_t command;
    uint64_t requests;
  };
  struct StationCounts {
    std::vector<CommandCount> commands;
    uint64_t failed_mng = 0;  // management answers with a non-zero u32Return
  };
  StationCounts CountsOf(const SimStation* station) const;
  // Every station's, in plant order.
  std::vector<StationCounts> AllCounts() const;
  struct Totals {
    uint64_t mng_requests = 0, bus_requests = 0, failed_answers = 0, journal_entries = 0;
  };
  Totals totals() const;

  // The command as the API names it: "0x100" (frames), "0x0661" (bus).
  static std::string CommandName(TraceRecord::Channel channel, uint32_t command);
  // The decoded header fields by their trace names, as text (the journal's
  // request and answer, an event's fields).
  static nlohmann::json Fields(const KeptHeader& h);
  // The same fields written as JSON text into *out: the events of a stream
  // are made without a JSON tree.
  static void AppendFields(std::string* out, const KeptHeader& h);

 private:
  struct Kept {
    uint64_t id = 0;
    int64_t time_ms = 0;
    uint8_t type = 0;  // 0 frame, 1 bus, 2 station
    bool tx = false;
    const SimStation* station = nullptr;
    uint32_t local_ip = 0, peer_ip = 0;
    uint16_t local_port = 0, peer_port = 0;
    const char* device = nullptr;
    uint32_t bus_peer = 0;
    KeptHeader header;
    uint64_t bytes_at = 0;  // in the byte ring, counted from its start
    uint32_t kept = 0;      // bytes kept there
    uint32_t length = 0;    // bytes the record had
    std::string station_json;
  };
  // A frame or bus event's data line.
  static std::string EventJson(const Kept& k, const std::string& station,
                               const std::string& command, const std::string& text);
  struct Entry {
    uint64_t seq = 0;
    int64_t time_ms = 0;
    const SimStation* station = nullptr;
    uint32_t peer_ip = 0;  // mng: address, port; bus: the peer's bus address
    uint16_t peer_port = 0;
    const char* device = nullptr;
    KeptHeader request;
    bool answered = false;
    KeptHeader answer;
  };

  size_t IndexOf(const SimStation* s) const;
  void PushLocked(Kept k);
  nlohmann::json EntryJson(const Entry& e) const;
  void Wake();

  std::unordered_map<const SimStation*, size_t> index_;
  std::vector<std::string> ids_;  // "PJT/FCS0101", by index

  mutable std::mutex mu_;
  bool shutdown_ = false;
  uint64_t next_id_ = 1;
  std::vector<Kept> events_;  // ring of kMaxEvents, by id
  std::vector<uint8_t> bytes_;
  uint64_t bytes_written_ = 0;
  uint64_t next_seq_ = 1;
  std::deque<Entry> journal_;
  // A connection (mng) or a bus peer -> seq of its request still waiting for an answer.
  std::unordered_map<uint64_t, uint64_t> open_;
  std::vector<StationCounts> counts_;
  Totals totals_;

  std::atomic<bool> waiting_{false};
  std::function<void()> wake_;
};

// JSON text that is always valid UTF-8 (bytes from the wire become U+FFFD).
std::string DumpJson(const nlohmann::json& j);

}  // namespace vrl::sim

#endif  // VRL_SIM_HTTP_EVENTS_H_
