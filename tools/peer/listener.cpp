/*
 * Opens TCP listening sockets on loopback for one or both address families, waits on all of them
 * with poll, and hands each accepted socket to a callback until an eventfd is written. open()
 * turns the host name into families, binds each through listenOn so that all share one port, then
 * creates the eventfd. run() must follow a successful open(); stop() may come from another thread
 * at any time. halfCloseAndDrain stands apart: it ends writing on a served connection while still
 * reading from it.
 */
#include "peer/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "peer/loopback.h"

namespace peer {

namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Binds one family's loopback address and reports the port actually bound, which differs from
// `port` only when `port` is 0. On a socket, bind or listen failure the socket is closed and fdOut
// and portOut are left untouched.
MaybeError listenOn(int family, std::uint16_t port, int& fdOut, std::uint16_t& portOut) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return makeError(errnoText("socket"));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  const LoopbackAddress addr = loopbackAddress(family, port);
  if (::bind(fd, addr.get(), addr.length) != 0 || ::listen(fd, 64) != 0) {
    auto error = makeError(errnoText(family == AF_INET ? "bind 127.0.0.1" : "bind ::1"));
    ::close(fd);
    return error;
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  portOut = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  fdOut = fd;
  return std::nullopt;
}

}  // namespace

std::pair<std::unique_ptr<Listener>, MaybeError> Listener::open(const std::string& host, std::uint16_t port) {
  std::vector<int> families;
  if (host == "127.0.0.1") {
    families = {AF_INET};
  } else if (host == "::1") {
    families = {AF_INET6};
  } else if (host == "localhost") {
    families = {AF_INET, AF_INET6};
  } else {
    return {nullptr, makeError("the server listens on loopback only (127.0.0.1, ::1 or localhost), not " + host)};
  }
  std::unique_ptr<Listener> listener(new Listener);
  // With two families and an ephemeral port, the second must get the port
  // the first was given; another process may hold it on ::1, so try again.
  constexpr int kAttempts = 20;
  MaybeError last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::vector<int> fds;
    // `bound` starts as the requested port and is overwritten by each successful listenOn, so the
    // second family asks for the first family's port; e.g. port 0, IPv4 is given 40123, then ::1
    // is asked for 40123.
    std::uint16_t bound = port;
    last.reset();
    for (int family : families) {
      int fd = -1;
      last = listenOn(family, bound, fd, bound);
      if (last) break;
      fds.push_back(fd);
    }
    if (!last) {
      listener->fds_ = std::move(fds);
      listener->port_ = bound;
      break;
    }
    for (int fd : fds) ::close(fd);
    // A fixed port is tried once; retrying only helps when a fresh ephemeral port can be drawn.
    if (port != 0) break;
  }
  // After the last failed attempt its error is returned, and the listener, whose fds_ is still
  // empty, is destroyed.
  if (last) return {nullptr, std::move(last)};
  listener->wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (listener->wakeFd_ < 0) return {nullptr, makeError(errnoText("eventfd"))};
  return {std::move(listener), std::nullopt};
}

Listener::~Listener() {
  for (int fd : fds_) ::close(fd);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Listener::stop() {
  // Never read, so the eventfd stays readable and run() returns at its next
  // poll however late it gets there.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
}

void Listener::run(const std::function<void(int fd)>& accepted) {
  std::vector<pollfd> polled;
  for (int fd : fds_) polled.push_back(pollfd{fd, POLLIN, 0});
  polled.push_back(pollfd{wakeFd_, POLLIN, 0});
  for (;;) {
    for (auto& p : polled) p.revents = 0;
    // A timeout of -1 waits with no limit. Any poll failure other than an interrupting signal ends
    // run() just as stop() would.
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake descriptor is last in the list; any event on it ends run() before the accepts
    // pending in this round are taken.
    if (polled.back().revents != 0) return;
    for (std::size_t i = 0; i + 1 < polled.size(); ++i) {
      if ((polled[i].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(polled[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is skipped and polling goes on.
      if (fd < 0) continue;
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      accepted(fd);
    }
  }
}

void halfCloseAndDrain(int fd, const std::atomic<bool>& stopping) {
  ::shutdown(fd, SHUT_WR);
  std::uint8_t sink[4096];
  // At most 100 polls of 20 ms each, about two seconds, and fewer once `stopping` is set; a read
  // of 0 (client closed) or a read error ends it at once.
  for (int i = 0; i < 100 && !stopping; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    if (::read(fd, sink, sizeof sink) <= 0) break;
  }
}

}  // namespace peer
