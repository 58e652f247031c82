#pragma once
// What the two tasks and the request encoders need of the connection to the
// server. The TLS connection implements it; tests use an in-memory one.
//
// The connection has a thread of its own (an Asio executor) that owns the
// stream. The receive task and the poll task run there as coroutines, so a
// round trip (the request written, the answer read and decoded, the outcome
// handed to the poll task) never crosses a thread. Only write() and close()
// may be called from other threads.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "platform/error.h"

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // The error text of a read whose deadline passed.
  static constexpr std::string_view readTimedOut = "read timed out";

  virtual ~Connection() = default;

  // What the writer learns of one frame, on the connection's thread.
  struct WriteHooks {
    // The frame is about to join the write queue; `receivedSoFar` counts the
    // bytes that came from the server before it, so an answer to this frame
    // can only begin after them.
    std::function<void(std::uint64_t receivedSoFar)> queued;
    // The frame was queued but could not be written after all.
    std::function<void(const Error&)> failedLater;
  };

  // --- any thread ---

  // Queues the whole buffer to go out as one piece and returns without waiting
  // for the network, so a server that stops reading can never hold up the
  // caller. Frames go out one after another, whole, in the order they were
  // queued. Refused at once, with nothing queued and no hook run, when the
  // connection is closed, or when `queueBound` is not 0 and the bytes queued
  // and not yet written would pass it with this frame.
  virtual MaybeError write(std::span<const std::uint8_t> bytes, WriteHooks hooks = {}, std::size_t queueBound = 0) = 0;

  // Ends the connection: a waiting read and every later read and write fail.
  // On the connection's own thread it takes effect before it returns. The
  // object stays valid until the process ends.
  virtual void close() = 0;

  // Runs `task` on the connection's thread. The connection never ends it: a
  // task ends by returning.
  virtual void spawn(asio::awaitable<void> task) = 0;

  // The executor of the connection's thread, for what the tasks share there
  // (the hand-over between them).
  virtual asio::any_io_executor executor() = 0;

  // --- the connection's own thread: the receive task's side ---

  // Fills `out` completely, or fails: the stream ended (before any byte or part
  // way), the read deadline passed (then nothing is taken, so the next read
  // starts where this one would have, and the error's text is readTimedOut),
  // or the connection was closed or failed. Bytes that have arrived are handed
  // out even once the deadline has passed.
  virtual asio::awaitable<MaybeError> readExact(std::span<std::uint8_t> out) = 0;

  // Bytes handed out by readExact so far, and those lost to a read that failed
  // part way: the offset in the stream where the next read starts.
  virtual std::uint64_t bytesConsumed() const = 0;

  // The deadline that every later readExact honours, until cleared. Keeping it
  // costs about a store: the timer behind it moves a few times a second at
  // most, not once per turn.
  virtual void setReadDeadline(Clock::time_point deadline) = 0;
  virtual void clearReadDeadline() = 0;
};
