#pragma once
// The local server's sockets: listening on loopback only, accepting until
// told to stop, and the half-close that lets a client read the last answer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace peer {

class Listener {
 public:
  // Binds and listens on `host` ("127.0.0.1", "::1", or "localhost" for both)
  // at `port`, 0 for an ephemeral one.
  static std::pair<std::unique_ptr<Listener>, MaybeError> open(const std::string& host, std::uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }

  // Hands every accepted socket (TCP_NODELAY set, close-on-exec) to
  // `accepted` until stop() is called; run it on a thread of its own.
  void run(const std::function<void(int fd)>& accepted);
  // Makes run() return; callable from any thread, before or during run().
  void stop();

 private:
  Listener() = default;
  std::vector<int> fds_;
  int wakeFd_ = -1;
  std::uint16_t port_ = 0;
};

// Half-closes and lets the client read what was sent: closing with unread
// requests in our socket would reset the connection and could destroy
// response bytes the client has not read yet. The descriptor itself stays
// open for the caller to close.
void halfCloseAndDrain(int fd, const std::atomic<bool>& stopping);

}  // namespace peer
