#pragma once
// What the protocol code and the client core need of the connection to the
// server. The TLS connection implements it; tests use in-memory streams.

#include <chrono>
#include <cstdint>
#include <span>

#include "error.h"

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Connection() = default;

  // Writes the whole buffer as one piece. Callable from several threads at
  // once: calls are serialised, so two frames never interleave on the wire.
  virtual MaybeError write(std::span<const std::uint8_t> bytes) = 0;

  // Fills `out` completely, or fails: the stream ended (before any byte or part
  // way), the read deadline passed, or the connection was closed or failed.
  // Only the receive task reads.
  virtual MaybeError readExact(std::span<std::uint8_t> out) = 0;

  // The deadline that every later readExact honours, until cleared.
  virtual void setReadDeadline(Clock::time_point deadline) = 0;
  virtual void clearReadDeadline() = 0;

  // Ends the connection: pending and later reads and writes fail. The object
  // stays valid until the process ends.
  virtual void close() = 0;
};
