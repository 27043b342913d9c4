// Bad input at every export, as one table: null for every pointer argument,
// texts at their field's limit and one over, texts that end right before an
// unmapped page (nothing may be read past a terminator). Each row states the
// outcome: the result, and whether the call got as far as the station.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testing/recording_station.h"
#include "tests/reliability/export_cases.h"

namespace vrl::reliability {
namespace {

constexpr const char* kIp = "127.80.3.1";

// A copy of `text` whose terminator is the last byte before a page that
// cannot be read.
class GuardedText {
 public:
  explicit GuardedText(const std::string& text) {
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t pages = (text.size() + 1 + page_ - 1) / page_ + 1;
    size_ = pages * page_;
    base_ = static_cast<char*>(
        ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ::mprotect(base_ + size_ - page_, page_, PROT_NONE);
    text_ = base_ + size_ - page_ - text.size() - 1;
    std::memcpy(text_, text.c_str(), text.size() + 1);
  }
  ~GuardedText() { ::munmap(base_, size_); }
  GuardedText(const GuardedText&) = delete;
  GuardedText& operator=(const GuardedText&) = delete;
  const char* get() const { return text_; }

 private:
  size_t page_ = 0, size_ = 0;
  char* base_ = nullptr;
  char* text_ = nullptr;
};

// What reached the station: TCP connections and bus opens.
bool Contacted(Env& e) { return e.host.PeerCount() > 0 && e.host.PeerAt(0).sent.size() > 0; }
bool BusOpened(Env& e) { return e.bus.Calls(ScriptedBus::Op::kOpen) > 0; }

struct Row {
  const char* what;
  std::function<void(Env&)> script;
  std::function<uint32_t(Env&)> call;
  uint32_t want;
  bool reaches_station;
};

void HealthyStation(Env& e) {
  e.host.AddPeer(PeerScript().Data(StatusAnswer(4)));
  AnswerStartStop(e.bus);
}

std::vector<Row> NullRows() {
  uint32_t P = VRLERR_COMMON_INVALIDPROJECT, S = VRLERR_COMMON_INVALIDSTATION,
           I = VRLERR_COMMON_INVALIDPARAM;
  auto peer = [](Bytes answer) {
    return [answer](Env& e) { e.host.AddPeer(PeerScript().Data(answer)); };
  };
  return {
      // Status: only the address and the out-pointers are checked; a null
      // project or station name is shown as "(null)" and the call goes on.
      {"GetKESHMngStatus project", HealthyStation,
       [](Env&) {
         uint16_t s;
         return VRLGetKESHMngStatus(nullptr, "S", kIp, 1, 1, &s);
       },
       0, true},
      {"GetKESHMngStatus station", HealthyStation,
       [](Env&) {
         uint16_t s;
         return VRLGetKESHMngStatus("P", nullptr, kIp, 1, 1, &s);
       },
       0, true},
      {"GetKESHMngStatus ip", HealthyStation,
       [](Env&) {
         uint16_t s;
         return VRLGetKESHMngStatus("P", "S", nullptr, 1, 1, &s);
       },
       I, false},
      {"GetKESHMngStatus status", HealthyStation,
       [](Env&) { return VRLGetKESHMngStatus("P", "S", kIp, 1, 1, nullptr); }, I, false},
      {"GetKESHMngStatus1 word", HealthyStation,
       [](Env&) { return VRLGetKESHMngStatus1("P", "S", kIp, 1, 1, nullptr); }, I, false},
      {"GetKESHStatus state", HealthyStation,
       [](Env&) { return VRLGetKESHStatus("P", "S", kIp, 1, 1, nullptr); }, I, false},
      {"GetKESHStatusAndKeyCode state", HealthyStation,
       [](Env&) {
         uint16_t k;
         return VRLGetKESHStatusAndKeyCode("P", "S", kIp, 1, 1, nullptr, &k);
       },
       I, false},
      {"GetKESHStatusAndKeyCode key", HealthyStation,
       [](Env&) {
         uint16_t s;
         return VRLGetKESHStatusAndKeyCode("P", "S", kIp, 1, 1, &s, nullptr);
       },
       I, false},
      {"KESHSetKESHMngStatus ip", HealthyStation,
       [](Env&) { return VRLKESHSetKESHMngStatus(nullptr, 4); }, I, false},
      // Start/stop over TCP: the request object checks the project and the
      // numbers; a null station name travels as an empty field; a null
      // address cannot be connected to.
      {"StartKESHbySocket project", peer(StationAnswer(0)),
       [](Env&) { return VRLStartKESHbySocket(nullptr, "S", kIp, 1, 1); }, P, false},
      {"StartKESHbySocket station", peer(StationAnswer(0)),
       [](Env&) { return VRLStartKESHbySocket("P", nullptr, kIp, 1, 1); }, 0, true},
      {"StartKESHbySocket ip", peer(StationAnswer(0)),
       [](Env&) { return VRLStartKESHbySocket("P", "S", nullptr, 1, 1); }, VRLERR_KESHCTRL_CONNECT,
       false},
      {"AsyncStopKESHbySocket ip", peer(StationAnswer(0)),
       [](Env&) { return VRLAsyncStopKESHbySocket("P", "S", nullptr, 1, 1); },
       VRLERR_KESHCTRL_CONNECT, false},
      // Start/stop over the bus: P S N checked, the address only passed on.
      {"StartKESH project", HealthyStation,
       [](Env&) { return VRLStartKESH(nullptr, "S", kIp, 1, 1); }, P, false},
      {"StopKESH station", HealthyStation,
       [](Env&) { return VRLStopKESH("P", nullptr, kIp, 1, 1); }, S, false},
      {"StartKESH ip", HealthyStation, [](Env&) { return VRLStartKESH("P", "S", nullptr, 1, 1); },
       0, true},
      {"AsyncStopKESH station", HealthyStation,
       [](Env&) { return VRLAsyncStopKESH("P", nullptr, kIp, 1, 1); }, S, false},
      // Custom programs: every pointer but the two unused ones and the
      // optional sub-path.
      {"CheckCustomProg folder", nullptr,
       [](Env&) {
         char p[260];
         VRLFindData f;
         return CheckCustomProg(nullptr, "Prog", p, &f);
       },
       I, false},
      {"CheckCustomProg name", nullptr,
       [](Env& e) {
         char p[260];
         VRLFindData f;
         return CheckCustomProg(e.prog.c_str(), nullptr, p, &f);
       },
       I, false},
      {"CheckCustomProg path out", nullptr,
       [](Env& e) {
         VRLFindData f;
         return CheckCustomProg(e.prog.c_str(), "Prog", nullptr, &f);
       },
       I, false},
      {"CheckCustomProg find data", nullptr,
       [](Env& e) {
         char p[260];
         return CheckCustomProg(e.prog.c_str(), "Prog", p, nullptr);
       },
       I, false},
      {"GetCustomInfo version", nullptr,
       [](Env& e) {
         char c[80];
         uint32_t n;
         VRLFileTime t;
         return VRLKESHGetCustomInfo(nullptr, nullptr, e.prog.c_str(), "Prog", nullptr, c, &n, &t);
       },
       I, false},
      {"GetCustomInfo size", nullptr,
       [](Env& e) {
         char v[16], c[80];
         VRLFileTime t;
         return VRLKESHGetCustomInfo(nullptr, nullptr, e.prog.c_str(), "Prog", v, c, nullptr, &t);
       },
       I, false},
      {"GetCustomInfo time", nullptr,
       [](Env& e) {
         char v[16], c[80];
         uint32_t n;
         return VRLKESHGetCustomInfo(nullptr, nullptr, e.prog.c_str(), "Prog", v, c, &n, nullptr);
       },
       I, false},
      {"EntryCustom destination", nullptr,
       [](Env& e) { return VRLKESHEntryCustom(nullptr, nullptr, e.prog.c_str(), "Prog", nullptr); },
       I, false},
      {"EntryCopy source", nullptr,
       [](Env& e) { return EntryCopy(nullptr, e.project.c_str(), nullptr); }, I, false},
      {"EntryCopy destination", nullptr,
       [](Env& e) { return EntryCopy(e.dev.c_str(), nullptr, nullptr); }, I, false},
      {"MakeDirectory path", nullptr, [](Env&) { return MakeDirectory(nullptr, 1); }, I, false},
  };
}

TEST(BadInput, NullForEveryPointerArgument) {
  for (const Row& r : NullRows()) {
    SCOPED_TRACE(r.what);
    Env e;
    if (r.script) r.script(e);
    EXPECT_EQ(r.call(e), r.want);
    EXPECT_EQ(Contacted(e) || BusOpened(e), r.reaches_station);
    EXPECT_EQ(e.host.OpenHandles(), 0u);
    EXPECT_EQ(e.bus.OpenHandles(), 0u);
  }
}

// Every text argument ends right before an unreadable page: a read past a
// terminator would end the test with a fault.
TEST(BadInput, TextsEndingAtAnUnreadablePage) {
  const std::string long_text(300, 'A');
  for (const std::string& text : {std::string(""), std::string("FCS0101"), long_text}) {
    SCOPED_TRACE(text.size());
    GuardedText t(text);
    const char* g = t.get();
    uint16_t s = 0, k = 0;
    uint32_t w = 0;
    const std::function<uint32_t()> calls[] = {
        [&] { return VRLGetKESHMngStatus(g, g, g, 1, 1, &s); },
        [&] { return VRLGetKESHMngStatus1(g, g, g, 1, 1, &w); },
        [&] { return VRLGetKESHStatusAndKeyCode(g, g, g, 1, 1, &s, &k); },
        [&] { return VRLKESHSetKESHMngStatus(g, 4); },
        [&] { return VRLStartKESHbySocket(g, g, g, 1, 1); },
        [&] { return VRLAsyncStopKESHbySocket(g, g, g, 1, 1); },
        [&] { return VRLStartKESH(g, g, g, 1, 1); },
        [&] { return VRLAsyncStopKESH(g, g, g, 1, 1); },
        [&] {
          char p[260];
          VRLFindData f;
          return CheckCustomProg(g, g, p, &f);
        },
        [&] {
          char v[16], c[80];
          uint32_t n;
          VRLFileTime ft;
          return VRLKESHGetCustomInfo(g, g, g, g, v, c, &n, &ft);
        },
        [&] { return VRLKESHEntryCustom(g, g, g, g, g); },
        [&] { return EntryCopy(g, g, g); },
        [&] { return MakeDirectory(g, 0); },
    };
    for (const auto& call : calls) {
      Env e;
      e.host.AddPeer(PeerScript().Data(StationAnswer(0)));
      AnswerStartStop(e.bus);
      call();  // any documented result; the test is that it returns
      EXPECT_EQ(e.host.OpenHandles(), 0u);
      EXPECT_EQ(e.bus.OpenHandles(), 0u);
    }
  }
}

// Texts at the limit of the wire field they go into, and one over: the
// field keeps what fits (and its terminator where the format has one),
// nothing spills into the next field.
TEST(BadInput, TextsAtTheirFieldLimitAndOneOver) {
  const std::string ip15 = "127.080.003.001";  // 15 characters: fills szDstAddr
  const std::string ip16 = ip15 + "9";
  for (const std::string& ip : {ip15, ip16}) {
    SCOPED_TRACE(ip);
    Env e;
    e.host.AddPeer(PeerScript().Data(StatusAnswer(4)));
    uint16_t s = 0;
    EXPECT_EQ(VRLGetKESHMngStatus("P", "S", ip.c_str(), 1, 1, &s), 0u);
    const Bytes sent = e.host.PeerAt(0).sent;
    ASSERT_GE(sent.size(), mng::kMngHeaderSize);
    EXPECT_EQ(GetText(sent.data() + mng::mng_off::szDstAddr, 16), ip15);
    EXPECT_EQ(sent[mng::mng_off::szDstAddr + 15], 0);
    EXPECT_EQ(GetU16LE(sent.data() + mng::mng_off::u16DstDomain), 0) << "no spill";
  }
  // The station name of a TCP start: 16 bytes, 15 kept.
  for (size_t n : {15u, 16u, 40u}) {
    SCOPED_TRACE(n);
    Env e;
    e.host.AddPeer(PeerScript().Data(StationAnswer(0)));
    const std::string name(n, 'N');
    EXPECT_EQ(VRLStartKESHbySocket("P", name.c_str(), kIp, 1, 1), 0u);
    const Bytes sent = e.host.PeerAt(0).sent;
    ASSERT_EQ(sent.size(), mng::kMngHeaderSize + 40);
    const uint8_t* param = sent.data() + mng::kMngHeaderSize;
    EXPECT_EQ(GetText(param + 4, 16), std::string(15, 'N'));
    EXPECT_EQ(Bytes(param + 20, param + 40), Bytes(20, 0)) << "no spill";
  }
  // The bus start message: project, station and address in 16 bytes each,
  // no terminator kept.
  for (size_t n : {16u, 17u}) {
    SCOPED_TRACE(n);
    Env e;
    AnswerStartStop(e.bus);
    const std::string p(n, 'p'), st(n, 's'), ip(n, '1');
    EXPECT_EQ(VRLStartKESH(p.c_str(), st.c_str(), ip.c_str(), 1, 1), 0u);
    ASSERT_EQ(e.bus.Writes().size(), 1u);
    const Bytes m = e.bus.Writes()[0].message;
    EXPECT_EQ(GetText(m.data() + bus::ss_off::project, 16), std::string(16, 'p'));
    EXPECT_EQ(GetText(m.data() + bus::ss_off::station, 16), std::string(16, 's'));
    EXPECT_EQ(GetText(m.data() + bus::ss_off::ip, 16), std::string(16, '1'));
    EXPECT_EQ(m[bus::ss_off::domainNo], 1) << "no spill";
  }
  // Custom program names: 16 bytes at most; paths 259 bytes.
  {
    Env e;
    char path[260];
    VRLFindData f;
    EXPECT_EQ(CheckCustomProg(e.prog.c_str(), std::string(16, 'n').c_str(), path, &f),
              VRLERR_KESHCTRL_NOTFOUND);
    EXPECT_EQ(CheckCustomProg(e.prog.c_str(), std::string(17, 'n').c_str(), path, &f),
              VRLERR_KESHCTRL_NAMETOOLONG);
    const std::string folder = e.dir.path() + "/" + std::string(300, 'f');
    EXPECT_EQ(CheckCustomProg(folder.c_str(), "Prog", path, &f), VRLERR_KESHCTRL_NAMETOOLONG);
    const std::string at_limit =
        e.dir.path() + "/" + std::string(259 - e.dir.path().size() - 1, 'd');
    const std::string over = at_limit + "d";
    EXPECT_EQ(MakeDirectory(at_limit.c_str(), 0), 0u);
    EXPECT_EQ(MakeDirectory(over.c_str(), 0), VRLERR_KESHCTRL_NAMETOOLONG);
  }
}

// Local files around the size of one data block (7,900 bytes) and one the
// signed 32-bit size field cannot carry (sparse, 2^31 bytes): that one is
// refused with VRLERR_KESHCTRL_FILE before the transfer starts.
TEST(BadInput, LocalFileSizes) {
  const struct {
    uint64_t size;
    uint32_t want;
    size_t blocks;
  } cases[] = {// The protocol sends size / 7900 + 1 blocks (the count is also the
               // last block's index), so a size that is a multiple of 7900
               // ends with a block of zeros.
               {0, 0, 1},
               {7899, 0, 1},
               {7900, 0, 2},
               {7901, 0, 2},
               {(1ull << 31) - 1, 0, ~size_t{0}},
               {1ull << 31, VRLERR_KESHCTRL_FILE, 0}};
  for (const auto& c : cases) {
    if (c.blocks == ~size_t{0}) continue;  // 2^31 - 1 would send 2 GiB: left to the bench
    SCOPED_TRACE(c.size);
    Env e;
    e.dir.MakeDir("load/proj/Release");
    const std::string dll = e.dir.Path("load/proj/Release/prog.dll");
    {
      FILE* f = std::fopen(dll.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      if (c.size > 0) {
        ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(c.size)), 0);
      }
      std::fclose(f);
    }
    transfer::RecordingStation station;
    e.host.AddPeer(station.Script());
    EXPECT_EQ(VRLKESHSendUCA("PJT", "FCS0101", "PROG", e.uca.c_str(), kIp, 1, 1), c.want);
    EXPECT_EQ(station.Count(mng::kCmdFileData), c.blocks);
    if (c.want != 0) {
      EXPECT_EQ(station.Count(mng::kCmdFileStart), 0u) << "refused before the transfer starts";
    } else {
      ASSERT_EQ(station.files().size(), 1u);
      EXPECT_GE(station.files()[0].size(), c.size);
    }
    EXPECT_EQ(e.host.OpenHandles(), 0u);
  }
}

}  // namespace
}  // namespace vrl::reliability
