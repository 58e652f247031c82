#pragma once
// The bytes from the server on their way to the one reader. The thread that
// reads the socket appends what arrives; the receive task takes exactly as
// many bytes as it asks for, waiting for them until they are there, the
// stream has ended or failed, the buffer is closed, or the read deadline has
// passed. A read that times out takes nothing, so the next read starts with
// the bytes that had come: no frame is cut in two.
//
// Bounded: once `cap` bytes wait, append asks its caller to stop reading the
// socket, so a server that floods the client is held back by TCP instead of
// growing the client's memory; `resume` is called once the reader has made
// room. Plain C++: no sockets, no TLS.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "main/error.h"
#include "main/spin_wait.h"

class InboundBuffer {
 public:
  using Clock = std::chrono::steady_clock;

  // `producer` is where the appending thread watches before it sleeps: the
  // reader watches for bytes only while that thread is awake to bring them.
  // `resume` is called with the buffer's lock held, so it may only post the
  // restart of reading to the appending thread.
  InboundBuffer(std::size_t cap, const SpinSite& producer, std::function<void()> resume);
  InboundBuffer(const InboundBuffer&) = delete;
  InboundBuffer& operator=(const InboundBuffer&) = delete;

  // --- the thread that reads the socket ---
  // Takes the bytes; true when the socket should be read again, false when
  // reading pauses (the buffer is full, until `resume`) or stops (closed).
  bool append(std::span<const std::uint8_t> bytes);
  // No more bytes will come: reads that run out fail with its end.
  void endOfStream();
  // The stream failed for `reason`: reads that run out fail with it.
  void fail(std::string reason);

  // --- any thread ---
  // Waiting and later reads fail with "connection closed", and nothing more
  // is taken. False when it was closed already.
  bool close();
  bool closed() const;
  // Bytes appended so far, and bytes handed out (or lost to a read that
  // failed part way): the next read starts at that offset of the stream.
  std::uint64_t received() const;
  std::uint64_t consumed() const;

  // --- the reader ---
  MaybeError readExact(std::span<std::uint8_t> out);
  // The deadline every later readExact honours, until cleared.
  void setDeadline(Clock::time_point deadline);
  void clearDeadline();

 private:
  std::size_t buffered() const { return bytes_.size() - head_; }
  void consume(std::size_t n);
  void resumeIfRoom();
  void changedLocked();

  const std::size_t cap_;
  const SpinSite& producer_;
  const std::function<void()> resume_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;  // bytes before it have been handed out
  std::uint64_t received_ = 0;
  std::uint64_t consumed_ = 0;
  bool ended_ = false;
  std::optional<std::string> failure_;
  bool closed_ = false;
  bool paused_ = false;
  std::size_t wanted_ = 0;  // size of the read waiting for bytes, 0 when none waits
  std::optional<Clock::time_point> deadline_;
  // Counts every change a waiting reader could be waiting for; changed under
  // the lock, watched without it while the reader spins.
  std::atomic<std::uint64_t> arrivals_{0};
  SpinSite readSpin_;
};
