// Replaces the global operator new and delete family for the whole process,
// so that the statistics window can show allocations, frees and live objects.
// Linked on purpose, as an object library, by the programs that want it. The
// plain forms forward to malloc and free, the aligned ones to the platform's
// aligned pair, so the sanitizers' own allocator keeps watching the memory.

#include "platform/alloc_counters.h"
#include "platform/platform.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

using allocCounting::allocations;
using allocCounting::frees;

// An alignment of 0 asks for malloc's own; any other for the platform's
// aligned allocation, even when malloc's would do, because the aligned forms
// of delete give the block back with the platform's aligned release.
void* tryAllocate(std::size_t size, std::size_t alignment) noexcept {
  if (size == 0) size = 1;
  void* p = alignment == 0 ? std::malloc(size) : platform::allocateAligned(size, alignment);
  if (p != nullptr) allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}

// The standard's loop: call the new-handler until the allocation succeeds or
// there is no handler left, then report the failure as bad_alloc.
void* allocate(std::size_t size, std::size_t alignment) {
  for (;;) {
    if (void* p = tryAllocate(size, alignment)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocateNoThrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}

void releaseAligned(void* p) noexcept {
  if (p == nullptr) return;
  frees.fetch_add(1, std::memory_order_relaxed);
  platform::releaseAligned(p);
}

std::size_t alignmentOf(std::align_val_t alignment) {
  // The platform's aligned allocation needs at least the alignment of a pointer.
  const auto value = static_cast<std::size_t>(alignment);
  return value < sizeof(void*) ? sizeof(void*) : value;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate(size, alignmentOf(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate(size, alignmentOf(alignment)); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, alignmentOf(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, alignmentOf(alignment));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { releaseAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { releaseAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { releaseAligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { releaseAligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned(p); }
