#pragma once
// An in-memory Connection for tests: what the code under test reads comes from
// a scripted inbound byte buffer, and everything it does to the connection
// (writes, reads, deadline changes, close) is recorded for the test to check.
//
// The reads are the program's own: the same InboundBuffer the TLS connection
// fills, on an io_context that this object owns and the test runs
// (support/run_coroutine.h), so the coroutines under test run as they do on
// the connection's thread. Everything here is used from that one thread.
//
// - In the default mode the inbound script is all there is: a read that runs
//   out ends the stream at once. With setWaitForInput(true) a read that runs
//   out waits instead, like a live connection, until more bytes are fed (for
//   example by the onWrite hook answering a request), endInbound() is called,
//   the read deadline passes or the connection is closed.
// - Writes: each write call is recorded as one frame, in order; its queued hook
//   runs at once, then the frame is handed to the onWrite hook (if set), which
//   may feed() the answer a server would give.

#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection/connection.h"
#include "connection/inbound_buffer.h"

class MemoryConnection final : public Connection {
 public:
  // The error texts of the inbound buffer, as a test compares them.
  static constexpr std::string_view endedBeforeAnyByte = "connection closed by the server";
  static constexpr std::string_view endedPartWay = "connection closed part way through a read";  // " (X of N bytes)"
  static constexpr std::string_view readDeadlinePassed = "read timed out";
  static constexpr std::string_view connectionClosed = "connection closed";

  enum class DeadlineCall { set, clear };

  MemoryConnection() = default;
  explicit MemoryConnection(std::span<const std::uint8_t> inbound) { feed(inbound); }
  explicit MemoryConnection(std::initializer_list<std::uint8_t> inbound) { feed(inbound); }

  asio::io_context& context() { return io_; }

  // --- scripting the inbound side ---
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::initializer_list<std::uint8_t> bytes) {
    feed(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
  }
  void feed(std::string_view bytes);
  // No more bytes will come: reads that run out fail with the end of the
  // stream, also in the waiting mode.
  void endInbound() { inbound_.endOfStream(); }
  void setWaitForInput(bool wait) { waitForInput_ = wait; }
  // spawn() runs the task at once, on the caller's thread, until everything on
  // this connection waits: a connection's thread that is always quicker than
  // the thread that starts the tasks.
  void setRunSpawnedAtOnce(bool atOnce) { runSpawnedAtOnce_ = atOnce; }
  // Called after each write is recorded.
  void setOnWrite(std::function<void(std::span<const std::uint8_t>)> hook) { onWrite_ = std::move(hook); }

  // --- what happened ---
  // Every write call's bytes, one entry per call, in order.
  const std::vector<std::vector<std::uint8_t>>& writes() const { return writes_; }
  // Calls of readExact, failed ones and 0-byte ones included.
  std::size_t readCount() const { return readCount_; }
  // Inbound bytes consumed so far (also those lost to a read that failed part way).
  std::size_t consumed() const { return inbound_.consumed(); }
  // Inbound bytes fed and not yet consumed.
  std::size_t remaining() const { return inbound_.received() - inbound_.consumed(); }
  // The next unread inbound byte, if any: where the stream stands.
  std::optional<std::uint8_t> nextByte() const;
  // Every setReadDeadline / clearReadDeadline call, in order.
  const std::vector<DeadlineCall>& deadlineCalls() const { return deadlineCalls_; }
  // The deadline in force now (none after clearReadDeadline or before any set).
  std::optional<Clock::time_point> readDeadline() const { return deadline_; }
  bool closed() const { return inbound_.closed(); }

  // Fails every frame written since the last call, in the order written, as a
  // connection does whose server stopped reading and then dropped it: each
  // frame's failedLater hook runs with `reason`.
  void failWrittenFrames(const std::string& reason);

  // --- Connection ---
  // Nothing ever waits to be written here, so no bound is ever passed; a frame
  // fails later only through failWrittenFrames.
  MaybeError write(std::span<const std::uint8_t> bytes, WriteHooks hooks = {}, std::size_t queueBound = 0) override;
  void close() override { inbound_.close(); }
  void spawn(asio::awaitable<void> task) override;
  asio::any_io_executor executor() override { return io_.get_executor(); }
  asio::awaitable<MaybeError> readExact(std::span<std::uint8_t> out) override;
  std::uint64_t bytesConsumed() const override { return inbound_.consumed(); }
  void setReadDeadline(Clock::time_point deadline) override;
  void clearReadDeadline() override;

 private:
  // First, so that it is destroyed last: what is still pending on it refers
  // to the members below.
  asio::io_context io_{1};
  InboundBuffer inbound_{io_.get_executor(), std::size_t{1} << 20, [] {}};
  std::vector<std::uint8_t> fed_;
  bool waitForInput_ = false;
  bool runSpawnedAtOnce_ = false;
  std::size_t readCount_ = 0;
  std::optional<Clock::time_point> deadline_;
  std::vector<DeadlineCall> deadlineCalls_;
  std::vector<std::vector<std::uint8_t>> writes_;
  std::function<void(std::span<const std::uint8_t>)> onWrite_;
  std::vector<std::function<void(const Error&)>> failLater_;
};
