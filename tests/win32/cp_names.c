/* File names in code page 932 on a system of another code page: the path
 * joining and the file calls of the control library under one rule. A
 * custom program folder named U+8868 (0x95 0x5C: its second byte is '\')
 * holding Release\<U+30BD U+30D5 U+30C8>.dll (the name's first character
 * is 0x83 0x5C) is found, described and installed by the library's exports,
 * with the names as the library's callers write them: code page 932 bytes.
 *   cp_names.exe BASE SIZE ACP
 * BASE: an ASCII folder holding that program folder; SIZE: the DLL's size;
 * ACP: the code page the system is to run with (the test of another code
 * page must not pass for one of the same). Prints "ok" or what failed. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "QENCommon.h"
#include "VRLKESHCtrl.h"

#define FOLDER "\x95\x5C"                  /* U+8868 */
#define PROGRAM "\x83\x5C\x83\x74\x83\x67" /* U+30BD U+30D5 U+30C8 */

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  if (GetACP() != (UINT)atoi(argv[3])) {
    printf("the system runs with code page %u, not %s\n", GetACP(), argv[3]);
    return 1;
  }
  char folder[MAX_PATH], dest[MAX_PATH], version[16], comment[80];
  snprintf(folder, sizeof folder, "%s\\" FOLDER, argv[1]);
  snprintf(dest, sizeof dest, "%s\\dest", argv[1]);

  /* The joint after a folder whose last byte is 0x5C as a trail byte. */
  char joined[MAX_PATH];
  snprintf(joined, sizeof joined, "%s", folder);
  if (QENCatDir(joined, "x", sizeof joined) != 0 || strcmp(joined + strlen(folder), "/x") != 0) {
    printf("QENCatDir: %s\n", joined);
    return 1;
  }
  uint32_t size = 0;
  VRLFileTime time;
  VRLRESULT rc = VRLKESHGetCustomInfo(NULL, NULL, folder, PROGRAM, version, comment, &size, &time);
  if (rc != 0 || size != (uint32_t)strtoul(argv[2], NULL, 10) || strcmp(version, "1.0.0") != 0) {
    printf("VRLKESHGetCustomInfo: 0x%08x, size %u, version '%s'\n", (unsigned)rc, (unsigned)size,
           version);
    return 1;
  }
  rc = VRLKESHEntryCustom(NULL, NULL, folder, PROGRAM, dest);
  if (rc != 0) {
    printf("VRLKESHEntryCustom: 0x%08x\n", (unsigned)rc);
    return 1;
  }
  printf("ok\n");
  return 0;
}
