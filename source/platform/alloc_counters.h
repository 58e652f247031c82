#pragma once
// Counts of the global allocation functions (every operator new and delete of
// the process, the libraries' included), kept since the start of the run. They
// count only in a program that links the counting allocator (the library
// quorvel_counting_allocator, which replaces operator new and delete for the
// whole process); elsewhere they stay 0.

#include <atomic>
#include <cstdint>

namespace allocCounting {
// Constant-initialised: ready before any allocation of static initialisation.
// Relaxed: the counts order nothing, they are only read for display.
inline std::atomic<std::uint64_t> allocations{0};  // successful operator new calls
inline std::atomic<std::uint64_t> frees{0};        // operator delete calls on a non-null pointer
}  // namespace allocCounting

struct AllocCounts {
  std::uint64_t allocations = 0;
  std::uint64_t frees = 0;
};

// A snapshot; the two counters are read one after the other, not together.
inline AllocCounts allocCounts() noexcept {
  return AllocCounts{allocCounting::allocations.load(std::memory_order_relaxed),
                     allocCounting::frees.load(std::memory_order_relaxed)};
}
