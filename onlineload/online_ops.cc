/*
 * Loads a UCA DLL onto a station or unloads it, for a real station or for a simulator's folder on
 * disk. The four operations start with BeginOperation and talk to the bus through RunBusLoad,
 * differing in the device and in whether silence counts as success. The real ones run inside
 * InOnlineLoadStatus, which brackets the work between two status changes on one socket. The
 * simulated ones use no socket and copy or delete files instead. Order matters: a load puts the
 * DLL in place before the bus is told, while a simulated unload tells the bus before deleting.
 */
#include "onlineload/online_ops.h"

#include <cstring>
#include <initializer_list>

#include "QENCommon.h"
#include "VRLKESHCtrl.h"
#include "mngchannel/mng_status.h"
#include "mngchannel/timeout_socket.h"
#include "onlineload/file_backup.h"
#include "onlineload/online_load_uca.h"
#include "onlineload/online_ops_internal.h"
#include "platform/cp932.h"
#include "transfer/send_file.h"
#include "vrlsimmisc.h"

namespace vrl::online {

namespace {

// The handed-over code of the reports that name a failed platform call.
constexpr uint32_t kMinusOne = 0xFFFFFFFFu;

// Joins the parts one by one in a fixed buffer, then adds the extension. With folder "/p", parts
// "Release" and "A" and extension ".dll", the result is "/p/Release/A.dll". `ans` is assigned only
// after the last check.
bool BuildPath(const char* folder, std::initializer_list<const char*> parts, const char* ext,
               std::string* ans) {
  if (folder == nullptr) return false;
  // The bounded scan stops after kMaxPath bytes, so an overlong folder is refused without reading
  // further; kMaxPath - 1 bytes still leave room for the terminator.
  size_t len = ::strnlen(folder, kMaxPath);
  if (len >= kMaxPath) return false;
  // The zero fill supplies the terminator, since the memcpy below copies only the characters.
  char buf[kMaxPath] = {};
  std::memcpy(buf, folder, len);
  for (const char* part : parts) {
    if (part == nullptr || QENCatDir(buf, part, static_cast<int32_t>(kMaxPath)) != 0) return false;
  }
  size_t used = std::strlen(buf);
  // Using >= keeps one byte for the terminator: with a 4-byte extension, a joined path of kMaxPath
  // - 5 bytes passes and one of kMaxPath - 4 is refused.
  if (used + std::strlen(ext) >= kMaxPath) return false;
  *ans = std::string(buf, used) + ext;
  return true;
}

}  // namespace

bool GetDLLFileName(const char* target, const char* folder, std::string* ans) {
  return BuildPath(folder, {"Release", target}, ".dll", ans);
}
bool GetPDBFileName(const char* target, const char* folder, std::string* ans) {
  return BuildPath(folder, {"Release", target}, ".pdb", ans);
}
// "WexSim\Uca" is joined as its two parts: the host's separator is '/'.
bool GetSimDLLFileName(const char* target, const char* folder, std::string* ans) {
  return BuildPath(folder, {"WexSim", "Uca", target}, ".dll", ans);
}
bool GetSimPDBFileName(const char* target, const char* folder, std::string* ans) {
  return BuildPath(folder, {"WexSim", "Uca", target}, ".pdb", ans);
}

namespace detail {

// Needs a non-null `target`, because strlen reads it directly; BeginOperation therefore calls this
// after CheckArguments. Length is tested before separators, so a name that breaks both rules is
// reported as too long. A name of exactly 16 bytes passes and one of 17 does not.
uint32_t CheckTargetName(LogService& log, const char* fn, const char* target) {
  // An entry can carry 16 bytes of name. A longer one would be refused by
  // AddLoadEntry, the station would be told nothing, and yet the operation
  // would report success after changing files and status.
  if (std::strlen(target) > kUcaNameWidth) {
    log.Report(VRLERR_KESHCTRL_NAMETOOLONG,
               Format("[%s()] Target program name '%s' is longer than 16 characters.", fn, target));
    return VRLERR_KESHCTRL_NAMETOOLONG;
  }
  // The name becomes a file name in local folders and on the station; a
  // separator would lead copies and deletions out of their folder.
  if (HasSeparator(target)) {
    log.Report(VRLERR_COMMON_INVALIDPARAM,
               Format("[%s()] Target program name '%s' is not a plain file name.", fn, target));
    return VRLERR_COMMON_INVALIDPARAM;
  }
  return 0;
}

// Stops at the first step that fails, so a connection is attempted only on a created socket. The
// socket remains the caller's.
bool ConnectSocket(LogService& log, const char* fn, mng::CTimeOutSocket& socket, const char* ip) {
  if (!socket.Create()) {
    log.Report(kMinusOne, Format("[%s()] 'CTimeOutSocket.Create()' could not be succeed!", fn));
    return false;
  }
  if (!socket.Connect(ip, mng::kMngPort)) {
    log.Report(kMinusOne, Format("[%s()] 'CTimeOutSocket.Connect()' could not be succeed!", fn));
    return false;
  }
  return true;
}

// Hands the code back unchanged so the caller can chain it with its next step; `status_name`
// serves only the report text.
uint32_t SetStatus(LogService& log, const char* fn, uint16_t status, const char* status_name,
                   const char* ip, mng::CTimeOutSocket& socket) {
  uint32_t rc = mng::SetKESHMngStatus(log, status, ip, socket);
  if (rc != 0) {
    log.Report(rc, Format("[%s()] SetKESHMngStatus(%s, %s, socket) = %d.", fn, status_name, ip,
                          static_cast<int>(rc)));
  }
  return rc;
}

uint32_t RunBusLoad(Services& sv, const char* fn, const char* device, bool load, const char* target,
                    uint32_t domain, uint32_t station_no, bool not_delivered_ok, bool* opened) {
  // Cleared before anything can fail, so the caller reads a defined value on every return.
  if (opened != nullptr) *opened = false;
  CVRLKESHOnlineLoadUCA ldExecutor(sv.bus, sv.log);
  // Declared after the executor and so destroyed before it, which means the closer still has a
  // live object to work on at each return.
  LumoCloser closer(ldExecutor);
  ldExecutor.SetDeviceName(device);
  // The name was checked against the entry's width before anything started.
  if (load) {
    ldExecutor.AddLoadEntry(target);
  } else {
    ldExecutor.AddUnLoadEntry(target);
  }
  // The device name and the entry are set before this call; an open made earlier would run without
  // them.
  if (!ldExecutor.OpenAndIOCtrl()) {
    sv.log.Report(VRLERR_KESHCTRL_BUSIO, Format("[%s()] ldExecutor.OpenAndIOCtrl() = FALSE.", fn));
    return VRLERR_KESHCTRL_BUSIO;
  }
  if (opened != nullptr) *opened = true;
  // The bus call takes the domain and the station number as one byte each.
  uint32_t r = ldExecutor.LoadUCA(static_cast<uint8_t>(Low8(domain)),
                                  static_cast<uint8_t>(Low8(station_no)));
  // An unanswered load (0xFF) becomes 0 when `not_delivered_ok` is true, and is reported and
  // returned as 0xFF otherwise. Other non-zero codes are failures in both cases.
  if (r == 0 || (r == kLoadNotDelivered && not_delivered_ok)) return 0;
  sv.log.Report(r, Format("[%s()] ldExecutor.LoadUCA(%d, %d) = 0x%x.", fn, Low8(domain),
                          Low8(station_no), r));
  return r;
}

}  // namespace detail

using detail::CheckTargetName;
using detail::ConnectSocket;
using detail::RunBusLoad;
using detail::SetStatus;

namespace {

// The call line and the argument checks each operation starts with: 0, or
// the reported refusal. Only the loads take (and show) a DLL folder.
uint32_t BeginOperation(LogService& log, const char* fn, const char* project, const char* station,
                        const char* target, bool with_dll, const char* dll_path, const char* ip,
                        uint32_t domain, uint32_t station_no) {
  // The call line is written before the checks, so a refused call leaves a trace too. The strings
  // are still unchecked here, hence Shown around each of them.
  if (with_dll) {
    log.Event(kEventExport, Format("Call %s(%s, %s, %s, %s, %s, %d, %d)[LibVRLKESHCtrl.dll].", fn,
                                   Shown(project), Shown(station), Shown(target), Shown(dll_path),
                                   Shown(ip), Low8(domain), Low8(station_no)));
  } else {
    log.Event(kEventExport,
              Format("Call %s(%s, %s, %s, %s, %d, %d)[LibVRLKESHCtrl.dll].", fn, Shown(project),
                     Shown(station), Shown(target), Shown(ip), Low8(domain), Low8(station_no)));
  }
  // For unloads the DLL path bit is masked out of the checks, because those callers pass nullptr
  // for `dll_path`.
  if (uint32_t rc =
          CheckArguments(log, fn,
                         {.project = project,
                          .station = station,
                          .target = target,
                          .dll_path = dll_path,
                          .ip = ip,
                          .domain = domain,
                          .station_no = station_no,
                          .checked = with_dll ? kCheckAll : kCheckAll & ~kCheckDllPath})) {
    return rc;
  }
  return CheckTargetName(log, fn, target);
}

// Runs `work(socket)` with the real station in online load: connect, status
// online load, work, status monitoring, close. After a failure the station
// stays in online load: the caller sees the code and decides what to do
// with the station.
template <typename Work>
uint32_t InOnlineLoadStatus(Services& sv, const char* fn, const char* ip, Work&& work) {
  // One socket serves both status changes and is lent to `work` in between.
  mng::CTimeOutSocket socket(sv.platform);
  if (!ConnectSocket(sv.log, fn, socket, ip)) return VRLERR_KESHCTRL_CONNECT;
  uint32_t rc = SetStatus(sv.log, fn, VRLKESHMNG_ONLD_STATUS, "VRLKESHMNG_ONLD_STATUS", ip, socket);
  if (rc == 0) rc = work(socket);
  // Monitoring is restored only after successful work. If `work` returns VRLERR_KESHCTRL_BUSIO,
  // this step is skipped, the socket is closed and that code is returned. A failure of the status
  // change itself makes the whole operation fail, although the work was done.
  if (rc == 0) {
    rc = SetStatus(sv.log, fn, VRLKESHMNG_MON_STATUS, "VRLKESHMNG_MON_STATUS", ip, socket);
  }
  socket.Close();
  return rc;
}

}  // namespace

// The path is built inside the work step, after the status was set, so even a path that does not
// fit leaves the station in online load. Each join is done here rather than through
// GetDLLFileName, which gives every failure its own report.
uint32_t OnlineLoadUCA(Services& sv, const char* project, const char* station, const char* target,
                       const char* dll_path, const char* ip, uint32_t domain, uint32_t station_no) {
  const char* fn = "VRLKESHOnlineLoadUCA";
  LogService& log = sv.log;
  if (uint32_t rc = BeginOperation(log, fn, project, station, target, true, dll_path, ip, domain,
                                   station_no)) {
    return rc;
  }
  uint32_t result = InOnlineLoadStatus(sv, fn, ip, [&](mng::CTimeOutSocket& socket) -> uint32_t {
    char local[kMaxPath] = {};
    size_t path_length = std::strlen(dll_path);
    if (path_length >= kMaxPath) {
      log.Report(VRLERR_KESHCTRL_FILE,
                 Format("[VRLKESHOnlineLoadUCA()] Target dll path (%zu bytes) does not fit in "
                        "MAX_PATH.",
                        path_length));
      return VRLERR_KESHCTRL_FILE;
    }
    std::memcpy(local, dll_path, path_length);
    // Non-zero means the join failed. The report carries the join's own code, while the caller
    // gets VRLERR_KESHCTRL_FILE.
    if (int32_t r = QENCatDir(local, "Release", static_cast<int32_t>(kMaxPath))) {
      log.Report(
          static_cast<uint32_t>(r),
          Format("[VRLKESHOnlineLoadUCA()] QENCatDir(%s, 'Release', MAX_PATH) = %d.", local, r));
      return VRLERR_KESHCTRL_FILE;
    }
    if (int32_t r = QENCatDir(local, target, static_cast<int32_t>(kMaxPath))) {
      log.Report(
          static_cast<uint32_t>(r),
          Format("[VRLKESHOnlineLoadUCA()] QENCatDir(%s, %s, MAX_PATH) = %d.", local, target, r));
      return VRLERR_KESHCTRL_FILE;
    }
    std::string local_dll = std::string(local) + ".DLL";
    // The joins kept the path within the buffer, but the extension was added in a std::string that
    // can grow past it, so the limit is tested again.
    if (local_dll.size() >= kMaxPath) {
      log.Report(
          VRLERR_KESHCTRL_FILE,
          Format("[VRLKESHOnlineLoadUCA()] %s does not fit in MAX_PATH.", local_dll.c_str()));
      return VRLERR_KESHCTRL_FILE;
    }
    // The station receives the bare name, without the local folder: target "A" is read from
    // "<dll_path>/Release/A.DLL" and sent as "A.DLL".
    const std::string station_file = std::string(target) + ".DLL";
    // The DLL was named here; it is found whatever the letter case on disk.
    if (uint32_t r =
            transfer::SendFile(log, sv.platform, station_file, sv.platform.ResolveCase(local_dll),
                               VRL_KESH_UCA_FILE, socket, "0.0.0.0", 0, 0, 1)) {
      log.Report(r, Format("[VRLKESHOnlineLoadUCA()] SendFile(%s, %s, VRL_KESH_UCA_FILE, socket, "
                           "IPAddr, 0, 0, 1) = %d.",
                           station_file.c_str(), local_dll.c_str(), static_cast<int>(r)));
      return r;
    }
    // Reached only once the file was sent, since the load entry names that DLL. The final false
    // makes a real station that does not answer a failure.
    return RunBusLoad(sv, fn, kRealBusDevice, true, target, domain, station_no, false);
  });
  // The failing step has already reported its code, so the finish line below is written for
  // successful loads only.
  if (result != 0) return result;
  log.Event(kEventExport,
            Format("Finish VRLKESHOnlineLoadUCA(%s, %s, %s, %s, %s, %d, %d)= %d.", project, station,
                   target, dll_path, ip, Low8(domain), Low8(station_no), 0));
  return 0;
}

uint32_t OnlineUnLoadUCA(Services& sv, const char* project, const char* station, const char* target,
                         const char* ip, uint32_t domain, uint32_t station_no) {
  const char* fn = "VRLKESHOnlineUnLoadUCA";
  if (uint32_t rc = BeginOperation(sv.log, fn, project, station, target, false, nullptr, ip, domain,
                                   station_no)) {
    return rc;
  }
  // The work ignores the socket, which here serves just the two status changes; the unload itself
  // goes over the bus.
  return InOnlineLoadStatus(sv, fn, ip, [&](mng::CTimeOutSocket&) {
    return RunBusLoad(sv, fn, kRealBusDevice, false, target, domain, station_no, false);
  });
}

// Works out the DLL paths first, so a path failure returns before any file is touched. Then it
// moves the old DLL aside, copies the new one, does the same for the PDB and tells the simulator.
// `m` and `pdb_backed_up` remember what this call moved aside, and only that may be undone.
uint32_t SimOnlineLoadUCA(Services& sv, const char* project, const char* station,
                          const char* target, const char* dll_path, const char* ip, uint32_t domain,
                          uint32_t station_no) {
  const char* fn = "VRLKESHSimOnlineLoadUCA";
  LogService& log = sv.log;
  Platform& platform = sv.platform;
  if (uint32_t rc = BeginOperation(log, fn, project, station, target, true, dll_path, ip, domain,
                                   station_no)) {
    return rc;
  }

  char top[kMaxPath] = {};
  if (VRLTestGetMQTestTopPathA(project, station, top, static_cast<int32_t>(kMaxPath)) != 0) {
    log.Report(VRLERR_KESHCTRL_FILE,
               Format("[VRLKESHSimOnlineLoadUCA()] VRLTestGetMQTestTopPathA(%s, %s, ans, "
                      "MAX_PATH) = %d.",
                      project, station, static_cast<int>(VRLERR_KESHCTRL_FILE)));
    return VRLERR_KESHCTRL_FILE;
  }
  std::string source_dll;
  if (!GetDLLFileName(target, dll_path, &source_dll)) {
    log.Report(VRLERR_KESHCTRL_FILE,
               Format("[VRLKESHSimOnlineLoadUCA()] GetDLLFileName(%s, %s, ans) = %d.", target,
                      dll_path, static_cast<int>(VRLERR_KESHCTRL_FILE)));
    return VRLERR_KESHCTRL_FILE;
  }
  std::string sim_dll;
  if (!GetSimDLLFileName(target, top, &sim_dll)) {
    log.Report(VRLERR_KESHCTRL_FILE,
               Format("[VRLKESHSimOnlineLoadUCA()] GetSimDLLFileName(%s, %s, ans) = %d.", target,
                      top, static_cast<int>(VRLERR_KESHCTRL_FILE)));
    return VRLERR_KESHCTRL_FILE;
  }

  std::string backup;
  // 0 means a backup was made by this call. The value is needed again after a failed copy and
  // after a failed bus load.
  int m = CVRLKESHFileBackUpMng::BackUp(platform, sim_dll, &backup);
  if (m != 0) {
    // Also the first load of a target (1: nothing to back up); the copy decides.
    log.Report(0, Format("[VRLKESHSimOnlineLoadUCA()] CVRLKESHFileBackUpMng::BackUp(%s, ans) = %d.",
                         sim_dll.c_str(), m));
  }
  // The DLL was named here as "NAME.dll"; it is found whatever its case.
  if (platform.CopyFile(platform.ResolveCase(source_dll), sim_dll, true) != 0) {
    // On a first load `m` is 1 and there is no earlier DLL of this call to put back.
    if (m == 0) {
      int u = CVRLKESHFileBackUpMng::Undo(platform, sim_dll);
      if (u != 0) {
        log.Report(static_cast<uint32_t>(u),
                   Format("[VRLKESHSimOnlineLoadUCA()] CVRLKESHFileBackUpMng::Undo(%s) = %d.",
                          sim_dll.c_str(), u));
      }
    }
    // The report carries -1 for the failed platform call, while the caller gets
    // VRLERR_KESHCTRL_FILE.
    log.Report(kMinusOne, Format("[VRLKESHSimOnlineLoadUCA()] ::CopyFile(%s, %s, TRUE) = FALSE.",
                                 source_dll.c_str(), sim_dll.c_str()));
    return VRLERR_KESHCTRL_FILE;
  }

  // The debug symbols never decide the outcome.
  std::string sim_pdb;
  // Kept apart from `m`, because the DLL may have had an earlier copy where the PDB had none, or
  // the reverse.
  bool pdb_backed_up = false;
  std::string source_pdb;
  if (!GetPDBFileName(target, dll_path, &source_pdb)) {
    log.Report(kMinusOne, Format("[VRLKESHSimOnlineLoadUCA()] GetPDBFileName(%s, %s, ans) = FALSE.",
                                 target, dll_path));
  } else if (!GetSimPDBFileName(target, top, &sim_pdb)) {
    log.Report(
        kMinusOne,
        Format("[VRLKESHSimOnlineLoadUCA()] GetSimPDBFileName(%s, %s, ans) = FALSE.", target, top));
  } else {
    std::string pdb_backup;
    pdb_backed_up = CVRLKESHFileBackUpMng::BackUp(platform, sim_pdb, &pdb_backup) == 0;
    // The copy's result is not looked at, so a build without a PDB still loads.
    platform.CopyFile(platform.ResolveCase(source_pdb), sim_pdb, true);
  }

  bool bus_opened = false;
  // Three outcomes follow. No simulator answering gives 0 and the new files stay. A device that
  // does not open gives VRLERR_KESHCTRL_BUSIO with `bus_opened` false, and they stay too. Any
  // other code comes from the conversation itself and leads to the undo steps below.
  uint32_t r =
      RunBusLoad(sv, fn, kSimBusDevice, true, target, domain, station_no, true, &bus_opened);
  // When the bus device could not be opened the simulator was told nothing;
  // the copies stay, as they do when no simulator answers.
  if (r == 0 || !bus_opened) return r;
  // Put back what this call moved aside. A backup this call did not make
  // (left by an earlier load) is older than what was in place, so it stays.
  if (m == 0) CVRLKESHFileBackUpMng::Undo(platform, sim_dll);
  if (pdb_backed_up) CVRLKESHFileBackUpMng::Undo(platform, sim_pdb);
  // The bus code is returned whatever the undo steps gave, so the caller sees the original cause.
  return r;
}

uint32_t SimOnlineUnLoadUCA(Services& sv, const char* project, const char* station,
                            const char* target, const char* ip, uint32_t domain,
                            uint32_t station_no) {
  const char* fn = "VRLKESHSimOnlineUnLoadUCA";
  LogService& log = sv.log;
  if (uint32_t rc = BeginOperation(log, fn, project, station, target, false, nullptr, ip, domain,
                                   station_no)) {
    return rc;
  }

  // The bus comes first: if the unload fails, the function returns with both files still in place.
  // A simulator that does not answer counts as success here, so the files are deleted in that case
  // as well.
  if (uint32_t r = RunBusLoad(sv, fn, kSimBusDevice, false, target, domain, station_no, true)) {
    return r;
  }

  // Each file's folder is asked for afresh, as its own step.
  const char* kinds[2] = {"GetSimDLLFileName", "GetSimPDBFileName"};
  // Pass 0 handles the DLL and pass 1 the PDB. A path failure in pass 1 returns an error after the
  // DLL deletion was already requested.
  for (int i = 0; i < 2; ++i) {
    // Declared inside the loop, so each pass starts from an empty, zeroed buffer.
    char top[kMaxPath] = {};
    int32_t t = VRLTestGetMQTestTopPathA(project, station, top, static_cast<int32_t>(kMaxPath));
    if (t != 0) {
      log.Report(VRLERR_KESHCTRL_FILE,
                 Format("[VRLKESHSimOnlineUnLoadUCA()] VRLTestGetMQTestTopPathA(%s, %s, Ans, "
                        "MAX_PATH) = %d.",
                        project, station, static_cast<int>(t)));
      return VRLERR_KESHCTRL_FILE;
    }
    std::string file;
    bool built =
        i == 0 ? GetSimDLLFileName(target, top, &file) : GetSimPDBFileName(target, top, &file);
    // Without a complete path nothing may be deleted, so the function returns before reaching
    // DeleteFile.
    if (!built) {
      log.Report(
          VRLERR_KESHCTRL_FILE,
          Format("[VRLKESHSimOnlineUnLoadUCA()] %s(%s, %s, Ans) = FALSE.", kinds[i], target, top));
      return VRLERR_KESHCTRL_FILE;
    }
    // A file that is not there is already unloaded.
    sv.platform.DeleteFile(file);
  }
  return 0;
}

}  // namespace vrl::online
