// Windows only: descriptor numbers for test doubles. A fake platform hands
// the code numbers it can watch being closed; on POSIX those are real
// descriptors, here they are entries of the Win32 host's descriptor table.
#ifndef VRL_PLATFORM_WIN32_STAND_IN_H_
#define VRL_PLATFORM_WIN32_STAND_IN_H_

#include <memory>

namespace vrl::win32 {

// A descriptor number that stands for `token`: closing it (UniqueFd) drops
// the table's reference, so token.use_count() tells whether the code still
// holds it. -1 when no number is left.
int AddStandIn(std::shared_ptr<void> token);

}  // namespace vrl::win32

#endif  // VRL_PLATFORM_WIN32_STAND_IN_H_
