// printf into a std::string, for the library's texts and the simulator's.
#ifndef VRL_PLATFORM_FORMAT_H_
#define VRL_PLATFORM_FORMAT_H_

#include <string>

namespace vrl {

// printf into a std::string; the system's failure texts are format texts.
// Windows builds use mingw-w64's C99 printf, checked as such.
#ifdef _WIN32
std::string Format(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#endif

}  // namespace vrl

#endif  // VRL_PLATFORM_FORMAT_H_
