/*
 * Turns captured packets into an account of the management protocol: connections, frames, gaps,
 * request and answer pairs, and file transfers. Add decodes one packet at a time and files its
 * payload under the flow of its two endpoints. Finish then picks the client side of each flow,
 * cuts both directions into frames, sorts the frames into capture order, pairs and judges answers,
 * and last follows the file transfers. All state sits in Impl, and frames, exchanges and transfers
 * name one another by index into the result's vectors, so sorting has to come before pairing.
 * Finish moves the result out, so it comes once, after the last Add.
 */
#include "cli/capture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include "VRLKESHCtrl.h"
#include "cli/sha256.h"
#include "wire/file_requests.h"

namespace vrl::cli::cap {
namespace {

using mng::kMaxMngParamSize;
using mng::kMngHeaderSize;
using mng::kMngMark;
namespace mo = mng::mng_off;

// The arguments arrive as unsigned long long, so a format has to use the ll conversions (%08llx,
// not %08x). Unused arguments are ignored, and output beyond 255 characters is cut.
std::string Fmt(const char* fmt, unsigned long long a, unsigned long long b = 0,
                unsigned long long c = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

std::string Bytes1(uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// --- one direction of a TCP connection, as captured -------------------------

struct Segment {
  // Goes negative when a segment with a lower sequence number is captured after the one that set
  // the origin; Stream sorts by this value, so arrival order does not matter.
  int64_t start = 0;  // relative to the direction's first byte
  Bytes data;
  Origin origin;
};

// Offsets here count from an origin that Start sets at the first packet with data or a FIN, or at
// the SYN. A SYN that arrives after data moves the origin, and Add then shifts the offsets already
// stored.
struct Direction {
  bool started = false;
  bool syn = false;
  uint32_t last_seq = 0;
  int64_t last_rel = 0;
  // Runs ahead of the stored segments when a packet was captured short or its payload was left out
  // for the byte bound. That difference is how a missing tail of the stream is noticed.
  int64_t sent_end = std::numeric_limits<int64_t>::min();  // the furthest byte sent
  std::vector<Segment> segments;
  // The offset just after the last payload byte, with the packet that carried the first FIN seen.
  std::optional<std::pair<int64_t, Origin>> fin;
  std::optional<Origin> rst;
  std::optional<Origin> first_data;

  // Sequence numbers unwrapped against the last one seen: a difference of
  // less than 2 GiB either way is taken as it is.
  int64_t Rel(uint32_t seq) {
    // The unsigned subtraction wraps and the cast gives it a sign. From last_seq 0xFFFFFFF0 to seq
    // 0x00000010 the difference is +32, so the offset grows across the wrap; the other way round
    // it is -32. Both last values move on with each call, so a stream longer than 4 GiB keeps
    // unwrapping.
    const int64_t rel = last_rel + static_cast<int32_t>(seq - last_seq);
    last_rel = rel;
    last_seq = seq;
    return rel;
  }
  void Start(uint32_t seq) {
    started = true;
    last_seq = seq;
    last_rel = 0;
  }
};

// One connection between two endpoints. Which side is the client stays open until Finish, since
// the first packet seen may come from either.
struct Flow {
  pkt::Endpoint a, b;  // a sent the first packet seen
  Direction dir[2];    // [0] from a, [1] from b
  Origin first;
  std::optional<int> syn_from, synack_from;
  uint32_t syn_seq = 0;
};

// The captured bytes of a direction in stream order: disjoint pieces, with
// gaps where nothing was captured.
struct Piece {
  int64_t start;
  const uint8_t* p;
  size_t n;
  Origin origin;
  int64_t end() const { return start + static_cast<int64_t>(n); }
};

// Sorts the segments of a direction and drops overlaps, once, at construction. The pieces point
// into the Direction's segment data and own nothing, so the Direction must outlive the Stream and
// its segments must not change meanwhile.
class Stream {
 public:
  Stream(const Direction& d) {
    std::vector<const Segment*> order;
    for (const auto& s : d.segments) order.push_back(&s);
    // Where two segments start at the same offset, the packet captured earlier goes first.
    std::stable_sort(order.begin(), order.end(), [](const Segment* x, const Segment* y) {
      return x->start < y->start || (x->start == y->start && x->origin.packet < y->origin.packet);
    });
    // With a SYN the stream is known to begin at 0, so missing first bytes show up as a gap.
    // Without one, the lowest captured offset is the best start there is.
    begin_ = d.syn ? 0 : (order.empty() ? 0 : order.front()->start);
    int64_t cursor = begin_;
    for (const Segment* s : order) {
      const int64_t e = s->start + static_cast<int64_t>(s->data.size());
      if (e <= cursor) continue;  // a retransmission of bytes already in
      // A partial overlap keeps the bytes already taken and adds just the new tail: after a piece
      // 0 to 100, a segment 50 to 150 adds 100 to 150, read from its byte 50 on.
      const int64_t from = std::max(s->start, cursor);
      pieces_.push_back(
          {from, s->data.data() + (from - s->start), static_cast<size_t>(e - from), s->origin});
      cursor = e;
    }
    end_ = cursor;
    sent_end_ = std::max(end_, d.sent_end);
    // A FIN counts as well: it proves how far the sender got even when the packets before it are
    // missing.
    if (d.fin) sent_end_ = std::max(sent_end_, d.fin->first);
  }

  int64_t begin() const { return begin_; }
  int64_t end() const { return end_; }            // after the last captured byte
  int64_t sent_end() const { return sent_end_; }  // after the last byte sent

  // Bytes captured without a gap from `pos`, at most `want`.
  uint64_t Contiguous(int64_t pos, uint64_t want) const {
    uint64_t have = 0;
    for (size_t i = Find(pos); i < pieces_.size() && have < want; ++i) {
      const Piece& p = pieces_[i];
      // The next piece starts beyond the bytes counted so far, so there is a gap; when pos itself
      // lies in a gap this stops at the first piece and the result is 0.
      if (p.start > pos + static_cast<int64_t>(have)) break;
      have = static_cast<uint64_t>(p.end() - pos);
    }
    return std::min(have, want);
  }

  // Appends n captured bytes from pos (all contiguous) to out.
  void Copy(int64_t pos, size_t n, Bytes* out, Origin* first, Origin* last) const {
    // Stops early at a gap, so a caller that needs exactly n bytes asks Contiguous first or checks
    // the size of what it got.
    for (size_t i = Find(pos); i < pieces_.size() && n > 0; ++i) {
      const Piece& p = pieces_[i];
      if (p.start > pos) break;
      const size_t off = static_cast<size_t>(pos - p.start);
      const size_t take = std::min(n, p.n - off);
      // Recorded while the output is still empty, so `first` is set only if the caller passes an
      // empty buffer.
      if (first && out->empty()) *first = p.origin;
      out->insert(out->end(), p.p + off, p.p + off + take);
      if (last) *last = p.origin;
      pos += static_cast<int64_t>(take);
      n -= take;
    }
  }

  // The first captured byte at or after pos.
  std::optional<int64_t> NextData(int64_t pos) const {
    size_t i = Find(pos);
    if (i == pieces_.size()) return std::nullopt;
    // Inside a piece this is pos itself; in a gap it is the start of the piece after the gap.
    return std::max(pos, pieces_[i].start);
  }
  // For a position in a gap this names the packet after the gap, and for one past the end the last
  // piece's packet. An empty stream gives a default Origin.
  Origin OriginAt(int64_t pos) const {
    size_t i = Find(pos);
    if (i < pieces_.size()) return pieces_[i].origin;
    return pieces_.empty() ? Origin{} : pieces_.back().origin;
  }
  Origin LastOrigin() const { return pieces_.empty() ? Origin{} : pieces_.back().origin; }

  // The first header at or after pos in the run of captured bytes there
  // that a station or the library could have sent: the mark, a known
  // command, a parameter size within bound. Without one, `run_end` gets
  // where the run stops. Reads each byte once.
  std::optional<int64_t> FindHeader(int64_t pos, int64_t* run_end) const {
    constexpr uint64_t kWindow = 64 * 1024;
    for (int64_t w = pos;; w += static_cast<int64_t>(kWindow)) {
      // Each window is read with kMngHeaderSize - 1 bytes of the next one, so a header lying
      // across the boundary is seen whole.
      const uint64_t want = kWindow + kMngHeaderSize - 1;
      const uint64_t n = Contiguous(w, want);
      Bytes buf;
      Copy(w, static_cast<size_t>(n), &buf, nullptr, nullptr);
      const bool last = n < want;
      // A full window tests kWindow positions, each with a whole header behind it. The last one
      // tests just those where a header still fits: kMngHeaderSize + 4 bytes left give 5
      // positions, fewer than a header give none.
      const size_t tests = last ? (n >= kMngHeaderSize ? n - kMngHeaderSize + 1 : 0) : kWindow;
      for (size_t i = 0; i < tests; ++i) {
        if (PlausibleAt(buf.data() + i)) return w + static_cast<int64_t>(i);
      }
      if (last) {
        *run_end = w + static_cast<int64_t>(n);
        return std::nullopt;
      }
    }
  }

  // Reads from h without a length, so the caller guarantees kMngHeaderSize bytes. All three
  // conditions must hold, since the mark alone may turn up inside file data.
  static bool PlausibleAt(const uint8_t* h) {
    return GetU32LE(h + mo::u32Mark) == kMngMark &&
           mng::FindLayout(GetU32LE(h + mo::u32Command)) != nullptr &&
           GetU32LE(h + mo::u32ParamSize) <= kMaxMngParamSize;
  }

 private:
  // The first piece that ends after pos.
  size_t Find(int64_t pos) const {
    // Works because the pieces are disjoint and sorted, so their ends rise too. With pieces 0 to
    // 100 and 150 to 200, position 99 gives index 0, 100 and 120 give index 1, and 200 gives 2,
    // the size, meaning none.
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), pos,
                               [](int64_t v, const Piece& p) { return v < p.end(); });
    return static_cast<size_t>(it - pieces_.begin());
  }

  std::vector<Piece> pieces_;
  int64_t begin_ = 0, end_ = 0, sent_end_ = 0;
};

// A header taken at a frame boundary: the mark, or a wrong mark on an
// otherwise sound header (known command, size within bound, reserved bytes
// zero).
bool TakesHeader(const Stream& s, int64_t pos) {
  Bytes h;
  s.Copy(pos, kMngHeaderSize, &h, nullptr, nullptr);
  if (h.size() < kMngHeaderSize) return false;
  // At a boundary the mark is enough, even with an unknown command or an oversize parameter: such
  // a frame is kept and gets its notes later, where PlausibleAt would pass over it.
  if (GetU32LE(h.data() + mo::u32Mark) == kMngMark) return true;
  if (mng::FindLayout(GetU32LE(h.data() + mo::u32Command)) == nullptr) return false;
  if (GetU32LE(h.data() + mo::u32ParamSize) > kMaxMngParamSize) return false;
  for (size_t off : mng::kMngReservedWords) {
    if (GetU16LE(h.data() + off) != 0) return false;
  }
  return true;
}

// How a direction ended, for the frames and breaks at its end.
struct Ending {
  std::optional<std::pair<int64_t, Origin>> fin;  // this direction's FIN
  std::optional<Origin> rst;                      // a reset of the connection
  bool other_closed = false;                      // the other side closed meanwhile
};

// Cuts one direction into frames. At a frame boundary a header is taken
// when it has the mark, or a wrong mark on an otherwise sound header (a
// station's faulty answer); anything else, and whatever follows a gap that
// is not the rest of a frame cut by it, is searched for the next header.
void CutFrames(const Stream& s, size_t conn, bool request, bool synced, const Ending& ending,
               std::vector<Frame>* frames, std::vector<Break>* breaks) {
  // Each turn of the loop below moves pos forward, over a gap, over bytes that start no frame, or
  // over a header and its parameter, and so it ends. `sync` says that pos is believed to be a
  // frame boundary.
  int64_t pos = s.begin();
  bool sync = synced;
  int64_t resume = -1;  // where a frame cut by a gap would have ended
  // The end of what was sent rather than of what was captured, so that a missing tail is still
  // reported as a gap.
  const int64_t limit = s.sent_end();
  // Why the bytes stop at `at` (the end of what arrived of a frame).
  const auto stop_reason = [&](int64_t at, uint64_t have, uint64_t want) -> std::string {
    const std::string got =
        " after " + std::to_string(have) + " of its " + std::to_string(want) + " bytes";
    // The tests go from the firmest evidence to the weakest: captured bytes further on prove a
    // gap, then bytes known to be sent, then a FIN, a reset, a close by the other side.
    // CaptureLacks looks for phrases of these texts, so a change of wording here has to be made
    // there too.
    if (at < s.end()) return "a segment of it is not in the capture" + got;
    if (at < limit) return "its last bytes were sent but not captured" + got;
    if (ending.fin && ending.fin->first <= at) return "its sender closed the connection" + got;
    if (ending.rst) return "the connection was reset" + got;
    if (ending.other_closed) return "the rest never came; the connection was closed" + got;
    return "the capture ends" + got;
  };
  const auto capture_ends = [&](int64_t at, const std::string& why) {
    // Records a break only when nothing else explains the stop: no later bytes captured or sent,
    // no FIN at this point, no reset and no close by the other side.
    if (at >= s.end() && at >= limit && !(ending.fin && ending.fin->first <= at) && !ending.rst &&
        !ending.other_closed) {
      breaks->push_back({conn, request, static_cast<uint64_t>(at), 0, s.LastOrigin(), why});
    }
  };
  while (pos < limit) {
    uint64_t avail = s.Contiguous(pos, kMngHeaderSize);
    if (avail == 0) {
      const std::optional<int64_t> next = s.NextData(pos);
      // With no captured byte after pos, the gap reaches to the end of what was sent and the loop
      // ends.
      const int64_t gap_end = next ? *next : limit;
      Break b{conn,
              request,
              static_cast<uint64_t>(pos),
              static_cast<uint64_t>(gap_end - pos),
              next ? s.OriginAt(*next) : s.LastOrigin(),
              Bytes1(static_cast<uint64_t>(gap_end - pos)) + " not captured" +
                  (next ? "" : " at the end of the stream")};
      pos = gap_end;
      sync = false;
      // Example: a frame due to end at 1000 is cut at 400 and capture resumes at 600. The 400
      // bytes from 600 on belong to that frame; if they are all there, cutting goes on in step at
      // 1000.
      if (resume > pos) {
        // Inside the frame the gap cut: what follows up to its end is the
        // rest of it, and the next frame starts there.
        const uint64_t rest = static_cast<uint64_t>(resume - pos);
        const uint64_t have = s.Contiguous(pos, rest);
        if (have == rest) {
          b.what += "; the " + Bytes1(rest) + " after it end the frame it cut";
          pos = resume;
          sync = true;
          resume = -1;
        } else {
          // `resume` stays set, so the gap that follows is measured against the same frame end.
          pos += static_cast<int64_t>(have);  // the next gap comes first
        }
      } else {
        // The gap reached or passed the end of the cut frame, so nothing of it is left to step
        // over and the next header must be searched for.
        resume = -1;
      }
      breaks->push_back(std::move(b));
      continue;
    }
    // Fewer bytes than a header leave `sync` as it is; they are then reported as a cut header
    // instead of being skipped.
    if (sync && avail == kMngHeaderSize && !TakesHeader(s, pos)) sync = false;
    if (!sync) {
      int64_t run_end = pos;
      // At least one byte is captured here, so without a header run_end lies beyond pos and the
      // loop still advances.
      const std::optional<int64_t> at = s.FindHeader(pos, &run_end);
      const int64_t skip_to = at ? *at : run_end;
      if (skip_to > pos) {
        breaks->push_back(
            {conn, request, static_cast<uint64_t>(pos), static_cast<uint64_t>(skip_to - pos),
             s.OriginAt(pos),
             Bytes1(static_cast<uint64_t>(skip_to - pos)) + " skipped: they start no frame"});
      }
      pos = skip_to;
      if (!at) continue;
      sync = true;
      // pos may have moved, so the count is taken anew. FindHeader tests whole headers, so this is
      // again kMngHeaderSize.
      avail = s.Contiguous(pos, kMngHeaderSize);
    }
    Frame f;
    f.connection = conn;
    f.request = request;
    f.offset = static_cast<uint64_t>(pos);
    s.Copy(pos, static_cast<size_t>(avail), &f.header, &f.first, &f.last);
    // Reached only in step with the frames. The partial header is kept as a frame of its own, so a
    // request or an answer that was cut still takes part in the pairing.
    if (avail < kMngHeaderSize) {
      f.cut =
          "header cut: " + stop_reason(pos + static_cast<int64_t>(avail), avail, kMngHeaderSize);
      capture_ends(pos + static_cast<int64_t>(avail), "the capture ends inside a frame header");
      frames->push_back(std::move(f));
      pos += static_cast<int64_t>(avail);
      sync = false;
      continue;
    }
    mng::DecodeHeader(f.header.data(), f.header.size(), &f.h);
    pos += static_cast<int64_t>(kMngHeaderSize);
    if (f.h.u32ParamSize > kMaxMngParamSize) {
      // Nobody reads such a parameter; what follows cannot be trusted to be
      // one either, so the reader looks for the next header.
      f.oversize = true;
      // Complete means here that nothing more is expected of the frame; its parameter stays empty.
      f.complete = true;
      frames->push_back(std::move(f));
      sync = false;
      continue;
    }
    const uint64_t want = f.h.u32ParamSize;
    const uint64_t have = s.Contiguous(pos, want);
    // Starts as the header's last packet, so a frame without a parameter keeps that. Otherwise
    // Copy overwrites it with the packet of the last parameter byte, which decides the frame's
    // place in capture order.
    Origin last = f.last;
    s.Copy(pos, static_cast<size_t>(have), &f.param, nullptr, &last);
    f.last = last;
    // Taken before pos moves on; after a cut it becomes `resume`, which the gap branch uses to
    // find the next boundary.
    const int64_t frame_end = pos + static_cast<int64_t>(want);
    pos += static_cast<int64_t>(have);
    if (have < want) {
      f.cut = "parameter cut: " + stop_reason(pos, kMngHeaderSize + have, kMngHeaderSize + want);
      capture_ends(pos, "the capture ends inside a frame (" +
                            std::to_string(kMngHeaderSize + have) + " of " +
                            std::to_string(kMngHeaderSize + want) + " bytes)");
      frames->push_back(std::move(f));
      resume = frame_end;
      sync = false;
      continue;
    }
    f.complete = true;
    frames->push_back(std::move(f));
  }
}

// --- judging -----------------------------------------------------------------

std::string Hex32(uint32_t v) { return Fmt("0x%08llx", v); }

std::string Named(mng::ValueTable t, uint32_t v) {
  const std::string n = mng::ValueName(t, v);
  return n.empty() ? std::to_string(v) : std::to_string(v) + " (" + n + ")";
}

// Unlike Named, the code is shown in hex, and alone when the table has no name for it.
std::string LibraryName(uint32_t code) {
  const std::string n = mng::ValueName(mng::ValueTable::kLibraryResult, code);
  return n.empty() ? Hex32(code) : Hex32(code) + " " + n;
}

// Adds remarks for the reader and changes no verdict; judging an answer is left to Finish.
void HeaderNotes(Frame* f) {
  if (!f->has_header()) return;
  if (f->h.u32Mark != kMngMark) {
    f->notes.push_back(
        "header mark " + Hex32(f->h.u32Mark) + " is not " + Hex32(kMngMark) +
        (f->request ? ": a station refuses the frame" : ": the library refuses the answer"));
  }
  if (f->oversize) {
    f->notes.push_back("u32ParamSize " + std::to_string(f->h.u32ParamSize) +
                       " is beyond the bound of " + std::to_string(kMaxMngParamSize) +
                       ": the frame is refused before its parameter is read");
  }
  for (size_t off : mng::kMngReservedWords) {
    if (GetU16LE(f->header.data() + off) != 0) {
      f->notes.push_back("reserved header bytes at offset " + std::to_string(off) +
                         " are not zero (ignored)");
    }
  }
}

void RequestNotes(Frame* f) {
  if (!f->has_header()) return;
  const mng::LayoutDef* layout = mng::FindLayout(f->h.u32Command);
  if (layout == nullptr) {
    f->notes.push_back("command " + Fmt("0x%llx", f->h.u32Command) +
                       " is not one of the protocol's: a station refuses it");
    return;
  }
  // An oversize frame is left out because HeaderNotes has already remarked on its size.
  if (!f->oversize && f->h.u32ParamSize != layout->request_size) {
    f->notes.push_back("u32ParamSize " + std::to_string(f->h.u32ParamSize) +
                       ": the library sends " + std::to_string(layout->request_size) + " for " +
                       mng::CommandKeyword(f->h.u32Command));
  }
  for (const auto& field : layout->fields) {
    if (std::string(field.key) != "file.name") continue;
    // A name field that did not arrive whole is not judged, since its end may be what is missing.
    if (field.offset + field.width > f->param.size()) continue;
    const uint8_t* raw = f->param.data() + field.offset;
    switch (transfer::CheckNameField(raw)) {
      case transfer::NameField::kEmpty:
        // An empty name in a delete request gets no note.
        if (f->h.u32Command != mng::kCmdFileDelete) f->notes.push_back("file name is empty");
        break;
      case transfer::NameField::kUnterminated:
        f->notes.push_back("file name is not terminated within its field");
        break;
      case transfer::NameField::kBytesAfterNul:
        f->notes.push_back("file name field holds bytes after the name's end");
        break;
      case transfer::NameField::kOk:
        if (!transfer::IsPlainFileName(GetText(raw, field.width))) {
          f->notes.push_back("file name is not a plain file name (a station refuses it)");
        }
        break;
    }
  }
  if (f->h.u32Command == mng::kCmdFileData &&
      f->param.size() >= transfer::data_off::u32DataSize + 4) {
    const uint32_t size = GetU32LE(f->param.data() + transfer::data_off::u32DataSize);
    if (size > transfer::kBlockSize) {
      f->notes.push_back("data size " + std::to_string(size) + " is above " +
                         std::to_string(transfer::kBlockSize) + ": the library never sends it");
    } else if (size != transfer::kBlockSize) {
      f->notes.push_back("data size " + std::to_string(size) + ": the library sends " +
                         std::to_string(transfer::kBlockSize) + " in every block");
    }
  }
}

// Whether a frame's cut is the capture's doing rather than its sender's.
bool CaptureLacks(const std::string& cut) {
  // Works on the texts CutFrames builds. "its last bytes were sent but not captured" gives true,
  // so the exchange counts as incomplete; "its sender closed the connection" gives false, so it
  // counts as failed.
  return cut.find("the capture ends") != std::string::npos ||
         cut.find("not captured") != std::string::npos ||
         cut.find("not in the capture") != std::string::npos;
}

struct Track {  // the transfer in progress on a connection
  std::optional<size_t> transfer;
  // The buffernum expected next. It starts at 0 and also advances over blocks captured in part, so
  // at the finish it tells how many blocks went by.
  uint32_t next_block = 0;
  std::unique_ptr<Sha256> sha;
};

// A field outside the bytes present reads as 0, the same as a real zero, so callers that must tell
// the two apart check the size first.
uint32_t U32At(const Bytes& b, size_t off) {
  return off + 4 <= b.size() ? GetU32LE(b.data() + off) : 0;
}

}  // namespace

struct Analyzer::Impl {
  Options options;
  Analysis result;
  // Holds the latest flow for each pair of addresses. When ports are used again the entry is
  // replaced, while the older flow stays in `flows` and is still reported.
  std::map<std::pair<pkt::Endpoint, pkt::Endpoint>, size_t> current;  // 4-tuple → flow
  std::vector<Flow> flows;
  // Payload bytes stored over all flows, held against options.max_bytes.
  uint64_t kept = 0;
  bool over_bound = false;

  bool IsPort(uint16_t port) const {
    return std::find(options.ports.begin(), options.ports.end(), port) != options.ports.end();
  }
};

Analyzer::Analyzer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}
// Defined here, where Impl is a complete type, because the unique_ptr has to delete it.
Analyzer::~Analyzer() = default;

// A reason given here takes precedence over the one Finish gives for the byte bound; a later call
// replaces an earlier one.
void Analyzer::CaptureCut(const std::string& why) { impl_->result.capture_cut = why; }

void Analyzer::Add(uint64_t number, int64_t time_us, uint32_t link_type, const uint8_t* data,
                   size_t caplen) {
  Impl& m = *impl_;
  ++m.result.packets;
  pkt::TcpSegment seg;
  if (pkt::DecodeTcpPacket(link_type, data, caplen, &seg) != pkt::PacketKind::kTcp) {
    ++m.result.not_tcp;
    return;
  }
  const Origin origin{number, time_us};
  // The smaller endpoint goes first, so packets of both directions give the same key.
  auto key =
      seg.src < seg.dst ? std::make_pair(seg.src, seg.dst) : std::make_pair(seg.dst, seg.src);
  const bool bare_syn = (seg.flags & pkt::kTcpSyn) && !(seg.flags & pkt::kTcpAck);
  auto it = m.current.find(key);
  bool fresh = it == m.current.end();
  if (!fresh && bare_syn) {
    // The same addresses and ports again: a new connection, unless this is
    // the first SYN sent once more.
    const Flow& old = m.flows[it->second];
    // A repeated SYN has the same sequence number as the recorded one. Any other SYN without ACK
    // opens a new flow, also where the old flow was first seen in mid-connection and has no SYN
    // recorded.
    fresh = !(old.syn_from && old.syn_seq == seg.seq);
  }
  if (fresh) {
    Flow f;
    f.a = seg.src;
    f.b = seg.dst;
    f.first = origin;
    m.flows.push_back(std::move(f));
    m.current[key] = m.flows.size() - 1;
    it = m.current.find(key);
  }
  Flow& flow = m.flows[it->second];
  const int d = seg.src == flow.a ? 0 : 1;
  Direction& dir = flow.dir[d];
  uint32_t data_seq = seg.seq;
  if (seg.flags & pkt::kTcpSyn) {
    if (bare_syn && !flow.syn_from) {
      flow.syn_from = d;
      flow.syn_seq = seg.seq;
    }
    if (!bare_syn && !flow.synack_from) flow.synack_from = d;
    // A SYN takes up one sequence number, so the data starts one later.
    data_seq = seg.seq + 1;
    // Only the first SYN of a direction sets the origin; a repeated one must not shift the stored
    // offsets again.
    if (!dir.syn) {
      if (dir.started) {
        // Data was seen before the SYN (captured out of order): the stream
        // starts at the SYN, and what came before moves along.
        const int64_t shift = dir.Rel(data_seq);
        for (auto& s : dir.segments) s.start -= shift;
        if (dir.fin) dir.fin->first -= shift;
        if (dir.sent_end != std::numeric_limits<int64_t>::min()) dir.sent_end -= shift;
        dir.last_rel = 0;
      } else {
        dir.Start(data_seq);
      }
      dir.syn = true;
    }
  }
  if (seg.payload_sent > 0) {
    if (!dir.started) dir.Start(data_seq);
    const int64_t rel = dir.Rel(data_seq);
    // Moved before the byte bound is checked, so a payload that is not stored shows up later as
    // bytes not captured.
    dir.sent_end = std::max(dir.sent_end, rel + static_cast<int64_t>(seg.payload_sent));
    if (!dir.first_data) dir.first_data = origin;
    // A segment is kept whole or not at all. After a large one was refused, a smaller one may
    // still fit, so the gaps need not all lie at the end.
    if (seg.payload_len > 0 && m.kept + seg.payload_len <= m.options.max_bytes) {
      dir.segments.push_back({rel, Bytes(seg.payload, seg.payload + seg.payload_len), origin});
      m.kept += seg.payload_len;
    } else if (seg.payload_len > 0) {
      m.over_bound = true;
    }
  }
  if ((seg.flags & pkt::kTcpFin) && !dir.fin) {
    if (!dir.started) dir.Start(data_seq);
    // The FIN comes after the packet's own payload: 100 bytes at offset 500 with a FIN put it at
    // 600.
    dir.fin = std::make_pair(dir.Rel(data_seq + static_cast<uint32_t>(seg.payload_sent)), origin);
  }
  if ((seg.flags & pkt::kTcpRst) && !dir.rst) dir.rst = origin;
}

Analysis Analyzer::Finish() {
  Impl& m = *impl_;
  Analysis& out = m.result;
  // Keeps a reason that CaptureCut has already recorded.
  if (m.over_bound && out.capture_cut.empty()) {
    out.capture_cut = "more payload than the reader keeps (" + std::to_string(m.options.max_bytes) +
                      " bytes); the rest is left out";
  }
  std::vector<Frame> frames;
  std::vector<Break> breaks;
  for (Flow& flow : m.flows) {
    // Who the client is: the SYN tells; else the station's port; else who
    // sent data first.
    int client = -1;
    if (flow.syn_from) {
      client = *flow.syn_from;
    } else if (flow.synack_from) {
      client = 1 - *flow.synack_from;
    } else if (m.IsPort(flow.b.port) != m.IsPort(flow.a.port)) {
      // Holds when exactly one of the two ports is a station's. If both or neither are, the ports
      // cannot tell the sides apart and the first data decides.
      client = m.IsPort(flow.b.port) ? 0 : 1;
    } else if (flow.dir[0].first_data || flow.dir[1].first_data) {
      const auto& x = flow.dir[0].first_data;
      const auto& y = flow.dir[1].first_data;
      client = (x && (!y || x->packet <= y->packet)) ? 0 : 1;
    } else {
      client = 0;
    }
    const pkt::Endpoint& cli = client == 0 ? flow.a : flow.b;
    const pkt::Endpoint& sta = client == 0 ? flow.b : flow.a;
    Direction& up = flow.dir[client];
    Direction& down = flow.dir[1 - client];
    // Both streams point into the flow's segments, which are left unchanged from here on.
    Stream up_stream(up), down_stream(down);
    bool management = m.IsPort(sta.port) || m.IsPort(cli.port);
    if (!management && up_stream.Contiguous(up_stream.begin(), kMngHeaderSize) == kMngHeaderSize) {
      // Another port: a management connection when the client's first bytes
      // are a management header.
      Bytes h;
      up_stream.Copy(up_stream.begin(), kMngHeaderSize, &h, nullptr, nullptr);
      management = Stream::PlausibleAt(h.data());
    }
    if (!management) {
      ++out.tcp_other;
      continue;
    }
    Connection c;
    c.client = cli;
    c.station = sta;
    c.first = flow.first;
    c.syn = up.syn;
    if (up.fin) c.client_fin = up.fin->second;
    if (down.fin) c.station_fin = down.fin->second;
    if (up.rst || down.rst) {
      // When both sides sent a reset, the earlier packet counts, and the station's on a tie.
      const bool station_first = down.rst && (!up.rst || down.rst->packet <= up.rst->packet);
      c.reset = station_first ? *down.rst : *up.rst;
      c.reset_by_station = station_first;
    }
    // Counts stored payload, so bytes sent again are counted again.
    for (const auto& s : up.segments) c.bytes[0] += s.data.size();
    for (const auto& s : down.segments) c.bytes[1] += s.data.size();
    const size_t index = out.connections.size();
    out.connections.push_back(c);
    // The reset goes into both endings whichever side sent it, since it stops both directions; a
    // FIN ends just its own.
    Ending up_end{up.fin, c.reset, down.fin.has_value()};
    Ending down_end{down.fin, c.reset, up.fin.has_value()};
    // After a SYN the first byte is a frame boundary. Without one the cut may begin in mid-frame,
    // so it starts by searching for a header.
    CutFrames(up_stream, index, true, up.syn, up_end, &frames, &breaks);
    CutFrames(down_stream, index, false, down.syn, down_end, &frames, &breaks);
  }
  // Capture order: by the packet that completed each frame (a request
  // before its answer when one packet holds both ends).
  std::stable_sort(frames.begin(), frames.end(), [](const Frame& x, const Frame& y) {
    if (x.last.packet != y.last.packet) return x.last.packet < y.last.packet;
    if (x.connection != y.connection) return x.connection < y.connection;
    if (x.request != y.request) return x.request;
    // Several frames of one direction can end in the same packet; the stream offset keeps them in
    // the order sent.
    return x.offset < y.offset;
  });
  std::stable_sort(breaks.begin(), breaks.end(),
                   [](const Break& x, const Break& y) { return x.at.packet < y.at.packet; });
  out.frames = std::move(frames);
  out.breaks = std::move(breaks);

  // Pairing: one request outstanding at a time on a connection, so an answer
  // answers the oldest request still waiting.
  std::vector<std::vector<size_t>> pending(out.connections.size());  // exchange indices
  std::vector<Track> tracks(out.connections.size());
  // Fills in the outcome of an exchange whose answer index is set; the request may be absent.
  // `incomplete` means the capture cannot tell, `failed` that the call went wrong.
  const auto judge = [&](Exchange& x) {
    const Frame& a = out.frames[*x.answer];
    const Frame* r = x.request ? &out.frames[*x.request] : nullptr;
    if (!a.has_header()) {
      if (CaptureLacks(a.cut)) {
        x.incomplete = true;
        x.outcome = "the answer is not in the capture whole (" + a.cut + ")";
      } else {
        x.failed = true;
        x.library_result = VRLERR_KESHCTRL_SOCKET;
        x.outcome = "the answer's header was not received whole (" + a.cut + ")";
      }
      return;
    }
    // The request decides the command the answer is judged by; the answer's own is used when the
    // request, or its header, is absent.
    const uint32_t command = r && r->has_header() ? r->h.u32Command : a.h.u32Command;
    x.verdict = mng::JudgeAnswer(command, r ? r->param.data() : nullptr, r ? r->param.size() : 0,
                                 a.h, a.param.data(), a.complete ? a.param.size() : 0);
    // Relies on the exact text JudgeAnswer gives; if that changes, the more precise reason from
    // the capture is no longer put in its place.
    if (!a.complete && x.verdict.problem == "Socket Closed.") {
      // The parameter did not arrive whole: why the capture says.
      x.verdict.problem = a.cut;
      if (CaptureLacks(a.cut)) {
        x.incomplete = true;
        x.outcome = "the answer is not in the capture whole (" + a.cut + ")";
        return;
      }
    }
    x.judged = true;
    x.library_result = x.verdict.library_result;
    // A problem found in the answer counts as a failure even if the result code is 0.
    x.failed = x.library_result != 0 || !x.verdict.problem.empty();
    const mng::LayoutDef* layout = mng::FindLayout(command);
    const mng::ValueTable names = layout ? layout->answer.result_names : mng::ValueTable::kNone;
    if (!x.verdict.problem.empty()) {
      x.outcome = x.verdict.problem + ": the library returns " + LibraryName(x.library_result);
    } else if (x.library_result != 0) {
      x.outcome = "the station's result " +
                  Named(layout && layout->answer.result_width ? names : mng::ValueTable::kReturn,
                        x.verdict.result) +
                  " is passed on";
    } else {
      x.outcome = "done";
    }
  };
  // Depends on the frames being in capture order: a request must enter the queue before its answer
  // is met.
  for (size_t i = 0; i < out.frames.size(); ++i) {
    Frame& f = out.frames[i];
    HeaderNotes(&f);
    if (f.request) {
      RequestNotes(&f);
      Exchange x;
      x.connection = f.connection;
      x.request = i;
      x.command = f.has_header() ? f.h.u32Command : 0;
      // A request whose header was cut is taken to expect an answer, since its u32NoReply cannot
      // be read.
      x.answer_expected = !(f.has_header() && f.h.u32NoReply != 0);
      if (!x.answer_expected) x.outcome = "sent without waiting for an answer (u32NoReply)";
      out.exchanges.push_back(x);
      // A request sent without waiting must stay out of the queue, or the next answer would be
      // paired with it and each later one would slip by one.
      if (x.answer_expected) pending[f.connection].push_back(out.exchanges.size() - 1);
    } else {
      auto& queue = pending[f.connection];
      if (queue.empty()) {
        Exchange x;
        x.connection = f.connection;
        x.answer = i;
        x.command = f.has_header() ? f.h.u32Command : 0;
        f.notes.push_back("it answers no request in the capture");
        judge(x);
        out.exchanges.push_back(x);
      } else {
        // This reference into the vector stays valid because nothing is added to the exchanges in
        // this branch.
        Exchange& x = out.exchanges[queue.front()];
        queue.erase(queue.begin());
        x.answer = i;
        judge(x);
        const Frame& r = out.frames[*x.request];
        if (!r.complete) x.outcome += "; the request is not in the capture whole (" + r.cut + ")";
      }
    }
  }
  for (Exchange& x : out.exchanges) {
    if (x.answer || !x.answer_expected) continue;
    const Connection& c = out.connections[x.connection];
    const Frame& r = out.frames[*x.request];
    // A FIN or reset counts as the reason for a missing answer only when it comes after the packet
    // that completed the request.
    const uint64_t after = r.last.packet;
    x.failed = true;
    if (!r.complete && CaptureLacks(r.cut)) {
      x.failed = false;
      x.incomplete = true;
      x.outcome = "the request is not in the capture whole (" + r.cut + ")";
    } else if (!r.complete) {
      x.outcome = "the request was not sent whole (" + r.cut + ")";
    } else if (c.reset && c.reset->packet > after) {
      x.library_result = VRLERR_KESHCTRL_SOCKET;
      x.outcome = std::string("no answer: the connection was reset by the ") +
                  (c.reset_by_station ? "station" : "client");
    } else if (c.station_fin && c.station_fin->packet > after &&
               (!c.client_fin || c.station_fin->packet <= c.client_fin->packet)) {
      x.library_result = VRLERR_KESHCTRL_SOCKET;
      x.outcome = "no answer: the station closed the connection (Socket Closed.)";
    } else if (c.client_fin && c.client_fin->packet > after) {
      // Microseconds to seconds, from the request's last packet to the client's FIN: 2500000 gives
      // 2.500 s.
      const double waited = static_cast<double>(c.client_fin->time_us - r.last.time_us) / 1e6;
      char buf[160];
      std::snprintf(buf, sizeof buf,
                    "no answer: the client closed the connection %.3f s after the request", waited);
      x.outcome = buf;
    } else {
      // Nothing captured after the request explains the silence, so the exchange is left open and
      // not called a failure.
      x.failed = false;
      x.incomplete = true;
      x.outcome = "no answer in the capture";
    }
  }

  // File transfers, request by request on each connection.
  const auto close_track = [&out](Track& t) {
    // Ends the digest over the bytes hashed so far and frees the track for the next start. A
    // second call does nothing.
    if (!t.transfer) return;
    if (t.sha) out.transfers[*t.transfer].sha256 = t.sha->HexDigest();
    t.sha.reset();
    t.transfer.reset();
  };
  for (size_t xi = 0; xi < out.exchanges.size(); ++xi) {
    Exchange& x = out.exchanges[xi];
    if (!x.request) continue;
    const Frame& r = out.frames[*x.request];
    if (!r.has_header()) continue;
    Track& t = tracks[x.connection];
    // Points into a vector that the start case appends to, so it must not be used after that
    // push_back.
    Transfer* cur = t.transfer ? &out.transfers[*t.transfer] : nullptr;
    const Frame* a = x.answer ? &out.frames[*x.answer] : nullptr;
    namespace so = transfer::start_off;
    namespace dto = transfer::data_off;
    namespace fo = transfer::finish_off;
    switch (r.h.u32Command) {
      case mng::kCmdFileStart: {
        if (cur && cur->state.empty()) {
          cur->state = "unfinished";
          cur->detail = "a new transfer started before its finish";
        }
        close_track(t);
        // Too short to read the announced values, so no transfer is opened, and data blocks that
        // follow are noted as having no start.
        if (r.param.size() < so::u32BlockCount + 4) break;
        Transfer tr;
        tr.connection = x.connection;
        tr.name = GetText(r.param.data() + so::szFileName, transfer::kNameFieldSize);
        tr.kind = U32At(r.param, so::u32FileKind);
        tr.size = U32At(r.param, so::u32FileSize);
        tr.block_count = U32At(r.param, so::u32BlockCount);
        tr.start_exchange = xi;
        if (tr.block_count != transfer::BlockCount(tr.size)) {
          out.frames[*x.request].notes.push_back(
              "block count " + std::to_string(tr.block_count) + " is not file size / " +
              std::to_string(transfer::kBlockSize) + " (" +
              std::to_string(transfer::BlockCount(tr.size)) + ")");
        }
        // A refused start is still recorded and tracked. Its state is now set, so later blocks and
        // the finish do not overwrite it.
        if (x.failed) {
          tr.state = "refused";
          tr.detail = "start: " + x.outcome;
        }
        out.transfers.push_back(tr);
        t.transfer = out.transfers.size() - 1;
        t.next_block = 0;
        t.sha = std::make_unique<Sha256>();
        break;
      }
      case mng::kCmdFileData: {
        Frame& rf = out.frames[*x.request];
        if (!cur) {
          rf.notes.push_back("a data block without a transfer start before it");
          break;
        }
        const uint32_t num = U32At(r.param, dto::buffernum);
        // All fields ahead of the data are present, so they can be compared with the start even
        // when the data itself is cut.
        const bool readable = r.param.size() >= dto::data;
        if (readable) {
          std::vector<std::string> differs;
          if (GetText(r.param.data() + dto::szFileName, transfer::kNameFieldSize) != cur->name)
            differs.push_back("file name");
          if (U32At(r.param, dto::u32FileKind) != cur->kind) differs.push_back("file kind");
          if (U32At(r.param, dto::u32FileSize) != cur->size) differs.push_back("file size");
          if (U32At(r.param, dto::buffersum) != cur->block_count) differs.push_back("buffersum");
          for (const auto& d : differs) rf.notes.push_back(d + " differs from the transfer start");
        }
        if (!r.complete || !readable) {
          if (cur->detail.empty()) cur->detail = "a data block is not in the capture whole";
          // The block did pass, so it is counted; otherwise the next one would be called out of
          // sequence. The detail text set above keeps the transfer from being judged whole.
          ++t.next_block;
          break;
        }
        if (num != t.next_block) {
          rf.notes.push_back("block out of sequence: buffernum " + std::to_string(num) +
                             ", expected " + std::to_string(t.next_block));
          ++cur->out_of_order;
          // Picks up the count from the block that came: if 3 was expected and 5 arrives, one
          // fault is noted and 6 is expected next. The block's bytes are neither hashed nor
          // counted.
          t.next_block = num + 1;
          break;
        }
        ++t.next_block;
        ++cur->blocks;
        const uint32_t data_size = U32At(r.param, dto::u32DataSize);
        // The least of the size the block claims, the largest block there is, and the bytes really
        // present, so the hash below never reads past the parameter.
        size_t len =
            std::min<size_t>({data_size, transfer::kBlockSize, r.param.size() - dto::data});
        // Cuts what lies beyond the announced file size: with 100 bytes of the file left, a block
        // that carries more adds 100. The test keeps the unsigned subtraction from wrapping.
        const uint64_t room = cur->size > cur->data_bytes ? cur->size - cur->data_bytes : 0;
        len = static_cast<size_t>(std::min<uint64_t>(len, room));
        if (t.sha && len > 0) t.sha->Update(r.param.data() + dto::data, len);
        cur->data_bytes += len;
        // The first refusal is the one that stays in state and detail.
        if (x.answer && x.failed && cur->state.empty()) {
          cur->state = "refused";
          cur->detail = "block " + std::to_string(num) + ": " + x.outcome;
        }
        break;
      }
      case mng::kCmdFileFinish: {
        if (!cur) {
          out.frames[*x.request].notes.push_back("a transfer finish without a start before it");
          break;
        }
        // The blocks number one more than block_count: an announced 2 means blocks 0, 1 and 2,
        // which leave next_block at 3.
        if (r.param.size() >= fo::u32BlockCount + 4 && t.next_block != cur->block_count + 1) {
          out.frames[*x.request].notes.push_back("finish after " + std::to_string(t.next_block) +
                                                 " data blocks; the start announced " +
                                                 std::to_string(cur->block_count + 1));
        }
        if (a && a->complete && a->param.size() >= fo::u32Result + 4) {
          cur->finish_result = U32At(a->param, fo::u32Result);
        }
        // Decided before the finish adds its own detail, so a transfer whose data all passed
        // counts as whole even if the finish was refused. A detail left by an earlier block or the
        // start makes it false.
        cur->whole = cur->data_bytes == cur->size && cur->out_of_order == 0 && cur->detail.empty();
        if (cur->state.empty()) {
          if (x.failed) {
            cur->state = "refused";
            cur->detail = "finish: " + x.outcome;
          } else if (!cur->whole) {
            cur->state = "incomplete";
            if (cur->detail.empty()) {
              cur->detail = cur->out_of_order ? "blocks out of sequence"
                                              : "fewer data bytes than the announced size";
            }
          } else {
            cur->state = "complete";
          }
        }
        close_track(t);
        break;
      }
      default:
        break;
    }
  }
  for (Track& t : tracks) {
    if (!t.transfer) continue;
    Transfer& tr = out.transfers[*t.transfer];
    // Again decided before a detail is filled in: all the data may have passed although the finish
    // was not seen.
    tr.whole = tr.data_bytes == tr.size && tr.out_of_order == 0 && tr.detail.empty();
    if (tr.state.empty()) {
      tr.state = "unfinished";
      if (tr.detail.empty()) tr.detail = "no finish request in the capture";
    }
    close_track(t);
  }
  // `out` is a reference into Impl, so without the move the whole result would be copied.
  return std::move(out);
}

std::string TimeOfDay(int64_t time_us) {
  // Rounds towards minus infinity, so the microseconds stay between 0 and 999999 for times before
  // 1970 too: -1 gives second -1 and 999999 microseconds, shown as 23:59:59.999999.
  const int64_t s = time_us >= 0 ? time_us / 1000000 : (time_us - 999999) / 1000000;
  const int64_t us = time_us - s * 1000000;
  // The remainder of a negative number is negative in C++; adding a day and reducing again brings
  // it into 0 to 86399. No time zone is applied, so the time is UTC.
  const int64_t day = ((s % 86400) + 86400) % 86400;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06d", static_cast<int>(day / 3600),
                static_cast<int>(day / 60 % 60), static_cast<int>(day % 60), static_cast<int>(us));
  return buf;
}

std::string IsoTime(int64_t time_us) {
  const int64_t s = time_us >= 0 ? time_us / 1000000 : (time_us - 999999) / 1000000;
  const int64_t us = time_us - s * 1000000;
  const time_t t = static_cast<time_t>(s);
  std::tm tm{};
  // gmtime_r fails when the year does not fit its field; the plain microsecond count is shown
  // then.
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(time_us) + "us";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(us));
  return buf;
}

}  // namespace vrl::cli::cap
