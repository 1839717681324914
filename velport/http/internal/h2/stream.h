// H2Stream: one request stream of an H2Session, the ResponseWriter and
// Body its handler is given.
//
// Threads: three owners. The handler's thread (the ResponseWriter and
// Body calls, Handle) owns the writer state: the header, the buffered
// body, whether the response is committed. The fields under mu_ (the body
// received, the output queued, whether the stream is gone, the end of the
// exchange) are shared with the event loop, which wakes a waiting handler
// through cv_; the loop skips the lock where no handler can be looking
// (the input's end, which only it writes, read back or set before the
// handler starts; no body came to drop). The rest belongs to the loop:
// the session and the nghttp2 callbacks fill the request in as its header
// block is decoded, before the handler starts, and keep their bookkeeping
// here. The handler never touches the session: what the loop must do it
// posts (the `post` hook), or, returning with the loop still its thread's,
// hands over in place (Finish, see H2Call).
// A CONNECT's handler may be two threads at once, one reading (Read and
// SetReadDeadline, and the body-read fields they use) and one writing
// (the rest): what the reader needs of the writer's state, whether a 2xx
// opened the tunnel, it finds under mu_.
//
// The request's context (Request::Context) comes from the stream's cancel
// slot: it fires when the stream closes before the handler returns (the
// client reset it, or the connection ended) and when the handler returns.
//
// Its exchange ends when the frame with END_STREAM is sent, or when the
// stream closes (reset, or its connection gone) before that; what
// OnExchangeEnd was given is called once both that and the handler's
// return have happened, by whichever of the loop and the handler's thread
// comes second.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velport/base/cancel_slot.h"
#include "velport/base/context.h"
#include "velport/base/error.h"
#include "velport/base/parking_cond.h"
#include "velport/base/result.h"
#include "velport/http/handler.h"
#include "velport/http/internal/wire/exchange_end.h"
#include "velport/http/internal/h2/session.h"
#include "velport/http/internal/log/server_log.h"

struct nghttp2_session;

namespace velport::http::internal {

// Response bytes a handler may have queued before Write waits for the
// client to take them.
inline constexpr size_t kMaxPendingOutput = 64 * 1024;
// What a stream may queue when its client gives it less window than that:
// its output waits in the handler's own data rather than in ours, so a
// client that stops taking a stream's bytes makes it hold this much.
inline constexpr size_t kMinPendingOutput = 4 * 1024;

// What the client lets stream `id` send now: its window and the
// connection's, the smaller (a window can be below zero after SETTINGS).
size_t SendWindow(nghttp2_session* ng, int32_t id);

// What an allocation of `n` bytes takes from the heap, as glibc's malloc
// serves it: rounded up to 16 bytes with 8 of its own, 32 at least.
constexpr size_t Allocated(size_t n) noexcept {
  return n == 0 ? 0 : std::max<size_t>(32, (n + 8 + 15) & ~size_t{15});
}
// A string's heap bytes: none while it fits in the object itself.
// The most chars a string keeps in the object itself.
inline const size_t kInlineChars = std::string().capacity();
inline size_t HeapBytes(const std::string& s) noexcept {
  return s.capacity() > kInlineChars ? Allocated(s.capacity() + 1) : 0;
}
// The heap bytes of a header's field array.
inline size_t FieldArrayBytes(const Header& h) noexcept {
  return Allocated(h.Fields().capacity() * sizeof(Header::Field));
}

class H2Stream final : public ResponseWriter, public Body, public H2Call {
 public:
  H2Stream(int32_t id, std::weak_ptr<H2Session> session, std::shared_ptr<const H2Session::StreamEnv> env,
           const Context* handlers = nullptr)
      : id_(id), session_(std::move(session)), env_(std::move(env)), cancel_(handlers) {
    RequestSlot::Set(req_, &cancel_);
  }

  // --- handler thread -----------------------------------------------------
  Header& Headers() override { return wroteHeader_ ? ignored_ : headers_; }
  void WriteHeader(int status) override;
  Result<size_t> Write(std::string_view data) override;
  bool OnExchangeEnd(std::function<void(const ExchangeEnd&)> fn) override;
  void Flush() override;
  Error SetReadDeadline(std::chrono::steady_clock::time_point at) override {
    readBy_ = at;
    return {};
  }
  Error SetWriteDeadline(std::chrono::steady_clock::time_point at) override {
    writeBy_ = at;
    return {};
  }
  Result<size_t> Read(char* buf, size_t n) override;

  // The handler's call (the session's `run` hook starts it; see H2Call).
  void Handle() override;
  void Finish(H2Session* onLoop) override;

  // --- event loop ---------------------------------------------------------
  // The memory the stream's request holds, as allocated: the fields'
  // array and texts, the other texts, and the stream's own state.
  size_t HeaderMemory() const noexcept;
  // The same for a stream just made, whose texts hold nothing yet (its
  // header may have a kept field array): what HeaderMemory finds, for less.
  size_t NewStreamMemory() const noexcept;
  // Lets go of the request's header (a stream answered 431).
  void DropHeaders();
  // Called by nghttp2 (`ng`) for the next DATA frame's payload.
  ssize_t ReadOutput(uint8_t* buf, size_t length, uint32_t* flags, nghttp2_session* ng, int32_t id);
  // What the client lets the stream send now (its window and the
  // connection's, the smaller).
  void SetSendWindow(size_t window);
  void AppendInput(const uint8_t* data, size_t len);
  // Loop only. The input's end; no lock before the stream is dispatched.
  void EndInput();
  bool InputEnded();
  // Body bytes received and not read; they are dropped.
  size_t DropInput();
  bool Gone();
  // The stream is gone (closed, reset, or the connection ended).
  void Close();
  // The response's last frame has been sent.
  void ResponseSent();

 private:
  // The session and the nghttp2 callbacks build the request field by field
  // as nghttp2 decodes it, and keep their per-stream bookkeeping in the
  // loop's fields below; an accessor for each would only restate them.
  // They leave the handler's and the shared fields to the functions above.
  friend class H2Session;
  friend struct H2Callbacks;

  void RunHandler();
  // The handler has returned: what is still due goes to the loop.
  void Complete();
  // Fails the request's body from here on, as too large.
  Error BodyTooLarge();
  // True (and the stream reset) once the write deadline has passed.
  bool PastWriteDeadline();
  void Post(std::function<void(H2Session&)> fn);
  // Fixes status and header and hands them to the loop.
  void Commit(bool complete);
  // Queues body bytes for the loop, waiting while too many are pending.
  Error Queue(std::string_view data);

  // The status fixed is a 2xx to a CONNECT: the response opens a tunnel.
  bool OpensTunnel() const noexcept { return tunnel_ && status_ >= 200 && status_ < 300; }

  // mu_ held: output queued and not yet taken by nghttp2.
  size_t Pending() const noexcept { return out_.size() - outOff_; }
  // mu_ held: how much may be queued.
  size_t OutputBound() const noexcept {
    return std::clamp<size_t>(sendWindow_, kMinPendingOutput, kMaxPendingOutput);
  }

  // Loop: mu_, unless the stream is alone_ (then a lock that holds none).
  std::unique_lock<std::mutex> LoopLock();
  // Resumes a deferred data source; mu_ is held.
  void WakeLoop(std::unique_lock<std::mutex>&);
  // Waits for `ready`: what the handler waits for comes through the loop.
  // False when `by` passed first.
  template <class Pred>
  bool BlockUntil(std::unique_lock<std::mutex>& lk, Pred ready, std::chrono::steady_clock::time_point by);
  // Loop: the exchange is over (once); told now if the handler has
  // returned (which unlocks `lk`).
  void EndExchange(std::unique_lock<std::mutex>& lk, bool complete);
  // Handler thread, once, as its handler's call is over.
  void HandlerReturned();
  // Both are done: the callbacks run, outside the lock.
  void TellEnd(std::unique_lock<std::mutex>& lk);
  // Ends the stream from the handler's side (a time limit passed).
  void Cancel();

  // Event loop.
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
  bool received_ = false;  // some body bytes came (AppendInput)
  // The handler returned on the loop's own thread (Finish in place) and
  // the stream is no tunnel: no other thread touches it any more, and the
  // loop's own calls below skip the lock and wake no one.
  bool alone_ = false;
  bool expectContinue_ = false;  // set before the handler starts, then its own
  // A CONNECT, with a :protocol field (extended) or without; set before
  // the handler starts, read-only after.
  bool tunnel_ = false;
  int64_t bodySent_ = 0;  // payload of the DATA frames sent

  // The stream's time limits, set before its handler starts.
  std::chrono::steady_clock::time_point readBy_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point writeBy_ = std::chrono::steady_clock::time_point::max();

  std::weak_ptr<H2Session> session_;
  std::shared_ptr<const H2Session::StreamEnv> env_;  // the hooks, the log, the body limit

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
  // What the handler's return leaves for the loop (Finish hands it over),
  // and whether the handler posted anything before, which must go first
  // (atomic: a tunnel's reader and writer both post).
  H2Session::Last last_ = H2Session::Last::kNone;
  std::atomic<bool> posted_{false};

  // Shared. Fired by the loop (Close) and the handler's thread (its
  // return); asked by the handler.
  CancelSlot cancel_;
  std::mutex mu_;
  ParkingCond cv_;
  std::string in_;
  size_t inOff_ = 0;
  bool inEnd_ = false;
  bool inFailed_ = false;
  std::string out_;
  size_t outOff_ = 0;
  bool outEnd_ = false;
  // Written under mu_; Gone reads it without.
  std::atomic<bool> closed_{false};
  bool deferred_ = false;
  size_t sendWindow_ = 65535;  // the client's window for it, as last looked at
  bool sendBody_ = false;
  bool withBody_ = false;
  // A 2xx to a CONNECT is committed: the stream carries the tunnel's
  // bytes both ways, which are no body (no request body limit).
  bool tunnelOpen_ = false;
  // The head as committed: the handler writes it before it posts the
  // response's submission, and the loop reads it there (with headers_).
  int headStatus_ = 200;
  bool headDate_ = false;
  std::string_view headType_;  // a sniffed type (static text), or empty
  int64_t headLength_ = -1;    // to add; -1: none
  // The end of the exchange, as far as each side has it.
  ExchangeEndCallbacks ends_;
  ExchangeEnd end_;
  bool exchangeEnded_ = false;
  bool handlerReturned_ = false;
  bool cutShort_ = false;
};

}  // namespace velport::http::internal
