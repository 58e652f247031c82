/*
 * Wraps the blocking OpenSSL calls that each connection thread makes: a server context built from
 * the options' PEM files, reads that loop until a byte count is met, and writes cut into 64 KiB
 * pieces that add to a shared byte counter.
 */
#include "peer/tls_io.h"

#include <openssl/err.h>

#include <algorithm>

namespace peer {

namespace {

constexpr std::size_t kWriteChunk = 64 * 1024;

}  // namespace

std::string sslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // An empty queue still yields text, so an error message never ends in a bare colon.
  if (code == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "TLS error " + std::to_string(ERR_GET_REASON(code));
}

std::pair<ServerContext, MaybeError> makeServerContext(const Options& options) {
  ServerContext ctx(SSL_CTX_new(TLS_server_method()));
  if (ctx == nullptr) return {nullptr, makeError("cannot create the TLS context: " + sslErrorText())};
  if (options.maxTls11) {
    // OpenSSL 3 serves TLS 1.1 only at security level 0; the floor is set
    // too, so that no system-wide minimum leaves no version at all.
    SSL_CTX_set_security_level(ctx.get(), 0);
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_1_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0") != 1) {
      return {nullptr, makeError("cannot limit the server to TLS 1.1: " + sslErrorText())};
    }
  }
  // The chain file holds the leaf first and then any intermediates, and all of them are sent in
  // the handshake.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), options.certFile.c_str()) != 1) {
    return {nullptr, makeError("cannot load the certificate " + options.certFile + ": " + sslErrorText())};
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return {nullptr, makeError("cannot load the key " + options.keyFile + ": " + sslErrorText())};
  }
  // Catches a certificate and key from different pairs at start instead of at the first handshake.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return {nullptr, makeError("the key does not match the certificate")};
  return {std::move(ctx), std::nullopt};
}

std::size_t readFull(SSL* ssl, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const int r = SSL_read(ssl, out + got, static_cast<int>(n - got));
    // A close, a reset or any TLS error ends the loop; the caller sees only the short count.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

bool writeAll(SSL* ssl, const Bytes& bytes, std::atomic<std::size_t>& written) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t n = std::min(kWriteChunk, bytes.size() - done);
    if (SSL_write(ssl, bytes.data() + done, static_cast<int>(n)) <= 0) return false;
    done += n;
    // Counted per piece, so a connection that fails part way still counts the pieces it wrote
    // before.
    written += n;
  }
  return true;
}

}  // namespace peer
