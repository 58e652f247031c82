// The receive loop over a scripted in-memory stream: what each response logs,
// hands over to the poller and adds to the message list, and what it does to
// the connection.

#include "core/recv_loop.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/event_log.h"
#include "eventlog/line_store.h"
#include "peer/frames.h"
#include "protocol/requests.h"
#include "support/core_application.h"
#include "support/logged_lines.h"
#include "support/memory_connection.h"
#include "support/run_coroutine.h"
#include "support/stamp_pattern.h"
#include "support/wait_for.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Records, for every scroll to the bottom, how many entries the list held.
class RecordingScroller final : public BottomScroller {
 public:
  explicit RecordingScroller(const LineStore& list) : list_(list) {}
  void scrollToBottom() override { sizesAtScroll.push_back(list_.size()); }
  std::vector<std::size_t> sizesAtScroll;

 private:
  const LineStore& list_;
};

using frames::concat;

// One run of recvLoop over a fixed inbound script, to its end (the stream
// runs out, so the last header read fails), with a poller stand-in taking
// every outcome; both are coroutines on the memory connection's io_context.
struct LoopRun {
  std::vector<std::string> lines;  // what was logged, without the stamps
  std::vector<FetchResultStruct> outcomes;
  std::vector<std::string> entries;  // the message list afterwards
  std::vector<std::size_t> sizesAtScroll;
  std::vector<MemoryConnection::DeadlineCall> deadlineCalls;
  bool closed = false;
  std::size_t unread = 0;
};

// The requests the scripted answers answer. The stream is all there before the
// loop starts, so each counts as queued before any byte came in.
struct Asked {
  int sends = 8;
  int fetches = 8;
};

// The stand-in logs this line right after it has taken each outcome.
constexpr std::string_view tookMarker = "stand-in took an outcome";

// The receive loop never hands over an error outcome with a count, so this
// one can only come from the test: it tells the stand-in to stop.
constexpr FetchResultStruct stopMarker{65535, true};

asio::awaitable<void> standInPoller(FetchChannel& chan, std::vector<FetchResultStruct>& outcomes, bool& stopped) {
  for (;;) {
    const FetchResultStruct r = co_await chan.receive();
    if (r == stopMarker) break;
    logging(tookMarker);
    outcomes.push_back(r);
  }
  stopped = true;
}

asio::awaitable<void> loopThenStop(MemoryConnection& conn, LineStore& container, RecordingScroller& scroller,
                                   FetchChannel& chan, PendingRequests& pending) {
  co_await recvLoop(conn, container, scroller, chan, pending);
  co_await chan.send(stopMarker);
}

// The loop's last line is always its "Receive Error: "; lines land in the log
// on the UI thread, after the loop has logged them.
bool endedWithReceiveError(std::size_t linesBefore) {
  return logSlice().size() > linesBefore &&
         logSlice().at(logSlice().size() - 1).substr(stampedPrefixLength).starts_with("Receive Error: ");
}

LoopRun runLoop(const Bytes& inbound, Asked asked = {}) {
  ensureCoreApplication();
  finishedInit.store(true);
  const std::size_t linesBefore = logSlice().size();

  MemoryConnection conn(inbound);
  LineStore container;
  RecordingScroller scroller(container);
  FetchChannel chan(conn.executor());
  PendingRequests pending;
  for (int i = 0; i < asked.sends; ++i) pending.add(PendingRequests::Kind::send, 0);
  for (int i = 0; i < asked.fetches; ++i) pending.add(PendingRequests::Kind::fetch, 0);
  LoopRun run;

  bool stopped = false;
  conn.spawn(standInPoller(chan, run.outcomes, stopped));
  conn.spawn(loopThenStop(conn, container, scroller, chan, pending));
  EXPECT_TRUE(testing_io::runUntil(conn.context(), [&] { return stopped; })) << "the receive loop did not end";

  EXPECT_TRUE(waitFor([&] { return endedWithReceiveError(linesBefore); }));
  run.lines = logTextsFrom(linesBefore);
  run.entries = storeLines(container);
  run.sizesAtScroll = scroller.sizesAtScroll;
  run.deadlineCalls = conn.deadlineCalls();
  run.closed = conn.closed();
  run.unread = conn.remaining();
  return run;
}

// The lines the stand-in logged are not the loop's: the tables compare the loop's alone.
std::vector<std::string> withoutMarkers(std::vector<std::string> lines) {
  std::erase(lines, std::string(tookMarker));
  return lines;
}

const std::string endOfStream = "Receive Error: " + std::string(MemoryConnection::endedBeforeAnyByte);
const std::string closedLine = "Receive Error: " + std::string(MemoryConnection::connectionClosed);

TEST(RecvLoop, HandlesEachResponseByTypeAndStatus) {
  struct Case {
    const char* name;
    Bytes inbound;
    std::vector<std::string> lines;
    std::vector<FetchResultStruct> outcomes;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"SEND status 500 (header byte 0 is not examined)",
       {0, 5, 0xF4, 0x01, 9},
       {"SEND Status: 500", endOfStream},
       {},
       {}},
      {"unknown type 7 is dropped; the next two bytes are the next header",
       {9, 7, 0, 5, 0x58, 0x02, 0},
       {"SEND Status: 600", endOfStream},
       {},
       {}},
      {"FETCH 500 with two items",
       frames::fetchResponse({.status = 500, .items = {"alice: hi", "bob: yo"}}),
       {"FETCH Valid", endOfStream},
       {{2, false}},
       {"alice: hi", "bob: yo"}},
      {"FETCH 500 with no items",
       frames::fetchResponse({.status = 500}),
       {"FETCH Valid", endOfStream},
       {{0, false}},
       {}},
      {"FETCH 601 from the server: error outcome, no error text",
       frames::fetchResponse({.status = 601, .items = {"x"}}),
       {"FETCH Error: ", "FETCH Status: 601", endOfStream},
       {{0, true}},
       {}},
      {"the decoder's No data answer takes the error path",
       frames::fetchResponse({.status = 500, .items = {""}}),
       {"FETCH Error: No data", "FETCH Status: 604", endOfStream},
       {{0, true}},
       {}},
      {"status outside every band: a status line, no outcome",
       concat({frames::fetchResponse({.status = 0, .items = {"x"}}),
               frames::fetchResponse({.status = 800, .items = {"y"}})}),
       {"FETCH Status: 0", "FETCH Status: 800", endOfStream},
       {},
       {}},
      {"a 500 answer after an error answer still reaches the list",
       concat({frames::fetchResponse({.status = 650}), frames::fetchResponse({.status = 500, .items = {"late"}})}),
       {"FETCH Error: ", "FETCH Status: 650", "FETCH Valid", endOfStream},
       {{0, true}, {1, false}},
       {"late"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoopRun run = runLoop(c.inbound);
    EXPECT_EQ(withoutMarkers(run.lines), c.lines);
    EXPECT_EQ(run.outcomes, c.outcomes);
    EXPECT_EQ(run.entries, c.entries);
    EXPECT_TRUE(run.closed) << "a failed header read closes the connection";
  }
}

TEST(RecvLoop, AnswerWithNothingOutstandingEndsTheConnection) {
  const std::string noSend = "Receive Error: SEND response with no SEND request outstanding";
  const std::string noFetch = "Receive Error: FETCH response with no FETCH request outstanding";
  const Bytes sendAnswer{0, 5, 0xF4, 0x01, 0};
  struct Case {
    const char* name;
    Bytes inbound;
    Asked asked;
    std::vector<std::string> lines;
    std::vector<FetchResultStruct> outcomes;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"a SEND answer before any SEND", sendAnswer, {0, 1}, {noSend}, {}, {}},
      {"a stream of SEND answers for one SEND",
       concat({sendAnswer, sendAnswer, sendAnswer, sendAnswer}),
       {1, 1},
       {"SEND Status: 500", noSend},
       {},
       {}},
      {"a FETCH answered twice: its entry is shown once",
       concat({frames::fetchResponse({.status = 500, .items = {"once"}}),
               frames::fetchResponse({.status = 500, .items = {"once"}})}),
       {0, 1},
       {"FETCH Valid", noFetch},
       {{1, false}},
       {"once"}},
      {"a FETCH answer before any FETCH",
       frames::fetchResponse({.status = 500, .items = {"x"}}),
       {1, 0},
       {noFetch},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoopRun run = runLoop(c.inbound, c.asked);
    EXPECT_EQ(withoutMarkers(run.lines), c.lines);
    EXPECT_EQ(run.outcomes, c.outcomes);
    EXPECT_EQ(run.entries, c.entries);
    EXPECT_TRUE(run.closed);
  }
}

TEST(RecvLoop, LogsEachOutcomeOnItsSideOfTheHandOver) {
  // "FETCH Valid" before the poller has the outcome; "FETCH Error: " only once
  // it has it, so that the poller's pause has begun when the line is logged.
  const LoopRun run =
      runLoop(concat({frames::fetchResponse({.status = 500, .items = {"a"}}), frames::fetchResponse({.status = 650})}));
  const std::string took(tookMarker);
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{"FETCH Valid", took, took, "FETCH Error: ", "FETCH Status: 650", endOfStream}));
}

TEST(RecvLoop, FollowsTheListAfterEveryEntry) {
  const LoopRun run = runLoop(frames::fetchResponse({.status = 500, .items = {"a", "b", "c"}}));
  EXPECT_EQ(run.sizesAtScroll, (std::vector<std::size_t>{1, 2, 3}));
}

TEST(RecvLoop, FatalStatusClosesTheConnectionAndEndsTheTask) {
  // The second frame must never be read: the connection is closed first.
  const LoopRun run = runLoop(concat({frames::fetchResponse({.status = 700, .items = {"x"}}),
                                      frames::fetchResponse({.status = 500, .items = {"never"}})}));
  EXPECT_EQ(withoutMarkers(run.lines), (std::vector<std::string>{"FETCH Fatal: ", "FETCH Status: 700", closedLine}));
  EXPECT_TRUE(run.outcomes.empty());
  EXPECT_TRUE(run.entries.empty());
  EXPECT_TRUE(run.closed);
  // The frame itself is well formed, so only the decoder clears the deadline;
  // the loop adds no clear of its own on the fatal path.
  using D = MemoryConnection::DeadlineCall;
  EXPECT_EQ(run.deadlineCalls, (std::vector<D>{D::set, D::clear, D::set}));
}

TEST(RecvLoop, DecoderFindingsAreFatalWithTheirText) {
  // Entry count 2, one item: the decoder reports a mismatch.
  const LoopRun run = runLoop(frames::fetchResponse({.status = 500, .count = 2, .items = {"hi"}}));
  EXPECT_EQ(withoutMarkers(run.lines),
            (std::vector<std::string>{"FETCH Fatal: Index count does not match the data given", "FETCH Status: 701",
                                      closedLine}));
  EXPECT_TRUE(run.outcomes.empty());
  // A failed decode leaves the deadline armed, and so does the fatal path.
  using D = MemoryConnection::DeadlineCall;
  EXPECT_EQ(run.deadlineCalls, (std::vector<D>{D::set, D::set}));
}

TEST(RecvLoop, ArmsTheDeadlineEachTurnAndClearsItAfterAnAnswer) {
  using D = MemoryConnection::DeadlineCall;
  const LoopRun send = runLoop({0, 5, 0xF4, 0x01, 0});
  EXPECT_EQ(send.deadlineCalls, (std::vector<D>{D::set, D::clear, D::set}));
  // Status 500: the decoder clears it, and so does the loop.
  const LoopRun fetch = runLoop(frames::fetchResponse({.status = 500, .items = {"a"}}));
  EXPECT_EQ(fetch.deadlineCalls, (std::vector<D>{D::set, D::clear, D::clear, D::set}));
}

TEST(RecvLoop, ShortSendResponseLogsAParsingErrorAndNoStatus) {
  const LoopRun run = runLoop({0, 5, 0xF4});
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_TRUE(run.lines[0].starts_with("SEND Parsing error: " + std::string(MemoryConnection::endedPartWay)))
      << run.lines[0];
  // The loop closed the connection itself, so the next header read fails on that.
  EXPECT_EQ(run.lines[1], closedLine);
}

// What one loop on a live connection (reads wait for bytes) logs until it
// ends, and how long it ran.
struct LiveRun {
  std::vector<std::string> lines;
  std::chrono::steady_clock::duration took{};
};

template <typename Setup>
LiveRun runLive(MemoryConnection& conn, PendingRequests& pending, Setup&& afterStart) {
  ensureCoreApplication();
  finishedInit.store(true);
  const std::size_t linesBefore = logSlice().size();
  conn.setWaitForInput(true);
  LineStore container;
  RecordingScroller scroller(container);
  FetchChannel chan(conn.executor());
  bool ended = false;
  const auto started = std::chrono::steady_clock::now();
  conn.spawn([](MemoryConnection& c, LineStore& l, RecordingScroller& s, FetchChannel& f, PendingRequests& p,
                bool& done) -> asio::awaitable<void> {
    co_await recvLoop(c, l, s, f, p);
    done = true;
  }(conn, container, scroller, chan, pending, ended));
  testing_io::settle(conn.context());
  afterStart();
  LiveRun run;
  EXPECT_TRUE(testing_io::runUntil(conn.context(), [&] { return ended; }));
  run.took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(waitFor([&] { return endedWithReceiveError(linesBefore); }));
  run.lines = logTextsFrom(linesBefore);
  return run;
}

const std::string timedOutLine = "Receive Error: " + std::string(MemoryConnection::readDeadlinePassed);

// Feeds `bytes` every `interval` until the connection is closed, at most
// `most` times; counts what it fed. A coroutine on the connection's context,
// so it runs while the test runs that context.
asio::awaitable<void> feedEvery(MemoryConnection& conn, Bytes bytes, std::chrono::milliseconds interval, int most,
                                int& fed) {
  asio::steady_timer timer(conn.context());
  for (; fed < most && !conn.closed(); ++fed) {
    conn.feed(bytes);
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

TEST(RecvLoop, SilentServerEndsTheConnectionWhenTheDeadlinePasses) {
  MemoryConnection conn;
  PendingRequests pending;
  pending.add(PendingRequests::Kind::fetch, 0);
  const LiveRun run = runLive(conn, pending, [] {});
  EXPECT_GE(run.took, 2900ms);
  EXPECT_LT(run.took, 6s);
  EXPECT_TRUE(conn.closed());
  EXPECT_EQ(run.lines, std::vector<std::string>{timedOutLine});
}

// A server that has stopped answering but keeps sending headers of no known
// type must not keep the outstanding request waiting: they are no answer, so
// the wait still ends 3 seconds after it began.
TEST(RecvLoop, HeadersOfNoKnownTypeDoNotMoveTheDeadlineOn) {
  MemoryConnection conn;
  PendingRequests pending;
  pending.add(PendingRequests::Kind::fetch, 0);
  // One every 100 ms, for far longer than the run may take: the loop must end
  // while they still come.
  constexpr int most = 200;
  int fed = 0;
  const LiveRun run = runLive(conn, pending, [&] { conn.spawn(feedEvery(conn, {0, 9}, 100ms, most, fed)); });
  EXPECT_TRUE(conn.closed());
  EXPECT_EQ(run.lines, std::vector<std::string>{timedOutLine});
  EXPECT_GE(run.took, 2900ms);
  EXPECT_LT(fed, most) << "the headers had stopped before the loop ended";
}

// Reads are served from what has arrived even past the deadline, so a server
// that sends such headers faster than they are read never lets a read wait.
// Here they arrive all at once, after the deadline: the first one read ends
// the connection, and the rest are never read.
TEST(RecvLoop, AFloodOfHeadersOfNoKnownTypeEndsTheWaitAtItsDeadline) {
  MemoryConnection conn;
  PendingRequests pending;
  pending.add(PendingRequests::Kind::fetch, 0);
  const LiveRun run = runLive(conn, pending, [&] {
    ASSERT_TRUE(conn.readDeadline().has_value());
    // Nothing runs on the loop's context meanwhile, as when the client is busy
    // elsewhere: the bytes are there when the loop next looks. This waits for
    // a known moment of the clock, at most the 3-second deadline.
    std::this_thread::sleep_until(*conn.readDeadline() + 10ms);
    for (int i = 0; i < 100; ++i) conn.feed({0, 9});
  });
  EXPECT_TRUE(conn.closed());
  EXPECT_EQ(run.lines, std::vector<std::string>{timedOutLine});
  EXPECT_EQ(conn.remaining(), 99u * 2) << "headers were read after the deadline had passed";
}

// Past a SEND answer cut by the deadline the stream cannot be followed: the
// rest of that answer would be read as headers, the next answer lost. The
// connection ends there, as for a FETCH body that could not be read.
TEST(RecvLoop, ASendAnswerCutByTheDeadlineEndsTheConnection) {
  MemoryConnection conn;
  PendingRequests pending;
  pending.add(PendingRequests::Kind::send, 0);
  const LiveRun run = runLive(conn, pending, [&] { conn.feed({0, 5}); });
  EXPECT_TRUE(conn.closed());
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "SEND Parsing error: " + std::string(MemoryConnection::readDeadlinePassed), closedLine}));
}

// Once polling has stopped with nothing outstanding, a turn waits without a
// deadline; a SEND written then is still answered within 3 seconds or ends
// the connection, instead of being waited for without end.
TEST(RecvLoop, ARequestWrittenWhileNothingWasOutstandingArmsTheDeadline) {
  MemoryConnection conn;
  PendingRequests pending;
  pending.endPolling();
  std::chrono::steady_clock::time_point sent;
  const LiveRun run = runLive(conn, pending, [&] {
    using D = MemoryConnection::DeadlineCall;
    EXPECT_EQ(conn.deadlineCalls(), std::vector<D>{D::clear}) << "idle: the turn starts without a deadline";
    sent = std::chrono::steady_clock::now();
    EXPECT_EQ(sendRequest(messageStoreId, "alice: hi", conn, pending), std::nullopt);
  });
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2900ms);
  EXPECT_TRUE(conn.closed());
  ASSERT_FALSE(run.lines.empty());
  EXPECT_TRUE(run.lines.front().starts_with("SEND Wrote: ")) << run.lines.front();
  EXPECT_EQ(run.lines.back(), timedOutLine);
}

}  // namespace
