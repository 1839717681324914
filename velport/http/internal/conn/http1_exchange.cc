// Http1Conn, the handler's side: what runs on the thread that runs a
// request's handler (the runner inline, or a thread the handler was
// handed off to or left behind on): the Writer and BodyReader the handler
// is given, its body reads, its writes and file sends, the waits they
// park on, and taking the connection over; then, once the handler has
// returned, completing its response without waiting. The loop's side
// (reading requests, draining, sending what is queued, time limits,
// lingering, closing) is in http1_conn.cc.
#include "velport/http/internal/conn/http1_conn.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <utility>

#include "velport/base/log.h"
#include "velport/http/body_limit.h"
#include "velport/http/internal/conn/taken_conn.h"
#include "velport/http/internal/h1/response_encoder.h"
#include "velport/http/internal/conn/http1_io.h"
#include "velport/http/internal/loop/call_handler.h"
#include "velport/http/internal/wire/completion.h"
#include "velport/http/internal/wire/io_errors.h"

namespace velport::http::internal {

namespace {

// Bodies up to this size are copied behind the head rather than sent from
// their own buffer.
constexpr size_t kCopyBodyMax = 1024;
// What content sniffing looks at, at most.
constexpr size_t kSniffSample = 512;
// File ranges from this size on go out with sendfile; smaller ones are
// cheaper read and sent with the head.
constexpr int64_t kSendFileMin = 16 * 1024;
// The most a handler's own thread sends of a file in one call before the
// rest is left to the loop: a bound on the handler's time in the copy.
constexpr int64_t kSendFileInlineMax = 1024 * 1024;
// How long the rest of an unread body is waited for after the handler,
// however slowly it comes, before the connection gives up on it.
constexpr std::chrono::seconds kMaxDrainTime{1};

const Error ErrTakenOver = Error::New("http: connection has been taken over");
const Error ErrResponseStarted = Error::New("http: response already started");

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

  Header& Headers() override { return c_.ex_->resp.status == 0 ? *c_.ex_->resp.header : ignored_; }

  void WriteHeader(int status) override {
    Response& r = c_.ex_->resp;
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
    Response& r = c_.ex_->resp;
    if (r.status == 0) WriteHeader(200);
    if (c_.ex_->writeBroken || c_.PastWriteDeadline()) return {0, c_.ex_->writeErr};
    if (!r.bodyAllowed) return {0, ErrBodyNotAllowed};
    if (PassesDeclared(r.declared, r.written, data.size())) return {0, ErrContentLength};
    r.written += static_cast<int64_t>(data.size());
    if (r.isHead) {
      // Counted and sniffed, never sent.
      if (!r.headSent) {
        if (r.written <= static_cast<int64_t>(kResponseBufferSize)) {
          r.body->append(data);
        } else if (!c_.SendHead(false, data)) {
          return {0, c_.ex_->writeErr};
        }
      }
      return {data.size(), {}};
    }
    if (!r.headSent) {
      if (r.body->size() + data.size() <= kResponseBufferSize) {
        r.body->append(data);
        return {data.size(), {}};
      }
      // The head, what is held and this write: one system call.
      if (!c_.SendHead(false, data)) return {0, c_.ex_->writeErr};
      return {data.size(), {}};
    }
    if (!c_.SendBody(data)) return {0, c_.ex_->writeErr};
    return {data.size(), {}};
  }

  void Flush() override {
    if (c_.ex_->resp.status == 0) WriteHeader(200);
    if (!c_.ex_->resp.headSent) (void)c_.SendHead(false);
  }

  Error SendFile(int fd, int64_t offset, int64_t length) override {
    Response& r = c_.ex_->resp;
    if (length <= 0) return {};
    if (r.status == 0) WriteHeader(200);
    // Small ranges go out with the head in one write; TLS, HEAD and bodies
    // that need chunk framing take the file through Write.
    const bool direct = c_.t_->CanSendFile() && length >= kSendFileMin && !r.isHead && r.bodyAllowed &&
                        !c_.ex_->finishing && !r.chunked && (r.headSent || r.declared >= 0);
    if (!direct) return ResponseWriter::SendFile(fd, offset, length);
    if (c_.ex_->writeBroken || c_.PastWriteDeadline()) return c_.ex_->writeErr;
    if (PassesDeclared(r.declared, r.written, static_cast<size_t>(length))) return ErrContentLength;
    if (!r.headSent && !c_.SendHead(false)) return c_.ex_->writeErr;
    r.written += length;
    return c_.SendFileBody(fd, offset, length);
  }

  Error SetReadDeadline(Clock::time_point at) override {
    c_.ex_->readBy = at;
    return {};
  }
  Error SetWriteDeadline(Clock::time_point at) override {
    c_.ex_->writeBy = at;
    return {};
  }

  bool OnExchangeEnd(std::function<void(const ExchangeEnd&)> fn) override {
    c_.ex_->ends.Add(std::move(fn));
    return true;
  }

  Result<std::unique_ptr<TakenConn>> TakeOver() override { return c_.TakeOverConn(); }

 private:
  Http1Conn& c_;
  Header ignored_;
};

// Runs the handler and completes the response as far as it can without
// waiting; `onLoop`: on the loop's runner (which may lose the loop).
Http1Conn::HandlerRun Http1Conn::RunHandler(Request& req, bool onLoop) {
  BodyReader body(*this);
  req.body = &body;
  Writer w(*this);
  const bool optionsStar = req.RequestURI == "*" && req.Method == "OPTIONS";
  RunnerState* runner = onLoop ? loop_.EnterHandler(this) : nullptr;
  const bool threw = CallHandler(optionsStar ? *OptionsStarHandler() : *srv_.handler, w, req, remote_, *srv_.log);
  ex_->cancel.End();
  HandlerRun run;
  if (onLoop) run.runner = loop_.ExitHandler(runner);
  req.body = nullptr;
  // The handler has the connection now: nothing of the server's goes out.
  if (ex_->takenOver) return run;
  if (threw) {
    if (!ex_->resp.headSent && !ex_->writeBroken) {
      // Nothing went out yet: the client gets an answer, and the
      // connection, whose request may be half read, closes after it.
      ex_->resp.header->Clear();
      ex_->resp.body->clear();
      ex_->resp.status = 0;
      ex_->resp.written = 0;
      WriteError(w, StatusText(500), 500);
      ex_->resp.facts.serverReply = true;
      ex_->readBroken = true;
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
  ex_->finishing = true;
  // A handler (a body limit) may have asked for the close itself.
  if (ex_->req->Close) ex_->resp.facts.requestClose = true;
  if (ex_->resp.status == 0 && (ex_->readTimedOut || ex_->bodyTooLarge) && !ex_->writeBroken) {
    // The handler gave up on the body without answering: say why.
    const int status = ex_->bodyTooLarge ? 413 : 408;
    Writer w(*this);
    ex_->resp.body->clear();
    ex_->resp.written = 0;
    const size_t bytes = WriteStatusReply(w, status);
    ex_->resp.facts.serverReply = true;
    // Before the bytes leave: whoever watches sees it by the time the
    // client does.
    ReplyBySelf(status, bytes);
  }
  if (ex_->resp.status == 0) {
    Writer w(*this);
    w.WriteHeader(200);
  }
  if (ex_->resp.headSent && ex_->resp.chunked) {
    iovec end = Iov(kLastChunk);
    (void)Send(&end, 1);
  }
  if (!ex_->codec.BodyDone()) ex_->drainBy = Clock::now() + kMaxDrainTime;
  // Most requests have no body left: no drain to set up.
  const Drain d = ex_->codec.BodyDone() ? Drain::Done : DrainAvailable();
  if (d == Drain::NeedMore) {
    if (!ex_->resp.headSent) {
      // The head says whether the connection stays open, which the rest
      // of the body decides: hold the response until then.
      ex_->held = std::make_unique<HeldResponse>();
      ex_->held->header = *ex_->resp.header;
      ex_->held->body = *ex_->resp.body;
      ex_->resp.header = &ex_->held->header;
      ex_->resp.body = &ex_->held->body;
    }
    state_ = State::Draining;
    return;
  }
  Conclude(d == Drain::Done);
}

bool Http1Conn::PastWriteDeadline() {
  if (ex_->writeBy == Clock::time_point::max() || Clock::now() < ex_->writeBy) return false;
  // The response can no longer be what its head says: it ends here, and
  // the connection with it.
  ex_->writeBroken = true;
  ex_->writeErr = ErrTimeout();
  return true;
}

// Sends `iov` whole: blocking (after handing the loop off) while a handler
// runs, else queueing what the socket does not take at once.
bool Http1Conn::Send(iovec* iov, int count, BodySpan body) {
  if (ex_->writeBroken || PastWriteDeadline()) return false;
  ex_->tally.Add(iov, count, body);
  if (ex_->outOff < ex_->out.size() || ex_->file.fd >= 0) {
    for (int i = 0; i < count; ++i) ex_->out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    if (ex_->finishing) return true;
    count = 0;
  }
  while (count > 0) {
    if (iov[0].iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    if (!ex_->finishing) TakeTurns();
    const IoResult r = t_->Write(iov, count);
    if (r.status == IoStatus::Ok) {
      ex_->tally.Left(r.n);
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
      if (ex_->finishing) {
        for (int i = 0; i < count; ++i) ex_->out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        return true;
      }
      if (AwaitIo(r.status, ex_->writeBy)) continue;
      ex_->writeBroken = true;
      ex_->writeErr = ErrTimeout();
      return false;
    }
    ex_->writeBroken = true;
    ex_->writeErr = IoError("write", r);
    ex_->cancel.Fire();
    return false;
  }
  // Bytes queued earlier: a handler's write waits until they are out.
  while (!ex_->finishing && (ex_->outOff < ex_->out.size() || ex_->file.fd >= 0)) {
    if (FlushOut(false)) break;
    if (ex_->writeBroken) return false;
    if (!AwaitIo(IoStatus::WantWrite, ex_->writeBy)) {
      ex_->writeBroken = true;
      ex_->writeErr = ErrTimeout();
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
  while (ex_->outOff < ex_->out.size() || ex_->file.fd >= 0) {
    if (FlushOut(false)) break;
    if (ex_->writeBroken) return ex_->writeErr;
    if (!AwaitIo(IoStatus::WantWrite, ex_->writeBy)) {
      ex_->writeBroken = true;
      return ex_->writeErr = ErrTimeout();
    }
  }
  ex_->tally.AddBody(length);
  // What the socket takes at once goes from here (one call, bounded): a
  // file that fits needs no copy of its descriptor. The rest is queued:
  // the loop sends it when the handler has returned, so the handler's
  // time is its own work, not the wait for the client.
  if (length > 0 && !SendFileOnce(fd, offset, length, kSendFileInlineMax)) return ex_->writeErr;
  if (length > 0) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) {
      ex_->file = {own, offset, length};
      return {};
    }
    // No descriptor to spare: send it from here.
  }
  while (length > 0) {
    if (!AwaitIo(IoStatus::WantWrite, ex_->writeBy)) {
      ex_->writeBroken = true;
      return ex_->writeErr = ErrTimeout();
    }
    if (!SendFileOnce(fd, offset, length, kSendFileCallMax)) return ex_->writeErr;
  }
  return {};
}

bool Http1Conn::SendFileOnce(int fd, int64_t& offset, int64_t& length, int64_t most) {
  const IoResult r = t_->SendFile(fd, offset, static_cast<size_t>(std::min(length, most)));
  if (r.status == IoStatus::Ok) {
    length -= static_cast<int64_t>(r.n);
    ex_->tally.Left(r.n);
    return true;
  }
  if (r.status == IoStatus::WantWrite) return true;
  ex_->writeBroken = true;
  ex_->writeErr = r.status == IoStatus::Eof ? Error::New("unexpected EOF") : IoError("write", r);
  ex_->cancel.Fire();
  return false;
}

void Http1Conn::TakeTurns() {
  if (!ex_->turns.Spent()) return;
  Parker* p = CurrentParker();
  if (!p) return;  // a thread of its own holds no loop
  // Given up for the library, like a wait on the client: the handler's
  // own code did not block (Serve reads this for the next request).
  ex_->parked = true;
  p->Yield();
}

bool Http1Conn::AwaitIo(IoStatus status, Clock::time_point by, bool giveBuffer) {
  ex_->turns.Waited();
  Parker* p = CurrentParker();
  if (!p) {
    // A thread's own stack (no stack to be had for the handler): it
    // blocks, after giving the loop away.
    loop_.HandOff();
    return WaitIoUntil(fd_, status, by);
  }
  ex_->parked = true;
  WakeToken token = p->Prepare();
  // A reader that waits with nothing buffered gives its buffer back to the
  // loop's pool meanwhile: a parked handler holds none (the loop's pool is
  // the runner's, so the buffer goes there with the post).
  std::shared_ptr<ReadBuffer> spare;
  if (giveBuffer && ex_->buf.Held() && ex_->buf.Empty()) spare = std::make_shared<ReadBuffer>(std::move(ex_->buf));
  // The loop holds the token from now on, and wakes it on the next event
  // of the connection's; one that came while it was away wakes it at once.
  loop_.Post([self = shared_from_this(), token, spare]() mutable {
    if (spare) self->loop_.Buffers().Give(std::move(*spare));
    self->WakeOnIo(std::move(token));
  });
  return p->Park(by);
}

bool Http1Conn::ReadSome(Error& err) {
  if (!ex_->buf.Reserve(4096, ex_->codec.InputLimit())) {
    // Only framing (a chunk header, trailers) stays unconsumed; this much
    // of it is no body.
    ex_->readBroken = true;
    err = ErrBadBody;
    return false;
  }
  for (;;) {
    TakeTurns();
    const IoResult r = t_->Read(ex_->buf.Tail(), ex_->buf.TailRoom());
    if (r.status == IoStatus::Ok) {
      ex_->buf.Commit(r.n);
      return true;
    }
    if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) {
      if (AwaitIo(r.status, ex_->readBy, true)) {
        // The buffer may have gone back to the pool while the handler waited.
        if (ex_->buf.Reserve(4096, ex_->codec.InputLimit())) continue;
        ex_->readBroken = true;
        err = ErrBadBody;
        return false;
      }
      ex_->readBroken = true;
      ex_->readTimedOut = true;
      err = ErrTimeout();
      return false;
    }
    ex_->readBroken = true;
    err = IoError("read", r);
    return false;
  }
}

// Moves body bytes into `dst`. Returns the count; 0 with no error at the
// end of the body.
Result<size_t> Http1Conn::ReadBody(char* dst, size_t n) {
  if (n == 0) return {0, {}};
  if (ex_->codec.BodyDone()) return {0, {}};
  if (ex_->bodyErr) return {0, ex_->bodyErr};
  if (ex_->codec.BodyKnownTooLarge()) {
    // Known to be too large: refused before the client sends it.
    ex_->bodyTooLarge = true;
    ex_->readBroken = true;
    ex_->bodyErr = ErrBodyTooLarge;
    return {0, ex_->bodyErr};
  }
  if (ex_->codec.ContinueOwed()) {
    (void)ex_->codec.TakeContinue();
    iovec v = Iov(kContinueHead);
    if (!Send(&v, 1)) {
      ex_->bodyErr = ex_->writeErr;
      return {0, ex_->bodyErr};
    }
  }
  for (;;) {
    const ServerCodec::Step step = ex_->codec.ReadBody(ex_->buf.Data(), dst, n);
    ex_->buf.Consume(step.used);
    switch (step.event) {
      case ServerCodec::Event::Body:
        return {step.body, {}};
      case ServerCodec::Event::BodyEnd:
        return {0, {}};
      case ServerCodec::Event::Error:
        ex_->readBroken = true;
        if (step.status == 413) {
          ex_->bodyTooLarge = true;
          ex_->bodyErr = ErrBodyTooLarge;
        } else {
          ex_->bodyErr = ErrBadBody;
        }
        return {0, ex_->bodyErr};
      default:
        break;
    }
    Error err;
    if (!ReadSome(err)) {
      ex_->bodyErr = err;
      return {0, err};
    }
  }
}

void Http1Conn::WriteInterim(int status) {
  // HTTP/1.0 clients don't expect interim responses.
  if (!ex_->resp.facts.http11 || ex_->writeBroken) return;
  if (status == 100 && !ex_->codec.TakeContinue()) return;
  std::string& out = ex_->sc->head;
  out.clear();
  SerializeInterim(out, status, *ex_->resp.header);
  iovec v = Iov(out);
  (void)Send(&v, 1);
}

// Sends the head (and, when `complete`, the whole response), with the
// buffered body bytes in the same write.
bool Http1Conn::SendHead(bool complete, std::string_view more) {
  Response& r = ex_->resp;
  r.headSent = true;
  const Header& h = *r.header;
  const std::string& body = *r.body;
  // The body's first bytes, for a sniffed type: the held ones, then the
  // start of `more`.
  char sample[kSniffSample];
  std::string_view first = std::string_view(body).substr(0, kResponseBufferSize);
  if (first.size() < kSniffSample && !more.empty()) {
    const size_t fromMore = std::min(more.size(), kSniffSample - first.size());
    std::memcpy(sample, first.data(), first.size());
    std::memcpy(sample + first.size(), more.data(), fromMore);
    first = std::string_view(sample, first.size() + fromMore);
  }
  const Completion cmp = Complete(r.status, h, first, r.written, complete, r.isHead);
  if (srv_.shuttingDown.load(std::memory_order_acquire)) r.facts.shuttingDown = true;
  // The scratch's head buffer, unless the response is held: then the
  // scratch may serve another request by now.
  std::string localHead;
  std::string& out = ex_->held ? localHead : ex_->sc->head;
  out.clear();
  ex_->codec.EncodeHead(out, cmp, h, HttpDateNow(), r.isHead, r.facts);
  r.chunked = r.facts.framing == Framing::Chunked;
  if (r.facts.framing == Framing::None) more = {};
  const size_t bodySize = body.size() + more.size();
  if (r.facts.framing == Framing::None || bodySize == 0) {
    if (complete && r.chunked) out.append(kLastChunk);
    iovec v = Iov(out);
    return Send(&v, 1);
  }
  if (r.chunked) {
    AppendChunkSize(out, bodySize);
    const std::string_view tail = complete ? "\r\n0\r\n\r\n" : kChunkEnd;
    std::array<iovec, 4> v{Iov(out), Iov(body), Iov(more), Iov(tail)};
    return Send(v.data(), 4, {out.size(), bodySize});
  }
  if (body.size() <= kCopyBodyMax) {
    // The head and a short body in one buffer: one vector entry fewer.
    const size_t headSize = out.size();
    out.append(body);
    std::array<iovec, 2> v{Iov(out), Iov(more)};
    return Send(v.data(), more.empty() ? 1 : 2, {headSize, bodySize});
  }
  std::array<iovec, 3> v{Iov(out), Iov(body), Iov(more)};
  return Send(v.data(), 3, {out.size(), bodySize});
}

bool Http1Conn::SendBody(std::string_view data) {
  if (data.empty()) return true;
  if (!ex_->resp.chunked) {
    iovec v = Iov(data);
    return Send(&v, 1, {0, data.size()});
  }
  std::string& sizeLine = ex_->sc->head;
  sizeLine.clear();
  AppendChunkSize(sizeLine, data.size());
  std::array<iovec, 3> v{Iov(sizeLine), Iov(data), Iov(kChunkEnd)};
  return Send(v.data(), 3, {sizeLine.size(), data.size()});
}

// The handler's thread: hands the transport and the bytes read past the
// request to the handler; the runner forgets the connection once the
// handler has returned (Forget).
Result<std::unique_ptr<TakenConn>> Http1Conn::TakeOverConn() {
  if (ex_->takenOver) return {nullptr, ErrTakenOver};
  if (ex_->resp.headSent || ex_->outOff < ex_->out.size() || ex_->file.fd >= 0) return {nullptr, ErrResponseStarted};
  ex_->takenOver = true;
  ex_->writeBroken = true;
  ex_->writeErr = ErrTakenOver;
  ex_->bodyErr = ErrTakenOver;
  std::string rest(ex_->buf.Data());
  ex_->buf.Consume(rest.size());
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

}  // namespace velport::http::internal
