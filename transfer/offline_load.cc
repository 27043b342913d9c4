#include "transfer/offline_load.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "QENCommon.h"
#include "VRLKESHCtrl.h"
#include "mngchannel/mng_status.h"
#include "mngchannel/timeout_socket.h"
#include "platform/cp932.h"
#include "transfer/send_file.h"

namespace vrl::transfer {
namespace {

using mng::CTimeOutSocket;

constexpr const char* kPeer = "0.0.0.0";
constexpr const char* kSimPattern = "SIM\\*.*";  // joined as its parts

// A 260-byte path buffer joined with QENCatDir, as the system builds its
// local paths. A text that does not fit is never cut: Set and Join fail.
class PathBuffer {
 public:
  bool Set(const char* text) {
    buf_[0] = '\0';
    if (text == nullptr || ::strnlen(text, kMaxPath) >= kMaxPath) {
      too_long_ = text;
      return false;
    }
    std::memcpy(buf_, text, std::strlen(text) + 1);
    return true;
  }
  bool Join(const char* component) {
    return ::QENCatDir(buf_, component, static_cast<int32_t>(kMaxPath)) == 0;
  }
  // What a report shows: the buffer, or the text that did not fit it.
  const char* shown() const { return too_long_ ? too_long_ : buf_; }
  std::string str() const { return buf_; }

 private:
  char buf_[kMaxPath] = {};
  const char* too_long_ = nullptr;
};

// Creates and connects the export's socket; reports a failure with
// VRLERR_KESHCTRL_CONNECT in the export's words.
bool Open(LogService& log, CTimeOutSocket& socket, const char* fn, const char* ip) {
  if (!socket.Create()) {
    log.Report(VRLERR_KESHCTRL_CONNECT, Format("%s() error. CTimeOutSocket.Create()", fn));
    return false;
  }
  if (!socket.Connect(ip, mng::kMngPort)) {
    log.Report(VRLERR_KESHCTRL_CONNECT, Format("%s() error. CTimeOutSocket.Connect(%s, %d)", fn, ip,
                                               static_cast<int>(mng::kMngPort)));
    return false;
  }
  return true;
}

// A failure that ends an export: the connection is closed first, so the
// station is let go before the report is written, then reported. Returns
// `code`.
uint32_t CloseThenReport(LogService& log, CTimeOutSocket& socket, uint32_t code,
                         const std::string& text) {
  socket.Close();
  log.Report(code, text);
  return code;
}

// What a failed piece of work does to the status: the one point the
// offline-load exports differ in.
//   kStaysOffline  the work's failure ends the export (the work has made its
//                  report); the station is left in offline load
//   kBackToSleep   sleep is set in every case once offline load was set; its
//                  own failure counts (and is reported) only after work that
//                  succeeded, and is reported before the close
enum class AfterWorkFailure { kStaysOffline, kBackToSleep };

// The export's words for its two status changes, given the status
// operation's result.
struct StatusTexts {
  std::function<std::string(uint32_t rc)> offline;
  std::function<std::string(uint32_t rc)> sleep;
  // Non-zero: the code a failed change to offline load gives, whatever the
  // status operation said.
  uint32_t offline_code = 0;
};

// Runs `work(socket)` with the station in offline load: connect, status to
// offline load, work, status to sleep, close (on every path). A failed
// change to offline load is closed, then reported, and ends the export
// before any file request. `*offline_set` (if given) tells whether the
// change to offline load succeeded.
template <typename Work>
uint32_t InOfflineLoadStatus(Services& sv, const char* fn, const char* ip, AfterWorkFailure policy,
                             const StatusTexts& texts, Work&& work, bool* offline_set = nullptr) {
  if (offline_set != nullptr) *offline_set = false;
  LogService& log = sv.log;
  CTimeOutSocket socket(sv.platform);
  if (!Open(log, socket, fn, ip)) return VRLERR_KESHCTRL_CONNECT;
  if (uint32_t rc = mng::SetKESHMngStatus(log, VRLKESHMNG_OFFLD_STATUS, ip, socket)) {
    return CloseThenReport(log, socket, texts.offline_code ? texts.offline_code : rc,
                           texts.offline(rc));
  }
  if (offline_set != nullptr) *offline_set = true;
  uint32_t result = work(socket);
  if (result != 0 && policy == AfterWorkFailure::kStaysOffline) {
    socket.Close();
    return result;
  }
  const uint32_t rc = mng::SetKESHMngStatus(log, VRLKESHMNG_SLEEP_STATUS, ip, socket);
  if (policy == AfterWorkFailure::kStaysOffline) {
    if (rc != 0) return CloseThenReport(log, socket, rc, texts.sleep(rc));
  } else if (rc != 0 && result == 0) {
    log.Report(rc, texts.sleep(rc));
    result = rc;
  }
  socket.Close();
  return result;
}

// The call line and the argument checks of the exports that take a source
// folder: 0, or the reported refusal.
uint32_t BeginFolderOperation(LogService& log, const char* fn, const char* project,
                              const char* station, const char* folder, const char* ip,
                              uint32_t domain, uint32_t station_no) {
  log.Event(kEventExport,
            Format("Call %s(%s, %s, %s, %s, %d, %d)[LibVRLKESHCtrl.dll].", fn, Shown(project),
                   Shown(station), Shown(folder), Shown(ip), Low8(domain), Low8(station_no)));
  return CheckArguments(
      log, fn,
      {.project = project,
       .station = station,
       .dll_path = folder,
       .ip = ip,
       .domain = domain,
       .station_no = station_no,
       .checked = kCheckProject | kCheckStation | kCheckDllPath | kCheckIp | kCheckNumbers});
}

// The entries of a listing that name plain files, in listing order.
bool IsPlainEntry(const DirEntry& e) {
  return !e.name.empty() && e.name != "." && e.name != ".." && !e.stat.is_directory;
}

// Splits "<folder>/SIM/*.*" into the folder to list and the pattern.
void SplitPattern(const std::string& pattern, std::string* folder, std::string* wildcard) {
  size_t cut = FindLastHostSeparator(pattern);
  if (cut == std::string::npos) {
    folder->assign(".");
    wildcard->assign(pattern);
    return;
  }
  folder->assign(pattern, 0, cut == 0 ? 1 : cut);
  wildcard->assign(pattern, cut + 1, std::string::npos);
}

std::string JoinEntry(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

uint32_t SendUCA(Services& sv, const char* project, const char* station, const char* target,
                 const char* dll_path, const char* ip, uint32_t domain, uint32_t station_no) {
  constexpr const char* fn = "VRLKESHSendUCA";
  LogService& log = sv.log;
  log.Event(kEventExport,
            Format("Call VRLKESHSendUCA(%s, %s, %s, %s, %s, %d, %d)[LibVRLKESHCtrl.dll].",
                   Shown(project), Shown(station), Shown(target), Shown(dll_path), Shown(ip),
                   Low8(domain), Low8(station_no)));
  if (uint32_t rc = CheckArguments(log, fn,
                                   {.project = project,
                                    .station = station,
                                    .target = target,
                                    .dll_path = dll_path,
                                    .ip = ip,
                                    .domain = domain,
                                    .station_no = station_no,
                                    .checked = kCheckAll})) {
    return rc;
  }
  const std::string name = std::string(target) + ".DLL";
  if (name.size() > kMaxNameLength) {
    // Refused before the station is touched: the name would not fit its field.
    log.Report(VRLERR_KESHCTRL_NAMETOOLONG,
               Format("VRLKESHSendUCA() error. Target program name(%s) too long: %s has %zu "
                      "bytes (at most %zu).",
                      target, name.c_str(), name.size(), kMaxNameLength));
    return VRLERR_KESHCTRL_NAMETOOLONG;
  }
  if (!IsPlainFileName(name)) {
    // The station would take the name for a path into or out of its store.
    log.Report(VRLERR_COMMON_INVALIDPARAM,
               Format("VRLKESHSendUCA() error. Target program name(%s) is not a plain file name.",
                      target));
    return VRLERR_COMMON_INVALIDPARAM;
  }

  const StatusTexts texts{
      [ip](uint32_t) {
        return Format(
            "VRLKESHSendUCA() error. SetKESHMngStatus(VRLKESHMNG_OFFLD_STATUS, %s, "
            "&l_Socket)",
            ip);
      },
      [ip](uint32_t) {
        return Format(
            "VRLKESHSendUCA() error. SetKESHMngStatus(VRLKESHMNG_SLEEP_STATUS, %s, "
            "&l_Socket",
            ip);
      }};
  return InOfflineLoadStatus(
      sv, fn, ip, AfterWorkFailure::kStaysOffline, texts, [&](CTimeOutSocket& socket) -> uint32_t {
        PathBuffer path;
        if (!path.Set(dll_path) || !path.Join("Release")) {
          return CloseThenReport(
              log, socket, VRLERR_KESHCTRL_FILE,
              Format("VRLKESHSendUCA() error. QENCatDir(%s, 'Release', MAX_PATH)", path.shown()));
        }
        if (!path.Join(target)) {
          return CloseThenReport(
              log, socket, VRLERR_KESHCTRL_FILE,
              Format("VRLKESHSendUCA() error. QENCatDir(%s, %s, MAX_PATH)", path.shown(), target));
        }
        // The DLL is found as the station's host would find it, whatever the case
        // of its name on disk; the station gets the name as the caller spelled it.
        const std::string local = sv.platform.ResolveCase(path.str() + ".DLL");
        if (uint32_t rc = SendFile(log, sv.platform, name, local, VRL_KESH_UCA_FILE, socket, kPeer,
                                   0, 0, 1)) {
          return CloseThenReport(
              log, socket, rc,
              Format("VRLKESHSendUCA() error. SendFile(%s, %s, VRL_KESH_UCA_FILE, "
                     "&l_Socket, _T('0.0.0.0'),\t0, 0, 0)",
                     name.c_str(), local.c_str()));
        }
        return 0;
      });
}

uint32_t SendDB(Services& sv, const char* project, const char* station, const char* folder,
                const char* ip, uint32_t domain, uint32_t station_no) {
  constexpr const char* fn = "VRLKESHSendDB";
  LogService& log = sv.log;
  if (uint32_t rc =
          BeginFolderOperation(log, fn, project, station, folder, ip, domain, station_no)) {
    return rc;
  }
  const StatusTexts texts{
      [ip](uint32_t) {
        return Format(
            "VRLKESHSendDB() error. SetKESHMngStatus(VRLKESHMNG_OFFLD_STATUS, %s, "
            "&l_Socket)",
            ip);
      },
      [ip](uint32_t) {
        return Format(
            "VRLKESHSendDB() error. SetKESHMngStatus(VRLKESHMNG_SLEEP_STATUS, %s, "
            "&l_Socket)",
            ip);
      }};
  return InOfflineLoadStatus(
      sv, fn, ip, AfterWorkFailure::kStaysOffline, texts, [&](CTimeOutSocket& socket) -> uint32_t {
        PathBuffer path;
        if (!path.Set(folder) || !path.Join("SFDATA.L")) {
          return CloseThenReport(log, socket, VRLERR_KESHCTRL_FILE,
                                 Format("VRLKESHSendDB() error. QENCatDir(%s, SFDATA_L_FILE_NAME, "
                                        "MAX_PATH",
                                        path.shown()));
        }
        std::string local = sv.platform.ResolveCase(path.str());
        if (uint32_t rc = SendFile(log, sv.platform, "SFDATA.L", local, VRL_KESH_WEXINFO_FILE,
                                   socket, kPeer, 0, 0, 1)) {
          return CloseThenReport(log, socket, rc,
                                 Format("VRLKESHSendDB() error. SendFile(SFDATA_L_FILE_NAME, %s, "
                                        "VRL_KESH_WEXINFO_FILE, &l_Socket, _T('0.0.0.0'), 0, 0, 0)",
                                        local.c_str()));
        }

        if (!path.Set(folder) || !path.Join("SFDATA.A")) {
          return CloseThenReport(log, socket, VRLERR_KESHCTRL_FILE,
                                 Format("VRLKESHSendDB() error. QENCatDir(%s, SFDATA_A_FILE_NAME, "
                                        "MAX_PATH)",
                                        path.shown()));
        }
        local = sv.platform.ResolveCase(path.str());
        if (SendFile(log, sv.platform, "SFDATA.A", local, VRL_KESH_WEXINFO_FILE, socket, kPeer, 0,
                     0, 1) != 0) {
          // The second file has a code of its own, whatever the transfer said.
          return CloseThenReport(log, socket, VRLERR_KESHCTRL_SENDDB,
                                 Format("VRLKESHSendDB() error. SendFile(SFDATA_A_FILE_NAME, %s, "
                                        "VRL_KESH_WEXINFO_FILE, &l_Socket, _T('0.0.0.0'), 0, 0, 0)",
                                        local.c_str()));
        }
        return 0;
      });
}

uint32_t SendSystem(Services& sv, const char* project, const char* station, const char* folder,
                    const char* ip, uint32_t domain, uint32_t station_no) {
  constexpr const char* fn = "VRLKESHSendSystem";
  LogService& log = sv.log;
  if (uint32_t rc =
          BeginFolderOperation(log, fn, project, station, folder, ip, domain, station_no)) {
    return rc;
  }
  // A failed change to offline load has one code, whatever the status
  // operation returned.
  const StatusTexts texts{
      [ip](uint32_t) {
        return Format(
            "VRLKESHSendSystem() error. SetKESHMngStatus(VRLKESHMNG_OFFLD_STATUS, %s, "
            "socket)",
            ip);
      },
      [ip](uint32_t) {
        return Format(
            "VRLKESHSendSystem() error. SetKESHMngStatus(VRLKESHMNG_SLEEP_STATUS, "
            "%s, sock)",
            ip);
      },
      VRLERR_KESHCTRL_SOCKET};
  return InOfflineLoadStatus(
      sv, fn, ip, AfterWorkFailure::kBackToSleep, texts, [&](CTimeOutSocket& socket) -> uint32_t {
        PathBuffer pattern;
        if (!pattern.Set(folder) || !pattern.Join(kSimPattern)) {
          log.Report(VRLERR_KESHCTRL_CONNECT,
                     Format("VRLKESHSendSystem() error. QENCatDir(%s, 'SIM\\*.*', %d)",
                            pattern.shown(), static_cast<int>(kMaxPath)));
          return VRLERR_KESHCTRL_CONNECT;
        }
        std::string list_folder, wildcard;
        SplitPattern(pattern.str(), &list_folder, &wildcard);
        list_folder = sv.platform.ResolveCase(list_folder);
        std::vector<DirEntry> entries;
        if (sv.platform.ListDirectory(list_folder, wildcard, &entries) != 0) {
          log.Report(VRLERR_KESHCTRL_CONNECT,
                     Format("VRLKESHSendSystem() error. CFileFind.FindFile(%s)", pattern.shown()));
          return VRLERR_KESHCTRL_CONNECT;
        }
        for (const DirEntry& entry : entries) {
          if (!IsPlainEntry(entry)) continue;
          const std::string full = JoinEntry(list_folder, entry.name);
          if (uint32_t rc = SendFile(log, sv.platform, entry.name, full, VRL_KESH_WEXC_FILE, socket,
                                     kPeer, 0, 0, 1)) {
            log.Report(rc, Format("VRLKESHSendSystem() error. SendFile(%s, %s, VRL_KESH_WEXC_FILE, "
                                  "sock, IPAddr, 0, 0 0)",
                                  entry.name.c_str(), full.c_str()));
            return rc;
          }
        }
        return 0;
      });
}

uint32_t DeleteSystemFile(Services& sv, const char* project, const char* station,
                          const char* folder, const char* ip, uint32_t domain,
                          uint32_t station_no) {
  constexpr const char* fn = "VRLKESHDeleteSystemFile";
  LogService& log = sv.log;
  if (uint32_t rc =
          BeginFolderOperation(log, fn, project, station, folder, ip, domain, station_no)) {
    return rc;
  }
  PathBuffer pattern;
  if (!pattern.Set(folder) || !pattern.Join(kSimPattern)) {
    log.Report(VRLERR_KESHCTRL_FILE,
               Format("VRLKESHDeleteSystemFile() error. QENCatDir(%s, 'SIM\\*.*', %d) = %d",
                      pattern.shown(), static_cast<int>(kMaxPath),
                      static_cast<int>(VRLERR_KESHCTRL_FILE)));
    return VRLERR_KESHCTRL_FILE;
  }
  const StatusTexts texts{[ip](uint32_t rc) {
                            return Format(
                                "VRLKESHDeleteSystemFile() error. SetKESHMngStatus("
                                "VRLKESHMNG_OFFLD_STATUS, %s, socket) = %d",
                                ip, static_cast<int>(rc));
                          },
                          [ip](uint32_t rc) {
                            return Format(
                                "VRLKESHDeleteSystemFile() error. SetKESHMngStatus("
                                "VRLKESHMNG_SLEEP_STATUS, %s, socket) = %d",
                                ip, static_cast<int>(rc));
                          }};
  const uint32_t result = InOfflineLoadStatus(
      sv, fn, ip, AfterWorkFailure::kStaysOffline, texts, [&](CTimeOutSocket& socket) -> uint32_t {
        std::string list_folder, wildcard;
        SplitPattern(pattern.str(), &list_folder, &wildcard);
        list_folder = sv.platform.ResolveCase(list_folder);
        std::vector<DirEntry> entries;
        if (sv.platform.ListDirectory(list_folder, wildcard, &entries) != 0) {
          // Reported before the close: the bracket closes after the work.
          log.Report(0xFFFFFFFFu,
                     Format("VRLKESHDeleteSystemFile() error. CFileFind.FindFile(%s) = FALSE",
                            pattern.shown()));
          return 0xFFFFFFFFu;
        }
        // Each deletion reports its own failure; the listing goes on regardless.
        for (const DirEntry& entry : entries) {
          if (!IsPlainEntry(entry)) continue;
          SendDeleteFileSignal(log, VRL_KESH_WEXC_FILE, entry.name, socket);
        }
        return 0;
      });
  if (result != 0) return result;
  log.Event(kEventExport,
            Format("Finish VRLKESHDeleteSystemFile(%s, %s, %s, %s, %d, %d) = %d.", Shown(project),
                   Shown(station), Shown(folder), Shown(ip), Low8(domain), Low8(station_no), 0));
  return 0;
}

uint32_t CleanDB(Services& sv, const char* project, const char* station, const char* ip,
                 uint32_t domain, uint32_t station_no) {
  constexpr const char* fn = "VRLKESHCleanDB";
  LogService& log = sv.log;
  log.Event(kEventExport,
            Format("Call VRLKESHCleanDB(%s, %s, %s, %d, %d)[LibVRLKESHCtrl.dll].", Shown(project),
                   Shown(station), Shown(ip), Low8(domain), Low8(station_no)));
  // The numbers are neither checked nor passed.
  if (uint32_t rc = CheckArguments(log, fn,
                                   {.project = project,
                                    .station = station,
                                    .ip = ip,
                                    .checked = kCheckProject | kCheckStation | kCheckIp})) {
    return rc;
  }
  const StatusTexts texts{
      [ip](uint32_t rc) {
        return Format(
            "VRLKESHCleanDB() error. SetKESHMngStatus(VRLKESHMNG_OFFLD_STATUS, %s, "
            "socket) = %d",
            ip, static_cast<int>(rc));
      },
      [ip](uint32_t rc) {
        return Format(
            "VRLKESHCleanDB() error. SetKESHMngStatus(VRLKESHMNG_SLEEP_STATUS, "
            "%s, socket) = %d",
            ip, static_cast<int>(rc));
      }};
  bool offline_set = false;
  const uint32_t result = InOfflineLoadStatus(
      sv, fn, ip, AfterWorkFailure::kBackToSleep, texts,
      [&](CTimeOutSocket& socket) -> uint32_t {
        // Each refused cleaning is reported and the next one still runs; none
        // of them decides the result.
        const struct {
          uint32_t kind;
          const char* name;
        } kStores[] = {{VRL_KESH_WEXC_FILE, "VRL_KESH_WEXC_FILE"},
                       {VRL_KESH_UCA_FILE, "VRL_KESH_UCA_FILE"},
                       {VRL_KESH_WEXINFO_FILE, "VRL_KESH_WEXINFO_FILE"}};
        for (const auto& store : kStores) {
          if (uint32_t rc = KESHCleanDirectory(log, store.kind, socket)) {
            log.Report(rc, Format("VRLKESHCleanDB() error. KESHCleanDirectory(%s, socket) = %x",
                                  store.name, rc));
          }
        }
        return 0;
      },
      &offline_set);
  // No finish line when the station never went into offline load.
  if (!offline_set) return result;
  log.Event(kEventExport, Format("Finish VRLKESHCleanDB(%s, %s, %s, %d, %d) = %d.", Shown(project),
                                 Shown(station), Shown(ip), Low8(domain), Low8(station_no),
                                 static_cast<int>(result)));
  return result;
}

}  // namespace vrl::transfer
