// File transfers and deletions over a management connection that the caller
// has opened and put into the management status it wants (offline load,
// online load). Nothing here opens, closes or keeps the socket: it stays
// connected and the caller's after every outcome.
//
// Every request is one frame (header and parameter in one buffer, one send),
// answered before the next request goes out; the answers come through
// WaitForReceiveFrame, whose time-outs apply. Each step reports its own
// failure in the channel and the words the system uses; SendFile adds its
// own event line after the step's.
//
// Names that do not fit are refused before anything is sent, never cut:
// a station-side name of more than 99 bytes, or a local file whose absolute
// path has more than 259, gives VRLERR_KESHCTRL_NAMETOOLONG. A station-side
// name that is not a plain file name (".", "..", or holding a separator)
// gives VRLERR_COMMON_INVALIDPARAM: the station would take it for a path.
#ifndef VRL_TRANSFER_SEND_FILE_H_
#define VRL_TRANSFER_SEND_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/log_service.h"
#include "mngchannel/mng_frame.h"
#include "mngchannel/timeout_socket.h"
#include "platform/platform.h"
#include "transfer/status_record.h"
#include "wire/file_requests.h"

namespace vrl::transfer {

// The local address the requests carry as szSrcAddr: writes "0.0.0.0" and
// returns true when `capacity` is at least 16; otherwise writes nothing.
bool GetHostAddr(char* buffer, size_t capacity);

// Transfers the local file at `local_path` under `name` into the store of
// `kind`: start request, data blocks of 7900 bytes driven by the reads (a
// file that grows meanwhile gets further blocks), finish request. The file
// is opened once, read once front to back through one block buffer, and
// closed before the return. Every caller passes "0.0.0.0", 0, 0 and 1 for the
// last four.
//
// Returns 0; VRLERR_KESHCTRL_SOCKET (no local address); VRLERR_KESHCTRL_FILE
// (open, status, read, file of 2^31 bytes or more); the name codes above;
// or what the failing step returned (the station's start or finish result
// unchanged). After a failed read or data block nothing more is sent.
uint32_t SendFile(LogService& log, Platform& platform, const std::string& name,
                  const std::string& local_path, uint32_t kind, mng::CTimeOutSocket& socket,
                  const char* peer_addr, uint16_t dst_domain, uint16_t dst_station,
                  uint16_t finish_flag);

// One start request (0x210). Returns the answer's result field (offset 112)
// unchanged, VRLERR_KESHCTRL_SOCKET for a failed send, the wait's code, or
// VRLERR_KESHCTRL_INVALIDANSWER for an answer too short to hold the result.
uint32_t SendFileStartSignal(LogService& log, const std::string& name, uint32_t kind,
                             const FileStatusRecord& status, uint32_t block_count,
                             mng::CTimeOutSocket& socket,
                             const mng::MngFrameHeader& transfer_header);

// One data block (0x211) of `data_size` bytes (at most 7900; the rest of the
// block is zero). Judged by u32Return alone: 0 gives 0, anything else
// VRLERR_KESHCTRL_FILE. Reports go to the error service without an event
// line.
uint32_t SendFileSignal(LogService& log, const std::string& name, uint32_t kind, uint32_t buffersum,
                        uint32_t buffernum, uint32_t reserved, const uint8_t* data,
                        uint32_t data_size, const FileStatusRecord& status,
                        mng::CTimeOutSocket& socket, const mng::MngFrameHeader& transfer_header);

// One finish request (0x212). Writes the answer's result field (offset 400)
// to the event log and returns it unchanged; VRLERR_KESHCTRL_FILE for a
// failed send, the wait's code, VRLERR_KESHCTRL_INVALIDANSWER for a short
// answer.
uint32_t SendFileFinishSignal(LogService& log, const std::string& name, uint32_t kind,
                              const FileStatusRecord& status, uint32_t block_count,
                              uint16_t finish_flag, mng::CTimeOutSocket& socket,
                              const mng::MngFrameHeader& transfer_header);

// Deletes one file of `kind` at the station (0x220). Returns the answer's
// result field (offset 104); VRLERR_KESHCTRL_SOCKET for a failed send or a
// non-zero u32Return; the wait's code; VRLERR_KESHCTRL_INVALIDANSWER for a
// short answer; the name codes above (an empty name is refused too: it
// would empty the whole store, which is KESHCleanDirectory's work).
uint32_t SendDeleteFileSignal(LogService& log, uint32_t kind, const std::string& name,
                              mng::CTimeOutSocket& socket);

// Deletes every file of `kind` at the station: the delete request with an
// all-zero name. Results as SendDeleteFileSignal; reports go to the error
// service without an event line.
uint32_t KESHCleanDirectory(LogService& log, uint32_t kind, mng::CTimeOutSocket& socket);

}  // namespace vrl::transfer

#endif  // VRL_TRANSFER_SEND_FILE_H_
