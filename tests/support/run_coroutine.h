#pragma once
// Running a coroutine to its end on a test's io_context, with a bound: the
// tasks run there as they do on the connection's thread, one handler at a
// time, and a test that hangs fails instead of waiting for ever.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace testing_io {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds defaultLimit{10};

// Runs handlers of `io` until `done()` holds or `limit` has passed; false when
// it did not come to hold.
template <typename Predicate>
bool runUntil(asio::io_context& io, Predicate&& done, Clock::duration limit = defaultLimit) {
  const auto until = Clock::now() + limit;
  io.restart();
  while (!done()) {
    if (Clock::now() >= until) return false;
    // Returns 0 when nothing is left to run or the time is up; the loop then
    // looks at the condition and the clock once more.
    if (io.run_one_until(until) == 0 && io.stopped()) io.restart();
  }
  return true;
}

// Runs every handler that is ready, and those they make ready, without waiting
// for anything that is not: afterwards every coroutine on `io` is suspended on
// something that has not happened yet. Bounded, so a coroutine that keeps
// itself busy cannot hang the test.
inline void settle(asio::io_context& io) {
  io.restart();
  for (int round = 0; round < 100'000 && io.poll() > 0; ++round) {
  }
}

// The coroutine's result, or none when it had not finished within `limit`. An
// exception from the coroutine is thrown here. The state is shared with the
// completion, which may still run after a run that timed out.
template <typename T>
std::optional<T> runToEnd(asio::io_context& io, asio::awaitable<T> task, Clock::duration limit = defaultLimit) {
  struct State {
    std::optional<T> result;
    std::exception_ptr failure;
    bool finished = false;
  };
  auto state = std::make_shared<State>();
  asio::co_spawn(io, std::move(task), [state](std::exception_ptr e, T value) {
    state->failure = e;
    if (!e) state->result = std::move(value);
    state->finished = true;
  });
  const bool inTime = runUntil(
      io, [&] { return state->finished; }, limit);
  if (state->failure) std::rethrow_exception(state->failure);
  if (!inTime) return std::nullopt;
  return std::move(state->result);
}

// The same for a coroutine without a result: true when it finished.
inline bool runToEnd(asio::io_context& io, asio::awaitable<void> task, Clock::duration limit = defaultLimit) {
  auto body = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  };
  return runToEnd(io, body(std::move(task)), limit).has_value();
}

}  // namespace testing_io
