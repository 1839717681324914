#include "velport/http/tls_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "velport/base/log.h"
#include "velport/http/h2_session.h"
#include "velport/http/http1_connection.h"

namespace velport::http::internal {

namespace {

namespace asio = boost::asio;
using Socket = asio::generic::stream_protocol::socket;
using TlsStream = asio::ssl::stream<Socket>;
using ErrorCode = boost::system::error_code;

constexpr size_t kTlsReadSize = 16 * 1024;  // one TLS record

// Why a handshake failed, in the words of the log line.
std::string handshakeReason(const ErrorCode& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* r = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return r;
  }
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

// Hands work from handler threads to a connection's loop for as long as
// the connection exists; afterwards the work is dropped.
class LoopPoster {
 public:
  explicit LoopPoster(asio::io_context::executor_type ex) : ex_(std::move(ex)) {}
  void Post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (open_) asio::post(ex_, std::move(fn));
  }
  void Close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  bool open_ = true;
  asio::io_context::executor_type ex_;
};

class TlsConn final : public TrackedConn, public std::enable_shared_from_this<TlsConn> {
 public:
  TlsConn(Server::Impl& srv, EventLoop& loop, Socket sock, SSL* ssl, int fd)
      : srv_(srv), loop_(loop), stream_(std::move(sock), ssl), reg_(&srv.conns, this), fd_(fd), remote_(PeerAddress(fd)) {}

  ~TlsConn() override {
    if (poster_) poster_->Close();
  }

  // Loop thread.
  void Start() {
    // A shutdown that began before this connection was registered never
    // reached it.
    if (srv_.shuttingDown.load(std::memory_order_acquire)) return close();
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](const ErrorCode& ec) { self->onHandshake(ec); });
  }

  void BeginShutdown() noexcept override {
    asio::post(loop_.Executor(), [w = weak_from_this()] {
      if (auto self = w.lock()) self->onShutdown();
    });
  }

  void Abort() noexcept override {
    aborted_.store(true, std::memory_order_relaxed);
    // Wakes the loop's pending I/O; the descriptor itself closes on the loop.
    ::shutdown(fd_, SHUT_RDWR);
    asio::post(loop_.Executor(), [w = weak_from_this()] {
      if (auto self = w.lock()) self->close();
    });
  }

 private:
  void onHandshake(const ErrorCode& ec) {
    if (closed_) return;
    if (ec) {
      // A handshake cut short by the server's own hard close is no client's fault.
      if (!aborted_.load(std::memory_order_relaxed))
        Logf("http: TLS handshake error from {}: {}", remote_, handshakeReason(ec));
      return close();
    }
    const std::string_view proto = NegotiatedProtocol(stream_.native_handle());
    if (proto.substr(0, 2) == "h2") return startH2();
    startHttp1();
  }

  void startHttp1() {
    // The HTTP/1.x connection takes the stream over and registers itself
    // before this one leaves the registry, so a shutdown cannot miss both
    // (it checks for a shutdown already begun when it starts).
    auto conn = std::make_shared<Http1Connection<TlsStream>>(srv_, loop_, std::move(stream_), remote_);
    closed_ = true;  // the stream is no longer ours to close
    reg_.Reset();
    conn->Start();
  }

  void startH2() {
    poster_ = std::make_shared<LoopPoster>(loop_.Executor());
    h2_ = H2Session::Create(srv_.handler, remote_,
                            [poster = poster_, w = weak_from_this()](H2Session::Task task) {
                              poster->Post([w, task = std::move(task)] {
                                task();
                                if (auto self = w.lock()) self->flush();
                              });
                            });
    if (h2_->Start()) return close();
    in_ = std::make_unique<char[]>(kTlsReadSize);
    read();
    flush();
  }

  void read() {
    stream_.async_read_some(asio::buffer(in_.get(), kTlsReadSize),
                            [self = shared_from_this()](const ErrorCode& ec, size_t n) { self->onRead(ec, n); });
  }

  void onRead(const ErrorCode& ec, size_t n) {
    if (closed_) return;
    if (ec) return close();
    if (h2_->Receive(std::string_view(in_.get(), n))) return close();
    flush();
    if (!closed_ && !h2_->Finished()) read();
  }

  // Sends what the session has ready; closes once it is finished.
  void flush() {
    if (closed_ || writing_ || !h2_) return;
    out_.clear();
    h2_->TakeOutput(out_);
    if (out_.empty()) {
      if (h2_->Finished()) close();
      return;
    }
    writing_ = true;
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](const ErrorCode& ec, size_t) {
      self->writing_ = false;
      if (self->closed_) return;
      if (ec) return self->close();
      self->flush();
    });
  }

  void onShutdown() {
    if (closed_) return;
    if (!h2_) return close();  // still in the handshake: idle
    h2_->Shutdown();
    flush();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if (h2_) h2_->Abort();
    if (poster_) poster_->Close();
    reg_.Reset();
    ErrorCode ignored;
    stream_.lowest_layer().close(ignored);
  }

  Server::Impl& srv_;
  EventLoop& loop_;
  TlsStream stream_;  // its SSL object keeps the certificate's context alive
  Registration reg_;  // after the stream: leaves the registry before the descriptor closes
  const int fd_;
  const std::string remote_;

  std::shared_ptr<LoopPoster> poster_;
  std::shared_ptr<H2Session> h2_;
  std::unique_ptr<char[]> in_;
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
  std::atomic<bool> aborted_{false};
};

}  // namespace

ConnStarter MakeTlsStarter(Server::Impl& srv, TlsContextPtr tls) {
  return [&srv, tls = std::move(tls)](EventLoop& loop, int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      ::close(fd);
      return;
    }
    if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    Socket sock(loop.Context());
    ErrorCode ec;
    sock.assign(asio::generic::stream_protocol(ss.ss_family, 0), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    SSL* ssl = SSL_new(tls->Native());
    if (!ssl) return;  // the socket closes the descriptor
    auto conn = std::make_shared<TlsConn>(srv, loop, std::move(sock), ssl, fd);
    asio::post(loop.Executor(), [conn] { conn->Start(); });
  };
}

}  // namespace velport::http::internal

namespace velport::http {

Error Server::ServeTLS(net::ListenerPtr ln, std::string certFile, std::string keyFile) {
  if (!ln) return Error::New("http: no listener to serve");
  // Loading the context gives this thread OpenSSL state of its own (random
  // generators, the error queue). Serving threads are often detached, and
  // one that is still exiting when the process ends would lose that state
  // unfreed: free it before the result leaves this call.
  struct ThreadStateRelease {
    ~ThreadStateRelease() { OPENSSL_thread_stop(); }
  } releaseOnReturn;
  // Read once, before anything is accepted: a client must not find a
  // listener that nobody will ever answer.
  auto [tls, err] = TlsContext::Load(certFile, keyFile);
  if (err) {
    (void)ln->Close();
    return err;
  }
  return impl_->ServeWith(std::move(ln), internal::MakeTlsStarter(*impl_, std::move(tls)));
}

}  // namespace velport::http
