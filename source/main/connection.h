#pragma once
// What the protocol code and the client core need of the connection to the
// server. The TLS connection implements it; tests use in-memory streams.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "main/error.h"

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Connection() = default;

  // Told, on the connection's own thread, that a frame write() had queued
  // could not be written after all.
  using WriteFailed = std::function<void(const Error&)>;

  // Queues the whole buffer to go out as one piece and returns without waiting
  // for the network, so a server that stops reading can never hold up the
  // caller. Callable from several threads at once: frames go out one after
  // another, whole, so two frames never interleave on the wire. Refused at
  // once, with nothing queued, when the connection is closed, or when
  // `queueBound` is not 0 and the bytes queued and not yet written would pass
  // it with this frame. A queued frame that fails later is told to
  // `failedLater`, if set.
  virtual MaybeError write(std::span<const std::uint8_t> bytes, std::size_t queueBound = 0,
                           WriteFailed failedLater = {}) = 0;

  // Fills `out` completely, or fails: the stream ended (before any byte or part
  // way), the read deadline passed, or the connection was closed or failed.
  // Only the receive task reads.
  virtual MaybeError readExact(std::span<std::uint8_t> out) = 0;

  // Bytes received from the server so far, read or not, and bytes handed out
  // by readExact so far (the next read starts at that offset of the stream).
  // An answer can only begin after the request it answers was queued.
  virtual std::uint64_t bytesReceived() = 0;
  virtual std::uint64_t bytesConsumed() = 0;

  // The deadline that every later readExact honours, until cleared.
  virtual void setReadDeadline(Clock::time_point deadline) = 0;
  virtual void clearReadDeadline() = 0;

  // Ends the connection: pending and later reads and writes fail. The object
  // stays valid until the process ends.
  virtual void close() = 0;
};
