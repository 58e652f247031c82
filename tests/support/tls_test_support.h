#pragma once
// Shared by the connection and local-server tests: one set of certificates
// per test process, trusting a CA for the next open, and starting the local
// server. Frames come from peer/frames.h.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "main/tls_connection.h"
#include "peer/peer_server.h"
#include "peer/test_certs.h"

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

// Trusts `caFile` for every later open by setting SSL_CERT_FILE, for the
// whole test process: OpenSSL reads it when the connection loads its default
// trust store, that is at every open.
inline void trust(const std::string& caFile) { ::setenv("SSL_CERT_FILE", caFile.c_str(), 1); }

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
  trust(certs().caFile);
  auto [conn, error] = TlsConnection::open(host, server.port(), 5s);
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

// Reads exactly `n` bytes within a few seconds; an error shows as a test
// failure and an empty result.
inline Bytes readBytes(Connection& conn, std::size_t n) {
  Bytes out(n);
  conn.setReadDeadline(Connection::Clock::now() + 10s);
  const auto error = conn.readExact(out);
  conn.clearReadDeadline();
  if (error) {
    ADD_FAILURE() << "readExact(" << n << ") failed: " << error->text;
    return {};
  }
  return out;
}

}  // namespace tlstest
