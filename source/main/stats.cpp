#include "main/stats.h"

#include "main/alloc_counters.h"
#include "main/platform.h"

void readMemStats(StatsRecord& stats) {
  stats.HeapInUse = platform::heapBytesInUse();
  const AllocCounts counts = allocCounts();
  stats.Mallocs = counts.allocations;
  stats.Frees = counts.frees;
  // The two counters are read one after the other; a free seen without its
  // allocation must not wrap the difference around.
  stats.HeapObjects = counts.allocations >= counts.frees ? counts.allocations - counts.frees : 0;
  stats.NumGC = 0;
}

std::uint64_t runningTaskCount() { return platform::threadCount(); }
