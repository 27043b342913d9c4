/* A custom program as small as the station accepts: one exported function and
   an entry point, no C runtime, so the built fixture stays a few kilobytes. */
#include <windows.h>

__declspec(dllexport) int CustomStep(int x) { return x + 1; }

BOOL WINAPI DllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
