/* The management-status, TCP start/stop and offline-load exports, and over
 * the bus (on Windows through the substitute driver and the bus gateway)
 * start/stop, an online load, station information and an error log, in one
 * run against a station, one line per call: built for Linux and for Windows
 * from this file, so the two runs can be compared line by line.
 *   station_calls IP SOURCE-FOLDER REFUSING-IP */
#include <stdio.h>
#include <string.h>

#include "VRLKESHCtrl.h"

/* Makes one call after another into the control library against a live station and prints a line
   for each, so that the outputs of two builds can be compared. Results are reported, not judged: a
   failing call prints its code and the run goes on. The calls build on each other through the
   station's state and through the reused folder, text and status variables, so moving or dropping
   one can change later lines. */
static const char *g_ip;

/* The blank before extra is printed only when there is extra text, so lines without it carry no
   trailing space. A name longer than 28 characters is not cut; it only pushes its rc column to the
   right. */
static void Show(const char *name, VRLRESULT rc, const char *extra) {
  printf("%-28s rc=0x%08x%s%s\n", name, (unsigned)rc, extra[0] ? " " : "", extra);
}

/* Joins with a forward slash on both systems. A result longer than n - 1 characters is cut, still
   terminated, and not reported. */
static void Path(char *out, size_t n, const char *base, const char *rel) {
  snprintf(out, n, "%s/%s", base, rel);
}

int main(int argc, char **argv) {
  /* Exit code 2 means wrong usage only; once the calls start, the program returns 0 whatever they
     gave. */
  if (argc != 4) {
    fprintf(stderr, "usage: station_calls IP SOURCE-FOLDER REFUSING-IP\n");
    return 2;
  }
  g_ip = argv[1];
  const char *src = argv[2];
  char text[64], folder[1024];
  uint16_t s16 = 0, key = 0;
  uint32_t s32 = 0;
  VRLRESULT rc;

  /* The call stands in its own statement because text needs its output: C leaves the order of
     argument evaluation open, so both could not go inside Show's arguments. s16 is not cleared
     between calls, so a line with a nonzero rc may show an earlier value. */
  rc = VRLGetKESHMngStatus("PJT", "FCS0101", g_ip, 1, 1, &s16);
  snprintf(text, sizeof text, "status=%u", s16);
  Show("VRLGetKESHMngStatus", rc, text);
  rc = VRLGetKESHMngStatus1("PJT", "FCS0101", g_ip, 1, 1, &s32);
  snprintf(text, sizeof text, "word=0x%08x", (unsigned)s32);
  Show("VRLGetKESHMngStatus1", rc, text);
  rc = VRLGetKESHStatus("PJT", "FCS0101", g_ip, 1, 1, &s16);
  snprintf(text, sizeof text, "state=%u", s16);
  Show("VRLGetKESHStatus", rc, text);
  rc = VRLGetKESHStatusAndKeyCode("PJT", "FCS0101", g_ip, 1, 1, &s16, &key);
  snprintf(text, sizeof text, "state=%u key=%u", s16, key);
  Show("VRLGetKESHStatusAndKeyCode", rc, text);
  /* Sets 7, checks, then reads the status back before 4 is set, so the effect of the first set
     shows in the output. */
  Show("VRLKESHSetKESHMngStatus(7)", VRLKESHSetKESHMngStatus(g_ip, 7), "");
  Show("VRLCheckKESHMngStatus", VRLCheckKESHMngStatus(), "");
  rc = VRLGetKESHMngStatus("PJT", "FCS0101", g_ip, 1, 1, &s16);
  snprintf(text, sizeof text, "status=%u", s16);
  Show("VRLGetKESHMngStatus", rc, text);
  Show("VRLKESHSetKESHMngStatus(4)", VRLKESHSetKESHMngStatus(g_ip, 4), "");

  Show("VRLStopKESHbySocket", VRLStopKESHbySocket("PJT", "FCS0101", g_ip, 1, 1), "");
  rc = VRLGetKESHStatus("PJT", "FCS0101", g_ip, 1, 1, &s16);
  snprintf(text, sizeof text, "state=%u", s16);
  Show("VRLGetKESHStatus", rc, text);
  Show("VRLStartKESHbySocket", VRLStartKESHbySocket("PJT", "FCS0101", g_ip, 1, 1), "");
  Show("VRLAsyncStopKESHbySocket", VRLAsyncStopKESHbySocket("PJT", "FCS0101", g_ip, 1, 1), "");
  Show("VRLAsyncStartKESHbySocket", VRLAsyncStartKESHbySocket("PJT", "FCS0101", g_ip, 1, 1), "");

  Path(folder, sizeof folder, src, "proj");
  Show("VRLKESHSendUCA", VRLKESHSendUCA("PJT", "FCS0101", "UCA1", folder, g_ip, 1, 1), "");
  Path(folder, sizeof folder, src, "db");
  Show("VRLKESHSendDB", VRLKESHSendDB("PJT", "FCS0101", folder, g_ip, 1, 1), "");
  Path(folder, sizeof folder, src, "sys");
  Show("VRLKESHSendSystem", VRLKESHSendSystem("PJT", "FCS0101", folder, g_ip, 1, 1), "");
  /* folder still holds the "sys" path from the send above. */
  Show("VRLKESHDeleteSystemFile", VRLKESHDeleteSystemFile("PJT", "FCS0101", folder, g_ip, 1, 1),
       "");
  Show("VRLKESHCleanDB", VRLKESHCleanDB("PJT", "FCS0101", g_ip, 1, 1), "");
  Path(folder, sizeof folder, src, "none");
  Show("VRLKESHSendDB(missing)", VRLKESHSendDB("PJT", "FCS0101", folder, g_ip, 1, 1), "");

  /* No status text here: s16 could only repeat what an earlier call left. */
  rc = VRLGetKESHMngStatus("PJT", "FCS0101", argv[3], 1, 1, &s16);
  Show("VRLGetKESHMngStatus(refused)", rc, "");
  /* Not a host name's form: the resolver refuses it without asking anyone. */
  rc = VRLGetKESHMngStatus("PJT", "FCS0101", "no such host!", 1, 1, &s16);
  Show("VRLGetKESHMngStatus(unknown host)", rc, "");
  /* Asks the real station again after the two failures, to show whether the library still works
     after them. */
  rc = VRLGetKESHMngStatus("PJT", "FCS0101", g_ip, 1, 1, &s16);
  snprintf(text, sizeof text, "status=%u", s16);
  Show("VRLGetKESHMngStatus", rc, text);

  /* Over the bus. */
  Show("VRLStopKESH", VRLStopKESH("PJT", "FCS0101", g_ip, 1, 1), "");
  Show("VRLStartKESH", VRLStartKESH("PJT", "FCS0101", g_ip, 1, 1), "");
  Show("VRLAsyncStopKESH", VRLAsyncStopKESH("PJT", "FCS0101", g_ip, 1, 1), "");
  Show("VRLAsyncStartKESH", VRLAsyncStartKESH("PJT", "FCS0101", g_ip, 1, 1), "");
  Show("VRLStartKESH(no station)", VRLStartKESH("PJT", "FCS0109", g_ip, 1, 9), "");
  /* folder was last set to "none", so the path must be built again before the online load. */
  Path(folder, sizeof folder, src, "proj");
  Show("VRLKESHOnlineLoadUCA", VRLKESHOnlineLoadUCA("PJT", "FCS0101", "UCA1", folder, g_ip, 1, 1),
       "");
  Show("VRLKESHOnlineUnLoadUCA", VRLKESHOnlineUnLoadUCA("PJT", "FCS0101", "UCA1", g_ip, 1, 1), "");
  /* Starts at -1, so a count the call never wrote stands apart from a real 0. */
  int32_t count = -1;
  rc = VRLOpenKeshInf(0, 0x0101, &count);
  snprintf(text, sizeof text, "records=%d", (int)count);
  Show("VRLOpenKeshInf", rc, text);
  /* Prints at most four records, and none if the open failed: a count of 6 gives four lines, a
     count of 2 gives two. */
  for (int32_t i = 0; rc == 0 && i < count && i < 4; ++i) {
    char **row = NULL;
    VRLRESULT r = VRLGetKeshInf(&row);
    /* A missing row or column prints as "-"; the pair is cut to 63 characters. */
    snprintf(text, sizeof text, "%s|%s", row && row[0] ? row[0] : "-",
             row && row[1] ? row[1] : "-");
    Show("VRLGetKeshInf", r, text);
  }
  Show("VRLCloseKeshInf", VRLCloseKeshInf(), "");
  int32_t entries = -1;
  char **cells = NULL;
  rc = VRLGetKeshErrorLog(0x0101, "UCAPRG01", &entries, &cells);
  snprintf(text, sizeof text, "entries=%d", (int)entries);
  Show("VRLGetKeshErrorLog", rc, text);
  return 0;
}
