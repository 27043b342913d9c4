/* Bus driver: the binary interface the control library and the station
 * simulator use. A handle is a file descriptor that polls readable (POLLIN)
 * when a message can be read with PyxRead. After a failed PyxWrite or PyxRead
 * the driver's error number is left in errno; PyxGetLastError returns the
 * calling thread's last driver error number.
 */
#ifndef PYXNTHMI_H_
#define PYXNTHMI_H_

#include <stdint.h>

#if defined(__GNUC__)
#define PYX_API __attribute__((visibility("default")))
#else
#define PYX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PyxIoctlParam {
  void *buffer;
  uint32_t length;
} PyxIoctlParam;

/* Control codes. */
#define PYX_IOCTL_REGIST_APCMD 0xE000F808u /* buffer: one 16-bit command code */
#define PYX_IOCTL_SIM_MODE 0xE000F830u     /* buffer: 16-bit 0xFFF0, 16-bit 0 */

PYX_API int32_t PyxOpen(int32_t *handle, const char *deviceName, int32_t mode);
PYX_API int32_t PyxClose(int32_t handle);
PYX_API int32_t PyxIoctl(int32_t handle, uint32_t controlCode, PyxIoctlParam *param);
PYX_API int32_t PyxWrite(int32_t handle, const void *message, int32_t byteCount);
PYX_API int32_t PyxRead(int32_t handle, void *buffer, int32_t capacity);
PYX_API int32_t PyxGetDeviceName(char *buffer /* 260 */, int32_t index);
PYX_API int32_t PyxGetLastError(void);

#ifdef __cplusplus
}
#endif

#endif /* PYXNTHMI_H_ */
