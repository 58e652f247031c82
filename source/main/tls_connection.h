#pragma once
// The TLS connection to the server. Asio and OpenSSL stay inside the .cpp: one
// I/O thread owns the stream and reads continuously into a bounded inbound
// buffer; public calls only post to it or wait on that buffer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "main/connection.h"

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

  MaybeError write(std::span<const std::uint8_t> bytes, std::size_t queueBound = 0,
                   WriteFailed failedLater = {}) override;
  MaybeError readExact(std::span<std::uint8_t> out) override;
  std::uint64_t bytesReceived() override;
  std::uint64_t bytesConsumed() override;
  void setReadDeadline(Clock::time_point deadline) override;
  void clearReadDeadline() override;
  void close() override;

 private:
  explicit TlsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
