/*
 * Fed bytes go both into fed_ and into the same InboundBuffer that reads take from; nextByte looks
 * into fed_ at the buffer's consumed count. Writes are recorded along with their failure hooks,
 * which failWrittenFrames runs later. Spawned tasks go onto the owned io_context and run at once
 * only when asked.
 */
#include "memory_connection.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <utility>

// fed_ keeps every byte ever fed, because the buffer's consumed count is used as an index into it.
void MemoryConnection::feed(std::span<const std::uint8_t> bytes) {
  fed_.insert(fed_.end(), bytes.begin(), bytes.end());
  (void)inbound_.append(bytes);
}

void MemoryConnection::feed(std::string_view bytes) {
  feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::uint8_t> MemoryConnection::nextByte() const {
  const std::size_t at = inbound_.consumed();
  if (at >= fed_.size()) return std::nullopt;
  return fed_[at];
}

MaybeError MemoryConnection::write(std::span<const std::uint8_t> bytes, WriteHooks hooks, std::size_t) {
  if (inbound_.closed()) return makeError(std::string(connectionClosed));
  // The queued hook sees the received count before onWrite can feed an answer, so that answer
  // counts as arriving after this frame.
  if (hooks.queued) hooks.queued(inbound_.received());
  writes_.emplace_back(bytes.begin(), bytes.end());
  failLater_.push_back(std::move(hooks.failedLater));
  if (onWrite_) onWrite_(bytes);
  return std::nullopt;
}

void MemoryConnection::failWrittenFrames(const std::string& reason) {
  const Error failure{reason};
  // std::exchange empties the list first, so a hook that writes again registers for the next call,
  // not this one.
  for (auto& hook : std::exchange(failLater_, {})) {
    if (hook) hook(failure);
  }
}

void MemoryConnection::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), asio::detached);
  if (runSpawnedAtOnce_) {
    // restart is needed because a context that ran out of work is stopped, and poll would then do
    // nothing.
    io_.restart();
    io_.poll();
  }
}

asio::awaitable<MaybeError> MemoryConnection::readExact(std::span<std::uint8_t> out) {
  ++readCount_;
  // Without the waiting mode, running out of script is the end of the stream.
  if (!waitForInput_) inbound_.endOfStream();
  co_return co_await inbound_.readExact(out);
}

void MemoryConnection::setReadDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  deadlineCalls_.push_back(DeadlineCall::set);
  inbound_.setDeadline(deadline);
}

void MemoryConnection::clearReadDeadline() {
  deadline_.reset();
  deadlineCalls_.push_back(DeadlineCall::clear);
  inbound_.clearDeadline();
}
