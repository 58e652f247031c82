// The in-memory connection must behave like the stream it stands in for, or the
// suites built on it test the wrong thing.

#include "support/memory_connection.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(MemoryConnection, ServesScriptedBytesInOrderAndCountsReads) {
  MemoryConnection conn{1, 2, 3, 4, 5};
  std::array<std::uint8_t, 2> first{};
  std::array<std::uint8_t, 3> second{};
  EXPECT_FALSE(conn.readExact(first));
  EXPECT_EQ(conn.nextByte(), 3);
  EXPECT_FALSE(conn.readExact(second));
  EXPECT_EQ(first, (std::array<std::uint8_t, 2>{1, 2}));
  EXPECT_EQ(second, (std::array<std::uint8_t, 3>{3, 4, 5}));
  EXPECT_EQ(conn.readCount(), 2u);
  EXPECT_EQ(conn.consumed(), 5u);
  EXPECT_EQ(conn.nextByte(), std::nullopt);
}

TEST(MemoryConnection, RunningOutEndsTheStreamLikeARealOne) {
  struct Case {
    Bytes inbound;
    std::size_t readSize;
    std::string error;
  };
  const Case cases[] = {
      {{}, 2, "end of stream"},
      {{9}, 2, "stream ended part way (got 1 of 2 bytes)"},
      {{9, 9, 9}, 5, "stream ended part way (got 3 of 5 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    MemoryConnection conn(c.inbound);
    Bytes out(c.readSize);
    MaybeError err = conn.readExact(out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, c.error);
    // The bytes that did arrive went with the failed read.
    EXPECT_EQ(conn.remaining(), 0u);
    EXPECT_EQ(conn.consumed(), c.inbound.size());
  }
}

TEST(MemoryConnection, ZeroByteReadSucceedsWhileOpen) {
  MemoryConnection conn;
  EXPECT_FALSE(conn.readExact({}));
  EXPECT_EQ(conn.readCount(), 1u);
  conn.close();
  ASSERT_TRUE(conn.readExact({}));
}

TEST(MemoryConnection, RecordsEachWriteAsOneFrameAndLetsAHookAnswer) {
  MemoryConnection conn;
  conn.setOnWrite([&conn](std::span<const std::uint8_t> frame) { conn.feed({0, frame[1]}); });
  const Bytes a{1, 6, 1, 0, 0, 0, 1, 0, 4};
  const Bytes b{1, 5, 9, 0, 1, 0, 2, 3, 4};
  EXPECT_FALSE(conn.write(a));
  EXPECT_FALSE(conn.write(b));
  EXPECT_EQ(conn.writes(), (std::vector<Bytes>{a, b}));
  std::array<std::uint8_t, 4> answers{};
  EXPECT_FALSE(conn.readExact(answers));
  EXPECT_EQ(answers, (std::array<std::uint8_t, 4>{0, 6, 0, 5}));
}

TEST(MemoryConnection, CloseFailsLaterReadsAndWritesAndWakesAWaitingRead) {
  MemoryConnection conn{1, 2, 3};
  conn.setWaitForInput(true);
  auto reader = std::async(std::launch::async, [&conn] {
    std::array<std::uint8_t, 8> out{};
    return conn.readExact(out);
  });
  // The reader is blocked on the missing bytes; closing must free it.
  ASSERT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  conn.close();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  MaybeError err = reader.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, MemoryConnection::connectionClosed);

  const Bytes frame{1, 2};
  err = conn.write(frame);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, MemoryConnection::connectionClosed);
  EXPECT_TRUE(conn.writes().empty());
  EXPECT_TRUE(conn.closed());
}

TEST(MemoryConnection, WaitingReadTakesBytesFedLater) {
  MemoryConnection conn{1};
  conn.setWaitForInput(true);
  auto reader = std::async(std::launch::async, [&conn] {
    std::array<std::uint8_t, 3> out{};
    MaybeError err = conn.readExact(out);
    return std::make_pair(err, out);
  });
  conn.feed({2});
  conn.feed({3, 4});
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto [err, out] = reader.get();
  EXPECT_FALSE(err);
  EXPECT_EQ(out, (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(conn.nextByte(), 4);
}

TEST(MemoryConnection, WaitingReadFailsAtTheDeadlineOrTheEndOfInput) {
  {
    MemoryConnection conn{1};
    conn.setWaitForInput(true);
    const auto start = Connection::Clock::now();
    conn.setReadDeadline(start + 50ms);
    std::array<std::uint8_t, 2> out{};
    MaybeError err = conn.readExact(out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, MemoryConnection::readDeadlinePassed);
    EXPECT_GE(Connection::Clock::now() - start, 50ms);
  }
  {
    MemoryConnection conn{1};
    conn.setWaitForInput(true);
    conn.endInbound();
    std::array<std::uint8_t, 2> out{};
    MaybeError err = conn.readExact(out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "stream ended part way (got 1 of 2 bytes)");
  }
}

TEST(MemoryConnection, RecordsDeadlineCalls) {
  MemoryConnection conn;
  const auto when = Connection::Clock::now() + 3s;
  conn.setReadDeadline(when);
  EXPECT_EQ(conn.readDeadline(), when);
  conn.clearReadDeadline();
  EXPECT_EQ(conn.readDeadline(), std::nullopt);
  using Call = MemoryConnection::DeadlineCall;
  EXPECT_EQ(conn.deadlineCalls(), (std::vector<Call>{Call::set, Call::clear}));
}

}  // namespace
