/* A Windows process that uses the bus through the gateway and ends as a
 * careless or unlucky host does, for gateway_sessions.sh:
 *   session_client.exe info      VRLOpenKeshInf on station 0x0101, then ends
 *                                without VRLCloseKeshInf
 *   session_client.exe leave N   opens N driver handles and returns from main
 *   session_client.exe crash     opens a handle and terminates itself (no
 *                                process detach, as a crash)
 *   session_client.exe wait S    attaches as station 9/S, which never
 *                                answers, prints "waiting" and waits in
 *                                VRLStartKESH to it for its 45 s, to be
 *                                killed meanwhile
 *   session_client.exe open      PyxOpen and PyxClose: "ok", or "errno N"
 *   session_client.exe check     VRLStopKESH and VRLStartKESH on station
 *                                0x0101 of keshsim: the bus is still there
 * Prints "ok" (or "waiting") when its part went as asked; exit code 1 when not. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "PyxNthmi.h"
#include "VRLKESHCtrl.h"

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const char *mode = argv[1];
  if (strcmp(mode, "info") == 0) {
    int32_t count = 0;
    const VRLRESULT rc = VRLOpenKeshInf(0, 0x0101, &count);
    printf(rc == 0 && count > 0 ? "ok\n" : "VRLOpenKeshInf 0x%08x\n", (unsigned)rc);
    return rc == 0 ? 0 : 1;
  }
  if (strcmp(mode, "leave") == 0 && argc == 3) {
    const int n = atoi(argv[2]);
    for (int i = 0; i < n; ++i) {
      int32_t h = -1;
      if (PyxOpen(&h, "/dev/mq00", PYX_MODE_WAIT) != 0) {
        printf("PyxOpen %d: errno %d\n", i, PyxGetLastError());
        return 1;
      }
    }
    printf("ok\n");
    return 0;
  }
  if (strcmp(mode, "crash") == 0) {
    int32_t h = -1;
    if (PyxOpen(&h, "/dev/mq00", PYX_MODE_WAIT) != 0) {
      printf("PyxOpen: errno %d\n", PyxGetLastError());
      return 1;
    }
    printf("ok\n");
    fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
    return 1;
  }
  if (strcmp(mode, "wait") == 0 && argc == 3) {
    const uint32_t s = (uint32_t)atoi(argv[2]);
    int32_t station = -1;
    if (PyxOpenStation(&station, "/dev/mq00", 9, s, PYX_MODE_NONBLOCK) != 0) {
      printf("PyxOpenStation: errno %d\n", PyxGetLastError());
      return 1;
    }
    printf("waiting\n");
    fflush(stdout);
    const VRLRESULT rc = VRLStartKESH("PJT", "FCS09XX", NULL, 9, s);
    printf("VRLStartKESH came back: 0x%08x\n", (unsigned)rc);
    return 1;
  }
  if (strcmp(mode, "open") == 0) {
    int32_t h = -1;
    if (PyxOpen(&h, "/dev/mq00", PYX_MODE_WAIT) != 0) {
      printf("errno %d\n", PyxGetLastError());
      return 1;
    }
    printf(PyxClose(h) == 0 ? "ok\n" : "PyxClose failed\n");
    return 0;
  }
  if (strcmp(mode, "check") == 0) {
    const VRLRESULT stop = VRLStopKESH("PJT", "FCS0101", NULL, 1, 1);
    const VRLRESULT start = VRLStartKESH("PJT", "FCS0101", NULL, 1, 1);
    if (stop == 0 && start == 0) {
      printf("ok\n");
      return 0;
    }
    printf("VRLStopKESH 0x%08x VRLStartKESH 0x%08x\n", (unsigned)stop, (unsigned)start);
    return 1;
  }
  return 2;
}
