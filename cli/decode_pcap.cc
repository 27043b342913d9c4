/*
 * Reads a packet capture and reports the exchanges in it as text, as one JSON document or as one
 * JSON object per line. RunPcapDecode feeds the file to an analyzer and takes a finished Analysis,
 * which all later code only reads; exchanges, breaks and transfers point into its frames and
 * connections by index. FieldsOf turns a frame's bytes into named fields for both the text and the
 * JSON builders. The two emitters walk the exchanges in order, slip stream breaks in between by
 * packet number and end with a summary. Exchanges are numbered from 1 in every form, so a number
 * found in one can be looked up in another.
 */
#include "cli/decode_pcap.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "cli/app.h"
#include "cli/pcap_file.h"
#include "cli/text.h"
#include "wire/mng_layout.h"

namespace vrl::cli {
namespace {

using cap::Analysis;
using cap::Exchange;
using cap::Frame;
using mng::FieldDef;
using mng::FieldType;
using mng::Side;
using mng::ValueTable;

// The data part of a trace entry: 32 bytes in hex to a line, each line
// indented by four spaces (keshsim --trace).
void AppendHexLines(std::string* out, const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i += 32) {
    out->append("    ");
    const size_t end = std::min(n, i + 32);
    for (size_t j = i; j < end; ++j) {
      out->push_back(kHex[p[j] >> 4]);
      out->push_back(kHex[p[j] & 0xF]);
      // The newline takes the place of the last separator, so no line ends in a space: 40 bytes
      // give one line of 32 and one of 8. With n = 0 nothing is written, not even a newline.
      out->push_back(j + 1 == end ? '\n' : ' ');
    }
  }
}

std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

double Seconds(int64_t us) { return static_cast<double>(us) / 1e6; }

// "1 block", "3 blocks".
std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The difference is signed, so an answer stamped before its request shows as a negative time. 1234
// us gives "1.234 ms"; even the largest int64_t fits in the buffer.
std::string Millis(int64_t us) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f ms", static_cast<double>(us) / 1e3);
  return buf;
}

// A field defined for both sides matches either direction; the others match only their own.
bool OnSide(const FieldDef& f, bool request) {
  return f.side == Side::kBoth || (request ? f.side == Side::kRequest : f.side == Side::kAnswer);
}

// "connection 127.0.0.11:20184 <- 127.0.0.1:41234", as keshsim names it.
std::string ConnectionName(const Analysis& a, size_t c) {
  return a.connections[c].station.ToString() + " <- " + a.connections[c].client.ToString();
}

// Text is converted from code page 932 and quoted. A number is shown in hex or decimal as its
// definition asks, with its meaning in brackets when the field's table has one; a number without a
// name stands alone.
std::string FieldValueText(const ShownField& f) {
  if (f.def->type == FieldType::kText) return "\"" + Cp932ToLocale(f.text) + "\"";
  std::string v = f.def->hex ? Hex32(f.number) : std::to_string(f.number);
  const std::string name = mng::ValueName(f.def->names, f.number);
  if (!name.empty()) v += " (" + name + ")";
  return v;
}

// One line of the fields a frame's parameter carries: key=value ... For an
// answer, the fields that echo the request's values are left out.
std::string ParamLine(const Frame& f, const Frame* request) {
  // Without a request this stays empty, so nothing counts as an echo and every parameter field is
  // shown.
  std::vector<ShownField> asked;
  if (request) asked = FieldsOf(*request);
  std::string line;
  for (const ShownField& sf : FieldsOf(f)) {
    if (sf.in_header) continue;
    // FieldsOf fills either the number or the text of a field, so comparing both covers each type
    // without looking at it.
    const bool echo = std::any_of(asked.begin(), asked.end(), [&sf](const ShownField& r) {
      return !r.in_header && std::string(r.def->key) == sf.def->key && r.number == sf.number &&
             r.text == sf.text;
    });
    // Only a field defined for both sides may be dropped. An answer-only field stays even if a
    // request field has the same key and value. A shared field of 5 in the request is hidden when
    // the answer also says 5, but shown when it says 4.
    if (echo && sf.def->side == Side::kBoth) continue;
    line += (line.empty() ? "" : " ") + std::string(sf.def->key) + "=" + FieldValueText(sf);
  }
  return line;
}

// Header and parameter fields go to separate objects, while the meanings of numbers from both are
// gathered under "names" by the same keys. A number without a known meaning has no entry there.
Json FrameJson(const Analysis& a, const Frame& f) {
  Json j = Json::MakeObject();
  j.Set("direction", f.request ? "request" : "answer");
  // A frame can span several packets: its time is that of the last one, while "packets" gives both
  // the first and the last.
  j.Set("time", Seconds(f.last.time_us));
  j.Set("time_iso", cap::IsoTime(f.last.time_us));
  Json packets = Json::MakeArray();
  packets.Push(f.first.packet);
  packets.Push(f.last.packet);
  j.Set("packets", std::move(packets));
  j.Set("offset", f.offset);
  // Counts the bytes held for the frame, not the length its header announces, so read it together
  // with "complete" and "cut".
  j.Set("length", static_cast<uint64_t>(f.header.size() + f.param.size()));
  j.Set("complete", f.complete);
  if (!f.cut.empty()) j.Set("cut", f.cut);
  if (f.oversize) j.Set("oversize", true);
  Json header = Json::MakeObject();
  Json fields = Json::MakeObject();
  Json names = Json::MakeObject();
  for (const ShownField& sf : FieldsOf(f)) {
    Json& target = sf.in_header ? header : fields;
    if (sf.def->type == FieldType::kText) {
      SetText(target, sf.def->key, sf.text);
    } else {
      target.Set(sf.def->key, sf.number);
      const std::string name = mng::ValueName(sf.def->names, sf.number);
      if (!name.empty()) names.Set(sf.def->key, name);
    }
  }
  j.Set("header", std::move(header));
  j.Set("fields", std::move(fields));
  j.Set("names", std::move(names));
  Json notes = Json::MakeArray();
  for (const auto& n : f.notes) notes.Push(n);
  j.Set("notes", std::move(notes));
  // The trace is asked for without hex and loses its final newline, leaving a single line to store
  // as a JSON string.
  std::string trace = TraceEntry(a, f, false);
  if (!trace.empty() && trace.back() == '\n') trace.pop_back();
  j.Set("trace", trace);
  return j;
}

// A command whose answer layout has a result field of its own is named from that layout's table.
// An unknown command, or one with a result width of 0, falls back to the general return table.
std::string ResultName(const Exchange& x) {
  const mng::LayoutDef* layout = mng::FindLayout(x.command);
  const ValueTable t = layout && layout->answer.result_width != 0 ? layout->answer.result_names
                                                                  : ValueTable::kReturn;
  return mng::ValueName(t, x.verdict.result);
}

Json ExchangeJson(const Analysis& a, const Exchange& x, size_t index) {
  const cap::Connection& c = a.connections[x.connection];
  Json j = Json::MakeObject();
  j.Set("type", "exchange");
  j.Set("index", static_cast<uint64_t>(index));
  j.Set("connection", static_cast<uint64_t>(x.connection));
  j.Set("station", c.station.ToString());
  j.Set("client", c.client.ToString());
  j.Set("command", x.command);
  j.Set("keyword", mng::CommandKeyword(x.command));
  j.Set("name", mng::CommandName(x.command));
  // Either side of an exchange can be absent. An empty Json is stored then, so both keys are
  // present in every exchange object.
  j.Set("request", x.request ? FrameJson(a, a.frames[*x.request]) : Json());
  j.Set("answer", x.answer ? FrameJson(a, a.frames[*x.answer]) : Json());
  j.Set("answer_expected", x.answer_expected);
  // Measured from the last packet of the request to the last packet of the answer, so time spent
  // sending either frame's earlier packets is treated differently: the request's is left out, the
  // answer's counts. Ends at 1000000 us and 1002500 us give 2.5.
  if (x.request && x.answer) {
    j.Set("latency_ms", static_cast<double>(a.frames[*x.answer].last.time_us -
                                            a.frames[*x.request].last.time_us) /
                            1e3);
  }
  // The result appears only when the exchange was judged and a result was found. The library
  // result below is written in every case, zero included.
  if (x.judged && x.verdict.has_result) {
    j.Set("result", x.verdict.result);
    const std::string rn = ResultName(x);
    if (!rn.empty()) j.Set("result_name", rn);
  }
  j.Set("library_result", x.library_result);
  j.Set("library_result_hex", Hex32(x.library_result));
  const std::string ln = mng::ValueName(ValueTable::kLibraryResult, x.library_result);
  if (!ln.empty()) j.Set("library_result_name", ln);
  j.Set("failed", x.failed);
  j.Set("incomplete", x.incomplete);
  j.Set("outcome", x.outcome);
  return j;
}

Json BreakJson(const Analysis& a, const cap::Break& b) {
  Json j = Json::MakeObject();
  j.Set("type", "break");
  j.Set("connection", static_cast<uint64_t>(b.connection));
  j.Set("station", a.connections[b.connection].station.ToString());
  j.Set("client", a.connections[b.connection].client.ToString());
  // The direction says which of the connection's two streams the offset counts in.
  j.Set("direction", b.request ? "request" : "answer");
  j.Set("offset", b.offset);
  j.Set("bytes", b.bytes);
  j.Set("packet", b.at.packet);
  j.Set("time", Seconds(b.at.time_us));
  j.Set("what", b.what);
  return j;
}

Json TransferJson(const Analysis& a, const cap::Transfer& t) {
  Json j = Json::MakeObject();
  j.Set("type", "transfer");
  j.Set("station", a.connections[t.connection].station.ToString());
  j.Set("client", a.connections[t.connection].client.ToString());
  SetText(j, "name", t.name);
  j.Set("kind", t.kind);
  const std::string kn = mng::ValueName(ValueTable::kFileKind, t.kind);
  if (!kn.empty()) j.Set("kind_name", kn);
  j.Set("size", t.size);
  j.Set("block_count", t.block_count);
  j.Set("blocks", t.blocks);
  j.Set("out_of_order", t.out_of_order);
  j.Set("data_bytes", t.data_bytes);
  j.Set("sha256", t.sha256);
  j.Set("whole", t.whole);
  j.Set("state", t.state);
  if (!t.detail.empty()) j.Set("detail", t.detail);
  // Tests whether a finish result is there, not its value, so a result of 0 stays distinct from no
  // result.
  j.Set("finish_result", t.finish_result ? Json(*t.finish_result) : Json());
  return j;
}

// The two flags are counted independently: an exchange with both set adds to both counters, so
// failed plus incomplete can exceed the number of exchanges.
struct CommandCount {
  uint64_t exchanges = 0, failed = 0, incomplete = 0;
};
using StationCounts = std::map<std::string, std::map<uint32_t, CommandCount>>;

StationCounts CountByStation(const Analysis& a) {
  StationCounts counts;
  for (const auto& x : a.exchanges) {
    auto& c = counts[a.connections[x.connection].station.ToString()][x.command];
    ++c.exchanges;
    if (x.failed) ++c.failed;
    if (x.incomplete) ++c.incomplete;
  }
  return counts;
}

Json SummaryJson(const Analysis& a, const cap::CaptureFileInfo& info, const std::string& path) {
  Json j = Json::MakeObject();
  j.Set("type", "summary");
  j.Set("file", path);
  j.Set("link_type", info.link_name);
  j.Set("packets", a.packets);
  j.Set("connections", static_cast<uint64_t>(a.connections.size()));
  j.Set("other_tcp_connections", a.tcp_other);
  j.Set("exchanges", static_cast<uint64_t>(a.exchanges.size()));
  uint64_t failed = 0, incomplete = 0;
  for (const auto& x : a.exchanges) {
    failed += x.failed ? 1 : 0;
    incomplete += x.incomplete ? 1 : 0;
  }
  j.Set("failed", failed);
  j.Set("incomplete", incomplete);
  j.Set("breaks", static_cast<uint64_t>(a.breaks.size()));
  j.Set("transfers", static_cast<uint64_t>(a.transfers.size()));
  Json stations = Json::MakeArray();
  for (const auto& [station, commands] : CountByStation(a)) {
    Json s = Json::MakeObject();
    s.Set("station", station);
    Json cs = Json::MakeObject();
    for (const auto& [command, c] : commands) {
      Json o = Json::MakeObject();
      // The object is keyed by keyword, so the command number is kept inside it.
      o.Set("command", command);
      o.Set("exchanges", c.exchanges);
      o.Set("failed", c.failed);
      o.Set("incomplete", c.incomplete);
      cs.Set(mng::CommandKeyword(command), std::move(o));
    }
    s.Set("commands", std::move(cs));
    stations.Push(std::move(s));
  }
  j.Set("stations", std::move(stations));
  j.Set("capture_cut", a.capture_cut.empty() ? Json() : Json(a.capture_cut));
  return j;
}

// Ends with its own newline; EmitText uses the line as it is and SummaryText only indents it.
std::string BreakLine(const Analysis& a, const cap::Break& b) {
  return "break at packet " + std::to_string(b.at.packet) + ", " + ConnectionName(a, b.connection) +
         (b.request ? " (requests" : " (answers") + ", stream offset " + std::to_string(b.offset) +
         "): " + b.what + "\n";
}

// Writes the heading, then the parameter lines and notes of both frames, then both traces. When an
// exchange is both failed and incomplete the heading says FAILED, though the summary counts it
// under both.
std::string ExchangeText(const Analysis& a, const Exchange& x, size_t index, bool hex) {
  std::string out = "== #" + std::to_string(index) + " " + mng::CommandKeyword(x.command) + " (" +
                    mng::CommandName(x.command) + ") " + ConnectionName(a, x.connection) + ": " +
                    (x.failed       ? "FAILED: "
                     : x.incomplete ? "INCOMPLETE: "
                                    : "") +
                    Utf8ToLocale(x.outcome);
  if (x.request && x.answer) {
    out += ", answered in " +
           Millis(a.frames[*x.answer].last.time_us - a.frames[*x.request].last.time_us);
  }
  out += "\n";
  for (const auto& idx : {x.request, x.answer}) {
    if (!idx) continue;
    const Frame& f = a.frames[*idx];
    // Only an answer is compared with the request. Passing the request to itself would make every
    // field defined for both sides look like an echo and vanish.
    const std::string line =
        ParamLine(f, !f.request && x.request ? &a.frames[*x.request] : nullptr);
    if (!line.empty()) out += std::string(f.request ? "   request " : "   answer  ") + line + "\n";
    for (const auto& n : f.notes) {
      out += std::string(f.request ? "   request: " : "   answer: ") + Utf8ToLocale(n) + "\n";
    }
  }
  for (const auto& idx : {x.request, x.answer}) {
    if (!idx) continue;
    const Frame& f = a.frames[*idx];
    out += cap::TimeOfDay(f.last.time_us) + " " + TraceEntry(a, f, hex);
  }
  return out;
}

std::string SummaryText(const Analysis& a, const cap::CaptureFileInfo& info,
                        const std::string& path) {
  uint64_t failed = 0, incomplete = 0;
  for (const auto& x : a.exchanges) {
    failed += x.failed ? 1 : 0;
    incomplete += x.incomplete ? 1 : 0;
  }
  // The station count below is the size of this map, so it covers only stations with exchanges,
  // while the connection count takes in every connection.
  const StationCounts counts = CountByStation(a);
  std::string out = "summary of " + path + ": " + Count(a.packets, "packet", "packets") + " (" +
                    info.link_name + "), " + Count(a.exchanges.size(), "exchange", "exchanges") +
                    " on " + Count(a.connections.size(), "connection", "connections") + " to " +
                    Count(counts.size(), "station", "stations") + ", " + std::to_string(failed) +
                    " failed, " + std::to_string(incomplete) + " incomplete, " +
                    Count(a.transfers.size(), "transfer", "transfers") + ", " +
                    Count(a.breaks.size(), "break", "breaks") + "\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& [station, commands] : counts) {
    for (const auto& [command, c] : commands) {
      rows.push_back({station, mng::CommandKeyword(command), std::to_string(c.exchanges),
                      std::to_string(c.failed), std::to_string(c.incomplete)});
    }
  }
  if (!rows.empty()) {
    // Headings, alignment flags and the cells of each row are matched by position; a new column
    // has to be added to all three.
    out += FormatTable({"STATION", "COMMAND", "EXCHANGES", "FAILED", "INCOMPLETE"},
                       {false, false, true, true, true}, rows);
  }
  if (failed || incomplete) {
    out += "failed or incomplete:\n";
    for (size_t i = 0; i < a.exchanges.size(); ++i) {
      const Exchange& x = a.exchanges[i];
      if (!x.failed && !x.incomplete) continue;
      out += "  #" + std::to_string(i + 1) + " " + mng::CommandKeyword(x.command) + " " +
             ConnectionName(a, x.connection) + ": " + Utf8ToLocale(x.outcome) + "\n";
    }
  }
  if (!a.transfers.empty()) {
    out += "transfers:\n";
    for (const auto& t : a.transfers) {
      const std::string kind = mng::ValueName(ValueTable::kFileKind, t.kind);
      out += "  " + a.connections[t.connection].station.ToString() + " \"" + Cp932ToLocale(t.name) +
             "\" " + (kind.empty() ? Hex32(t.kind) : kind) + ": " + t.state + ", " +
             std::to_string(t.size) + " bytes announced, " + std::to_string(t.data_bytes) +
             " reassembled from " + Count(t.blocks, "block", "blocks") + ", sha256 " + t.sha256 +
             (t.detail.empty() ? "" : " (" + t.detail + ")") + "\n";
    }
  }
  if (!a.breaks.empty()) {
    out += "breaks:\n";
    for (const auto& b : a.breaks) out += "  " + BreakLine(a, b);
  }
  if (!a.capture_cut.empty()) out += "capture cut: " + a.capture_cut + "\n";
  return out;
}

}  // namespace

// Each result keeps a pointer to its field definition, so the layout tables must outlive the
// returned vector.
std::vector<ShownField> FieldsOf(const cap::Frame& f) {
  std::vector<ShownField> out;
  const auto add = [&out](const FieldDef& def, const Bytes& bytes, bool in_header) {
    // A field that is only partly there is left out whole. Checking the offset first keeps the
    // subtraction from wrapping, and no sum is formed that could overflow. With 10 bytes and
    // offset 8, a width of 2 is kept and a width of 4 is skipped.
    if (def.offset > bytes.size() || def.width > bytes.size() - def.offset) return;
    ShownField sf;
    sf.def = &def;
    sf.in_header = in_header;
    if (def.type == FieldType::kText) {
      sf.text = GetText(bytes.data() + def.offset, def.width);
    } else if (def.type == FieldType::kBytes) {
      // Leaves before the push, so raw byte fields never reach the list; their bytes show up only
      // in the hex dump.
      return;
    } else {
      mng::ReadNumber(bytes.data(), bytes.size(), def, &sf.number);
    }
    out.push_back(std::move(sf));
  };
  for (const FieldDef& def : mng::HeaderFields()) add(def, f.header, true);
  // A cut header still yields the fields its bytes reach, but without a whole one the command is
  // not known and no parameter layout can be chosen. An unknown command likewise gives header
  // fields alone.
  if (!f.has_header()) return out;
  if (const mng::LayoutDef* layout = mng::FindLayout(f.h.u32Command)) {
    for (const FieldDef& def : layout->fields) {
      if (OnSide(def, f.request)) add(def, f.param, false);
    }
  }
  return out;
}

// Directions are seen from the station: a request is rx, an answer tx. A whole header is described
// in words and only the parameter is dumped; a cut header cannot be described, so its raw bytes
// are dumped instead.
std::string TraceEntry(const Analysis& a, const cap::Frame& f, bool hex) {
  std::string out = ConnectionName(a, f.connection) + (f.request ? " rx " : " tx ");
  if (!f.has_header()) {
    out += "header cut after " + std::to_string(f.header.size()) + " bytes\n";
    if (hex) AppendHexLines(&out, f.header.data(), f.header.size());
    return out;
  }
  out += mng::DescribeHeader(f.h);
  if (!f.cut.empty()) out += " (" + std::to_string(f.param.size()) + " parameter bytes captured)";
  out += "\n";
  if (hex) AppendHexLines(&out, f.param.data(), f.param.size());
  return out;
}

int RunPcapDecode(Session& s, const PcapDecodeOptions& o) {
  cap::Options options;
  // With no ports given, the analyzer's own default stays in force.
  if (!o.ports.empty()) options.ports = o.ports;
  cap::Analyzer analyzer(options);
  cap::CaptureFileInfo info;
  std::string error;
  if (!cap::ReadCaptureFile(o.path, &analyzer, &info, &error)) {
    const std::string line = "keshctl: cannot read the capture " + o.path + ": " + error;
    std::fprintf(stderr, "%s\n", line.c_str());
    // The message goes to stderr in every mode; the JSON modes also get an object on the normal
    // output, so a program reading it sees the failure too.
    if (s.options().json || o.json_lines) {
      Json j = Json::MakeObject();
      j.Set("ok", false);
      j.Set("command", "decode");
      j.Set("file", o.path);
      j.Set("error", error);
      std::fprintf(s.out(), "%s\n", j.Dump().c_str());
      std::fflush(s.out());
    }
    return kExitFailed;
  }
  // Has to come after the whole file has been read into the analyzer. Everything below borrows
  // this one object.
  const Analysis a = analyzer.Finish();
  FILE* out = s.out();
  const Emit emit = [out](const std::string& piece) { std::fputs(piece.c_str(), out); };
  // Tested first, so JSON lines win when both JSON modes are on.
  if (o.json_lines) {
    EmitJsonLines(a, info, o.path, emit);
    std::fflush(out);
    return kExitOk;
  }
  // Unlike the other two forms, this one builds the whole reply in memory before writing, and
  // keeps breaks in an array of their own instead of between the exchanges.
  if (s.options().json) {
    Reply r;
    r.data.Set("file", o.path);
    Json exchanges = Json::MakeArray();
    for (size_t i = 0; i < a.exchanges.size(); ++i) {
      exchanges.Push(ExchangeJson(a, a.exchanges[i], i + 1));
    }
    r.data.Set("exchanges", std::move(exchanges));
    Json breaks = Json::MakeArray();
    for (const auto& b : a.breaks) breaks.Push(BreakJson(a, b));
    r.data.Set("breaks", std::move(breaks));
    Json transfers = Json::MakeArray();
    for (const auto& t : a.transfers) transfers.Push(TransferJson(a, t));
    r.data.Set("transfers", std::move(transfers));
    r.data.Set("summary", SummaryJson(a, info, o.path));
    return Succeed(s, "decode", r);
  }
  EmitText(a, info, o.path, o.hex, emit);
  std::fflush(out);
  return kExitOk;
}

void EmitJsonLines(const cap::Analysis& a, const cap::CaptureFileInfo& info,
                   const std::string& path, const Emit& emit) {
  // Shared by all calls of the lambda and only moves forward, so each break is written once. This
  // relies on the breaks being in packet order: one with a high packet number would hold back
  // those behind it.
  size_t next_break = 0;
  const auto breaks_before = [&](uint64_t packet) {
    // A break in the very packet where an exchange starts comes before it. With breaks at packets
    // 5 and 9 and an exchange starting at 7, the first is written now and the second waits.
    for (; next_break < a.breaks.size() && a.breaks[next_break].at.packet <= packet; ++next_break) {
      emit(BreakJson(a, a.breaks[next_break]).Dump() + "\n");
    }
  };
  for (size_t i = 0; i < a.exchanges.size(); ++i) {
    const Exchange& x = a.exchanges[i];
    // An exchange without a request is placed by its answer, so it must have at least one of the
    // two.
    breaks_before(a.frames[x.request ? *x.request : *x.answer].first.packet);
    emit(ExchangeJson(a, x, i + 1).Dump() + "\n");
  }
  // Flushes the breaks after the last exchange, or all of them when there are no exchanges.
  breaks_before(UINT64_MAX);
  for (const auto& t : a.transfers) emit(TransferJson(a, t).Dump() + "\n");
  emit(SummaryJson(a, info, path).Dump() + "\n");
}

// Merges breaks and exchanges by the same rule as EmitJsonLines and needs the same packet order.
// Transfers get no lines of their own here; SummaryText lists them, and repeats the breaks.
void EmitText(const cap::Analysis& a, const cap::CaptureFileInfo& info, const std::string& path,
              bool hex, const Emit& emit) {
  // Written as it is made: a capture may hold many exchanges.
  size_t next_break = 0;
  for (size_t i = 0; i < a.exchanges.size(); ++i) {
    const Exchange& x = a.exchanges[i];
    const uint64_t first = a.frames[x.request ? *x.request : *x.answer].first.packet;
    for (; next_break < a.breaks.size() && a.breaks[next_break].at.packet <= first; ++next_break) {
      emit(BreakLine(a, a.breaks[next_break]));
    }
    emit(ExchangeText(a, x, i + 1, hex));
  }
  for (; next_break < a.breaks.size(); ++next_break) emit(BreakLine(a, a.breaks[next_break]));
  emit(SummaryText(a, info, path));
}

}  // namespace vrl::cli
