// The local server that the other suites lean on: its store's answers, its
// fault modes, its strict reading of requests, and the quorvel-peer program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/tls_test_support.h"
#include "support/wait_for.h"

// Exercises the in-process peer server that other suites connect to, and the standalone peer
// binary. Each server test starts a server from peer::Options, connects, writes requests built by
// frames::, and compares the raw bytes read back. It then checks what the server recorded: its
// request list, counts, store contents or framing error. Server work runs apart from the test
// thread, so state checks wait through waitFor first. The binary runs as a child process whose
// standard output is piped back and read line by line, and environ is handed to posix_spawn so the
// child inherits the test's environment.
extern char** environ;

namespace {

using namespace tlstest;
using Clock = Connection::Clock;

using frames::concat;

// Passes only if no further byte arrives within 100 ms, so the one-byte read must end with the
// timeout error. The streamed message is built only when the check fails, which is when a byte did
// arrive, so bytes[0] exists there.
void expectNothingMore(Connection& conn) {
  const ReadResult r = readOn(conn, 1, 100ms);
  ASSERT_TRUE(r.error.has_value()) << "an unexpected byte " << int(r.bytes[0]);
  EXPECT_EQ(r.error->text, "read timed out");
}

TEST(PeerServer, AnswersFromItsStoreAndItsFaultModes) {
  // One scenario: the server options, the requests written in order on a single connection, and
  // the exact bytes that all their answers make together.
  struct Row {
    const char* name;
    peer::Options options;
    std::vector<Bytes> requests;
    Bytes expected;
  };
  // Builds Options from the defaults and applies one change, so each row states only what differs.
  auto with = [](auto change) {
    peer::Options o;
    change(o);
    return o;
  };
  // Seed n fills data id 1 with "entry 1" to "entry n", as the rows below show: after index 2 with
  // seed 3 gives "entry 3".
  const auto seeded = [&](int n) { return with([n](peer::Options& o) { o.seed = n; }); };
  // A correct one-entry answer with its last byte overwritten by 3; the malformedFetch fault must
  // send exactly these bytes.
  Bytes malformed = frames::fetchResponse({.status = 500, .items = {"entry 1"}});
  malformed.back() = 3;

  // fetchRequest takes a data id, an index to start after and a limit. An index with nothing after
  // it and an empty store both answer status 500 with one empty item rather than none. An unknown
  // data id answers status 600, echoing the id with no items.
  const Row rows[] = {
      {"the first entry",
       seeded(2),
       {frames::fetchRequest(1, 0, 1)},
       frames::fetchResponse({.status = 500, .items = {"entry 1"}})},
      {"entry i answers after i-1",
       seeded(3),
       {frames::fetchRequest(1, 2, 1)},
       frames::fetchResponse({.status = 500, .items = {"entry 3"}})},
      {"at most limit entries",
       seeded(3),
       {frames::fetchRequest(1, 0, 2)},
       frames::fetchResponse({.status = 500, .items = {"entry 1", "entry 2"}})},
      {"fewer than the limit",
       seeded(3),
       {frames::fetchRequest(1, 1, 5)},
       frames::fetchResponse({.status = 500, .items = {"entry 2", "entry 3"}})},
      {"nothing after the index",
       seeded(2),
       {frames::fetchRequest(1, 2, 1)},
       frames::fetchResponse({.status = 500, .items = {""}})},
      {"an empty store",
       seeded(0),
       {frames::fetchRequest(1, 0, 1)},
       frames::fetchResponse({.status = 500, .items = {""}})},
      {"an unknown data id",
       seeded(1),
       {frames::fetchRequest(9, 0, 1)},
       frames::fetchResponse({.status = 600, .dataId = 9})},
      {"a sent entry comes back",
       seeded(1),
       {frames::sendRequest(1, "bob: yo"), frames::fetchRequest(1, 1, 1)},
       concat({frames::sendResponse(500), frames::fetchResponse({.status = 500, .items = {"bob: yo"}})})},
      {"a seed pattern",
       with([](peer::Options& o) {
         o.seed = 2;
         // The entry's number replaces the % in the pattern: entry 2 becomes "msg 2!".
         o.seedPattern = "msg %!";
       }),
       {frames::fetchRequest(1, 1, 1)},
       frames::fetchResponse({.status = 500, .items = {"msg 2!"}})},
      {"a fixed status with items",
       with([](peer::Options& o) {
         o.seed = 1;
         // A fixed fetch status replaces 500 but keeps the store's items.
         o.fetchStatus = 601;
       }),
       {frames::fetchRequest(1, 0, 1)},
       frames::fetchResponse({.status = 601, .items = {"entry 1"}})},
      {"a fixed status without items",
       with([](peer::Options& o) {
         o.seed = 1;
         o.fetchStatus = 700;
         // With this off, the answer carries the status alone and no items.
         o.fetchStatusWithItems = false;
       }),
       {frames::fetchRequest(1, 0, 1)},
       frames::fetchResponse({.status = 700})},
      {"status 0",
       with([](peer::Options& o) { o.fetchStatus = 0; }),
       {frames::fetchRequest(1, 0, 1)},
       frames::fetchResponse({.status = 0, .items = {""}})},
      {"status 800 leaves SEND answers alone",
       with([](peer::Options& o) { o.fetchStatus = 800; }),
       {frames::sendRequest(1, "x"), frames::fetchRequest(1, 0, 1)},
       concat({frames::sendResponse(500), frames::fetchResponse({.status = 800, .items = {"x"}})})},
      {"a malformed FETCH answer",
       with(
           [](peer::Options& o) {
             o.seed = 1;
             // The answer goes out with its last byte changed, like malformed above.
             o.fault = peer::Fault::malformedFetch;
           }),
       {frames::fetchRequest(1, 0, 1)},
       malformed},
      {"an unknown response type first",
       with(
           [](peer::Options& o) {
             o.seed = 1;
             // The two bytes 0, 7 come before the normal answer, as a response of an unknown type.
             o.fault = peer::Fault::unknownType;
           }),
       {frames::fetchRequest(1, 0, 1)},
       concat({{0, 7}, frames::fetchResponse({.status = 500, .items = {"entry 1"}})})},
  };

  // Each row gets its own server and connection, so no store, count or fault carries from one row
  // to the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto server = startPeer(row.options);
    ASSERT_NE(server, nullptr);
    auto conn = connectTo(*server);
    ASSERT_NE(conn, nullptr);
    for (const Bytes& request : row.requests) ASSERT_EQ(conn->write(request), std::nullopt);
    // Both sides are rendered before comparing, so a mismatch prints readable byte lists. Reading
    // exactly the expected size leaves any extra byte for expectNothingMore.
    EXPECT_EQ(peer::renderBytes(readBytes(*conn, row.expected.size())), peer::renderBytes(row.expected));
    expectNothingMore(*conn);
    // The server records each request as received, in order and byte for byte.
    EXPECT_EQ(server->requests(), row.requests);
  }
}

TEST(PeerServer, KeepsCountsAndTheStore) {
  peer::Options options;
  options.seed = 1;
  auto server = startPeer(options);
  ASSERT_NE(server, nullptr);
  auto conn = connectTo(*server);
  ASSERT_NE(conn, nullptr);
  // Three SENDs and one FETCH; the SEND to data id 2 is all that data id holds afterwards.
  for (const Bytes& request : {frames::sendRequest(1, "a"), frames::fetchRequest(1, 0, 1), frames::sendRequest(2, "b"),
                               frames::sendRequest(1, "c")}) {
    ASSERT_EQ(conn->write(request), std::nullopt);
  }
  // Waits until all four requests are recorded before reading the counts.
  ASSERT_TRUE(waitFor([&] { return server->requests().size() == 4; }));
  EXPECT_EQ(server->sendCount(), 3u);
  EXPECT_EQ(server->fetchCount(), 1u);
  // Sends append after the seeded entry, in the order written.
  EXPECT_EQ(server->entries(1), (std::vector<std::string>{"entry 1", "a", "c"}));
  EXPECT_EQ(server->entries(2), (std::vector<std::string>{"b"}));
  // All four requests went over one connection with one handshake.
  EXPECT_EQ(server->connectionCount(), 1u);
  EXPECT_EQ(server->handshakeCount(), 1u);
}

TEST(PeerServer, NeverAnswersWhenToldSo) {
  peer::Options options;
  options.fault = peer::Fault::neverAnswer;
  options.seed = 1;
  auto server = startPeer(options);
  ASSERT_NE(server, nullptr);
  auto conn = connectTo(*server);
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(conn->write(frames::fetchRequest(1, 0, 1)), std::nullopt);
  // Waiting until the FETCH is counted shows the request was read, so the silence that follows
  // comes from the fault mode, not from a request still in transit.
  ASSERT_TRUE(waitFor([&] { return server->fetchCount() == 1; }));
  expectNothingMore(*conn);
}

TEST(PeerServer, DelaysItsAnswers) {
  peer::Options options;
  options.answerDelay = 300ms;
  auto server = startPeer(options);
  ASSERT_NE(server, nullptr);
  auto conn = connectTo(*server);
  ASSERT_NE(conn, nullptr);
  // Timed from before the write, so the measured span covers the whole configured delay.
  const auto started = Clock::now();
  ASSERT_EQ(conn->write(frames::sendRequest(1, "slow")), std::nullopt);
  EXPECT_EQ(readBytes(*conn, 5), frames::sendResponse(500));
  // Allows 10 ms under the 300 ms delay.
  EXPECT_GE(Clock::now() - started, 290ms);
}

// A script that holds its connection's reading on a gate: what the client
// writes meanwhile stays unread until the test releases the gate, or until the
// gate's safety limit opens it by itself.
TEST(PeerServer, HoldsItsReadingOnAGateUntilReleased) {
  // Runs once releasing the gate by hand and once leaving it to the gate's own limit.
  for (const bool byTest : {true, false}) {
    SCOPED_TRACE(byTest ? "released by the test" : "released by its safety limit");
    // The constructor's duration is the safety limit: 60 s cannot pass during the test, while 300
    // ms does.
    auto gate = std::make_shared<peer::ReadGate>(byTest ? 60s : 300ms);
    peer::Options options;
    options.script = [gate](const Bytes& request, peer::Reply& reply) {
      // Byte 1 is the request type, and 5 is SEND, as the framing-fault rows show. The SEND's
      // handler keeps calling hold with a 50 ms step while it returns true and only then answers,
      // so the FETCH written behind it waits unread.
      if (request[1] == 5) {
        while (reply.hold(*gate, 50ms)) {
        }
        reply.write(frames::sendResponse(500));
      } else {
        reply.write(frames::fetchResponse({.status = 500, .items = {""}}));
      }
    };
    auto server = startPeer(options);
    ASSERT_NE(server, nullptr);
    auto conn = connectTo(*server);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(conn->write(frames::sendRequest(1, "held")), std::nullopt);
    ASSERT_EQ(conn->write(frames::fetchRequest(1, 0, 1)), std::nullopt);
    // The SEND has been read and is held; the FETCH written right after it is still unread.
    ASSERT_TRUE(waitFor([&] { return server->sendCount() == 1; }));
    if (byTest) {
      // For 200 ms the FETCH must not be counted, which shows reading is held and not merely slow.
      EXPECT_FALSE(waitFor([&] { return server->fetchCount() > 0; }, 200ms)) << "read while held";
      EXPECT_FALSE(gate->released());
      gate->release();
    }
    // Answers come in request order: first the SEND's, then the FETCH's empty-item answer.
    EXPECT_EQ(readBytes(*conn, 5), frames::sendResponse(500));
    const Bytes nothingNew = frames::fetchResponse({.status = 500, .items = {""}});
    EXPECT_EQ(readBytes(*conn, nothingNew.size()), nothingNew);
    // The FETCH is read exactly once after the gate opens.
    EXPECT_EQ(server->fetchCount(), 1u);
    EXPECT_EQ(gate->releasedBySafetyLimit(), !byTest);
  }
}

// The server reads requests strictly: anything off the request layout is
// recorded as a framing fault, and the connection ends there.
TEST(PeerServer, RecordsFramingFaults) {
  struct Row {
    const char* name;
    Bytes bytes;
    std::string fault;
  };
  // A valid SEND whose second-to-last byte is overwritten, the row below names this its missing
  // ETX.
  Bytes badSend = frames::sendRequest(1, "abc");
  badSend[badSend.size() - 2] = 'x';
  const Row rows[] = {
      {"FETCH without its EOT", {1, 6, 1, 0, 0, 0, 1, 0, 5}, "a FETCH request that does not end with EOT"},
      {"no SOH", {2, 6, 1, 0, 0, 0, 1, 0, 4}, "a request that does not start with SOH"},
      {"an unknown type", {1, 9, 1, 0}, "a request of unknown type 9"},
      {"SEND with its ETX missing", badSend, "a SEND request with misplaced delimiters"},
      {"SEND shorter than its fixed part", {1, 5, 8, 0, 1, 0, 2, 3}, "a SEND request with frame length 8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto server = startPeer();
    ASSERT_NE(server, nullptr);
    auto conn = connectTo(*server);
    ASSERT_NE(conn, nullptr);
    // The valid FETCH first shows that a fault ends the connection only after earlier requests
    // were read and answered.
    ASSERT_EQ(conn->write(frames::fetchRequest(1, 0, 1)), std::nullopt);  // a good one first
    ASSERT_EQ(conn->write(row.bytes), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return server->framingError().has_value(); }));
    // A prefix match: the recorded text starts with the row's fault and may go on with more
    // detail.
    EXPECT_EQ(server->framingError()->rfind(row.fault, 0), 0u) << *server->framingError();
    // The faulty bytes are not recorded as a request.
    EXPECT_EQ(server->requests(), std::vector<Bytes>{frames::fetchRequest(1, 0, 1)});
    const Bytes first = frames::fetchResponse({.status = 500, .items = {""}});
    EXPECT_EQ(readBytes(*conn, first.size()), first);
    // After the one answer the server closes the connection; 5 s leaves time for the close to
    // arrive.
    const auto error = readOn(*conn, 1, 5s).error;
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text, "connection closed by the server");
  }
}

// quorvel-peer as the README's run command starts it.
class PeerProgram {
 public:
  // Spawns the binary with its standard output on a pipe. If the pipe or the spawn fails, pid_
  // stays -1 and started() reports false.
  explicit PeerProgram(std::vector<std::string> args) {
    int out[2];
    // Both ends close on exec. dup2 onto descriptor 1 makes a copy without that flag, so the child
    // keeps the pipe only as its standard output.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // argv[0] is the binary's path, which posix_spawn also takes as the program to run.
    args.insert(args.begin(), QUORVEL_PEER_BINARY);
    std::vector<char*> argv;
    // The pointers point into args' strings, which outlive the spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Only the child holds the write end now, so reads here return end of file once the child's
    // copy is closed.
    outFd_ = out[0];
  }
  PeerProgram(const PeerProgram&) = delete;
  PeerProgram& operator=(const PeerProgram&) = delete;
  // A child whose exit was never collected is killed and reaped here.
  ~PeerProgram() {
    if (pid_ > 0 && !exitStatus_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
  }

  bool started() const { return pid_ > 0; }

  // The next whole line of its standard output, or none within `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    // One deadline for the whole call, however many reads it takes.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      // Buffered lines are returned before anything more is read; a partial line stays in pending_
      // for the next call.
      const auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{outFd_, POLLIN, 0};
      // A timeout or a poll error loops back, and the deadline check then ends the call.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      const auto n = ::read(outFd_, buffer, sizeof buffer);
      // End of file or a read error ends the call without a line; an unfinished line stays
      // pending.
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Its exit status, once it has ended within `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    // Polls without blocking until the child is reaped or limit passes. Once collected, the status
    // stays in exitStatus_, since the child can be reaped only once.
    waitFor(
        [&] {
          int status = 0;
          // A normal exit gives its exit code; any other ending, such as a kill by signal, is
          // reported as 128.
          if (::waitpid(pid_, &status, WNOHANG) == pid_) exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
          return exitStatus_.has_value();
        },
        limit);
    return exitStatus_;
  }

  void signal(int number) const { ::kill(pid_, number); }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  // Bytes read past the last returned newline.
  std::string pending_;
  std::optional<int> exitStatus_;
};

// The port from the binary's announcement line, or 0 when the line lacks the expected prefix;
// callers treat 0 as no port found.
std::uint16_t listeningPort(const std::string& line) {
  const std::string prefix = "listening on 127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) return 0;
  return static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
}

TEST(PeerProgram, ServesLogsRequestsAndStopsOnSigterm) {
  // The 60 s lifetime keeps the program running past the test, which ends it with SIGTERM instead.
  PeerProgram program({"--port", "0", "--seed", "2", "--lifetime", "60", "--log", "--cert", certs().localhost.cert,
                       "--key", certs().localhost.key});
  ASSERT_TRUE(program.started());
  const auto first = program.readLine(10s);
  ASSERT_TRUE(first.has_value());
  const std::uint16_t port = listeningPort(*first);
  ASSERT_NE(port, 0) << *first;

  // The client must trust the test CA to accept the localhost certificate the program serves.
  trustCa(certs().caFile);
  auto [conn, error] = TlsConnection::open("localhost", port, 5s);
  ASSERT_EQ(error, std::nullopt);
  // Seed 2 holds two entries, so starting after index 1 with limit 1 answers entry 2.
  ASSERT_EQ(conn->write(frames::fetchRequest(1, 1, 1)), std::nullopt);
  const Bytes expected = frames::fetchResponse({.status = 500, .items = {"entry 2"}});
  EXPECT_EQ(readBytes(*conn, expected.size()), expected);
  // The log line shows the request's bytes in decimal, in brackets.
  EXPECT_EQ(program.readLine(5s), "request [1 6 1 0 1 0 1 0 4]");

  program.signal(SIGTERM);
  // SIGTERM ends it with exit status 0, not the 128 reported for a death by signal.
  EXPECT_EQ(program.waitExit(5s), 0);
}

TEST(PeerProgram, EndsByItselfAfterItsLifetime) {
  PeerProgram program(
      {"--port", "0", "--lifetime", "1", "--cert", certs().localhost.cert, "--key", certs().localhost.key});
  ASSERT_TRUE(program.started());
  const auto first = program.readLine(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(listeningPort(*first), 0) << *first;
  // A lifetime of 1 s ends it on its own with status 0, well inside the 10 s wait.
  EXPECT_EQ(program.waitExit(10s), 0);
}

TEST(PeerProgram, RefusesToListenBeyondLoopback) {
  PeerProgram program(
      {"--port", "0", "--host", "0.0.0.0", "--cert", certs().localhost.cert, "--key", certs().localhost.key});
  ASSERT_TRUE(program.started());
  // Asked to listen on a host other than loopback, it exits with status 1.
  EXPECT_EQ(program.waitExit(10s), 1);
}

}  // namespace
