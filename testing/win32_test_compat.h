// Forced into the unit tests of the Windows build: the few POSIX calls the
// tests use to set up their environment, on the C runtime of Windows.
#ifndef VRL_TESTING_WIN32_TEST_COMPAT_H_
#define VRL_TESTING_WIN32_TEST_COMPAT_H_

#ifdef _WIN32
#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
#endif

#endif  // VRL_TESTING_WIN32_TEST_COMPAT_H_
