/* Bus driver: the binary interface the control library and the station
 * simulator use. A handle is a file descriptor that polls readable (POLLIN)
 * when a message can be read with PyxRead. After a failed PyxWrite or PyxRead
 * the driver's error number is left in errno; PyxGetLastError returns the
 * calling thread's last driver error number.
 *
 * This build is the substitute bus of a Linux host: processes of one user
 * exchange bus messages through Unix-domain datagram sockets in a per-user bus
 * folder, one socket per open handle and one per attached station (and one
 * more beside it that it sends from, once it has sent); no daemon.
 * pyxnthmi/DESIGN.md tells how messages are routed. What a caller can rely on:
 *
 *  - Devices: "/dev/mq00" (the control bus) and "/dev/zq00" (the station
 *    simulator's bus) are separate buses; letter case does not matter. Opening
 *    one succeeds whenever the bus folder is usable: env PYX_BUS_DIR, else
 *    $XDG_RUNTIME_DIR/pyx, else /tmp/pyx-<uid>; it is created with mode 0700
 *    and refused (EACCES) when another user owns it or others may write to it.
 *  - PyxWrite sends one message (32..2060 bytes, its data no longer than what
 *    was written) to the station named by its dest field. It succeeds (the
 *    byte count) when the bus took the message; when no station listens there
 *    the driver hands the sender a report instead (recvKind 2, the message's
 *    header with apwl 0 and p_sts PYX_PSTS_NO_DESTINATION), as a real bus does.
 *  - PyxRead waits up to PYX_READ_TIMEOUT_MS (env of the same name, default
 *    2000) for the next message and returns PYX_RECV_SIZE, or 0 when nothing
 *    came; a handle opened with mode PYX_MODE_NONBLOCK never waits. Datagrams that are not
 * well-formed bus messages are dropped and counted (PyxGetHandleStats), never handed out.
 *  - A handle whose bus end was lost (PyxResetDevice) polls POLLHUP; PyxRead
 *    and PyxWrite on it fail with ENETRESET. Close it and open again.
 *  - Errors: EBADF (not an open handle), EINVAL (bad argument or size),
 *    ENOTTY (unknown control code), ENODEV (unknown device), EACCES (unsafe
 *    bus folder), ENAMETOOLONG (bus folder path too long for a socket),
 *    EADDRINUSE (a station already listens at that address).
 *
 * On Windows the substitute driver is PyxNthmi.dll: a handle is the number
 * of a Win32 event, signalled while a message can be read (wait on it with
 * WaitForSingleObject), and each handle relays over UDP on loopback to the
 * bus gateway (pyx_gateway) on a Linux host, which opens a real handle of
 * this bus for it; env PYX_GATEWAY_FILE names the gateway's file, which
 * must be the user's own and readable by nobody else (else EACCES). The
 * gateway frees the handles of a process that ends without closing them.
 *
 * The control library calls only the seven functions of the fixed interface;
 * the functions marked "extension" are for stations, simulators and tools.
 */
#ifndef PYXNTHMI_H_
#define PYXNTHMI_H_

#include <stdint.h>

/* Windows builds export through a module-definition file. */
#if defined(__GNUC__) && !defined(_WIN32)
#define PYX_API __attribute__((visibility("default")))
#else
#define PYX_API
#endif

/* VRL_CALL: the calling convention of every export of this library family.
   32-bit Windows: __stdcall, the convention of the system's own DLL
   interfaces, which host tools that declare DLL functions themselves (and
   managed code's platform invoke) assume unless told otherwise; the DLL
   exports the plain names, without the @n suffix. Elsewhere there is one
   convention and the macro is empty. */
#ifndef VRL_CALL
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define VRL_CALL __stdcall
#else
#define VRL_CALL
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PyxIoctlParam {
  void *buffer;
  uint32_t length;
} PyxIoctlParam;

/* Control codes. */
#define PYX_IOCTL_REGIST_APCMD 0xE000F808u /* buffer: one 16-bit command code, length 2 */
#define PYX_IOCTL_SIM_MODE 0xE000F830u     /* buffer: 16-bit 0xFFF0, 16-bit 0, length 4 */

/* Open modes (PyxOpen's third argument, PyxOpenStation's last). */
#define PYX_MODE_WAIT 0     /* PyxRead waits for the next message */
#define PYX_MODE_NONBLOCK 1 /* PyxRead returns 0 at once when none is queued */

/* Sizes. */
#define PYX_HEADER_SIZE 32
#define PYX_MESSAGE_MAX 2060
#define PYX_RECV_SIZE 2076

/* Receive buffer filled by PyxRead (little-endian):
 *   0     u32  recvKind: PYX_RECV_MESSAGE, PYX_RECV_REPORT, or a notice kind
 *               that a station chose (PyxSendTo); receivers skip notices
 *   4     u32  source: the sender's bus address (below); answer with PyxSendTo
 *   8     2060 the bus message, zero behind the bytes that arrived
 *   2068  u32  number of message bytes that arrived
 *   2072  u32  0 */
#define PYX_RECV_MESSAGE 1u
#define PYX_RECV_REPORT 2u

/* Bus addresses: a station is PYX_SOURCE_STATION | domain << 8 | station; an
 * open handle has a node number of its own (1 .. 0x7FFFFFFF), shown as the
 * source of what it writes. PYX_TO_LISTENERS as a destination of PyxSendTo
 * means every handle of the bus that listens for the message's command code
 * (registered it with PYX_IOCTL_REGIST_APCMD, or is in simulator mode). */
#define PYX_SOURCE_STATION 0x80000000u
#define PYX_TO_LISTENERS 0u

/* p_sts of a report on a message that was not delivered. */
#define PYX_PSTS_NO_DESTINATION 0x01u /* nobody listens at the destination */
#define PYX_PSTS_BUSY 0x02u           /* the destination did not take it in time */

/* Registration: a message addressed to a handle (an answer to what it wrote)
 * is always delivered to it; messages a station sends to PYX_TO_LISTENERS
 * reach only the handles that registered their command code, and on any bus
 * the handles in simulator mode. */

PYX_API int32_t VRL_CALL PyxOpen(int32_t *handle, const char *deviceName, int32_t mode);
PYX_API int32_t VRL_CALL PyxClose(int32_t handle);
PYX_API int32_t VRL_CALL PyxIoctl(int32_t handle, uint32_t controlCode, PyxIoctlParam *param);
PYX_API int32_t VRL_CALL PyxWrite(int32_t handle, const void *message, int32_t byteCount);
PYX_API int32_t VRL_CALL PyxRead(int32_t handle, void *buffer, int32_t capacity);
PYX_API int32_t VRL_CALL PyxGetDeviceName(char *buffer /* 260 */, int32_t index);
PYX_API int32_t VRL_CALL PyxGetLastError(void);

/* Extension: attaches as the station at (device, domain 1..255, station
 * 1..255) and opens a handle that receives every message written to that
 * address. One station per address and bus (EADDRINUSE); the address of a
 * station that went away without closing is taken over. `mode` as PyxOpen. */
PYX_API int32_t VRL_CALL PyxOpenStation(int32_t *handle, const char *deviceName, uint32_t domainNo,
                                        uint32_t stationNo, int32_t mode);

/* Extension: sends a message to a bus address (a received buffer's source, a
 * station address, or PYX_TO_LISTENERS) with the recvKind the receiver is to
 * see. Same sizes and results as PyxWrite; a message to listeners has no
 * delivery report. */
PYX_API int32_t VRL_CALL PyxSendTo(int32_t handle, uint32_t destination, uint32_t recvKind,
                                   const void *message, int32_t byteCount);

/* Extension: counters of one handle. */
typedef struct PyxHandleStats {
  uint64_t delivered; /* messages PyxRead handed out */
  uint64_t malformed; /* datagrams dropped because they were not well-formed */
  uint64_t filtered;  /* messages to listeners this handle does not listen for */
  uint64_t reports;   /* not-delivered reports made for this handle's messages */
  uint32_t address;   /* this handle's bus address */
} PyxHandleStats;
PYX_API int32_t VRL_CALL PyxGetHandleStats(int32_t handle, PyxHandleStats *stats);

/* Extension: a reset of this host's bus adapter: every handle this process
 * opened with PyxOpen on the device loses its bus end (it polls POLLHUP,
 * nobody reaches it any more); stations attached with PyxOpenStation are
 * other nodes of the bus and stay. Handles opened afterwards work. Returns
 * how many handles were reset. */
PYX_API int32_t VRL_CALL PyxResetDevice(const char *deviceName);

#ifdef __cplusplus
}
#endif

#endif /* PYXNTHMI_H_ */
