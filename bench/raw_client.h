#pragma once
// The baseline the client core is measured against: the least a TLS client
// can do per FETCH round trip. Blocking OpenSSL on one thread, no I/O thread,
// no hand-over, no log: write the 9-byte request, read the whole answer, again.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/error.h"

namespace bench {

class RawClient {
 public:
  struct Impl;

  // Connects to 127.0.0.1:port and completes the handshake, verifying the
  // server against the CA in caFile as the client core does.
  static std::pair<std::unique_ptr<RawClient>, MaybeError> open(std::uint16_t port, const std::string& caFile);
  ~RawClient();

  // One FETCH of data id 1 after `after`, limit 1, and its whole answer.
  MaybeError roundTrip(std::uint16_t after);

  // Round trips one after another until `duration` has passed; how many.
  std::uint64_t runFor(std::chrono::nanoseconds duration);

 private:
  explicit RawClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
