// The program's global operator new: malloc, except that while a FailLargeAllocations lives,
// its thread's allocations of at least the given size throw std::bad_alloc, and while a
// FailNthAllocation lives, its thread's chosen allocation does. Every other form of new and
// delete of the standard library goes through these two (or malloc/free), so allocation and
// release always match.
#include "engine/allocation_failure.hpp"

#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t fail_from = 0;    // 0: never fail
thread_local std::size_t countdown = 0;    // allocations left before the one that fails; 0: none
thread_local bool nth_failed = false;
}  // namespace

namespace audio_test {
FailLargeAllocations::FailLargeAllocations(std::size_t bytes) { fail_from = bytes; }
FailLargeAllocations::~FailLargeAllocations() { fail_from = 0; }

FailNthAllocation::FailNthAllocation(std::size_t nth) {
  countdown = nth;
  nth_failed = false;
}
FailNthAllocation::~FailNthAllocation() { countdown = 0; }
bool FailNthAllocation::failed() const { return nth_failed; }
}  // namespace audio_test

void* operator new(std::size_t size) {
  if (fail_from != 0 && size >= fail_from) throw std::bad_alloc();
  if (countdown != 0 && --countdown == 0) {
    nth_failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
