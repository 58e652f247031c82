#pragma once
// A server that has stopped reading, for as long as a test needs one: a
// script holds its connection on the gate (the request it was given read,
// nothing after it) until the test releases it, once it has seen what it
// waits for. A test that fails before it releases the gate, or a client that
// blocks, must not hang the suite, so the gate also opens by itself once its
// safety limit has passed, and says so.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace peer {

class ReadGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReadGate(std::chrono::milliseconds safetyLimit) : safetyDeadline_(Clock::now() + safetyLimit) {}
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  // Lets every holder go on; callable from any thread, any number of times.
  void release();
  // Released by the test, or its safety limit passed.
  bool released() const;
  // True when the gate opened only because its safety limit passed.
  bool releasedBySafetyLimit() const;
  // Waits until released or `atMost` has passed; true once released.
  bool waitReleased(std::chrono::milliseconds atMost);

 private:
  const Clock::time_point safetyDeadline_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

}  // namespace peer
