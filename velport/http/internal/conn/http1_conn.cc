// Http1Conn, the loop's side: what the loop's runner does with the
// connection (reading and parsing requests, starting each handler,
// draining, sending what is queued, the time limit, lingering, closing,
// shutdown and abort), and the few owner's functions the handler's side
// calls too. The handler's side (running the handler, the Writer and
// BodyReader it is given, its body reads and writes, sendfile, taking
// the connection over) is in http1_exchange.cc.
#include "velport/http/internal/conn/http1_conn.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <utility>
#include <unistd.h>

#include "velport/base/log.h"
#include "velport/http/internal/conn/time_limits.h"
#include "velport/http/internal/h1/response_encoder.h"
#include "velport/http/internal/conn/http1_io.h"
#include "velport/http/internal/files/page_cache.h"

namespace velport::http::internal {

namespace {

// What the loop sends of a file in one call: the part it checks is cached.
constexpr int64_t kLoopSendFileChunk = 1024 * 1024;
// How long a closing connection drops what the client still sends.
constexpr std::chrono::milliseconds kLingerTime{500};
// Pipelined requests served in one go before the loop's other connections
// get their turn.
constexpr int kBatch = 16;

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

}  // namespace

Http1Conn::Http1Conn(ConnEnv& srv, EventLoop& loop, std::unique_ptr<Transport> t, std::string remote)
    : srv_(srv),
      opt_(srv.options),
      loop_(loop),
      fd_(t->Fd()),
      plain_(t->CanSendFile()),
      remote_(std::move(remote)),
      tls_(t->Tls()),
      timerReach_(TimerReach(srv.options)),
      t_(std::move(t)),
      codec_(ServerCodec::Limits{srv.options.MaxHeaderBytes, srv.options.MaxBodyBytes}),
      bufferLimit_(codec_.InputLimit()),
      cancel_(&srv.handlers) {}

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
  ArmFor(internal::HeaderLimit(opt_));
  WaitRequest();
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
    srv_.Replied(ServerReply{remote_, req_->Method, req_->RequestURI, req_->Proto, status, bodyBytes, {},
                             &req_->Headers, req_->Host});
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
    cancel_.Fire();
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
    WatchClient(events);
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

void Http1Conn::WatchClient(uint32_t events) noexcept {
  if (events & (EPOLLHUP | EPOLLERR)) return cancel_.Fire();
  if ((events & EPOLLRDHUP) && InputEndedForGood()) cancel_.Fire();
}

bool Http1Conn::InputEndedForGood() const noexcept {
  // Over TLS the bytes before the end are most likely the client's
  // close_notify, which only the handler's side could decrypt: a TLS
  // client ends its input only as it closes.
  if (!plain_) return true;
  // Bytes before the end are a request still to answer.
  if (nextBuffered_) return false;
  int pending = 0;
  return ::ioctl(fd_, FIONREAD, &pending) != 0 || pending == 0;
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
  if (served_) ArmFor(IdleLimit(opt_));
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
      if (served_) ArmFor(internal::HeaderLimit(opt_));
      // Each request's own: the last one's handler may have moved them.
      readBy_ = opt_.ReadTimeout.count() > 0 ? Clock::now() + opt_.ReadTimeout : Clock::time_point::max();
      writeBy_ = Clock::time_point::max();
      ownsRequest_ = false;
      req_ = nullptr;
    }
    Request& req = ownsRequest_ ? *ownRequest_ : loop_.Scratch().request;
    const ServerCodec::Step step = codec_.ParseHead(buf_.Data(), req, remote_);
    buf_.Consume(step.used);
    if (tls_) req.TLS = tls_;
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
  cancel_.Rearm();
  RequestSlot::Set(req, &cancel_);
  // Bytes after a request without a body begin the next one.
  nextBuffered_ = !buf_.Empty() && codec_.BodyDone();
  // The client had ended its input by the time this request was whole.
  if (hangup_ && buf_.Empty() && !t_->MayHaveMore() && InputEndedForGood()) cancel_.Fire();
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
    cancel_.Fire();
    return false;
  }
  out_.clear();
  outOff_ = 0;
  // A connection that wrote a large response keeps no large buffer.
  if (out_.capacity() > 64 * 1024) std::string().swap(out_);
  return true;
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

void Http1Conn::WakeOnIo(WakeToken token) {
  if (ioSeen_ || closeWhenBack_ || state_ == State::Closed) {
    ioSeen_ = false;
    return token.Wake();
  }
  ioWaiter_ = std::move(token);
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
  // Whatever of the response had not left never will.
  LetGo(false);
  if (file_.fd >= 0) ::close(std::exchange(file_.fd, -1));
  if (watched_) {
    watched_ = false;
    loop_.Unwatch(fd_);
  }
  if (t_) t_->Close();
}

// Runner, after the handler that took the connection over has returned:
// everything of the server's own goes, the descriptor (now the taken
// connection's, and watched for it) stays.
void Http1Conn::Forget() {
  LetGo(true);
  watched_ = false;
}

// What closing and forgetting share: the exchange ends, the registration,
// timers and buffers go.
void Http1Conn::LetGo(bool exchangeComplete) {
  state_ = State::Closed;
  EndExchange(exchangeComplete);
  reg_.Reset();
  if (lingerTimer_ != 0) loop_.Cancel(std::exchange(lingerTimer_, 0));
  Disarm();
  DropTimer();
  if (buf_.Held()) loop_.Buffers().Give(std::move(buf_));
  codec_.End();
  held_.reset();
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
