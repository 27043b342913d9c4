#include "transfer/send_file.h"

#include <cstring>
#include <vector>

#include "VRLKESHCtrl.h"

namespace vrl::transfer {
namespace {

using mng::CTimeOutSocket;
using mng::kMngHeaderSize;
using mng::MngFrameHeader;

constexpr const char* kSignalPrefix = "SendFileSignal()[LibVRLKESHCtrl.dll], ";

// The header of one request: a copy of the transfer header with its own
// command and parameter size, in front of the parameter, in one buffer.
std::vector<uint8_t> NewFrame(const MngFrameHeader& base, uint32_t command, size_t param_size) {
  MngFrameHeader h = base;
  h.u32Command = command;
  h.u32ParamSize = static_cast<uint32_t>(param_size);
  std::vector<uint8_t> frame(kMngHeaderSize + param_size, 0);
  mng::EncodeHeader(h, frame.data());
  return frame;
}

bool SendFrame(CTimeOutSocket& socket, const std::vector<uint8_t>& frame) {
  return socket.Send(frame.data(), frame.size()) == static_cast<int>(frame.size());
}

// The full name the status record carries. A relative path is taken from the
// working folder, as the open itself does; no other normalisation.
std::string AbsolutePath(Platform& platform, const std::string& path) {
  if (IsAbsolutePath(path)) return path;
  std::string out;
  if (platform.CurrentFolder(&out) != 0) return path;
  if (out.empty() || (out.back() != '/' && out.back() != kPathSeparator)) out += kPathSeparator;
  return out + path;
}

// Fills `block` with up to kBlockSize bytes; short only at the end of the
// file. False when the platform reports a failed read.
bool ReadBlock(Platform& platform, int fd, uint8_t* block, size_t* got) {
  size_t have = 0;
  while (have < kBlockSize) {
    IoResult r = platform.Read(fd, block + have, kBlockSize - have);
    if (r.n < 0) return false;
    if (r.n == 0) break;
    have += static_cast<size_t>(r.n);
  }
  *got = have;
  return true;
}

// Station-side names are checked where they enter a request, so that neither
// a listing entry nor an argument is ever cut or sent as a path.
uint32_t CheckStationName(LogService& log, const char* function, const std::string& name) {
  if (name.size() > kMaxNameLength) {
    log.Event(kEventExport, Format("%s: File name(%s) too long: %zu bytes (at most %zu).", function,
                                   name.c_str(), name.size(), kMaxNameLength));
    return VRLERR_KESHCTRL_NAMETOOLONG;
  }
  if (name.empty() || !IsPlainFileName(name)) {
    log.Event(kEventExport,
              Format("%s: File name(%s) is not a plain file name.", function, name.c_str()));
    return VRLERR_COMMON_INVALIDPARAM;
  }
  return 0;
}

}  // namespace

bool GetHostAddr(char* buffer, size_t capacity) {
  if (buffer == nullptr || capacity < 16) return false;
  std::memset(buffer, 0, 16);
  std::memcpy(buffer, "0.0.0.0", 7);
  return true;
}

uint32_t SendFileStartSignal(LogService& log, const std::string& name, uint32_t kind,
                             const FileStatusRecord& status, uint32_t block_count,
                             CTimeOutSocket& socket, const MngFrameHeader& transfer_header) {
  std::vector<uint8_t> frame = NewFrame(transfer_header, mng::kCmdFileStart, kStartParamSize);
  EncodeFileStart({name, kind, static_cast<uint32_t>(status.size), block_count, 0},
                  frame.data() + kMngHeaderSize);
  if (!SendFrame(socket, frame)) {
    log.Event(kEventExport, "SendFileStartSignal(): CSocket.Send() error.");
    return VRLERR_KESHCTRL_SOCKET;
  }
  frame = {};
  MngFrameHeader answer;
  Bytes param;
  if (uint32_t rc = mng::WaitForReceiveFrame(log, socket, &answer, &param,
                                             static_cast<int32_t>(mng::kCmdFileStart))) {
    log.Event(kEventExport, "SendFileStartSignal(): WaitForReceiveFrame() error.");
    return rc;
  }
  uint32_t result = 0;
  if (!ReadAnswerResult(param, start_off::u32Result, &result)) {
    log.Event(kEventExport, Format("SendFileStartSignal(): answer parameter too short (%zu bytes).",
                                   param.size()));
    return VRLERR_KESHCTRL_INVALIDANSWER;
  }
  return result;
}

uint32_t SendFileSignal(LogService& log, const std::string& name, uint32_t kind, uint32_t buffersum,
                        uint32_t buffernum, uint32_t reserved, const uint8_t* data,
                        uint32_t data_size, const FileStatusRecord& status, CTimeOutSocket& socket,
                        const MngFrameHeader& transfer_header) {
  if (data_size > kBlockSize) {
    log.ReportNoEvent(VRLERR_KESHCTRL_FILE,
                      Format("%sInvalid Buffer Size = '%d' ( > %d).", kSignalPrefix,
                             static_cast<int>(data_size), static_cast<int>(kBlockSize)));
    return VRLERR_KESHCTRL_FILE;
  }
  const std::string block_text = Format("<buffersum=%d, buffernum=%d>", static_cast<int>(buffersum),
                                        static_cast<int>(buffernum));
  std::vector<uint8_t> frame = NewFrame(transfer_header, mng::kCmdFileData, kDataParamSize);
  uint8_t* param_out = frame.data() + kMngHeaderSize;
  EncodeFileData(
      {name, kind, static_cast<uint32_t>(status.size), buffersum, buffernum, data_size, reserved},
      nullptr, param_out);
  if (data != nullptr && data_size > 0) std::memcpy(param_out + data_off::data, data, data_size);
  if (!SendFrame(socket, frame)) {
    log.ReportNoEvent(VRLERR_KESHCTRL_SOCKET,
                      std::string(kSignalPrefix) + "Can't send by socket." + block_text);
    return VRLERR_KESHCTRL_SOCKET;
  }
  frame = {};
  MngFrameHeader answer;
  Bytes param;
  if (uint32_t rc = mng::WaitForReceiveFrame(log, socket, &answer, &param,
                                             static_cast<int32_t>(mng::kCmdFileData))) {
    log.ReportNoEvent(rc, std::string(kSignalPrefix) + "Can't WaitForReceiveFrame()." + block_text);
    return rc;
  }
  if (answer.u32Return != 0) {
    log.ReportNoEvent(VRLERR_KESHCTRL_FILE,
                      std::string(kSignalPrefix) + "Receive invalid message." + block_text);
    return VRLERR_KESHCTRL_FILE;
  }
  return 0;
}

uint32_t SendFileFinishSignal(LogService& log, const std::string& name, uint32_t kind,
                              const FileStatusRecord& status, uint32_t block_count,
                              uint16_t finish_flag, CTimeOutSocket& socket,
                              const MngFrameHeader& transfer_header) {
  std::vector<uint8_t> frame = NewFrame(transfer_header, mng::kCmdFileFinish, kFinishParamSize);
  FileFinish f;
  f.name = name;
  f.kind = kind;
  f.finish_mark = 1;
  f.size = static_cast<uint32_t>(status.size);
  f.block_count = block_count;
  f.finish_flag = finish_flag;
  f.status = status;
  EncodeFileFinish(f, frame.data() + kMngHeaderSize);
  if (!SendFrame(socket, frame)) {
    // Unlike the other requests, a failed finish send is a failed transfer step.
    log.Event(kEventExport, "SendFileFinishSignal(): CSocket.Send() error.");
    return VRLERR_KESHCTRL_FILE;
  }
  frame = {};
  MngFrameHeader answer;
  Bytes param;
  if (uint32_t rc = mng::WaitForReceiveFrame(log, socket, &answer, &param,
                                             static_cast<int32_t>(mng::kCmdFileFinish))) {
    log.Event(kEventExport, "SendFileFinishSignal(): WaitForReceiveFrame() error.");
    return rc;
  }
  uint32_t result = 0;
  if (!ReadAnswerResult(param, finish_off::u32Result, &result)) {
    log.Event(
        kEventExport,
        Format("SendFileFinishSignal(): answer parameter too short (%zu bytes).", param.size()));
    return VRLERR_KESHCTRL_INVALIDANSWER;
  }
  log.Event(kEventExport, Format("SendFileFinishSignal(): Return value = 0x%x.", result));
  return result;
}

uint32_t SendFile(LogService& log, Platform& platform, const std::string& name,
                  const std::string& local_path, uint32_t kind, CTimeOutSocket& socket,
                  const char* peer_addr, uint16_t dst_domain, uint16_t dst_station,
                  uint16_t finish_flag) {
  char src_addr[mng::kMngAddrSize];
  if (!GetHostAddr(src_addr, sizeof src_addr)) {
    log.Event(kEventExport, "SendFile(): GetHostAddr() error.");
    return VRLERR_KESHCTRL_SOCKET;
  }
  MngFrameHeader header = mng::RequestHeader(peer_addr, 0, 0);
  header.szSrcAddr = src_addr;
  header.u16DstDomain = dst_domain;
  header.u16DstStation = dst_station;

  if (uint32_t rc = CheckStationName(log, "SendFile()", name)) return rc;
  const std::string full_name = AbsolutePath(platform, local_path);
  if (full_name.size() > kMaxPathLength) {
    log.Event(kEventExport, Format("SendFile(): File(%s) path too long: %zu bytes (at most %zu).",
                                   full_name.c_str(), full_name.size(), kMaxPathLength));
    return VRLERR_KESHCTRL_NAMETOOLONG;
  }

  UniqueFd file;
  if (platform.OpenForRead(local_path, &file) != 0) {
    log.Event(kEventExport, Format("SendFile(): File(%s) open error.", local_path.c_str()));
    return VRLERR_KESHCTRL_FILE;
  }
  FileStat stat;
  if (platform.StatFd(file.get(), &stat) != 0) {
    log.Event(kEventExport, Format("SendFile(): CFile(%s).GetStatus() error.", local_path.c_str()));
    return VRLERR_KESHCTRL_FILE;
  }
  if (stat.size > 0x7FFFFFFFull) {
    // The size fields are 32-bit signed: a station would be told a wrong size.
    log.Event(kEventExport,
              Format("SendFile(): File(%s) too large: %llu bytes (at most %d).", local_path.c_str(),
                     static_cast<unsigned long long>(stat.size), 0x7FFFFFFF));
    return VRLERR_KESHCTRL_FILE;
  }
  // A status taken through the descriptor knows no name; the hidden bit
  // comes from the name, as the file system of the station's host has it.
  const size_t cut = full_name.find_last_of('/');
  const std::string base = cut == std::string::npos ? full_name : full_name.substr(cut + 1);
  if (IsHiddenName(base)) stat.attributes |= kAttrHidden;
  const FileStatusRecord status = MakeStatusRecord(stat, full_name);
  const uint32_t block_count = BlockCount(static_cast<uint32_t>(status.size));

  if (uint32_t rc = SendFileStartSignal(log, name, kind, status, block_count, socket, header)) {
    log.Event(kEventExport, "SendFile(): SendFileStartSignal() error.");
    return rc;
  }

  // The reads drive the loop, not the announced count: a file that grows
  // meanwhile gets further blocks, and the receiver takes the true length of
  // the last one from the announced size.
  uint8_t block[kBlockSize];
  for (uint32_t index = 0;; ++index) {
    std::memset(block, 0, sizeof block);
    size_t got = 0;
    if (!ReadBlock(platform, file.get(), block, &got) || index == 0xFFFFFFFFu) {
      log.Event(kEventExport, "SendFile(): CFile.Read() error.");
      return VRLERR_KESHCTRL_FILE;
    }
    if (uint32_t rc = SendFileSignal(log, name, kind, block_count, index, 0, block, kBlockSize,
                                     status, socket, header)) {
      log.Event(kEventExport, "SendFile(): SendFileSignal() error.");
      return rc;
    }
    if (got < kBlockSize) break;
  }

  if (uint32_t rc =
          SendFileFinishSignal(log, name, kind, status, block_count, finish_flag, socket, header)) {
    log.Event(kEventExport, "SendFile(): SendFileFinishSignal() error.");
    return rc;
  }
  return 0;
}

namespace {

// The exchange shared by a deletion and a cleaning. Reports nothing; returns
// the step that failed so that each caller can report in its own words.
enum class DeleteStep { kDone, kSend, kWait, kReturn, kShort };

DeleteStep ExchangeDelete(LogService& log, uint32_t kind, const std::string& name,
                          CTimeOutSocket& socket, uint32_t* code) {
  // A delete request carries no destination: a new header, not a transfer's.
  std::vector<uint8_t> frame =
      NewFrame(mng::RequestHeader(nullptr, 0, 0), mng::kCmdFileDelete, kDeleteParamSize);
  EncodeFileDelete({kind, name, 0}, frame.data() + kMngHeaderSize);
  if (!SendFrame(socket, frame)) {
    *code = VRLERR_KESHCTRL_SOCKET;
    return DeleteStep::kSend;
  }
  frame = {};  // released after the send, as every request
  MngFrameHeader answer;
  Bytes param;
  if (uint32_t rc = mng::WaitForReceiveFrame(log, socket, &answer, &param,
                                             static_cast<int32_t>(mng::kCmdFileDelete))) {
    *code = rc;
    return DeleteStep::kWait;
  }
  if (answer.u32Return != 0) {
    *code = VRLERR_KESHCTRL_SOCKET;
    return DeleteStep::kReturn;
  }
  if (!ReadAnswerResult(param, delete_off::u32Result, code)) {
    *code = VRLERR_KESHCTRL_INVALIDANSWER;
    return DeleteStep::kShort;
  }
  return DeleteStep::kDone;
}

}  // namespace

uint32_t SendDeleteFileSignal(LogService& log, uint32_t kind, const std::string& name,
                              CTimeOutSocket& socket) {
  if (uint32_t rc = CheckStationName(log, "SendDeleteFileSignal()", name)) return rc;
  uint32_t code = 0;
  switch (ExchangeDelete(log, kind, name, socket, &code)) {
    case DeleteStep::kSend:
      log.Event(kEventExport, "SendDeleteFileSignal(): CSocket.Send()error.");
      return code;
    case DeleteStep::kWait:
      log.Event(kEventExport, "SendDeleteFileSignal(): WaitForReceiveFrame() error.");
      return code;
    case DeleteStep::kReturn:
      log.Event(kEventExport, "SendDeleteFileSignal(): 'hdr.u32Return != SUCCEED' error.");
      return code;
    case DeleteStep::kShort:
      log.Event(kEventExport, "SendDeleteFileSignal(): answer parameter too short.");
      return code;
    case DeleteStep::kDone:
      break;
  }
  log.Event(kEventExport, Format("SendDeleteFileSignal() = %d.", 0));
  if (code != 0) {
    // The exchange went through but the station kept the file; callers that
    // go on with a listing do not report it, so it is said here.
    log.Event(kEventExport,
              Format("SendDeleteFileSignal(): File(%s) not deleted, return value = 0x%x.",
                     name.c_str(), code));
  }
  return code;
}

uint32_t KESHCleanDirectory(LogService& log, uint32_t kind, CTimeOutSocket& socket) {
  uint32_t code = 0;
  switch (ExchangeDelete(log, kind, std::string(), socket, &code)) {
    case DeleteStep::kSend:
      log.ReportNoEvent(code, "KESHCleanDirectory(), sock->Send().");
      return code;
    case DeleteStep::kWait:
      log.ReportNoEvent(code, "KESHCleanDirectory(), WaitForReceiveFrame().");
      return code;
    case DeleteStep::kReturn:
      log.ReportNoEvent(code, "KESHCleanDirectory(), Return value from VRLKESHMng.");
      return code;
    case DeleteStep::kShort:
      log.ReportNoEvent(code, "KESHCleanDirectory(), answer parameter too short.");
      return code;
    case DeleteStep::kDone:
      break;
  }
  log.Event(kEventExport, Format("KESHCleanDirectory() = %d.", 0));
  return code;
}

}  // namespace vrl::transfer
