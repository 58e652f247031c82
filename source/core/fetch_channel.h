#pragma once
// The fetch channel: a hand-over of capacity zero between the receive task
// (one sender) and the poll task (one receiver). send() completes only once the
// receiver has taken the value; neither side has a time limit. Both tasks are
// coroutines on the connection's thread, so a hand-over is a resumption on
// that thread, never a sleep and a wake-up across threads.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

// The outcome of one FETCH response, as the poller needs it.
struct FetchResultStruct {
  std::uint16_t IndexCount = 0;
  bool ErrFlag = false;

  friend bool operator==(const FetchResultStruct&, const FetchResultStruct&) = default;
};

class FetchChannel {
 public:
  // Both ends must use it from coroutines on `executor` (the connection's).
  explicit FetchChannel(const asio::any_io_executor& executor);
  ~FetchChannel();
  FetchChannel(const FetchChannel&) = delete;
  FetchChannel& operator=(const FetchChannel&) = delete;

  asio::awaitable<void> send(FetchResultStruct value);
  asio::awaitable<FetchResultStruct> receive();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
