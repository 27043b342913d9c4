/* Management-status calls against one station, timed, beside a bare client
 * that makes the same exchange with nothing but the host's sockets (BSD
 * sockets on Linux, Winsock on Windows): connect, the 92-byte header, the
 * 18-byte parameter, read the 110-byte answer, close. The two run in
 * alternating blocks in one process, so drift of the machine (and, under
 * wine, wine's own cost of a socket call) hits both alike; the ratio of the
 * rates is the library's cost over the bare exchange on that host. Built
 * for Linux and for Windows from this file (run_wine_status_bench.sh puts
 * the hosts side by side).
 *   status_loop IP N */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "VRLKESHCtrl.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
typedef SOCKET Socket;
#define NO_SOCKET INVALID_SOCKET
static void CloseSocket(Socket s) { closesocket(s); }
static double NowUs(void) {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return (double)c.QuadPart * 1e6 / (double)f.QuadPart;
}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
typedef int Socket;
#define NO_SOCKET (-1)
static void CloseSocket(Socket s) { close(s); }
static double NowUs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}
#endif

static const char *g_ip;

static int Library(uint16_t *status) {
  return VRLGetKESHMngStatus("PJT", "FCS0101", g_ip, 1, 1, status) == 0;
}

/* The same bytes on the wire as the library sends for the status request. */
static int Bare(uint16_t *status) {
  unsigned char header[92] = {0x56, 0x21, 0x96, 0x58}, param[18] = {0}, answer[92 + 18];
  memcpy(header + 28, "0.0.0.0", 7);
  memcpy(header + 48, g_ip, strlen(g_ip) < 15 ? strlen(g_ip) : 15);
  header[69] = 0x01; /* 0x100 */
  header[84] = 18;
  Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == NO_SOCKET) return 0;
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&one, sizeof one);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(20184);
  inet_pton(AF_INET, g_ip, &a.sin_addr);
  int ok = connect(s, (struct sockaddr *)&a, sizeof a) == 0 &&
           send(s, (const char *)header, sizeof header, 0) == (int)sizeof header &&
           send(s, (const char *)param, sizeof param, 0) == (int)sizeof param;
  size_t have = 0;
  while (ok && have < sizeof answer) {
    int n = (int)recv(s, (char *)answer + have, (int)(sizeof answer - have), 0);
    if (n <= 0)
      ok = 0;
    else
      have += (size_t)n;
  }
  CloseSocket(s);
  if (ok) *status = (uint16_t)(answer[92] | answer[93] << 8);
  return ok;
}

typedef struct {
  double *us;
  int n;
  double seconds;
} Figures;

static int Cmp(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static int Block(int (*call)(uint16_t *), int n, Figures *f) {
  for (int i = 0; i < n; ++i) {
    uint16_t status = 0;
    const double t = NowUs();
    const int ok = call(&status);
    const double us = NowUs() - t;
    if (!ok || status != 4) {
      fprintf(stderr, "call failed (status %u)\n", status);
      return 0;
    }
    f->us[f->n++] = us;
    f->seconds += us / 1e6;
  }
  return 1;
}

static double Rate(const Figures *f) { return f->n / f->seconds; }

static void Print(const char *name, Figures *f) {
  qsort(f->us, (size_t)f->n, sizeof(double), Cmp);
  printf("%-8s %6.0f calls/s  median %5.0f us  p99 %6.0f us\n", name, Rate(f), f->us[f->n / 2],
         f->us[(size_t)f->n * 99 / 100]);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: status_loop IP N\n");
    return 2;
  }
  g_ip = argv[1];
  const int n = atoi(argv[2]);
  if (n <= 0) return 2;
#ifdef _WIN32
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
#endif
  Figures lib = {malloc(sizeof(double) * (size_t)n), 0, 0},
          bare = {malloc(sizeof(double) * (size_t)n), 0, 0};
  Figures warm = {malloc(sizeof(double) * 40), 0, 0};
  if (!lib.us || !bare.us || !warm.us) return 1;
  if (!Block(Library, 20, &warm) || !Block(Bare, 20, &warm)) return 1;
  const int block = n < 100 ? n : 100;
  while (lib.n < n) {
    const int k = n - lib.n < block ? n - lib.n : block;
    if (!Block(Library, k, &lib) || !Block(Bare, k, &bare)) return 1;
  }
  Print("library", &lib);
  Print("bare", &bare);
  printf("library/bare rate ratio %.2f\n", Rate(&lib) / Rate(&bare));
  return 0;
}
