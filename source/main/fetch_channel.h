#pragma once
// The fetch channel: a hand-over of capacity zero between the receive task
// (one sender) and the poll task (one receiver). send() returns only once the
// receiver has taken the value; neither side has a time limit.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "main/spin_wait.h"

// The outcome of one FETCH response, as the poller needs it.
struct FetchResultStruct {
  std::uint16_t IndexCount = 0;
  bool ErrFlag = false;

  friend bool operator==(const FetchResultStruct&, const FetchResultStruct&) = default;
};

template <typename T>
class HandoverChannel {
 public:
  void send(T value) {
    std::unique_lock lock(mutex_);
    // One sender: wait until the previous value has been taken.
    changed_.wait(lock, [&] { return !slot_.has_value(); });
    slot_ = std::move(value);
    const std::uint64_t mine = sent_.load(std::memory_order_relaxed) + 1;
    sent_.store(mine, std::memory_order_release);
    changed_.notify_all();
    // Buys: a receiver that is watching too takes the value within a
    // microsecond or two, and the sender goes on without a sleep and a
    // wake-up. Costs: the watch's CPU, only while recent values were taken
    // within briefSpin and the receiver is awake to take this one.
    lock.unlock();
    const auto watched = sendSpin_.watch([&] { return taken_.load(std::memory_order_acquire) >= mine; }, receiveSpin_);
    lock.lock();
    sendSpin_.sleep(watched,
                    [&] { changed_.wait(lock, [&] { return taken_.load(std::memory_order_relaxed) >= mine; }); });
  }

  T receive() {
    // Buys: during a catch-up the next outcome comes a few tens of
    // microseconds after the request, and the poller takes it without a sleep
    // and a wake-up. Costs: the watch's CPU, only while recent outcomes came
    // within briefSpin; against a server a millisecond away the poller sleeps
    // at once.
    const auto watched = receiveSpin_.watch(
        [&] { return sent_.load(std::memory_order_acquire) > taken_.load(std::memory_order_relaxed); });
    std::unique_lock lock(mutex_);
    receiveSpin_.sleep(watched, [&] { changed_.wait(lock, [&] { return slot_.has_value(); }); });
    T value = std::move(*slot_);
    slot_.reset();
    taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    changed_.notify_all();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  // Values sent and taken so far: changed under the lock, and watched without
  // it by the other side while it spins.
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> taken_{0};
  // Each has one thread waiting there: the sender and the receiver.
  SpinSite sendSpin_;
  SpinSite receiveSpin_;
};

using FetchChannel = HandoverChannel<FetchResultStruct>;
