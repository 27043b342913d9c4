/* The version texts of DLLs as the control library reads them: its own
 * custom-program reader, VRLKESHGetCustomInfo, on FOLDER\Release\NAME.dll,
 * one line per name: "NAME <ProductVersion> <size> <Comments>".
 *   version_check.exe FOLDER NAME... */
#include <stdio.h>

#include "VRLKESHCtrl.h"

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  int status = 0;
  for (int i = 2; i < argc; ++i) {
    char version[16], comment[80];
    uint32_t size = 0;
    VRLFileTime time;
    const VRLRESULT rc =
        VRLKESHGetCustomInfo(NULL, NULL, argv[1], argv[i], version, comment, &size, &time);
    if (rc != 0) {
      printf("%s 0x%08x\n", argv[i], (unsigned)rc);
      status = 1;
      continue;
    }
    printf("%s %s %u %s\n", argv[i], version, (unsigned)size, comment);
  }
  return status;
}
