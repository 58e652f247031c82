#pragma once
// The server the benchmarks measure against: TLS over loopback, blocking
// OpenSSL, one thread per connection, answering each FETCH from a tight loop
// with no lock, no record and no allocation per request, so that the client
// side is what the figures show. Nothing but 9-byte FETCH frames is expected.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "error.h"

namespace bench {

enum class Answer {
  oneItem,    // status 500 with one item, whatever index is asked for
  zeroItems,  // status 500 with no item
  store,      // the item at the index asked for ("entry N"), or the one empty item past the end
};

struct ServerOptions {
  std::string certFile;
  std::string keyFile;
  Answer answer = Answer::oneItem;
  std::uint32_t seed = 0;  // entries in the store, for Answer::store
};

class BenchServer {
 public:
  struct Impl;

  static std::pair<std::unique_ptr<BenchServer>, MaybeError> start(ServerOptions options);
  ~BenchServer();

  std::uint16_t port() const;
  // Answers written since start, all connections together.
  std::uint64_t answers() const;
  // Ends every open connection (the client sees the stream end); the server
  // keeps accepting new ones.
  void dropConnections();

 private:
  explicit BenchServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
