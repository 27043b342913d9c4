/* Control library of the KESH station program: the 35 flat exports.
 *
 * Every export runs to completion on the caller's thread and returns a 32-bit
 * result code (0 = success). Texts are zero-terminated code page 932 byte
 * strings, passed through unchanged. The station-information and error-log
 * exports share process-wide state and are to be called from one thread at a
 * time; every other export may be called from several threads at once.
 */
#ifndef VRLKESHCTRL_H_
#define VRLKESHCTRL_H_

#include <stdint.h>

/* Windows builds export through a module-definition file. */
#if defined(__GNUC__) && !defined(_WIN32)
#define VRL_API __attribute__((visibility("default")))
#else
#define VRL_API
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

typedef uint32_t VRLRESULT;

enum {
#define VRL_RESULT_CODE(name, value, meaning) name = (int)(value),
#include "VRLKESHCtrl_codes.def"
#undef VRL_RESULT_CODE
};
/* Directory creation passes an operating-system error number n on as
   VRLERR_KESHCTRL_SYSTEM + n (the Windows numbering, on every host). */
#define VRLERR_KESHCTRL_SYSTEM 0x20507000u

/* Management status values. */
#define VRLKESHMNG_SLEEP_STATUS 3
#define VRLKESHMNG_MON_STATUS 4
#define VRLKESHMNG_OFFLD_STATUS 7
#define VRLKESHMNG_ONLD_STATUS 8

/* Station file stores. */
#define VRL_KESH_UCA_FILE 0x100
#define VRL_KESH_WEXINFO_FILE 0x101
#define VRL_KESH_WEXC_FILE 0x102

/* start/stop over the bus */
VRL_API VRLRESULT VRL_CALL VRLStartKESH(const char *projectName, const char *stationName,
                                        const char *ipAddress, uint32_t domainNo,
                                        uint32_t stationNo);
VRL_API VRLRESULT VRL_CALL VRLAsyncStartKESH(const char *projectName, const char *stationName,
                                             const char *ipAddress, uint32_t domainNo,
                                             uint32_t stationNo);
VRL_API VRLRESULT VRL_CALL VRLStopKESH(const char *projectName, const char *stationName,
                                       const char *ipAddress, uint32_t domainNo,
                                       uint32_t stationNo);
VRL_API VRLRESULT VRL_CALL VRLAsyncStopKESH(const char *projectName, const char *stationName,
                                            const char *ipAddress, uint32_t domainNo,
                                            uint32_t stationNo);

/* start/stop through the management service */
VRL_API VRLRESULT VRL_CALL VRLStartKESHbySocket(const char *projectName, const char *stationName,
                                                const char *ipAddress, uint32_t domainNo,
                                                uint32_t stationNo);
VRL_API VRLRESULT VRL_CALL VRLAsyncStartKESHbySocket(const char *projectName,
                                                     const char *stationName, const char *ipAddress,
                                                     uint32_t domainNo, uint32_t stationNo);
VRL_API VRLRESULT VRL_CALL VRLStopKESHbySocket(const char *projectName, const char *stationName,
                                               const char *ipAddress, uint32_t domainNo,
                                               uint32_t stationNo);
VRL_API VRLRESULT VRL_CALL VRLAsyncStopKESHbySocket(const char *projectName,
                                                    const char *stationName, const char *ipAddress,
                                                    uint32_t domainNo, uint32_t stationNo);

/* management status */
VRL_API VRLRESULT VRL_CALL VRLGetKESHMngStatus(const char *projectName, const char *stationName,
                                               const char *ipAddress, uint32_t domainNo,
                                               uint32_t stationNo, uint16_t *status);
VRL_API VRLRESULT VRL_CALL VRLGetKESHMngStatus1(const char *projectName, const char *stationName,
                                                const char *ipAddress, uint32_t domainNo,
                                                uint32_t stationNo, uint32_t *statusWord);
VRL_API VRLRESULT VRL_CALL VRLGetKESHStatus(const char *projectName, const char *stationName,
                                            const char *ipAddress, uint32_t domainNo,
                                            uint32_t stationNo, uint16_t *state);
VRL_API VRLRESULT VRL_CALL VRLGetKESHStatusAndKeyCode(const char *projectName,
                                                      const char *stationName,
                                                      const char *ipAddress, uint32_t domainNo,
                                                      uint32_t stationNo, uint16_t *state,
                                                      uint16_t *keyCode);
VRL_API VRLRESULT VRL_CALL VRLCheckKESHMngStatus(void);
VRL_API VRLRESULT VRL_CALL VRLKESHSetKESHMngStatus(const char *ipAddress, uint32_t status);

/* offline load */
VRL_API VRLRESULT VRL_CALL VRLKESHSendUCA(const char *projectName, const char *stationName,
                                          const char *targetProgram, const char *targetDllPath,
                                          const char *ipAddress, uint32_t domainNo,
                                          uint32_t stationNo);
VRL_API VRLRESULT VRL_CALL VRLKESHSendDB(const char *projectName, const char *stationName,
                                         const char *sourceFolder, const char *ipAddress,
                                         uint32_t domainNo, uint32_t stationNo);
VRL_API VRLRESULT VRL_CALL VRLKESHSendSystem(const char *projectName, const char *stationName,
                                             const char *sourceFolder, const char *ipAddress,
                                             uint32_t domainNo, uint32_t stationNo);
VRL_API VRLRESULT VRL_CALL VRLKESHDeleteSystemFile(const char *projectName, const char *stationName,
                                                   const char *sourceFolder, const char *ipAddress,
                                                   uint32_t domainNo, uint32_t stationNo);
VRL_API VRLRESULT VRL_CALL VRLKESHCleanDB(const char *projectName, const char *stationName,
                                          const char *ipAddress, uint32_t domainNo,
                                          uint32_t stationNo);

/* online load */
VRL_API VRLRESULT VRL_CALL VRLKESHOnlineLoadUCA(const char *projectName, const char *stationName,
                                                const char *targetProgram,
                                                const char *targetDllPath, const char *ipAddress,
                                                uint32_t domainNo, uint32_t stationNo);
VRL_API VRLRESULT VRL_CALL VRLKESHOnlineUnLoadUCA(const char *projectName, const char *stationName,
                                                  const char *targetProgram, const char *ipAddress,
                                                  uint32_t domainNo, uint32_t stationNo);
VRL_API VRLRESULT VRL_CALL VRLKESHSimOnlineLoadUCA(const char *projectName, const char *stationName,
                                                   const char *targetProgram,
                                                   const char *targetDllPath, const char *ipAddress,
                                                   uint32_t domainNo, uint32_t stationNo);
VRL_API VRLRESULT VRL_CALL VRLKESHSimOnlineUnLoadUCA(const char *projectName,
                                                     const char *stationName,
                                                     const char *targetProgram,
                                                     const char *ipAddress, uint32_t domainNo,
                                                     uint32_t stationNo);

/* station information (rows and arrays are the library's static storage) */
VRL_API VRLRESULT VRL_CALL VRLGetKeshInfOption(int32_t **ids, char ***names, int32_t *count);
VRL_API VRLRESULT VRL_CALL VRLGetKeshInfFieldTitle(int32_t infoKind, char ***titles,
                                                   int32_t **columnKinds, int32_t *count);
VRL_API VRLRESULT VRL_CALL VRLOpenKeshInf(int32_t infoKind, uint16_t stationAddress,
                                          int32_t *recordCount);
VRL_API VRLRESULT VRL_CALL VRLGetKeshInf(char ***row); /* 7 cell pointers */
VRL_API VRLRESULT VRL_CALL VRLCloseKeshInf(void);

/* custom block error log */
VRL_API VRLRESULT VRL_CALL VRLGetKeshErrorLog(uint16_t stationAddress, const char *programName,
                                              int32_t *entryCount,
                                              char ***cells); /* 96 cell pointers */
VRL_API VRLRESULT VRL_CALL VRLGetKeshErrorDetails(uint16_t errorCode, char *detail /* 128 bytes */);

/* custom programs */
typedef struct VRLFileTime {
  uint32_t dwLowDateTime, dwHighDateTime;
} VRLFileTime;
/* Same layout as the Windows directory-search record; file times are
   100-nanosecond intervals since 1601-01-01 UTC. */
typedef struct VRLFindData {
  uint32_t dwFileAttributes;
  VRLFileTime ftCreationTime, ftLastAccessTime, ftLastWriteTime;
  uint32_t nFileSizeHigh, nFileSizeLow, dwReserved0, dwReserved1;
  char cFileName[260];
  char cAlternateFileName[14];
} VRLFindData;
VRL_API VRLRESULT VRL_CALL CheckCustomProg(const char *folder, const char *programName,
                                           char *dllPath /* 260 */, VRLFindData *findData);
VRL_API VRLRESULT VRL_CALL VRLKESHGetCustomInfo(const char *unused1, const char *unused2,
                                                const char *folder, const char *programName,
                                                char *version /* 16 */, char *comment /* 80 */,
                                                uint32_t *fileSize, VRLFileTime *lastWriteTime);
VRL_API VRLRESULT VRL_CALL VRLKESHEntryCustom(const char *unused1, const char *unused2,
                                              const char *folder, const char *programName,
                                              const char *destFolder);
VRL_API VRLRESULT VRL_CALL EntryCopy(const char *sourceRoot, const char *destRoot,
                                     const char *subPath);
VRL_API VRLRESULT VRL_CALL MakeDirectory(const char *path, int32_t recursive);

#ifdef __cplusplus
}
#endif

#endif /* VRLKESHCTRL_H_ */
