#include "velport/http/internal/h2/stream.h"

#include <cstring>

#include <nghttp2/nghttp2.h>

#include "velport/base/ascii.h"
#include "velport/base/park.h"
#include "velport/http/body_limit.h"
#include "velport/http/internal/loop/call_handler.h"
#include "velport/http/internal/wire/completion.h"
#include "velport/http/internal/wire/io_errors.h"

namespace velport::http::internal {

namespace {

// What reads and writes of a stream get once it is gone.
const Error ErrStreamClosed = Error::New("http2: stream closed");

// Drops the consumed front of a buffer that one side appends to while the
// other takes from it, so that it never grows past what is pending.
void Compact(std::string& buf, size_t& off) {
  if (off == buf.size()) {
    buf.clear();
    off = 0;
  } else if (off >= 32 * 1024) {
    buf.erase(0, off);
    off = 0;
  }
}

// What a stream holds besides our object: nghttp2's stream (measured at
// about 400 bytes), the shared pointer's block and the map's node.
// nghttp2 keeps nothing for each field (an indexed reference shares the
// table's entry; a literal is buffered one at a time, at most 64 KiB), so
// its share grows with the streams, not with their fields.
constexpr size_t kStreamStateBytes = 512 + 64;

}  // namespace

size_t SendWindow(nghttp2_session* ng, int32_t id) {
  const int32_t w =
      std::min(nghttp2_session_get_stream_remote_window_size(ng, id), nghttp2_session_get_remote_window_size(ng));
  return w > 0 ? static_cast<size_t>(w) : 0;
}

// --- handler thread -------------------------------------------------------

// The handler's stack parks; on a thread's own stack the loop is given
// away first.
template <class Pred>
bool H2Stream::BlockUntil(std::unique_lock<std::mutex>& lk, Pred ready, std::chrono::steady_clock::time_point by) {
  if (ready()) return true;
  if (env_->handOff && !CurrentParker()) {
    lk.unlock();
    env_->handOff();
    lk.lock();
  }
  return cv_.WaitUntil(lk, by, ready);
}

void H2Stream::WriteHeader(int status) {
  if (wroteHeader_) return;
  status = CheckedStatus(status, *env_->log);
  // Interim responses are only hints, and 101 has no meaning in HTTP/2:
  // drop them rather than send one as the final status.
  if (status < 200) return;
  wroteHeader_ = true;
  status_ = status;
  declared_ = BodyAllowedForStatus(status) && !OpensTunnel() ? DeclaredLength(headers_) : -1;
}

Result<size_t> H2Stream::Write(std::string_view data) {
  if (PastWriteDeadline()) return {0, writeErr_};
  if (!wroteHeader_) WriteHeader(200);
  if (!BodyAllowedForStatus(status_)) return {0, ErrBodyNotAllowed};
  if (PassesDeclared(declared_, written_, data.size())) return {0, ErrContentLength};
  written_ += static_cast<int64_t>(data.size());
  if (!committed_) {
    if (buffered_.size() + data.size() <= kResponseBufferSize) {
      buffered_.append(data);
      return {data.size(), {}};
    }
    // The head is fixed on a full buffer (the type is sniffed from it);
    // the rest is queued from the caller's own bytes, so a stream that
    // waits holds no copy of them.
    const size_t fill = kResponseBufferSize - buffered_.size();
    buffered_.append(data.substr(0, fill));
    const std::string_view rest = data.substr(fill);
    Commit(false);
    Error err = Queue(buffered_);
    std::string().swap(buffered_);
    if (!err) err = Queue(rest);
    if (err) return {0, err};
    return {data.size(), {}};
  }
  if (Error err = Queue(data)) return {0, err};
  return {data.size(), {}};
}

bool H2Stream::OnExchangeEnd(std::function<void(const ExchangeEnd&)> fn) {
  std::lock_guard lk(mu_);
  ends_.Add(std::move(fn));
  return true;
}

void H2Stream::Flush() {
  if (PastWriteDeadline()) return;
  if (!wroteHeader_) WriteHeader(200);
  if (!committed_) Commit(false);
  if (!buffered_.empty()) {
    (void)Queue(buffered_);
    std::string().swap(buffered_);
  }
}

Result<size_t> H2Stream::Read(char* buf, size_t n) {
  if (n == 0) return {0, {}};
  if (bodyErr_) return {0, bodyErr_};
  if (env_->maxBodyBytes >= 0 && req_.ContentLength > env_->maxBodyBytes) {
    // Known to be too large: refused before the client sends it.
    return {0, BodyTooLarge()};
  }
  if (expectContinue_) {
    // The client waits for this before it sends the body; after the
    // final response has been committed it is too late for it.
    expectContinue_ = false;
    if (!committed_) Post([id = id_](H2Session& s) { s.SubmitContinue(id); });
  }
  std::unique_lock lk(mu_);
  const auto readable = [&] { return inOff_ < in_.size() || inEnd_ || inFailed_; };
  if (!BlockUntil(lk, readable, readBy_)) {
    lk.unlock();
    Cancel();
    return {0, ErrTimeout()};
  }
  if (inOff_ < in_.size()) {
    const size_t k = std::min(n, in_.size() - inOff_);
    std::memcpy(buf, in_.data() + inOff_, k);
    inOff_ += k;
    Compact(in_, inOff_);
    const bool limited = env_->maxBodyBytes >= 0 && !tunnelOpen_;
    lk.unlock();
    bodyRead_ += static_cast<int64_t>(k);
    if (limited && bodyRead_ > env_->maxBodyBytes) return {0, BodyTooLarge()};
    // Window credit goes back only as the handler takes the bytes, so a
    // slow reader holds the client back instead of filling memory.
    Post([id = id_, k](H2Session& s) { s.Consume(id, k); });
    return {k, {}};
  }
  if (inFailed_) return {0, ErrStreamClosed};
  return {0, {}};
}

void H2Stream::Handle() {
  if (Gone()) {
    // Reset, or its connection closed, while it waited for a thread.
    last_ = H2Session::Last::kDone;
    return;
  }
  // However the rest ends, the handler has returned by then.
  struct Returned {
    H2Stream& st;
    ~Returned() { st.HandlerReturned(); }
  } returned{*this};
  RunHandler();
  if (abandoned_) return;
  // Past the write deadline the response is cut (the stream reset), the
  // end of it included.
  if (PastWriteDeadline()) {
    last_ = H2Session::Last::kDone;
    return;
  }
  Complete();
}

void H2Stream::Finish(H2Session* onLoop) {
  const H2Session::Last last = std::exchange(last_, H2Session::Last::kNone);
  if (last == H2Session::Last::kNone) return;
  if (onLoop && !posted_.load(std::memory_order_relaxed)) {
    // The handler returned on the loop's own thread: from here on only the
    // loop touches the stream, unless it is a tunnel, whose reader may be
    // another thread.
    alone_ = !tunnel_;
    return onLoop->Finish(id_, last);
  }
  Post([id = id_, last](H2Session& s) { s.Finish(id, last); });
}

void H2Stream::RunHandler() {
  if (CallHandler(*env_->handler, *this, req_, req_.RemoteAddr, *env_->log)) {
    if (committed_) {
      // The response is in an unknown state: the stream ends here.
      abandoned_ = true;
      last_ = H2Session::Last::kResetDone;
      return;
    }
    // Nothing went out yet: the client gets an answer.
    headers_.Clear();
    buffered_.clear();
    wroteHeader_ = false;
    written_ = 0;
    WriteError(*this, StatusText(500), 500);
  }
  if (!wroteHeader_ && bodyTooLarge_) {
    // The handler gave up on the body without answering: say why.
    headers_.Clear();
    buffered_.clear();
    written_ = 0;
    const size_t bytes = WriteStatusReply(*this, 413);
    if (env_->replied)
      env_->replied(ServerReply{req_.RemoteAddr, req_.Method, req_.RequestURI, req_.Proto, 413, bytes, {}, &req_.Headers,
                           req_.Host});
  }
}

void H2Stream::Complete() {
  if (!wroteHeader_) WriteHeader(200);
  if (!committed_) return Commit(true);  // the whole response in one hand-over
  bool resume = false;
  {
    std::lock_guard lk(mu_);
    if (sendBody_ && !closed_) out_.append(buffered_);
    outEnd_ = true;
    resume = std::exchange(deferred_, false);
  }
  buffered_.clear();
  last_ = resume ? H2Session::Last::kResumeDone : H2Session::Last::kDone;
}

Error H2Stream::BodyTooLarge() {
  bodyTooLarge_ = true;
  bodyErr_ = ErrBodyTooLarge;
  return bodyErr_;
}

bool H2Stream::PastWriteDeadline() {
  if (writeErr_) return true;
  if (writeBy_ == std::chrono::steady_clock::time_point::max() || std::chrono::steady_clock::now() < writeBy_)
    return false;
  writeErr_ = ErrTimeout();
  Cancel();
  return true;
}

void H2Stream::Post(std::function<void(H2Session&)> fn) {
  posted_.store(true, std::memory_order_relaxed);
  env_->post([w = session_, fn = std::move(fn)] {
    if (auto s = w.lock()) fn(*s);
  });
}

// Flattened: it runs once a response, and GCC's own choice of what to
// inline here moves with unrelated code in this file (the field building
// left out of line cost about 200 instructions a request).
[[gnu::flatten]] void H2Stream::Commit(bool complete) {
  committed_ = true;
  const bool isHead = req_.Method == "HEAD";
  const std::string_view first =
      std::string_view(buffered_).substr(0, std::min(buffered_.size(), kResponseBufferSize));
  Completion c = internal::Complete(status_, headers_, first, written_, complete, isHead);
  // A 2xx to a CONNECT starts a tunnel, whose bytes are no content: no
  // length (none may be sent with it) and no type for them.
  const bool tunnel = OpensTunnel();
  if (tunnel) {
    c.contentLength = -1;
    c.contentType = {};
  }
  // The loop hands the head to nghttp2 straight from here and from
  // headers_, which no one changes once the header is written.
  headStatus_ = c.status;
  headDate_ = c.addDate;
  headType_ = c.contentType;
  headLength_ = c.contentLength;
  const bool withBody = !isHead && c.bodyAllowed && !(complete && written_ == 0);
  {
    std::lock_guard lk(mu_);
    withBody_ = withBody;
    sendBody_ = withBody;
    tunnelOpen_ = tunnel;
    if (complete) {
      // The body goes with the header; nothing more will come.
      if (withBody) out_ = std::move(buffered_);
      outEnd_ = true;
    }
  }
  if (complete) {
    buffered_.clear();
    last_ = H2Session::Last::kSubmitDone;
    return;
  }
  Post([id = id_](H2Session& s) { s.SubmitResponse(id); });
}

// As many bytes may be pending as the client's window for the stream lets
// go at once, within kMinPendingOutput and kMaxPendingOutput, so that a
// stream the client does not read holds little. Waits for room for half
// of that (or the rest), not for every byte the client takes.
Error H2Stream::Queue(std::string_view data) {
  while (!data.empty()) {
    std::unique_lock lk(mu_);
    if (!sendBody_) return {};  // HEAD: counted, never sent
    const auto room = [&] {
      return closed_ || Pending() + std::min(data.size(), OutputBound() / 2) <= OutputBound();
    };
    if (!BlockUntil(lk, room, writeBy_)) {
      lk.unlock();
      // The client gives no credit (or reads nothing) in time.
      writeErr_ = ErrTimeout();
      Cancel();
      return ErrTimeout();
    }
    if (closed_) return ErrStreamClosed;
    const size_t take = std::min(data.size(), OutputBound() - Pending());
    out_.append(data.substr(0, take));
    data.remove_prefix(take);
    WakeLoop(lk);
  }
  return {};
}

void H2Stream::WakeLoop(std::unique_lock<std::mutex>&) {
  if (!deferred_) return;
  deferred_ = false;
  Post([id = id_](H2Session& s) { s.ResumeData(id); });
}

void H2Stream::EndExchange(std::unique_lock<std::mutex>& lk, bool complete) {
  if (exchangeEnded_) return;
  exchangeEnded_ = true;
  end_.BodyBytes = bodySent_;
  end_.Complete = complete;
  if (handlerReturned_) TellEnd(lk);
}

void H2Stream::HandlerReturned() {
  cancel_.End();
  std::unique_lock lk(mu_);
  handlerReturned_ = true;
  end_.Status = status_;
  // Over as the handler meant it only with the whole declared body.
  cutShort_ = sendBody_ && declared_ >= 0 && written_ < declared_;
  if (exchangeEnded_) TellEnd(lk);
}

void H2Stream::TellEnd(std::unique_lock<std::mutex>& lk) {
  if (ends_.Empty()) return;  // the usual case: nobody asked
  ExchangeEndCallbacks fns = std::move(ends_);
  ExchangeEnd e = end_;
  if (cutShort_) e.Complete = false;
  if (lk.owns_lock()) lk.unlock();
  fns.Fire(e, *env_->log);
}

void H2Stream::Cancel() {
  Post([id = id_](H2Session& s) {
    if (s.ng_) nghttp2_submit_rst_stream(s.ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  });
}

// --- event loop -----------------------------------------------------------

size_t H2Stream::NewStreamMemory() const noexcept {
  return Allocated(sizeof(H2Stream)) + kStreamStateBytes + FieldArrayBytes(req_.Headers);
}

size_t H2Stream::HeaderMemory() const noexcept {
  const Request& r = req_;
  return Allocated(sizeof(H2Stream)) + kStreamStateBytes + FieldArrayBytes(r.Headers) + fieldBytes_ +
         HeapBytes(r.Method) + HeapBytes(r.RequestURI) + HeapBytes(r.Path) + HeapBytes(r.RawQuery) +
         HeapBytes(r.Host) + HeapBytes(r.Protocol) + HeapBytes(authority_) + HeapBytes(cookies_);
}

void H2Stream::DropHeaders() {
  req_.Headers = Header();
  fieldBytes_ = 0;
  for (std::string* t : {&req_.Method, &req_.RequestURI, &req_.Protocol, &authority_, &cookies_})
    std::string().swap(*t);
}

ssize_t H2Stream::ReadOutput(uint8_t* buf, size_t length, uint32_t* flags, nghttp2_session* ng, int32_t id) {
  const std::unique_lock lk = LoopLock();
  // While the handler may still write, its bound follows the window.
  const size_t window = outEnd_ ? 0 : SendWindow(ng, id);
  sendWindow_ = window;
  const size_t avail = out_.size() - outOff_;
  if (avail == 0) {
    if (outEnd_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const size_t k = std::min(length, avail);
  std::memcpy(buf, out_.data() + outOff_, k);
  outOff_ += k;
  sendWindow_ = window > k ? window - k : 0;
  Compact(out_, outOff_);
  if (outOff_ == out_.size() && outEnd_) *flags |= NGHTTP2_DATA_FLAG_EOF;
  // A handler waits for room for half the bound at most.
  if (!alone_ && Pending() <= OutputBound() / 2) cv_.NotifyAll();
  // A queue that grew while the client's window was wide gives its memory
  // back once it has drained.
  if (out_.empty() && out_.capacity() > 2 * OutputBound()) std::string().swap(out_);
  return static_cast<ssize_t>(k);
}

void H2Stream::SetSendWindow(size_t window) {
  const std::unique_lock lk = LoopLock();
  const bool wider = window > sendWindow_;
  sendWindow_ = window;
  // A waiting handler wants room for half the bound at most: a window
  // that grows by a byte at a time wakes it only when that is there.
  if (!alone_ && wider && Pending() <= OutputBound() / 2) cv_.NotifyAll();
}

void H2Stream::AppendInput(const uint8_t* data, size_t len) {
  received_ = true;
  std::lock_guard lk(mu_);
  in_.append(reinterpret_cast<const char*>(data), len);
  cv_.NotifyAll();
}

void H2Stream::EndInput() {
  if (!dispatched_) {
    // No handler has the stream yet: its start publishes this.
    inEnd_ = true;
    return;
  }
  std::lock_guard lk(mu_);
  inEnd_ = true;
  cv_.NotifyAll();
}

bool H2Stream::InputEnded() {
  // Only the loop writes it.
  return inEnd_;
}

size_t H2Stream::DropInput() {
  if (!received_) return 0;  // nothing came: nothing the handler may be reading
  std::lock_guard lk(mu_);
  const size_t n = in_.size() - inOff_;
  in_.clear();
  inOff_ = 0;
  return n;
}

bool H2Stream::Gone() {
  return closed_.load(std::memory_order_acquire);
}

void H2Stream::Close() {
  cancel_.Fire();
  std::unique_lock lk = LoopLock();
  closed_.store(true, std::memory_order_release);
  if (!inEnd_) inFailed_ = true;
  if (!alone_) cv_.NotifyAll();
  EndExchange(lk, false);
}

void H2Stream::ResponseSent() {
  std::unique_lock lk = LoopLock();
  EndExchange(lk, true);
}

std::unique_lock<std::mutex> H2Stream::LoopLock() {
  return alone_ ? std::unique_lock<std::mutex>(mu_, std::defer_lock) : std::unique_lock<std::mutex>(mu_);
}

}  // namespace velport::http::internal
