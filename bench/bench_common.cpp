/*
 * Sums glibc's mallinfo2 figures to give the allocator's bytes in use.
 */
#include "bench_common.h"

#include <malloc.h>

namespace bench {

std::int64_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  // Arena allocations (uordblks) plus mmap-served large blocks (hblkhd).
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

}  // namespace bench
