// The inbound buffer on its own, without sockets or TLS: what a read gets,
// when it waits, how each way of ending shows, and reading paused while full.

#include "main/inbound_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Buffer {
  // The cap defaults to 1 MiB (1 << 20 bytes), far above anything these tests append except where
  // a smaller cap is passed; the callback counts each time the buffer asks the producer to resume
  // reading.
  explicit Buffer(std::size_t cap = 1 << 20) : buffer(cap, producer, [this] { ++resumes; }) {}
  SpinSite producer;
  std::atomic<int> resumes{0};
  // Declared after producer and resumes because members are built in declaration order, and the
  // buffer's constructor is handed both of them.
  InboundBuffer buffer;

  // Reads n bytes; the error's text, or the bytes as a string.
  std::string read(std::size_t n) {
    // Sized to n so that readExact either fills all n bytes or returns an error; n = 0 yields an
    // empty string.
    Bytes out(n);
    if (MaybeError err = buffer.readExact(out)) return "error: " + err->text;
    return std::string(out.begin(), out.end());
  }
};

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(InboundBuffer, ReadsExactlyWhatIsAskedInOrderAndCountsIt) {
  Buffer b;
  EXPECT_TRUE(b.buffer.append(bytes("hello")));
  EXPECT_TRUE(b.buffer.append(bytes(" world")));
  EXPECT_EQ(b.read(3), "hel");
  EXPECT_EQ(b.read(0), "");
  EXPECT_EQ(b.read(8), "lo world");
  // 5 + 6 bytes arrived and 3 + 0 + 8 were read, so both counters stand at 11.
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
  // Every case asks for 2 bytes. In the last one both bytes came before the end, so the read
  // succeeds: bytes already buffered are served before the end shows.
  const Case cases[] = {
      {"ended before any byte", "", [](InboundBuffer& b) { b.endOfStream(); }, 2,
       "error: connection closed by the server"},
      {"ended part way", "x", [](InboundBuffer& b) { b.endOfStream(); }, 2,
       "error: connection closed part way through a read (1 of 2 bytes)"},
      {"failed", "x", [](InboundBuffer& b) { b.fail("connection reset by peer"); }, 2,
       "error: connection reset by peer"},
      {"closed", "xy", [](InboundBuffer& b) { b.close(); }, 2, "error: connection closed"},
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

TEST(InboundBuffer, ATimedOutReadTakesNothingAndTheNextReadGetsTheBytes) {
  Buffer b;
  b.buffer.append(bytes("a"));
  b.buffer.setDeadline(InboundBuffer::Clock::now() + 50ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(b.read(2), "error: read timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 45ms);
  // The failed read left the single byte "a" in place, so the next read can still return "ab".
  EXPECT_EQ(b.buffer.consumed(), 0u);
  b.buffer.clearDeadline();
  b.buffer.append(bytes("b"));
  EXPECT_EQ(b.read(2), "ab");
}

TEST(InboundBuffer, AWaitingReadWakesForBytesAndForClose) {
  Buffer b;
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    b.buffer.append(bytes("ab"));
    std::this_thread::sleep_for(20ms);
    b.buffer.append(bytes("c"));
  });
  // The read blocks across both appends, 20 ms apart; the first two bytes alone do not complete
  // it.
  EXPECT_EQ(b.read(3), "abc");
  producer.join();

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    // close reports true only the first time; the second call returns false.
    EXPECT_TRUE(b.buffer.close());
    EXPECT_FALSE(b.buffer.close());
  });
  EXPECT_EQ(b.read(1), "error: connection closed");
  closer.join();
  // Nothing more is taken once closed.
  EXPECT_FALSE(b.buffer.append(bytes("late")));
}

TEST(InboundBuffer, ReadingPausesWhileFullAndResumesOnceTheReaderMakesRoom) {
  Buffer b(8);
  EXPECT_TRUE(b.buffer.append(bytes("1234")));
  // The 4 + 4 bytes reach the cap of 8. The bytes are kept (the later read gets them), but false
  // tells the producer to stop.
  EXPECT_FALSE(b.buffer.append(bytes("5678"))) << "full: the socket should wait";
  EXPECT_EQ(b.resumes.load(), 0);
  EXPECT_EQ(b.read(2), "12");
  EXPECT_EQ(b.resumes.load(), 1);
  EXPECT_EQ(b.read(6), "345678");
  // Stays at 1: a further read does not ask for a second resume.
  EXPECT_EQ(b.resumes.load(), 1);

  // A frame larger than the cap still comes in whole: a read waiting for more
  // than the cap resumes reading however full the buffer is.
  EXPECT_FALSE(b.buffer.append(bytes("abcdefgh")));
  std::thread producer([&] {
    // Waits up to about 5 s for the second resume, which the 10-byte read causes because it asks
    // for more than the cap of 8.
    for (int i = 0; i < 5000 && b.resumes.load() < 2; ++i) std::this_thread::sleep_for(1ms);
    b.buffer.append(bytes("ij"));
  });
  EXPECT_EQ(b.read(10), "abcdefghij");
  producer.join();
}

}  // namespace
