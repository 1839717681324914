#include "velport/http/internal/h2_session.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "velport/base/log.h"
#include "velport/base/ascii.h"
#include "velport/base/parking_cond.h"
#include "velport/http/body_limit.h"
#include "velport/http/internal/exchange_end.h"
#include "velport/http/internal/response.h"
#include "velport/http/internal/target.h"

namespace velport::http {

// ---------------------------------------------------------------------------
// Streams.

namespace {

// A field name given as a literal, its length known at compile time (no
// strlen at run time, however the compiler inlines).
template <size_t N>
std::string Literal(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// A header block this many times over the limit ends the connection
// rather than being decoded to its end (an HPACK bomb costs the decoding).
constexpr size_t kFarOverFactor = 4;
// The memory that the requests of one connection's streams may hold at
// once, in limits of one block, and at least kMinHeaderBudget: past it,
// new streams are refused.
constexpr size_t kConnectionHeaderBudget = 4;
// So that a small limit still leaves room for a browser's hundred
// ordinary requests at once.
constexpr size_t kMinHeaderBudget = size_t{1} << 20;
// Streams refused for the budget before the connection is ended.
constexpr int kMaxRefusedStreams = 100;
// Response bytes a handler may have queued before Write waits for the
// client to take them.
constexpr size_t kMaxPendingOutput = 64 * 1024;
// What a stream may queue when its client gives it less window than that:
// its output waits in the handler's own data rather than in ours, so a
// client that stops taking a stream's bytes makes it hold this much.
constexpr size_t kMinPendingOutput = 4 * 1024;
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 1 << 20;
constexpr uint32_t kMaxConcurrentStreams = 250;
// Runs of stream ids a client skipped that a connection remembers.
constexpr size_t kMaxSkippedRanges = 1024;

// Fields that belong to one HTTP/1.x hop and are malformed in HTTP/2.
bool ConnectionSpecific(std::string_view name) {
  return EqualFold(name, "connection") || EqualFold(name, "keep-alive") || EqualFold(name, "proxy-connection") ||
         EqualFold(name, "transfer-encoding") || EqualFold(name, "upgrade");
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What an allocation of `n` bytes takes from the heap, as glibc's malloc
// serves it: rounded up to 16 bytes with 8 of its own, 32 at least.
constexpr size_t Allocated(size_t n) noexcept {
  return n == 0 ? 0 : std::max<size_t>(32, (n + 8 + 15) & ~size_t{15});
}
// A string's heap bytes: none while it fits in the object itself.
size_t HeapBytes(const std::string& s) noexcept {
  static const size_t inlineChars = std::string().capacity();
  return s.capacity() > inlineChars ? Allocated(s.capacity() + 1) : 0;
}

// What reads and writes of a stream get once it is gone.
const Error ErrStreamClosed = Error::New("http2: stream closed");
const Error ErrTimeout = Error::New("i/o timeout");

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

// What the client lets stream `id` send now: its window and the
// connection's, the smaller (a window can be below zero after SETTINGS).
size_t SendWindow(nghttp2_session* ng, int32_t id) {
  const int32_t w =
      std::min(nghttp2_session_get_stream_remote_window_size(ng, id), nghttp2_session_get_remote_window_size(ng));
  return w > 0 ? static_cast<size_t>(w) : 0;
}

nghttp2_nv MakeNv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// One request stream. The handler thread owns the writer state (headers_,
// buffered body, committed_); the fields under mu_ are shared with the
// event loop; the rest belongs to the loop.
//
// Its exchange ends when the frame with END_STREAM is sent, or when the
// stream closes (reset, or its connection gone) before that; what
// OnExchangeEnd was given is called once both that and the handler's
// return have happened, by whichever of the loop and the handler's thread
// comes second.
class H2Stream final : public ResponseWriter, public Body {
 public:
  H2Stream(int32_t id, std::weak_ptr<H2Session> session, H2Session::Post post, std::function<void()> handOff,
           std::shared_ptr<const internal::ServerLog> log, int64_t maxBodyBytes,
           std::function<void(const ServerReply&)> replied)
      : id_(id),
        session_(std::move(session)),
        post_(std::move(post)),
        handOff_(std::move(handOff)),
        log_(std::move(log)),
        maxBodyBytes_(maxBodyBytes),
        replied_(std::move(replied)) {}

  // --- handler thread -----------------------------------------------------
  Header& Headers() override { return wroteHeader_ ? ignored_ : headers_; }

  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    status = internal::CheckedStatus(status, *log_);
    // Interim responses are only hints, and 101 has no meaning in HTTP/2:
    // drop them rather than send one as the final status.
    if (status < 200) return;
    wroteHeader_ = true;
    status_ = status;
    declared_ = internal::BodyAllowedForStatus(status) ? internal::DeclaredLength(headers_) : -1;
  }

  Result<size_t> Write(std::string_view data) override {
    if (PastWriteDeadline()) return {0, writeErr_};
    if (!wroteHeader_) WriteHeader(200);
    if (!internal::BodyAllowedForStatus(status_)) return {0, internal::ErrBodyNotAllowed};
    if (internal::PassesDeclared(declared_, written_, data.size())) return {0, internal::ErrContentLength};
    written_ += static_cast<int64_t>(data.size());
    if (!committed_) {
      if (buffered_.size() + data.size() <= internal::kResponseBufferSize) {
        buffered_.append(data);
        return {data.size(), {}};
      }
      // The head is fixed on a full buffer (the type is sniffed from it);
      // the rest is queued from the caller's own bytes, so a stream that
      // waits holds no copy of them.
      const size_t fill = internal::kResponseBufferSize - buffered_.size();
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

  bool OnExchangeEnd(std::function<void(const ExchangeEnd&)> fn) override {
    std::lock_guard lk(mu_);
    ends_.Add(std::move(fn));
    return true;
  }

  void Flush() override {
    if (PastWriteDeadline()) return;
    if (!wroteHeader_) WriteHeader(200);
    if (!committed_) Commit(false);
    if (!buffered_.empty()) {
      (void)Queue(buffered_);
      std::string().swap(buffered_);
    }
  }

  Error SetReadDeadline(std::chrono::steady_clock::time_point at) override {
    readBy_ = at;
    return {};
  }
  Error SetWriteDeadline(std::chrono::steady_clock::time_point at) override {
    writeBy_ = at;
    return {};
  }

  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return {0, {}};
    if (bodyErr_) return {0, bodyErr_};
    if (maxBodyBytes_ >= 0 && req_.ContentLength > maxBodyBytes_) {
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
      return {0, ErrTimeout};
    }
    if (inOff_ < in_.size()) {
      const size_t k = std::min(n, in_.size() - inOff_);
      std::memcpy(buf, in_.data() + inOff_, k);
      inOff_ += k;
      Compact(in_, inOff_);
      lk.unlock();
      bodyRead_ += static_cast<int64_t>(k);
      if (maxBodyBytes_ >= 0 && bodyRead_ > maxBodyBytes_) return {0, BodyTooLarge()};
      // Window credit goes back only as the handler takes the bytes, so a
      // slow reader holds the client back instead of filling memory.
      Post([id = id_, k](H2Session& s) { s.Consume(id, k); });
      return {k, {}};
    }
    if (inFailed_) return {0, ErrStreamClosed};
    return {0, {}};
  }

  void Run(const HandlerPtr& handler) {
    if (Gone()) {
      // Reset, or its connection closed, while it waited for a thread.
      Post([id = id_](H2Session& s) { s.StreamDone(id); });
      return;
    }
    // However the rest ends, the handler has returned by then.
    struct Returned {
      H2Stream& st;
      ~Returned() { st.HandlerReturned(); }
    } returned{*this};
    RunHandler(handler);
    if (abandoned_) return;
    // Past the write deadline the response is cut (the stream reset), the
    // end of it included.
    if (PastWriteDeadline()) {
      Post([id = id_](H2Session& s) { s.StreamDone(id); });
      return;
    }
    Complete();
  }

  // --- event loop ---------------------------------------------------------
  int32_t id_;
  Request req_;
  std::string authority_;
  std::string cookies_;
  size_t headerBytes_ = 0;  // of the header block, as decoded
  size_t fieldBytes_ = 0;   // the heap bytes of the request's fields' texts
  size_t heldBytes_ = 0;    // the request's memory, as last counted
  bool tooLarge_ = false;
  bool handlerDone_ = false;  // the handler has returned: unread body is dropped
  bool dispatched_ = false;
  bool expectContinue_ = false;  // set before the handler starts, then its own
  int64_t bodySent_ = 0;  // payload of the DATA frames sent

  // The memory the stream's request holds, as allocated: the fields'
  // array and texts, the other texts, and the stream's own state.
  size_t HeaderMemory() const noexcept;
  // Lets go of the request's header (a stream answered 431).
  void DropHeaders() {
    req_.Headers = Header();
    fieldBytes_ = 0;
    for (std::string* t : {&req_.Method, &req_.RequestURI, &authority_, &cookies_}) std::string().swap(*t);
  }

  // Called by nghttp2 (`ng`) for the next DATA frame's payload.
  ssize_t ReadOutput(uint8_t* buf, size_t length, uint32_t* flags, nghttp2_session* ng, int32_t id) {
    std::lock_guard lk(mu_);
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
    if (Pending() <= OutputBound() / 2) cv_.NotifyAll();
    // A queue that grew while the client's window was wide gives its memory
    // back once it has drained.
    if (out_.empty() && out_.capacity() > 2 * OutputBound()) std::string().swap(out_);
    return static_cast<ssize_t>(k);
  }

  // Loop: what the client lets the stream send now (its window and the
  // connection's, the smaller).
  void SetSendWindow(size_t window) {
    std::lock_guard lk(mu_);
    const bool wider = window > sendWindow_;
    sendWindow_ = window;
    // A waiting handler wants room for half the bound at most: a window
    // that grows by a byte at a time wakes it only when that is there.
    if (wider && Pending() <= OutputBound() / 2) cv_.NotifyAll();
  }

  void AppendInput(const uint8_t* data, size_t len) {
    std::lock_guard lk(mu_);
    in_.append(reinterpret_cast<const char*>(data), len);
    cv_.NotifyAll();
  }
  void EndInput() {
    std::lock_guard lk(mu_);
    inEnd_ = true;
    cv_.NotifyAll();
  }
  bool InputEnded() {
    std::lock_guard lk(mu_);
    return inEnd_;
  }
  // Body bytes received and not read; they are dropped.
  size_t DropInput() {
    std::lock_guard lk(mu_);
    const size_t n = in_.size() - inOff_;
    in_.clear();
    inOff_ = 0;
    return n;
  }
  bool Gone() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // The stream is gone (closed, reset, or the connection ended).
  void Close() {
    std::unique_lock lk(mu_);
    closed_ = true;
    if (!inEnd_) inFailed_ = true;
    cv_.NotifyAll();
    EndExchange(lk, false);
  }
  // The response's last frame has been sent.
  void ResponseSent() {
    std::unique_lock lk(mu_);
    EndExchange(lk, true);
  }
  // The response as the handler committed it (loop side).
  void TakeHead(std::vector<std::pair<std::string, std::string>>& fields, bool& withBody) {
    std::lock_guard lk(mu_);
    fields = std::move(head_);
    withBody = withBody_;
  }

 private:
  void RunHandler(const HandlerPtr& handler) {
    if (internal::CallHandler(*handler, *this, req_, req_.RemoteAddr, *log_)) {
      if (committed_) {
        // The response is in an unknown state: the stream ends here.
        abandoned_ = true;
        Post([id = id_](H2Session& s) {
          if (s.ng_) nghttp2_submit_rst_stream(s.ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
          s.StreamDone(id);
        });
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
      const size_t bytes = internal::WriteStatusReply(*this, 413);
      if (replied_) replied_(ServerReply{req_.RemoteAddr, req_.Method, req_.RequestURI, req_.Proto, 413, bytes, {}});
    }
  }

  // The handler has returned: what is still due goes to the loop.
  void Complete() {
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
    Post([id = id_, resume](H2Session& s) {
      if (resume) s.ResumeData(id);
      s.StreamDone(id);
    });
  }

  // Fails the request's body from here on, as too large.
  Error BodyTooLarge() {
    bodyTooLarge_ = true;
    bodyErr_ = ErrBodyTooLarge;
    return bodyErr_;
  }

  // True (and the stream reset) once the write deadline has passed.
  bool PastWriteDeadline() {
    if (writeErr_) return true;
    if (writeBy_ == std::chrono::steady_clock::time_point::max() || std::chrono::steady_clock::now() < writeBy_)
      return false;
    writeErr_ = ErrTimeout;
    Cancel();
    return true;
  }

  void Post(std::function<void(H2Session&)> fn) {
    post_([w = session_, fn = std::move(fn)] {
      if (auto s = w.lock()) fn(*s);
    });
  }

  // Fixes status and header and hands them to the loop. Flattened: it runs
  // once a response, and GCC's own choice of what to inline here moves
  // with unrelated code in this file (the field building left out of line
  // cost about 200 instructions a request).
  [[gnu::flatten]] void Commit(bool complete) {
    committed_ = true;
    const bool isHead = req_.Method == "HEAD";
    const std::string_view first =
        std::string_view(buffered_).substr(0, std::min(buffered_.size(), internal::kResponseBufferSize));
    const internal::Completion c = internal::Complete(status_, headers_, first, written_, complete, isHead);
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(headers_.Fields().size() + 4);
    fields.emplace_back(Literal(":status"), std::to_string(c.status));
    if (c.addDate) {
      char date[29];
      internal::FormatHttpDate(static_cast<int64_t>(std::time(nullptr)), date);
      fields.emplace_back(Literal("date"), std::string(date, sizeof date));
    }
    if (!c.contentType.empty()) fields.emplace_back(Literal("content-type"), std::string(c.contentType));
    if (c.contentLength >= 0) fields.emplace_back(Literal("content-length"), std::to_string(c.contentLength));
    for (const auto& [name, value] : headers_.Fields()) {
      if (ConnectionSpecific(name)) continue;
      fields.emplace_back(Lower(name), value);
    }
    const bool withBody = !isHead && c.bodyAllowed && !(complete && written_ == 0);
    {
      std::lock_guard lk(mu_);
      head_ = std::move(fields);
      withBody_ = withBody;
      sendBody_ = withBody;
      if (complete) {
        // The body goes with the header; nothing more will come.
        if (withBody) out_ = std::move(buffered_);
        outEnd_ = true;
      }
    }
    if (complete) {
      buffered_.clear();
      Post([id = id_](H2Session& s) {
        s.SubmitResponse(id);
        s.StreamDone(id);
      });
      return;
    }
    Post([id = id_](H2Session& s) { s.SubmitResponse(id); });
  }

  // Queues body bytes for the loop, waiting while too many are pending:
  // as many as the client's window for the stream lets go at once, within
  // kMinPendingOutput and kMaxPendingOutput, so that a stream the client
  // does not read holds little. Waits for room for half of that (or the
  // rest), not for every byte the client takes.
  Error Queue(std::string_view data) {
    while (!data.empty()) {
      std::unique_lock lk(mu_);
      if (!sendBody_) return {};  // HEAD: counted, never sent
      const auto room = [&] {
        return closed_ || Pending() + std::min(data.size(), OutputBound() / 2) <= OutputBound();
      };
      if (!BlockUntil(lk, room, writeBy_)) {
        lk.unlock();
        // The client gives no credit (or reads nothing) in time.
        writeErr_ = ErrTimeout;
        Cancel();
        return ErrTimeout;
      }
      if (closed_) return ErrStreamClosed;
      const size_t take = std::min(data.size(), OutputBound() - Pending());
      out_.append(data.substr(0, take));
      data.remove_prefix(take);
      WakeLoop(lk);
    }
    return {};
  }

  // mu_ held: output queued and not yet taken by nghttp2.
  size_t Pending() const noexcept { return out_.size() - outOff_; }
  // mu_ held: how much may be queued.
  size_t OutputBound() const noexcept {
    return std::clamp<size_t>(sendWindow_, kMinPendingOutput, kMaxPendingOutput);
  }

  // Resumes a deferred data source; mu_ is held.
  void WakeLoop(std::unique_lock<std::mutex>&) {
    if (!deferred_) return;
    deferred_ = false;
    Post([id = id_](H2Session& s) { s.ResumeData(id); });
  }

  // Waits for `ready`: what the handler waits for comes through the loop.
  // The handler's stack parks; on a thread's own stack the loop is given
  // away first. False when `by` passed first.
  template <class Pred>
  bool BlockUntil(std::unique_lock<std::mutex>& lk, Pred ready, std::chrono::steady_clock::time_point by) {
    if (ready()) return true;
    if (handOff_ && !CurrentParker()) {
      lk.unlock();
      handOff_();
      lk.lock();
    }
    return cv_.WaitUntil(lk, by, ready);
  }

  // Loop: the exchange is over (once); told now if the handler has
  // returned (which unlocks `lk`).
  void EndExchange(std::unique_lock<std::mutex>& lk, bool complete) {
    if (exchangeEnded_) return;
    exchangeEnded_ = true;
    end_.BodyBytes = bodySent_;
    end_.Complete = complete;
    if (handlerReturned_) TellEnd(lk);
  }

  // Handler thread, once, as its handler's call is over.
  void HandlerReturned() {
    std::unique_lock lk(mu_);
    handlerReturned_ = true;
    end_.Status = status_;
    // Over as the handler meant it only with the whole declared body.
    cutShort_ = sendBody_ && declared_ >= 0 && written_ < declared_;
    if (exchangeEnded_) TellEnd(lk);
  }

  // Both are done: the callbacks run, outside the lock.
  void TellEnd(std::unique_lock<std::mutex>& lk) {
    internal::ExchangeEndCallbacks fns = std::move(ends_);
    ExchangeEnd e = end_;
    if (cutShort_) e.Complete = false;
    lk.unlock();
    fns.Fire(e, *log_);
  }

  // Ends the stream from the handler's side (a time limit passed).
  void Cancel() {
    Post([id = id_](H2Session& s) {
      if (s.ng_) nghttp2_submit_rst_stream(s.ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    });
  }

 public:
  // The stream's time limits, set before its handler starts.
  std::chrono::steady_clock::time_point readBy_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point writeBy_ = std::chrono::steady_clock::time_point::max();

 private:

  std::weak_ptr<H2Session> session_;
  H2Session::Post post_;
  std::function<void()> handOff_;
  std::shared_ptr<const internal::ServerLog> log_;
  const int64_t maxBodyBytes_;
  std::function<void(const ServerReply&)> replied_;

  // Handler thread.
  Header headers_;
  Header ignored_;  // what Headers() gives once the header is fixed
  int64_t declared_ = -1;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool committed_ = false;
  int64_t written_ = 0;
  std::string buffered_;
  int64_t bodyRead_ = 0;
  Error bodyErr_;
  bool bodyTooLarge_ = false;
  Error writeErr_;      // a write failed for the deadline: the stream is reset
  bool abandoned_ = false;  // the handler threw mid-response: the stream is reset

  // Shared.
  std::mutex mu_;
  ParkingCond cv_;
  std::string in_;
  size_t inOff_ = 0;
  bool inEnd_ = false;
  bool inFailed_ = false;
  std::string out_;
  size_t outOff_ = 0;
  bool outEnd_ = false;
  bool closed_ = false;
  bool deferred_ = false;
  size_t sendWindow_ = 65535;  // the client's window for it, as last looked at
  bool sendBody_ = false;
  bool withBody_ = false;
  std::vector<std::pair<std::string, std::string>> head_;
  // The end of the exchange, as far as each side has it.
  internal::ExchangeEndCallbacks ends_;
  ExchangeEnd end_;
  bool exchangeEnded_ = false;
  bool handlerReturned_ = false;
  bool cutShort_ = false;

  friend class H2Session;
};

namespace {
// What a stream holds besides our object: nghttp2's stream (measured at
// about 400 bytes), the shared pointer's block and the map's node.
// nghttp2 keeps nothing for each field (an indexed reference shares the
// table's entry; a literal is buffered one at a time, at most 64 KiB), so
// its share grows with the streams, not with their fields.
constexpr size_t kStreamStateBytes = 512 + 64;
}  // namespace

size_t H2Stream::HeaderMemory() const noexcept {
  const Request& r = req_;
  return Allocated(sizeof(H2Stream)) + kStreamStateBytes +
         Allocated(r.Headers.Fields().capacity() * sizeof(Header::Field)) + fieldBytes_ + HeapBytes(r.Method) +
         HeapBytes(r.RequestURI) + HeapBytes(r.Path) + HeapBytes(r.RawQuery) + HeapBytes(r.Host) +
         HeapBytes(authority_) + HeapBytes(cookies_);
}

// ---------------------------------------------------------------------------
// nghttp2 callbacks.

struct H2Callbacks {
  static H2Session& Self(void* user) { return *static_cast<H2Session*>(user); }

  static H2Stream* Stream(nghttp2_session* ng, int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(ng, id));
  }

  // Before a frame's payload: what nghttp2 leaves to the application.
  static int OnBeginFrame(nghttp2_session* ng, const nghttp2_frame_hd* hd, void* user) {
    H2Session& s = Self(user);
    if (hd->type == NGHTTP2_HEADERS && (hd->stream_id & 1) == 1) {
      // nghttp2 remembers no stream ids once their streams are gone, and
      // ignores HEADERS on an id it no longer knows. One the client skipped
      // can't open a stream any more: a connection error. One it used
      // keeps nghttp2's rules for closed streams.
      if (!s.NoteClientStream(hd->stream_id)) {
        nghttp2_session_terminate_session(ng, NGHTTP2_PROTOCOL_ERROR);
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
    } else if (hd->type == NGHTTP2_SETTINGS && !(hd->flags & NGHTTP2_FLAG_ACK) && hd->length > 0) {
      // nghttp2 resets a stream whose send window a new initial window
      // takes past the maximum, and leaves the window as it was: what the
      // windows were before is only known here.
      s.peerInitialWindow_ = static_cast<int32_t>(
          nghttp2_session_get_remote_settings(ng, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE));
      s.largestSendWindow_ = 0;
      for (const auto& [id, st] : s.streams_)
        s.largestSendWindow_ = std::max(s.largestSendWindow_, nghttp2_session_get_stream_remote_window_size(ng, id));
    }
    return 0;
  }

  static int OnBeginHeaders(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Session& s = Self(user);
    // The streams in progress hold what one connection may: this one is
    // refused.
    if (s.heldHeaderBytes_ >= s.headerBudget_) return Refuse(ng, s, frame->hd.stream_id);
    auto st = std::make_shared<H2Stream>(frame->hd.stream_id, s.weak_from_this(), s.post_, s.handOff_, s.log_,
                                         s.maxBodyBytes_, s.replied_);
    st->req_.RemoteAddr = s.remoteAddr_;
    nghttp2_session_set_stream_user_data(ng, frame->hd.stream_id, st.get());
    s.Recount(*st);
    s.streams_.emplace(frame->hd.stream_id, std::move(st));
    s.active_ = s.streams_.size();
    return 0;
  }

  // Refuses a stream for the budget (it is forgotten at once, whatever of
  // its header came), and sends a client that keeps on away.
  static int Refuse(nghttp2_session* ng, H2Session& s, int32_t id) {
    if (auto it = s.streams_.find(id); it != s.streams_.end()) {
      nghttp2_session_set_stream_user_data(ng, id, nullptr);
      s.heldHeaderBytes_ -= it->second->heldBytes_;
      s.streams_.erase(it);
      s.active_ = s.streams_.size();
    }
    if (++s.refusedStreams_ > kMaxRefusedStreams) {
      nghttp2_session_terminate_session(ng, NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }

  static int OnHeader(nghttp2_session* ng, const nghttp2_frame* frame, const uint8_t* namep, size_t namelen,
                      const uint8_t* valuep, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
    H2Stream* st = Stream(ng, frame->hd.stream_id);
    if (!st) return 0;
    H2Session& s = Self(user);
    const size_t bytes = namelen + valuelen + 32;
    st->headerBytes_ += bytes;
    if (st->headerBytes_ > s.maxHeaderBytes_) {
      if (st->headerBytes_ > kFarOverFactor * s.maxHeaderBytes_) {
        nghttp2_session_terminate_session(ng, NGHTTP2_ENHANCE_YOUR_CALM);
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      if (!st->tooLarge_) {
        // Answered 431; what it holds goes at once.
        st->tooLarge_ = true;
        st->DropHeaders();
        s.Recount(*st);
      }
      return 0;
    }
    const std::string_view name(reinterpret_cast<const char*>(namep), namelen);
    const std::string_view value(reinterpret_cast<const char*>(valuep), valuelen);
    Request& r = st->req_;
    if (!name.empty() && name[0] == ':') {
      if (name == ":method") r.Method = value;
      else if (name == ":path") r.RequestURI = value;
      else if (name == ":authority") st->authority_ = value;
      // :scheme and :protocol carry nothing a handler reads
    } else if (name == "cookie") {
      // HTTP/2 may split cookies over fields; handlers see one, as in HTTP/1.
      if (!st->cookies_.empty()) st->cookies_ += "; ";
      st->cookies_.append(value);
    } else {
      r.Headers.Add(name, value);
      const Header::Field& f = r.Headers.Fields().back();
      st->fieldBytes_ += HeapBytes(f.first) + HeapBytes(f.second);
    }
    s.Recount(*st);
    // Past the budget with this block (and other streams in progress: one
    // block alone always fits), the stream is refused as a new one would be.
    if (s.heldHeaderBytes_ > s.headerBudget_ && s.streams_.size() > 1) return Refuse(ng, s, frame->hd.stream_id);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    H2Session& s = Self(user);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        H2Stream* st = Stream(ng, frame->hd.stream_id);
        if (!st) return 0;
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->EndInput();
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && !st->dispatched_) {
          auto it = s.streams_.find(frame->hd.stream_id);
          if (it != s.streams_.end()) s.Dispatch(it->second);
        }
        return 0;
      }
      case NGHTTP2_DATA: {
        H2Stream* st = Stream(ng, frame->hd.stream_id);
        if (st && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) st->EndInput();
        return 0;
      }
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && s.shuttingDown_ && !s.goawaySent_) s.SendFinalGoaway();
        return 0;
      case NGHTTP2_WINDOW_UPDATE:
        // More window lets the streams' handlers queue more.
        if (frame->hd.stream_id != 0) {
          if (H2Stream* st = Stream(ng, frame->hd.stream_id)) st->SetSendWindow(SendWindow(ng, frame->hd.stream_id));
        } else if (s.connWindowLow_) {
          s.RefreshSendWindows();
        }
        return 0;
      case NGHTTP2_SETTINGS: {
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) return 0;
        // Each entry moves every stream's window by its value less the
        // initial window before the frame: one that takes a window past
        // the maximum is a connection error, not only the stream's.
        bool initialWindow = false;
        for (size_t i = 0; i < frame->settings.niv; ++i) {
          const nghttp2_settings_entry& e = frame->settings.iv[i];
          if (e.settings_id != NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) continue;
          initialWindow = true;
          if (int64_t{s.largestSendWindow_} + e.value - s.peerInitialWindow_ > NGHTTP2_MAX_WINDOW_SIZE) {
            nghttp2_session_terminate_session(ng, NGHTTP2_FLOW_CONTROL_ERROR);
            return NGHTTP2_ERR_CALLBACK_FAILURE;
          }
        }
        if (initialWindow) {
          s.initialSendWindow_ = nghttp2_session_get_remote_settings(ng, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
          s.RefreshSendWindows();
        }
        return 0;
      }
      default:
        return 0;
    }
  }

  static int OnDataChunk(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
    H2Stream* st = Stream(ng, id);
    if (!st || st->handlerDone_) {
      // Nobody will read these bytes: give the window back at once.
      nghttp2_session_consume(ng, id, len);
      return 0;
    }
    st->AppendInput(data, len);
    return 0;
  }

  static int OnStreamClose(nghttp2_session* ng, int32_t id, uint32_t, void* user) {
    H2Session& s = Self(user);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    s.heldHeaderBytes_ -= it->second->heldBytes_;
    // Bytes the handler will never read still hold connection window.
    if (const size_t unread = it->second->DropInput()) nghttp2_session_consume_connection(ng, unread);
    it->second->Close();
    s.streams_.erase(it);
    s.active_ = s.streams_.size();
    return 0;
  }

  static int OnFrameSend(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    const bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (frame->hd.type == NGHTTP2_DATA || ends) {
      if (H2Stream* st = Stream(ng, frame->hd.stream_id)) {
        // The payload without its padding (padlen counts the length byte).
        if (frame->hd.type == NGHTTP2_DATA)
          st->bodySent_ += static_cast<int64_t>(frame->hd.length - frame->data.padlen);
        if (ends) st->ResponseSent();
      }
    }
    if (ends) Self(user).StopUpload(frame->hd.stream_id, true);
    return 0;
  }

  static ssize_t ReadData(nghttp2_session* ng, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
    const ssize_t n = static_cast<H2Stream*>(source->ptr)->ReadOutput(buf, length, flags, ng, id);
    // What goes out may take the connection's window below the bound.
    if (n > 0 && nghttp2_session_get_remote_window_size(ng) - n < static_cast<ssize_t>(kMaxPendingOutput))
      Self(user).connWindowLow_ = true;
    return n;
  }
};

// ---------------------------------------------------------------------------
// The session.

H2Session::H2Session(HandlerPtr handler, std::string remoteAddr, Hooks hooks)
    : handler_(std::move(handler)),
      remoteAddr_(std::move(remoteAddr)),
      post_(std::move(hooks.post)),
      run_(std::move(hooks.run)),
      handOff_(std::move(hooks.handOff)),
      log_(hooks.log ? std::move(hooks.log) : std::make_shared<const internal::ServerLog>()),
      maxHeaderBytes_(hooks.maxHeaderBytes),
      headerBudget_(hooks.headerBudget != 0 ? hooks.headerBudget
                    : hooks.maxHeaderBytes > kMinHeaderBudget / kConnectionHeaderBudget
                        ? (hooks.maxHeaderBytes > SIZE_MAX / kConnectionHeaderBudget
                               ? SIZE_MAX
                               : kConnectionHeaderBudget * hooks.maxHeaderBytes)
                        : kMinHeaderBudget),
      readTimeout_(hooks.readTimeout),
      writeTimeout_(hooks.writeTimeout),
      maxBodyBytes_(hooks.maxBodyBytes),
      replied_(std::move(hooks.replied)) {}

std::shared_ptr<H2Session> H2Session::Create(HandlerPtr handler, std::string remoteAddr, Hooks hooks) {
  return std::shared_ptr<H2Session>(new H2Session(std::move(handler), std::move(remoteAddr), std::move(hooks)));
}

H2Session::~H2Session() {
  Abort();
  if (ng_) nghttp2_session_del(ng_);
}

Error H2Session::Start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return Error::New("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, H2Callbacks::OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, H2Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, H2Callbacks::OnFrameSend);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return Error::New("http2: out of memory");
  }
  // The handler's reads decide when window credit goes back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const int rv = nghttp2_session_server_new2(&ng_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    ng_ = nullptr;
    return Error::New(std::string("http2: ") + nghttp2_strerror(rv));
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(std::min<size_t>(maxHeaderBytes_, UINT32_MAX))},
  };
  if (int e = nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings)); e != 0)
    return Error::New(std::string("http2: ") + nghttp2_strerror(e));
  if (int e = nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow); e != 0)
    return Error::New(std::string("http2: ") + nghttp2_strerror(e));
  return {};
}

Error H2Session::Receive(std::string_view bytes) {
  if (!ng_ || fatal_) return Error::New("http2: session closed");
  const ssize_t rv =
      nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    fatal_ = true;
    // What the session queued on its way out (a GOAWAY) still goes.
    drainOnly_ = nghttp2_session_want_write(ng_) != 0;
    return Error::New(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
  }
  return {};
}

void H2Session::TakeOutput(std::string& out, size_t max) {
  if (!ng_ || (fatal_ && !drainOnly_)) return;
  if (fatal_) drainOnly_ = false;
  size_t taken = 0;
  while (taken < max) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(ng_, &data);
    if (n < 0) {
      fatal_ = true;
      return;
    }
    if (n == 0) return;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    taken += static_cast<size_t>(n);
  }
}

bool H2Session::Finished() const {
  if (!ng_ || fatal_) return true;
  return nghttp2_session_want_read(ng_) == 0 && nghttp2_session_want_write(ng_) == 0;
}

void H2Session::Shutdown() {
  if (!ng_ || shuttingDown_) return;
  shuttingDown_ = true;
  if (streams_.empty()) {
    // Idle: no round trip to wait for.
    SendFinalGoaway();
    return;
  }
  // Announce first, so requests already on the wire are still taken; the
  // final GOAWAY follows when the client answers the PING.
  nghttp2_submit_shutdown_notice(ng_);
  nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, nullptr);
}

void H2Session::SendFinalGoaway() {
  goawaySent_ = true;
  nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

void H2Session::Abort() {
  fatal_ = true;
  for (auto& [id, st] : streams_) st->Close();
  streams_.clear();
  active_ = 0;
  heldHeaderBytes_ = 0;
}

void H2Session::Recount(H2Stream& st) {
  const size_t now = st.HeaderMemory();
  heldHeaderBytes_ = heldHeaderBytes_ - st.heldBytes_ + now;
  st.heldBytes_ = now;
  peakHeaderBytes_ = std::max(peakHeaderBytes_, heldHeaderBytes_);
}

void H2Session::Dispatch(const std::shared_ptr<H2Stream>& st) {
  st->dispatched_ = true;
  Request& r = st->req_;
  if (st->tooLarge_) return RespondDirect(st, 431);
  r.Proto = "HTTP/2.0";
  r.ProtoMajor = 2;
  r.ProtoMinor = 0;
  if (!st->cookies_.empty()) {
    r.Headers.Add("cookie", st->cookies_);
    st->fieldBytes_ += HeapBytes(r.Headers.Fields().back().second);
    std::string().swap(st->cookies_);
  }
  // CONNECT names its target in :authority and has no :path.
  if (r.Method == "CONNECT") r.RequestURI = st->authority_;
  if (!internal::ParseRequestTarget(r)) return RespondDirect(st, 400);
  // The authority has no userinfo in HTTP/2, and a host field beside
  // :authority names the same one: otherwise the request is malformed,
  // a stream error (nghttp2 refuses a second host field itself).
  const std::string_view host = r.Headers.Get("host");
  if (!st->authority_.empty()) {
    if (!host.empty() && !EqualFold(host, st->authority_)) return ResetMalformed(st);
    r.Host = st->authority_;
  } else if (r.Host.empty()) {
    r.Host = host;
  }
  if (r.Host.find('@') != std::string::npos) return ResetMalformed(st);
  Recount(*st);  // the texts taken apart, and the cookie field
  st->sendWindow_ = initialSendWindow_;  // no handler yet: no lock
  if (st->InputEnded()) {
    r.ContentLength = 0;
  } else {
    r.ContentLength = internal::DeclaredLength(r.Headers);
  }
  r.body = st.get();
  const auto now = std::chrono::steady_clock::now();
  if (readTimeout_.count() > 0) st->readBy_ = now + readTimeout_;
  if (writeTimeout_.count() > 0) st->writeBy_ = now + writeTimeout_;
  st->expectContinue_ = !st->InputEnded() && EqualFold(r.Headers.Get("expect"), "100-continue");
  run_([st, h = handler_] { st->Run(h); });
}

void H2Session::ResetMalformed(const std::shared_ptr<H2Stream>& st) {
  st->handlerDone_ = true;
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id_, NGHTTP2_PROTOCOL_ERROR);
}

bool H2Session::NoteClientStream(int32_t id) {
  if (id > lastClientStream_) {
    // Ids between are closed without having been used.
    if (id > lastClientStream_ + 2) {
      if (skippedIds_.size() == kMaxSkippedRanges) skippedIds_.pop_front();  // forgotten: then only ignored
      skippedIds_.emplace_back(lastClientStream_ + 2, id - 2);
    }
    lastClientStream_ = id;
    return true;
  }
  // Ranges in the order of their ids: the last one starting at or below id.
  auto it = std::upper_bound(skippedIds_.begin(), skippedIds_.end(), id,
                             [](int32_t v, const std::pair<int32_t, int32_t>& r) { return v < r.first; });
  return it == skippedIds_.begin() || std::prev(it)->second < id;
}

void H2Session::RespondDirect(const std::shared_ptr<H2Stream>& st, int status) {
  st->handlerDone_ = true;
  if (replied_) {
    const Request& r = st->req_;
    replied_(ServerReply{remoteAddr_, r.Method, r.RequestURI, "HTTP/2.0", status, 0, {}});
  }
  const std::string code = std::to_string(status);
  const std::string name = ":status";
  const std::string clName = "content-length", zero = "0";
  const nghttp2_nv nva[] = {MakeNv(name, code), MakeNv(clName, zero)};
  nghttp2_submit_response(ng_, st->id_, nva, std::size(nva), nullptr);
}

void H2Session::SubmitResponse(int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !ng_) return;  // reset meanwhile
  H2Stream& st = *it->second;
  std::vector<std::pair<std::string, std::string>> fields;
  bool withBody = false;
  st.TakeHead(fields, withBody);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [n, v] : fields) nva.push_back(MakeNv(n, v));
  nghttp2_data_provider prd{};
  prd.source.ptr = &st;
  prd.read_callback = H2Callbacks::ReadData;
  // nghttp2 copies the fields.
  nghttp2_submit_response(ng_, id, nva.data(), nva.size(), withBody ? &prd : nullptr);
}

void H2Session::SubmitContinue(int32_t id) {
  if (!ng_ || !streams_.count(id)) return;
  const std::string name = ":status", code = "100";
  const nghttp2_nv nv = MakeNv(name, code);
  nghttp2_submit_headers(ng_, NGHTTP2_FLAG_NONE, id, nullptr, &nv, 1, nullptr);
}

void H2Session::RefreshSendWindows() {
  for (auto& [id, st] : streams_) st->SetSendWindow(SendWindow(ng_, id));
  // Past the largest bound the connection's window limits no stream: its
  // updates need not visit them all until it is low again.
  connWindowLow_ = nghttp2_session_get_remote_window_size(ng_) < static_cast<int32_t>(kMaxPendingOutput);
}

void H2Session::ResumeData(int32_t id) {
  if (ng_ && streams_.count(id)) nghttp2_session_resume_data(ng_, id);
}

void H2Session::Consume(int32_t id, size_t n) {
  if (ng_ && !fatal_) nghttp2_session_consume(ng_, id, n);
}

void H2Session::StreamDone(int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !ng_) return;
  H2Stream& st = *it->second;
  st.handlerDone_ = true;
  if (const size_t unread = st.DropInput()) nghttp2_session_consume(ng_, id, unread);
  StopUpload(id, false);
}

void H2Session::StopUpload(int32_t id, bool responseEnded) {
  auto it = streams_.find(id);
  if (it == streams_.end() || !ng_) return;
  H2Stream& st = *it->second;
  if (!st.handlerDone_ || st.InputEnded()) return;
  if (!responseEnded && nghttp2_session_get_stream_local_close(ng_, id) != 1) return;
  // The response is complete and nobody reads the rest of the body: ask
  // the client to stop sending it, without error (clients otherwise wait
  // to finish an upload that the server only throws away).
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
}

}  // namespace velport::http
