// The receive loop and the poller together, over real TLS on loopback,
// against the local protocol server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/fetch_poller.h"
#include "core/recv_loop.h"
#include "eventlog/event_log.h"
#include "eventlog/line_store.h"
#include "protocol/requests.h"
#include "support/core_application.h"
#include "support/logged_lines.h"
#include "support/tls_test_support.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class CountingScroller final : public BottomScroller {
 public:
  void scrollToBottom() override { ++scrolls; }
  int scrolls = 0;
};

// The client core as start-up wires it: one connection, the receive task and
// the poll task. Never destroyed, like the program's own: the poll task waits
// for the rest of the run once no outcome comes.
struct ClientCore {
  explicit ClientCore(std::unique_ptr<TlsConnection> opened) : conn(std::move(opened)) {}

  std::unique_ptr<TlsConnection> conn;
  LineStore container;
  CountingScroller scroller;
  FetchChannel chan{conn->executor()};
  PendingRequests pending;
  std::atomic<bool> receiveEnded{false};

  std::vector<std::string> entries() const { return storeLines(container); }
};

ClientCore& startClient(const peer::PeerServer& server) {
  ensureCoreApplication();
  finishedInit.store(true);
  auto conn = tlstest::connectTo(server);
  if (!conn) std::abort();
  auto* client = new ClientCore(std::move(conn));
  // As start-up does: both tasks as coroutines on the connection's thread.
  client->conn->spawn([](ClientCore& c) -> asio::awaitable<void> {
    co_await recvLoop(*c.conn, c.container, c.scroller, c.chan, c.pending);
    c.receiveEnded = true;
  }(*client));
  client->conn->spawn(constantFetch(*client->conn, client->chan, client->pending));
  return *client;
}

std::vector<std::uint16_t> afterFields(const peer::PeerServer& server) {
  std::vector<std::uint16_t> afters;
  for (const peer::Bytes& r : server.requests()) {
    if (r.size() == 9 && r[1] == 6) afters.push_back(static_cast<std::uint16_t>(r[4] | (r[5] << 8)));
  }
  return afters;
}

TEST(ClientCore, FirstPollAsksForDataIdOneAfterZeroAndRetriesNoDataAfterAPause) {
  auto server = tlstest::startPeer();
  ASSERT_TRUE(server);
  ClientCore& client = startClient(*server);

  ASSERT_TRUE(waitFor([&] { return server->fetchCount() >= 1; }));
  const auto first = Clock::now();
  EXPECT_EQ(server->requests().front(), frames::fetchRequest(1, 0, 1));
  // The empty store answers with one empty item: "No data", an error outcome,
  // so the same index is asked for again half a second later.
  ASSERT_TRUE(waitFor([&] { return server->fetchCount() >= 2; }, 3s));
  const auto gap = Clock::now() - first;
  // The pause is the behaviour: at least its half second, and not so much
  // more that it were another pause; a loaded machine has a second to spare.
  EXPECT_GE(gap, 450ms);
  EXPECT_LT(gap, 1500ms);
  EXPECT_EQ(afterFields(*server), (std::vector<std::uint16_t>{0, 0}));
  EXPECT_TRUE(client.entries().empty());
}

TEST(ClientCore, CatchesUpSeededEntriesInOrderThenPollsTheNextIndex) {
  peer::Options options;
  options.seed = 40;
  auto server = tlstest::startPeer(options);
  ASSERT_TRUE(server);
  ClientCore& client = startClient(*server);

  ASSERT_TRUE(waitFor([&] { return client.container.size() >= 40; }));
  std::vector<std::string> expected;
  for (int i = 1; i <= 40; ++i) expected.push_back("entry " + std::to_string(i));
  EXPECT_EQ(client.entries(), expected);
  EXPECT_EQ(client.scroller.scrolls, 40);

  // One request per entry, one outstanding at a time, then the next index
  // again and again while there is nothing new.
  ASSERT_TRUE(waitFor([&] { return server->fetchCount() >= 42; }, 3s));
  const auto afters = afterFields(*server);
  for (std::uint16_t i = 0; i <= 40; ++i) EXPECT_EQ(afters[i], i);
  EXPECT_EQ(afters[41], 40);
}

TEST(ClientCore, TheEntryCountDecidesTheNextIndex) {
  // Answers in turn: success with 0 items, with 2 items, with 1 item; then
  // nothing more, so the last request stays unanswered.
  std::atomic<int> answered{0};
  peer::Options options;
  options.script = [&answered](const peer::Bytes& request, peer::Reply& reply) {
    if (request[1] != 6) return;
    switch (answered++) {
      case 0:
        reply.write(frames::fetchResponse({.status = 500}));
        break;
      case 1:
        reply.write(frames::fetchResponse({.status = 500, .items = {"a", "b"}}));
        break;
      case 2:
        reply.write(frames::fetchResponse({.status = 500, .items = {"c"}}));
        break;
      default:
        break;
    }
  };
  auto server = tlstest::startPeer(options);
  ASSERT_TRUE(server);
  ClientCore& client = startClient(*server);

  ASSERT_TRUE(waitFor([&] { return server->fetchCount() >= 4; }));
  // Two entries for one asked: both shown once, and the next request asks past them.
  EXPECT_EQ(afterFields(*server), (std::vector<std::uint16_t>{0, 1, 3, 4}));
  ASSERT_TRUE(waitFor([&] { return client.container.size() >= 3; }));
  EXPECT_EQ(client.entries(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ClientCore, FatalAnswerClosesTheConnectionAndEndsTheReceiveTask) {
  peer::Options options;
  options.seed = 5;
  options.fetchStatus = 700;
  auto server = tlstest::startPeer(options);
  ASSERT_TRUE(server);
  const std::size_t linesBefore = logSlice().size();
  ClientCore& client = startClient(*server);

  ASSERT_TRUE(waitFor([&] { return client.receiveEnded.load(); }, 2s));
  EXPECT_TRUE(client.entries().empty());
  // Lines of other tests' clients may come in between (their connections end
  // as their servers go). The receive task's own lines stand in this order, the
  // last one followed by the connection's error text; the poll task's "Wrote"
  // line is handed over after its write returns, so it may stand before or
  // after them.
  const std::vector<std::string> expected{"FETCH Fatal: ", "FETCH Status: 700", "Receive Error: "};
  auto inOrder = [&] {
    std::size_t next = 0;
    bool wrote = false;
    for (const std::string& line : logTextsFrom(linesBefore)) {
      wrote = wrote || line == "FETCH Wrote: [1 6 1 0 0 0 1 0 4]";
      if (next == expected.size()) continue;
      const bool last = next + 1 == expected.size();
      if (last ? line.starts_with(expected[next]) && line.size() > expected[next].size() : line == expected[next]) {
        ++next;
      }
    }
    return wrote && next == expected.size();
  };
  EXPECT_TRUE(waitFor(inOrder)) << ::testing::PrintToString(logTextsFrom(linesBefore));
  // No outcome was handed over, so the poller never asks again.
  EXPECT_FALSE(waitFor([&] { return server->fetchCount() > 1; }, 700ms));
}

TEST(ClientCore, StatusOutsideTheBandsStopsThePollerAndTheSilenceEndsTheConnection) {
  peer::Options options;
  options.seed = 5;
  options.fetchStatus = 800;
  auto server = tlstest::startPeer(options);
  ASSERT_TRUE(server);
  ClientCore& client = startClient(*server);

  ASSERT_TRUE(waitFor([&] { return server->fetchCount() >= 1; }));
  const auto answered = Clock::now();
  EXPECT_FALSE(waitFor([&] { return server->fetchCount() > 1; }, 1s));
  // Nothing else arrives: the next turn's deadline ends the connection.
  ASSERT_TRUE(waitFor([&] { return client.receiveEnded.load(); }, 6s));
  EXPECT_GE(Clock::now() - answered, 2500ms);
  EXPECT_EQ(server->fetchCount(), 1u);
}

TEST(ClientCore, UnknownResponseTypeIsDroppedAndPollingGoesOn) {
  peer::Options options;
  options.seed = 3;
  options.fault = peer::Fault::unknownType;
  auto server = tlstest::startPeer(options);
  ASSERT_TRUE(server);
  ClientCore& client = startClient(*server);

  ASSERT_TRUE(waitFor([&] { return client.container.size() >= 3; }));
  EXPECT_EQ(client.entries(), (std::vector<std::string>{"entry 1", "entry 2", "entry 3"}));
  EXPECT_FALSE(client.receiveEnded.load());
}

TEST(ClientCore, SilentServerEndsTheConnectionAfterAboutThreeSeconds) {
  peer::Options options;
  options.fault = peer::Fault::neverAnswer;
  auto server = tlstest::startPeer(options);
  ASSERT_TRUE(server);
  const std::size_t linesBefore = logSlice().size();
  const auto started = Clock::now();
  ClientCore& client = startClient(*server);
  ASSERT_TRUE(waitFor([&] { return server->fetchCount() == 1; }));
  const auto fetched = Clock::now();

  ASSERT_TRUE(waitFor([&] { return client.receiveEnded.load(); }, 8s));
  // Not before the 3 seconds from the turn's top, which comes after start-up
  // began; and not much later than 3 seconds after the FETCH arrived, which
  // came after that top. Counted from the FETCH, the connection's set-up (a
  // TLS handshake that a sanitizer on a busy machine slows) takes nothing from
  // the 1.5 s that a loaded machine has to end the connection; a deadline
  // re-armed per read, or none, still fails.
  EXPECT_GE(Clock::now() - started, 2900ms);
  EXPECT_LT(Clock::now() - fetched, 4500ms);
  ASSERT_TRUE(waitFor([&] {
    const auto lines = logTextsFrom(linesBefore);
    return !lines.empty() && lines.back().starts_with("Receive Error: ");
  }));
  EXPECT_EQ(server->fetchCount(), 1u);
}

// A server that has stopped answering but sends a header of no known type
// every quarter second: the outstanding FETCH is still given up 3 seconds after
// the wait began, with the time-out, while the headers keep coming.
TEST(ClientCore, HeadersOfNoKnownTypeDoNotKeepADeadConnectionOpen) {
  std::atomic<int> fetches{0};
  std::atomic<bool> clientGone{false};
  peer::Options options;
  options.script = [&](const peer::Bytes& request, peer::Reply& reply) {
    if (request[1] != 6 || fetches++ > 0) return;
    // Until the client has gone, or a minute at most; the server's end stops it too.
    for (int i = 0; i < 240; ++i) {
      if (!reply.write({0, 9})) {
        clientGone = true;
        return;
      }
      if (!reply.pause(250ms)) return;
    }
  };
  auto server = tlstest::startPeer(options);
  ASSERT_TRUE(server);
  const std::size_t linesBefore = logSlice().size();
  ClientCore& client = startClient(*server);

  ASSERT_TRUE(waitFor([&] { return client.receiveEnded.load(); }, 20s)) << "the connection was kept open";
  // The server saw the close while it still sent: the headers did not stop first.
  EXPECT_TRUE(waitFor([&] { return clientGone.load(); }, 10s));
  // Lines reach the log on this (the UI) thread, after the task has logged them.
  EXPECT_TRUE(waitFor([&] { return logHas(linesBefore, "Receive Error: read timed out"); }))
      << ::testing::PrintToString(logTextsFrom(linesBefore));
  EXPECT_EQ(server->fetchCount(), 1u) << "the FETCH stayed unanswered";
}

// A SEND answer whose header comes in time and whose rest comes only after the
// deadline: the client gives up on it and ends the connection there, so the
// late rest is never taken for headers.
TEST(ClientCore, ASendAnswerCutByTheDeadlineEndsTheConnectionThere) {
  std::atomic<bool> release{false};
  peer::Options options;
  options.script = [&](const peer::Bytes& request, peer::Reply& reply) {
    if (request[1] == 6) {
      // Error answers: the poller asks again every half second, so every wait
      // for an answer is met well within its deadline until the SEND.
      reply.write(frames::fetchResponse({.status = 601}));
      return;
    }
    // The SEND's header now, the rest once the test has seen the client give
    // up on it (bounded: a minute at most).
    reply.write({0, 5});
    for (int i = 0; i < 6000 && !release; ++i) {
      if (!reply.pause(10ms)) return;
    }
    reply.write({0xF4, 0x01, 0});
  };
  auto server = tlstest::startPeer(options);
  ASSERT_TRUE(server);
  const std::size_t linesBefore = logSlice().size();
  ClientCore& client = startClient(*server);
  ASSERT_TRUE(waitFor([&] { return server->fetchCount() >= 1; }));
  EXPECT_EQ(sendRequest(1, "alice: hi", *client.conn, client.pending), std::nullopt);

  const std::string parsingError = "SEND Parsing error: read timed out";
  ASSERT_TRUE(waitFor([&] { return logHas(linesBefore, parsingError); }, 20s))
      << ::testing::PrintToString(logTextsFrom(linesBefore));
  release = true;

  // What the receive task logged from the parsing error on: the requests
  // written meanwhile are the poll task's and the sender's. Lines reach the
  // log on this (the UI) thread, after the task has logged them.
  auto receiveLines = [&] {
    auto lines = logTextsFrom(linesBefore);
    lines.erase(lines.begin(), std::find(lines.begin(), lines.end(), parsingError));
    std::erase_if(lines, [](const std::string& line) { return line.find(" Wrote: ") != std::string::npos; });
    return lines;
  };
  ASSERT_TRUE(waitFor([&] { return client.receiveEnded.load() && receiveLines().size() >= 2; }, 10s))
      << ::testing::PrintToString(receiveLines());
  EXPECT_EQ(receiveLines(), (std::vector<std::string>{parsingError, "Receive Error: connection closed"}));
}

TEST(ClientCore, SendBurstWhilePollingKeepsEveryFrameWhole) {
  peer::Options options;
  options.seed = 20;
  auto server = tlstest::startPeer(options);
  ASSERT_TRUE(server);
  ClientCore& client = startClient(*server);

  constexpr int burst = 300;
  for (int i = 0; i < burst; ++i) {
    EXPECT_FALSE(
        sendRequest(1, "alice: line " + std::to_string(i) + std::string(i % 50, '.'), *client.conn, client.pending));
  }
  ASSERT_TRUE(waitFor([&] { return server->sendCount() >= burst; }));
  EXPECT_EQ(server->framingError(), std::nullopt);
  const auto stored = server->entries();
  ASSERT_EQ(stored.size(), 20u + burst);
  for (int i = 0; i < burst; ++i) {
    EXPECT_EQ(stored[20 + i], "alice: line " + std::to_string(i) + std::string(i % 50, '.'));
  }
  // The poller catches up on all of them, the sent lines included.
  ASSERT_TRUE(waitFor([&] { return client.container.size() >= 20u + burst; }, 10s));
  EXPECT_EQ(client.entries(), stored);
}

}  // namespace
