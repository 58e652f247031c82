#pragma once
// Counts of the global allocation functions (every operator new and delete of
// the process, the libraries' included), kept since the start of the run.

#include <cstdint>

struct AllocCounts {
  std::uint64_t allocations = 0;  // successful operator new calls
  std::uint64_t frees = 0;        // operator delete calls on a non-null pointer
};

// A snapshot; the two counters are read one after the other, not together.
AllocCounts allocCounts() noexcept;
