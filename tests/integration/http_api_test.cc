// keshsim --http against the real shared library: each change made through
// the control API is what the library's next call meets; the journal, the
// event stream and the metrics show the library's requests; every bad request
// gets its status and a JSON error, and the stations answer throughout.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <atomic>
#include <algorithm>
#include <chrono>

#include "VRLKESHCtrl.h"
#include "tests/integration/info_bus_dir.h"
#include "tests/integration/sim_process.h"

namespace vrl::testing {
namespace {

using nlohmann::json;

// Station FCS0101 alone has memory, and its numbers (reads 10, error 0xE5F7) are what
// PlantAndStation reads back. The first two stations name no project and are addressed as PJT; the
// third sits in ABC, so that a search by bare name has another project to find. The 127.61.0.
// prefix is a placeholder that PlantText() replaces.
const char* kPlant = R"(
[[station]]
name = "FCS0101"
domain = 1
number = 1
ip = "127.61.0.1"
[station.memory]
[[station.memory.item]]
tag = "FIC100"
item = "PV"
block = "BDSET-1L"
reads = 10
writes = 20
[[station.memory.program]]
name = "UCAPRG01"
[[station.memory.program.log]]
func = 0x500D
error = 0xE5F7
kind = 1
reason = 5
count = 2
time = 1700000000

[[station]]
name = "FCS0102"
domain = 1
number = 2
ip = "127.61.0.2"

[[station]]
project = "ABC"
name = "FCS0103"
domain = 1
number = 3
ip = "127.61.0.3"
)";

// Each test (a ctest of its own, run in parallel) takes its own addresses.
std::string Net() {
  // The third octet for each fixture test. A new test needs an entry with a number of its own:
  // without one it gets 9, and two such tests would collide when run in parallel. 8 and 12 are
  // taken by the tests at the end that use no fixture.
  static const std::map<std::string, int> kOctet = {{"PlantAndStation", 1},
                                                    {"ChangesAreWhatTheLibraryMeets", 2},
                                                    {"JournalEventsAndMetrics", 3},
                                                    {"BadRequestsGetAStatusAndAJsonError", 4},
                                                    {"TokenCookieAndConnectionBound", 5},
                                                    {"TricklersAndFloodsStallNothing", 6},
                                                    {"StreamsEndWhenTheirClientsGo", 7},
                                                    {"JournalReadsInBoundedMemory", 10},
                                                    {"UnauthorisedIsAnsweredAndClosed", 11}};
  // GoogleTest gives a test info only while a test runs, so Net() must not be called from a static
  // initialiser.
  auto it = kOctet.find(::testing::UnitTest::GetInstance()->current_test_info()->name());
  return "127.61." + std::to_string(it == kOctet.end() ? 9 : it->second) + ".";
}
// The plant text with its stations moved to the running test's own addresses.
std::string PlantText() {
  std::string p = kPlant;
  // Searches from the start after each replacement, so it ends only because Net() does not give
  // back "127.61.0." itself: an octet of 0 in the table would loop for ever. The 9 is the length
  // of that prefix.
  for (size_t at; (at = p.find("127.61.0.")) != std::string::npos;) p.replace(at, 9, Net());
  return p;
}

// What Raw() could make of an answer. A status of 0 means that there was none to parse: the
// connect failed, or no complete HTTP/1.1 head arrived.
struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
  // Stays false when Raw() stopped because the server went quiet, which is how a test tells a kept
  // connection from a closed one.
  bool closed = false;  // the server closed the connection after the answer
  // Parses without exceptions: a body that is not JSON gives a discarded value, for which
  // contains() is false, so the check fails instead of the test aborting.
  json Json() const { return json::parse(body, nullptr, false); }
  // A plain, case-sensitive search of the whole head, status line included. The head is stored
  // without its final blank line, so the last header has no "\r\n" after it to match.
  bool Has(const std::string& header) const { return headers.find(header) != std::string::npos; }
};

// A chunked body, decoded.
std::string Dechunk(const std::string& in) {
  // For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the 5 bytes at 3 are taken, and the
  // next size line is looked for at 1 + 2 + 5 + 2 = 10, where the 0 ends the body.
  std::string out;
  for (size_t at = 0; at < in.size();) {
    const size_t eol = in.find("\r\n", at);
    // An event stream is cut off when Raw() stops listening, so the input may end without the
    // closing 0 chunk; what was decoded up to there is kept.
    if (eol == std::string::npos) break;
    const size_t n = std::stoul(in.substr(at, eol - at), nullptr, 16);
    if (n == 0) break;
    // substr() stops at the end of the input, so a chunk cut short gives the bytes that came; the
    // next position then lies past the end and the loop finishes.
    out += in.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
  return out;
}

// Returns a connected, blocking socket that the caller must close, or -1 with nothing left open.
int Connect(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a connection of its own, read to the end (or until the
// server is quiet for wait_ms).
Reply Raw(uint16_t port, const std::string& request, int wait_ms = 5000) {
  Reply r;
  // Goes to host 9 of the test's own net, the address that SetUp() passes to --http, so Raw() is
  // of use only in the fixture's tests.
  int fd = Connect(Net() + "9", port);
  if (fd < 0) return r;
  for (size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    // A server that refuses early may close before it has taken the whole request. That ends the
    // sending but not the call, since the answer may be waiting to be read. MSG_NOSIGNAL makes the
    // closed connection an error here instead of a SIGPIPE that would kill the test.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string all;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The time-out starts again with each piece received, so it bounds a silence and not the whole
    // call: a stream that sends something more often than wait_ms keeps this loop going.
    if (::poll(&p, 1, wait_ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly end (0) and a reset (-1) both count as closed by the server.
    if (n <= 0) {
      r.closed = true;
      break;
    }
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t end = all.find("\r\n\r\n");
  // rfind() with position 0 is a test for the prefix. Without it, or without the blank line after
  // the head, the reply keeps status 0 and empty texts; closed is still set as found.
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at 9.
  r.status = std::stoi(all.substr(9, 3));
  r.headers = all.substr(0, end);
  r.body = all.substr(end + 4);
  if (r.Has("Transfer-Encoding: chunked")) r.body = Dechunk(r.body);
  return r;
}

// Resident memory of a process as Linux reports it, in KiB; 0 when the line cannot be read, as
// after the process has ended.
size_t RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // After the 6 characters of "VmRSS:", stoul() skips the blanks and stops at the unit behind
    // the number.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Gives each test a keshsim process of its own, with a data folder, addresses, web port and token
// that no other test shares. The tests change the plant over HTTP with Get(), Send() or Raw() and
// call the library in this process, so the two sides meet only in the simulator.
class HttpApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/http-api-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The folder must be known and the environment set before Start(), because the simulator takes
    // its environment from this process.
    dir_ = tmpl;
    ::setenv("VRL_LOG_DIR", dir_.c_str(), 1);
    ::setenv("KESHSIM_DATA_DIR", (dir_ + "/data").c_str(), 1);
    std::string error;
    ip_ = Net() + "1";
    ip2_ = Net() + "2";
    ip3_ = Net() + "3";
    http_ip_ = Net() + "9";
    // Port 0 lets the system choose a free port; the one it chose is read from the printed address
    // below.
    std::vector<std::string> args = {"--http", http_ip_ + ":0", "--http-token-file",
                                     dir_ + "/token"};
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The bound is set for this test alone, which then fills it with 32 connections.
    if (name == "TokenCookieAndConnectionBound") {
      args.insert(args.end(), {"--http-max-connections", "32"});
    }
    ASSERT_TRUE(sim_.Start(PlantText(), args, &error)) << error;
    std::smatch m;
    // Kept in a variable because the match results point into the searched string, which must live
    // as long as m is used.
    const std::string out = sim_.Stdout();
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex(R"(web http://([0-9.]+):(\d+)/\?token=([0-9a-f]+))")))
        << out;
    EXPECT_EQ(m[1].str(), http_ip_);
    port_ = static_cast<uint16_t>(std::stoi(m[2]));
    token_ = m[3];
  }
  void TearDown() override {
    // The simulator is stopped before its folder is removed, so that it is no longer writing
    // there.
    sim_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Host() const { return http_ip_ + ":" + std::to_string(port_); }
  // An authorised GET. Anything in extra must be whole header lines, each with its "\r\n".
  // "Connection: close" makes the server end the connection, so Raw() returns at once instead of
  // waiting out its 5 seconds of silence.
  Reply Get(const std::string& path, const std::string& extra = "") {
    return Raw(port_, "GET " + path + " HTTP/1.1\r\nHost: " + Host() +
                          "\r\nAuthorization: Bearer " + token_ + "\r\n" + extra +
                          "Connection: close\r\n\r\n");
  }
  // An authorised request with a body, its Content-Length worked out from the body. Requests that
  // need a wrong length, type or token are written by hand and given to Raw().
  Reply Send(const std::string& method, const std::string& path, const std::string& body,
             const std::string& type = "application/json", const std::string& extra = "") {
    return Raw(port_, method + " " + path + " HTTP/1.1\r\nHost: " + Host() +
                          "\r\nAuthorization: Bearer " + token_ + "\r\nContent-Type: " + type +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                          "Connection: close\r\n\r\n" + body);
  }

  // Declared before sim_, so it is constructed earlier and destroyed later than the simulator.
  TestBusDir bus_dir_;
  SimProcess sim_;
  std::string dir_;
  uint16_t port_ = 0;
  std::string token_;
  std::string ip_, ip2_, ip3_, http_ip_;
};

const std::string kStation = "/api/stations/PJT/FCS0101";

TEST_F(HttpApiTest, PlantAndStation) {
  Reply r = Get("/api/plant");
  ASSERT_EQ(r.status, 200) << r.body;
  json plant = r.Json();
  ASSERT_EQ(plant["stations"].size(), 3u);
  EXPECT_EQ(plant["totals"]["stations"], 3);
  EXPECT_EQ(plant["totals"]["running"], 3);
  EXPECT_EQ(plant["mng_statuses"].size(), 10u);
  EXPECT_EQ(plant["mng_statuses"][2]["name"], "sleep");
  // A reference into plant, which must stay alive and unchanged while s is read.
  const json& s = plant["stations"][0];
  EXPECT_EQ(s["id"], "PJT/FCS0101");
  EXPECT_EQ(s["ip"], ip_.c_str());
  EXPECT_EQ(s["domain"], 1);
  EXPECT_EQ(s["number"], 1);
  // The plant text sets no status, so 4 is what a station starts with; later tests rely on it to
  // show that a station was left alone.
  EXPECT_EQ(s["mng_status"], 4);
  EXPECT_EQ(s["mng_status_name"], "monitoring");
  EXPECT_EQ(s["running"], true);
  EXPECT_TRUE(s["faults"].empty());
  EXPECT_EQ(s["channels"][0], "tcp " + ip_ + ":20184");
  EXPECT_FALSE(plant["fault_names"].empty());

  // The library's requests show in the station's counters and journal.
  uint16_t status = 0;
  // Exactly one library request is made, so the counter and the journal must both show 1. The HTTP
  // reads around it must not be counted.
  ASSERT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip_.c_str(), 1, 1, &status), 0u);
  r = Get(kStation);
  ASSERT_EQ(r.status, 200) << r.body;
  json d = r.Json();
  ASSERT_FALSE(d["counters"].empty()) << d.dump();
  EXPECT_EQ(d["counters"][0]["command"], "0x100");
  EXPECT_EQ(d["counters"][0]["requests"], 1);
  ASSERT_EQ(d["journal_tail"].size(), 1u);
  EXPECT_EQ(d["journal_tail"][0]["answer"]["return"], "0x0");
  // From here on the values come from the plant text: 10 reads, and the one log entry with its
  // error code.
  EXPECT_EQ(d["memory"]["items"][0]["reads"], 10);
  const json& log = d["memory"]["programs"][0]["log"][0];
  EXPECT_EQ(log["error"], "0xE5F7");
  // The API adds a readable name and detail to the numeric func and error; get<std::string>()
  // throws if the name is missing or not text.
  EXPECT_NE(log["func_name"].get<std::string>().find("UcaMeasTrk"), std::string::npos) << log;
  EXPECT_FALSE(log["detail"].get<std::string>().empty());
  EXPECT_TRUE(d["stores"].contains("uca"));
  EXPECT_TRUE(d["loaded_ucas"].is_array());
}

// Works in pairs: a change over HTTP, then a library call that must meet it. The order matters, as
// the steps share one station and the later ones expect the faults to be cleared again.
TEST_F(HttpApiTest, ChangesAreWhatTheLibraryMeets) {
  // Management status and key code.
  Reply r = Send("PUT", kStation + "/status", R"({"mng_status": 7, "key_code": 3})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["mng_status_name"], "offline load");
  uint16_t status = 0, key = 0;
  ASSERT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip_.c_str(), 1, 1, &status), 0u);
  EXPECT_EQ(status, 7);
  ASSERT_EQ(VRLGetKESHStatusAndKeyCode("PJT", "FCS0101", ip_.c_str(), 1, 1, &status, &key), 0u);
  EXPECT_EQ(key, 3);

  // Run state: a stopped station refuses a stop, and takes a start.
  ASSERT_EQ(Send("PUT", kStation + "/run", R"({"running": false})").status, 200);
  // The HTTP change has already stopped the station, so this stop is refused and the start after
  // it succeeds. The run state is then read over HTTP, which shows that a change by the library is
  // seen there too.
  EXPECT_NE(VRLStopKESHbySocket("PJT", "FCS0101", ip_.c_str(), 1, 1), 0u);
  EXPECT_EQ(VRLStartKESHbySocket("PJT", "FCS0101", ip_.c_str(), 1, 1), 0u);
  EXPECT_EQ(Get(kStation).Json()["running"], true);

  // Faults: add, remove one, replace, clear.
  r = Send("POST", kStation + "/faults", R"({"fault": "return-failure"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["faults"], json::array({"return-failure"}));
  // With the fault set the call must fail with this very code; once the fault is deleted by name,
  // the same call succeeds again.
  EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip_.c_str(), 1, 1, &status),
            VRLERR_KESHCTRL_INVALIDANSWER);
  ASSERT_EQ(Send("DELETE", kStation + "/faults/return-failure", "{}").status, 200);
  EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip_.c_str(), 1, 1, &status), 0u);
  // PUT replaces the whole list, where POST added one fault to it. A fault may carry a value, as
  // in set-result=5, and comes back in the same spelling.
  r = Send("PUT", kStation + "/faults", R"({"faults": ["bad-mark", "set-result=5"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["faults"], json::array({"bad-mark", "set-result=5"}));
  EXPECT_NE(VRLGetKESHMngStatus("PJT", "FCS0101", ip_.c_str(), 1, 1, &status), 0u);
  // DELETE without a name clears the whole list, both faults at once.
  ASSERT_EQ(Send("DELETE", kStation + "/faults", "{}").status, 200);
  EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip_.c_str(), 1, 1, &status), 0u);
  // The other station was never touched.
  EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0102", ip2_.c_str(), 1, 2, &status), 0u);
  // Still the starting value, although the first station was set to 7 above.
  EXPECT_EQ(status, 4);

  // Station memory counters, read back over the bus.
  r = Send("PUT", kStation + "/memory/items/0",
           R"({"reads": 777, "writes": 55, "read_errors": 4, "write_errors": 6})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["reads"], 777);
  int32_t count = 0;
  // The three calls go together: open, get a row, close.
  ASSERT_EQ(VRLOpenKeshInf(0, 0x0101, &count), 0u);
  char** row = nullptr;
  ASSERT_EQ(VRLGetKeshInf(&row), 0u);
  // The row has reads, read errors, writes, write errors, in another order than the request above.
  // The four numbers differ, so a swapped column would show: 777, 4, 55, 6.
  EXPECT_STREQ(row[2], "777");
  EXPECT_STREQ(row[3], "4");
  EXPECT_STREQ(row[4], "55");
  EXPECT_STREQ(row[5], "6");
  EXPECT_EQ(VRLCloseKeshInf(), 0u);
}

// The counts and positions below depend on the exact requests made: 0x100 to FCS0101, 0x101 to
// FCS0102 and later 0x100 to ABC/FCS0103. An added library call would shift them.
TEST_F(HttpApiTest, JournalEventsAndMetrics) {
  uint16_t status = 0;
  ASSERT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip_.c_str(), 1, 1, &status), 0u);
  ASSERT_EQ(VRLKESHSetKESHMngStatus(ip2_.c_str(), 8), 0u);

  json all = Get("/api/journal").Json()["entries"];
  ASSERT_EQ(all.size(), 2u) << all.dump();
  // Entries come oldest first.
  EXPECT_EQ(all[0]["command"], "0x100");
  EXPECT_EQ(all[1]["command"], "0x101");
  EXPECT_EQ(all[1]["station"], "PJT/FCS0102");
  json one = Get("/api/journal?station=PJT/FCS0102").Json()["entries"];
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["seq"], all[1]["seq"]);
  const std::string since = std::to_string(all[0]["seq"].get<uint64_t>());
  // "since" leaves out the entry it names: of two entries, asking since the first gives one.
  EXPECT_EQ(Get("/api/journal?since=" + since).Json()["entries"].size(), 1u);

  // A bare name finds the station in whichever project holds it (keshctl -s's rule).
  ASSERT_EQ(VRLGetKESHMngStatus("ABC", "FCS0103", ip3_.c_str(), 1, 3, &status), 0u);
  json abc = Get("/api/journal?station=FCS0103").Json();
  ASSERT_EQ(abc["entries"].size(), 1u) << abc.dump();
  EXPECT_EQ(abc["entries"][0]["station"], "ABC/FCS0103");
  // A null cursor means that there is no older page.
  EXPECT_TRUE(abc["next"].is_null());
  EXPECT_EQ(Get("/api/journal?station=NOSUCH").status, 404);
  // Paged from the newest, older pages by the cursor.
  json page = Get("/api/journal?limit=2").Json();
  ASSERT_EQ(page["entries"].size(), 2u);
  // Of the three entries the newest two are on this page, still oldest first, so it starts with
  // the 0x101. The cursor then leads to the one that is left, the first 0x100.
  EXPECT_EQ(page["entries"][0]["command"], "0x101");
  json older = Get("/api/journal?limit=2&before=" + page["next"].dump()).Json();
  ASSERT_EQ(older["entries"].size(), 1u);
  EXPECT_EQ(older["entries"][0]["command"], "0x100");
  EXPECT_TRUE(older["next"].is_null());

  // The stream from the start: the frames, decoded, then the status change
  // (which the watcher notices within 100 ms).
  Reply r;
  // Starts from id 0 on a new connection at each call, so an event missed by one try is in the
  // next. The server leaves a stream open; Raw() returns after 500 ms of silence, which is why the
  // wait is shorter than usual.
  auto stream_from_start = [&] {
    return Raw(port_,
               "GET /api/events?since=0 HTTP/1.1\r\nHost: " + Host() +
                   "\r\nAuthorization: Bearer " + token_ + "\r\n\r\n",
               500);
  };
  // Waits for the station event because it is noticed later than the frames; once it is there, r
  // holds the frames too.
  ASSERT_TRUE(WaitFor([&] {
    r = stream_from_start();
    return r.body.find("event: station") != std::string::npos;
  }));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("text/event-stream"), std::string::npos);
  EXPECT_NE(r.body.find("event: frame"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"cmd\":\"0x101\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("event: station"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("id: 1\n"), std::string::npos);
  // Resumed by the last id seen: only what came after.
  r = Raw(port_,
          "GET /api/events HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " + token_ +
              "\r\nLast-Event-ID: 2\r\n\r\n",
          500);
  // Last-Event-ID names the last event already seen, so 2 itself must not come again and 3 must be
  // there.
  EXPECT_EQ(r.body.find("id: 2\n"), std::string::npos);
  EXPECT_NE(r.body.find("id: 3\n"), std::string::npos) << r.body;

  r = Get("/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("text/plain; version=0.0.4"), std::string::npos);
  // One, although two 0x100 requests were made: the other went to ABC/FCS0103, which has a label
  // of its own. The "\n" in the text pins the whole number, as " 1" alone would also match 10.
  EXPECT_NE(
      r.body.find(
          "keshsim_requests_total{station=\"PJT/FCS0101\",channel=\"mng\",command=\"0x100\"} 1\n"),
      std::string::npos)
      << r.body;
  // The 8 is the status that the library set at the start of the test.
  EXPECT_NE(r.body.find("keshsim_station_mng_status{station=\"PJT/FCS0102\"} 8\n"),
            std::string::npos);
  // The library's calls have left no connection open.
  EXPECT_NE(r.body.find("keshsim_mng_connections 0\n"), std::string::npos);
  EXPECT_NE(r.body.find("keshsim_stored_bytes{station=\"PJT/FCS0101\",store=\"uca\"} 0\n"),
            std::string::npos);
}

TEST_F(HttpApiTest, BadRequestsGetAStatusAndAJsonError) {
  const std::string host = "Host: " + Host() + "\r\n";
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  const std::string json_type = "Content-Type: application/json\r\n";
  const std::string close = "Connection: close\r\n";
  // Requests are written out in full so that they can be wrong in ways that Send() would not
  // allow. The lengths are counted by hand and must follow a changed body: {"mng_status":70000} is
  // 20 bytes. The last two cases are good requests, which show that a chunked body and a
  // lower-case scheme are not refused as such.
  const struct {
    const char* name;
    std::string request;
    int want;
  } kCases[] = {
      {"unknown station",
       "GET /api/stations/PJT/NOSUCH HTTP/1.1\r\n" + host + auth + close + "\r\n", 404},
      {"unknown path", "GET /api/nothing HTTP/1.1\r\n" + host + auth + close + "\r\n", 404},
      {"malformed body",
       "PUT " + kStation + "/status HTTP/1.1\r\n" + host + auth + json_type + close +
           "Content-Length: 5\r\n\r\n{nope",
       400},
      {"body not an object",
       "PUT " + kStation + "/run HTTP/1.1\r\n" + host + auth + json_type + close +
           "Content-Length: 2\r\n\r\n[]",
       400},
      {"status out of range",
       "PUT " + kStation + "/status HTTP/1.1\r\n" + host + auth + json_type + close +
           "Content-Length: 20\r\n\r\n{\"mng_status\":70000}",
       400},
      {"unknown fault",
       "POST " + kStation + "/faults HTTP/1.1\r\n" + host + auth + json_type + close +
           "Content-Length: 18\r\n\r\n{\"fault\":\"melted\"}",
       400},
      {"no such memory item",
       "PUT " + kStation + "/memory/items/5 HTTP/1.1\r\n" + host + auth + json_type + close +
           "Content-Length: 2\r\n\r\n{}",
       404},
      {"too large",
       "PUT " + kStation + "/status HTTP/1.1\r\n" + host + auth + json_type + close +
           "Content-Length: 100000\r\n\r\n" + std::string(100000, ' '),
       413},
      {"form post",
       "PUT " + kStation + "/run HTTP/1.1\r\n" + host + auth + close +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
           "12\r\n\r\nrunning=true",
       415},
      {"change by GET",
       "GET " + kStation + "/run?running=false HTTP/1.1\r\n" + host + auth + close + "\r\n", 404},
      {"no token", "GET /api/plant HTTP/1.1\r\n" + host + close + "\r\n", 401},
      {"wrong token",
       "GET /api/plant HTTP/1.1\r\n" + host + close + "Authorization: Bearer " +
           std::string(64, '0') + "\r\n\r\n",
       401},
      {"wrong token in the address", "GET /?token=00 HTTP/1.1\r\n" + host + close + "\r\n", 401},
      {"another host name",
       "GET /api/plant HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port_) + "\r\n" +
           auth + close + "\r\n",
       403},
      {"no host", "GET /api/plant HTTP/1.1\r\n" + auth + close + "\r\n", 403},
      {"another origin",
       "PUT " + kStation + "/run HTTP/1.1\r\n" + host + auth + json_type + close +
           "Origin: http://attacker.example\r\nContent-Length: 16\r\n\r\n{\"running\":true}",
       403},
      {"bad event id", "GET /api/events?since=x HTTP/1.1\r\n" + host + auth + close + "\r\n", 400},
      {"negative Content-Length",
       "PUT " + kStation + "/run HTTP/1.1\r\n" + host + auth + json_type + close +
           "Content-Length: -5\r\n\r\n",
       400},
      {"Content-Length not a number",
       "PUT " + kStation + "/run HTTP/1.1\r\n" + host + auth + json_type + close +
           "Content-Length: 1e3\r\n\r\n",
       400},
      {"chunked body past the bound",
       "PUT " + kStation + "/status HTTP/1.1\r\n" + host + auth + json_type + close +
           "Transfer-Encoding: chunked\r\n\r\n" +
           [] {
             std::string chunks;
             // 18 chunks of 0x1000 make 73,728 bytes. No Content-Length announces them, so the
             // bound has to be applied while the body is read.
             for (int i = 0; i < 18; ++i) chunks += "1000\r\n" + std::string(4096, ' ') + "\r\n";
             return chunks + "0\r\n\r\n";
           }(),
       413},
      {"small chunked body",
       "PUT " + kStation + "/status HTTP/1.1\r\n" + host + auth + json_type + close +
           "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"key_code\": 0} \r\n0\r\n\r\n",
       200},
      {"scheme in lower case",
       "GET /api/plant HTTP/1.1\r\n" + host + close + "Authorization: bearer " + token_ +
           "\r\n\r\n",
       200},
  };
  for (const auto& c : kCases) {
    // Names the case in the message of a check that fails below, as the line number is the same
    // for the whole table.
    SCOPED_TRACE(c.name);
    Reply r = Raw(port_, c.request);
    EXPECT_EQ(r.status, c.want) << r.body;
    if (r.status >= 400) {
      // These requests ask for the close themselves, so this shows that the answer was read to its
      // end; closing unasked is tested in UnauthorisedIsAnsweredAndClosed.
      EXPECT_TRUE(r.closed);
      // The server's parser answers a malformed length itself, in its own words.
      if (std::string(c.name) == "negative Content-Length" ||
          std::string(c.name) == "Content-Length not a number") {
        // Also skips the header checks below, since that answer does not come from the API's own
        // code.
        continue;
      }
      EXPECT_TRUE(r.Json().contains("error")) << r.body;
      EXPECT_TRUE(r.Has("application/json"));
    }
    // Every answer of ours, refusals included, carries the security headers.
    for (const char* h : {"Content-Security-Policy: default-src 'self'; img-src 'self' data:; "
                          "frame-ancestors 'none'",
                          "X-Content-Type-Options: nosniff", "X-Frame-Options: DENY",
                          "Referrer-Policy: no-referrer", "Cache-Control: no-store"}) {
      EXPECT_TRUE(r.Has(h)) << h << "\n" << r.headers;
    }
  }
  // None of it changed the station, and it answers as before.
  uint16_t status = 0;
  // The table tried to set the status to 70000 and to stop the station by form and by GET; 4 and
  // running are the starting values.
  EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip_.c_str(), 1, 1, &status), 0u);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(Get(kStation).Json()["running"], true);
}

TEST_F(HttpApiTest, TokenCookieAndConnectionBound) {
  // The token file holds the token and is the user's alone.
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/token").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(dir_ + "/token");
  std::string from_file;
  in >> from_file;
  EXPECT_EQ(from_file, token_);

  // Opening the printed address sets the cookie and leaves the token out of the address.
  Reply r = Raw(port_, "GET /?token=" + token_ + " HTTP/1.1\r\nHost: " + Host() +
                           "\r\nConnection: close\r\n\r\n");
  // The redirect to "/" is what takes the token out of the browser's address; from then on the
  // cookie stands in for it.
  ASSERT_EQ(r.status, 303);
  EXPECT_NE(r.headers.find("Location: /\r\n"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.headers, m,
      std::regex("Set-Cookie: ([^=]+)=([0-9a-f]+); Path=/; HttpOnly; SameSite=Strict")))
      << r.headers;
  // Made before r is assigned again, because m points into r.headers. The cookie's name is taken
  // from the answer, so the test does not depend on it.
  const std::string cookie = "Cookie: " + m[1].str() + "=" + m[2].str() + "\r\n";
  r = Raw(port_,
          "GET / HTTP/1.1\r\nHost: " + Host() + "\r\n" + cookie + "Connection: close\r\n\r\n");
  // These requests carry no Authorization header: the cookie alone must be enough for the page,
  // the script and the API.
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<!doctype html>"), std::string::npos);
  EXPECT_EQ(Raw(port_, "GET /app.js HTTP/1.1\r\nHost: " + Host() + "\r\n" + cookie +
                           "Connection: close\r\n\r\n")
                .status,
            200);
  // localhost names this server too, when it listens on loopback.
  EXPECT_EQ(Raw(port_, "GET /api/plant HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                           "\r\n" + cookie + "Connection: close\r\n\r\n")
                .status,
            200);

  // Beyond 32 connections (--http-max-connections 32), the next one is told
  // 503 and closed, and the simulator holds no more sockets however many
  // wait; the stations do not notice.
  auto fds_of_sim = [&] {
    // Counts the entries of the process's fd folder in /proc, one for each open descriptor.
    int n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(sim_.pid()) + "/fd")) {
      ++n;
    }
    return n;
  };
  const int before = fds_of_sim();
  std::vector<int> held;
  auto hold = [&](int n) {
    // Opens n more connections that send nothing, and leaves them in held to be closed at the end.
    // ASSERT_EQ returns from the lambda only, not from the test.
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      ::inet_pton(AF_INET, http_ip_.c_str(), &a.sin_addr);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      held.push_back(fd);
    }
  };
  hold(32);
  // A connect succeeds before the simulator has accepted it, so the first tries may still find a
  // free place.
  ASSERT_TRUE(WaitFor([&] { return Get("/metrics").status == 503; }, 3000));
  // Answered at once, not left in the listen queue.
  const auto t0 = std::chrono::steady_clock::now();
  Reply over = Get("/api/plant");
  EXPECT_EQ(over.status, 503);
  EXPECT_TRUE(over.closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  hold(30);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // 62 connections are held by now. The limit allows the 32 that have a place and one more
  // descriptor; a simulator that kept the surplus open would be near 62.
  EXPECT_LE(fds_of_sim(), before + 33);
  uint16_t status = 0;
  EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip_.c_str(), 1, 1, &status), 0u);
  for (int fd : held) ::close(fd);
  // The places come back once the simulator has noticed the closed connections, hence the wait.
  EXPECT_TRUE(WaitFor([&] { return Get("/api/plant").status == 200; }, 15000));
}

TEST_F(HttpApiTest, UnauthorisedIsAnsweredAndClosed) {
  // A connection kept alive by the client is closed after a refusal.
  Reply r = Raw(port_, "GET /api/plant HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n", 3000);
  EXPECT_EQ(r.status, 401);
  // The request did not ask for a close, and HTTP/1.1 keeps a connection by default, so closing it
  // was the server's own decision.
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(r.Has("Connection: close"));
  // Its body is never read: the answer comes at the head.
  r = Raw(port_,
          "PUT " + kStation + "/run HTTP/1.1\r\nHost: " + Host() +
              "\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n{",
          3000);
  // 60,000 bytes are announced and one is sent. A server that waited for the body would let the 3
  // seconds pass, and the status would be 0.
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(r.closed);
  // A polite client keeps its connection.
  r = Raw(port_,
          "GET /api/plant HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " + token_ +
              "\r\n\r\n",
          1000);
  EXPECT_EQ(r.status, 200);
  // Raw() ended by its time-out of one second here, with the connection still open.
  EXPECT_FALSE(r.closed);
}

// 200 clients that trickle a request head without a token hold nothing up:
// an authorised call is answered within a second, and each trickler is cut
// at the head's deadline (5 s from its start) however steadily it sends.
TEST_F(HttpApiTest, TricklersAndFloodsStallNothing) {
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int fd = Connect(http_ip_, port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // The blank line that would end the head is not in it; after these bytes the loop goes on
  // sending x as the value of X-Slow, so the head stays unfinished however long it runs.
  const std::string head = "GET /api/plant HTTP/1.1\r\nHost: " + Host() + "\r\nX-Slow: ";
  const auto start = std::chrono::steady_clock::now();
  std::vector<bool> cut(fds.size(), false);
  size_t sent = 0;
  bool answered = false;
  // 8 seconds leave 3 beyond the deadline of 5 for the last connections to be cut.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (cut[i]) continue;
      // One byte to each client in a round, at the same position for them all. With 200 ms between
      // rounds, about 25 bytes have gone out after 5 seconds, which is no more than the request
      // line.
      const char byte = sent < head.size() ? head[sent] : 'x';
      if (::send(fds[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) cut[i] = true;
      char buf[512];
      pollfd p{fds[i], POLLIN, 0};
      // recv() is called only when poll() reports something, as an empty socket would also give -1
      // and look like a cut one. Received bytes are dropped; the close behind them is found in a
      // later round.
      if (::poll(&p, 1, 0) == 1 && ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) <= 0) {
        cut[i] = true;
      }
    }
    ++sent;
    // Done once, a second into the loop, when the 200 connections are open with their heads
    // unfinished.
    if (!answered && std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) {
      const auto t0 = std::chrono::steady_clock::now();
      Reply r = Get("/api/plant");
      EXPECT_EQ(r.status, 200);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
      answered = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(answered);
  const size_t still_open = static_cast<size_t>(std::count(cut.begin(), cut.end(), false));
  EXPECT_EQ(still_open, 0u) << "tricklers kept their connections past the head's deadline";
  for (int fd : fds) ::close(fd);
  uint16_t status = 0;
  EXPECT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip_.c_str(), 1, 1, &status), 0u);
}

TEST_F(HttpApiTest, StreamsEndWhenTheirClientsGo) {
  const std::string open_stream = "GET /api/events HTTP/1.1\r\nHost: " + Host() +
                                  "\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
  // Opens an event stream and reads until the head is complete. Unlike Raw() it hands back the
  // open socket, which the caller must close, so that the stream keeps its place.
  auto open = [&] {
    int fd = Connect(http_ip_, port_);
    ::send(fd, open_stream.data(), open_stream.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return std::make_pair(fd, got);
  };
  std::vector<int> streams;
  for (int i = 0; i < 8; ++i) {
    auto [fd, got] = open();
    ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    streams.push_back(fd);
  }
  // The eight streams are still open, and that is the limit: the ninth is refused.
  auto [ninth, refused] = open();
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
  ::close(ninth);
  // Closed streams give their slots back within a second, in a quiet plant.
  for (int fd : streams) ::close(fd);
  // Nothing happens in the plant meanwhile, so there is no event whose failed write could tell the
  // server that the clients have gone; it has to notice by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  auto [again, got] = open();
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  ::close(again);

  // An id from before a restart (beyond the newest) starts from now, and says so.
  uint16_t status = 0;
  ASSERT_EQ(VRLGetKESHMngStatus("PJT", "FCS0101", ip_.c_str(), 1, 1, &status), 0u);
  int fd = Connect(http_ip_, port_);
  const std::string resume = "GET /api/events HTTP/1.1\r\nHost: " + Host() +
                             "\r\nAuthorization: Bearer " + token_ +
                             "\r\nLast-Event-ID: 999999\r\n\r\n";
  ::send(fd, resume.data(), resume.size(), MSG_NOSIGNAL);
  std::string body;
  char buf[4096];
  // Each round waits up to 100 ms for more of the stream and adds it to body, since an event may
  // arrive in pieces.
  ASSERT_TRUE(WaitFor([&] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) body.append(buf, static_cast<size_t>(n));
    }
    // The call that makes a new event waits for the reset, which shows that the stream has
    // started. A frame from before that would lie behind the starting point and not be sent. It is
    // repeated until a frame arrives.
    if (body.find("event: reset") != std::string::npos &&
        body.find("event: frame") == std::string::npos) {
      VRLGetKESHMngStatus("PJT", "FCS0101", ip_.c_str(), 1, 1, &status);
    }
    return body.find("event: frame") != std::string::npos;
  })) << body;
  // The reset gives both the id asked for and the newest one, 2, so the first event sent after it
  // has id 3.
  EXPECT_NE(body.find("\"asked_after\":999999,\"newest\":2"), std::string::npos) << body;
  EXPECT_NE(body.find("id: 3\n"), std::string::npos) << body;
  ::close(fd);
}

// 20 clients reading the whole of a full journal at once cost keshsim no
// more than a few MiB (the answers are written as the clients read), and
// what they cost is given back.
TEST_F(HttpApiTest, JournalReadsInBoundedMemory) {
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      uint16_t status = 0;
      // 4 threads with 5,000 calls each make the 20,000 entries. The results are not looked at
      // here; the count of the journal below shows whether the calls arrived.
      for (int i = 0; i < 5000; ++i)
        VRLGetKESHMngStatus("PJT", "FCS0101", ip_.c_str(), 1, 1, &status);
    });
  }
  for (auto& t : callers) t.join();
  json full = Get("/api/journal?limit=20000").Json();
  ASSERT_EQ(full["entries"].size(), 20000u);
  EXPECT_TRUE(full["next"].is_null());
  // Measured after one full read, so that memory which such a read leaves in use is part of the
  // baseline and not charged to the 20 readers.
  const size_t idle = RssKiB(sim_.pid());
  std::atomic<size_t> peak{idle};
  std::atomic<bool> reading{true};
  std::thread watch([&] {
    // Samples every 20 ms until the readers are done. Only this thread writes peak, and the test
    // reads it after the join.
    while (reading) {
      peak = std::max<size_t>(peak, RssKiB(sim_.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> whole{0};
  for (int i = 0; i < 20; ++i) {
    readers.emplace_back([&] {
      Reply r = Get("/api/journal?limit=20000");
      // An answer that was cut short has status 200 as well, so the size decides: 20,000 entries
      // of more than 300 bytes are over 6,000,000 bytes.
      if (r.status == 200 && r.body.size() > 20000 * 300) ++whole;
    });
  }
  for (auto& t : readers) t.join();
  // Cleared after the readers have been joined, so the whole of their reading is watched.
  reading = false;
  watch.join();
  EXPECT_EQ(whole, 20);
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // Skipping here, and not at the start, keeps the check of the 20 whole answers in sanitizer
  // builds; only the memory limits are left out. Clang is recognised by __has_feature, GCC by the
  // macro further down.
  GTEST_SKIP() << "RSS under ASan counts its quarantine of freed memory; the plain build measures";
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "RSS under ASan counts its quarantine of freed memory; the plain build measures";
#endif
  std::printf("keshsim RSS: idle %zu KiB, peak %zu KiB during 20 full-journal reads\n", idle,
              peak.load());
  // The 20 answers are over 120 MB together, so a server that built them whole in memory could not
  // stay within these 64 MiB.
  EXPECT_LT(peak.load(), idle + 64 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
  // Waits for the memory to be given back, down to 16 MiB above the baseline.
  EXPECT_TRUE(WaitFor([&] { return RssKiB(sim_.pid()) < idle + 16 * 1024; }))
      << "idle " << idle << " KiB, now " << RssKiB(sim_.pid()) << " KiB";
}

// The token's folder and file: a folder of the user's own is made 0700, one
// of another user refused; a named file with a valid token of the user's
// own is used again, so a restarted keshsim keeps its address.
TEST(HttpApiToken, FolderModeAndReuse) {
  char tmpl[] = "/tmp/http-token-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ::setenv("VRL_LOG_DIR", dir.c_str(), 1);
  ::setenv("KESHSIM_DATA_DIR", (dir + "/data").c_str(), 1);
  // Octet 12 is in no entry of Net()'s table, so this test can run beside the others.
  const std::string plant = "[[station]]\nname = \"A\"\nip = \"127.61.12.1\"\n";
  // Starts sim with the given token file and puts the printed address into url. When the start
  // fails, url gets the error text instead, which the last part of the test reads.
  auto start = [&](SimProcess& sim, const std::string& file, std::string* url) {
    std::string error;
    if (!sim.Start(plant, {"--http", "127.61.12.9:0", "--http-token-file", file}, &error)) {
      *url = error;
      return false;
    }
    std::smatch m;
    const std::string out = sim.Stdout();
    if (!std::regex_search(out, m, std::regex(R"(web (http://\S+))"))) return false;
    *url = m[1];
    return true;
  };
  // The umask may take bits from the mode given to mkdir(), so chmod() sets 0755 again: the folder
  // must be open to others for the change to 0700 to show.
  ASSERT_EQ(::mkdir((dir + "/open").c_str(), 0755), 0);
  ::chmod((dir + "/open").c_str(), 0755);
  std::string first, second, third;
  {
    // The block ends the life of this simulator before the next one is started on the same
    // addresses and file.
    SimProcess sim;
    ASSERT_TRUE(start(sim, dir + "/open/token", &first)) << first;
  }
  struct stat st;
  ASSERT_EQ(::stat((dir + "/open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/open/token").c_str(), &st), 0) << "a named file stays";
  {
    SimProcess sim;
    ASSERT_TRUE(start(sim, dir + "/open/token", &second)) << second;
  }
  // Only the token is compared, since port 0 may give each run another port.
  EXPECT_EQ(second.substr(second.find("?token=")), first.substr(first.find("?token=")));
  // A token file others may read is not used again.
  ::chmod((dir + "/open/token").c_str(), 0644);
  {
    SimProcess sim;
    ASSERT_TRUE(start(sim, dir + "/open/token", &third)) << third;
  }
  // The token was valid and the user's own; the mode 0644 alone makes keshsim replace it.
  EXPECT_NE(third.substr(third.find("?token=")), first.substr(first.find("?token=")));
  // Giving a folder to another user takes root, so other users do not run this part. The folder
  // has mode 0700, which leaves its owner as the one thing wrong.
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir((dir + "/theirs").c_str(), 0700), 0);
    ASSERT_EQ(::chown((dir + "/theirs").c_str(), 4242, 4242), 0);
    SimProcess sim;
    std::string error;
    EXPECT_FALSE(start(sim, dir + "/theirs/token", &error));
    EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
  }
  // With an error_code a failed removal does not throw, so cleaning up cannot fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Stations on 127.61.8.x, an octet no other test takes.
TEST(HttpApiOptions, RefusedAddresses) {
  // Each address is wrong in one way: a valid IPv4 address outside loopback, a name in place of
  // numbers, and a loopback address with a port above 65535.
  const struct {
    std::string arg;
    const char* message;
  } kCases[] = {
      {"10.1.2.3:8080", "not a loopback address"},
      {"localhost:8080", "not a dotted IPv4 address"},
      {"127.61.8.1:99999", "not a port number"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arg);
    SimProcess sim;
    std::string error;
    EXPECT_FALSE(
        sim.Start("[[station]]\nname = \"A\"\nip = \"127.61.8.1\"\n", {"--http", c.arg}, &error));
    // Start() must fail and hand over the reason in error, so a start that failed for some other
    // cause does not pass.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace vrl::testing
