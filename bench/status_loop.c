/* N management-status calls against one station, timed: built for Linux and
 * for Windows from this file (run_wine_status_bench.sh puts the two side by
 * side).   status_loop IP N */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "VRLKESHCtrl.h"

#ifdef _WIN32
#include <windows.h>
static double NowUs(void) {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return (double)c.QuadPart * 1e6 / (double)f.QuadPart;
}
#else
static double NowUs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}
#endif

static int Cmp(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: status_loop IP N\n");
    return 2;
  }
  const int n = atoi(argv[2]);
  if (n <= 0) return 2;
  double *us = malloc(sizeof(double) * (size_t)n);
  if (!us) return 1;
  uint16_t status = 0;
  for (int i = 0; i < 20; ++i) VRLGetKESHMngStatus("PJT", "FCS0101", argv[1], 1, 1, &status);
  const double start = NowUs();
  for (int i = 0; i < n; ++i) {
    double t = NowUs();
    VRLRESULT rc = VRLGetKESHMngStatus("PJT", "FCS0101", argv[1], 1, 1, &status);
    us[i] = NowUs() - t;
    if (rc != 0) {
      fprintf(stderr, "call %d: 0x%08x\n", i, (unsigned)rc);
      return 1;
    }
  }
  const double total = NowUs() - start;
  qsort(us, (size_t)n, sizeof(double), Cmp);
  printf("%.0f calls/s  median %.0f us  p99 %.0f us\n", n / (total / 1e6), us[n / 2],
         us[(size_t)n * 99 / 100]);
  free(us);
  return 0;
}
