#pragma once
// The TLS connection to the server. Asio's I/O objects and OpenSSL stay inside
// the .cpp: one I/O thread owns the stream, reads continuously into a bounded
// inbound buffer and runs the tasks spawned on it; write() and close() only
// post to it from other threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "connection/connection.h"

class TlsConnection final : public Connection {
 public:
  struct Impl;

  ~TlsConnection() override;

  // Resolves `host`, connects over TCP and completes the handshake, all within
  // `timeout`. TLS 1.2 or newer, `host` as server name, the server's chain
  // verified against the system's trusted roots (SSL_CERT_FILE is honoured) and
  // for `host`; no client certificate.
  static std::pair<std::unique_ptr<TlsConnection>, MaybeError> open(const std::string& host, std::uint16_t port,
                                                                    std::chrono::milliseconds timeout);

  MaybeError write(std::span<const std::uint8_t> bytes, WriteHooks hooks = {}, std::size_t queueBound = 0) override;
  void close() override;
  void spawn(asio::awaitable<void> task) override;
  asio::any_io_executor executor() override;
  asio::awaitable<MaybeError> readExact(std::span<std::uint8_t> out) override;
  std::uint64_t bytesConsumed() const override;
  void setReadDeadline(Clock::time_point deadline) override;
  void clearReadDeadline() override;

 private:
  explicit TlsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
