#pragma once
// An in-memory Connection for tests: what the code under test reads comes from
// a scripted inbound byte buffer, and everything it does to the connection
// (writes, reads, deadline changes, close) is recorded for the test to check.
//
// Reads behave like a real stream:
// - readExact(n) takes the next n bytes, or fails with an end-of-stream error
//   when fewer are left: endedBeforeAnyByte when none was left,
//   endedPartWay when some were (those bytes are consumed and lost, as on a
//   real stream). A 0-byte read succeeds while the connection is open.
// - In the default mode the inbound script is all there is: running out ends
//   the stream at once. With setWaitForInput(true) a read that runs out waits
//   instead, like a live connection, until more bytes are fed (feed(), from
//   any thread, for example from the onWrite hook answering a request),
//   endInbound() is called, the read deadline passes (readDeadlinePassed) or
//   the connection is closed.
// - After close() every read and write fails with connectionClosed, and a read
//   waiting at that moment fails with it too.
//
// Writes: each write call is recorded as one frame, in order, and its bytes
// are handed to the onWrite hook (if set) outside the lock, so the hook may
// feed() the answer a server would give.
//
// All members are safe to call from several threads at once: the code under
// test reads on one thread (the receive task) while others write.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "main/connection.h"

class MemoryConnection final : public Connection {
 public:
  // The error texts, as a test compares them.
  static constexpr std::string_view endedBeforeAnyByte = "end of stream";
  static constexpr std::string_view endedPartWay = "stream ended part way";  // followed by " (got X of N bytes)"
  static constexpr std::string_view readDeadlinePassed = "read deadline passed";
  static constexpr std::string_view connectionClosed = "connection closed";

  enum class DeadlineCall { set, clear };

  MemoryConnection() = default;
  explicit MemoryConnection(std::span<const std::uint8_t> inbound) { feed(inbound); }
  explicit MemoryConnection(std::initializer_list<std::uint8_t> inbound) { feed(inbound); }

  // --- scripting the inbound side ---
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::initializer_list<std::uint8_t> bytes) {
    feed(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
  }
  void feed(std::string_view bytes);
  // No more bytes will come: reads that run out fail with end of stream, also
  // in the waiting mode.
  void endInbound();
  void setWaitForInput(bool wait);
  // Called after each write is recorded, on the writing thread.
  void setOnWrite(std::function<void(std::span<const std::uint8_t>)> hook);

  // --- what happened ---
  // Every write call's bytes, one entry per call, in order.
  std::vector<std::vector<std::uint8_t>> writes() const;
  // Calls of readExact, failed ones and 0-byte ones included.
  std::size_t readCount() const;
  // Inbound bytes consumed so far (also those lost to a read that failed part way).
  std::size_t consumed() const;
  // Inbound bytes fed and not yet consumed.
  std::size_t remaining() const;
  // The next unread inbound byte, if any: where the stream stands.
  std::optional<std::uint8_t> nextByte() const;
  // Every setReadDeadline / clearReadDeadline call, in order.
  std::vector<DeadlineCall> deadlineCalls() const;
  // The deadline in force now (none after clearReadDeadline or before any set).
  std::optional<Clock::time_point> readDeadline() const;
  bool closed() const;

  // --- Connection ---
  MaybeError write(std::span<const std::uint8_t> bytes, std::size_t queueBound = 0,
                   WriteFailed failedLater = {}) override;
  MaybeError readExact(std::span<std::uint8_t> out) override;
  std::uint64_t bytesReceived() override;
  std::uint64_t bytesConsumed() override;
  void setReadDeadline(Clock::time_point deadline) override;
  void clearReadDeadline() override;
  void close() override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable inboundChanged_;
  std::vector<std::uint8_t> inbound_;
  std::size_t readPos_ = 0;
  bool inboundEnded_ = false;
  bool waitForInput_ = false;
  bool closed_ = false;
  std::size_t readCount_ = 0;
  std::optional<Clock::time_point> deadline_;
  std::vector<DeadlineCall> deadlineCalls_;
  std::vector<std::vector<std::uint8_t>> writes_;
  std::function<void(std::span<const std::uint8_t>)> onWrite_;
};
