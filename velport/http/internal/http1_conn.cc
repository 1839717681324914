#include "velport/http/internal/http1_conn.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <utility>
#include <unistd.h>

#include "velport/base/ascii.h"
#include "velport/base/log.h"
#include "velport/http/body_limit.h"
#include "velport/http/internal/conn/taken_conn.h"
#include "velport/http/internal/page_cache.h"
#include "velport/http/internal/h1/response_encoder.h"
#include "velport/http/internal/response.h"

namespace velport::http::internal {

namespace {

// Bodies up to this size are copied behind the head rather than sent from
// their own buffer.
constexpr size_t kCopyBodyMax = 1024;
// File ranges from this size on go out with sendfile; smaller ones are
// cheaper read and sent with the head.
constexpr int64_t kSendFileMin = 16 * 1024;
// The most a handler's own thread sends of a file in one call before the
// rest is left to the loop: a bound on the handler's time in the copy.
constexpr int64_t kSendFileInlineMax = 1024 * 1024;
// What one sendfile call is asked for at most (the kernel's own limit is
// just under 2 GiB).
constexpr int64_t kSendFileCallMax = int64_t{1} << 30;
// What the loop sends of a file in one call: the part it checks is cached.
constexpr int64_t kLoopSendFileChunk = 1024 * 1024;
// How long the rest of an unread body is waited for after the handler,
// however slowly it comes, before the connection gives up on it.
constexpr std::chrono::seconds kMaxDrainTime{1};
// How long a closing connection drops what the client still sends.
constexpr std::chrono::milliseconds kLingerTime{500};
// Pipelined requests served in one go before the loop's other connections
// get their turn.
constexpr int kBatch = 16;

const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrTakenOver = Error::New("http: connection has been taken over");
const Error ErrResponseStarted = Error::New("http: response already started");

std::chrono::nanoseconds ThreadCpuTime() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// How far ahead a connection's timer looks: the shortest time limit set,
// so that a limit set after the timer started is never sooner than it;
// at least a second, so that a short limit does not wake every idle
// connection that often (a limit sooner than the timer re-arms it), and
// at most an hour, so that the time it adds to stays far from overflow.
std::chrono::nanoseconds TimerReach(const ServerOptions& o) noexcept {
  std::chrono::nanoseconds reach = std::chrono::hours(1);
  for (const auto d : {o.ReadHeaderTimeout, o.ReadTimeout, o.WriteTimeout, o.IdleTimeout})
    if (d.count() > 0) reach = std::min(reach, d);
  return std::max<std::chrono::nanoseconds>(reach, std::chrono::seconds(1));
}

// Waits as WaitIo does, until `by` at the latest; false once it passed.
bool WaitIoUntil(int fd, IoStatus status, std::chrono::steady_clock::time_point by) {
  if (by == std::chrono::steady_clock::time_point::max()) {
    WaitIo(fd, status);
    return true;
  }
  const auto left = by - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;
  return WaitIoFor(fd, status, std::chrono::ceil<std::chrono::milliseconds>(left));
}

iovec Iov(std::string_view s) noexcept { return {const_cast<char*>(s.data()), s.size()}; }

Error IoError(const char* op, const IoResult& r) {
  if (r.status == IoStatus::Eof && op[0] == 'r') return ErrUnexpectedEOF;
  if (r.err != 0) return Error::Syscall(op, r.err);
  return Error::New(std::string(op) + ": tls failure");
}

}  // namespace

class Http1Conn::BodyReader final : public Body {
 public:
  explicit BodyReader(Http1Conn& c) : c_(c) {}
  Result<size_t> Read(char* buf, size_t n) override { return c_.ReadBody(buf, n); }

 private:
  Http1Conn& c_;
};

class Http1Conn::Writer final : public ResponseWriter {
 public:
  explicit Writer(Http1Conn& c) : c_(c) {}

  Header& Headers() override { return c_.resp_.status == 0 ? *c_.resp_.header : ignored_; }

  void WriteHeader(int status) override {
    Response& r = c_.resp_;
    if (r.status != 0) return;
    status = CheckedStatus(status, *c_.srv_.log);
    if (status < 200 && status != 101) {
      // An interim response: it goes out now, and a final one follows.
      c_.WriteInterim(status);
      return;
    }
    r.status = status;
    r.bodyAllowed = BodyAllowedForStatus(status);
    r.declared = r.bodyAllowed ? DeclaredLength(*r.header) : -1;
  }

  Result<size_t> Write(std::string_view data) override {
    Response& r = c_.resp_;
    if (r.status == 0) WriteHeader(200);
    if (c_.writeBroken_ || c_.PastWriteDeadline()) return {0, c_.writeErr_};
    if (!r.bodyAllowed) return {0, ErrBodyNotAllowed};
    if (PassesDeclared(r.declared, r.written, data.size())) return {0, ErrContentLength};
    r.written += static_cast<int64_t>(data.size());
    if (r.isHead) {
      // Counted and sniffed, never sent.
      if (!r.headSent) {
        if (r.written <= static_cast<int64_t>(kResponseBufferSize)) {
          r.body->append(data);
        } else if (!c_.SendHead(false)) {
          return {0, c_.writeErr_};
        }
      }
      return {data.size(), {}};
    }
    if (!r.headSent) {
      if (r.body->size() + data.size() <= kResponseBufferSize) {
        r.body->append(data);
        return {data.size(), {}};
      }
      if (!c_.SendHead(false)) return {0, c_.writeErr_};
    }
    if (!c_.SendBody(data)) return {0, c_.writeErr_};
    return {data.size(), {}};
  }

  void Flush() override {
    if (c_.resp_.status == 0) WriteHeader(200);
    if (!c_.resp_.headSent) (void)c_.SendHead(false);
  }

  Error SendFile(int fd, int64_t offset, int64_t length) override {
    Response& r = c_.resp_;
    if (length <= 0) return {};
    if (r.status == 0) WriteHeader(200);
    // Small ranges go out with the head in one write; TLS, HEAD and bodies
    // that need chunk framing take the file through Write.
    const bool direct = c_.t_->CanSendFile() && length >= kSendFileMin && !r.isHead && r.bodyAllowed &&
                        !c_.finishing_ && !r.chunked && (r.headSent || r.declared >= 0);
    if (!direct) return ResponseWriter::SendFile(fd, offset, length);
    if (c_.writeBroken_ || c_.PastWriteDeadline()) return c_.writeErr_;
    if (PassesDeclared(r.declared, r.written, static_cast<size_t>(length))) return ErrContentLength;
    if (!r.headSent && !c_.SendHead(false)) return c_.writeErr_;
    r.written += length;
    return c_.SendFileBody(fd, offset, length);
  }

  Error SetReadDeadline(Clock::time_point at) override {
    c_.readBy_ = at;
    return {};
  }
  Error SetWriteDeadline(Clock::time_point at) override {
    c_.writeBy_ = at;
    return {};
  }

  bool OnExchangeEnd(std::function<void(const ExchangeEnd&)> fn) override {
    c_.ends_.Add(std::move(fn));
    return true;
  }

  Result<std::unique_ptr<TakenConn>> TakeOver() override { return c_.TakeOverConn(); }

 private:
  Http1Conn& c_;
  Header ignored_;
};

Http1Conn::Http1Conn(Server::Impl& srv, EventLoop& loop, std::unique_ptr<Transport> t, std::string remote)
    : srv_(srv),
      opt_(srv.options),
      loop_(loop),
      t_(std::move(t)),
      fd_(t_->Fd()),
      remote_(std::move(remote)),
      codec_(ServerCodec::Limits{srv.options.MaxHeaderBytes, srv.options.MaxBodyBytes}),
      timerReach_(TimerReach(srv.options)),
      bufferLimit_(codec_.InputLimit()) {}

void Http1Conn::Register() { reg_.Join(&srv_.conns, this); }

Http1Conn::~Http1Conn() {
  // Dropped without a close (its loop went first): the exchange ends here.
  EndExchange(false);
  if (file_.fd >= 0) ::close(file_.fd);
}

void Http1Conn::Start(bool watched) {
  if (watched) {
    watched_ = true;
    if (!loop_.Rewatch(fd_, this, shared_from_this())) return Close();
  }
  // A shutdown that began before this connection was registered never
  // reached it.
  if (srv_.shuttingDown.load(std::memory_order_acquire)) return Close();
  if (!watched_) {
    if (!loop_.Watch(fd_, this, shared_from_this())) return Close();
    watched_ = true;
  }
  // TLS may hold decrypted bytes already; a plain socket reads as idle.
  if (t_->MayHaveMore()) inputSeen_ = true;
  ArmFor(HeaderLimit());
  WaitRequest();
}

std::chrono::nanoseconds Http1Conn::HeaderLimit() const noexcept {
  return opt_.ReadHeaderTimeout.count() > 0 ? opt_.ReadHeaderTimeout : opt_.ReadTimeout;
}

void Http1Conn::ArmFor(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  SetDeadline(Clock::now() + d);
}

void Http1Conn::ArmAt(Clock::time_point t) {
  if (t == Clock::time_point::max() || deadlineAt_ != Clock::time_point::max()) return;
  SetDeadline(t);
}

void Http1Conn::SetDeadline(Clock::time_point t) {
  deadlineAt_ = t;
  if (deadline_ != 0 && timerAt_ <= t) return;  // it fires in time and looks again
  DropTimer();
  StartTimer();
}

void Http1Conn::StartTimer() {
  timerAt_ = std::min(deadlineAt_, Clock::now() + timerReach_);
  deadline_ = loop_.At(timerAt_, [w = weak_from_this()] {
    if (auto self = w.lock()) self->OnTimer();
  });
}

void Http1Conn::DropTimer() noexcept {
  if (deadline_ != 0) loop_.Cancel(std::exchange(deadline_, 0));
  timerAt_ = Clock::time_point::max();
}

void Http1Conn::OnTimer() {
  deadline_ = 0;
  timerAt_ = Clock::time_point::max();
  if (deadlineAt_ == Clock::time_point::max()) return;
  if (Clock::now() < deadlineAt_) return StartTimer();
  deadlineAt_ = Clock::time_point::max();
  OnDeadline();
}

// Runner: a time limit passed.
void Http1Conn::OnDeadline() {
  if (away_ || state_ == State::Closed) return;
  auto keep = shared_from_this();
  // A request header that has not come whole in time is answered; for
  // everything else the client is gone or too slow to answer.
  if (state_ == State::Reading) return Refuse(408);
  // The time for dropping an unread body is up: the response goes, and
  // the connection closes after it.
  if (state_ == State::Draining && Clock::now() < readBy_) {
    if (Advance()) Resume();
    return;
  }
  Close();
}

void Http1Conn::ReplyBySelf(int status, size_t bodyBytes) {
  if (!opt_.OnServerReply) return;
  if (req_) {
    srv_.Replied(ServerReply{remote_, req_->Method, req_->RequestURI, req_->Proto, status, bodyBytes, {}});
    return;
  }
  // Refused before its header was finished: only what its own request
  // line gave (the scratch request may still hold another client's), and
  // the line's version for Proto; a line that did not parse as it came.
  if (!codec_.SawRequestLine()) {
    srv_.Replied(ServerReply{remote_, {}, {}, {}, status, bodyBytes, RawRequestLine(buf_.Data())});
    return;
  }
  const Request& r = ownsRequest_ ? *ownRequest_ : loop_.Scratch().request;
  const int version = codec_.Version();
  const std::string proto = "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
  srv_.Replied(ServerReply{remote_, r.Method, r.RequestURI, proto, status, bodyBytes, {}});
}

bool Http1Conn::IdleCloses(bool requestWaiting) const noexcept {
  ExchangeFacts f;
  f.idle = true;
  f.requestWaiting = requestWaiting;
  f.shuttingDown = srv_.shuttingDown.load(std::memory_order_acquire);
  return DecidePersistence(f).after != Persistence::After::KeepAlive;
}

void Http1Conn::BeginShutdown() noexcept {
  loop_.Post([w = weak_from_this()] {
    if (auto self = w.lock()) self->OnShutdown();
  });
}

void Http1Conn::Abort() noexcept {
  aborted_.store(true, std::memory_order_release);
  // Wakes a handler blocked in I/O on this connection at once; the
  // descriptor stays valid until the connection leaves the registry.
  ::shutdown(fd_, SHUT_RDWR);
  loop_.Post([w = weak_from_this()] {
    if (auto self = w.lock()) self->OnAbort();
  });
}

void Http1Conn::OnAbort() {
  if (away_) {
    closeWhenBack_ = true;
    if (ioWaiter_) std::exchange(ioWaiter_, {}).Wake();
    return;
  }
  auto keep = shared_from_this();
  Close();
}

void Http1Conn::OnShutdown() {
  if (away_ || state_ != State::Idle) return;
  // A request already in the socket was accepted by the kernel on our
  // behalf: serve it (its response closes the connection) rather than
  // drop it unread.
  int pending = 0;
  if (!IdleCloses(::ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0)) return;
  auto keep = shared_from_this();
  Close();
}

void Http1Conn::OnIo(uint32_t events) {
  if (away_) {
    // The handler's: a parked one waits for this.
    if (ioWaiter_)
      std::exchange(ioWaiter_, {}).Wake();
    else
      ioSeen_ = true;
    return;
  }
  if (state_ == State::Closed) return;
  auto keep = shared_from_this();
  // The end of the input brings one event only, maybe together with the
  // last bytes: remember it until a read sees it.
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hangup_ = true;
  switch (state_) {
    case State::Idle:
    case State::Reading:
      return ReadInput();
    case State::Draining:
    case State::Writing:
      if (events & EPOLLIN) inputSeen_ = true;
      if (Advance()) Resume();
      return;
    case State::Lingering:
      return LingerDrop();
    case State::InHandler:
    case State::Closed:
      return;
  }
}

// Between requests: serve what is buffered, or wait for the next bytes.
void Http1Conn::WaitRequest() {
  if (state_ == State::Closed) return;
  if (!buf_.Empty()) return Process();
  if (IdleCloses(false)) return Close();
  state_ = State::Idle;
  // An idle connection holds no buffer (nor a request): it waits for
  // readability.
  if (buf_.Held()) loop_.Buffers().Give(std::move(buf_));
  ownRequest_.reset();
  ownsRequest_ = false;
  req_ = nullptr;
  if (served_) ArmFor(opt_.IdleTimeout.count() > 0 ? opt_.IdleTimeout : opt_.ReadTimeout);
  WaitReadable();
}

void Http1Conn::WaitReadable() {
  if (!(t_->MayHaveMore() || inputSeen_ || hangup_)) return;
  // Edge-triggered: no new event may come for bytes already there.
  inputSeen_ = false;
  loop_.Post([self = shared_from_this()] {
    if (!self->away_ && (self->state_ == State::Idle || self->state_ == State::Reading)) self->ReadInput();
  });
}

void Http1Conn::ReadInput() {
  if (!buf_.Held()) buf_ = loop_.Buffers().Take();
  if (!buf_.Reserve(4096, bufferLimit_)) return Refuse(431);
  const IoResult r = t_->Read(buf_.Tail(), buf_.TailRoom());
  if (r.status == IoStatus::Ok) {
    buf_.Commit(r.n);
    return Process();
  }
  if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) {
    hangup_ = false;
    if (buf_.Empty()) return WaitRequest();
    return WaitReadable();
  }
  Close();
}

// Parses and serves the buffered requests in turn.
void Http1Conn::Process() {
  for (int served = 0; served < kBatch; ++served) {
    state_ = State::Reading;
    if (!codec_.Begun()) {
      codec_.Begin();
      // A new request: its header has its own time from its first byte
      // (a connection's first one counts from the connection's start).
      if (served_) ArmFor(HeaderLimit());
      // Each request's own: the last one's handler may have moved them.
      readBy_ = opt_.ReadTimeout.count() > 0 ? Clock::now() + opt_.ReadTimeout : Clock::time_point::max();
      writeBy_ = Clock::time_point::max();
      ownsRequest_ = false;
      req_ = nullptr;
    }
    Request& req = ownsRequest_ ? *ownRequest_ : loop_.Scratch().request;
    const ServerCodec::Step step = codec_.ParseHead(buf_.Data(), req, remote_);
    buf_.Consume(step.used);
    if (step.event == ServerCodec::Event::Error) return Refuse(step.status);
    // No request has begun: the connection waits as it did.
    if (step.event == ServerCodec::Event::NoRequest) return WaitRequest();
    if (step.event == ServerCodec::Event::NeedMore) {
      // Part of a header is in the request already: the loop's scratch
      // request serves other connections meanwhile, so this one takes its
      // request along until the rest comes.
      if (!ownsRequest_ && codec_.HeadBegun()) {
        if (!ownRequest_) ownRequest_ = std::make_unique<Request>();
        std::swap(*ownRequest_, req);
        ownsRequest_ = true;
      }
      if (!buf_.Reserve(4096, bufferLimit_)) return Refuse(431);
      return WaitReadable();
    }
    Disarm();
    served_ = true;
    if (opt_.WriteTimeout.count() > 0) writeBy_ = Clock::now() + opt_.WriteTimeout;
    if (!Serve(req)) return;
    if (!Advance()) return;
    if (buf_.Empty()) return WaitRequest();
  }
  // A long pipelined batch: let the loop's other connections in.
  loop_.Post([self = shared_from_this()] {
    if (!self->away_ && self->state_ == State::Idle) self->WaitRequest();
  });
  state_ = State::Idle;
}

void Http1Conn::BeginResponse(Request& req) {
  sc_ = &loop_.Scratch();
  scratchDetached_ = false;
  req_ = &req;
  sc_->responseHeader.Clear();
  sc_->body.clear();
  resp_ = Response{};
  resp_.header = &sc_->responseHeader;
  resp_.body = &sc_->body;
  resp_.isHead = req.Method == "HEAD";
  resp_.facts.http11 = req.ProtoAtLeast(1, 1);
  resp_.facts.requestClose = req.Close;
  tally_.Reset();
  held_.reset();
  finishing_ = false;
  bodyErr_ = {};
  readTimedOut_ = false;
  bodyTooLarge_ = false;
  parked_ = false;
}

// Runs the handler for one parsed request, then completes the response as
// far as it can without waiting. True while this thread still runs the
// loop and the connection is open.
bool Http1Conn::Serve(Request& req) {
  state_ = State::InHandler;
  BeginResponse(req);
  // The connection's last handler blocked, and its next likely asks for
  // the same kind of work: it runs on a thread of its own from the start,
  // while this one goes on with the loop (no stall for the watchdog's
  // threshold, and the loop keeps its thread). At the cap on blocked
  // handlers every handler starts that way, in turn: the loop never holds
  // one it could not hand off.
  if (expectBlocking_ || !loop_.MayRunInline()) {
    (void)loop_.DetachScratch();  // sc_, which stays this exchange's
    scratchDetached_ = true;
    away_ = true;
    Request* r = &req;
    if (loop_.RunBlocking([self = shared_from_this(), r] {
          if (self->aborted_.load(std::memory_order_acquire)) {
            // Closed hard while it waited for a thread: no handler runs.
            self->loop_.Post([self] {
              self->closeWhenBack_ = true;
              self->ComeBack();
            });
            return;
          }
          const auto started = Clock::now();
          const auto cpuStarted = ThreadCpuTime();
          const bool abandon = self->RunHandler(*r, false).abandon;
          // Blocking means long and mostly off the processor; a handler
          // that was merely busy (a slice lost to other work, a large
          // copy) goes back inline.
          const auto wall = Clock::now() - started;
          const auto cpu = ThreadCpuTime() - cpuStarted;
          // A handler that parked waited on its client, not on code of its own.
          self->expectBlocking_ = !self->parked_ && wall >= self->opt_.HandoffAfter && cpu < wall / 2;
          self->loop_.Post([self, abandon] {
            if (abandon) self->closeWhenBack_ = true;
            self->ComeBack();
          });
        }))
      return false;
    // No thread to be had: inline after all, on the scratch it has.
    away_ = false;
  }
  const HandlerRun run = RunHandler(req, true);
  // Left behind, not parked: its own code blocked.
  expectBlocking_ = !run.runner && !parked_;
  if (run.runner && scratchDetached_) {
    loop_.ReleaseScratch(sc_);
    scratchDetached_ = false;
  }
  if (run.runner && takenOver_) {
    Forget();
    return false;
  }
  if (!run.runner) {
    loop_.Post([self = shared_from_this(), abandon = run.abandon] {
      if (abandon) self->closeWhenBack_ = true;
      self->ComeBack();
    });
    return false;
  }
  if (run.abandon) {
    Close();
    return false;
  }
  return true;
}

// Runs the handler and completes the response as far as it can without
// waiting; `onLoop`: on the loop's runner (which may lose the loop).
Http1Conn::HandlerRun Http1Conn::RunHandler(Request& req, bool onLoop) {
  BodyReader body(*this);
  req.body = &body;
  Writer w(*this);
  const bool optionsStar = req.RequestURI == "*" && req.Method == "OPTIONS";
  RunnerState* runner = onLoop ? loop_.EnterHandler(this) : nullptr;
  const bool threw = CallHandler(optionsStar ? *OptionsStarHandler() : *srv_.handler, w, req, remote_, *srv_.log);
  HandlerRun run;
  if (onLoop) run.runner = loop_.ExitHandler(runner);
  req.body = nullptr;
  // The handler has the connection now: nothing of the server's goes out.
  if (takenOver_) return run;
  if (threw) {
    if (!resp_.headSent && !writeBroken_) {
      // Nothing went out yet: the client gets an answer, and the
      // connection, whose request may be half read, closes after it.
      resp_.header->Clear();
      resp_.body->clear();
      resp_.status = 0;
      resp_.written = 0;
      WriteError(w, StatusText(500), 500);
      resp_.facts.serverReply = true;
      readBroken_ = true;
    } else {
      // The response is in an unknown state: nothing more goes out.
      run.abandon = true;
    }
  }
  if (!run.abandon) Finish();
  return run;
}

// The handler has returned: complete the response without blocking; what
// needs waiting is left for Advance.
void Http1Conn::Finish() {
  finishing_ = true;
  // A handler (a body limit) may have asked for the close itself.
  if (req_->Close) resp_.facts.requestClose = true;
  if (resp_.status == 0 && (readTimedOut_ || bodyTooLarge_) && !writeBroken_) {
    // The handler gave up on the body without answering: say why.
    const int status = bodyTooLarge_ ? 413 : 408;
    Writer w(*this);
    resp_.body->clear();
    resp_.written = 0;
    const size_t bytes = WriteStatusReply(w, status);
    resp_.facts.serverReply = true;
    // Before the bytes leave: whoever watches sees it by the time the
    // client does.
    ReplyBySelf(status, bytes);
  }
  if (resp_.status == 0) {
    Writer w(*this);
    w.WriteHeader(200);
  }
  if (resp_.headSent && resp_.chunked) {
    iovec end = Iov(kLastChunk);
    (void)Send(&end, 1);
  }
  if (!codec_.BodyDone()) drainBy_ = Clock::now() + kMaxDrainTime;
  // Most requests have no body left: no drain to set up.
  const Drain d = codec_.BodyDone() ? Drain::Done : DrainAvailable();
  if (d == Drain::NeedMore) {
    if (!resp_.headSent) {
      // The head says whether the connection stays open, which the rest
      // of the body decides: hold the response until then.
      held_ = std::make_unique<HeldResponse>();
      held_->header = *resp_.header;
      held_->body = *resp_.body;
      resp_.header = &held_->header;
      resp_.body = &held_->body;
    }
    state_ = State::Draining;
    return;
  }
  Conclude(d == Drain::Done);
}

void Http1Conn::Conclude(bool bodyDone) {
  ExchangeFacts& f = resp_.facts;
  if (!bodyDone) f.bodyGivenUp = true;
  if (!resp_.headSent) (void)SendHead(true);
  // Known now, and too late for the head to say.
  if (resp_.declared >= 0 && resp_.written < resp_.declared && !resp_.isHead) f.shortBody = true;
  f.writeBroken = writeBroken_;
  f.readBroken = readBroken_;
  f.bodyEnded = codec_.BodyDone();
  if (srv_.shuttingDown.load(std::memory_order_acquire)) f.shuttingDown = true;
  // Whether it stays open does not depend on what is buffered after the
  // request (only how it closes does): known now.
  resp_.keepAlive = DecidePersistence(f).after == Persistence::After::KeepAlive;
  held_.reset();
  state_ = State::Writing;
}

// Runner: moves a finished exchange on (drain, then write). True when the
// connection is ready for its next request; false when it waits for its
// socket or has closed.
bool Http1Conn::Advance() {
  if (state_ == State::Draining) {
    // The response may be out while the rest of its request still comes.
    if (ResponseLeft()) EndExchange(ResponseWhole());
    const Drain d = DrainAvailable();
    if (d == Drain::NeedMore) {
      ArmAt(std::min(readBy_, drainBy_));
      return false;
    }
    Disarm();
    Conclude(d == Drain::Done);
  }
  if (state_ != State::Writing) return false;
  if (!FlushOut(true)) {
    if (writeBroken_) return Close(), false;
    ArmAt(writeBy_);
    return false;
  }
  Disarm();
  EndExchange(ResponseWhole());
  resp_.facts.unreadInput = !buf_.Empty();
  switch (resp_.keepAlive ? Persistence::After::KeepAlive : DecidePersistence(resp_.facts).after) {
    case Persistence::After::KeepAlive:
      codec_.End();
      state_ = State::Idle;
      return true;
    case Persistence::After::Close:
      Close();
      return false;
    case Persistence::After::Linger:
      Linger();
      return false;
  }
  return false;
}

void Http1Conn::Resume() {
  if (state_ != State::Idle) return;
  if (buf_.Empty()) return WaitRequest();
  Process();
}

// Runner: a handler left behind has finished with the connection.
void Http1Conn::ComeBack() {
  away_ = false;
  ioWaiter_ = {};
  ioSeen_ = false;
  loop_.ReleaseScratch(sc_);
  scratchDetached_ = false;
  sc_ = nullptr;
  // Events that came meanwhile were not looked at.
  inputSeen_ = true;
  if (takenOver_) return Forget();
  if (closeWhenBack_) return Close();
  if (Advance()) Resume();
}

Http1Conn::Drain Http1Conn::DrainAvailable() {
  if (codec_.BodyDone()) return Drain::Done;
  if (readBroken_ || bodyErr_) return Drain::Failed;
  if (Clock::now() >= drainBy_) return Drain::Failed;
  for (;;) {
    const ServerCodec::Step step = codec_.Drain(buf_.Data());
    buf_.Consume(step.used);
    switch (step.event) {
      case ServerCodec::Event::BodyEnd:
        return Drain::Done;
      case ServerCodec::Event::Error:
        readBroken_ = true;
        return Drain::Failed;
      case ServerCodec::Event::NeedMore:
        break;
      default:
        return Drain::Failed;
    }
    if (!buf_.Reserve(4096, bufferLimit_)) {
      readBroken_ = true;
      return Drain::Failed;
    }
    const IoResult r = t_->Read(buf_.Tail(), buf_.TailRoom());
    if (r.status == IoStatus::Ok) {
      buf_.Commit(r.n);
      continue;
    }
    if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) return Drain::NeedMore;
    readBroken_ = true;
    return Drain::Failed;
  }
}

bool Http1Conn::FlushOut(bool onLoop) {
  // A queued file range goes before the bytes queued after it.
  while (file_.fd >= 0) {
    if (file_.length == 0) {
      ::close(std::exchange(file_.fd, -1));
      break;
    }
    if (warming_) return false;
    int64_t most = kSendFileCallMax;
    if (onLoop) {
      // The loop sends what is cached; the disk is waited for elsewhere.
      most = kLoopSendFileChunk;
      const int64_t next = std::min(file_.length, most);
      if (WouldWaitForDisk(file_.fd, file_.offset, next) && WarmFile(next)) return false;
    }
    const int64_t before = file_.length;
    if (!SendFileOnce(file_.fd, file_.offset, file_.length, most)) {
      // The response can't be what its head promised: it ends here, and
      // the connection with it.
      ::close(std::exchange(file_.fd, -1));
      return false;
    }
    if (file_.length == before) return false;  // wait for room
  }
  while (outOff_ < out_.size()) {
    iovec v = Iov(std::string_view(out_).substr(outOff_));
    const IoResult r = t_->Write(&v, 1);
    if (r.status == IoStatus::Ok) {
      outOff_ += r.n;
      tally_.Left(r.n);
      continue;
    }
    if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) return false;
    writeBroken_ = true;
    writeErr_ = IoError("write", r);
    return false;
  }
  out_.clear();
  outOff_ = 0;
  // A connection that wrote a large response keeps no large buffer.
  if (out_.capacity() > 64 * 1024) std::string().swap(out_);
  return true;
}

bool Http1Conn::PastWriteDeadline() {
  if (writeBy_ == Clock::time_point::max() || Clock::now() < writeBy_) return false;
  // The response can no longer be what its head says: it ends here, and
  // the connection with it.
  writeBroken_ = true;
  writeErr_ = ErrTimeout;
  return true;
}

// Sends `iov` whole: blocking (after handing the loop off) while a handler
// runs, else queueing what the socket does not take at once.
bool Http1Conn::Send(iovec* iov, int count, BodySpan body) {
  if (writeBroken_ || PastWriteDeadline()) return false;
  tally_.Add(iov, count, body);
  if (outOff_ < out_.size() || file_.fd >= 0) {
    for (int i = 0; i < count; ++i) out_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    if (finishing_) return true;
    count = 0;
  }
  while (count > 0) {
    if (iov[0].iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    const IoResult r = t_->Write(iov, count);
    if (r.status == IoStatus::Ok) {
      tally_.Left(r.n);
      size_t n = r.n;
      while (count > 0 && n >= iov[0].iov_len) {
        n -= iov[0].iov_len;
        ++iov;
        --count;
      }
      if (count > 0) {
        iov[0].iov_base = static_cast<char*>(iov[0].iov_base) + n;
        iov[0].iov_len -= n;
      }
      continue;
    }
    if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) {
      if (finishing_) {
        for (int i = 0; i < count; ++i) out_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        return true;
      }
      if (AwaitIo(r.status, writeBy_)) continue;
      writeBroken_ = true;
      writeErr_ = ErrTimeout;
      return false;
    }
    writeBroken_ = true;
    writeErr_ = IoError("write", r);
    return false;
  }
  // Bytes queued earlier: a handler's write waits until they are out.
  while (!finishing_ && (outOff_ < out_.size() || file_.fd >= 0)) {
    if (FlushOut(false)) break;
    if (writeBroken_) return false;
    if (!AwaitIo(IoStatus::WantWrite, writeBy_)) {
      writeBroken_ = true;
      writeErr_ = ErrTimeout;
      return false;
    }
  }
  return true;
}

// The handler's thread: a file range straight from the file to the
// socket. What the socket does not take at once is queued (on a
// descriptor of our own) and goes out from the loop, so a large file
// holds no thread; a later write of the handler waits for it.
Error Http1Conn::SendFileBody(int fd, int64_t offset, int64_t length) {
  // What was queued earlier goes first.
  while (outOff_ < out_.size() || file_.fd >= 0) {
    if (FlushOut(false)) break;
    if (writeBroken_) return writeErr_;
    if (!AwaitIo(IoStatus::WantWrite, writeBy_)) {
      writeBroken_ = true;
      return writeErr_ = ErrTimeout;
    }
  }
  tally_.AddBody(length);
  // What the socket takes at once goes from here (one call, bounded): a
  // file that fits needs no copy of its descriptor. The rest is queued:
  // the loop sends it when the handler has returned, so the handler's
  // time is its own work, not the wait for the client.
  if (length > 0 && !SendFileOnce(fd, offset, length, kSendFileInlineMax)) return writeErr_;
  if (length > 0) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) {
      file_ = {own, offset, length};
      return {};
    }
    // No descriptor to spare: send it from here.
  }
  while (length > 0) {
    if (!AwaitIo(IoStatus::WantWrite, writeBy_)) {
      writeBroken_ = true;
      return writeErr_ = ErrTimeout;
    }
    if (!SendFileOnce(fd, offset, length, kSendFileCallMax)) return writeErr_;
  }
  return {};
}

bool Http1Conn::WarmFile(int64_t length) {
  const int fd = ::fcntl(file_.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  const int64_t offset = file_.offset;
  warming_ = true;
  // The thread has a descriptor of its own: the connection may close and
  // take file_ with it meanwhile.
  // At the cap on blocked threads the read waits its turn like a handler
  // would, rather than block the loop on the disk.
  if (loop_.RunBlocking([self = shared_from_this(), fd, offset, length] {
        ReadIntoCache(fd, offset, length);
        ::close(fd);
        self->loop_.Post([self] {
          self->warming_ = false;
          if (self->state_ == State::Writing && self->Advance()) self->Resume();
        });
      }))
    return true;
  warming_ = false;
  ::close(fd);
  return false;
}

bool Http1Conn::SendFileOnce(int fd, int64_t& offset, int64_t& length, int64_t most) {
  const IoResult r = t_->SendFile(fd, offset, static_cast<size_t>(std::min(length, most)));
  if (r.status == IoStatus::Ok) {
    length -= static_cast<int64_t>(r.n);
    tally_.Left(r.n);
    return true;
  }
  if (r.status == IoStatus::WantWrite) return true;
  writeBroken_ = true;
  writeErr_ = r.status == IoStatus::Eof ? Error::New("unexpected EOF") : IoError("write", r);
  return false;
}

bool Http1Conn::AwaitIo(IoStatus status, Clock::time_point by, bool giveBuffer) {
  Parker* p = CurrentParker();
  if (!p) {
    // A thread's own stack (no stack to be had for the handler): it
    // blocks, after giving the loop away.
    loop_.HandOff();
    return WaitIoUntil(fd_, status, by);
  }
  parked_ = true;
  WakeToken token = p->Prepare();
  // A reader that waits with nothing buffered gives its buffer back to the
  // loop's pool meanwhile: a parked handler holds none (the loop's pool is
  // the runner's, so the buffer goes there with the post).
  std::shared_ptr<ReadBuffer> spare;
  if (giveBuffer && buf_.Held() && buf_.Empty()) spare = std::make_shared<ReadBuffer>(std::move(buf_));
  // The loop holds the token from now on, and wakes it on the next event
  // of the connection's; one that came while it was away wakes it at once.
  loop_.Post([self = shared_from_this(), token, spare]() mutable {
    if (spare) self->loop_.Buffers().Give(std::move(*spare));
    self->WakeOnIo(std::move(token));
  });
  return p->Park(by);
}

void Http1Conn::WakeOnIo(WakeToken token) {
  if (ioSeen_ || closeWhenBack_ || state_ == State::Closed) {
    ioSeen_ = false;
    return token.Wake();
  }
  ioWaiter_ = std::move(token);
}

bool Http1Conn::ReadSome(Error& err) {
  if (!buf_.Reserve(4096, bufferLimit_)) {
    // Only framing (a chunk header, trailers) stays unconsumed; this much
    // of it is no body.
    readBroken_ = true;
    err = ErrBadBody;
    return false;
  }
  for (;;) {
    const IoResult r = t_->Read(buf_.Tail(), buf_.TailRoom());
    if (r.status == IoStatus::Ok) {
      buf_.Commit(r.n);
      return true;
    }
    if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) {
      if (AwaitIo(r.status, readBy_, true)) {
        // The buffer may have gone back to the pool while the handler waited.
        if (buf_.Reserve(4096, bufferLimit_)) continue;
        readBroken_ = true;
        err = ErrBadBody;
        return false;
      }
      readBroken_ = true;
      readTimedOut_ = true;
      err = ErrTimeout;
      return false;
    }
    readBroken_ = true;
    err = IoError("read", r);
    return false;
  }
}

// Moves body bytes into `dst`. Returns the count; 0 with no error at the
// end of the body.
Result<size_t> Http1Conn::ReadBody(char* dst, size_t n) {
  if (n == 0) return {0, {}};
  if (codec_.BodyDone()) return {0, {}};
  if (bodyErr_) return {0, bodyErr_};
  if (codec_.BodyKnownTooLarge()) {
    // Known to be too large: refused before the client sends it.
    bodyTooLarge_ = true;
    readBroken_ = true;
    bodyErr_ = ErrBodyTooLarge;
    return {0, bodyErr_};
  }
  if (codec_.ContinueOwed()) {
    (void)codec_.TakeContinue();
    iovec v = Iov(kContinueHead);
    if (!Send(&v, 1)) {
      bodyErr_ = writeErr_;
      return {0, bodyErr_};
    }
  }
  for (;;) {
    const ServerCodec::Step step = codec_.ReadBody(buf_.Data(), dst, n);
    buf_.Consume(step.used);
    switch (step.event) {
      case ServerCodec::Event::Body:
        return {step.body, {}};
      case ServerCodec::Event::BodyEnd:
        return {0, {}};
      case ServerCodec::Event::Error:
        readBroken_ = true;
        if (step.status == 413) {
          bodyTooLarge_ = true;
          bodyErr_ = ErrBodyTooLarge;
        } else {
          bodyErr_ = ErrBadBody;
        }
        return {0, bodyErr_};
      default:
        break;
    }
    Error err;
    if (!ReadSome(err)) {
      bodyErr_ = err;
      return {0, err};
    }
  }
}

void Http1Conn::WriteInterim(int status) {
  // HTTP/1.0 clients don't expect interim responses.
  if (!resp_.facts.http11 || writeBroken_) return;
  if (status == 100 && !codec_.TakeContinue()) return;
  std::string& out = sc_->head;
  out.clear();
  SerializeInterim(out, status, *resp_.header);
  iovec v = Iov(out);
  (void)Send(&v, 1);
}

// Sends the head (and, when `complete`, the whole response), with the
// buffered body bytes in the same write.
bool Http1Conn::SendHead(bool complete) {
  Response& r = resp_;
  r.headSent = true;
  const Header& h = *r.header;
  const std::string& body = *r.body;
  const std::string_view first = std::string_view(body).substr(0, kResponseBufferSize);
  const Completion cmp = Complete(r.status, h, first, r.written, complete, r.isHead);
  if (srv_.shuttingDown.load(std::memory_order_acquire)) r.facts.shuttingDown = true;
  // The scratch's head buffer, unless the response is held: then the
  // scratch may serve another request by now.
  std::string localHead;
  std::string& out = held_ ? localHead : sc_->head;
  out.clear();
  codec_.EncodeHead(out, cmp, h, HttpDateNow(), r.isHead, r.facts);
  r.chunked = r.facts.framing == Framing::Chunked;
  if (r.facts.framing == Framing::None || body.empty()) {
    if (complete && r.chunked) out.append(kLastChunk);
    iovec v = Iov(out);
    return Send(&v, 1);
  }
  if (r.chunked) {
    AppendChunkSize(out, body.size());
    const std::string_view tail = complete ? "\r\n0\r\n\r\n" : kChunkEnd;
    std::array<iovec, 3> v{Iov(out), Iov(body), Iov(tail)};
    return Send(v.data(), 3, {out.size(), body.size()});
  }
  if (body.size() <= kCopyBodyMax) {
    // One contiguous buffer: a plain send, no vector for the kernel.
    const size_t headSize = out.size();
    out.append(body);
    iovec v = Iov(out);
    return Send(&v, 1, {headSize, body.size()});
  }
  std::array<iovec, 2> v{Iov(out), Iov(body)};
  return Send(v.data(), 2, {out.size(), body.size()});
}

bool Http1Conn::SendBody(std::string_view data) {
  if (data.empty()) return true;
  if (!resp_.chunked) {
    iovec v = Iov(data);
    return Send(&v, 1, {0, data.size()});
  }
  std::string& sizeLine = sc_->head;
  sizeLine.clear();
  AppendChunkSize(sizeLine, data.size());
  std::array<iovec, 3> v{Iov(sizeLine), Iov(data), Iov(kChunkEnd)};
  return Send(v.data(), 3, {sizeLine.size(), data.size()});
}

// Answers a request refused before any handler ran, then closes.
void Http1Conn::Refuse(int status) {
  Disarm();
  const std::string reply = ErrorReply(status);
  ReplyBySelf(status, ErrorReplyBodySize(reply));
  resp_ = Response{};
  finishing_ = true;
  iovec v = Iov(reply);
  (void)Send(&v, 1);
  resp_.facts.refused = true;
  readBroken_ = true;
  state_ = State::Writing;
  (void)Advance();
}

// Closes after a response: stop sending, then read and drop what the
// client still sends for a moment, so that closing with unread bytes
// doesn't reset the connection before the client has read the response.
void Http1Conn::Linger() {
  if (state_ == State::Closed) return;
  reg_.Reset();
  t_->ShutdownSend();
  if (buf_.Held()) loop_.Buffers().Give(std::move(buf_));
  state_ = State::Lingering;
  lingered_ = 0;
  lingerTimer_ = loop_.After(kLingerTime, [self = shared_from_this()] {
    self->lingerTimer_ = 0;
    self->Close();
  });
  LingerDrop();
}

// Drops what has arrived, then waits for more; a client that sends more
// than a bounded amount meanwhile is not waited for.
void Http1Conn::LingerDrop() {
  char tmp[4096];
  for (;;) {
    const IoResult r = t_->Read(tmp, sizeof tmp);
    if (r.status == IoStatus::Ok) {
      lingered_ += r.n;
      if (lingered_ > kMaxDrain) return Close();
      continue;
    }
    if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) return;
    return Close();
  }
}

// Callers hold a reference: leaving the loop's set may drop the last
// other one.
void Http1Conn::Close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  // Whatever of the response had not left never will.
  EndExchange(false);
  reg_.Reset();
  if (lingerTimer_ != 0) loop_.Cancel(std::exchange(lingerTimer_, 0));
  Disarm();
  DropTimer();
  if (buf_.Held()) loop_.Buffers().Give(std::move(buf_));
  codec_.End();
  held_.reset();
  if (file_.fd >= 0) ::close(std::exchange(file_.fd, -1));
  if (watched_) {
    watched_ = false;
    loop_.Unwatch(fd_);
  }
  if (t_) t_->Close();
}

// The handler's thread: hands the transport and the bytes read past the
// request to the handler; the runner forgets the connection once the
// handler has returned (Forget).
Result<std::unique_ptr<TakenConn>> Http1Conn::TakeOverConn() {
  if (takenOver_) return {nullptr, ErrTakenOver};
  if (resp_.headSent || outOff_ < out_.size() || file_.fd >= 0) return {nullptr, ErrResponseStarted};
  takenOver_ = true;
  writeBroken_ = true;
  writeErr_ = ErrTakenOver;
  bodyErr_ = ErrTakenOver;
  std::string rest(buf_.Data());
  buf_.Consume(rest.size());
  // No longer the server's: Shutdown does not wait for it, Close does not
  // close it. (The runner touches the registration only once the handler
  // has returned.)
  reg_.Reset();
  // Nor does it count towards MaxConnections any more: what its close
  // would tell the server (which it may outlive) is told now.
  if (std::function<void()> closed = t_->TakeOnClose()) closed();
  // The watch moves by a post: this thread may not be the loop's.
  return {MakeTakenConn(loop_, false, std::move(t_), std::move(rest), remote_), {}};
}

// Runner, after the handler that took the connection over has returned:
// everything of the server's own goes, the descriptor (now the taken
// connection's, and watched for it) stays.
void Http1Conn::Forget() {
  state_ = State::Closed;
  EndExchange(true);
  reg_.Reset();
  if (lingerTimer_ != 0) loop_.Cancel(std::exchange(lingerTimer_, 0));
  Disarm();
  DropTimer();
  if (buf_.Held()) loop_.Buffers().Give(std::move(buf_));
  codec_.End();
  held_.reset();
  watched_ = false;
}

bool Http1Conn::ResponseLeft() const noexcept {
  return finishing_ && resp_.headSent && outOff_ >= out_.size() && file_.fd < 0;
}

bool Http1Conn::ResponseWhole() const noexcept {
  return !writeBroken_ && !(resp_.declared >= 0 && resp_.written < resp_.declared && !resp_.isHead);
}

void Http1Conn::EndExchange(bool complete) noexcept {
  if (ends_.Empty()) return;
  ExchangeEnd e;
  e.Status = resp_.status;
  e.BodyBytes = tally_.BodyLeft();
  e.Complete = complete;
  ends_.Fire(e, *srv_.log);
}

}  // namespace velport::http::internal
