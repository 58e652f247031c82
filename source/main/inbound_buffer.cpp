#include "main/inbound_buffer.h"

#include <cstring>
#include <utility>

namespace {
// Handed-out bytes are dropped from the front once they are at least this
// many and at least half the buffer, so a steady stream costs no copy per read.
constexpr std::size_t compactAfter = 16 * 1024;
}  // namespace

InboundBuffer::InboundBuffer(std::size_t cap, const SpinSite& producer, std::function<void()> resume)
    : cap_(cap), producer_(producer), resume_(std::move(resume)) {}

void InboundBuffer::changedLocked() { arrivals_.fetch_add(1, std::memory_order_release); }

bool InboundBuffer::append(std::span<const std::uint8_t> bytes) {
  bool again = false;
  {
    std::lock_guard lock(mutex_);
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    received_ += bytes.size();
    if (closed_) {
      // Nothing more is read after close().
    } else if (buffered() >= cap_ && buffered() >= wanted_) {
      paused_ = true;  // the reader resumes us once it has drained some
    } else {
      again = true;
    }
    changedLocked();
  }
  changed_.notify_all();
  return again;
}

void InboundBuffer::endOfStream() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changedLocked();
  }
  changed_.notify_all();
}

void InboundBuffer::fail(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(reason);
    changedLocked();
  }
  changed_.notify_all();
}

bool InboundBuffer::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    changedLocked();
  }
  changed_.notify_all();
  return true;
}

bool InboundBuffer::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::uint64_t InboundBuffer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::uint64_t InboundBuffer::consumed() const {
  std::lock_guard lock(mutex_);
  return consumed_;
}

void InboundBuffer::setDeadline(Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
  }
  changed_.notify_all();
}

void InboundBuffer::clearDeadline() {
  {
    std::lock_guard lock(mutex_);
    deadline_.reset();
  }
  changed_.notify_all();
}

void InboundBuffer::consume(std::size_t n) {
  head_ += n;
  consumed_ += n;
  if (head_ == bytes_.size()) {
    bytes_.clear();
    head_ = 0;
  } else if (head_ >= compactAfter && head_ * 2 >= bytes_.size()) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

// With the lock held, by the reader.
void InboundBuffer::resumeIfRoom() {
  if (!paused_) return;
  if (buffered() >= cap_ && buffered() >= wanted_) return;
  paused_ = false;
  resume_();
}

MaybeError InboundBuffer::readExact(std::span<std::uint8_t> out) {
  const std::size_t n = out.size();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return makeError("connection closed");
    const std::size_t have = buffered();
    if (have >= n) {
      if (n > 0) std::memcpy(out.data(), bytes_.data() + head_, n);
      consume(n);
      resumeIfRoom();
      return std::nullopt;
    }
    if (failure_) {
      consume(have);
      return makeError(*failure_);
    }
    if (ended_) {
      consume(have);
      if (have == 0) return makeError("connection closed by the server");
      return makeError("connection closed part way through a read (" + std::to_string(have) + " of " +
                       std::to_string(n) + " bytes)");
    }
    // A read that times out leaves what has arrived in the buffer.
    if (deadline_ && Clock::now() >= *deadline_) return makeError("read timed out");
    // A frame larger than the cap must still come in whole.
    wanted_ = n;
    resumeIfRoom();
    const std::uint64_t seen = arrivals_.load(std::memory_order_relaxed);
    // Buys: during a catch-up the next answer is in within tens of
    // microseconds, and the reader takes it without a sleep and a wake-up.
    // Costs: the watch's CPU, only while recent answers came within briefSpin
    // and the appending thread is awake to hand the next one over; at rest
    // (the next answer is 500 ms away) the reader sleeps at once.
    lock.unlock();
    const auto watched = readSpin_.watch([&] { return arrivals_.load(std::memory_order_acquire) != seen; }, producer_);
    lock.lock();
    if (arrivals_.load(std::memory_order_relaxed) != seen) {
      wanted_ = 0;
      continue;
    }
    readSpin_.sleep(watched, [&] {
      if (deadline_) {
        changed_.wait_until(lock, *deadline_);
      } else {
        changed_.wait(lock);
      }
    });
    wanted_ = 0;
  }
}
