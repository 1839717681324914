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
      loop_(loop),
      fd_(t->Fd()),
      plain_(t->CanSendFile()),
      remote_(std::move(remote)),
      t_(std::move(t)) {}

Http1Conn::Exchange::Exchange(const ConnEnv& srv)
    : codec(ServerCodec::Limits{srv.options.MaxHeaderBytes, srv.options.MaxBodyBytes}), cancel(&srv.handlers) {}

Http1Conn::Exchange::~Exchange() {
  if (file.fd >= 0) ::close(file.fd);
}

void Http1Conn::Register() { reg_.Join(&srv_.conns, this); }

Http1Conn::~Http1Conn() {
  // Dropped without a close (its loop went first): the exchange ends here.
  EndExchange(false);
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
  ArmFor(internal::HeaderLimit(srv_.options));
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
  if (deadline_ && deadline_.at <= t) return;  // it fires in time and looks again
  DropTimer();
  StartTimer();
}

void Http1Conn::StartTimer() {
  deadline_ = loop_.At(std::min(deadlineAt_, Clock::now() + TimerReach(srv_.options)), [w = weak_from_this()] {
    if (auto self = w.lock()) self->OnTimer();
  });
}

void Http1Conn::DropTimer() noexcept {
  loop_.Cancel(std::exchange(deadline_, {}));
}

void Http1Conn::OnTimer() {
  deadline_ = {};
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
  if (state_ == State::Draining && Clock::now() < ex_->readBy) {
    if (Advance()) Resume();
    return;
  }
  Close();
}

void Http1Conn::ReplyBySelf(int status, size_t bodyBytes) {
  if (!srv_.options.OnServerReply) return;
  if (ex_->req) {
    srv_.Replied(ServerReply{remote_, ex_->req->Method, ex_->req->RequestURI, ex_->req->Proto, status, bodyBytes, {},
                             &ex_->req->Headers, ex_->req->Host});
    return;
  }
  // Refused before its header was finished: only what its own request
  // line gave (the scratch request may still hold another client's), and
  // the line's version for Proto; a line that did not parse as it came.
  if (!ex_->codec.SawRequestLine()) {
    srv_.Replied(ServerReply{remote_, {}, {}, {}, status, bodyBytes, RawRequestLine(ex_->buf.Data())});
    return;
  }
  const Request& r = ex_->ownsRequest ? *ex_->ownRequest : loop_.Scratch().request;
  const int version = ex_->codec.Version();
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
    ex_->cancel.Fire();
    if (ex_->ioWaiter) std::exchange(ex_->ioWaiter, {}).Wake();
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
    if (ex_->ioWaiter)
      std::exchange(ex_->ioWaiter, {}).Wake();
    else
      ex_->ioSeen = true;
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
  if (events & (EPOLLHUP | EPOLLERR)) return ex_->cancel.Fire();
  if ((events & EPOLLRDHUP) && InputEndedForGood()) ex_->cancel.Fire();
}

bool Http1Conn::InputEndedForGood() const noexcept {
  // Over TLS the bytes before the end are most likely the client's
  // close_notify, which only the handler's side could decrypt: a TLS
  // client ends its input only as it closes.
  if (!plain_) return true;
  // Bytes before the end are a request still to answer.
  if (ex_->nextBuffered) return false;
  int pending = 0;
  return ::ioctl(fd_, FIONREAD, &pending) != 0 || pending == 0;
}

// Between requests: serve what is buffered, or wait for the next bytes.
void Http1Conn::WaitRequest() {
  if (state_ == State::Closed) return;
  if (ex_ && !ex_->buf.Empty()) return Process();
  if (IdleCloses(false)) return Close();
  state_ = State::Idle;
  ReleaseExchange();
  if (served_) ArmFor(IdleLimit(srv_.options));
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

void Http1Conn::Exchange::Recycle() noexcept {
  // An exchange that kept its connection ends as a new one begins (the
  // codec ended, nothing queued or held, nothing broken, no handler
  // waiting, no linger), but for what every request sets before it reads
  // it (Process, BeginResponse, Refuse) and what is left to reset here.
  req = nullptr;
  ownRequest.reset();
  ownsRequest = false;
  drainBy = Clock::time_point::max();
  // A large response's queue is not kept for the next one.
  if (out.capacity() > kReadBufferSize) std::string().swap(out);
}

void Http1Conn::BeginExchange() {
  if (ex_) return;
  // Only HTTP/1.x connections give the loop spares.
  if (std::unique_ptr<LoopSpare> spare = loop_.TakeSpare())
    ex_.reset(static_cast<Exchange*>(spare.release()));
  else
    ex_ = std::make_unique<Exchange>(srv_);
}

void Http1Conn::ReleaseExchange() noexcept {
  if (!ex_) return;
  // The buffer goes back to the loop's pool for the next connection to read.
  if (ex_->buf.Held()) loop_.Buffers().Give(std::move(ex_->buf));
  ex_->Recycle();
  // Blank lines before a request line count towards a limit across reads
  // (the codec keeps the count): a client that sends them keeps its
  // exchange, so that it can't send them without end.
  if (!ex_->blankLines) loop_.GiveSpare(std::move(ex_));
}

void Http1Conn::ReadInput() {
  BeginExchange();
  if (!ex_->buf.Held()) ex_->buf = loop_.Buffers().Take();
  if (!ex_->buf.Reserve(4096, ex_->codec.InputLimit())) return Refuse(431);
  const IoResult r = t_->Read(ex_->buf.Tail(), ex_->buf.TailRoom());
  if (r.status == IoStatus::Ok) {
    ex_->buf.Commit(r.n);
    return Process();
  }
  if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) {
    hangup_ = false;
    if (ex_->buf.Empty()) return WaitRequest();
    return WaitReadable();
  }
  Close();
}

// Parses and serves the buffered requests in turn.
void Http1Conn::Process() {
  for (int served = 0; served < kBatch; ++served) {
    state_ = State::Reading;
    if (!ex_->codec.Begun()) {
      ex_->codec.Begin();
      // A new request: its header has its own time from its first byte
      // (a connection's first one counts from the connection's start).
      if (served_) ArmFor(internal::HeaderLimit(srv_.options));
      // Each request's own: the last one's handler may have moved them.
      ex_->readBy = srv_.options.ReadTimeout.count() > 0 ? Clock::now() + srv_.options.ReadTimeout : Clock::time_point::max();
      ex_->writeBy = Clock::time_point::max();
      ex_->ownsRequest = false;
      ex_->req = nullptr;
    }
    Request& req = ex_->ownsRequest ? *ex_->ownRequest : loop_.Scratch().request;
    const ServerCodec::Step step = ex_->codec.ParseHead(ex_->buf.Data(), req, remote_);
    ex_->buf.Consume(step.used);
    if (!plain_) req.TLS = t_->Tls();
    if (step.event == ServerCodec::Event::Error) return Refuse(step.status);
    // No request has begun: the connection waits as it did.
    if (step.event == ServerCodec::Event::NoRequest) {
      ex_->blankLines = true;
      return WaitRequest();
    }
    if (step.event == ServerCodec::Event::NeedMore) {
      // Part of a header is in the request already: the loop's scratch
      // request serves other connections meanwhile, so this one takes its
      // request along until the rest comes.
      if (!ex_->ownsRequest && ex_->codec.HeadBegun()) {
        if (!ex_->ownRequest) ex_->ownRequest = std::make_unique<Request>();
        std::swap(*ex_->ownRequest, req);
        ex_->ownsRequest = true;
      }
      if (!ex_->buf.Reserve(4096, ex_->codec.InputLimit())) return Refuse(431);
      return WaitReadable();
    }
    Disarm();
    ex_->blankLines = false;  // the codec starts counting afresh after a header
    served_ = true;
    if (srv_.options.WriteTimeout.count() > 0) ex_->writeBy = Clock::now() + srv_.options.WriteTimeout;
    if (!Serve(req)) return;
    if (!Advance()) return;
    if (ex_->buf.Empty()) return WaitRequest();
  }
  // A long pipelined batch: let the loop's other connections in.
  loop_.Post([self = shared_from_this()] {
    if (!self->away_ && self->state_ == State::Idle) self->WaitRequest();
  });
  state_ = State::Idle;
}

void Http1Conn::BeginResponse(Request& req) {
  ex_->sc = &loop_.Scratch();
  ex_->scratchDetached = false;
  ex_->req = &req;
  ex_->sc->responseHeader.Clear();
  ex_->sc->body.clear();
  ex_->resp = Response{};
  ex_->resp.header = &ex_->sc->responseHeader;
  ex_->resp.body = &ex_->sc->body;
  ex_->resp.isHead = req.Method == "HEAD";
  ex_->resp.facts.http11 = req.ProtoAtLeast(1, 1);
  ex_->resp.facts.requestClose = req.Close;
  ex_->cancel.Rearm();
  RequestSlot::Set(req, &ex_->cancel);
  // Bytes after a request without a body begin the next one.
  ex_->nextBuffered = !ex_->buf.Empty() && ex_->codec.BodyDone();
  // The client had ended its input by the time this request was whole.
  if (hangup_ && ex_->buf.Empty() && !t_->MayHaveMore() && InputEndedForGood()) ex_->cancel.Fire();
  ex_->tally.Reset();
  ex_->held.reset();
  ex_->finishing = false;
  ex_->bodyErr = {};
  ex_->readTimedOut = false;
  ex_->bodyTooLarge = false;
  ex_->parked = false;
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
    (void)loop_.DetachScratch();  // ex_->sc, which stays this exchange's
    ex_->scratchDetached = true;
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
          self->expectBlocking_ = !self->ex_->parked && wall >= self->srv_.options.HandoffAfter && cpu < wall / 2;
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
  expectBlocking_ = !run.runner && !ex_->parked;
  if (run.runner && ex_->scratchDetached) {
    loop_.ReleaseScratch(ex_->sc);
    ex_->scratchDetached = false;
  }
  if (run.runner && ex_->takenOver) {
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
  ExchangeFacts& f = ex_->resp.facts;
  if (!bodyDone) f.bodyGivenUp = true;
  if (!ex_->resp.headSent) (void)SendHead(true);
  // Known now, and too late for the head to say.
  if (ex_->resp.declared >= 0 && ex_->resp.written < ex_->resp.declared && !ex_->resp.isHead) f.shortBody = true;
  f.writeBroken = ex_->writeBroken;
  f.readBroken = ex_->readBroken;
  f.bodyEnded = ex_->codec.BodyDone();
  if (srv_.shuttingDown.load(std::memory_order_acquire)) f.shuttingDown = true;
  // Whether it stays open does not depend on what is buffered after the
  // request (only how it closes does): known now.
  ex_->resp.keepAlive = DecidePersistence(f).after == Persistence::After::KeepAlive;
  ex_->held.reset();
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
      ArmAt(std::min(ex_->readBy, ex_->drainBy));
      return false;
    }
    Disarm();
    Conclude(d == Drain::Done);
  }
  if (state_ != State::Writing) return false;
  if (!FlushOut(true)) {
    if (ex_->writeBroken) return Close(), false;
    ArmAt(ex_->writeBy);
    return false;
  }
  Disarm();
  EndExchange(ResponseWhole());
  ex_->resp.facts.unreadInput = !ex_->buf.Empty();
  switch (ex_->resp.keepAlive ? Persistence::After::KeepAlive : DecidePersistence(ex_->resp.facts).after) {
    case Persistence::After::KeepAlive:
      ex_->codec.End();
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
  if (ex_->buf.Empty()) return WaitRequest();
  Process();
}

// Runner: a handler left behind has finished with the connection.
void Http1Conn::ComeBack() {
  away_ = false;
  ex_->ioWaiter = {};
  ex_->ioSeen = false;
  loop_.ReleaseScratch(ex_->sc);
  ex_->scratchDetached = false;
  ex_->sc = nullptr;
  // Events that came meanwhile were not looked at.
  inputSeen_ = true;
  if (ex_->takenOver) return Forget();
  if (closeWhenBack_) return Close();
  if (Advance()) Resume();
}

Http1Conn::Drain Http1Conn::DrainAvailable() {
  if (ex_->codec.BodyDone()) return Drain::Done;
  if (ex_->readBroken || ex_->bodyErr) return Drain::Failed;
  if (Clock::now() >= ex_->drainBy) return Drain::Failed;
  for (;;) {
    const ServerCodec::Step step = ex_->codec.Drain(ex_->buf.Data());
    ex_->buf.Consume(step.used);
    switch (step.event) {
      case ServerCodec::Event::BodyEnd:
        return Drain::Done;
      case ServerCodec::Event::Error:
        ex_->readBroken = true;
        return Drain::Failed;
      case ServerCodec::Event::NeedMore:
        break;
      default:
        return Drain::Failed;
    }
    if (!ex_->buf.Reserve(4096, ex_->codec.InputLimit())) {
      ex_->readBroken = true;
      return Drain::Failed;
    }
    const IoResult r = t_->Read(ex_->buf.Tail(), ex_->buf.TailRoom());
    if (r.status == IoStatus::Ok) {
      ex_->buf.Commit(r.n);
      continue;
    }
    if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) return Drain::NeedMore;
    ex_->readBroken = true;
    return Drain::Failed;
  }
}

bool Http1Conn::FlushOut(bool onLoop) {
  // A queued file range goes before the bytes queued after it.
  while (ex_->file.fd >= 0) {
    if (ex_->file.length == 0) {
      ::close(std::exchange(ex_->file.fd, -1));
      break;
    }
    if (ex_->warming) return false;
    int64_t most = kSendFileCallMax;
    if (onLoop) {
      // The loop sends what is cached; the disk is waited for elsewhere.
      most = kLoopSendFileChunk;
      const int64_t next = std::min(ex_->file.length, most);
      if (WouldWaitForDisk(ex_->file.fd, ex_->file.offset, next) && WarmFile(next)) return false;
    }
    const int64_t before = ex_->file.length;
    if (!SendFileOnce(ex_->file.fd, ex_->file.offset, ex_->file.length, most)) {
      // The response can't be what its head promised: it ends here, and
      // the connection with it.
      ::close(std::exchange(ex_->file.fd, -1));
      return false;
    }
    if (ex_->file.length == before) return false;  // wait for room
  }
  while (ex_->outOff < ex_->out.size()) {
    iovec v = Iov(std::string_view(ex_->out).substr(ex_->outOff));
    const IoResult r = t_->Write(&v, 1);
    if (r.status == IoStatus::Ok) {
      ex_->outOff += r.n;
      ex_->tally.Left(r.n);
      continue;
    }
    if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) return false;
    ex_->writeBroken = true;
    ex_->writeErr = IoError("write", r);
    ex_->cancel.Fire();
    return false;
  }
  ex_->out.clear();
  ex_->outOff = 0;
  // A connection that wrote a large response keeps no large buffer.
  if (ex_->out.capacity() > 64 * 1024) std::string().swap(ex_->out);
  return true;
}

bool Http1Conn::WarmFile(int64_t length) {
  const int fd = ::fcntl(ex_->file.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  const int64_t offset = ex_->file.offset;
  ex_->warming = true;
  // The thread has a descriptor of its own: the connection may close and
  // take ex_->file with it meanwhile.
  // At the cap on blocked threads the read waits its turn like a handler
  // would, rather than block the loop on the disk.
  if (loop_.RunBlocking([self = shared_from_this(), fd, offset, length] {
        ReadIntoCache(fd, offset, length);
        ::close(fd);
        self->loop_.Post([self] {
          self->ex_->warming = false;
          if (self->state_ == State::Writing && self->Advance()) self->Resume();
        });
      }))
    return true;
  ex_->warming = false;
  ::close(fd);
  return false;
}

void Http1Conn::WakeOnIo(WakeToken token) {
  if (ex_->ioSeen || closeWhenBack_ || state_ == State::Closed) {
    ex_->ioSeen = false;
    return token.Wake();
  }
  ex_->ioWaiter = std::move(token);
}

// Answers a request refused before any handler ran, then closes.
void Http1Conn::Refuse(int status) {
  Disarm();
  const std::string reply = ErrorReply(status);
  ReplyBySelf(status, ErrorReplyBodySize(reply));
  ex_->resp = Response{};
  ex_->finishing = true;
  iovec v = Iov(reply);
  (void)Send(&v, 1);
  ex_->resp.facts.refused = true;
  ex_->readBroken = true;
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
  if (ex_->buf.Held()) loop_.Buffers().Give(std::move(ex_->buf));
  state_ = State::Lingering;
  ex_->lingered = 0;
  ex_->lingerTimer = loop_.After(kLingerTime, [self = shared_from_this()] {
    self->ex_->lingerTimer = {};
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
      ex_->lingered += r.n;
      if (ex_->lingered > kMaxDrain) return Close();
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
  if (ex_ && ex_->file.fd >= 0) ::close(std::exchange(ex_->file.fd, -1));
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
  Disarm();
  DropTimer();
  if (!ex_) return;
  loop_.Cancel(std::exchange(ex_->lingerTimer, {}));
  if (ex_->buf.Held()) loop_.Buffers().Give(std::move(ex_->buf));
  ex_->codec.End();
  ex_->held.reset();
}

bool Http1Conn::ResponseLeft() const noexcept {
  return ex_->finishing && ex_->resp.headSent && ex_->outOff >= ex_->out.size() && ex_->file.fd < 0;
}

bool Http1Conn::ResponseWhole() const noexcept {
  return !ex_->writeBroken && !(ex_->resp.declared >= 0 && ex_->resp.written < ex_->resp.declared && !ex_->resp.isHead);
}

void Http1Conn::EndExchange(bool complete) noexcept {
  if (!ex_ || ex_->ends.Empty()) return;
  ExchangeEnd e;
  e.Status = ex_->resp.status;
  e.BodyBytes = ex_->tally.BodyLeft();
  e.Complete = complete;
  ex_->ends.Fire(e, *srv_.log);
}

}  // namespace velport::http::internal
