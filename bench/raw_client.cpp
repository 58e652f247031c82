/*
 * Opens one blocking TLS 1.2+ connection to the loopback server and then repeats a single
 * request/answer exchange on it. open builds the Impl in order (context, CA, socket, connect,
 * handshake) and hands it to RawClient only once every step has succeeded; any failure drops the
 * partly built Impl, whose destructor frees what exists. roundTrip writes a fixed request and
 * reads exactly one answer into Impl's buffer, and runFor calls roundTrip in a loop.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace bench {

namespace {
// The largest length a 16-bit length field can give, so any single answer fits the buffer.
constexpr std::size_t kMaxAnswer = 65535;
}

struct RawClient::Impl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  std::array<std::uint8_t, kMaxAnswer> answer{};

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // The SSL object is freed before its socket is closed, and the context last.
  ~Impl() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  // Reads until `n` bytes are in `answer` (from `have` on); false when the
  // stream ends first.
  bool readTo(std::size_t& have, std::size_t n) {
    while (have < n) {
      // The read may return more than `n` bytes if the server sends a further answer right away;
      // roundTrip treats that as an error.
      const int r = SSL_read(ssl, answer.data() + have, static_cast<int>(answer.size() - have));
      if (r <= 0) return false;
      have += static_cast<std::size_t>(r);
    }
    return true;
  }
};

RawClient::RawClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawClient::~RawClient() = default;

std::pair<std::unique_ptr<RawClient>, MaybeError> RawClient::open(std::uint16_t port, const std::string& caFile) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (impl->ctx == nullptr) return {nullptr, makeError("cannot create the TLS context")};
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(impl->ctx, caFile.c_str(), nullptr) != 1) {
    return {nullptr, makeError("cannot load the CA " + caFile)};
  }
  impl->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) return {nullptr, makeError(std::string("socket: ") + std::strerror(errno))};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(impl->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return {nullptr, makeError(std::string("connect: ") + std::strerror(errno))};
  }
  const int on = 1;
  ::setsockopt(impl->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  impl->ssl = SSL_new(impl->ctx);
  SSL_set_fd(impl->ssl, impl->fd);
  // SNI and certificate name check both use "localhost", which the test certificate must name.
  SSL_set_tlsext_host_name(impl->ssl, "localhost");
  SSL_set1_host(impl->ssl, "localhost");
  if (SSL_connect(impl->ssl) != 1) {
    // Empties OpenSSL's per-thread error queue so that no later call sees this failure.
    ERR_clear_error();
    return {nullptr, makeError("TLS handshake failed")};
  }
  return {std::unique_ptr<RawClient>(new RawClient(std::move(impl))), std::nullopt};
}

MaybeError RawClient::roundTrip(std::uint16_t after) {
  Impl& c = *impl_;
  // Written here on the stack rather than with the tests' frame builders: the
  // reference makes no allocation per round trip, so it stays the fastest
  // client this machine allows.
  const std::uint8_t request[9] = {
      1, 6, 1, 0, static_cast<std::uint8_t>(after & 0xff), static_cast<std::uint8_t>(after >> 8), 1, 0, 4};
  if (SSL_write(c.ssl, request, sizeof request) != static_cast<int>(sizeof request)) {
    return makeError("write failed");
  }
  std::size_t have = 0;
  if (!c.readTo(have, 4)) return makeError("stream ended");
  // The answer's total length, low byte first, counting its 4-byte header: bytes 0x10 0x00 give
  // 16, so 12 more bytes are read.
  const std::size_t length = static_cast<std::size_t>(c.answer[2] | (c.answer[3] << 8));
  if (length < 4 || !c.readTo(have, length)) return makeError("stream ended inside an answer");
  if (have != length) return makeError("more than one answer arrived");
  return std::nullopt;
}

std::uint64_t RawClient::runFor(std::chrono::nanoseconds duration) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + duration;
  std::uint64_t count = 0;
  // The clock is read every 64 round trips: at 40 µs each that overshoots by
  // a few milliseconds at most.
  while (true) {
    for (int i = 0; i < 64; ++i) {
      // `count` wraps at 65536 when cast; a failed trip ends the run, returning only the trips
      // that succeeded.
      if (roundTrip(static_cast<std::uint16_t>(count))) return count;
      ++count;
    }
    if (Clock::now() >= end) return count;
  }
}

}  // namespace bench
