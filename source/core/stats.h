#pragma once
// Run-time counters for the statistics window.

#include <cstdint>

struct StatsRecord {
  std::uint64_t HeapInUse = 0;    // bytes the C library's allocator has handed out and not taken back
  std::uint64_t HeapObjects = 0;  // live objects from the global allocation functions
  std::uint64_t Mallocs = 0;      // allocations since start
  std::uint64_t Frees = 0;        // deallocations since start
  std::uint32_t NumGC = 0;        // completed collection cycles: always 0, nothing here collects
};

// Fills every field from the allocator's current state.
void readMemStats(StatsRecord& stats);

// The program's tasks that have started and not ended, the UI thread included:
// the UI thread, the receive task until the connection ends, and the poll task.
std::uint64_t runningTaskCount();

// Counts one task for as long as it lives: made where the task's body begins,
// destroyed where it ends.
class RunningTask {
 public:
  RunningTask();
  ~RunningTask();
  RunningTask(const RunningTask&) = delete;
  RunningTask& operator=(const RunningTask&) = delete;
};
