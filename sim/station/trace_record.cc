/*
 * Turns trace records into text and supplies a sink that prints them. The record's channel picks
 * one of two layouts, and both put the decoded header first, then a hex dump of the bytes present,
 * then a note of what a keeper cut. The sink formats before it takes the shared lock, so the lock
 * covers just the write and records from different threads do not mix.
 */
#include "sim/station/trace_record.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/format.h"
#include "sim/station/bus_trace.h"
#include "sim/station/sim_station.h"

namespace vrl::sim {

std::string FormatEndpoint(uint32_t ip, uint16_t port) {
  return Format("%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xFFu, (ip >> 8) & 0xFFu, ip & 0xFFu,
                port);
}

namespace {

void AppendCut(std::string* out, size_t left_out) {
  if (left_out > 0) *out += Format("    ... (%zu more bytes)\n", left_out);
}

std::string FormatFrame(const TraceRecord& r) {
  std::string out = FormatEndpoint(r.local_ip, r.local_port) + " <- " +
                    FormatEndpoint(r.peer_ip, r.peer_port) + (r.tx ? " tx " : " rx ") +
                    (r.frame != nullptr ? mng::DescribeHeader(*r.frame) : std::string()) + "\n";
  AppendHexLines(&out, r.data, r.size);
  // The comparison comes first because the subtraction is unsigned: a length below size would wrap
  // to a huge count.
  AppendCut(&out, r.length > r.size ? r.length - r.size : 0);
  return out;
}

std::string FormatBus(const TraceRecord& r) {
  const std::string who =
      std::string(r.device != nullptr ? r.device : "?") + " " +
      (r.station != nullptr ? r.station->config().project + "/" + r.station->config().name
                            : std::string("?"));
  std::string out =
      Format("bus %s %s %s %s (kind %u): ", who.c_str(), r.tx ? "tx" : "rx", r.tx ? "to" : "from",
             DescribeBusAddress(r.bus_peer).c_str(), r.recv_kind);
  bus::MessageHeader h;
  if (!bus::DecodeHeader(r.data, r.size, &h)) {
    out += Format("%zu bytes, shorter than a header\n", r.length);
    return out;
  }
  out += DescribeBusHeader(h) + Format(", %zu bytes\n", r.length);
  // The data words the header announces, as far as they arrived.
  const size_t end = std::min(r.length, bus::kHeaderSize + 2 * static_cast<size_t>(h.apwl));
  // With a 32-byte header and apwl 20, end is 72. If a keeper kept 48 bytes, have is 48: 16 data
  // bytes are dumped and 24 are reported as left out.
  const size_t have = std::min(end, r.size);
  if (have > bus::kHeaderSize)
    AppendHexLines(&out, r.data + bus::kHeaderSize, have - bus::kHeaderSize);
  // The max keeps header bytes out of the count, which covers data bytes alone.
  AppendCut(&out, end > have ? end - std::max(have, bus::kHeaderSize) : 0);
  return out;
}

std::mutex g_trace_mu;

}  // namespace

std::string FormatTrace(const TraceRecord& record) {
  return record.channel == TraceRecord::Channel::kMng ? FormatFrame(record) : FormatBus(record);
}

TraceSink StdoutTraceSink() {
  return [](const TraceRecord& record) {
    const std::string text = FormatTrace(record);
    std::lock_guard<std::mutex> lock(g_trace_mu);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
}

}  // namespace vrl::sim
