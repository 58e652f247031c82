#pragma once
// Whether this build runs under AddressSanitizer: its allocator stops the
// process on an impossible size, and keeps its blocks out of the C library's
// figures (platform::heapBytesInUse), so tests of heap growth read nothing there.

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
