/* The Windows substitute driver on its own, through the bus gateway: a
 * station and a handle of this process exchange a message (the handle's
 * event signalled when it can be read), a message to nobody comes back as
 * the bus's report, a reset loses the handle's bus end and not the
 * station's. Prints "ok" or the first check that failed.
 *   pyx_calls.exe */
#include <windows.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "PyxNthmi.h"

#define CHECK(cond)                                                                \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      printf("FAIL line %d: %s (errno %d)\n", __LINE__, #cond, PyxGetLastError()); \
      return 1;                                                                    \
    }                                                                              \
  } while (0)

static uint32_t Get32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

int main(void) {
  int32_t station = -1, h = -1;
  static unsigned char msg[40], buf[PYX_RECV_SIZE];
  CHECK(PyxOpenStation(&station, "/dev/mq00", 5, 5, PYX_MODE_NONBLOCK) == 0);
  CHECK(PyxOpen(&h, "/DEV/MQ00", PYX_MODE_WAIT) == 0);
  CHECK(h > 0 && h % 4 == 0);
  HANDLE ev = (HANDLE)(intptr_t)h;
  CHECK(WaitForSingleObject(ev, 0) == WAIT_TIMEOUT);

  msg[0x0C] = 5; /* station */
  msg[0x0D] = 5; /* domain */
  msg[0x1C] = 0x34;
  msg[0x1D] = 0x12;
  msg[0x1E] = 4;
  CHECK(PyxWrite(h, msg, sizeof msg) == (int32_t)sizeof msg);
  CHECK(WaitForSingleObject((HANDLE)(intptr_t)station, 5000) == WAIT_OBJECT_0);
  CHECK(PyxRead(station, buf, sizeof buf) == PYX_RECV_SIZE);
  CHECK(Get32(buf) == PYX_RECV_MESSAGE && memcmp(buf + 8, msg, sizeof msg) == 0);
  CHECK(PyxRead(station, buf, sizeof buf) == 0); /* non-blocking, nothing more */
  const uint32_t source = Get32(buf + 4);
  CHECK(PyxSendTo(station, source, PYX_RECV_MESSAGE, msg, sizeof msg) == (int32_t)sizeof msg);
  CHECK(WaitForSingleObject(ev, 5000) == WAIT_OBJECT_0);
  CHECK(PyxRead(h, buf, sizeof buf) == PYX_RECV_SIZE);
  CHECK(Get32(buf) == PYX_RECV_MESSAGE);

  msg[0x0C] = 9; /* nobody there */
  CHECK(PyxWrite(h, msg, sizeof msg) == (int32_t)sizeof msg);
  CHECK(PyxRead(h, buf, sizeof buf) == PYX_RECV_SIZE);
  CHECK(Get32(buf) == PYX_RECV_REPORT);

  PyxHandleStats st;
  CHECK(PyxGetHandleStats(h, &st) == 0 && st.delivered == 2 && st.reports == 1);
  CHECK(st.address == source);

  CHECK(PyxWrite(h, msg, 10) == -1 && PyxGetLastError() == EINVAL);
  PyxIoctlParam bad = {msg, 3};
  CHECK(PyxIoctl(h, PYX_IOCTL_REGIST_APCMD, &bad) == -1 && PyxGetLastError() == EINVAL);
  CHECK(PyxIoctl(h, 0x1234, &bad) == -1 && PyxGetLastError() == ENOTTY);
  int32_t taken = -1;
  CHECK(PyxOpenStation(&taken, "/dev/mq00", 5, 5, 0) == -1 && PyxGetLastError() == EADDRINUSE);
  CHECK(PyxOpen(&taken, "/dev/xx99", 0) == -1 && PyxGetLastError() == ENODEV);

  CHECK(PyxResetDevice("/dev/mq00") == 1);
  CHECK(WaitForSingleObject(ev, 0) == WAIT_OBJECT_0); /* stays signalled */
  CHECK(PyxRead(h, buf, sizeof buf) == -1 && PyxGetLastError() == ENETRESET);
  CHECK(PyxWrite(h, msg, sizeof msg) == -1 && PyxGetLastError() == ENETRESET);
  CHECK(PyxClose(h) == 0);
  CHECK(PyxRead(h, buf, sizeof buf) == -1 && PyxGetLastError() == EBADF);
  CHECK(PyxClose(station) == 0);
  printf("ok\n");
  return 0;
}
