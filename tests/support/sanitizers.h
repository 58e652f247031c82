#pragma once
// Whether this build runs under a sanitizer that brings its own allocator
// (AddressSanitizer, ThreadSanitizer): it stops the process on an impossible
// size, and keeps its blocks out of the C library's figures
// (platform::heapBytesInUse), so a test of heap growth reads nothing there and
// must skip, saying so, rather than pass without measuring.

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool addressSanitizer = true;
#else
inline constexpr bool addressSanitizer = false;
#endif
#else
inline constexpr bool addressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool threadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool threadSanitizer = true;
#else
inline constexpr bool threadSanitizer = false;
#endif
#else
inline constexpr bool threadSanitizer = false;
#endif

inline constexpr bool sanitizerAllocator = addressSanitizer || threadSanitizer;
