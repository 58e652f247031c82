#include "peer/peer_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace peer {

namespace {

constexpr std::uint8_t kSoh = 1;
constexpr std::uint8_t kStx = 2;
constexpr std::uint8_t kEtx = 3;
constexpr std::uint8_t kEot = 4;
constexpr std::uint8_t kSend = 5;
constexpr std::uint8_t kFetch = 6;
constexpr std::uint8_t kUnknownType = 7;
constexpr std::uint16_t kValidOk = 500;
constexpr std::uint16_t kDataIdNotFound = 600;
constexpr std::size_t kFetchRequestLength = 9;
constexpr std::size_t kSendRequestOverhead = 9;
constexpr std::size_t kMaxFrame = 65535;
constexpr std::size_t kWriteChunk = 64 * 1024;

std::uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }

void putLe16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xff));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::string sslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "TLS error " + std::to_string(ERR_GET_REASON(code));
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Reads until `n` bytes are there or the connection ends; returns how many
// arrived.
std::size_t readFull(SSL* ssl, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const int r = SSL_read(ssl, out + got, static_cast<int>(n - got));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

enum class ReadOutcome { frame, end, malformed };

std::string shortRender(const Bytes& bytes) {
  constexpr std::size_t kShown = 64;
  if (bytes.size() <= kShown) return renderBytes(bytes);
  return renderBytes(Bytes(bytes.begin(), bytes.begin() + kShown)) + " ... (" + std::to_string(bytes.size()) +
         " bytes)";
}

// Parses one request strictly by its layout. Bytes of two frames mixed
// break the layout, so they show here as a framing fault.
ReadOutcome readRequest(SSL* ssl, Bytes& frame, std::string& why) {
  auto partWay = [&](std::size_t got, std::size_t at) {
    frame.resize(at + got);
    why = "the connection ended part way through a request " + shortRender(frame);
    return ReadOutcome::malformed;
  };
  frame.assign(2, 0);
  std::size_t got = readFull(ssl, frame.data(), 2);
  if (got == 0) return ReadOutcome::end;
  if (got < 2) return partWay(got, 0);
  if (frame[0] != kSoh) {
    why = "a request that does not start with SOH: " + shortRender(frame);
    return ReadOutcome::malformed;
  }
  if (frame[1] == kFetch) {
    frame.resize(kFetchRequestLength);
    got = readFull(ssl, frame.data() + 2, kFetchRequestLength - 2);
    if (got < kFetchRequestLength - 2) return partWay(got, 2);
    if (frame.back() != kEot) {
      why = "a FETCH request that does not end with EOT: " + shortRender(frame);
      return ReadOutcome::malformed;
    }
    return ReadOutcome::frame;
  }
  if (frame[1] == kSend) {
    frame.resize(4);
    got = readFull(ssl, frame.data() + 2, 2);
    if (got < 2) return partWay(got, 2);
    const std::size_t length = le16(frame, 2);
    if (length < kSendRequestOverhead) {
      why = "a SEND request with frame length " + std::to_string(length) + ": " + shortRender(frame);
      return ReadOutcome::malformed;
    }
    frame.resize(length);
    got = readFull(ssl, frame.data() + 4, length - 4);
    if (got < length - 4) return partWay(got, 4);
    if (frame[6] != kStx || frame[length - 2] != kEtx || frame[length - 1] != kEot) {
      why = "a SEND request with misplaced delimiters: " + shortRender(frame);
      return ReadOutcome::malformed;
    }
    return ReadOutcome::frame;
  }
  why = "a request of unknown type " + std::to_string(frame[1]) + ": " + shortRender(frame);
  return ReadOutcome::malformed;
}

struct Connection {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> finished{false};
};

}  // namespace

struct PeerServer::Impl {
  Options options;
  SSL_CTX* ctx = nullptr;
  std::vector<int> listenFds;
  int wakeFd = -1;
  std::uint16_t boundPort = 0;
  std::thread acceptThread;

  std::mutex stopMutex;
  std::condition_variable stopChanged;
  std::atomic<bool> stopping{false};

  std::mutex connectionsMutex;  // the accept thread's list; connection threads never take it
  std::list<std::unique_ptr<Connection>> connections;

  mutable std::mutex stateMutex;
  std::map<std::uint16_t, std::vector<std::string>> store;
  std::vector<Bytes> received;
  std::size_t fetches = 0;
  std::size_t sends = 0;
  std::optional<std::string> framingFault;
  std::size_t accepted = 0;
  std::size_t handshakes = 0;
  std::atomic<std::size_t> written{0};

  explicit Impl(Options o) : options(std::move(o)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    {
      std::lock_guard lock(stopMutex);
      stopping = true;
    }
    stopChanged.notify_all();
    if (wakeFd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
    }
    if (acceptThread.joinable()) acceptThread.join();
    // Wakes every connection thread out of its blocking read or write.
    for (auto& c : connections) ::shutdown(c->fd, SHUT_RDWR);
    for (auto& c : connections) {
      if (c->thread.joinable()) c->thread.join();
      ::close(c->fd);
    }
    for (int fd : listenFds) ::close(fd);
    if (wakeFd >= 0) ::close(wakeFd);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  MaybeError setUpTls() {
    ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return makeError("cannot create the TLS context: " + sslErrorText());
    if (options.maxTls11) {
      // OpenSSL 3 serves TLS 1.1 only at security level 0; the floor is set
      // too, so that no system-wide minimum leaves no version at all.
      SSL_CTX_set_security_level(ctx, 0);
      if (SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) != 1 ||
          SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION) != 1 ||
          SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0") != 1) {
        return makeError("cannot limit the server to TLS 1.1: " + sslErrorText());
      }
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, options.certFile.c_str()) != 1) {
      return makeError("cannot load the certificate " + options.certFile + ": " + sslErrorText());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return makeError("cannot load the key " + options.keyFile + ": " + sslErrorText());
    }
    if (SSL_CTX_check_private_key(ctx) != 1) return makeError("the key does not match the certificate");
    return std::nullopt;
  }

  static MaybeError listenOn(int family, std::uint16_t port, int& fdOut, std::uint16_t& portOut) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return makeError(errnoText("socket"));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage addr{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
      length = sizeof(sockaddr_in6);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, 64) != 0) {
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

  MaybeError listen() {
    std::vector<int> families;
    if (options.host == "127.0.0.1") {
      families = {AF_INET};
    } else if (options.host == "::1") {
      families = {AF_INET6};
    } else if (options.host == "localhost") {
      families = {AF_INET, AF_INET6};
    } else {
      return makeError("the server listens on loopback only (127.0.0.1, ::1 or localhost), not " + options.host);
    }
    // With two families and an ephemeral port, the second must get the port
    // the first was given; another process may hold it on ::1, so try again.
    constexpr int kAttempts = 20;
    MaybeError last;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      std::vector<int> fds;
      std::uint16_t port = options.port;
      last.reset();
      for (int family : families) {
        int fd = -1;
        last = listenOn(family, port, fd, port);
        if (last) break;
        fds.push_back(fd);
      }
      if (!last) {
        listenFds = std::move(fds);
        boundPort = port;
        break;
      }
      for (int fd : fds) ::close(fd);
      if (options.port != 0) break;
    }
    if (last) return last;
    wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd < 0) return makeError(errnoText("eventfd"));
    return std::nullopt;
  }

  void seedStore() {
    store[1] = {};
    store[2] = {};
    for (int i = 1; i <= options.seed; ++i) {
      std::string text;
      for (char ch : options.seedPattern) {
        if (ch == '%') {
          text += std::to_string(i);
        } else {
          text += ch;
        }
      }
      store[1].push_back(std::move(text));
    }
  }

  void acceptLoop() {
    std::vector<pollfd> polled;
    for (int fd : listenFds) polled.push_back(pollfd{fd, POLLIN, 0});
    polled.push_back(pollfd{wakeFd, POLLIN, 0});
    while (!stopping) {
      for (auto& p : polled) p.revents = 0;
      if (::poll(polled.data(), polled.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (polled.back().revents != 0) return;
      for (std::size_t i = 0; i + 1 < polled.size(); ++i) {
        if ((polled[i].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(polled[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        {
          std::lock_guard lock(stateMutex);
          ++accepted;
        }
        reapFinished();
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        Connection* raw = c.get();
        c->thread = std::thread([this, raw] {
          serve(raw->fd);
          raw->finished = true;
        });
        std::lock_guard lock(connectionsMutex);
        connections.push_back(std::move(c));
      }
    }
  }

  void reapFinished() {
    std::lock_guard lock(connectionsMutex);
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->finished) {
        (*it)->thread.join();
        ::close((*it)->fd);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(stopMutex);
    return !stopChanged.wait_for(lock, d, [this] { return stopping.load(); });
  }

  bool writeAll(SSL* ssl, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::size_t n = std::min(kWriteChunk, bytes.size() - done);
      if (SSL_write(ssl, bytes.data() + done, static_cast<int>(n)) <= 0) return false;
      done += n;
      written += n;
    }
    return true;
  }

  // Half-closes and lets the client read what was sent: closing with unread
  // requests in our socket would reset the connection and could destroy
  // response bytes the client has not read yet. The descriptor itself is
  // closed when the connection is reaped.
  void halfCloseAndDrain(int fd) {
    ::shutdown(fd, SHUT_WR);
    std::uint8_t sink[4096];
    for (int i = 0; i < 100 && !stopping; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (::read(fd, sink, sizeof sink) <= 0) break;
    }
  }

  Bytes fetchAnswer(const Bytes& request) {
    const std::uint16_t dataId = le16(request, 2);
    const std::uint16_t after = le16(request, 4);
    const std::uint16_t limit = le16(request, 6);
    std::uint16_t status = kValidOk;
    std::vector<std::string> items;
    {
      std::lock_guard lock(stateMutex);
      const auto it = store.find(dataId);
      if (it == store.end()) {
        status = kDataIdNotFound;
      } else if (after >= it->second.size()) {
        items.emplace_back();  // nothing after `after`: the answer with one empty item
      } else {
        std::size_t frame = 11;
        for (std::size_t i = after; i < it->second.size() && items.size() < limit; ++i) {
          if (frame + it->second[i].size() + 2 > kMaxFrame) break;
          frame += it->second[i].size() + 2;
          items.push_back(it->second[i]);
        }
      }
    }
    if (options.fetchStatus) {
      status = *options.fetchStatus;
      if (!options.fetchStatusWithItems) items.clear();
    }
    Bytes answer = fetchResponse(status, dataId, items);
    if (options.fault == Fault::malformedFetch) answer.back() = kEtx;
    if (options.fault == Fault::unknownType) answer.insert(answer.begin(), {0, kUnknownType});
    return answer;
  }

  void record(const Bytes& request) {
    std::lock_guard lock(stateMutex);
    if (options.keepRequests) received.push_back(request);
    if (request[1] == kFetch) {
      ++fetches;
    } else {
      ++sends;
      const std::uint16_t dataId = le16(request, 4);
      const auto it = store.find(dataId);
      if (it != store.end()) it->second.emplace_back(request.begin() + 7, request.end() - 2);
    }
  }

  class ConnectionReply final : public Reply {
   public:
    ConnectionReply(Impl& server, SSL* ssl) : server_(server), ssl_(ssl) {}
    bool write(const Bytes& bytes) override {
      if (broken_) return false;
      broken_ = !server_.writeAll(ssl_, bytes);
      return !broken_;
    }
    bool pause(std::chrono::milliseconds duration) override { return server_.pause(duration); }
    void closeConnection() override { close_ = true; }
    bool keepOpen() const { return !broken_ && !close_; }

   private:
    Impl& server_;
    SSL* ssl_;
    bool broken_ = false;
    bool close_ = false;
  };

  enum class After { keepOpen, closeCleanly, closed };

  // Answers one request and says how the connection goes on.
  After answer(SSL* ssl, int fd, const Bytes& request) {
    if (options.script) {
      ConnectionReply reply(*this, ssl);
      options.script(request, reply);
      return reply.keepOpen() ? After::keepOpen : After::closeCleanly;
    }
    if (options.fault == Fault::neverAnswer) return After::keepOpen;
    Bytes response;
    if (request[1] == kSend) {
      bool known = false;
      {
        std::lock_guard lock(stateMutex);
        known = store.count(le16(request, 4)) != 0;
      }
      response = sendResponse(known ? kValidOk : kDataIdNotFound);
    } else {
      response = fetchAnswer(request);
    }
    if (options.answerDelay.count() > 0 && !pause(options.answerDelay)) return After::closed;
    if (options.fault == Fault::closePartWay) {
      // Like a server that dies mid-answer: no TLS close_notify.
      response.resize(std::min(response.size(), options.partialBytes));
      writeAll(ssl, response);
      halfCloseAndDrain(fd);
      return After::closed;
    }
    return writeAll(ssl, response) ? After::keepOpen : After::closed;
  }

  void serve(int fd) {
    if (options.fault == Fault::noHandshake) {
      std::unique_lock lock(stopMutex);
      stopChanged.wait(lock, [this] { return stopping.load(); });
      return;
    }
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr) return;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
    {
      std::lock_guard lock(stateMutex);
      ++handshakes;
    }
    After after = After::keepOpen;
    while (after == After::keepOpen) {
      Bytes frame;
      std::string why;
      const ReadOutcome outcome = readRequest(ssl, frame, why);
      if (outcome == ReadOutcome::end) {
        after = After::closeCleanly;
        break;
      }
      if (outcome == ReadOutcome::malformed) {
        if (!stopping) {
          std::lock_guard lock(stateMutex);
          if (!framingFault) framingFault = why;
        }
        after = After::closeCleanly;
        break;
      }
      record(frame);
      after = answer(ssl, fd, frame);
    }
    if (after == After::closeCleanly) {
      SSL_shutdown(ssl);
      halfCloseAndDrain(fd);
    }
    ERR_clear_error();
    SSL_free(ssl);
  }
};

PeerServer::PeerServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerServer::~PeerServer() = default;

std::pair<std::unique_ptr<PeerServer>, MaybeError> PeerServer::start(Options options) {
  // A client that has gone makes a write fail with EPIPE; without this the
  // signal would end the whole test process.
  std::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto error = impl->setUpTls()) return {nullptr, std::move(error)};
  if (auto error = impl->listen()) return {nullptr, std::move(error)};
  impl->seedStore();
  Impl* raw = impl.get();
  impl->acceptThread = std::thread([raw] { raw->acceptLoop(); });
  return {std::unique_ptr<PeerServer>(new PeerServer(std::move(impl))), std::nullopt};
}

std::uint16_t PeerServer::port() const { return impl_->boundPort; }

std::vector<Bytes> PeerServer::requests() const {
  std::lock_guard lock(impl_->stateMutex);
  return impl_->received;
}

std::size_t PeerServer::fetchCount() const {
  std::lock_guard lock(impl_->stateMutex);
  return impl_->fetches;
}

std::size_t PeerServer::sendCount() const {
  std::lock_guard lock(impl_->stateMutex);
  return impl_->sends;
}

std::optional<std::string> PeerServer::framingError() const {
  std::lock_guard lock(impl_->stateMutex);
  return impl_->framingFault;
}

std::size_t PeerServer::connectionCount() const {
  std::lock_guard lock(impl_->stateMutex);
  return impl_->accepted;
}

std::size_t PeerServer::handshakeCount() const {
  std::lock_guard lock(impl_->stateMutex);
  return impl_->handshakes;
}

std::size_t PeerServer::bytesWritten() const { return impl_->written; }

std::vector<std::string> PeerServer::entries(std::uint16_t dataId) const {
  std::lock_guard lock(impl_->stateMutex);
  const auto it = impl_->store.find(dataId);
  return it == impl_->store.end() ? std::vector<std::string>{} : it->second;
}

Bytes sendResponse(std::uint16_t status) {
  Bytes b{0, kSend};
  putLe16(b, status);
  b.push_back(0);
  return b;
}

Bytes fetchResponse(std::uint16_t status, std::uint16_t dataId, const std::vector<std::string>& items) {
  std::size_t length = 12;
  if (!items.empty()) {
    length = 11;
    for (const auto& item : items) length += item.size() + 2;
  }
  Bytes b{0, kFetch};
  b.reserve(length);
  putLe16(b, static_cast<std::uint16_t>(length));
  putLe16(b, status);
  putLe16(b, dataId);
  putLe16(b, static_cast<std::uint16_t>(items.size()));
  if (items.empty()) b.push_back(kStx);
  for (const auto& item : items) {
    b.push_back(kStx);
    b.insert(b.end(), item.begin(), item.end());
    b.push_back(kEtx);
  }
  b.push_back(kEot);
  return b;
}

std::string renderBytes(const Bytes& bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ' ';
    text += std::to_string(bytes[i]);
  }
  return text + "]";
}

}  // namespace peer
