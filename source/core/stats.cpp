#include "core/stats.h"

#include <atomic>

#include "platform/alloc_counters.h"
#include "platform/platform.h"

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

namespace {
// The UI thread is the task that runs from the start of the process to its end.
std::atomic<std::uint64_t> tasksRunning{1};
}  // namespace

RunningTask::RunningTask() { tasksRunning.fetch_add(1, std::memory_order_relaxed); }

RunningTask::~RunningTask() { tasksRunning.fetch_sub(1, std::memory_order_relaxed); }

std::uint64_t runningTaskCount() { return tasksRunning.load(std::memory_order_relaxed); }
