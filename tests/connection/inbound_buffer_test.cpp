// The inbound buffer on its own, without sockets or TLS: what a read gets,
// when it waits, how each way of ending shows, the deadline's watchdog, and
// reading paused while full. The reader is a coroutine on a test io_context,
// as the receive task is on the connection's thread.

#include "connection/inbound_buffer.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "support/run_coroutine.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing_io::runUntil;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

struct Buffer {
  explicit Buffer(std::size_t cap = 1 << 20) : buffer(io.get_executor(), cap, [this] { ++resumes; }) {}
  asio::io_context io{1};
  int resumes = 0;
  InboundBuffer buffer;

  // The error's text, or the bytes as a string.
  static asio::awaitable<std::string> readText(InboundBuffer& b, std::size_t n) {
    Bytes out(n);
    if (MaybeError err = co_await b.readExact(out)) co_return "error: " + err->text;
    co_return std::string(out.begin(), out.end());
  }

  // One read, run to its end.
  std::string read(std::size_t n) {
    return testing_io::runToEnd(io, readText(buffer, n), 5s).value_or("the read did not finish");
  }

  // A read left waiting; `result` is filled when it finishes.
  void startRead(std::size_t n, std::optional<std::string>& result) {
    asio::co_spawn(io, readText(buffer, n), [&result](std::exception_ptr, std::string text) { result = text; });
  }
};

TEST(InboundBuffer, ReadsExactlyWhatIsAskedInOrderAndCountsIt) {
  Buffer b;
  EXPECT_TRUE(b.buffer.append(bytes("hello")));
  EXPECT_TRUE(b.buffer.append(bytes(" world")));
  EXPECT_EQ(b.read(3), "hel");
  EXPECT_EQ(b.read(0), "");
  EXPECT_EQ(b.read(8), "lo world");
  EXPECT_EQ(b.buffer.received(), 11u);
  EXPECT_EQ(b.buffer.consumed(), 11u);
}

TEST(InboundBuffer, EachEndOfTheStreamShowsAsItsOwnError) {
  struct Case {
    const char* name;
    std::string arrived;
    void (*end)(InboundBuffer&);
    std::size_t asked;
    std::string result;
  };
  const Case cases[] = {
      {"ended before any byte", "", [](InboundBuffer& b) { b.endOfStream(); }, 2,
       "error: connection closed by the server"},
      {"ended part way", "x", [](InboundBuffer& b) { b.endOfStream(); }, 2,
       "error: connection closed part way through a read (1 of 2 bytes)"},
      {"failed", "x", [](InboundBuffer& b) { b.fail("connection reset by peer"); }, 2,
       "error: connection reset by peer"},
      {"closed", "xy", [](InboundBuffer& b) { b.close(); }, 2, "error: connection closed"},
      {"closed, even for nothing", "", [](InboundBuffer& b) { b.close(); }, 0, "error: connection closed"},
      {"ended, but what came is enough", "xy", [](InboundBuffer& b) { b.endOfStream(); }, 2, "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer b;
    b.buffer.append(bytes(c.arrived));
    c.end(b.buffer);
    EXPECT_EQ(b.read(c.asked), c.result);
  }
}

TEST(InboundBuffer, AWaitingReadWakesOnlyOnceItsBytesAreAllThereAndForClose) {
  Buffer b;
  std::optional<std::string> first;
  b.startRead(3, first);
  testing_io::settle(b.io);
  b.buffer.append(bytes("ab"));
  testing_io::settle(b.io);
  EXPECT_FALSE(first) << "two of three bytes must not finish the read";
  b.buffer.append(bytes("c"));
  ASSERT_TRUE(runUntil(b.io, [&] { return first.has_value(); }));
  EXPECT_EQ(*first, "abc");

  std::optional<std::string> second;
  b.startRead(1, second);
  testing_io::settle(b.io);
  EXPECT_TRUE(b.buffer.close());
  EXPECT_FALSE(b.buffer.close());
  ASSERT_TRUE(runUntil(b.io, [&] { return second.has_value(); }));
  EXPECT_EQ(*second, "error: connection closed");
  // Nothing more is taken once closed.
  EXPECT_FALSE(b.buffer.append(bytes("late")));
}

TEST(InboundBuffer, ATimedOutReadTakesNothingAndTheNextReadGetsTheBytes) {
  Buffer b;
  b.buffer.append(bytes("a"));
  const auto started = InboundBuffer::Clock::now();
  b.buffer.setDeadline(started + 50ms);
  EXPECT_EQ(b.read(2), "error: read timed out");
  EXPECT_GE(InboundBuffer::Clock::now() - started, 50ms);
  EXPECT_EQ(b.buffer.consumed(), 0u);
  b.buffer.clearDeadline();
  b.buffer.append(bytes("b"));
  EXPECT_EQ(b.read(2), "ab");
}

// Each turn moves the deadline on without touching the timer; the watchdog
// that fires at the first deadline sees the later one and waits on for it.
TEST(InboundBuffer, AMovedDeadlineHoldsTheReadUntilTheLatestOne) {
  Buffer b;
  const auto started = InboundBuffer::Clock::now();
  b.buffer.setDeadline(started + 30ms);
  b.buffer.setDeadline(started + 150ms);
  EXPECT_EQ(b.read(1), "error: read timed out");
  EXPECT_GE(InboundBuffer::Clock::now() - started, 150ms);

  // Cleared before it passes: the read waits for its bytes however long.
  b.buffer.setDeadline(InboundBuffer::Clock::now() + 30ms);
  b.buffer.clearDeadline();
  std::optional<std::string> result;
  b.startRead(1, result);
  asio::steady_timer late(b.io, std::chrono::milliseconds(120));
  late.async_wait([&](const asio::error_code&) { b.buffer.append(bytes("z")); });
  ASSERT_TRUE(runUntil(b.io, [&] { return result.has_value(); }));
  EXPECT_EQ(*result, "z");
}

TEST(InboundBuffer, ReadingPausesWhileFullAndResumesOnceTheReaderMakesRoom) {
  Buffer b(8);
  EXPECT_TRUE(b.buffer.append(bytes("1234")));
  EXPECT_FALSE(b.buffer.append(bytes("5678"))) << "full: the socket should wait";
  EXPECT_EQ(b.resumes, 0);
  EXPECT_EQ(b.read(2), "12");
  EXPECT_EQ(b.resumes, 1);
  EXPECT_EQ(b.read(6), "345678");
  EXPECT_EQ(b.resumes, 1);

  // A frame larger than the cap still comes in whole: a read waiting for more
  // than the cap resumes reading however full the buffer is.
  EXPECT_FALSE(b.buffer.append(bytes("abcdefgh")));
  std::optional<std::string> result;
  b.startRead(10, result);
  ASSERT_TRUE(runUntil(b.io, [&] { return b.resumes == 2; }));
  b.buffer.append(bytes("ij"));
  ASSERT_TRUE(runUntil(b.io, [&] { return result.has_value(); }));
  EXPECT_EQ(*result, "abcdefghij");
}

}  // namespace
