#pragma once
// The bytes from the server on their way to the receive task, on the
// connection's thread: the transport appends what the socket brings, the
// receive task takes exactly as many bytes as it asks for, suspending until
// they are there, the stream has ended or failed, the buffer is closed, or the
// read deadline has passed. A read that times out takes nothing, so the next
// read starts with the bytes that had come: no frame is cut in two.
//
// One thread only: the transport and the reader share the executor, so nothing
// here is locked and a wake-up is a posted handler, not a sleep on another
// thread.
//
// Bounded: once `cap` bytes wait, append asks the transport to stop reading the
// socket, so a server that floods the client is held back by TCP instead of
// growing the client's memory; `resume` is called once the reader has made
// room.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"

class InboundBuffer {
 public:
  using Clock = std::chrono::steady_clock;

  InboundBuffer(const asio::any_io_executor& executor, std::size_t cap, std::function<void()> resume);
  InboundBuffer(const InboundBuffer&) = delete;
  InboundBuffer& operator=(const InboundBuffer&) = delete;

  // --- the transport ---
  // Takes the bytes; true when the socket should be read again, false when
  // reading pauses (the buffer is full, until `resume`) or stops (closed).
  bool append(std::span<const std::uint8_t> bytes);
  // No more bytes will come: reads that run out fail with its end.
  void endOfStream();
  // The stream failed for `reason`: reads that run out fail with it.
  void fail(std::string reason);
  // Waiting and later reads fail with "connection closed", and nothing more
  // is taken. False when it was closed already.
  bool close();
  bool closed() const { return closed_; }

  // Bytes appended so far, and bytes handed out (or lost to a read that
  // failed part way): the next read starts at that offset of the stream.
  std::uint64_t received() const { return received_; }
  std::uint64_t consumed() const { return consumed_; }

  // --- the reader ---
  asio::awaitable<MaybeError> readExact(std::span<std::uint8_t> out);
  void setDeadline(Clock::time_point deadline);
  void clearDeadline() { deadline_.reset(); }

 private:
  std::size_t buffered() const { return bytes_.size() - head_; }
  void consume(std::size_t n);
  void resumeIfRoom();
  void wakeReader();
  void watchUntil(Clock::time_point at);

  const std::size_t cap_;
  const std::function<void()> resume_;

  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;  // bytes before it have been handed out
  std::uint64_t received_ = 0;
  std::uint64_t consumed_ = 0;
  bool ended_ = false;
  std::optional<std::string> failure_;
  bool closed_ = false;
  bool paused_ = false;
  std::size_t wanted_ = 0;  // size of the read waiting for bytes, 0 when none waits

  // A waiting read sleeps on `wake_`, a timer that never expires by itself:
  // cancelling it is how the transport, close() and the watchdog wake it.
  asio::steady_timer wake_;
  bool readerWaiting_ = false;

  // The deadline is a plain value that each turn overwrites. One watchdog
  // timer compares it with the clock when it fires and then re-arms for the
  // deadline in force, so a turn mostly pays a store, not a timer armed and
  // cancelled: at most one timer is pending however many turns go by. The
  // timer follows the deadline once it has moved on far enough (see
  // setDeadline), so that it does not wake an idle thread.
  std::optional<Clock::time_point> deadline_;
  asio::steady_timer watchdog_;
  bool watchdogArmed_ = false;
};
