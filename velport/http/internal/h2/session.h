// H2Session: the server side of one HTTP/2 connection, driven by the
// connection's own I/O. The connection feeds received bytes in with Receive
// and sends what TakeOutput hands back; nghttp2 does the framing, HPACK and
// flow control.
//
// Threads: all member functions are for the connection's event loop only.
// The session has no threads of its own: each request stream's handler is
// started through the `run` hook, which decides where it runs (a server
// runs it inline on the loop; server.h says where handlers run and what
// happens when they block). Handlers never touch the session: they hand
// work back through the `post` hook, which must run it on the loop,
// serialised with every other call here, and then look for output again;
// only a handler's return, seen by the run hook on the loop's own runner,
// hands its last step over in place (H2Call::Finish).
// A handler that must wait (Body::Read with nothing received, a Write
// whose stream has too much output pending) parks where it can
// (velport/base/park.h), so the loop goes on with the other streams; on a
// thread's own stack it calls the `handOff` hook first, so that a handler
// running on the loop gives the loop to another thread before it blocks.
//
// Beside it in this folder: H2Stream (stream.h), one request stream, the
// ResponseWriter and Body its handler is given; H2Callbacks (callbacks.h),
// what nghttp2 calls as frames come and go.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "velport/base/context.h"
#include "velport/base/error.h"
#include "velport/http/handler.h"
#include "velport/http/internal/h2/session_memory.h"
#include "velport/http/internal/log/server_log.h"
#include "velport/http/options.h"

namespace velport::http::internal {

class H2Stream;
class H2Session;

// One stream's handler call, as the session's `run` hook is given it.
// Run is the whole call, for any thread: the handler, then what it leaves
// for the loop (its response, the stream's end), posted. A hook that runs
// it inline on the loop splits it: Handle, then Finish with the session
// when the caller is still the loop's runner (what the handler left is
// done there at once, with no post, unless the handler posted other work
// that must go first), or with null when it is not (the loop was taken
// over, or the handler parked and came back elsewhere): then it is posted.
class H2Call {
 public:
  void Run() {
    Handle();
    Finish(nullptr);
  }
  virtual void Handle() = 0;
  virtual void Finish(H2Session* onLoop) = 0;

 protected:
  ~H2Call() = default;
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  using Task = std::function<void()>;
  using Post = std::function<void(Task)>;
  // Starts a stream's handler call (H2Call).
  using Run = std::function<void(std::shared_ptr<H2Call>)>;

  struct Hooks {
    Post post;  // required
    Run run;    // required
    // May be empty when `run` never starts a handler on the loop's thread.
    std::function<void()> handOff;
    // The server's messages (handler exceptions); null: the standard logger.
    std::shared_ptr<const ServerLog> log;
    // The largest header block of one request, decoded (names, values and
    // 32 bytes a field, as HTTP/2 counts it); larger ones get 431, four
    // times larger ones end the connection (GOAWAY ENHANCE_YOUR_CALM).
    size_t maxHeaderBytes = size_t{1} << 20;
    // A stream's body reads and its writes (waiting for flow-control
    // credit) fail with "i/o timeout" this long after it started, and the
    // stream is reset; zero: no limit.
    std::chrono::nanoseconds readTimeout{0};
    std::chrono::nanoseconds writeTimeout{0};
    // A request body's limit, -1 for none: reads past it fail with
    // ErrBodyTooLarge, and a handler that has not answered then gets 413
    // sent for it, told to `replied` (may be empty) as the server's own.
    int64_t maxBodyBytes = -1;
    std::function<void(const ServerReply&)> replied;
    // The connection's TLS handshake, for every request's Request::TLS;
    // null without TLS.
    std::shared_ptr<const TlsState> tls;
    // The memory the requests of one connection's streams may hold at
    // once, as allocated (see HeldHeaderBytes); past it new streams, and a
    // stream whose block takes it past, are refused (REFUSED_STREAM), and
    // a connection refused 100 times is ended. One block alone always
    // fits. Zero: four times maxHeaderBytes, and at least 1 MiB.
    size_t headerBudget = 0;
    // The first SETTINGS allows extended CONNECT (a :protocol field);
    // without it nghttp2 resets a stream that has one.
    bool connectProtocol = false;
    // The parent of the streams' request contexts (Request::Context);
    // null: Background. Must outlive every handler of the session's.
    const Context* handlers = nullptr;
  };

  // `handler` must not be null. `remoteAddr` is what requests report as
  // their RemoteAddr.
  static std::shared_ptr<H2Session> Create(HandlerPtr handler, std::string remoteAddr, Hooks hooks);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Queues the server's SETTINGS; call once, first.
  Error Start();
  // Processes bytes from the client. An error means the connection is
  // beyond repair: send what output there is and close.
  Error Receive(std::string_view bytes);
  // Appends up to about `max` bytes of frames ready to go to `out`.
  void TakeOutput(std::string& out, size_t max = 64 * 1024);
  // True when the connection has nothing left to do: both sides are done
  // (after GOAWAY, or a fatal error) and no output is pending.
  bool Finished() const;
  // Streams whose handler still runs or whose response is still going.
  size_t ActiveStreams() const noexcept { return active_; }
  // The memory the open streams' requests hold, as allocated: the header
  // fields' array and texts and the streams' own state (ours and
  // nghttp2's). Zero with no stream open.
  size_t HeldHeaderBytes() const noexcept { return heldHeaderBytes_; }
  // The most they held at once so far.
  size_t PeakHeaderBytes() const noexcept { return peakHeaderBytes_; }
  // The connection went quiet: nghttp2's spare blocks (H2Memory) and the
  // finished streams' request headers kept for new ones go back to
  // malloc. Returns whether there were any.
  bool ReleaseSpareMemory() noexcept {
    const bool any = mem_.SpareBytes() > 0 || !spareHeaders_.empty();
    mem_.Release();
    std::vector<Header>().swap(spareHeaders_);
    return any;
  }

  // Graceful shutdown: tells the client that no new streams will be taken
  // (a GOAWAY announcing shutdown, then one round trip later the final
  // GOAWAY with the last stream taken), lets open streams finish, and
  // Finished() becomes true when they have.
  void Shutdown();
  // The connection is gone: streams fail their reads and writes.
  void Abort();

 private:
  // What a stream posts back runs the steps below (and resets it through
  // ng_); the callbacks are the session's own code, apart only because
  // nghttp2 calls them.
  friend class H2Stream;
  friend struct H2Callbacks;
  H2Session(HandlerPtr handler, std::string remoteAddr, Hooks hooks);

  void Dispatch(const std::shared_ptr<H2Stream>& st);
  void RespondDirect(const std::shared_ptr<H2Stream>& st, int status);
  void ResetMalformed(const std::shared_ptr<H2Stream>& st);
  // A HEADERS frame from the client on `id` (odd); false when the id is
  // one the client skipped earlier.
  bool NoteClientStream(int32_t id);
  void SubmitResponse(int32_t id);
  // `st` is one of streams_.
  void SubmitResponse(H2Stream& st);
  void SubmitContinue(int32_t id);
  void ResumeData(int32_t id);
  // Tells every stream the window the client now gives it.
  void RefreshSendWindows();
  void Consume(int32_t id, size_t n);
  // `st` (one of streams_) has its handler's return behind it.
  void StreamDone(H2Stream& st);
  // What a stream's handler leaves for the loop as it returns.
  enum class Last : uint8_t {
    kNone,
    kDone,         // the stream's end
    kSubmitDone,   // the whole response, then the end
    kResumeDone,   // the rest of the body queued, then the end
    kResetDone,    // reset (the handler threw mid-response), then the end
  };
  void Finish(int32_t id, Last last);
  // `st` is one of streams_.
  void StopUpload(H2Stream& st, bool responseEnded);
  // Counts a stream's request memory again, into the session's.
  void Recount(H2Stream& st);
  // Adds what a stream's request memory grew by (one text, or the field
  // array and a field's texts), as Recount would find it.
  void AddHeld(H2Stream& st, size_t grown);
  // Keeps the header of a stream's request that nothing refers to any
  // more, emptied, for a new stream's (a few, each small).
  void KeepHeader(H2Stream& st);
  void SendFinalGoaway();

  std::string remoteAddr_;
  std::shared_ptr<const TlsState> tls_;
  // What every stream of the session needs from it, shared by them all
  // (one reference a stream, not a copy of each hook): a stream may
  // outlive its session while its handler still runs.
  struct StreamEnv {
    HandlerPtr handler;
    Post post;
    std::function<void()> handOff;
    std::shared_ptr<const ServerLog> log;
    std::function<void(const ServerReply&)> replied;
    int64_t maxBodyBytes = -1;
  };
  std::shared_ptr<const StreamEnv> env_;
  Run run_;
  const size_t maxHeaderBytes_;
  const size_t headerBudget_;
  const std::chrono::nanoseconds readTimeout_;
  const std::chrono::nanoseconds writeTimeout_;
  const bool connectProtocol_;
  const Context* const handlers_;
  size_t heldHeaderBytes_ = 0;  // the open streams' request memory
  size_t peakHeaderBytes_ = 0;
  int refusedStreams_ = 0;
  H2Memory mem_;  // nghttp2's; freed after ng_ (the destructor deletes it)
  nghttp2_session* ng_ = nullptr;
  // Kept with their capacity: a response's head is built here.
  std::vector<nghttp2_nv> nvScratch_;
  std::string nameScratch_;
  // Request headers of finished streams, emptied with their storage kept
  // (Header::Clear), which new streams take: steady traffic allocates no
  // field array or texts of ordinary size.
  std::vector<Header> spareHeaders_;
  // The open streams by id. A client's new stream has a higher id than
  // any before, so new ones go at the end and the table stays sorted; it
  // holds what MAX_CONCURRENT_STREAMS and the header budget let in, so a
  // search is a few steps and an erase a short move. Its storage is kept:
  // steady traffic allocates nothing here.
  class StreamTable {
   public:
    using Entry = std::pair<int32_t, std::shared_ptr<H2Stream>>;
    using iterator = std::vector<Entry>::iterator;
    iterator begin() noexcept { return v_.begin(); }
    iterator end() noexcept { return v_.end(); }
    std::vector<Entry>::const_iterator begin() const noexcept { return v_.begin(); }
    std::vector<Entry>::const_iterator end() const noexcept { return v_.end(); }
    iterator find(int32_t id) noexcept {
      auto it = LowerBound(id);
      return it != v_.end() && it->first == id ? it : v_.end();
    }
    size_t count(int32_t id) noexcept { return find(id) != v_.end() ? 1 : 0; }
    void emplace(int32_t id, std::shared_ptr<H2Stream> st) {
      if (v_.empty() || v_.back().first < id) {
        v_.emplace_back(id, std::move(st));
        return;
      }
      auto it = LowerBound(id);
      if (it == v_.end() || it->first != id) v_.emplace(it, id, std::move(st));
    }
    void erase(iterator it) { v_.erase(it); }
    bool empty() const noexcept { return v_.empty(); }
    size_t size() const noexcept { return v_.size(); }
    void clear() noexcept { v_.clear(); }

   private:
    iterator LowerBound(int32_t id) noexcept {
      return std::lower_bound(v_.begin(), v_.end(), id, [](const Entry& e, int32_t k) { return e.first < k; });
    }
    std::vector<Entry> v_;
  };
  StreamTable streams_;
  // The stream H2Callbacks::Stream looked up last (-1: none), and null
  // or it: a stream leaves streams_ only after it is forgotten here.
  int32_t lastLookedUp_ = -1;
  H2Stream* lastStream_ = nullptr;
  int32_t lastClientStream_ = -1;  // none yet: the first is 1
  // Runs of ids below lastClientStream_ that opened no stream, in order
  // (first, last); the oldest are forgotten past a bound.
  std::deque<std::pair<int32_t, int32_t>> skippedIds_;
  // The peer's initial window and the largest send window of an open
  // stream, before the SETTINGS frame being received.
  int32_t peerInitialWindow_ = 65535;
  int32_t largestSendWindow_ = 0;
  // The client's window for a new stream, as its last SETTINGS set it.
  uint32_t initialSendWindow_ = 65535;
  // The connection's window may limit what a stream queues (it starts
  // below the largest bound); while it does not, its updates visit no
  // stream.
  bool connWindowLow_ = true;
  size_t active_ = 0;
  bool shuttingDown_ = false;
  bool goawaySent_ = false;
  bool fatal_ = false;
  bool drainOnly_ = false;  // fatal, but the farewell frames still go out
};

}  // namespace velport::http::internal
