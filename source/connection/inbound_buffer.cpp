#include "connection/inbound_buffer.h"

#include "connection/connection.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <utility>

namespace {
// Handed-out bytes are dropped from the front once they are at least this
// many and at least half the buffer, so a steady stream costs no copy per read.
constexpr std::size_t compactAfter = 16 * 1024;

constexpr std::chrono::milliseconds watchdogStep{250};
}  // namespace

InboundBuffer::InboundBuffer(const asio::any_io_executor& executor, std::size_t cap, std::function<void()> resume)
    : cap_(cap), resume_(std::move(resume)), wake_(executor), watchdog_(executor) {}

void InboundBuffer::wakeReader() {
  // A read that is not waiting looks at the state before it suspends.
  if (readerWaiting_) wake_.cancel();
}

bool InboundBuffer::append(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  received_ += bytes.size();
  bool again = true;
  if (closed_) {
    again = false;  // nothing more is read after close()
  } else if (buffered() >= cap_ && buffered() >= wanted_) {
    paused_ = true;  // the reader resumes us once it has drained some
    again = false;
  }
  if (buffered() >= wanted_) wakeReader();
  return again;
}

void InboundBuffer::endOfStream() {
  ended_ = true;
  wakeReader();
}

void InboundBuffer::fail(std::string reason) {
  if (!failure_) failure_ = std::move(reason);
  wakeReader();
}

bool InboundBuffer::close() {
  if (closed_) return false;
  closed_ = true;
  watchdog_.cancel();
  wakeReader();
  return true;
}

void InboundBuffer::setDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  if (closed_) return;
  // Turns only ever move it later, which mostly costs nothing here; an earlier
  // one (a test's) re-arms the timer. Once the deadline has moved on by
  // `watchdogStep` the timer is moved with it: a client at rest moves it by
  // half a second a turn, so the timer never comes due and never wakes the
  // thread only to re-arm, while a client that polls without pause re-arms
  // it a few times a second, not once a turn.
  if (!watchdogArmed_ || deadline < watchdog_.expiry() || deadline - watchdog_.expiry() >= watchdogStep) {
    watchUntil(deadline);
  }
}

void InboundBuffer::watchUntil(Clock::time_point at) {
  watchdogArmed_ = true;
  watchdog_.expires_at(at);
  watchdog_.async_wait([this](const asio::error_code& ec) {
    // Cancelled by close() or by the buffer's destruction: `this` may be gone.
    if (ec) return;
    watchdogArmed_ = false;
    if (!deadline_) return;  // the next setDeadline arms it again
    if (Clock::now() < *deadline_) {
      // A later turn moved the deadline on since this timer was armed.
      watchUntil(*deadline_);
      return;
    }
    wakeReader();
  });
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

void InboundBuffer::resumeIfRoom() {
  if (!paused_ || closed_) return;
  if (buffered() >= cap_ && buffered() >= wanted_) return;
  paused_ = false;
  resume_();
}

asio::awaitable<MaybeError> InboundBuffer::readExact(std::span<std::uint8_t> out) {
  const std::size_t n = out.size();
  for (;;) {
    if (closed_) co_return makeError("connection closed");
    const std::size_t have = buffered();
    if (have >= n) {
      if (n > 0) std::memcpy(out.data(), bytes_.data() + head_, n);
      consume(n);
      resumeIfRoom();
      co_return std::nullopt;
    }
    if (failure_) {
      consume(have);
      co_return makeError(*failure_);
    }
    if (ended_) {
      consume(have);
      if (have == 0) co_return makeError("connection closed by the server");
      co_return makeError("connection closed part way through a read (" + std::to_string(have) + " of " +
                          std::to_string(n) + " bytes)");
    }
    // A read that times out leaves what has arrived in the buffer.
    if (deadline_ && Clock::now() >= *deadline_) co_return makeError(std::string(Connection::readTimedOut));

    // A frame larger than the cap must still come in whole.
    wanted_ = n;
    resumeIfRoom();
    if (deadline_ && !watchdogArmed_) watchUntil(*deadline_);
    readerWaiting_ = true;
    wake_.expires_at(Clock::time_point::max());
    asio::error_code ignored;  // woken by cancel(): the loop looks at why
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    readerWaiting_ = false;
    wanted_ = 0;
  }
}
