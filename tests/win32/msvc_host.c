/* A host tool built with a toolchain of the Microsoft kind (clang-cl and
 * lld-link) against the import libraries of the shipped archive
 * (lib\*.lib), calling one function of each of the five DLLs; on 32-bit
 * also once through the plain name's import symbol, as a caller that does
 * not use the header's decorated name links. No C runtime: the system's
 * own functions only (ship_archive.sh makes their import library). Prints
 * "ok", or the first call that went wrong, and exits with 0 or 1. */
#include "PyxNthmi.h"
#include "QENCommon.h"
#include "VRLKESHCtrl.h"
#include "vrlcommon.h"
#include "vrlsimmisc.h"

__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *data, unsigned long size,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

#if defined(_M_IX86)
/* The plain name's import symbol (__imp__VRLGetKESHMngStatus), which the
 * import library must carry beside the decorated one. */
extern VRLRESULT(VRL_CALL *_imp__VRLGetKESHMngStatus)(const char *, const char *, const char *,
                                                      uint32_t, uint32_t, uint16_t *);
#endif

static void Say(const char *text) {
  unsigned long n = 0, written = 0;
  while (text[n] != '\0') ++n;
  WriteFile(GetStdHandle((unsigned long)-11), text, n, &written, 0);
}

static int Same(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

static void Check(int ok, const char *what) {
  if (ok) return;
  Say("FAIL: ");
  Say(what);
  Say("\r\n");
  ExitProcess(1);
}

void HostMain(void) {
  uint16_t status = 0;
  /* Nobody listens there: the connect is refused. */
  Check(VRLGetKESHMngStatus("PJT", "FCS0101", "127.65.0.99", 1, 1, &status) == 0x20507001u,
        "VRLGetKESHMngStatus of a refusing address");
#if defined(_M_IX86)
  Check(_imp__VRLGetKESHMngStatus("PJT", "FCS0101", "127.65.0.99", 1, 1, &status) == 0x20507001u,
        "VRLGetKESHMngStatus through the plain name");
#endif
  char folder[260];
  Check(VRLGetLogDirectory(folder, sizeof folder) == 0 && folder[0] != '\0', "VRLGetLogDirectory");
  static char dir[260] = "C:\\tools"; /* static: no runtime call to fill it */
  Check(QENCatDir(dir, "bin", sizeof dir) == 0 && Same(dir, "C:\\tools/bin"), "QENCatDir");
  char top[260];
  Check(VRLTestGetMQTestTopPathA("PJT", "..", top, sizeof top) == 123, "VRLTestGetMQTestTopPathA");
  char device[260];
  Check(PyxGetDeviceName(device, 0) != 0 && PyxGetLastError() == 19,
        "PyxGetDeviceName without a gateway");
  Say("ok\r\n");
  ExitProcess(0);
}
