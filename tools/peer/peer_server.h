#pragma once
// A local server of the chat protocol, for the tests, the benchmarks and the
// README's run command. Real TLS (OpenSSL, blocking, one thread per
// connection), loopback only, an in-memory message store, a record of every
// request it received, and fault modes that make it answer the way a broken
// or hostile server would.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peer/frames.h"
#include "peer/read_gate.h"
#include "platform/error.h"

namespace peer {

using Bytes = frames::Bytes;

enum class Fault {
  none,
  neverAnswer,     // requests are read and recorded, none is answered
  closePartWay,    // the first `partialBytes` bytes of the first answer, then the connection is closed
  malformedFetch,  // FETCH answers whose final byte is ETX instead of EOT
  unknownType,     // every FETCH answer comes after a 2-byte header of response type 7
  noHandshake,     // TCP is accepted, the TLS handshake never starts
};

// Lets a test answer a request with any bytes it likes, on the connection's
// own thread.
class Reply {
 public:
  virtual ~Reply() = default;
  // Writes the bytes in one piece; false once the connection is gone.
  virtual bool write(const Bytes& bytes) = 0;
  // Waits; returns early (false) when the server is stopping.
  virtual bool pause(std::chrono::milliseconds duration) = 0;
  // Holds this connection's reading on `gate` for at most `atMost`: true while
  // the gate stays shut, false once it is released or the server is stopping.
  // A script keeps a stalled connection alive between two holds.
  virtual bool hold(ReadGate& gate, std::chrono::milliseconds atMost) = 0;
  // Ends the connection after this request.
  virtual void closeConnection() = 0;
  // Ends the connection at once with a TCP reset, as a server whose process
  // dies or whose host drops the connection does: no TLS close_notify, no FIN.
  virtual void resetConnection() = 0;
};

// Called for every well-formed request in place of the store's answer. SEND
// data is stored and every request recorded either way.
using Script = std::function<void(const Bytes& request, Reply& reply)>;

struct Options {
  // "127.0.0.1", "::1", or "localhost" for both. Nothing but loopback.
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port, see PeerServer::port()
  std::string certFile;    // PEM: the server's certificate, then any chain
  std::string keyFile;     // PEM: its private key

  int seed = 0;                         // entries put into data id 1 at start
  std::string seedPattern = "entry %";  // '%' stands for the entry's 1-based index

  Fault fault = Fault::none;
  std::size_t partialBytes = 3;              // for Fault::closePartWay
  std::optional<std::uint16_t> fetchStatus;  // every FETCH answer carries this status
  bool fetchStatusWithItems = true;          // with it: the store's items, or none at all
  std::chrono::milliseconds answerDelay{0};  // before every answer
  bool maxTls11 = false;                     // offer TLS 1.1 at most (security level 0)
  // Keep every request for requests(); a benchmark that measures the heap of
  // its own process turns this off (the counts are kept either way).
  bool keepRequests = true;
  Script script;
};

// Writing to a client that has gone raises SIGPIPE, whose default ends the
// process. The server needs it ignored, and that changes the whole process, so
// a program that runs a server says so by calling this once, before start().
void ignoreBrokenPipes();

class PeerServer {
 public:
  struct Impl;

  // Binds, listens and starts accepting; the server runs until destroyed.
  // Refuses to start unless the process ignores SIGPIPE (ignoreBrokenPipes).
  static std::pair<std::unique_ptr<PeerServer>, MaybeError> start(Options options);
  ~PeerServer();

  std::uint16_t port() const;

  // Every well-formed request frame, whole, in the order received (all
  // connections together); empty when Options::keepRequests is off.
  std::vector<Bytes> requests() const;
  std::size_t fetchCount() const;
  std::size_t sendCount() const;
  // The first framing fault seen in what a client sent (a frame that breaks
  // the request layout, or bytes of two frames mixed), or none.
  std::optional<std::string> framingError() const;

  std::size_t connectionCount() const;  // TCP connections accepted
  std::size_t handshakeCount() const;   // TLS handshakes completed
  std::size_t bytesWritten() const;     // response bytes written, all connections
  std::vector<std::string> entries(std::uint16_t dataId = 1) const;

 private:
  explicit PeerServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "[1 6 1 0 0 0 1 0 4]"
std::string renderBytes(const Bytes& bytes);

}  // namespace peer
