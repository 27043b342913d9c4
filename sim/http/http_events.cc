#include "sim/http/http_events.h"

#include <algorithm>
#include <chrono>
#include <sstream>

namespace vrl::sim {

namespace {

int64_t NowMsSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// "127.0.0.11:20184 <- 127.0.0.1:40000 rx cmd=0x100 mark=... size=18 ..."
bool ParseFrameLine(const std::string& line, TraceLine* out) {
  std::vector<std::string> w = Words(line);
  if (w.size() < 5 || w[1] != "<-" || (w[3] != "rx" && w[3] != "tx")) return false;
  out->channel = "mng";
  out->where = w[0];
  out->peer = w[2];
  out->dir = w[3];
  for (size_t i = 4; i < w.size(); ++i) {
    size_t eq = w[i].find('=');
    if (eq == std::string::npos) return false;
    out->fields.emplace_back(w[i].substr(0, eq), w[i].substr(eq + 1));
    if (out->fields.back().first == "cmd") out->command = out->fields.back().second;
  }
  return !out->command.empty();
}

// "bus /dev/mq00 PJT/FCS0101 rx from node 0x1a2b3c4d (kind 1): seqNo 1 ... word0E 0x0000, 2060
// bytes"
bool ParseBusLine(const std::string& line, TraceLine* out) {
  std::vector<std::string> w = Words(line);
  if (w.size() < 6 || w[0] != "bus" || (w[3] != "rx" && w[3] != "tx")) return false;
  const size_t kind_at = line.find(" (kind ");
  const size_t colon = line.find("): ", kind_at == std::string::npos ? 0 : kind_at);
  const size_t peer_at = line.find(w[3] == "rx" ? " rx from " : " tx to ");
  if (kind_at == std::string::npos || colon == std::string::npos || peer_at == std::string::npos ||
      peer_at > kind_at) {
    return false;
  }
  out->channel = "bus";
  out->where = w[1];
  out->station = w[2];
  out->dir = w[3];
  const size_t peer_start = peer_at + (w[3] == "rx" ? 9 : 7);
  out->peer = line.substr(peer_start, kind_at - peer_start);
  out->fields.emplace_back("kind", line.substr(kind_at + 7, colon - kind_at - 7));
  std::string rest = line.substr(colon + 3);
  const size_t comma = rest.rfind(", ");
  if (comma == std::string::npos) {
    // "20 bytes, shorter than a header" has no fields beyond its length.
    out->fields.emplace_back("bytes", Words(rest).empty() ? "" : Words(rest)[0]);
    out->fields.emplace_back("note", "shorter than a header");
    return true;
  }
  std::vector<std::string> tail = Words(rest.substr(comma + 2));
  if (!tail.empty() && !tail[0].empty() &&
      tail[0].find_first_not_of("0123456789") == std::string::npos) {
    std::vector<std::string> pairs = Words(rest.substr(0, comma));
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      out->fields.emplace_back(pairs[i], pairs[i + 1]);
      if (pairs[i] == "cmdCode") out->command = pairs[i + 1];
    }
    out->fields.emplace_back("bytes", tail[0]);
  } else {
    out->fields.emplace_back("bytes", Words(rest).empty() ? "" : Words(rest)[0]);
    out->fields.emplace_back("note", "shorter than a header");
  }
  return true;
}

}  // namespace

bool ParseTraceLine(const std::string& text, TraceLine* out) {
  *out = TraceLine{};
  const std::string line = text.substr(0, text.find('\n'));
  if (line.rfind("bus ", 0) == 0) return ParseBusLine(line, out);
  return ParseFrameLine(line, out);
}

std::string DumpJson(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

EventHub::EventHub(std::unordered_map<std::string, std::string> station_of_ip)
    : station_of_ip_(std::move(station_of_ip)) {}

void EventHub::PushLocked(std::string type, nlohmann::json data) {
  HubEvent e;
  e.id = next_id_++;
  data["id"] = e.id;
  e.type = std::move(type);
  e.data = DumpJson(data);
  events_.push_back(std::move(e));
  if (events_.size() > kMaxEvents) events_.pop_front();
}

void EventHub::OnTrace(const std::string& text) {
  TraceLine t;
  if (!ParseTraceLine(text, &t)) return;
  if (t.channel == "mng") {
    auto it = station_of_ip_.find(t.where.substr(0, t.where.rfind(':')));
    t.station = it == station_of_ip_.end() ? "" : it->second;
  }
  const int64_t now = NowMsSinceEpoch();
  nlohmann::json fields = nlohmann::json::object();
  for (const auto& [k, v] : t.fields) fields[k] = v;
  nlohmann::json data = {{"time", now},          {"channel", t.channel}, {"dir", t.dir},
                         {"station", t.station}, {"where", t.where},     {"peer", t.peer},
                         {"command", t.command}, {"fields", fields}};
  if (text.size() > kMaxTraceText) {
    data["text"] = text.substr(0, kMaxTraceText) + "\n    ... (" +
                   std::to_string(text.size() - kMaxTraceText) + " more characters)\n";
  } else {
    data["text"] = text;
  }
  // A connection (mng) or a bus peer has one request under way at a time;
  // its next answer is that request's.
  const std::string key = t.channel + " " + t.where + " " + t.station + " " + t.peer;

  std::lock_guard<std::mutex> lock(mu_);
  if (t.dir == "rx" && !t.command.empty()) {
    JournalEntry j;
    j.seq = next_seq_++;
    j.time_ms = now;
    j.station = t.station;
    j.channel = t.channel;
    j.peer = t.peer;
    j.command = t.command;
    j.request = fields;
    journal_.push_back(std::move(j));
    if (journal_.size() > kMaxJournal) journal_.pop_front();
    open_[key] = journal_.back().seq;
    ++counters_[t.station].requests[{t.channel, t.command}];
  } else if (t.dir == "tx") {
    if (t.channel == "mng") {
      auto r = std::find_if(t.fields.begin(), t.fields.end(),
                            [](const auto& f) { return f.first == "return"; });
      if (r != t.fields.end() && r->second != "0x0") ++counters_[t.station].failures["mng"];
    }
    auto it = open_.find(key);
    if (it != open_.end()) {
      const uint64_t seq = it->second;
      open_.erase(it);
      if (!journal_.empty() && seq >= journal_.front().seq) {
        journal_[seq - journal_.front().seq].answer = fields;
      }
    }
  }
  PushLocked(t.channel == "mng" ? "frame" : "bus", std::move(data));
  if (open_.size() > 4096) open_.clear();  // peers that never got an answer
  cv_.notify_all();
}

void EventHub::PublishStation(const nlohmann::json& station) {
  nlohmann::json data = {{"time", NowMsSinceEpoch()}, {"station", station}};
  std::lock_guard<std::mutex> lock(mu_);
  PushLocked("station", std::move(data));
  cv_.notify_all();
}

void EventHub::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  shutdown_ = true;
  cv_.notify_all();
}

bool EventHub::shut_down() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shutdown_;
}

uint64_t EventHub::last_id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_id_ - 1;
}

uint64_t EventHub::oldest_id() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.empty() ? next_id_ : events_.front().id;
}

std::vector<HubEvent> EventHub::WaitAfter(uint64_t after, size_t max, int wait_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(wait_ms),
               [&] { return shutdown_ || next_id_ - 1 > after; });
  std::vector<HubEvent> out;
  if (shutdown_) return out;
  for (const HubEvent& e : events_) {
    if (e.id <= after) continue;
    out.push_back(e);
    if (out.size() == max) break;
  }
  return out;
}

std::vector<JournalEntry> EventHub::Journal(const std::string& station, uint64_t since,
                                            size_t limit) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<JournalEntry> out;
  for (auto it = journal_.rbegin(); it != journal_.rend() && out.size() < limit; ++it) {
    if (it->seq <= since) break;
    if (station.empty() || it->station == station) out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

std::map<std::string, EventHub::Counters> EventHub::CountersByStation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counters_;
}

}  // namespace vrl::sim
