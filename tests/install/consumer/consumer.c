/* A host tool in miniature: uses the installed headers and libraries only. */
#include <stdio.h>
#include <string.h>

#include <VRLKESHCtrl.h>
#include <vrlsimmisc.h>

int main(int argc, char **argv) {
  const char *unused_ip = argc > 1 ? argv[1] : "127.70.250.1";
  VRLRESULT rc = VRLCheckKESHMngStatus();
  if (rc != VRL_SUCCESS) {
    fprintf(stderr, "VRLCheckKESHMngStatus = 0x%08x\n", rc);
    return 1;
  }
  /* Nobody listens there: the connect is refused at once. */
  uint16_t status = 0;
  rc = VRLGetKESHMngStatus("PJT", "FCS0101", unused_ip, 1, 1, &status);
  if (rc != VRLERR_KESHCTRL_CONNECT) {
    fprintf(stderr, "VRLGetKESHMngStatus = 0x%08x, expected 0x%08x\n", rc,
            (unsigned)VRLERR_KESHCTRL_CONNECT);
    return 1;
  }
  char top[260];
  if (VRLTestGetMQTestTopPathA("PJT", "FCS0101", top, sizeof top) != 0 ||
      strstr(top, "PJT/FCS0101") == NULL) {
    fprintf(stderr, "VRLTestGetMQTestTopPathA failed\n");
    return 1;
  }
  printf("consumer ok\n");
  return 0;
}
