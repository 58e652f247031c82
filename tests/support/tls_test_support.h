#pragma once
// Shared by the connection and local-server tests: one set of certificates
// per test process, trusting a CA for the next open, and starting the local
// server. Frames come from peer/frames.h.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "connection/tls_connection.h"
#include "peer/peer_server.h"
#include "peer/test_certs.h"
#include "support/local_connection.h"

// Failed checks on a MaybeError print its text.
inline void PrintTo(const Error& error, std::ostream* os) { *os << '"' << error.text << '"'; }

namespace tlstest {

using namespace std::chrono_literals;
using peer::Bytes;

inline const testcerts::TestCerts& certs() {
  static const auto made = [] {
    auto [c, error] = testcerts::makeTestCerts();
    if (error) {
      ADD_FAILURE() << "cannot make the test certificates: " << error->text;
      std::abort();
    }
    return std::move(c);
  }();
  return *made;
}

// The server with the good "localhost" certificate unless the options name
// another one; nullptr (and a test failure) when it cannot start.
inline std::unique_ptr<peer::PeerServer> startPeer(peer::Options options = {}) {
  if (options.certFile.empty()) {
    options.certFile = certs().localhost.cert;
    options.keyFile = certs().localhost.key;
  }
  peer::ignoreBrokenPipes();  // for the whole test process
  auto [server, error] = peer::PeerServer::start(std::move(options));
  if (error) ADD_FAILURE() << "the local server did not start: " << error->text;
  return std::move(server);
}

// Opens to a server on this machine, trusting the test CA.
inline std::unique_ptr<TlsConnection> connectTo(const peer::PeerServer& server, const std::string& host = "localhost") {
  auto [conn, error] = openLocalConnection(server.port(), certs().caFile, 5s, host);
  if (error) ADD_FAILURE() << "open failed: " << error->text;
  return std::move(conn);
}

// The servers a client must refuse, with the error text the connection gives.
struct RefusedServer {
  const char* name;
  testcerts::CertFiles server;
  std::string trustedCa;
  bool maxTls11;
  std::string expectedError;

  peer::Options options() const {
    peer::Options o;
    o.certFile = server.cert;
    o.keyFile = server.key;
    o.maxTls11 = maxTls11;
    return o;
  }
};

inline std::vector<RefusedServer> refusedServers() {
  const auto& c = certs();
  return {
      {"untrusted CA", c.localhost, c.otherCaFile, false,
       "certificate verify failed: unable to get local issuer certificate"},
      {"self-signed", c.selfSigned, c.caFile, false, "certificate verify failed: self-signed certificate"},
      {"expired", c.expired, c.caFile, false, "certificate verify failed: certificate has expired"},
      {"not yet valid", c.notYetValid, c.caFile, false, "certificate verify failed: certificate is not yet valid"},
      {"issued for another host", c.otherHost, c.caFile, false, "certificate verify failed: hostname mismatch"},
      {"TLS 1.1 at most", c.localhost, c.caFile, true, "tlsv1 alert protocol version"},
  };
}

// Runs `task` on the connection's thread, where the receive task runs, and
// waits at most `limit` for its result: none when it had not finished.
template <typename T>
std::optional<T> onConnection(Connection& conn, asio::awaitable<T> task, std::chrono::milliseconds limit = 20s) {
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> result = done->get_future();
  conn.spawn([](asio::awaitable<T> inner, std::shared_ptr<std::promise<T>> promise) -> asio::awaitable<void> {
    promise->set_value(co_await std::move(inner));
  }(std::move(task), done));
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

struct ReadResult {
  MaybeError error;
  Bytes bytes;
};

// One read of exactly `n` bytes on the connection's thread, with a read
// deadline `timeout` from its start, or none.
inline asio::awaitable<ReadResult> readWithin(Connection& conn, std::size_t n,
                                              std::optional<Connection::Clock::duration> timeout) {
  ReadResult r{std::nullopt, Bytes(n)};
  if (timeout) {
    conn.setReadDeadline(Connection::Clock::now() + *timeout);
  } else {
    conn.clearReadDeadline();
  }
  r.error = co_await conn.readExact(r.bytes);
  co_return r;
}

inline ReadResult readOn(Connection& conn, std::size_t n, std::optional<Connection::Clock::duration> timeout = 10s) {
  std::optional<ReadResult> r = onConnection(conn, readWithin(conn, n, timeout));
  if (!r) return {makeError("the read did not finish"), {}};
  return std::move(*r);
}

// Reads exactly `n` bytes within a few seconds; an error shows as a test
// failure and an empty result.
inline Bytes readBytes(Connection& conn, std::size_t n) {
  ReadResult r = readOn(conn, n);
  if (r.error) {
    ADD_FAILURE() << "readExact(" << n << ") failed: " << r.error->text;
    return {};
  }
  return std::move(r.bytes);
}

}  // namespace tlstest
