#pragma once
// Opening the client's connection to a server on this machine, for the tests
// and the benchmarks alike (no test framework here).

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "connection/tls_connection.h"

// Trusts `caFile` for every later open by setting SSL_CERT_FILE, for the
// whole process: OpenSSL reads it when the connection loads its default trust
// store, that is at every open.
inline void trustCa(const std::string& caFile) { ::setenv("SSL_CERT_FILE", caFile.c_str(), 1); }

// Opens the connection to `host` (this machine) on `port`, trusting `caFile`.
inline std::pair<std::unique_ptr<TlsConnection>, MaybeError> openLocalConnection(
    std::uint16_t port, const std::string& caFile, std::chrono::milliseconds limit,
    const std::string& host = "localhost") {
  trustCa(caFile);
  return TlsConnection::open(host, port, limit);
}
