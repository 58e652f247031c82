#pragma once
// The TLS side of the local server: OpenSSL, blocking, one connection per
// thread.

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "peer/peer_server.h"
#include "platform/error.h"

namespace peer {

struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ServerContext = std::unique_ptr<SSL_CTX, ContextFree>;

// The reason of the oldest error on OpenSSL's queue; the queue is cleared.
std::string sslErrorText();

// A server context with the options' certificate and key, and TLS 1.1 at
// most when the options ask for it.
std::pair<ServerContext, MaybeError> makeServerContext(const Options& options);

// Reads until `n` bytes are there or the connection ends; returns how many
// arrived.
std::size_t readFull(SSL* ssl, std::uint8_t* out, std::size_t n);

// Writes every byte, adding each piece written to `written`; false once the
// connection is gone.
bool writeAll(SSL* ssl, const Bytes& bytes, std::atomic<std::size_t>& written);

}  // namespace peer
