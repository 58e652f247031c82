// The TLS connection against the local server over real TLS on loopback:
// opening and its refusals, exact reads with deadlines and stream ends,
// close() from another thread, concurrent writers, and a flood of inbound
// bytes through the bounded buffer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/tls_test_support.h"
#include "support/wait_for.h"

namespace {

using namespace tlstest;
using Clock = Connection::Clock;

TEST(TlsConnectionOpen, WritesAFrameAndReadsItsAnswerExactly) {
  peer::Options options;
  options.seed = 2;
  auto server = startPeer(options);
  ASSERT_NE(server, nullptr);
  auto conn = connectTo(*server);
  ASSERT_NE(conn, nullptr);

  ASSERT_EQ(conn->write(frames::fetchRequest(1, 0, 1)), std::nullopt);
  // Header, frame length, then the body: the reads the client makes.
  Bytes answer = readBytes(*conn, 2);
  const Bytes length = readBytes(*conn, 2);
  ASSERT_EQ(length.size(), 2u);
  answer.insert(answer.end(), length.begin(), length.end());
  const Bytes body = readBytes(*conn, static_cast<std::size_t>(length[0] | (length[1] << 8)) - 4);
  answer.insert(answer.end(), body.begin(), body.end());
  EXPECT_EQ(answer, frames::fetchResponse({.status = 500, .items = {"entry 1"}}));

  ASSERT_EQ(conn->write(frames::sendRequest(1, "alice: hi")), std::nullopt);
  EXPECT_EQ(readBytes(*conn, 5), frames::sendResponse(500));
  ASSERT_EQ(conn->write(frames::fetchRequest(1, 2, 1)), std::nullopt);
  const Bytes expected = frames::fetchResponse({.status = 500, .items = {"alice: hi"}});
  EXPECT_EQ(readBytes(*conn, expected.size()), expected);

  EXPECT_EQ(server->requests(), (std::vector<Bytes>{frames::fetchRequest(1, 0, 1), frames::sendRequest(1, "alice: hi"),
                                                    frames::fetchRequest(1, 2, 1)}));
  EXPECT_EQ(server->framingError(), std::nullopt);
}

// The name (or address) the client dials must be in the certificate: the test
// certificate names localhost, 127.0.0.1 and ::1. An address is verified as an
// address and is not sent as a server name (SNI carries host names only).
TEST(TlsConnectionOpen, ReachesTheServerByNameAndByAddress) {
  struct Row {
    const char* serverHost;
    const char* clientHost;
  };
  for (const Row& row : {Row{"localhost", "localhost"}, Row{"127.0.0.1", "127.0.0.1"}, Row{"::1", "::1"}}) {
    SCOPED_TRACE(std::string(row.clientHost) + " to a server on " + row.serverHost);
    peer::Options options;
    options.host = row.serverHost;
    options.certFile = certs().localhost.cert;
    options.keyFile = certs().localhost.key;
    peer::ignoreBrokenPipes();
    auto [server, startError] = peer::PeerServer::start(options);
    if (startError && std::string(row.serverHost) == "::1") {
      std::cout << "no IPv6 loopback here, row skipped: " << startError->text << "\n";
      continue;
    }
    ASSERT_EQ(startError, std::nullopt);
    auto conn = connectTo(*server, row.clientHost);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(conn->write(frames::fetchRequest(1, 0, 1)), std::nullopt);
    const Bytes expected = frames::fetchResponse({.status = 500, .items = {""}});
    EXPECT_EQ(readBytes(*conn, expected.size()), expected);
  }
}

// Every server the client must not trust ends the open with its reason, after
// TCP reached it and before any request.
TEST(TlsConnectionOpen, RefusesEveryServerItCannotTrust) {
  for (const RefusedServer& row : refusedServers()) {
    SCOPED_TRACE(row.name);
    auto server = startPeer(row.options());
    ASSERT_NE(server, nullptr);

    trustCa(row.trustedCa);
    auto [conn, error] = TlsConnection::open("localhost", server->port(), 5s);
    EXPECT_EQ(conn, nullptr);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text, row.expectedError);

    EXPECT_TRUE(waitFor([&] { return server->connectionCount() == 1; }, 2s));
    EXPECT_EQ(server->handshakeCount(), 0u);
    EXPECT_TRUE(server->requests().empty());
  }
}

TEST(TlsConnectionOpen, ReportsARefusedConnection) {
  // A port that is bound but not listening refuses every connection, and no
  // other process can take it while the test holds it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), length), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);

  trustCa(certs().caFile);
  auto [conn, error] = TlsConnection::open("127.0.0.1", ntohs(addr.sin_port), 5s);
  ::close(fd);
  EXPECT_EQ(conn, nullptr);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text, "Connection refused");
}

TEST(TlsConnectionOpen, GivesUpOnAServerThatNeverHandshakes) {
  peer::Options options;
  options.fault = peer::Fault::noHandshake;
  auto server = startPeer(options);
  ASSERT_NE(server, nullptr);
  trustCa(certs().caFile);

  const auto started = Clock::now();
  auto [conn, error] = TlsConnection::open("localhost", server->port(), 500ms);
  const auto took = Clock::now() - started;

  EXPECT_EQ(conn, nullptr);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text, "timed out after 500 ms");
  // Not before its time; the upper bound only catches a time-out that never
  // fires, with seconds to spare for a loaded machine.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(server->connectionCount(), 1u);
}

// A read that times out must not lose the bytes that came before the time-out
// nor those that come after it.
TEST(TlsConnectionRead, TimedOutReadLeavesItsBytesForTheNextRead) {
  const Bytes answer = frames::fetchResponse({.status = 500, .items = {"late entry"}});
  std::atomic<bool> firstPartWritten{false};
  std::atomic<bool> release{false};
  peer::Options options;
  options.script = [&](const Bytes&, peer::Reply& reply) {
    reply.write(Bytes(answer.begin(), answer.begin() + 3));
    firstPartWritten = true;
    for (int i = 0; i < 1000 && !release; ++i) {
      if (!reply.pause(5ms)) return;
    }
    reply.write(Bytes(answer.begin() + 3, answer.end()));
  };
  auto server = startPeer(options);
  ASSERT_NE(server, nullptr);
  auto conn = connectTo(*server);
  ASSERT_NE(conn, nullptr);

  ASSERT_EQ(conn->write(frames::fetchRequest(1, 0, 1)), std::nullopt);
  ASSERT_TRUE(waitFor([&] { return firstPartWritten.load(); }));
  const auto started = Clock::now();
  const auto error = readOn(*conn, answer.size(), 200ms).error;
  const auto took = Clock::now() - started;
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text, "read timed out");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 3s);

  release = true;
  EXPECT_EQ(readBytes(*conn, answer.size()), answer);
}

TEST(TlsConnectionRead, ReportsTheEndOfTheStream) {
  struct Row {
    const char* name;
    bool abrupt;  // the server drops TCP without a TLS close_notify
    std::size_t sentBeforeEnd;
    std::string expected;
  };
  const Row rows[] = {
      {"clean close before any byte", false, 0, "connection closed by the server"},
      {"clean close part way", false, 3, "connection closed part way through a read (3 of 11 bytes)"},
      {"abrupt close before any byte", true, 0, "connection closed by the server"},
      {"abrupt close part way", true, 3, "connection closed part way through a read (3 of 11 bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes answer =
        frames::fetchResponse({.status = 500, .items = {"x"}});  // 14 bytes, more than the 11 asked for
    peer::Options options;
    if (row.abrupt) {
      options.fault = peer::Fault::closePartWay;
      options.partialBytes = row.sentBeforeEnd;
    } else {
      options.script = [&](const Bytes&, peer::Reply& reply) {
        reply.write(Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(row.sentBeforeEnd)));
        reply.closeConnection();
      };
    }
    auto server = startPeer(options);
    ASSERT_NE(server, nullptr);
    auto conn = connectTo(*server);
    ASSERT_NE(conn, nullptr);

    ASSERT_EQ(conn->write(frames::fetchRequest(1, 0, 1)), std::nullopt);
    auto error = readOn(*conn, 11, 5s).error;
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text, row.expected);
    // The stream stays ended: the bytes of the cut frame went with the failed read.
    error = readOn(*conn, 1, 5s).error;
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text, "connection closed by the server");
  }
}

TEST(TlsConnectionClose, WakesABlockedReadAndFailsEverythingAfter) {
  peer::Options options;
  options.fault = peer::Fault::neverAnswer;
  auto server = startPeer(options);
  ASSERT_NE(server, nullptr);
  auto conn = connectTo(*server);
  ASSERT_NE(conn, nullptr);

  // No deadline: only close() can end it.
  auto blocked = std::async(std::launch::async, [&] { return readOn(*conn, 2, std::nullopt).error; });
  // The read is waiting on the connection's thread; close() from this one must wake it.
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  conn->close();
  ASSERT_EQ(blocked.wait_for(2s), std::future_status::ready);
  const auto readError = blocked.get();
  ASSERT_TRUE(readError.has_value());
  EXPECT_EQ(readError->text, "connection closed");

  const auto started = Clock::now();
  const auto writeError = conn->write(frames::fetchRequest(1, 0, 1));
  const auto laterReadError = readOn(*conn, 1).error;
  // At once, not after a deadline: readOn waits up to 10 s, so 5 s tells the
  // two apart on any machine, a loaded one under a sanitizer included.
  EXPECT_LT(Clock::now() - started, 5s);
  ASSERT_TRUE(writeError.has_value());
  EXPECT_EQ(writeError->text, "connection closed");
  ASSERT_TRUE(laterReadError.has_value());
  EXPECT_EQ(laterReadError->text, "connection closed");
  conn->close();  // a second close changes nothing

  // The server sees the connection end and never got the late frame.
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(server->framingError(), std::nullopt);
}

// The poller and the message page write at the same time while the receive
// task reads: every frame must reach the server whole and in its writer's order.
TEST(TlsConnectionWrite, ConcurrentWritersNeverInterleaveFrames) {
  auto server = startPeer();
  ASSERT_NE(server, nullptr);
  auto conn = connectTo(*server);
  ASSERT_NE(conn, nullptr);

  constexpr int kPerWriter = 200;
  auto sendData = [](int i) {
    // Some frames span several TLS records (16 KiB each).
    return "writer-b " + std::to_string(i) + " " + std::string(static_cast<std::size_t>((i * 977) % 40000), 'b');
  };
  std::atomic<int> failedWrites{0};
  std::thread fetches([&] {
    for (int i = 0; i < kPerWriter; ++i) {
      if (conn->write(frames::fetchRequest(1, static_cast<std::uint16_t>(1000 + i), 1))) ++failedWrites;
    }
  });
  std::thread sends([&] {
    for (int i = 0; i < kPerWriter; ++i) {
      if (conn->write(frames::sendRequest(1, sendData(i)))) ++failedWrites;
    }
  });
  // The answers pile up meanwhile; drain them as the receive task would, on
  // the connection's thread.
  auto drain = [](Connection& c, int answers) -> asio::awaitable<int> {
    c.setReadDeadline(Clock::now() + 20s);
    int read = 0;
    for (; read < answers; ++read) {
      Bytes header(2);
      if (co_await c.readExact(header)) break;
      Bytes rest(3);
      if (header[1] == 6) {
        Bytes length(2);
        if (co_await c.readExact(length)) break;
        rest.resize(static_cast<std::size_t>(length[0] | (length[1] << 8)) - 4);
      }
      if (co_await c.readExact(rest)) break;
    }
    co_return read;
  };
  auto answersRead = std::async(std::launch::async, [&] { return onConnection(*conn, drain(*conn, 2 * kPerWriter)); });
  fetches.join();
  sends.join();
  EXPECT_EQ(failedWrites.load(), 0);
  EXPECT_EQ(answersRead.get(), 2 * kPerWriter);

  ASSERT_TRUE(waitFor([&] { return server->requests().size() >= 2u * kPerWriter || server->framingError(); }, 10s));
  EXPECT_EQ(server->framingError(), std::nullopt);
  std::vector<Bytes> fetchFrames;
  std::vector<Bytes> sendFrames;
  for (const Bytes& frame : server->requests()) (frame[1] == 6 ? fetchFrames : sendFrames).push_back(frame);
  ASSERT_EQ(fetchFrames.size(), static_cast<std::size_t>(kPerWriter));
  ASSERT_EQ(sendFrames.size(), static_cast<std::size_t>(kPerWriter));
  for (int i = 0; i < kPerWriter; ++i) {
    EXPECT_EQ(fetchFrames[static_cast<std::size_t>(i)],
              frames::fetchRequest(1, static_cast<std::uint16_t>(1000 + i), 1))
        << i;
    EXPECT_EQ(sendFrames[static_cast<std::size_t>(i)], frames::sendRequest(1, sendData(i))) << i;
  }
}

std::uint8_t floodByte(std::size_t at) { return static_cast<std::uint8_t>(at * 31 + (at >> 16)); }

// A server that sends far more than the inbound buffer holds: the client stops
// taking bytes until they are read (the server's writes stall), and every byte
// comes through, in order.
TEST(TlsConnectionRead, LargeInboundVolumePassesThroughTheBoundedBuffer) {
  constexpr std::size_t kTotal = std::size_t{24} << 20;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  peer::Options options;
  options.script = [&](const Bytes&, peer::Reply& reply) {
    Bytes piece(kPiece);
    for (std::size_t sent = 0; sent < kTotal; sent += kPiece) {
      for (std::size_t i = 0; i < kPiece; ++i) piece[i] = floodByte(sent + i);
      if (!reply.write(piece)) return;
    }
  };
  auto server = startPeer(options);
  ASSERT_NE(server, nullptr);
  auto conn = connectTo(*server);
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(conn->write(frames::fetchRequest(1, 0, 1)), std::nullopt);

  // Nothing is read yet: the server must come to a stop well short of the end.
  std::size_t last = 0;
  auto stableSince = Clock::now();
  const bool stalled = waitFor(
      [&] {
        const std::size_t now = server->bytesWritten();
        if (now != last || now == 0) {
          last = now;
          stableSince = Clock::now();
          return false;
        }
        return Clock::now() - stableSince >= 300ms;
      },
      20s);
  ASSERT_TRUE(stalled) << "the server kept writing: " << server->bytesWritten();
  EXPECT_LT(server->bytesWritten(), kTotal / 2);

  // Read in sizes that cut across the TLS records and the buffer's cap; the
  // first fault, or none.
  auto readAll = [](Connection& c) -> asio::awaitable<std::string> {
    const std::size_t sizes[] = {1, 7, 4096, 65535, 100000, 3, 1 << 20};
    Bytes chunk;
    std::size_t at = 0;
    std::size_t turn = 0;
    c.setReadDeadline(Clock::now() + 60s);
    while (at < kTotal) {
      chunk.resize(std::min(sizes[turn++ % std::size(sizes)], kTotal - at));
      if (const auto error = co_await c.readExact(chunk))
        co_return "at byte " + std::to_string(at) + ": " + error->text;
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        if (chunk[i] != floodByte(at + i)) co_return "byte " + std::to_string(at + i) + " differs";
      }
      at += chunk.size();
    }
    co_return "";
  };
  EXPECT_EQ(onConnection(*conn, readAll(*conn), 90s), "");
  EXPECT_EQ(server->bytesWritten(), kTotal);
}

}  // namespace
