/*
 * Routes the plain, array, nothrow and aligned forms of operator new through two helpers that
 * consult one per-thread record before taking memory from the C heap. Arming resets the record and
 * the helpers advance it. Disarming or suspending only changes its flag, so the count and failure
 * mark stay readable afterwards.
 */
#include "tests/reliability/alloc_hook.h"

#include <cstdlib>
#include <new>

namespace {

struct AllocState {
  bool armed = false;
  bool failed = false;
  uint64_t count = 0;
  uint64_t fail_at = 0;
};
thread_local AllocState g_state;

void* Allocate(std::size_t n) {
  AllocState& s = g_state;
  if (s.armed) {
    ++s.count;
    // The count starts at 1 here, so a fail_at of 0 matches nothing; testing equality lets
    // allocations after the failed one succeed.
    if (s.count == s.fail_at) {
      s.failed = true;
      throw std::bad_alloc();
    }
  }
  // malloc(0) may return null, which would look like exhaustion.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void* AllocateAligned(std::size_t n, std::align_val_t align) {
  AllocState& s = g_state;
  if (s.armed) {
    ++s.count;
    if (s.count == s.fail_at) {
      s.failed = true;
      throw std::bad_alloc();
    }
  }
  std::size_t a = static_cast<std::size_t>(align);
  // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 = 128.
  void* p = std::aligned_alloc(a, ((n ? n : 1) + a - 1) / a * a);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace vrl::reliability {

void ArmAllocations(uint64_t fail_at) { g_state = {true, false, 0, fail_at}; }
uint64_t DisarmAllocations() {
  g_state.armed = false;
  return g_state.count;
}
bool AllocationFailed() { return g_state.failed; }

// Keeping the earlier flag lets suspensions nest: an inner one ending leaves counting off.
SuspendAllocations::SuspendAllocations() : was_armed_(g_state.armed) { g_state.armed = false; }
SuspendAllocations::~SuspendAllocations() { g_state.armed = was_armed_; }

}  // namespace vrl::reliability

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    // An injected failure still counts, but reaches the caller as null.
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
// free takes blocks from malloc and aligned_alloc alike.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
