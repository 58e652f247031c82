/*
 * Runs a loopback TLS server for the chat protocol: an accept thread hands each socket to a thread
 * of its own, which performs the TLS handshake, reads framed requests, records them in the store
 * and writes an answer. The answer comes from a test script when one is set, otherwise from the
 * store, shaped by the configured fault and delay. Counts and the first framing error are kept
 * under countsMutex for the public getters. Destroying the server sets `stopping`, wakes every
 * waiter and joins the accept thread before the connection threads.
 */
#include "peer/peer_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <list>
#include <mutex>
#include <thread>

#include "peer/frames.h"
#include "peer/listener.h"
#include "peer/request_reader.h"
#include "peer/store.h"
#include "peer/tls_io.h"

namespace peer {

namespace {

// `finished` is set by the connection's own thread once serve returns; reapFinished joins and
// closes only connections marked so.
struct Connection {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> finished{false};
};

}  // namespace

// One thread accepts, one thread per connection reads a request, records it
// and answers it, until the connection or the server ends.
struct PeerServer::Impl {
  // Declared before store, whose constructor reads it, so it is initialized first.
  const Options options;
  Store store;
  ServerContext ctx;
  std::unique_ptr<Listener> listener;
  std::thread acceptThread;

  std::mutex stopMutex;
  std::condition_variable stopChanged;
  std::atomic<bool> stopping{false};

  std::mutex connectionsMutex;  // the accept thread's list; connection threads never take it
  std::list<std::unique_ptr<Connection>> connections;

  mutable std::mutex countsMutex;
  std::optional<std::string> framingFault;
  std::size_t accepted = 0;
  std::size_t handshakes = 0;
  std::atomic<std::size_t> written{0};

  explicit Impl(Options o) : options(std::move(o)), store(options) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    {
      // Setting stopping under stopMutex means a thread about to wait on stopChanged cannot miss
      // the notify. The accept thread is joined before `connections` is touched, so the loops
      // below need no lock.
      std::lock_guard lock(stopMutex);
      stopping = true;
    }
    stopChanged.notify_all();
    if (listener) listener->stop();
    if (acceptThread.joinable()) acceptThread.join();
    // Wakes every connection thread out of its blocking read or write.
    for (auto& c : connections) ::shutdown(c->fd, SHUT_RDWR);
    for (auto& c : connections) {
      // Closed only after the join, so the thread never uses a descriptor number that another
      // socket has taken.
      if (c->thread.joinable()) c->thread.join();
      ::close(c->fd);
    }
  }

  void accept(int fd) {
    {
      std::lock_guard lock(countsMutex);
      ++accepted;
    }
    // Finished connections are reaped only when a new one arrives or the server ends.
    reapFinished();
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    Connection* raw = c.get();
    // `raw` stays valid for the thread's life, since a Connection is erased only after its thread
    // has been joined.
    c->thread = std::thread([this, raw] {
      serve(raw->fd);
      raw->finished = true;
    });
    std::lock_guard lock(connectionsMutex);
    connections.push_back(std::move(c));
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
    // Returns true when the whole duration passed, false as soon as stopping is set; e.g. a 200 ms
    // delay cut by shutdown after 50 ms returns false.
    return !stopChanged.wait_for(lock, d, [this] { return stopping.load(); });
  }

  class ConnectionReply final : public Reply {
   public:
    ConnectionReply(Impl& server, SSL* ssl, int fd) : server_(server), ssl_(ssl), fd_(fd) {}
    bool write(const Bytes& bytes) override {
      // After one failed write or a reset, later writes fail at once without touching the
      // connection.
      if (broken_ || reset_) return false;
      broken_ = !writeAll(ssl_, bytes, server_.written);
      return !broken_;
    }
    bool pause(std::chrono::milliseconds duration) override { return server_.pause(duration); }
    bool hold(ReadGate& gate, std::chrono::milliseconds atMost) override {
      if (server_.stopping) return false;
      // True only if waitReleased reports false within atMost and the server is still not
      // stopping.
      return !gate.waitReleased(atMost) && !server_.stopping;
    }
    void closeConnection() override { close_ = true; }
    void resetConnection() override {
      // A zero linger makes the socket's last close send a reset. The
      // descriptor is closed by whoever reaps this connection, so a fresh
      // socket takes its number in the same step (dup2 closes the old one,
      // which sends the reset now) and is what gets closed later.
      const linger now{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      const int stand_in = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (stand_in >= 0) {
        ::dup2(stand_in, fd_);
        ::close(stand_in);
      }
      // reset_ makes answer() report closed, so serve skips SSL_shutdown and the half-close on the
      // replaced descriptor.
      reset_ = true;
    }
    bool keepOpen() const { return !broken_ && !close_ && !reset_; }
    bool wasReset() const { return reset_; }

   private:
    Impl& server_;
    SSL* ssl_;
    int fd_;
    bool broken_ = false;
    bool close_ = false;
    bool reset_ = false;
  };

  // keepOpen reads the next request; closeCleanly sends a TLS close and half-closes; closed only
  // frees the TLS state. The socket itself is closed by whoever reaps the connection.
  enum class After { keepOpen, closeCleanly, closed };

  // Answers one request and says how the connection goes on.
  After answer(SSL* ssl, int fd, const Bytes& request) {
    // A script decides every answer, so fault, delay and store answers do not apply.
    if (options.script) {
      ConnectionReply reply(*this, ssl, fd);
      options.script(request, reply);
      if (reply.wasReset()) return After::closed;
      return reply.keepOpen() ? After::keepOpen : After::closeCleanly;
    }
    // The request is recorded but nothing is written, and the next request is read.
    if (options.fault == Fault::neverAnswer) return After::keepOpen;
    Bytes response = store.answer(request);
    // A delay cut short by shutdown writes nothing.
    if (options.answerDelay.count() > 0 && !pause(options.answerDelay)) return After::closed;
    if (options.fault == Fault::closePartWay) {
      // Like a server that dies mid-answer: no TLS close_notify.
      response.resize(std::min(response.size(), options.partialBytes));
      writeAll(ssl, response, written);
      halfCloseAndDrain(fd, stopping);
      return After::closed;
    }
    return writeAll(ssl, response, written) ? After::keepOpen : After::closed;
  }

  void serve(int fd) {
    // Holds the accepted socket without any handshake or read until the server stops.
    if (options.fault == Fault::noHandshake) {
      std::unique_lock lock(stopMutex);
      stopChanged.wait(lock, [this] { return stopping.load(); });
      return;
    }
    SSL* ssl = SSL_new(ctx.get());
    if (ssl == nullptr) return;
    SSL_set_fd(ssl, fd);
    // A failed handshake ends the connection without counting it, after clearing this thread's
    // OpenSSL error queue.
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
    {
      std::lock_guard lock(countsMutex);
      ++handshakes;
    }
    const ReadFull read = [ssl](std::uint8_t* out, std::size_t n) { return readFull(ssl, out, n); };
    After after = After::keepOpen;
    while (after == After::keepOpen) {
      Bytes frame;
      std::string why;
      const ReadOutcome outcome = readRequest(read, frame, why);
      if (outcome == ReadOutcome::end) {
        after = After::closeCleanly;
        break;
      }
      if (outcome == ReadOutcome::malformed) {
        // Only the first framing fault is kept, and none while stopping, since the destructor's
        // shutdown can cut reads short.
        if (!stopping) {
          std::lock_guard lock(countsMutex);
          if (!framingFault) framingFault = why;
        }
        after = After::closeCleanly;
        break;
      }
      // Recorded before answering, so requests() lists it even when no answer is ever sent.
      store.record(frame);
      after = answer(ssl, fd, frame);
    }
    if (after == After::closeCleanly) {
      SSL_shutdown(ssl);
      halfCloseAndDrain(fd, stopping);
    }
    ERR_clear_error();
    SSL_free(ssl);
  }
};

PeerServer::PeerServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerServer::~PeerServer() = default;

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

std::pair<std::unique_ptr<PeerServer>, MaybeError> PeerServer::start(Options options) {
  struct sigaction current {};
  // Writing to a connection the peer has closed raises SIGPIPE, whose default action ends the
  // process; start leaves the process's handling as it is and refuses until the caller has ignored
  // it.
  if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) {
    return {nullptr, makeError("SIGPIPE is not ignored: call peer::ignoreBrokenPipes() first")};
  }
  auto impl = std::make_unique<Impl>(std::move(options));
  // On this or the listen error, impl is destroyed before any thread has started, so its
  // destructor only has sockets to close.
  auto [ctx, tlsError] = makeServerContext(impl->options);
  if (tlsError) return {nullptr, std::move(tlsError)};
  impl->ctx = std::move(ctx);
  auto [listener, listenError] = Listener::open(impl->options.host, impl->options.port);
  if (listenError) return {nullptr, std::move(listenError)};
  impl->listener = std::move(listener);
  Impl* raw = impl.get();
  // `raw` stays valid because the returned PeerServer owns impl, and impl's destructor joins this
  // thread first.
  impl->acceptThread = std::thread([raw] { raw->listener->run([raw](int fd) { raw->accept(fd); }); });
  return {std::unique_ptr<PeerServer>(new PeerServer(std::move(impl))), std::nullopt};
}

std::uint16_t PeerServer::port() const { return impl_->listener->port(); }

std::vector<Bytes> PeerServer::requests() const { return impl_->store.requests(); }

std::size_t PeerServer::fetchCount() const { return impl_->store.fetchCount(); }

std::size_t PeerServer::sendCount() const { return impl_->store.sendCount(); }

std::optional<std::string> PeerServer::framingError() const {
  std::lock_guard lock(impl_->countsMutex);
  return impl_->framingFault;
}

std::size_t PeerServer::connectionCount() const {
  std::lock_guard lock(impl_->countsMutex);
  return impl_->accepted;
}

std::size_t PeerServer::handshakeCount() const {
  std::lock_guard lock(impl_->countsMutex);
  return impl_->handshakes;
}

std::size_t PeerServer::bytesWritten() const { return impl_->written; }

std::vector<std::string> PeerServer::entries(std::uint16_t dataId) const { return impl_->store.entries(dataId); }

// Decimal byte values separated by spaces in brackets, e.g. {1, 6} gives "[1 6]" and no bytes
// gives "[]".
std::string renderBytes(const Bytes& bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ' ';
    text += std::to_string(bytes[i]);
  }
  return text + "]";
}

}  // namespace peer
