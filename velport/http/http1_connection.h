// One HTTP/1.x connection over a stream: a plain socket (RawSocket, whose
// waits go through the loop's ReadinessSet) or a TLS stream over an Asio
// socket (boost::asio::ssl::stream<socket>). It lives on one event loop.
// Between requests it waits asynchronously; a request's handler runs on
// the loop thread, and the body reads and response writes that the
// handler causes are synchronous on the stream (they wait for readiness
// with poll), so a request costs no thread hop and no extra task.
#pragma once

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "velport/base/log.h"
#include "velport/http/raw_socket.h"
#include "velport/http/readiness.h"
#include "velport/http/response.h"
#include "velport/http/server_internal.h"
#include "velport/http/target.h"

namespace velport::http::internal {

// Header blocks up to this size are read; larger ones get 431.
inline constexpr size_t kHeaderLimit = size_t{1} << 20;
// Body bytes that the server reads and discards after a handler that left
// the body unread, before it gives up on reusing the connection.
inline constexpr size_t kMaxDrain = size_t{256} << 10;

// "http: wrote more than the declared Content-Length"
extern const Error ErrContentLength;
// "http: request method or response status code does not allow body"
extern const Error ErrBodyNotAllowed;
// "unexpected EOF": the client closed before the end of the body.
extern const Error ErrUnexpectedEOF;
// "http: invalid request body"
extern const Error ErrBadBody;

// The request parser: fields go straight into a Request; body bytes into
// the buffer that the current Body::Read offers (or nowhere, to drain).
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  Request* req = nullptr;
  char* sink = nullptr;
  size_t sinkRoom = 0;
  size_t sunk = 0;
  bool discard = false;
  bool sawTransferEncoding = false;
  bool badVersion = false;
  int hosts = 0;
  int version = 11;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int ver,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override { return Sink(body); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return Sink(body); }
  void on_finish_impl(error_code&) override {}

  size_t Sink(string_view s) noexcept {
    if (discard) {
      sunk += s.size();
      return s.size();
    }
    const size_t n = std::min(s.size(), sinkRoom);
    std::memcpy(sink, s.data(), n);
    sink += n;
    sinkRoom -= n;
    sunk += n;
    return n;
  }
};

// The status a refused request gets for a parse error; `raw` holds the
// unparsed bytes, starting with the request line.
int StatusForParseError(const boost::beast::error_code& ec, const RequestParser& p, std::string_view raw) noexcept;
// Clears a request for reuse, keeping the capacity of its texts.
void ResetRequest(Request& r);
// Fills what the parsed header tells into `r`; false when the request must
// be refused with 400 (smuggling, missing Host, bad target).
bool FinishRequestHeader(RequestParser& p, Request& r, std::string_view remote);
// True when a header line of `block` continues the previous one (obs-fold).
// The parser would unfold it; something in front of the server may not,
// and then the two read different fields.
bool HasFoldedLine(std::string_view block) noexcept;
// The server's own answer to "OPTIONS *".
HandlerPtr OptionsStarHandler();

template <class Stream>
class Http1Connection final : public TrackedConn,
                              public ReadinessWatcher,
                              public std::enable_shared_from_this<Http1Connection<Stream>> {
 public:
  Http1Connection(Server::Impl& srv, EventLoop& loop, Stream stream, std::string remote)
      : srv_(srv),
        loop_(loop),
        stream_(std::move(stream)),
        fd_(stream_.lowest_layer().native_handle()),
        remote_(std::move(remote)),
        reg_(&srv.conns, this) {}

  // From any thread: serving starts on the connection's loop.
  void Start() {
    boost::asio::post(loop_.Executor(), [self = this->shared_from_this()] { self->OnStart(); });
  }

  void BeginShutdown() noexcept override {
    boost::asio::post(loop_.Executor(), [w = this->weak_from_this()] {
      if (auto self = w.lock()) self->OnShutdown();
    });
  }

  void Abort() noexcept override {
    // Wakes a handler blocked in I/O on this connection at once; the
    // descriptor stays valid until the connection leaves the registry.
    ::shutdown(fd_, SHUT_RDWR);
    boost::asio::post(loop_.Executor(), [w = this->weak_from_this()] {
      if (auto self = w.lock()) self->Close();
    });
  }

 private:
  class BodyReader;
  class Writer;
  friend class BodyReader;
  friend class Writer;

  static constexpr bool kPlain = std::is_same_v<Stream, RawSocket>;

  void OnStart() {
    if (srv_.shuttingDown.load(std::memory_order_acquire)) return Close();
    if constexpr (kPlain) {
      if (!loop_.Readiness().Add(fd_, this, this->shared_from_this())) return Close();
      watched_ = true;
    }
    WaitRequest();
  }

  // Plain connections: the set saw the socket readable.
  void OnReadable([[maybe_unused]] uint32_t events) override {
    if constexpr (kPlain) {
      if (closed_) return;
      // The end of the input brings one event only, maybe together with
      // the last bytes: remember it until a read sees it.
      if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hangup_ = true;
      if (!waiting_) {
        // Busy (a handler reading the body, a write): the bytes may be
        // read already; the next wait looks once more to be sure.
        eventSeen_ = true;
        return;
      }
      waiting_ = false;
      auto keep = this->shared_from_this();
      Resume();
    }
  }

  // Plain connections: waits until the socket may be readable, then
  // resumes reading (or lingering).
  void WaitReadable() {
    if (stream_.LastReadFull() || eventSeen_ || hangup_) {
      // Edge-triggered: no new event may come for bytes already there.
      eventSeen_ = false;
      boost::asio::post(loop_.Executor(), [self = this->shared_from_this()] {
        if (!self->closed_) self->Resume();
      });
      return;
    }
    waiting_ = true;
  }

  void Resume() {
    if (lingering_) return LingerDrain();
    ReadPlain();
  }

  // Plain connections: reads what the socket has into the buffer.
  void ReadPlain() {
    if (!buf_.Held()) buf_ = loop_.Buffers().Take();
    const ssize_t n = stream_.ReadAvailable(buf_.Tail(), buf_.TailRoom());
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      hangup_ = false;
      return buf_.Empty() ? WaitRequest() : WaitReadable();
    }
    if (n <= 0) return Close();
    buf_.Commit(static_cast<size_t>(n));
    Process();
  }

  void OnShutdown() {
    if (!idle_) return;
    // A request already in the socket was accepted by the kernel on our
    // behalf: serve it (its response closes the connection) rather than
    // drop it unread.
    int pending = 0;
    if (::ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0) return;
    Close();
  }

  // Between requests: serve what is buffered, or wait for the next bytes.
  void WaitRequest() {
    if (closed_) return;
    if (!buf_.Empty()) return Process();
    if (srv_.shuttingDown.load(std::memory_order_acquire)) return Close();
    idle_ = true;
    if constexpr (kPlain) {
      // An idle plain connection holds no buffer: it waits for readability.
      if (buf_.Held()) loop_.Buffers().Give(std::move(buf_));
      WaitReadable();
    } else {
      ReadMore();
    }
  }

  // The header is incomplete: read more with the buffer held.
  void ReadMore() {
    if (!buf_.Held()) buf_ = loop_.Buffers().Take();
    if (!buf_.Reserve(4096, kHeaderLimit + kReadBufferSize)) return Refuse(431);
    if constexpr (kPlain) {
      WaitReadable();
    } else {
      stream_.async_read_some(boost::asio::buffer(buf_.Tail(), buf_.TailRoom()),
                              [self = this->shared_from_this()](const boost::system::error_code& ec, size_t n) {
                                if (self->closed_) return;
                                if (ec) return self->Close();
                                self->buf_.Commit(n);
                                self->Process();
                              });
    }
  }

  // Parses and serves the buffered requests in turn.
  void Process() {
    for (int served = 0; served < 16; ++served) {
      idle_ = false;
      if (!parser_) {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
        parser_->body_limit(boost::none);
      }
      Request& req = loop_.Scratch().request;
      parser_->req = &req;
      boost::beast::error_code ec;
      const size_t n = parser_->put(boost::asio::buffer(buf_.data + buf_.begin, buf_.Size()), ec);
      const bool folded = !ec && parser_->is_header_done() && HasFoldedLine(buf_.Data().substr(0, n));
      buf_.Consume(n);
      if (ec == boost::beast::http::error::need_more) return ReadMore();
      if (ec) return Refuse(StatusForParseError(ec, *parser_, buf_.Data()));
      if (!parser_->is_header_done()) return ReadMore();
      if (folded || !FinishRequestHeader(*parser_, req, remote_)) return Refuse(400);
      BeginRequest(req);
      if (!Serve(req)) return;
      parser_.reset();
      if (buf_.Empty()) return WaitRequest();
    }
    // A long pipelined batch: let the loop's other connections in.
    boost::asio::post(loop_.Executor(), [self = this->shared_from_this()] { self->WaitRequest(); });
  }

  // Runs the handler for one parsed request; false once the connection is
  // closed.
  bool Serve(Request& req) {
    const bool optionsStar = req.RequestURI == "*" && req.Method == "OPTIONS";
    BodyReader body(*this, req);
    req.body = &body;
    LoopScratch& sc = loop_.Scratch();
    sc.responseHeader.Clear();
    sc.body.clear();
    Writer w(*this, req, sc);
    bool failed = false;
    loop_.EnterHandler();
    try {
      (optionsStar ? *OptionsStarHandler() : *srv_.handler).ServeHTTP(w, req);
    } catch (const std::exception& e) {
      failed = true;
      Logf("http: exception serving {}: {}", remote_, e.what());
    } catch (...) {
      failed = true;
      Logf("http: exception serving {}: unknown exception", remote_);
    }
    loop_.ExitHandler();
    req.body = nullptr;
    if (failed) {
      // The response is in an unknown state: nothing more goes out.
      Close();
      return false;
    }
    w.Finish();
    if (w.keepAlive && !closed_) return true;
    // Nothing unread: a plain close sends FIN, no reset can overtake the
    // response. Otherwise linger.
    if (buf_.Empty() && parser_->is_done() && !readBroken_)
      Close();
    else
      Linger();
    return false;
  }

  // Answers a request refused before any handler ran, then closes.
  void Refuse(int status) {
    idle_ = false;
    const std::string reply = ErrorReply(status);
    boost::system::error_code ec;
    boost::asio::write(stream_, boost::asio::buffer(reply), ec);
    Linger();
  }

  // Closes after a response: stop sending, then read and drop what the
  // client still sends for a moment, so that closing with unread bytes
  // doesn't reset the connection before the client has read the response.
  void Linger() {
    if (closed_) return;
    reg_.Reset();
    boost::system::error_code ec;
    stream_.lowest_layer().shutdown(boost::asio::socket_base::shutdown_send, ec);
    if (ec) return Close();
    if (buf_.Held()) {
      buf_.begin = buf_.end = 0;
      loop_.Buffers().Give(std::move(buf_));
    }
    lingerTimer_ = std::make_unique<boost::asio::steady_timer>(loop_.Context(), std::chrono::milliseconds(500));
    lingerTimer_->async_wait([self = this->shared_from_this()](const boost::system::error_code&) { self->Close(); });
    if constexpr (kPlain) {
      lingering_ = true;
      LingerDrain();
    } else {
      LingerRead();
    }
  }

  // Plain connections: drops what has arrived, then waits for more.
  void LingerDrain() {
    if (!DropArrived()) return Close();
    stream_.MarkDrained();
    hangup_ = false;
    WaitReadable();
  }

  void LingerRead() {
    stream_.lowest_layer().async_wait(boost::asio::socket_base::wait_read,
                                      [self = this->shared_from_this()](const boost::system::error_code& ec) {
                                        if (self->closed_) return;
                                        if (ec || !self->DropArrived()) return self->Close();
                                        self->LingerRead();
                                      });
  }

  // Reads and drops what has arrived on the socket; false once the client
  // has closed or the read failed.
  bool DropArrived() {
    char tmp[4096];
    ssize_t n;
    while ((n = ::recv(fd_, tmp, sizeof tmp, 0)) > 0) {
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }

  // Callers hold a reference: leaving the readiness set may drop the
  // last other one.
  void Close() {
    if (closed_) return;
    closed_ = true;
    idle_ = false;
    waiting_ = false;
    reg_.Reset();
    if (lingerTimer_) lingerTimer_->cancel();
    if (buf_.Held()) {
      buf_.begin = buf_.end = 0;
      loop_.Buffers().Give(std::move(buf_));
    }
    parser_.reset();
    boost::system::error_code ec;
    if constexpr (kPlain) {
      if (watched_) {
        watched_ = false;
        loop_.Readiness().Remove(fd_);
      }
    }
    stream_.lowest_layer().close(ec);
  }

  // Sync I/O for the handler's thread: false (and the connection marked
  // broken) on failure.
  template <class Buffers>
  bool WriteAll(const Buffers& b) {
    if (broken_) return false;
    boost::system::error_code ec;
    boost::asio::write(stream_, b, ec);
    if (ec) {
      broken_ = true;
      writeErr_ = ec.category() == boost::system::system_category() ? Error::Syscall("write", ec.value())
                                                                      : Error::New(ec.message());
      return false;
    }
    return true;
  }

  // Reads more request bytes into the buffer, blocking; false on EOF or
  // error (then `err` says why).
  bool ReadSome(Error& err) {
    if (!buf_.Reserve(4096, kHeaderLimit + kReadBufferSize)) {
      // Only framing (a chunk header, trailers) stays unconsumed; this much
      // of it is no body.
      readBroken_ = true;
      err = ErrBadBody;
      return false;
    }
    boost::system::error_code ec;
    const size_t n = stream_.read_some(boost::asio::buffer(buf_.Tail(), buf_.TailRoom()), ec);
    if (ec) {
      readBroken_ = true;
      err = ec == boost::asio::error::eof ? ErrUnexpectedEOF
            : ec.category() == boost::system::system_category() ? Error::Syscall("read", ec.value())
                                                                : Error::New(ec.message());
      return false;
    }
    buf_.Commit(n);
    return true;
  }

  // Moves body bytes into `dst` (or drops them with parser_->discard).
  // Returns the count; 0 with no error at the end of the body.
  Result<size_t> ReadBody(char* dst, size_t n) {
    RequestParser& p = *parser_;
    if (n == 0 && !p.discard) return {0, {}};
    if (p.is_done()) return {0, {}};
    if (bodyErr_) return {0, bodyErr_};
    if (expectContinue_ && !sentContinue_) {
      sentContinue_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!WriteAll(boost::asio::buffer(kContinue.data(), kContinue.size()))) {
        bodyErr_ = writeErr_;
        return {0, bodyErr_};
      }
    }
    // Eager parsing would spin on a full sink; draining takes everything.
    p.eager(p.discard);
    for (;;) {
      p.sink = dst;
      p.sinkRoom = n;
      p.sunk = 0;
      while (!buf_.Empty()) {
        boost::beast::error_code ec;
        const size_t used = p.put(boost::asio::buffer(buf_.data + buf_.begin, buf_.Size()), ec);
        buf_.Consume(used);
        if (ec && ec != boost::beast::http::error::need_more) {
          bodyErr_ = ErrBadBody;
          readBroken_ = true;
          return {0, bodyErr_};
        }
        if (p.sunk > 0 || p.is_done()) return {p.sunk, {}};
        if (used == 0) break;  // framing split across reads
      }
      Error err;
      if (!ReadSome(err)) {
        bodyErr_ = err;
        return {0, err};
      }
    }
  }

  // Reads and drops the rest of the body, at most kMaxDrain bytes; true
  // when the body has been read to its end.
  bool Drain() {
    RequestParser& p = *parser_;
    if (p.is_done()) return true;
    if (readBroken_ || bodyErr_) return false;
    // The client waits for our go-ahead before it sends the body.
    if (expectContinue_ && !sentContinue_) return false;
    if (auto left = p.content_length_remaining(); left && *left > kMaxDrain) return false;
    p.discard = true;
    size_t total = 0;
    while (!p.is_done() && total <= kMaxDrain) {
      auto [got, err] = ReadBody(nullptr, 0);
      if (err) return false;
      (void)got;
      total += p.sunk;
    }
    return p.is_done();
  }

  class BodyReader final : public Body {
   public:
    BodyReader(Http1Connection& c, Request&) : c_(c) {}
    Result<size_t> Read(char* buf, size_t n) override { return c_.ReadBody(buf, n); }

   private:
    Http1Connection& c_;
  };

  class Writer final : public ResponseWriter {
   public:
    Writer(Http1Connection& c, Request& req, LoopScratch& sc)
        : c_(c), req_(req), sc_(sc), isHead_(req.Method == "HEAD") {}

    bool keepAlive = false;

    Header& Headers() override { return status_ == 0 ? sc_.responseHeader : ignored_; }

    void WriteHeader(int status) override {
      if (status_ != 0) return;
      if (status < 100 || status > 999) {
        Logf("http: invalid WriteHeader code {}", status);
        status = 500;
      }
      if (status < 200 && status != 101) {
        // An interim response: it goes out now, and a final one follows.
        WriteInterim(status);
        return;
      }
      status_ = status;
      bodyAllowed_ = BodyAllowedForStatus(status);
      declared_ = bodyAllowed_ ? DeclaredLength(sc_.responseHeader) : -1;
    }

    Result<size_t> Write(std::string_view data) override {
      if (status_ == 0) WriteHeader(200);
      if (c_.broken_) return {0, c_.writeErr_};
      if (!bodyAllowed_) return {0, ErrBodyNotAllowed};
      if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_)
        return {0, ErrContentLength};
      written_ += static_cast<int64_t>(data.size());
      if (isHead_) {
        // Counted and sniffed, never sent.
        if (!headSent_) {
          if (written_ <= static_cast<int64_t>(kResponseBufferSize)) {
            sc_.body.append(data);
          } else if (!SendHead(false)) {
            return {0, c_.writeErr_};
          }
        }
        return {data.size(), {}};
      }
      if (!headSent_) {
        if (sc_.body.size() + data.size() <= kResponseBufferSize) {
          sc_.body.append(data);
          return {data.size(), {}};
        }
        if (!SendHead(false)) return {0, c_.writeErr_};
      }
      if (!SendBody(data, false)) return {0, c_.writeErr_};
      return {data.size(), {}};
    }

    void Flush() override {
      if (status_ == 0) WriteHeader(200);
      if (!headSent_) (void)SendHead(false);
    }

    // The handler has returned: complete the response.
    void Finish() {
      if (status_ == 0) WriteHeader(200);
      if (!headSent_) {
        // Reading the rest of the body first lets the head say whether
        // the connection stays open.
        if (!c_.Drain()) closeAfter_ = true;
        (void)SendHead(true);
      } else {
        if (chunked_) (void)c_.WriteAll(boost::asio::buffer("0\r\n\r\n", 5));
        if (!c_.Drain()) closeAfter_ = true;
      }
      if (declared_ >= 0 && written_ < declared_ && !isHead_) closeAfter_ = true;
      if (req_.Close) closeAfter_ = true;  // set by the handler after the head went out
      keepAlive = !closeAfter_ && !c_.broken_ && !c_.readBroken_ && c_.parser_->is_done() &&
                  !c_.srv_.shuttingDown.load(std::memory_order_acquire);
    }

   private:
    void WriteInterim(int status) {
      // HTTP/1.0 clients don't expect interim responses.
      if (!req_.ProtoAtLeast(1, 1) || c_.broken_) return;
      if (status == 100) {
        if (c_.sentContinue_) return;
        c_.sentContinue_ = true;
      }
      Completion cmp;
      cmp.status = status;
      cmp.bodyAllowed = false;
      std::string& out = sc_.head;
      out.clear();
      SerializeHead1(out, cmp, sc_.responseHeader, {}, false, ConnectionHeader::None);
      (void)c_.WriteAll(boost::asio::buffer(out));
    }

    // Sends the head (and, when `complete`, the whole response), with the
    // buffered body bytes in the same write.
    bool SendHead(bool complete) {
      headSent_ = true;
      const Header& h = sc_.responseHeader;
      const std::string_view first = std::string_view(sc_.body).substr(0, kResponseBufferSize);
      Completion cmp = Complete(status_, h, first, written_, complete, isHead_);
      if (h.Has("Connection") && HasCloseToken(h.Get("Connection"))) closeAfter_ = true;
      if (req_.Close) closeAfter_ = true;
      if (c_.srv_.shuttingDown.load(std::memory_order_acquire)) closeAfter_ = true;
      const bool body = cmp.bodyAllowed && !isHead_;
      if (body && cmp.declaredLength < 0 && cmp.contentLength < 0) {
        if (req_.ProtoAtLeast(1, 1))
          chunked_ = true;
        else
          closeAfter_ = true;  // the end of the body is the end of the connection
      }
      ConnectionHeader conn = ConnectionHeader::None;
      if (closeAfter_) {
        if (req_.ProtoAtLeast(1, 1) && !HasCloseToken(h.Get("Connection"))) conn = ConnectionHeader::Close;
      } else if (!req_.ProtoAtLeast(1, 1) && !h.Has("Connection")) {
        conn = ConnectionHeader::KeepAlive;
      }
      std::string& out = sc_.head;
      out.clear();
      SerializeHead1(out, cmp, h, c_.loop_.Date(), chunked_, conn);
      if (!body || sc_.body.empty()) {
        if (complete && chunked_) out.append("0\r\n\r\n");
        return c_.WriteAll(boost::asio::buffer(out));
      }
      if (chunked_) {
        AppendHex(out, sc_.body.size());
        out.append("\r\n");
        const std::string_view tail = complete ? "\r\n0\r\n\r\n" : "\r\n";
        const std::array<boost::asio::const_buffer, 3> bufs{
            boost::asio::buffer(out), boost::asio::buffer(sc_.body),
            boost::asio::buffer(tail.data(), tail.size())};
        return c_.WriteAll(bufs);
      }
      if (sc_.body.size() <= kCopyBodyMax) {
        // One contiguous buffer: a plain send, no vector for the kernel.
        out.append(sc_.body);
        return c_.WriteAll(boost::asio::buffer(out));
      }
      const std::array<boost::asio::const_buffer, 2> bufs{boost::asio::buffer(out), boost::asio::buffer(sc_.body)};
      return c_.WriteAll(bufs);
    }

    // Bodies up to this size are copied behind the head rather than sent
    // from their own buffer.
    static constexpr size_t kCopyBodyMax = 1024;

    bool SendBody(std::string_view data, bool) {
      if (data.empty()) return true;
      if (!chunked_) return c_.WriteAll(boost::asio::buffer(data.data(), data.size()));
      std::string& out = sc_.head;
      out.clear();
      AppendHex(out, data.size());
      out.append("\r\n");
      const std::array<boost::asio::const_buffer, 3> bufs{
          boost::asio::buffer(out), boost::asio::buffer(data.data(), data.size()), boost::asio::buffer("\r\n", 2)};
      return c_.WriteAll(bufs);
    }

    static bool HasCloseToken(std::string_view v) noexcept {
      size_t i = 0;
      while (i < v.size()) {
        size_t j = v.find(',', i);
        if (j == std::string_view::npos) j = v.size();
        std::string_view t = v.substr(i, j - i);
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        if (EqualFold(t, "close")) return true;
        i = j + 1;
      }
      return false;
    }

    Http1Connection& c_;
    Request& req_;
    LoopScratch& sc_;
    Header ignored_;
    const bool isHead_;
    int status_ = 0;
    bool bodyAllowed_ = true;
    bool headSent_ = false;
    bool chunked_ = false;
    bool closeAfter_ = false;
    int64_t declared_ = -1;
    int64_t written_ = 0;
  };

  Server::Impl& srv_;
  EventLoop& loop_;
  Stream stream_;
  int fd_;
  std::string remote_;
  ReadBuffer buf_;
  std::optional<RequestParser> parser_;
  std::unique_ptr<boost::asio::steady_timer> lingerTimer_;
  Error bodyErr_;
  Error writeErr_;
  bool closed_ = false;
  bool idle_ = false;
  bool broken_ = false;      // a write failed: the client is gone
  bool readBroken_ = false;  // the request stream can't be read further
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  // Plain connections and their readiness set.
  bool watched_ = false;    // in the set
  bool waiting_ = false;    // the next event resumes reading
  bool eventSeen_ = false;  // an event came while not waiting
  bool lingering_ = false;  // reads only to drop, until the linger ends
  bool hangup_ = false;     // the input has ended (or failed) as far as epoll knows
  // Declared last: leaves the registry before the stream closes.
  Registration reg_;

 public:
  // Per-request state that FinishRequestHeader can't see.
  void BeginRequest(const Request& req) {
    expectContinue_ = req.ProtoAtLeast(1, 1) && EqualFold(req.Headers.Get("Expect"), "100-continue") &&
                      !parser_->is_done();
    sentContinue_ = false;
    bodyErr_ = {};
  }
};

}  // namespace velport::http::internal
