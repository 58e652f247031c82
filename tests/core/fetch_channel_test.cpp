// The fetch channel and the poll task, as coroutines on a test io_context: a
// hand-over completes only once the other side has taken it, nothing is lost
// or reordered, and the poller writes its requests by the outcomes it takes.

#include "core/fetch_channel.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <vector>

#include "core/fetch_poller.h"
#include "peer/frames.h"
#include "support/memory_connection.h"
#include "support/run_coroutine.h"

namespace {

using namespace std::chrono_literals;
using testing_io::runUntil;
using testing_io::settle;

asio::awaitable<void> sendAll(FetchChannel& chan, std::vector<FetchResultStruct> values, int& sent) {
  for (const FetchResultStruct& v : values) {
    co_await chan.send(v);
    ++sent;
  }
}

asio::awaitable<void> receiveN(FetchChannel& chan, std::size_t n, std::vector<FetchResultStruct>& taken) {
  while (taken.size() < n) taken.push_back(co_await chan.receive());
}

TEST(FetchChannel, SendCompletesOnlyOnceTheReceiverHasTakenTheValue) {
  asio::io_context io;
  FetchChannel chan(io.get_executor());
  int sent = 0;
  asio::co_spawn(io, sendAll(chan, {{3, false}}, sent), asio::detached);
  settle(io);
  EXPECT_EQ(sent, 0) << "no receiver yet: the send must still wait";

  std::vector<FetchResultStruct> taken;
  asio::co_spawn(io, receiveN(chan, 1, taken), asio::detached);
  ASSERT_TRUE(runUntil(io, [&] { return sent == 1 && taken.size() == 1; }));
  EXPECT_EQ(taken, (std::vector<FetchResultStruct>{{3, false}}));
}

TEST(FetchChannel, ReceiveWaitsForASend) {
  asio::io_context io;
  FetchChannel chan(io.get_executor());
  std::vector<FetchResultStruct> taken;
  asio::co_spawn(io, receiveN(chan, 1, taken), asio::detached);
  settle(io);
  EXPECT_TRUE(taken.empty());
  int sent = 0;
  asio::co_spawn(io, sendAll(chan, {{0, true}}, sent), asio::detached);
  ASSERT_TRUE(runUntil(io, [&] { return taken.size() == 1 && sent == 1; }));
  EXPECT_EQ(taken.front(), (FetchResultStruct{0, true}));
}

TEST(FetchChannel, KeepsOrderAndLosesNothingOverManyHandOvers) {
  asio::io_context io;
  FetchChannel chan(io.get_executor());
  std::vector<FetchResultStruct> values;
  for (std::uint16_t i = 0; i < 10'000; ++i) values.push_back({i, i % 3 == 0});
  int sent = 0;
  std::vector<FetchResultStruct> taken;
  asio::co_spawn(io, sendAll(chan, values, sent), asio::detached);
  asio::co_spawn(io, receiveN(chan, values.size(), taken), asio::detached);
  ASSERT_TRUE(runUntil(io, [&] { return taken.size() == values.size(); }));
  EXPECT_EQ(taken, values);
}

// The poll task against a stand-in for the receive task that hands over the
// outcomes of a script, one per request written.
TEST(ConstantFetch, WritesEachRequestByTheOutcomeBeforeIt) {
  MemoryConnection conn;
  FetchChannel chan(conn.executor());
  PendingRequests pending;
  conn.spawn(constantFetch(conn, chan, pending));
  settle(conn.context());
  ASSERT_EQ(conn.writes().size(), 1u);
  EXPECT_EQ(conn.writes()[0], frames::fetchRequest(1, 0, 1));

  struct Step {
    FetchResultStruct outcome;
    std::uint16_t nextAfter;
    bool paused;
  };
  const Step steps[] = {
      {{1, false}, 1, false},  // one entry: the next index, at once
      {{0, false}, 2, false},  // success without an entry moves on as well
      {{2, false}, 4, false},  // two entries: past both
      {{0, true}, 4, true},    // an error: the same index, 500 ms later
  };
  for (const Step& step : steps) {
    const std::size_t before = conn.writes().size();
    int sent = 0;
    const auto handedOver = std::chrono::steady_clock::now();
    conn.spawn(sendAll(chan, {step.outcome}, sent));
    ASSERT_TRUE(runUntil(conn.context(), [&] { return conn.writes().size() == before + 1; }));
    const auto waited = std::chrono::steady_clock::now() - handedOver;
    EXPECT_EQ(conn.writes().back(), frames::fetchRequest(1, step.nextAfter, 1));
    if (step.paused) {
      EXPECT_GE(waited, fetchRetryDelay);
    } else {
      EXPECT_LT(waited, fetchRetryDelay);
    }
  }
}

TEST(NextAfter, MovesOnByTheOutcome) {
  struct Case {
    std::uint16_t after;
    FetchResultStruct outcome;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      {0, {1, false}, 1},                 // one entry: the next index
      {0, {0, false}, 1},                 // no entry, but success: moves on as well
      {5, {2, false}, 7},                 // more than asked for: past all of them, shown once
      {5, {7, false}, 12},                //
      {5, {0, true}, 5},                  // error outcome: the same index
      {5, {1, true}, 5},                  // the error flag wins over the count
      {65535, {0, true}, 65535},          // an error at the last index asks again
      {65534, {1, false}, 65535},         // the last index the field can name
      {65535, {1, false}, std::nullopt},  // the entry after 65535 has come: stop, no wrap to 0
      {65535, {0, false}, std::nullopt},  //
      {65530, {6, false}, std::nullopt},  // past the last index
      {65530, {5, false}, 65535},         //
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextAfter(c.after, c.outcome), c.expected)
        << "after " << c.after << " count " << c.outcome.IndexCount << " err " << c.outcome.ErrFlag;
  }
}

}  // namespace
