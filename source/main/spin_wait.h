#pragma once
// Waiting a moment for another thread before going to sleep. While the client
// catches up, the other side of a hand-over (the server's answer on loopback,
// the I/O thread taking a write, the poller taking an outcome) answers within
// tens of microseconds, and putting a thread to sleep and waking it again costs
// about as much on each side of every round trip. The bound keeps an idle
// wait from costing more than a moment's CPU.

#include <chrono>

inline constexpr std::chrono::microseconds briefSpin{100};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Calls `ready` until it returns true (then true) or briefSpin has passed (then false).
template <typename Ready>
bool spinBriefly(Ready&& ready) {
  const auto end = std::chrono::steady_clock::now() + briefSpin;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    cpuRelax();
  }
  return true;
}
