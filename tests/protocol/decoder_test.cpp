// The FETCH decoder against frames as the server could send them, read from an
// in-memory stream that stands where the receive loop leaves it: right after
// the 2-byte response header.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "eventlog/time_stamp.h"
#include "peer/frames.h"
#include "protocol/byte_list.h"
#include "protocol/parse_incoming.h"
#include "support/memory_connection.h"
#include "support/run_coroutine.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Items = std::vector<std::string>;
using Call = MemoryConnection::DeadlineCall;

// Stands after every frame in the stream: whatever the decoder did, the next
// byte must be this one (the first byte of the next response header).
constexpr std::uint8_t nextHeaderByte = 0xEE;

// Appends a two-byte header after the frame. The tests can then tell the decoder stopped exactly
// at the frame's end: consumed() equals the frame's size and nextByte() is nextHeaderByte.
Bytes followedByNextHeader(Bytes frame) {
  frame.push_back(nextHeaderByte);
  frame.push_back(6);
  return frame;
}

// The decoder's coroutine run to its end on the connection's io_context.
FetchParseResult parse(MemoryConnection& conn) {
  // Gives the coroutine 5 s on the connection's own io_context. A run that does not finish records
  // a failure and yields a default result, so the checks that follow fail instead of reading an
  // empty optional.
  std::optional<FetchParseResult> result = testing_io::runToEnd(conn.context(), parseFetch(conn), 5s);
  if (!result) {
    ADD_FAILURE() << "parseFetch did not finish";
    return {};
  }
  return std::move(*result);
}

// What the receive loop has done before it hands over: armed its deadline.
FetchParseResult parseAsReceiveLoop(MemoryConnection& conn) {
  // The 3 s deadline never passes in these tests; it only puts Call::set first in deadlineCalls.
  conn.setReadDeadline(Connection::Clock::now() + 3s);
  return parse(conn);
}

bool deadlineCleared(const MemoryConnection& conn) {
  // True only for exactly one set followed by one clear, which means the decoder cleared the
  // deadline once and set none of its own.
  return conn.deadlineCalls() == std::vector<Call>{Call::set, Call::clear};
}

// The fields the decoder never sets, whatever the path.
void expectUnsetFieldsZero(const config::RequestStruct& r) {
  EXPECT_EQ(r.RequestType, 0);
  EXPECT_EQ(r.DataLength, 0);
  EXPECT_EQ(r.After, 0);
  EXPECT_EQ(r.Limit, 0);
  EXPECT_TRUE(r.Data.empty());
}

// One complete frame and everything the decoder should return for it. An empty error means
// success, and status, items, data id and count are expected as given whatever the outcome.
struct FrameCase {
  const char* what;
  Bytes frame;  // from the frame length field on
  std::uint16_t status;
  std::optional<std::string> error;
  Items items;
  std::uint16_t dataId;
  std::uint16_t indexCount;
};

// The decoder's error texts, compared whole.
const std::string eotMisplaced = "EOT does not exist or is misplaced";
const std::string stxMisplaced = "STX does not exist or is misplaced";
const std::string stxMissing = "STX is missing after ETX";
const std::string countMismatch = "Index count does not match the data given";

// Whole frames, read completely whatever the outcome.
const FrameCase frameCases[] = {
    {"one item", {15, 0, 244, 1, 1, 0, 1, 0, 2, 104, 105, 3, 4}, 500, std::nullopt, {"hi"}, 1, 1},
    {"only item empty: no data", {13, 0, 244, 1, 1, 0, 1, 0, 2, 3, 4}, 604, "No data", {}, 1, 1},
    {"two empty items are data", {15, 0, 244, 1, 1, 0, 2, 0, 2, 3, 2, 3, 4}, 500, std::nullopt, {"", ""}, 1, 2},
    {"STX then final EOT: no item", {12, 0, 244, 1, 1, 0, 0, 0, 2, 4}, 500, std::nullopt, {}, 1, 0},
    {"no item but count 1", {12, 0, 244, 1, 1, 0, 1, 0, 2, 4}, 701, countMismatch, {}, 1, 1},
    {"one item but count 2",
     frames::fetchAfterHeader({244, 1, 1, 0, 2, 0, 2, 104, 105, 3, 4}),
     701,
     countMismatch,
     {},
     1,
     2},
    {"inner STX is content",
     {16, 0, 244, 1, 1, 0, 1, 0, 2, 97, 2, 98, 3, 4},
     500,
     std::nullopt,
     {"a\x02"
      "b"},
     1,
     1},
    {"SOH and zero bytes are content",
     frames::fetchAfterHeader({244, 1, 1, 0, 1, 0, 2, 1, 0, 255, 3, 4}),
     500,
     std::nullopt,
     {std::string("\x01\x00\xff", 3)},
     1,
     1},
    {"EOT inside an item drops it", {16, 0, 244, 1, 1, 0, 0, 0, 2, 97, 4, 98, 3, 4}, 500, std::nullopt, {}, 1, 0},
    {"EOT inside an item, count 1", {16, 0, 244, 1, 1, 0, 1, 0, 2, 97, 4, 98, 3, 4}, 701, countMismatch, {}, 1, 1},
    {"bytes after the first EOT ignored",
     {16, 0, 244, 1, 1, 0, 1, 0, 2, 97, 3, 4, 99, 4},
     500,
     std::nullopt,
     {"a"},
     1,
     1},
    {"byte between items", {18, 0, 244, 1, 1, 0, 2, 0, 2, 97, 3, 120, 2, 98, 3, 4}, 700, stxMissing, {}, 1, 2},
    {"ETX right after ETX", frames::fetchAfterHeader({244, 1, 1, 0, 1, 0, 2, 97, 3, 3, 4}), 700, stxMissing, {}, 1, 1},
    {"last byte not EOT, STX in place",
     frames::fetchAfterHeader({244, 1, 1, 0, 1, 0, 2, 104, 105, 3, 5}),
     700,
     eotMisplaced,
     {},
     1,
     1},
    {"last byte not EOT and no STX: EOT reported first",
     frames::fetchAfterHeader({244, 1, 1, 0, 1, 0, 97, 3, 5}),
     700,
     eotMisplaced,
     {},
     1,
     1},
    {"no STX at body offset 6", {13, 0, 244, 1, 1, 0, 1, 0, 97, 3, 4}, 700, stxMisplaced, {}, 1, 1},
    {"frame length 11: STX and EOT would share a byte", {11, 0, 244, 1, 1, 0, 0, 0, 4}, 700, stxMisplaced, {}, 1, 0},
    {"frame length 10 ending in EOT", {10, 0, 244, 1, 1, 0, 0, 4}, 700, stxMisplaced, {}, 1, 1024},
    {"frame length 10 ending in another byte", {10, 0, 244, 1, 1, 0, 0, 0}, 700, eotMisplaced, {}, 1, 0},
    {"server's error status passes through",
     {15, 0, 89, 2, 1, 0, 1, 0, 2, 104, 105, 3, 4},
     601,
     std::nullopt,
     {"hi"},
     1,
     1},
    {"server's fatal status passes through",
     {15, 0, 188, 2, 1, 0, 1, 0, 2, 104, 105, 3, 4},
     700,
     std::nullopt,
     {"hi"},
     1,
     1},
    {"status outside every band passes through",
     frames::fetchAfterHeader({0, 0, 1, 0, 0, 0, 2, 4}),
     0,
     std::nullopt,
     {},
     1,
     0},
    {"data id 2 accepted", {15, 0, 244, 1, 2, 0, 1, 0, 2, 104, 105, 3, 4}, 500, std::nullopt, {"hi"}, 2, 1},
    {"16-bit fields little-endian",
     frames::fetchAfterHeader({244, 1, 2, 1, 0, 1, 2, 4}),
     701,
     countMismatch,
     {},
     258,
     256},
};

// The frame length counts four more than the body after it, so {15, 0, …} carries 11 body bytes.
// The body opens with the status, little-endian, so 244, 1 is 500, followed by the data id and
// entry count. In "frame length 10 ending in EOT" the count bytes are 0, 4, hence 1024. One empty
// item is "No data" with 604, yet two empty items are data.
TEST(ParseFetch, DecodesEachFrameAndConsumesItWhole) {
  for (const FrameCase& c : frameCases) {
    SCOPED_TRACE(c.what);
    MemoryConnection conn(followedByNextHeader(c.frame));
    const auto [error, request, totalData] = parseAsReceiveLoop(conn);

    EXPECT_EQ(request.Status, c.status);
    ASSERT_EQ(error.has_value(), c.error.has_value());
    if (error) {
      EXPECT_EQ(error->text, *c.error);
    }
    // Every failing case expects no items, even where an item was decoded before the fault.
    EXPECT_EQ(totalData, c.items);
    EXPECT_EQ(request.DataId, c.dataId);
    EXPECT_EQ(request.IndexCount, c.indexCount);
    expectUnsetFieldsZero(request);

    // Cleared on success only; on failure the receive loop's deadline stands.
    EXPECT_EQ(deadlineCleared(conn), !c.error);
    // Two reads of exactly the sizes needed: the length field, then the body.
    EXPECT_EQ(conn.readCount(), 2u);
    // The whole frame is consumed whatever the outcome, so the stream resumes at the next
    // response's header.
    EXPECT_EQ(conn.consumed(), c.frame.size());
    EXPECT_EQ(conn.nextByte(), nextHeaderByte);
  }
}

TEST(ParseFetch, ShortFrameLengthsAreMalformedAndReadNothingOutsideTheFrame) {
  // The longest short body; a frame of length L gets its first L - 4 bytes. It
  // ends in EOT so that only the length can be what is wrong with it.
  const Bytes shortBody{244, 1, 7, 0, 4};
  for (std::uint16_t length = 0; length < 10; ++length) {
    SCOPED_TRACE("frame length " + std::to_string(length));
    // Little-endian length with a high byte of 0.
    Bytes frame{static_cast<std::uint8_t>(length), 0};
    // A length below 4 names no body at all.
    const std::size_t bodySize = length >= 4 ? length - 4u : 0u;
    frame.insert(frame.end(), shortBody.begin(), shortBody.begin() + static_cast<std::ptrdiff_t>(bodySize));

    MemoryConnection conn(followedByNextHeader(frame));
    const auto [error, request, totalData] = parseAsReceiveLoop(conn);

    // 700 for every short length, with the length quoted in the message.
    EXPECT_EQ(request.Status, 700);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, "frame length " + std::to_string(length) + " is too short for a FETCH response");
    EXPECT_TRUE(totalData.empty());
    // The data id where the body reaches it; the entry count never fits.
    EXPECT_EQ(request.DataId, length >= 8 ? 7 : 0);
    EXPECT_EQ(request.IndexCount, 0);
    expectUnsetFieldsZero(request);
    EXPECT_FALSE(deadlineCleared(conn));
    // A body that exists is read whole, so the stream stays in step; below 4
    // nothing follows from the length and nothing more is read.
    EXPECT_EQ(conn.readCount(), length > 4 ? 2u : 1u);
    EXPECT_EQ(conn.consumed(), frame.size());
    EXPECT_EQ(conn.nextByte(), nextHeaderByte);
  }
}

TEST(ParseFetch, FailedReadsAreFatalUnknownWithTheReadsOwnError) {
  struct Case {
    const char* what;
    Bytes inbound;
    std::string error;
    std::size_t reads;
  };
  // reads counts the reads attempted. A stream ending in the length field never reaches the body
  // read, while {7, 0} asks for 3 body bytes and that second read fails. A length of 15 means 11
  // body bytes, hence "4 of 11".
  const Case cases[] = {
      {"stream ends right after the header", {}, "connection closed by the server", 1},
      {"stream ends inside the length field", {15}, "connection closed part way through a read (1 of 2 bytes)", 1},
      {"stream ends inside the body",
       {15, 0, 244, 1, 1, 0},
       "connection closed part way through a read (4 of 11 bytes)",
       2},
      {"short frame whose body never comes", {7, 0}, "connection closed by the server", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryConnection conn(c.inbound);
    const auto [error, request, totalData] = parseAsReceiveLoop(conn);
    // A failed read gives 702 even for the short length 7, whose body is read before the short
    // length is reported.
    EXPECT_EQ(request.Status, 702);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text, c.error);
    // Nothing is taken from a body that did not arrive whole.
    EXPECT_EQ(request.DataId, 0);
    EXPECT_EQ(request.IndexCount, 0);
    EXPECT_TRUE(totalData.empty());
    expectUnsetFieldsZero(request);
    EXPECT_FALSE(deadlineCleared(conn));
    EXPECT_EQ(conn.readCount(), c.reads);
  }
}

TEST(ParseFetch, BodyMissingTheDeadlineIsFatalUnknownWithTheTimeOut) {
  MemoryConnection conn{15, 0, 244, 1, 1, 0};
  // The connection waits for more input instead of reporting the stream's end, so only the 50 ms
  // deadline can stop the body read.
  conn.setWaitForInput(true);
  conn.setReadDeadline(Connection::Clock::now() + 50ms);
  // Calls parse, not parseAsReceiveLoop, so the 50 ms deadline set here is the one in force.
  const auto [error, request, totalData] = parse(conn);
  EXPECT_EQ(request.Status, 702);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, MemoryConnection::readDeadlinePassed);
  EXPECT_TRUE(totalData.empty());
  // The failed read leaves the deadline set; the decoder clears it only on success.
  EXPECT_EQ(conn.deadlineCalls(), std::vector<Call>{Call::set});
}

TEST(ParseFetch, ClosedConnectionIsFatalUnknown) {
  // Closed with bytes still buffered, the connection fails its read, and that read's own closed
  // text becomes the error.
  MemoryConnection conn{15, 0};
  conn.close();
  const auto [error, request, totalData] = parse(conn);
  EXPECT_EQ(request.Status, 702);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, MemoryConnection::connectionClosed);
}

TEST(ParseFetch, ConsecutiveFramesStayInStep) {
  Bytes stream = frames::fetchAfterHeader({244, 1, 1, 0, 1, 0, 2, 97, 3, 4});
  // Two items with a stray byte, 120, between them: a 700 frame that must still be consumed whole.
  const Bytes malformed = frames::fetchAfterHeader({244, 1, 1, 0, 2, 0, 2, 97, 3, 120, 2, 98, 3, 4});
  const Bytes second = frames::fetchAfterHeader({244, 1, 1, 0, 2, 0, 2, 98, 3, 2, 99, 3, 4});
  stream.insert(stream.end(), malformed.begin(), malformed.end());
  stream.insert(stream.end(), second.begin(), second.end());
  // No header bytes between frames, so each parse starts right at a length field.
  MemoryConnection conn(stream);

  EXPECT_EQ(parse(conn).totalData, Items{"a"});
  EXPECT_EQ(parse(conn).request.Status, 700);
  EXPECT_EQ(parse(conn).totalData, (Items{"b", "c"}));
  // All three frames, the malformed one included, were consumed exactly.
  EXPECT_EQ(conn.remaining(), 0u);
}

TEST(ParseFetch, ManyItemsOfManySizesComeBackInOrder) {
  Items items;
  // Lengths cycle from 0 to 36, so empty items appear among the others; the letter cycles from a
  // to z.
  for (int i = 0; i < 500; ++i) {
    items.push_back(std::string(static_cast<std::size_t>(i % 37), static_cast<char>('a' + i % 26)));
  }
  const Bytes frame = frames::fetchResponse({.status = 500, .items = items});
  MemoryConnection conn(Bytes(frame.begin() + 2, frame.end()));  // the decoder starts after the header
  const auto [error, request, totalData] = parse(conn);
  EXPECT_FALSE(error);
  EXPECT_EQ(totalData, items);
}

TEST(FormatDebugLine, JoinsOperandsWithOneBlankAndEndsInALineFeed) {
  // Operands are joined with one blank each, so operands that already end in a blank give two. The
  // prefix goes first as given, with no blank added.
  EXPECT_EQ(formatDebugLine("2025/03/07 14:05:09 ", {"debug ", "[244 1 1 0 2 0 2 104 105 3 4]", "count ", "1"}),
            "2025/03/07 14:05:09 debug  [244 1 1 0 2 0 2 104 105 3 4] count  1\n");
  EXPECT_EQ(formatDebugLine("x", {"a"}), "xa\n");
  // With no operands, only the prefix and the line feed remain.
  EXPECT_EQ(formatDebugLine("x", {}), "x\n");
}

// Standard error redirected into a temporary file for the life of the object.
class StderrCapture {
 public:
  // Flushes first so output already buffered for stderr reaches the real stderr, then keeps a
  // duplicate of the original descriptor for restore.
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }

  // Restores stderr first, flushing what was written, then reads the file from its start.
  std::string finish() {
    restore();
    std::string text;
    std::rewind(file_);
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  // Setting saved_ to -1 makes a second call do nothing, so finish followed by the destructor
  // restores only once.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // Created by the member initializer, before the constructor's body redirects into it.
  std::FILE* file_ = std::tmpfile();
  int saved_ = -1;
};

TEST(ParseFetch, CountMismatchWritesOneDiagnosticLineToStandardError) {
  struct Case {
    Bytes body;
    std::string operands;
  };
  // The number after count is the items actually decoded, not the count field: the first body
  // declares 1 and has none, and the second declares 2 and has one.
  const Case cases[] = {
      {{244, 1, 1, 0, 1, 0, 2, 4}, "debug  [244 1 1 0 1 0 2 4] count  0"},
      {{244, 1, 1, 0, 2, 0, 2, 104, 105, 3, 4}, "debug  [244 1 1 0 2 0 2 104 105 3 4] count  1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operands);
    MemoryConnection conn(frames::fetchAfterHeader(c.body));
    StderrCapture capture;
    // Times taken before and after the call bound the line's timestamp.
    const std::string before = formatLocalTimeNow('/', ' ');
    const auto result = parse(conn);
    const std::string after = formatLocalTimeNow('/', ' ');
    const std::string written = capture.finish();

    EXPECT_EQ(result.request.Status, 701);
    const std::regex line(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*)\n)");
    std::smatch parts;
    // The whole output must be exactly one line: a timestamp, a blank, the operands and a line
    // feed.
    ASSERT_TRUE(std::regex_match(written, parts, line)) << written;
    // The time of the call, in local time; the fixed width makes the texts compare like times.
    EXPECT_GE(parts[1].str(), before);
    EXPECT_LE(parts[1].str(), after);
    EXPECT_EQ(parts[2].str(), c.operands);
  }
}

TEST(ParseFetch, OnlyACountMismatchWritesToStandardError) {
  // The "No data" frame fails with 604 but writes nothing.
  MemoryConnection conn(followedByNextHeader({13, 0, 244, 1, 1, 0, 1, 0, 2, 3, 4}));
  StderrCapture capture;
  const auto result = parse(conn);
  EXPECT_EQ(result.request.Status, 604);
  EXPECT_EQ(capture.finish(), "");
}

}  // namespace
