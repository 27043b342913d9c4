// A replacement of the global operator new for the binaries that link it:
// counts the allocations of the calling thread while armed, and throws
// std::bad_alloc from the n-th one. The allocation sweep first counts a
// scenario's allocations, then fails each in turn, as the platform sweep does
// with platform calls.
#ifndef VRL_TESTS_RELIABILITY_ALLOC_HOOK_H_
#define VRL_TESTS_RELIABILITY_ALLOC_HOOK_H_

#include <cstdint>

namespace vrl::reliability {

// Starts counting on this thread; fail_at 0 counts only, n > 0 fails the
// n-th allocation (once).
void ArmAllocations(uint64_t fail_at);
// Stops counting; returns the number counted since ArmAllocations.
uint64_t DisarmAllocations();
// Whether the armed failure has been thrown.
bool AllocationFailed();

// Allocations of this thread neither count nor fail while one lives: for the
// calls into fakes that stand for C libraries, which never throw.
class SuspendAllocations {
 public:
  SuspendAllocations();
  ~SuspendAllocations();
  SuspendAllocations(const SuspendAllocations&) = delete;
  SuspendAllocations& operator=(const SuspendAllocations&) = delete;

 private:
  bool was_armed_;
};

}  // namespace vrl::reliability

#endif  // VRL_TESTS_RELIABILITY_ALLOC_HOOK_H_
