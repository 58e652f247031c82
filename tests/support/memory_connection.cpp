#include "memory_connection.h"

#include <cstring>
#include <utility>

void MemoryConnection::feed(std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
  }
  inboundChanged_.notify_all();
}

void MemoryConnection::feed(std::string_view bytes) {
  feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void MemoryConnection::endInbound() {
  {
    std::lock_guard lock(mutex_);
    inboundEnded_ = true;
  }
  inboundChanged_.notify_all();
}

void MemoryConnection::setWaitForInput(bool wait) {
  {
    std::lock_guard lock(mutex_);
    waitForInput_ = wait;
  }
  inboundChanged_.notify_all();
}

void MemoryConnection::setOnWrite(std::function<void(std::span<const std::uint8_t>)> hook) {
  std::lock_guard lock(mutex_);
  onWrite_ = std::move(hook);
}

std::vector<std::vector<std::uint8_t>> MemoryConnection::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::size_t MemoryConnection::readCount() const {
  std::lock_guard lock(mutex_);
  return readCount_;
}

std::size_t MemoryConnection::consumed() const {
  std::lock_guard lock(mutex_);
  return readPos_;
}

std::size_t MemoryConnection::remaining() const {
  std::lock_guard lock(mutex_);
  return inbound_.size() - readPos_;
}

std::optional<std::uint8_t> MemoryConnection::nextByte() const {
  std::lock_guard lock(mutex_);
  if (readPos_ == inbound_.size()) return std::nullopt;
  return inbound_[readPos_];
}

std::vector<MemoryConnection::DeadlineCall> MemoryConnection::deadlineCalls() const {
  std::lock_guard lock(mutex_);
  return deadlineCalls_;
}

std::optional<Connection::Clock::time_point> MemoryConnection::readDeadline() const {
  std::lock_guard lock(mutex_);
  return deadline_;
}

bool MemoryConnection::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Nothing ever waits to be written here, so no bound is ever passed and no
// frame fails later.
MaybeError MemoryConnection::write(std::span<const std::uint8_t> bytes, std::size_t, WriteFailed) {
  std::function<void(std::span<const std::uint8_t>)> hook;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return makeError(std::string(connectionClosed));
    writes_.emplace_back(bytes.begin(), bytes.end());
    hook = onWrite_;
  }
  if (hook) hook(bytes);
  return std::nullopt;
}

std::uint64_t MemoryConnection::bytesReceived() {
  std::lock_guard lock(mutex_);
  return inbound_.size();
}

std::uint64_t MemoryConnection::bytesConsumed() {
  std::lock_guard lock(mutex_);
  return readPos_;
}

MaybeError MemoryConnection::readExact(std::span<std::uint8_t> out) {
  std::unique_lock lock(mutex_);
  ++readCount_;
  const auto enough = [&] { return inbound_.size() - readPos_ >= out.size(); };
  const auto stopWaiting = [&] { return closed_ || enough() || inboundEnded_ || !waitForInput_; };
  while (!stopWaiting()) {
    if (deadline_) {
      if (inboundChanged_.wait_until(lock, *deadline_) == std::cv_status::timeout && !stopWaiting()) {
        return makeError(std::string(readDeadlinePassed));
      }
    } else {
      inboundChanged_.wait(lock);
    }
  }
  if (closed_) return makeError(std::string(connectionClosed));
  const std::size_t available = inbound_.size() - readPos_;
  if (available < out.size()) {
    // Like a real stream, what did arrive is gone with the failed read.
    readPos_ = inbound_.size();
    if (available == 0) return makeError(std::string(endedBeforeAnyByte));
    return makeError(std::string(endedPartWay) + " (got " + std::to_string(available) + " of " +
                     std::to_string(out.size()) + " bytes)");
  }
  if (!out.empty()) std::memcpy(out.data(), inbound_.data() + readPos_, out.size());
  readPos_ += out.size();
  return std::nullopt;
}

void MemoryConnection::setReadDeadline(Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
    deadlineCalls_.push_back(DeadlineCall::set);
  }
  inboundChanged_.notify_all();
}

void MemoryConnection::clearReadDeadline() {
  {
    std::lock_guard lock(mutex_);
    deadline_.reset();
    deadlineCalls_.push_back(DeadlineCall::clear);
  }
  inboundChanged_.notify_all();
}

void MemoryConnection::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  inboundChanged_.notify_all();
}
