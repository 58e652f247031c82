#include "connection/tls_connection.h"

#include "connection/inbound_buffer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

// SIGPIPE: the stream's bytes leave through Asio's socket send, which passes
// MSG_NOSIGNAL on Linux, so writing to a server that has gone yields EPIPE as
// an error value and never a signal. The process needs no SIGPIPE handler of
// its own for this connection.

namespace {

using Clock = Connection::Clock;
using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

// The inbound buffer stops taking bytes from the socket once it holds this
// much, so a server that floods the client is held back by TCP instead of
// growing the client's memory. The largest frame the protocol can carry is
// 65535 bytes, far below it.
constexpr std::size_t kInboundCap = std::size_t{1} << 20;

// One TLS record carries at most 16 KiB of data.
constexpr std::size_t kReadChunk = 16 * 1024;

bool isEndOfStream(const asio::error_code& ec) {
  // A server that closes without a TLS close_notify shows as a truncated
  // stream; for the reader both are the end of the stream.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// A plain text for a failed TLS or socket operation: OpenSSL's reason without
// the library tag that Asio adds, and for a refused certificate the verify
// result that says why.
std::string describe(const asio::error_code& ec, const SSL* ssl) {
  if (ec.category() == asio::error::get_ssl_category()) {
    const auto code = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
    const char* reason = ERR_reason_error_string(code);
    std::string text = reason != nullptr ? reason : "TLS error " + std::to_string(ERR_GET_REASON(code));
    if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED && ssl != nullptr) {
      const long result = SSL_get_verify_result(ssl);
      if (result != X509_V_OK) {
        text += ": ";
        text += X509_verify_cert_error_string(result);
      }
    }
    return text;
  }
  if (isEndOfStream(ec)) return "connection closed by the server";
  // A reset is not a close: the server (or something on the way) dropped the
  // connection without ending the stream, and what it had sent may be lost.
  // A write into a reset connection fails with a broken pipe.
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) return "connection reset by the server";
  return ec.message();
}

bool isIpLiteral(const std::string& host) {
  asio::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct TlsConnection::Impl {
  struct WriteOp {
    std::vector<std::uint8_t> bytes;
    WriteHooks hooks;
  };

  // --- owned by the I/O thread once it runs ---
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::optional<Stream> stream;
  std::thread ioThread;

  std::array<std::uint8_t, kReadChunk> readChunk{};
  // The frames waiting to be written, the one being written first: a write
  // is in flight exactly while this is not empty.
  std::deque<WriteOp> writeQueue;
  bool socketClosed = false;

  // What the socket brought, on its way to the receive task. Reading pauses
  // while it is full and resumes here.
  InboundBuffer inbound{io.get_executor(), kInboundCap, [this] {
                          if (!socketClosed) startRead();
                        }};

  // --- shared with the threads that write ---
  // Set once by close(), from any thread; write() refuses at once after it.
  std::atomic<bool> closed{false};
  // Bytes accepted by write() and not yet written or failed.
  std::mutex queuedMutex;
  std::size_t queuedBytes = 0;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    if (!ioThread.joinable()) return;
    // The tasks may still wait on the connection or on each other; they are
    // not waited for. What is pending when the loop stops is destroyed with
    // the io_context, after the members it refers to.
    asio::post(io, [this] {
      shutDown();
      io.stop();
    });
    ioThread.join();
  }

  MaybeError configure() {
    SSL_CTX* ctx = tls.native_handle();
    // The generic client method with only a floor: TLS 1.3 stays available.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return makeError("cannot require TLS 1.2");
    asio::error_code ec;
    tls.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return makeError(ec.message());
    // The system's trusted roots; OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR here.
    tls.set_default_verify_paths(ec);
    if (ec) return makeError("cannot load the trusted root certificates: " + describe(ec, nullptr));
    return std::nullopt;
  }

  // --- I/O thread ---

  // Resolves, connects and completes the handshake, within `timeout` where it
  // is not zero; on success the stream starts reading into the inbound buffer.
  asio::awaitable<MaybeError> open(std::string host, std::string port, std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    stream.emplace(io, tls);
    if (auto error = nameTheServer(host)) co_return error;
    MaybeError result;
    if (timeout.count() > 0) {
      // Whichever ends first cancels the other, so the limit ends whatever
      // step is under way. The system's name look-up cannot be stopped part
      // way: a limit that passes during it ends the opening when it returns.
      asio::steady_timer limit(io, timeout);
      auto outcome = co_await (connectAndHandshake(host, std::move(port)) || limit.async_wait(asio::use_awaitable));
      if (outcome.index() == 1) co_return makeError("timed out after " + std::to_string(timeout.count()) + " ms");
      result = std::get<0>(std::move(outcome));
    } else {
      result = co_await connectAndHandshake(host, std::move(port));
    }
    if (!result) startRead();
    co_return result;
  }

  // The name the server's certificate must carry, sent as SNI where it is a
  // host name.
  MaybeError nameTheServer(const std::string& host) {
    SSL* ssl = stream->native_handle();
    // SNI carries a host name only; an address literal is not sent as one.
    if (!isIpLiteral(host) && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
      return makeError("cannot set the server name");
    }
    asio::error_code ec;
    stream->set_verify_callback(
        [check = asio::ssl::host_name_verification(host)](bool preverified, asio::ssl::verify_context& vctx) {
          if (check(preverified, vctx)) return true;
          // A chain that verified but does not name this host: record why, so
          // the error says "hostname mismatch" and not just "verify failed".
          if (preverified) X509_STORE_CTX_set_error(vctx.native_handle(), X509_V_ERR_HOSTNAME_MISMATCH);
          return false;
        },
        ec);
    if (ec) return makeError(ec.message());
    return std::nullopt;
  }

  asio::awaitable<MaybeError> connectAndHandshake(std::string host, std::string port) {
    const auto step = asio::experimental::as_tuple(asio::use_awaitable);
    asio::ip::tcp::resolver resolver(io);
    const auto [resolveEc, endpoints] = co_await resolver.async_resolve(host, port, step);
    if (resolveEc) co_return openFailure(resolveEc);
    // Every address in turn: "localhost" may give ::1 before 127.0.0.1.
    const auto [connectEc, endpointReached] = co_await asio::async_connect(stream->lowest_layer(), endpoints, step);
    if (connectEc) co_return openFailure(connectEc);
    asio::error_code ignored;
    stream->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    const auto [handshakeEc] = co_await stream->async_handshake(asio::ssl::stream_base::client, step);
    if (handshakeEc) co_return openFailure(handshakeEc);
    co_return std::nullopt;
  }

  // Why a step failed: a server that ends the stream during the handshake is
  // told apart from a refused certificate or connection.
  MaybeError openFailure(const asio::error_code& ec) {
    if (isEndOfStream(ec)) return makeError("connection closed by the server during the TLS handshake");
    return makeError(describe(ec, stream->native_handle()));
  }

  void startRead() {
    stream->async_read_some(asio::buffer(readChunk),
                            [this](const asio::error_code& ec, std::size_t n) { onRead(ec, n); });
  }

  void onRead(const asio::error_code& ec, std::size_t n) {
    if (socketClosed) return;  // closed while the read was under way
    bool again = inbound.append(std::span<const std::uint8_t>(readChunk.data(), n));
    if (ec) {
      again = false;
      if (isEndOfStream(ec)) {
        inbound.endOfStream();
      } else {
        inbound.fail(describe(ec, stream->native_handle()));
      }
    }
    if (again) startRead();
  }

  // Every frame write() accepted ends here exactly once: written, or failed.
  void finishWrite(WriteOp& op, const MaybeError& failure) {
    {
      std::lock_guard lock(queuedMutex);
      queuedBytes -= op.bytes.size();
    }
    if (failure && op.hooks.failedLater) op.hooks.failedLater(*failure);
  }

  void queueWrite(WriteOp op) {
    if (socketClosed) {
      finishWrite(op, makeError("connection closed"));
      return;
    }
    if (op.hooks.queued) op.hooks.queued(inbound.received());
    writeQueue.push_back(std::move(op));
    if (writeQueue.size() == 1) writeNext();
  }

  // One frame at a time and each in one piece: async_write finishes a frame
  // before the next one starts, so frames of two threads never interleave.
  // The queue belongs to this thread; other threads only post to it.
  void writeNext() {
    asio::async_write(*stream, asio::buffer(writeQueue.front().bytes), [this](const asio::error_code& ec, std::size_t) {
      if (writeQueue.empty()) return;  // failed by shutDown already
      WriteOp op = std::move(writeQueue.front());
      writeQueue.pop_front();
      if (!ec) {
        finishWrite(op, std::nullopt);
      } else if (socketClosed) {
        finishWrite(op, makeError("connection closed"));
      } else {
        const std::string why = describe(ec, stream->native_handle());
        // The socket reports its error once, to whichever call meets it first:
        // when that is this write, the read that follows sees only an end of
        // stream. The receive task is told why instead.
        inbound.fail(why);
        finishWrite(op, makeError(why));
      }
      if (!writeQueue.empty() && !socketClosed) writeNext();
    });
  }

  // On the I/O thread: the reader is told, the socket closed, and every frame
  // still queued fails.
  void shutDown() {
    inbound.close();
    if (socketClosed) return;
    socketClosed = true;
    if (stream) {
      asio::error_code ignored;
      stream->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      stream->lowest_layer().close(ignored);
    }
    // The write in flight completes with an error of its own; the ones
    // behind it never start. It is reported failed here, ahead of them, so
    // that the frames fail in the order they were queued; its bytes stay for
    // the write to finish with.
    const std::size_t keep = writeQueue.empty() ? 0 : 1;
    if (keep != 0) {
      if (auto failed = std::exchange(writeQueue.front().hooks.failedLater, {})) failed(Error{"connection closed"});
    }
    std::deque<WriteOp> dropped(std::make_move_iterator(writeQueue.begin() + static_cast<std::ptrdiff_t>(keep)),
                                std::make_move_iterator(writeQueue.end()));
    writeQueue.resize(keep);
    for (WriteOp& op : dropped) finishWrite(op, makeError("connection closed"));
  }
};

TlsConnection::TlsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsConnection::~TlsConnection() = default;

std::pair<std::unique_ptr<TlsConnection>, MaybeError> TlsConnection::open(const std::string& host, std::uint16_t port,
                                                                          std::chrono::milliseconds timeout) {
  try {
    auto impl = std::make_unique<Impl>();
    if (auto error = impl->configure()) return {nullptr, std::move(error)};
    Impl* raw = impl.get();
    std::future<MaybeError> opened =
        asio::co_spawn(raw->io, raw->open(host, std::to_string(port), timeout), asio::use_future);
    impl->ioThread = std::thread([raw] { raw->io.run(); });
    MaybeError error = opened.get();
    if (error) return {nullptr, std::move(error)};
    return {std::unique_ptr<TlsConnection>(new TlsConnection(std::move(impl))), std::nullopt};
  } catch (const std::exception& e) {
    return {nullptr, makeError(e.what())};
  }
}

MaybeError TlsConnection::write(std::span<const std::uint8_t> bytes, WriteHooks hooks, std::size_t queueBound) {
  Impl& c = *impl_;
  if (c.closed.load(std::memory_order_acquire)) return makeError("connection closed");
  if (bytes.empty()) return std::nullopt;
  {
    std::lock_guard lock(c.queuedMutex);
    if (queueBound != 0 && c.queuedBytes + bytes.size() > queueBound) {
      return makeError("the server has not taken the " + std::to_string(c.queuedBytes) +
                       " bytes already waiting to be written");
    }
    c.queuedBytes += bytes.size();
  }
  // From another thread (the UI thread's SEND) this is posted, not waited
  // for: the UI thread must never wait on the network. From the I/O thread
  // itself (the poll task's FETCH) it is queued before write() returns.
  asio::dispatch(c.io, [&c, op = Impl::WriteOp{{bytes.begin(), bytes.end()}, std::move(hooks)}]() mutable {
    c.queueWrite(std::move(op));
  });
  return std::nullopt;
}

void TlsConnection::close() {
  Impl& c = *impl_;
  if (c.closed.exchange(true, std::memory_order_acq_rel)) return;
  asio::dispatch(c.io, [&c] { c.shutDown(); });
}

void TlsConnection::spawn(asio::awaitable<void> task) { asio::co_spawn(impl_->io, std::move(task), asio::detached); }

asio::any_io_executor TlsConnection::executor() { return impl_->io.get_executor(); }

asio::awaitable<MaybeError> TlsConnection::readExact(std::span<std::uint8_t> out) {
  return impl_->inbound.readExact(out);
}

std::uint64_t TlsConnection::bytesConsumed() const { return impl_->inbound.consumed(); }

void TlsConnection::setReadDeadline(Clock::time_point deadline) { impl_->inbound.setDeadline(deadline); }

void TlsConnection::clearReadDeadline() { impl_->inbound.clearDeadline(); }
