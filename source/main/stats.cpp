#include "stats.h"

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "alloc_counters.h"

void readMemStats(StatsRecord& stats) {
  // Small blocks in the arenas plus the large ones the allocator maps on its own.
  const struct mallinfo2 info = mallinfo2();
  stats.HeapInUse = static_cast<std::uint64_t>(info.uordblks) + static_cast<std::uint64_t>(info.hblkhd);
  const AllocCounts counts = allocCounts();
  stats.Mallocs = counts.allocations;
  stats.Frees = counts.frees;
  // The two counters are read one after the other; a free seen without its
  // allocation must not wrap the difference around.
  stats.HeapObjects = counts.allocations >= counts.frees ? counts.allocations - counts.frees : 0;
  stats.NumGC = 0;
}

std::uint64_t runningTaskCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      try {
        return std::stoull(line.substr(8));
      } catch (...) {
        break;
      }
    }
  }
  // Without the status line, one directory per thread.
  std::uint64_t count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}
