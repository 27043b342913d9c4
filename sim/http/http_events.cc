/*
 * Stores trace records in fixed-size rings under one mutex and turns them into JSON when a reader
 * asks. OnRecord updates several stores in one locked step: the event ring, the byte ring that
 * events refer to by a running offset, the counters, and the journal, where a sent answer finds
 * its request through open_. Readers copy what they need under the same lock and format after
 * releasing it, so building text does not hold up the publishing thread. The station index and ids
 * are filled in the constructor and not changed afterwards, so they are read without the lock.
 * After Shutdown new records are dropped, while stored ones stay readable.
 */
#include "sim/http/http_events.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/format.h"
#include "sim/station/bus_trace.h"

namespace vrl::sim {

namespace {

// Wall-clock time, which can step backwards when the system clock is set. Order events by id and
// journal entries by seq, not by this value.
int64_t NowMsSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void CopyText(const std::string& from, char (&to)[16]) {
  const size_t n = std::min(from.size(), sizeof to - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// Indexed by Kept::type, so the order here must match the numbers that OnRecord (0, 1) and
// PublishStation (2) store.
const char* kTypes[] = {"frame", "bus", "station"};

}  // namespace

// Replaces the two address strings by fixed arrays, so that copying a kept header allocates
// nothing. Header() turns them back into strings for FormatTrace; an address longer than 15
// characters comes back cut.
KeptFrameHeader KeptFrameHeader::Of(const mng::MngFrameHeader& h) {
  KeptFrameHeader k;
  k.mark = h.u32Mark;
  k.no_reply = h.u32NoReply;
  k.command = h.u32Command;
  k.ret = h.u32Return;
  k.param_size = h.u32ParamSize;
  k.src_domain = h.u16SrcDomain;
  k.src_station = h.u16SrcStation;
  k.dst_domain = h.u16DstDomain;
  k.dst_station = h.u16DstStation;
  CopyText(h.szSrcAddr, k.src);
  CopyText(h.szDstAddr, k.dst);
  return k;
}

mng::MngFrameHeader KeptFrameHeader::Header() const {
  mng::MngFrameHeader h;
  h.u32Mark = mark;
  h.u32NoReply = no_reply;
  h.u32Command = command;
  h.u32Return = ret;
  h.u32ParamSize = param_size;
  h.u16SrcDomain = src_domain;
  h.u16SrcStation = src_station;
  h.u16DstDomain = dst_domain;
  h.u16DstStation = dst_station;
  h.szSrcAddr = src;
  h.szDstAddr = dst;
  return h;
}

// For a bus message the value means something only if its header was decoded. OnRecord and
// EventsAfter check that before they use it, and only decoded records enter the journal.
uint32_t KeptHeader::command() const {
  return channel == TraceRecord::Channel::kMng ? frame.command : bus.cmdCode;
}

std::string EventHub::CommandName(TraceRecord::Channel channel, uint32_t command) {
  return channel == TraceRecord::Channel::kMng ? Format("0x%x", command)
                                               : Format("0x%04x", command);
}

nlohmann::json EventHub::Fields(const KeptHeader& h) {
  // One writer of the field texts: the journal's tree is read from it.
  std::string text;
  AppendFields(&text, h);
  // parse throws on malformed text, so whatever AppendFields writes has to be valid JSON in each
  // of its branches.
  return nlohmann::json::parse(text);
}

std::string DumpJson(const nlohmann::json& j) {
  // Indent -1 keeps the output on one line, as an event's data needs. The library's default error
  // handler would throw on invalid UTF-8; replace does not.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A stream reader is sent every frame: its events are written straight into
// their text, in the order and with the escapes DumpJson gives (keys sorted,
// as a JSON object of the library keeps them). Texts that are not plain
// ASCII, rare here, go through the library so that bad UTF-8 is replaced
// as it always was.
void AppendString(std::string* out, std::string_view s) {
  for (unsigned char ch : s) {
    // This check runs before anything is written, because DumpJson returns the whole string with
    // its quotes. Falling back halfway would leave a partial copy in *out.
    if (ch >= 0x80) {
      *out += DumpJson(nlohmann::json(std::string(s)));
      return;
    }
  }
  out->push_back('"');
  size_t plain = 0;  // start of the run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch >= 0x20 && ch != '"' && ch != '\\') continue;
    // Flushes the plain run before the escape and starts the next run after this byte. For a"b the
    // run "a" goes out at i = 1, plain becomes 2, and "b" is written by the append after the loop.
    out->append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (ch) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default: {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", ch);
        *out += esc;
      }
    }
  }
  out->append(s.data() + plain, s.size() - plain);
  out->push_back('"');
}

// "key":"value" pairs, the keys given in sorted order by the caller.
void AppendPair(std::string* out, bool* first, const char* key, std::string_view value) {
  // The comma depends on *first, which the caller shares across all pairs of one object. The key
  // is written without escaping, so it must be plain text.
  if (!*first) out->push_back(',');
  *first = false;
  out->push_back('"');
  *out += key;
  *out += "\":";
  AppendString(out, value);
}

}  // namespace

// Every value is written as a JSON string, numbers too: a length of 40 gives "bytes":"40". A new
// field has to go in at its sorted place, or the text no longer matches the key order DumpJson
// gives.
void EventHub::AppendFields(std::string* out, const KeptHeader& h) {
  bool first = true;
  out->push_back('{');
  if (h.channel == TraceRecord::Channel::kMng) {
    const KeptFrameHeader& k = h.frame;
    AppendPair(out, &first, "cmd", Format("0x%x", k.command));
    AppendPair(out, &first, "dst",
               Format("%s/%u/%u", mng::Printable(k.dst).c_str(), k.dst_domain, k.dst_station));
    AppendPair(out, &first, "mark", Format("0x%08x", k.mark));
    AppendPair(out, &first, "noreply", Format("%u", k.no_reply));
    AppendPair(out, &first, "return", Format("0x%x", k.ret));
    AppendPair(out, &first, "size", Format("%u", k.param_size));
    AppendPair(out, &first, "src",
               Format("%s/%u/%u", mng::Printable(k.src).c_str(), k.src_domain, k.src_station));
  } else if (!h.bus_decoded) {
    AppendPair(out, &first, "bytes", Format("%u", h.length));
    AppendPair(out, &first, "kind", Format("%u", h.recv_kind));
    AppendPair(out, &first, "note", "shorter than a header");
  } else {
    const bus::MessageHeader& b = h.bus;
    AppendPair(out, &first, "apwl", Format("%u", b.apwl));
    AppendPair(out, &first, "bytes", Format("%u", h.length));
    AppendPair(out, &first, "cmdCode", Format("0x%04x", b.cmdCode));
    AppendPair(out, &first, "dest",
               Format("%u/%u", bus::DestDomain(b.dest), bus::DestStation(b.dest)));
    AppendPair(out, &first, "flags", Format("0x%02x", b.flags));
    AppendPair(out, &first, "kind", Format("%u", h.recv_kind));
    AppendPair(out, &first, "p_sts", Format("0x%02x", b.p_sts));
    AppendPair(out, &first, "seqNo", Format("%u", b.seqNo));
    AppendPair(out, &first, "word04", Format("%u", b.requestWord));
    AppendPair(out, &first, "word0E", Format("0x%04x", b.skipWord));
  }
  out->push_back('}');
}

std::string EventHub::EventJson(const Kept& k, const std::string& station,
                                const std::string& command, const std::string& text) {
  const bool mng = k.type == 0;
  std::string out;
  // A first guess to avoid regrowth: the eighth on top of the text leaves room for escapes such as
  // those of line breaks. For 800 bytes of text it reserves 256 + 800 + 100 = 1156; longer output
  // still works.
  out.reserve(256 + text.size() + text.size() / 8);
  bool first = true;
  out.push_back('{');
  AppendPair(&out, &first, "channel", mng ? "mng" : "bus");
  AppendPair(&out, &first, "command", command);
  AppendPair(&out, &first, "dir", k.tx ? "tx" : "rx");
  // The comma is written by hand here, and for id and time below, since these values are not
  // strings and bypass AppendPair. It is correct only because earlier pairs have already been
  // written.
  out += ",\"fields\":";
  AppendFields(&out, k.header);
  out += Format(",\"id\":%llu", static_cast<unsigned long long>(k.id));
  AppendPair(&out, &first, "peer",
             mng ? FormatEndpoint(k.peer_ip, k.peer_port) : DescribeBusAddress(k.bus_peer));
  AppendPair(&out, &first, "station", station);
  AppendPair(&out, &first, "text", text);
  out += Format(",\"time\":%lld", static_cast<long long>(k.time_ms));
  AppendPair(&out, &first, "where",
             mng ? FormatEndpoint(k.local_ip, k.local_port)
                 : std::string(k.device != nullptr ? k.device : ""));
  out.push_back('}');
  return out;
}

// Both rings get their full size here, so storing a record later never resizes them. A station's
// position in `stations` becomes its index in ids_ and counts_ alike.
EventHub::EventHub(const std::vector<std::unique_ptr<SimStation>>& stations)
    : events_(kMaxEvents), bytes_(kByteRing), counts_(stations.size()) {
  for (size_t i = 0; i < stations.size(); ++i) {
    index_[stations[i].get()] = i;
    ids_.push_back(stations[i]->config().project + "/" + stations[i]->config().name);
  }
}

size_t EventHub::IndexOf(const SimStation* s) const {
  auto it = index_.find(s);
  // An unknown or null station gives an index one past the end, so callers must compare it with
  // the size before using it.
  return it == index_.end() ? counts_.size() : it->second;
}

void EventHub::SetWake(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mu_);
  wake_ = std::move(wake);
}

void EventHub::Wake() {
  // One wake-up per wait: the reader sets waiting again before it sleeps.
  if (!waiting_.load(std::memory_order_acquire) || !waiting_.exchange(false)) return;
  // The callback is copied under the lock and called outside it. Called with mu_ held, a callback
  // that reads from the hub would deadlock, as std::mutex is not recursive.
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    wake = wake_;
  }
  if (wake) wake();
}

// The caller holds mu_. Ids are handed out here and nowhere else, so slot id % kMaxEvents holds
// the newest event of that remainder: event 4097 overwrites event 1 in slot 1.
void EventHub::PushLocked(Kept k) {
  k.id = next_id_++;
  events_[k.id % kMaxEvents] = std::move(k);
}

void EventHub::OnRecord(const TraceRecord& r) {
  Kept k;
  k.time_ms = NowMsSinceEpoch();
  const bool mng = r.channel == TraceRecord::Channel::kMng;
  k.type = mng ? 0 : 1;
  k.tx = r.tx;
  k.station = r.station;
  k.local_ip = r.local_ip;
  k.local_port = r.local_port;
  k.peer_ip = r.peer_ip;
  k.peer_port = r.peer_port;
  // Only the pointer is kept, in the event and in the journal entry, so the device name must
  // outlive both.
  k.device = r.device;
  k.bus_peer = r.bus_peer;
  KeptHeader& h = k.header;
  h.channel = r.channel;
  bool decoded;
  if (mng) {
    decoded = r.frame != nullptr;
    if (decoded) h.frame = KeptFrameHeader::Of(*r.frame);
  } else {
    decoded = h.bus_decoded = bus::DecodeHeader(r.data, r.size, &h.bus);
    h.recv_kind = r.recv_kind;
  }
  h.length = static_cast<uint32_t>(std::min<size_t>(r.length, UINT32_MAX));
  k.length = h.length;
  k.kept = static_cast<uint32_t>(std::min(r.size, kKeptBytes));
  const size_t index = IndexOf(r.station);
  // A connection (mng) or a bus peer has one request under way at a time;
  // its next answer is that request's.
  const uint64_t key =
      mng ? r.connection << 1
          : 1 | (uint64_t{r.bus_peer} << 1) |
                (uint64_t{r.device != nullptr && std::strcmp(r.device, "/dev/zq00") == 0} << 33) |
                (uint64_t{index} << 34);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_) return;
    // The offset counts all bytes ever written and is not wrapped, so EventsAfter can tell later
    // whether the bytes have been overwritten.
    k.bytes_at = bytes_written_;
    const size_t at = bytes_written_ % kByteRing;
    // Splits the copy where the ring ends. With 100 bytes left and 300 to keep, 100 go to the end
    // and 200 to the start.
    const size_t first = std::min<size_t>(k.kept, kByteRing - at);
    if (k.kept > 0) {
      std::memcpy(bytes_.data() + at, r.data, first);
      std::memcpy(bytes_.data(), r.data + first, k.kept - first);
    }
    bytes_written_ += k.kept;
    // A received record counts as a request, a sent one as an answer. One whose header was not
    // decoded changes neither journal nor counters, but still becomes an event.
    if (decoded && !r.tx) {
      if (journal_.size() == kMaxJournal) journal_.pop_front();
      Entry& e = journal_.emplace_back();
      e.seq = next_seq_++;
      e.time_ms = k.time_ms;
      e.station = r.station;
      e.peer_ip = mng ? r.peer_ip : r.bus_peer;
      e.peer_port = r.peer_port;
      e.device = r.device;
      e.request = h;
      if (open_.size() >= 4096) open_.clear();  // peers that never got an answer
      // A further request with the same key replaces the open one, whose entry then stays
      // unanswered.
      open_[key] = e.seq;
      if (index < counts_.size()) {
        auto& list = counts_[index].commands;
        auto c = std::find_if(list.begin(), list.end(), [&](const CommandCount& c) {
          return c.channel == r.channel && c.command == h.command();
        });
        if (c == list.end()) {
          list.push_back({r.channel, h.command(), 1});
        } else {
          ++c->requests;
        }
      }
      ++(mng ? totals_.mng_requests : totals_.bus_requests);
    } else if (decoded) {
      if (mng && h.frame.ret != 0) {
        if (index < counts_.size()) ++counts_[index].failed_mng;
        ++totals_.failed_answers;
      }
      auto it = open_.find(key);
      if (it != open_.end()) {
        const uint64_t seq = it->second;
        open_.erase(it);
        // The request may have left the journal already. Entries carry consecutive seqs, so the
        // distance from the front is the position: with 101 in front, seq 105 is journal_[4].
        // Removing entries anywhere but at the front would break this.
        if (!journal_.empty() && seq >= journal_.front().seq) {
          Entry& e = journal_[seq - journal_.front().seq];
          e.answered = true;
          e.answer = h;
        }
      }
    }
    PushLocked(std::move(k));
  }
  Wake();
}

void EventHub::PublishStation(const nlohmann::json& station) {
  Kept k;
  k.time_ms = NowMsSinceEpoch();
  k.type = 2;
  // Unlike frames, a station's JSON is made when it is published, before the lock is taken, so the
  // event shows the state of that moment.
  k.station_json = DumpJson(station);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_) return;
    PushLocked(std::move(k));
  }
  Wake();
}

void EventHub::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutdown_ = true;
  }
  // Set by hand so that Wake passes its test even when no reader has announced a wait. shutdown_
  // is set first, so a reader that wakes finds it true.
  waiting_ = true;
  Wake();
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
  return next_id_ > kMaxEvents ? next_id_ - kMaxEvents : 1;
}

std::vector<EventHub::Event> EventHub::EventsAfter(uint64_t after, size_t max) const {
  struct Copy {
    Kept k;
    std::vector<uint8_t> bytes;
    bool bytes_valid = false;
  };
  std::vector<Copy> copies;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t oldest = next_id_ > kMaxEvents ? next_id_ - kMaxEvents : 1;
    // Starts at the oldest event still held when the reader is further behind: with next_id_ at
    // 5001 and `after` at 100, the first id returned is 905.
    for (uint64_t id = std::max(after + 1, oldest); id < next_id_ && copies.size() < max; ++id) {
      Copy& c = copies.emplace_back();
      c.k = events_[id % kMaxEvents];
      // The byte ring can wrap before the event ring does: it holds 1024 records of 1024 bytes,
      // against 4096 events. An event whose bytes are gone is still returned, with no data but
      // with its original length.
      c.bytes_valid = bytes_written_ - c.k.bytes_at <= kByteRing;
      if (c.bytes_valid && c.k.kept > 0) {
        c.bytes.resize(c.k.kept);
        const size_t at = c.k.bytes_at % kByteRing;
        const size_t first = std::min<size_t>(c.k.kept, kByteRing - at);
        std::memcpy(c.bytes.data(), bytes_.data() + at, first);
        std::memcpy(c.bytes.data() + first, bytes_.data(), c.k.kept - first);
      }
    }
  }
  std::vector<Event> out;
  out.reserve(copies.size());
  for (const Copy& c : copies) {
    const Kept& k = c.k;
    Event& e = out.emplace_back();
    e.id = k.id;
    e.type = kTypes[k.type];
    if (k.type == 2) {
      e.data =
          Format("{\"id\":%llu,\"time\":%lld,\"station\":", static_cast<unsigned long long>(k.id),
                 static_cast<long long>(k.time_ms)) +
          k.station_json + "}";
      continue;
    }
    const bool mng = k.type == 0;
    const size_t index = IndexOf(k.station);
    TraceRecord r;
    r.channel = k.header.channel;
    r.tx = k.tx;
    r.station = k.station;
    r.local_ip = k.local_ip;
    r.local_port = k.local_port;
    r.peer_ip = k.peer_ip;
    r.peer_port = k.peer_port;
    // Rebuilt on the stack because the record holds only a pointer to it; it has to live until
    // FormatTrace returns below.
    mng::MngFrameHeader frame = k.header.frame.Header();
    r.frame = &frame;
    r.device = k.device;
    r.bus_peer = k.bus_peer;
    r.recv_kind = k.header.recv_kind;
    r.data = c.bytes.data();
    r.size = c.bytes.size();
    r.length = k.length;
    const bool decoded = mng || k.header.bus_decoded;
    e.data = EventJson(k, index < ids_.size() ? ids_[index] : std::string(),
                       decoded ? CommandName(k.header.channel, k.header.command()) : std::string(),
                       FormatTrace(r));
  }
  return out;
}

// Takes no lock, so callers pass an entry they copied under mu_. A request without an answer gets
// null under "answer".
nlohmann::json EventHub::EntryJson(const Entry& e) const {
  const size_t index = IndexOf(e.station);
  const bool mng = e.request.channel == TraceRecord::Channel::kMng;
  return {{"seq", e.seq},
          {"time", e.time_ms},
          {"station", index < ids_.size() ? ids_[index] : std::string()},
          {"channel", mng ? "mng" : "bus"},
          {"peer", mng ? FormatEndpoint(e.peer_ip, e.peer_port) : DescribeBusAddress(e.peer_ip)},
          {"command", CommandName(e.request.channel, e.request.command())},
          {"request", Fields(e.request)},
          {"answer", e.answered ? Fields(e.answer) : nlohmann::json()}};
}

EventHub::Window EventHub::JournalWindow(const SimStation* station, uint64_t since, uint64_t before,
                                         uint64_t limit) const {
  std::lock_guard<std::mutex> lock(mu_);
  Window w;
  for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
    if (it->seq <= since) break;
    if ((before != 0 && it->seq >= before) || (station != nullptr && it->station != station)) {
      continue;
    }
    // Reached on the first match beyond the limit, which proves that older ones remain. With
    // entries 1 to 10, since 2, before 9 and limit 3, the window is 6 to 8; entry 5 then sets
    // older to 6, and passing that as `before` continues with 5.
    if (w.count == limit) {
      w.older = w.first;
      break;
    }
    if (w.count == 0) w.last = it->seq;
    w.first = it->seq;
    ++w.count;
  }
  return w;
}

size_t EventHub::JournalJson(const SimStation* station, uint64_t* from, uint64_t last, size_t max,
                             bool* comma, std::string* out) const {
  std::vector<Entry> copies;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (journal_.empty()) {
      *from = last + 1;
      return 0;
    }
    const uint64_t front = journal_.front().seq;
    uint64_t seq = std::max(*from, front);
    // `max` bounds the entries copied, not those looked at, so a call for one station may pass
    // over many others. The caller resumes from *from, and a value above `last` means the range is
    // finished.
    for (; seq <= last && seq < next_seq_ && copies.size() < max; ++seq) {
      const Entry& e = journal_[seq - front];
      if (station == nullptr || e.station == station) copies.push_back(e);
    }
    *from = seq >= next_seq_ ? last + 1 : seq;
  }
  for (const Entry& e : copies) {
    if (*comma) out->push_back(',');
    *comma = true;
    *out += DumpJson(EntryJson(e));
  }
  return copies.size();
}

// Walks from the newest entry to find the last matches, then reverses the copies so that the array
// runs from oldest to newest.
nlohmann::json EventHub::JournalTail(const SimStation* station, size_t limit) const {
  std::vector<Entry> copies;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = journal_.rbegin(); it != journal_.rend() && copies.size() < limit; ++it) {
      if (station == nullptr || it->station == station) copies.push_back(*it);
    }
  }
  nlohmann::json out = nlohmann::json::array();
  for (auto it = copies.rbegin(); it != copies.rend(); ++it) out.push_back(EntryJson(*it));
  return out;
}

EventHub::StationCounts EventHub::CountsOf(const SimStation* station) const {
  const size_t index = IndexOf(station);
  std::lock_guard<std::mutex> lock(mu_);
  return index < counts_.size() ? counts_[index] : StationCounts{};
}

std::vector<EventHub::StationCounts> EventHub::AllCounts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

EventHub::Totals EventHub::totals() const {
  std::lock_guard<std::mutex> lock(mu_);
  Totals t = totals_;
  // Filled in only on this copy; the stored totals_ does not track the journal's size.
  t.journal_entries = journal_.size();
  return t;
}

}  // namespace vrl::sim
