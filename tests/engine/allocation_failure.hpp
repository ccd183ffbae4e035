#pragma once
// Makes allocations fail on demand (the test program replaces the global operator new):
//   { audio_test::FailLargeAllocations fail(60000); ... }   // this thread's allocations of at
//                                                            // least 60000 bytes throw bad_alloc
//   { audio_test::FailNthAllocation fail(3); ... }           // this thread's third allocation
//                                                            // from here throws bad_alloc
//   fail.failed()                                            // whether it came
// Link allocation_failure.cpp into the test program to use them.
#include <cstddef>

namespace audio_test {

class FailLargeAllocations {
 public:
  explicit FailLargeAllocations(std::size_t bytes);
  ~FailLargeAllocations();
  FailLargeAllocations(const FailLargeAllocations&) = delete;
  FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;
};

class FailNthAllocation {
 public:
  explicit FailNthAllocation(std::size_t nth);
  ~FailNthAllocation();
  FailNthAllocation(const FailNthAllocation&) = delete;
  FailNthAllocation& operator=(const FailNthAllocation&) = delete;
  // True once the chosen allocation was made to fail.
  bool failed() const;
};

}  // namespace audio_test
