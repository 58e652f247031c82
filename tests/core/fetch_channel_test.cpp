#include "main/fetch_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "main/fetch_poller.h"
#include "support/wait_for.h"

using namespace std::chrono_literals;

TEST(HandoverChannel, SendWaitsUntilTheReceiverHasTakenTheValue) {
  HandoverChannel<int> channel;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    channel.send(7);
    sent = true;
  });
  // Nobody receives: the send must still be waiting.
  EXPECT_FALSE(waitFor([&] { return sent.load(); }, 100ms));
  EXPECT_EQ(channel.receive(), 7);
  EXPECT_TRUE(waitFor([&] { return sent.load(); }, 2s));
  sender.join();
}

TEST(HandoverChannel, ReceiveWaitsForASend) {
  HandoverChannel<int> channel;
  std::atomic<int> got{-1};
  std::thread receiver([&] { got = channel.receive(); });
  EXPECT_FALSE(waitFor([&] { return got.load() != -1; }, 100ms));
  channel.send(3);
  EXPECT_TRUE(waitFor([&] { return got.load() == 3; }, 2s));
  receiver.join();
}

TEST(HandoverChannel, KeepsOrderAndLosesNothingOverManyHandOvers) {
  HandoverChannel<FetchResultStruct> channel;
  constexpr int count = 20000;
  std::thread sender([&] {
    for (int i = 0; i < count; ++i) channel.send({static_cast<std::uint16_t>(i), i % 2 == 0});
  });
  for (int i = 0; i < count; ++i) {
    const FetchResultStruct r = channel.receive();
    ASSERT_EQ(r.IndexCount, static_cast<std::uint16_t>(i));
    ASSERT_EQ(r.ErrFlag, i % 2 == 0);
  }
  sender.join();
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
