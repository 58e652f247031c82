/*
 * Runs a TLS server on a kernel-chosen loopback port that answers each 9-byte FETCH request with a
 * prebuilt or rewritten answer frame. start first calls Impl::setUp, which sets up the context,
 * the listening socket and the wake descriptor. It then runs acceptLoop on its own thread, which
 * starts one serve thread per accepted connection and records it in conns under connsMutex. Each
 * serve thread reads fixed-size requests and writes answers until the stream ends or a write
 * fails, counting answers in a shared atomic. ~Impl wakes the accept thread, shuts down every
 * connection so blocked reads return, then joins and closes them.
 */
#include "bench_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

namespace {

// Every request is read as exactly this many bytes; a shorter stream ends the connection.
constexpr std::size_t kFetchRequestLength = 9;
constexpr std::uint8_t kStx = 2;
constexpr std::uint8_t kEtx = 3;
constexpr std::uint8_t kEot = 4;
constexpr std::uint16_t kValidOk = 500;
constexpr std::string_view kOneItemText = "alice: the one entry the poller keeps getting";

// Writes v low byte first, e.g. 500 becomes 0xf4 then 0x01.
void putLe16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xff));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A status-500 FETCH answer of data id 1; `item` null gives the frame without
// items.
void fetchAnswer(std::vector<std::uint8_t>& out, const std::string_view* item) {
  out.clear();
  // The length field counts the whole frame: 12 bytes without items (10 header bytes, STX, EOT);
  // with an item, 10 header bytes plus STX, the item, ETX and EOT, e.g. 20 for the 7 characters of
  // "entry 7".
  const std::size_t length = item == nullptr ? 12 : 11 + item->size() + 2;
  out.push_back(0);
  out.push_back(6);
  putLe16(out, static_cast<std::uint16_t>(length));
  putLe16(out, kValidOk);
  putLe16(out, 1);
  // An empty item still counts as one: the store's answer past its end is STX ETX EOT with count 1
  // and length 13.
  putLe16(out, item == nullptr ? 0 : 1);
  out.push_back(kStx);
  if (item != nullptr) {
    out.insert(out.end(), item->begin(), item->end());
    out.push_back(kEtx);
  }
  out.push_back(kEot);
}

// Takes the oldest queued OpenSSL error and clears the rest of this thread's queue, so a later
// failure does not report a stale reason; with an empty queue or no reason string it falls back to
// a fixed text.
std::string sslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  return reason != nullptr ? reason : "TLS error";
}

struct Conn {
  int fd = -1;
  std::thread thread;
};

}  // namespace

struct BenchServer::Impl {
  ServerOptions options;
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  int wakeFd = -1;
  std::uint16_t boundPort = 0;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> answered{0};

  std::mutex connsMutex;
  // A list, so the reference emplace_back returns stays valid while later connections are added.
  std::list<Conn> conns;

  explicit Impl(ServerOptions o) : options(std::move(o)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Order matters: the eventfd write makes acceptLoop's poll return, and its join means no Conn is
  // added after this point. Shutting every socket down before the first join makes each blocked
  // SSL_read return at once, so the joins do not wait on one another. Descriptors close only after
  // their thread has ended.
  ~Impl() {
    stopping = true;
    if (wakeFd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
    }
    if (acceptThread.joinable()) acceptThread.join();
    std::lock_guard lock(connsMutex);
    for (Conn& c : conns) ::shutdown(c.fd, SHUT_RDWR);
    for (Conn& c : conns) {
      c.thread.join();
      ::close(c.fd);
    }
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  MaybeError setUp() {
    ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return makeError("cannot create the TLS context: " + sslErrorText());
    if (SSL_CTX_use_certificate_chain_file(ctx, options.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return makeError("cannot load the server certificate: " + sslErrorText());
    }
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) return makeError(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port, read back by getsockname below; only loopback is
    // bound.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd, 16) != 0) {
      return makeError(std::string("bind 127.0.0.1: ") + std::strerror(errno));
    }
    socklen_t length = sizeof addr;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &length);
    boundPort = ntohs(addr.sin_port);
    // Counter that the destructor writes to wake acceptLoop's poll.
    wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd < 0) return makeError(std::string("eventfd: ") + std::strerror(errno));
    return std::nullopt;
  }

  void acceptLoop() {
    pollfd polled[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (!stopping) {
      if (::poll(polled, 2, -1) < 0) continue;
      // Any event on the wake descriptor ends the loop, even with a connection pending.
      if (polled[1].revents != 0) return;
      if ((polled[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard lock(connsMutex);
      Conn& c = conns.emplace_back();
      c.fd = fd;
      // The thread gets fd by value; the lock keeps dropConnections from walking the list
      // mid-insertion.
      c.thread = std::thread([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr) return;
    SSL_set_fd(ssl, fd);
    // A failed handshake frees the session and ends the thread without closing fd, which stays in
    // conns until the destructor closes it.
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
    // Made once: the fixed answers never change, the store's are rewritten in
    // place without growing.
    std::vector<std::uint8_t> answer;
    answer.reserve(64);
    const std::string_view one = kOneItemText;
    if (options.answer == Answer::oneItem) fetchAnswer(answer, &one);
    if (options.answer == Answer::zeroItems) fetchAnswer(answer, nullptr);
    const std::string_view empty;
    std::string entry;
    entry.reserve(32);

    std::uint8_t request[kFetchRequestLength];
    for (;;) {
      std::size_t got = 0;
      while (got < kFetchRequestLength) {
        const int r = SSL_read(ssl, request + got, static_cast<int>(kFetchRequestLength - got));
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      // A closed or failed stream leaves got short, and a second byte other than 6 is not a FETCH;
      // either ends the connection.
      if (got < kFetchRequestLength || request[1] != 6) break;
      if (options.answer == Answer::store) {
        // Bytes 4 and 5 hold the requested index, low byte first; with seed 3, index 0 is answered
        // "entry 1", index 2 "entry 3", and 3 or more the one empty item.
        const std::uint32_t after = static_cast<std::uint32_t>(request[4] | (request[5] << 8));
        if (after < options.seed) {
          entry = "entry ";
          entry += std::to_string(after + 1);
          const std::string_view item = entry;
          fetchAnswer(answer, &item);
        } else {
          fetchAnswer(answer, &empty);
        }
      }
      // With SIGPIPE ignored by start, writing to a closed peer fails here rather than ending the
      // process.
      if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) break;
      // Relaxed: the count is read on its own, and no other data depends on it.
      answered.fetch_add(1, std::memory_order_relaxed);
    }
    // Clears this thread's OpenSSL error queue before the thread ends.
    ERR_clear_error();
    SSL_free(ssl);
  }
};

BenchServer::BenchServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BenchServer::~BenchServer() = default;

std::pair<std::unique_ptr<BenchServer>, MaybeError> BenchServer::start(ServerOptions options) {
  std::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto error = impl->setUp()) return {nullptr, std::move(error)};
  // The thread captures the raw pointer; the Impl keeps its heap address after being moved into
  // the BenchServer, and ~Impl joins the thread before the Impl goes away.
  Impl* raw = impl.get();
  impl->acceptThread = std::thread([raw] { raw->acceptLoop(); });
  return {std::unique_ptr<BenchServer>(new BenchServer(std::move(impl))), std::nullopt};
}

std::uint16_t BenchServer::port() const { return impl_->boundPort; }

std::uint64_t BenchServer::answers() const { return impl_->answered.load(std::memory_order_relaxed); }

void BenchServer::dropConnections() {
  // Shut down only: the descriptor stays open until the server ends, so its
  // number cannot be reused while the connection's thread still holds it.
  std::lock_guard lock(impl_->connsMutex);
  for (Conn& c : impl_->conns) ::shutdown(c.fd, SHUT_RDWR);
}

}  // namespace bench
