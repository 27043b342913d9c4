// Every export that opens a management connection, with the host unable to
// make a socket: the creation row of each export (its own text and code,
// never the connect text), no connect attempted, nothing left open. Rows
// come from the export table, so an export that starts making sockets and
// has no row here fails the coverage check.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "tests/reliability/export_cases.h"

namespace vrl::reliability {
namespace {

using POp = FakePlatform::Op;

struct CreationRow {
  uint32_t code;     // handed to the error service
  const char* text;  // the report's text
};

// Export (as the export table names it) -> its creation row. The status and
// key-code readers report through the reader they call.
const std::map<std::string, CreationRow>& CreationRows() {
  static const std::map<std::string, CreationRow> rows = {
      {"VRLGetKESHMngStatus",
       {VRLERR_KESHCTRL_CONNECT, "VRLGetKESHMngStatus() error. CTimeOutSocket.Create()"}},
      {"VRLGetKESHMngStatus1",
       {VRLERR_KESHCTRL_CONNECT, "VRLGetKESHMngStatus1() error. CTimeOutSocket.Create()"}},
      {"VRLGetKESHStatus",
       {VRLERR_KESHCTRL_CONNECT, "VRLGetKESHMngStatus() error. CTimeOutSocket.Create()"}},
      {"VRLGetKESHStatusAndKeyCode",
       {VRLERR_KESHCTRL_CONNECT, "VRLGetKESHMngStatus1() error. CTimeOutSocket.Create()"}},
      {"VRLKESHSetKESHMngStatus",
       {0xFFFFFFFFu,
        "[VRLKESHSetKESHMngStatus()] 'CTimeOutSocket.Create()' could not be succeed!"}},
      {"VRLStartKESHbySocket",
       {VRLERR_KESHCTRL_CONNECT, "SocketCommBase::Connect() error. CTimeOutSocket.Create()"}},
      {"VRLStopKESHbySocket",
       {VRLERR_KESHCTRL_CONNECT, "SocketCommBase::Connect() error. CTimeOutSocket.Create()"}},
      {"VRLAsyncStartKESHbySocket",
       {VRLERR_KESHCTRL_CONNECT, "SocketCommBase::Connect() error. CTimeOutSocket.Create()"}},
      {"VRLAsyncStopKESHbySocket",
       {VRLERR_KESHCTRL_CONNECT, "SocketCommBase::Connect() error. CTimeOutSocket.Create()"}},
      {"VRLKESHSendUCA",
       {VRLERR_KESHCTRL_CONNECT, "VRLKESHSendUCA() error. CTimeOutSocket.Create()"}},
      {"VRLKESHSendDB",
       {VRLERR_KESHCTRL_CONNECT, "VRLKESHSendDB() error. CTimeOutSocket.Create()"}},
      {"VRLKESHSendSystem",
       {VRLERR_KESHCTRL_CONNECT, "VRLKESHSendSystem() error. CTimeOutSocket.Create()"}},
      {"VRLKESHDeleteSystemFile",
       {VRLERR_KESHCTRL_CONNECT, "VRLKESHDeleteSystemFile() error. CTimeOutSocket.Create()"}},
      {"VRLKESHCleanDB",
       {VRLERR_KESHCTRL_CONNECT, "VRLKESHCleanDB() error. CTimeOutSocket.Create()"}},
      {"VRLKESHOnlineLoadUCA",
       {0xFFFFFFFFu, "[VRLKESHOnlineLoadUCA()] 'CTimeOutSocket.Create()' could not be succeed!"}},
      {"VRLKESHOnlineUnLoadUCA",
       {0xFFFFFFFFu, "[VRLKESHOnlineUnLoadUCA()] 'CTimeOutSocket.Create()' could not be succeed!"}},
  };
  return rows;
}

const std::vector<ExportCase>& Cases() {
  static const std::vector<ExportCase> cases = ExportCases(VRL_CUSTOM_TESTDATA);
  return cases;
}

// Whether `part` appears in `all` as consecutive calls.
bool Contains(const std::vector<LogCall>& all, const std::vector<LogCall>& part) {
  return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
}

TEST(SocketCreation, EveryExportReportsItsOwnCreationRow) {
  size_t checked = 0;
  for (const ExportCase& c : Cases()) {
    auto row = CreationRows().find(c.name);
    if (row == CreationRows().end()) continue;
    SCOPED_TRACE(c.name);
    Env e;
    c.script(e);
    // Out of descriptors, as socket() says when the process is at its limit.
    e.host.FailAlways(POp::kTcpSocket, kErrorTooManyOpenFiles);
    const uint32_t rc = c.call(e);
    EXPECT_EQ(rc, VRLERR_KESHCTRL_CONNECT);
    EXPECT_EQ(e.host.Calls(POp::kTcpSocket), 1u);
    EXPECT_EQ(e.host.Calls(POp::kTcpConnect), 0u) << "nothing to connect";
    EXPECT_EQ(e.host.Calls(POp::kSend), 0u);
    for (size_t i = 0; i < e.host.PeerCount(); ++i) EXPECT_TRUE(e.host.PeerAt(i).sent.empty());
    EXPECT_EQ(e.host.OpenHandles(), 0u) << ::testing::PrintToString(e.host.OpenHandleNames());
    EXPECT_EQ(e.Bus().OpenHandles(), 0u);
    EXPECT_EQ(e.Bus().Calls(ScriptedBus::Op::kOpen), 0u) << "no bus work without the socket";
    const std::vector<LogCall> reports = e.log.reports();
    EXPECT_TRUE(Contains(reports, LogRecorder::FullReport(row->second.code, row->second.text)))
        << ::testing::PrintToString(e.log.events());
    for (const LogCall& call : reports) {
      EXPECT_EQ(call.text.find("CTimeOutSocket.Connect("), std::string::npos) << call.text;
      EXPECT_EQ(call.text.find("'CTimeOutSocket.Connect()'"), std::string::npos) << call.text;
    }
    ++checked;
  }
  EXPECT_EQ(checked, CreationRows().size()) << "a row names an export the table does not have";
}

// An export whose success scenario makes a socket has a creation row: the
// table above cannot fall behind the exports.
TEST(SocketCreation, EveryExportThatMakesASocketHasARow) {
  for (const ExportCase& c : Cases()) {
    Env e;
    c.script(e);
    ASSERT_EQ(c.call(e), 0u) << c.name;
    if (e.host.Calls(POp::kTcpSocket) == 0) continue;
    EXPECT_TRUE(CreationRows().count(c.name)) << c.name << " makes a socket and has no row";
  }
}

}  // namespace
}  // namespace vrl::reliability
