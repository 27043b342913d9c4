/*
 * Answers online-load requests for a station and keeps its list of loaded UCAs. The registered
 * handler picks the bus from the device name and passes the message to the station's loader, which
 * checks it, finds the loading by its id and moves that loading through start, area, entries and
 * finish. Entries are only staged as they arrive; the area finish applies them to the list, saves
 * it and adds the finish sign. One mutex guards the list, the open loadings and the file name.
 */
#include "sim/station/uca_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/cp932.h"
#include "platform/format.h"
#include "platform/platform.h"
#include "sim/station/bus_station.h"
#include "sim/station/bus_trace.h"
#include "sim/station/file_service.h"
#include "sim/station/simulator.h"
#include "vrlsimmisc.h"
#include "wire/bytes.h"

namespace vrl::sim {

using bus::Message;
using bus::MessageHeader;
using online::LoadingHeader;

namespace {

// A name that came over the bus is used only as a plain file name.
bool UsableName(const std::string& name) {
  // Control bytes are refused too, since a line break in a name would split it in the list file.
  // The cast matters: with signed char, bytes from 0x80 up would compare as negative and be
  // refused.
  if (name.empty() || HasSeparator(name)) return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return static_cast<uint8_t>(c) < 0x20; });
}

// A reply message: the request's seqNo and dest echoed, the data a
// LoadingHeader and `body`.
Message MakeReply(const bus::MessageHeader& request, uint16_t cmd, const LoadingHeader& h,
                  const uint8_t* body, size_t body_length) {
  // There is room for 8 body bytes after the header; a longer answer body needs a larger buffer.
  uint8_t data[online::kLoadingHeaderSize + 8] = {};
  LoadingHeader out = h;
  out.bodyLength = static_cast<uint16_t>(body_length);
  out.moreFlag = 0;
  online::EncodeLoadingHeader(out, data);
  if (body_length > 0) std::memcpy(data + online::kLoadingHeaderSize, body, body_length);
  size_t length = online::kLoadingHeaderSize + body_length;
  Message m;
  bus::EncodeOnlineLoad(request.seqNo, request.dest, cmd, data, length, &m);
  return m;
}

}  // namespace

uint16_t UcaLoader::RequestCode(LoadBus bus) {
  return bus == LoadBus::kSim ? online::kSimRequestCode : online::kRealRequestCode;
}
uint16_t UcaLoader::FinishSignCode(LoadBus bus) {
  return bus == LoadBus::kSim ? online::kSimFinishSignCode : online::kRealFinishSignCode;
}

// The caller holds mu_. The id must belong to the same bus, so a loading started on one bus cannot
// be continued on the other. The pointer is good only until loadings_ changes.
UcaLoader::Loading* UcaLoader::Find(LoadBus bus, uint32_t id) {
  for (Loading& l : loadings_) {
    if (l.id == id && l.bus == bus) return &l;
  }
  return nullptr;
}

// Checks one entry and stages it; loaded_ is not touched here. On a nonzero return nothing was
// staged, and the caller closes the area. With no file_present hook every load entry is refused.
int16_t UcaLoader::Entry(Loading& l, const LoadingHeader& h, const uint8_t* body, size_t n) {
  online::AreaUCAEntry e;
  if (h.bodyLength != online::kAreaEntrySize || !online::DecodeAreaUCAEntry(body, n, &e) ||
      e.size() != online::kAreaEntrySize) {
    return kTrMalformed;
  }
  std::string name = e.name();
  if (!UsableName(name)) return kTrMalformed;
  bool common = hooks_.is_common && hooks_.is_common(name);
  if (e.kind() == online::kEntryLoad) {
    if (!hooks_.file_present || !hooks_.file_present(l.bus, name)) return kTrNoFile;
  } else if (e.kind() == online::kEntryUnload) {
    // A common file passes even when it is not loaded, so that the finish sign can report it as
    // common.
    if (!common && loaded_.count(name) == 0) return kTrNotLoaded;
  } else {
    return kTrMalformed;
  }
  l.common = l.common || common;
  l.staged.push_back({e.kind(), name});
  return 0;
}

std::vector<UcaLoader::Reply> UcaLoader::OnMessage(LoadBus bus, const uint8_t* message, size_t n) {
  bus::MessageHeader f;
  if (!bus::DecodeHeader(message, n, &f)) return {};
  const uint16_t code = RequestCode(bus);
  if (f.cmdCode != code || f.apwl == 0) return {};
  // Asked before mu_ is taken, so the hook may take the station's own lock without nesting the
  // two. Loadings already open are kept and can go on once the program runs again.
  if (hooks_.running && !hooks_.running()) {
    bus::MessageHeader none = f;
    none.apwl = 0;
    none.p_sts = kNotTakenStatus;
    // Header only, as the bus itself hands back what it could not deliver.
    Message m{};
    bus::EncodeMessage(none, nullptr, 0, &m);
    return {{m, false, bus::kHeaderSize}};
  }
  // The data ends at the smallest of what apwl announces, what arrived and what a message can
  // hold. A 40-byte message with a 32-byte header leaves at most 8 data bytes, whatever apwl says.
  size_t data_length =
      std::min<size_t>({static_cast<size_t>(f.apwl) * 2, n - bus::kHeaderSize, bus::kDataSize});
  const uint8_t* data = message + bus::kHeaderSize;

  LoadingHeader h;
  if (!online::DecodeLoadingHeader(data, data_length, &h)) {
    LoadingHeader bad;
    bad.tReturn = kTrMalformed;
    return {{MakeReply(f, code, bad, nullptr, 0), false}};
  }
  const uint8_t* body = data + online::kLoadingHeaderSize;
  const size_t body_length = data_length - online::kLoadingHeaderSize;

  // Held until the return, through the file_present and is_common hooks and the save. Those hooks
  // must not call back into this loader, as the mutex is not recursive.
  std::lock_guard<std::mutex> lock(mu_);
  // The answer echoes the request's level, phase, numbering and loadId; only a loading start
  // replaces the id.
  LoadingHeader answer = h;
  answer.tReturn = 0;
  auto reply = [&](int16_t treturn) -> std::vector<Reply> {
    answer.tReturn = treturn;
    return {{MakeReply(f, code, answer, nullptr, 0), false}};
  };

  const int level = h.level, phase = h.phase;
  if (level == online::kLevelLoading && phase == online::kPhaseStart) {
    if (h.bodyLength != online::kStartBodySize || body_length < online::kStartBodySize) {
      return reply(kTrMalformed);
    }
    Loading l;
    l.id = next_id_++;
    // When the counter wraps it skips 0, so 0 is never a valid id.
    if (next_id_ == 0) next_id_ = 1;
    l.bus = bus;
    loadings_.push_back(l);
    // A tool that never finished its loading must not hold the station's
    // memory for ever.
    if (loadings_.size() > kMaxOpenLoadings) loadings_.pop_front();
    answer.loadId = l.id;
    uint8_t id_body[online::kStartAnswerBodyLoadId + 4] = {};
    PutU32LE(id_body + online::kStartAnswerBodyLoadId, l.id);
    return {{MakeReply(f, code, answer, id_body, sizeof id_body), false}};
  }

  Loading* l = Find(bus, h.loadId);
  if (l == nullptr) return reply(kTrUnknownLoad);

  if (level == online::kLevelLoading && phase == online::kPhaseFinish) {
    // Copied first, because l points into the deque that the erase rearranges. An area still open
    // goes with its loading, and its staged entries never take effect.
    uint32_t id = l->id;
    loadings_.erase(std::remove_if(loadings_.begin(), loadings_.end(),
                                   [&](const Loading& x) { return x.id == id && x.bus == bus; }),
                    loadings_.end());
    return reply(0);
  }
  if (level == online::kLevelArea && phase == online::kPhaseStart) {
    // N counts the start and the finish: with N = 4 the entries are 2 and 3. N = 2 is an area
    // without entries, which may finish at once. A second start is refused and leaves the open
    // area as it was.
    if (l->area_open || h.msgCount < 2 || h.msgIndex != 1) return reply(kTrSequence);
    l->area_open = true;
    l->count = h.msgCount;
    l->next_index = 2;
    l->common = false;
    l->staged.clear();
    return reply(0);
  }
  if (level == online::kLevelEntry && phase == online::kPhaseEntry) {
    // The last index belongs to the area finish. A refusal here keeps the area open: with N = 4,
    // entry 3 sent first is refused, and entry 2 is still accepted after it.
    if (!l->area_open || h.msgCount != l->count || h.msgIndex != l->next_index ||
        h.msgIndex >= l->count) {
      return reply(kTrSequence);
    }
    int16_t tr = Entry(*l, h, body, body_length);
    if (tr != 0) {
      // The area is spoilt: nothing of it takes effect.
      l->area_open = false;
      l->staged.clear();
      return reply(tr);
    }
    ++l->next_index;
    return reply(0);
  }
  if (level == online::kLevelArea && phase == online::kPhaseFinish) {
    // next_index equals count only once every entry was accepted: with N = 4, two entries move it
    // from 2 to 4. Any mismatch closes the area and drops what was staged.
    if (!l->area_open || h.msgCount != l->count || h.msgIndex != l->count ||
        l->next_index != l->count) {
      l->area_open = false;
      l->staged.clear();
      return reply(kTrSequence);
    }
    l->area_open = false;
    // The answer goes into the list before the sign, which keeps the order the tool expects.
    std::vector<Reply> out = reply(0);
    LoadingHeader sign;
    sign.level = online::kLevelArea;
    sign.phase = online::kPhaseFinish;
    sign.loadId = l->id;
    uint8_t sign_body[4] = {};
    if (l->common) {
      sign.tReturn = kTrCommonFile;
      PutU16LE(sign_body + online::kFinishSignBodyDetail, online::kDetailCommonFile);
    } else {
      // Applied in arrival order, so a load followed by an unload of the same name leaves it
      // unloaded. Entry checked each unload against the list as it stood before this area.
      for (const Staged& s : l->staged) {
        if (s.kind == online::kEntryLoad) {
          loaded_.insert(s.name);
        } else {
          loaded_.erase(s.name);
        }
      }
    }
    l->staged.clear();
    SaveLocked();
    out.push_back({MakeReply(f, FinishSignCode(bus), sign, sign_body, sizeof sign_body), true});
    return out;
  }
  return reply(kTrMalformed);
}

// A missing file gives an empty list. Lines too long or not usable as a name are skipped,
// including one that ends in a carriage return.
std::vector<std::string> UcaLoader::ReadLoadedFile(const std::string& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() <= online::kUcaNameWidth && UsableName(line)) out.push_back(line);
  }
  return out;
}

bool UcaLoader::PersistTo(const std::string& file) {
  // Opened just to tell a missing file, which is fine, from an unreadable one, since
  // ReadLoadedFile returns an empty list for both. On failure file_ stays unset, so later saves do
  // not replace the unreadable file.
  FILE* f = std::fopen(file.c_str(), "re");
  if (f == nullptr && errno != ENOENT) return false;
  if (f != nullptr) std::fclose(f);
  std::vector<std::string> names = ReadLoadedFile(file);
  std::lock_guard<std::mutex> lock(mu_);
  file_ = file;
  loaded_.insert(names.begin(), names.end());
  return true;
}

// The caller holds mu_. Without a file the list lives in memory only.
void UcaLoader::SaveLocked() {
  if (file_.empty()) return;
  // The station's folder is made on first use, by whichever service needs it.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file_).parent_path(), ec);
  std::string tmp = file_ + ".new";
  {
    // The inner block closes the stream, and so writes out its buffer, before the rename puts the
    // new list in place of the old.
    std::ofstream out(tmp, std::ios::trunc);
    for (const std::string& name : loaded_) out << name << "\n";
    if (!out) return;  // the list in memory stays right; the file shows the last good one
  }
  std::rename(tmp.c_str(), file_.c_str());
}

std::vector<std::string> UcaLoader::Loaded() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {loaded_.begin(), loaded_.end()};
}

bool UcaLoader::IsLoaded(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return loaded_.count(name) != 0;
}

size_t UcaLoader::OpenLoadings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loadings_.size();
}

namespace {

// A regular file at `path`, found as Windows would (letter case aside).
bool FilePresent(const std::string& path) {
  Platform& host = Platform::Default();
  FileStat st;
  // A directory with the DLL's name does not count as present.
  return host.StatPath(host.ResolveCase(path), &st) == 0 && !st.is_directory;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out.empty() ? "(none)" : out;
}

}  // namespace

void AddUcaLoader(Simulator& sim, BusService& bus, const std::string& data_dir) {
  for (const auto& station : sim.stations()) {
    // A copy, because the hooks capture values from it and run long after this loop.
    const StationConfig c = station->config();
    const std::string dir = data_dir.empty() ? std::string() : StationDataDir(data_dir, c);
    UcaLoader::Hooks hooks;
    hooks.file_present = [c, dir](LoadBus which, const std::string& name) {
      if (which == LoadBus::kReal) {
        // Without a data folder there is no store, so every load on the control bus is answered
        // with kTrNoFile.
        return !dir.empty() && FilePresent(dir + "/" + StoreFolder(0x100) + "/" + name + ".DLL");
      }
      char top[260];
      // Looked up at each load entry; if the path cannot be had, the file counts as absent.
      if (VRLTestGetMQTestTopPathA(c.project.c_str(), c.name.c_str(), top, sizeof top) != 0) {
        return false;
      }
      return FilePresent(std::string(top) + "/WexSim/Uca/" + name + ".dll");
    };
    hooks.is_common = [common = c.common_files](const std::string& name) {
      return std::find(common.begin(), common.end(), name) != common.end();
    };
    hooks.running = [s = station.get()] {
      StationState& st = s->state();
      std::lock_guard<std::mutex> lock(st.mu);
      return st.running;
    };
    UcaLoader& loader = station->Ext<UcaLoader>(std::move(hooks));
    // A simulator station's UCA folder is where tools copy the DLLs for it;
    // it exists while the simulator does.
    char top[260];
    if (c.simulator &&
        VRLTestGetMQTestTopPathA(c.project.c_str(), c.name.c_str(), top, sizeof top) == 0) {
      std::error_code ec;
      std::filesystem::create_directories(std::string(top) + "/WexSim/Uca", ec);
    }
    // Only a warning: the station still loads, but starts with an empty list and saves nothing.
    if (!dir.empty() && !loader.PersistTo(dir + "/" + kLoadedListFile)) {
      sim.Log(LogLevel::kWarn, Format("%s/%s: cannot read %s/%s", c.project.c_str(), c.name.c_str(),
                                      dir.c_str(), kLoadedListFile));
    }
  }
  // One handler serves both codes. OnMessage checks the code against the bus again, so a
  // control-bus code that arrives on the simulator device gets no reply.
  BusHandler handler = [](const BusRequest& req, std::vector<BusReply>* replies) {
    UcaLoader* loader = req.station.FindExt<UcaLoader>();
    if (loader == nullptr) return;
    const LoadBus which =
        std::strcmp(req.device, "/dev/zq00") == 0 ? LoadBus::kSim : LoadBus::kReal;
    // Compared with the list afterwards, so that only a real change is logged; a refused area or a
    // reload of the same names logs nothing.
    const std::vector<std::string> before = loader->Loaded();
    for (const UcaLoader::Reply& r :
         loader->OnMessage(which, req.message.data(), req.message.size())) {
      // Only the answer of a stopped station is a bare header, so its size identifies it.
      if (r.size == bus::kHeaderSize) {
        req.log(LogLevel::kInfo,
                Format("bus %s %s: online load request from %s not taken: the station program "
                       "is not running",
                       req.device, req.station.config().name.c_str(),
                       DescribeBusAddress(req.source).c_str()));
      }
      replies->push_back(
          BusReply{Bytes(r.message.begin(), r.message.begin() + r.size), 1, r.to_listeners});
    }
    const std::vector<std::string> after = loader->Loaded();
    if (after != before) {
      const StationConfig& c = req.station.config();
      req.log(LogLevel::kInfo, Format("%s/%s: loaded UCAs (%s): %s", c.project.c_str(),
                                      c.name.c_str(), req.device, Joined(after).c_str()));
    }
  };
  bus.dispatcher().Register(online::kRealRequestCode, handler);
  bus.dispatcher().Register(online::kSimRequestCode, handler);
}

// Reads the file itself and needs no loader, so it works when no simulator is running. An absent
// or empty list shows as "(none)".
std::vector<std::string> LoadedListing(const std::string& station_dir) {
  return {Format("  %-8s  %s", "loaded",
                 Joined(UcaLoader::ReadLoadedFile(station_dir + "/" + kLoadedListFile)).c_str())};
}

}  // namespace vrl::sim
