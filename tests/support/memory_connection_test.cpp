// The in-memory connection must behave like the stream it stands in for, or the
// suites built on it test the wrong thing.

#include "support/memory_connection.h"

#include <gtest/gtest.h>

#include <array>

#include "support/run_coroutine.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing_io::runToEnd;

// One read's outcome: the error, if any, and the n-byte buffer passed to readExact.
struct ReadResult {
  MaybeError error;
  Bytes bytes;
};

// The buffer is sized to n before the read, so readExact is asked for exactly n bytes; a failed
// read still returns the buffer.
asio::awaitable<ReadResult> readBytes(MemoryConnection& conn, std::size_t n) {
  ReadResult result{std::nullopt, Bytes(n)};
  result.error = co_await conn.readExact(result.bytes);
  co_return result;
}

// One read of `n` bytes, run to its end; a read still waiting after 5 s fails the test.
ReadResult read(MemoryConnection& conn, std::size_t n) {
  // runToEnd drives the connection's own io_context, as the connection's thread would; an empty
  // result means the read was still suspended when 5 s had passed.
  std::optional<ReadResult> r = runToEnd(conn.context(), readBytes(conn, n), 5s);
  if (!r) {
    ADD_FAILURE() << "the read of " << n << " bytes did not finish";
    return {makeError("did not finish"), {}};
  }
  return *r;
}

TEST(MemoryConnection, ServesScriptedBytesInOrderAndCountsReads) {
  MemoryConnection conn{1, 2, 3, 4, 5};
  const ReadResult first = read(conn, 2);
  // After two of the five bytes are read, nextByte reports fed_[2], which is 3.
  EXPECT_EQ(conn.nextByte(), 3);
  const ReadResult second = read(conn, 3);
  EXPECT_FALSE(first.error);
  EXPECT_FALSE(second.error);
  EXPECT_EQ(first.bytes, (Bytes{1, 2}));
  EXPECT_EQ(second.bytes, (Bytes{3, 4, 5}));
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
  // Each case reads more than was fed, so in the default mode the stream ends: nothing fed gives
  // the before-any-byte text, some bytes give the part-way text with got-of-wanted counts.
  const Case cases[] = {
      {{}, 2, "connection closed by the server"},
      {{9}, 2, "connection closed part way through a read (1 of 2 bytes)"},
      {{9, 9, 9}, 5, "connection closed part way through a read (3 of 5 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    MemoryConnection conn(c.inbound);
    const ReadResult r = read(conn, c.readSize);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text, c.error);
    // The bytes that did arrive went with the failed read.
    EXPECT_EQ(conn.remaining(), 0u);
    EXPECT_EQ(conn.consumed(), c.inbound.size());
  }
}

TEST(MemoryConnection, RecordsEachWriteAsOneFrameAndLetsAHookAnswer) {
  MemoryConnection conn;
  // The hook answers each frame with 0 and the frame's second byte, 6 for a and 5 for b, so
  // reading four bytes gives 0 6 0 5.
  conn.setOnWrite([&conn](std::span<const std::uint8_t> frame) { conn.feed({0, frame[1]}); });
  const Bytes a{1, 6, 1, 0, 0, 0, 1, 0, 4};
  const Bytes b{1, 5, 9, 0, 1, 0, 2, 3, 4};
  std::vector<std::uint64_t> receivedAtQueue;
  const auto queued = [&](std::uint64_t received) { receivedAtQueue.push_back(received); };
  EXPECT_FALSE(conn.write(a, {.queued = queued, .failedLater = {}}));
  // b's queued hook sees 2 received: the two bytes of a's answer, fed by onWrite before b was
  // written.
  EXPECT_FALSE(conn.write(b, {.queued = queued, .failedLater = {}}));
  EXPECT_EQ(conn.writes(), (std::vector<Bytes>{a, b}));
  // Each frame was queued before its own answer came in.
  EXPECT_EQ(receivedAtQueue, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(read(conn, 4).bytes, (Bytes{0, 6, 0, 5}));
}

TEST(MemoryConnection, CloseFailsLaterReadsAndWritesAndWakesAWaitingRead) {
  MemoryConnection conn{1, 2, 3};
  conn.setWaitForInput(true);
  std::optional<ReadResult> waiting;
  // The result lands in waiting, which the test owns; the task runs only when the context is run,
  // since run-at-once is off.
  conn.spawn([](MemoryConnection& c, std::optional<ReadResult>& out) -> asio::awaitable<void> {
    out = co_await readBytes(c, 8);
  }(conn, waiting));
  // The read is suspended on the missing bytes; closing must free it.
  EXPECT_TRUE(testing_io::runUntil(conn.context(), [&] { return conn.readCount() == 1; }));
  EXPECT_FALSE(waiting);
  // Three of the eight bytes are there, so the read is waiting; close wakes it with the closed
  // text rather than the part-way one.
  conn.close();
  ASSERT_TRUE(testing_io::runUntil(conn.context(), [&] { return waiting.has_value(); }));
  ASSERT_TRUE(waiting->error);
  EXPECT_EQ(waiting->error->text, MemoryConnection::connectionClosed);

  const Bytes frame{1, 2};
  // After close, write refuses before recording anything or running hooks, so writes stays empty.
  const MaybeError err = conn.write(frame);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, MemoryConnection::connectionClosed);
  EXPECT_TRUE(conn.writes().empty());
  EXPECT_TRUE(conn.closed());
}

TEST(MemoryConnection, WaitingReadFailsAtTheDeadlineOrTheEndOfInput) {
  {
    MemoryConnection conn{1};
    conn.setWaitForInput(true);
    const auto start = Connection::Clock::now();
    // Only one of two bytes is fed and the waiting mode is on, so the read waits until this
    // deadline, 50 ms on.
    conn.setReadDeadline(start + 50ms);
    const ReadResult r = read(conn, 2);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text, MemoryConnection::readDeadlinePassed);
    EXPECT_GE(Connection::Clock::now() - start, 50ms);
    // A read that times out takes nothing.
    EXPECT_EQ(conn.nextByte(), 1);
  }
  {
    MemoryConnection conn{1};
    conn.setWaitForInput(true);
    // endInbound makes the waiting read fail at once with the part-way text, as the default mode
    // does.
    conn.endInbound();
    const ReadResult r = read(conn, 2);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text, "connection closed part way through a read (1 of 2 bytes)");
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
  // Calls are recorded in order as they happen, whatever deadline value was set.
  EXPECT_EQ(conn.deadlineCalls(), (std::vector<Call>{Call::set, Call::clear}));
}

}  // namespace
