/*
 * Every query reads the flag under the mutex, so a release from the test's thread reaches waiters
 * on connection threads, and once the safety deadline has passed every query reports the gate as
 * released.
 */
#include "peer/read_gate.h"

#include <algorithm>

namespace peer {

void ReadGate::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

bool ReadGate::released() const {
  std::lock_guard lock(mutex_);
  return released_ || Clock::now() >= safetyDeadline_;
}

bool ReadGate::releasedBySafetyLimit() const {
  std::lock_guard lock(mutex_);
  return !released_ && Clock::now() >= safetyDeadline_;
}

bool ReadGate::waitReleased(std::chrono::milliseconds atMost) {
  std::unique_lock lock(mutex_);
  // Capped at the safety deadline, so no wait outlasts the gate's limit.
  const auto until = std::min(Clock::now() + atMost, safetyDeadline_);
  changed_.wait_until(lock, until, [this] { return released_; });
  return released_ || Clock::now() >= safetyDeadline_;
}

}  // namespace peer
