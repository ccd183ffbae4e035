#pragma once
// Makes large allocations fail on demand (the test program replaces the global operator new):
//   { audio_test::FailLargeAllocations fail(60000); ... }   // this thread's allocations of at
//                                                            // least 60000 bytes throw bad_alloc
#include <cstddef>

namespace audio_test {

class FailLargeAllocations {
 public:
  explicit FailLargeAllocations(std::size_t bytes);
  ~FailLargeAllocations();
  FailLargeAllocations(const FailLargeAllocations&) = delete;
  FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;
};

}  // namespace audio_test
