// Http1Conn: one HTTP/1.x connection over a Transport (a plain socket, or
// TLS after its handshake), on one event loop.
//
// Between requests, and for everything the library itself waits on after
// a handler has returned (reading and dropping an unread body, writing a
// response the client is slow to take, lingering before the close), the
// connection is driven by its loop's readiness events: no wait of the
// library's own holds a loop. While its output is backed up it reads no
// further requests.
//
// A request's handler runs inline on the loop's runner. Its own waits (a
// body read with nothing buffered, a write the socket cannot take) park
// its stack (loop_task.h): the loop goes on, holds the handler's token,
// and has it resumed on the connection's next event or at its deadline.
// A handler that simply runs long is handed off by the watchdog. A
// handler left behind either way finishes its response without waiting
// and posts the connection back to the loop.
//
// The request's context (Request::Context) comes from the connection's
// cancel slot, made only if the handler asks. The slot fires when the
// handler returns, when one of its writes fails, and when the loop, while
// the handler is away (parked, or on a thread of its own), sees the
// client go: the socket hung up or failed, or its input ended with
// nothing left unread in it (a next request pipelined before the end is
// an answer still owed, not a client gone; a body still coming is only
// input; over TLS the end of the input always counts, since what is left
// before it is most likely the client's close_notify). A request that
// came with the end of the input behind it starts with its context ended.
//
// The exchange ends when the handler has returned and the last byte of its
// response has been handed to the kernel, or when the connection closes
// before that; what OnExchangeEnd was given is called then, on the runner
// (in Advance or Close).
//
// Threads: the class is written in two files, one per side. The loop's
// side (http1_conn.cc: reading and parsing, Serve, Advance, draining,
// FlushOut, the time limit, lingering, Close, shutdown and abort) runs on
// the loop's runner; of it, the handler's side calls only the owner's
// functions (ReplyBySelf, Conclude, DrainAvailable, FlushOut). The handler's side (http1_exchange.cc: the
// Writer and BodyReader, body reads, sends, sendfile, the waits they park
// on, TakeOverConn, and finishing the response once the handler returns)
// runs on whichever thread runs the handler: the runner inline, or a
// thread the handler was handed off to or left behind on. While a handler
// has the connection the runner writes only the runner-owned fields, and
// reads the others only while the handler is parked; the data members
// below are grouped by who writes them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "velport/base/cancel_slot.h"
#include "velport/base/park.h"
#include "velport/http/internal/wire/body_tally.h"
#include "velport/http/internal/conn/conn_registry.h"
#include "velport/http/internal/loop/event_loop.h"
#include "velport/http/internal/wire/exchange_end.h"
#include "velport/http/internal/h1/persistence.h"
#include "velport/http/internal/h1/server_codec.h"
#include "velport/http/internal/loop/read_buffer.h"
#include "velport/http/internal/loop/turn_budget.h"
#include "velport/http/internal/conn/conn_env.h"
#include "velport/http/internal/transport/transport.h"

namespace velport::http::internal {

class Http1Conn final : public TrackedConn,
                        public IoWatcher,
                        public HandlerSite,
                        public std::enable_shared_from_this<Http1Conn> {
 public:
  Http1Conn(ConnEnv& srv, EventLoop& loop, std::unique_ptr<Transport> t, std::string remote);
  ~Http1Conn() override;

  // Runner: starts serving. `watched`: the descriptor is in the loop's set
  // already (a TLS handshake ran there) and now reports to this connection.
  void Start(bool watched);
  // Joins the server's registry, once a shared_ptr owns the connection
  // (Registration::Join says why not in the constructor).
  void Register();

  void BeginShutdown() noexcept override;
  void Abort() noexcept override;
  void OnIo(uint32_t events) override;
  bool LeftBehind() noexcept override {
    away_ = true;
    // A scratch of its own already, or the loop's current one to keep.
    return !ex_->scratchDetached;
  }

 private:
  class BodyReader;
  class Writer;

  enum class State : uint8_t {
    Idle,       // between requests: waiting for the first byte
    Reading,    // a request header is arriving
    InHandler,  // a handler runs (inline, or on a thread left behind)
    Draining,   // the handler is done; the rest of the body is read and dropped
    Writing,    // the response is complete; its bytes are still going out
    Lingering,  // our side is closed; what the client still sends is dropped
    Closed,
  };

  // What the handler's writer has decided so far about its response.
  struct Response {
    int status = 0;
    bool bodyAllowed = true;
    bool headSent = false;
    bool chunked = false;
    bool isHead = false;
    int64_t declared = -1;
    int64_t written = 0;
    Header* header = nullptr;  // the scratch's, or the held copy's
    std::string* body = nullptr;
    // What decides whether the connection stays open after it, as far
    // as known (h1/persistence.h).
    ExchangeFacts facts;
    bool keepAlive = false;  // what it decided once the response was complete
  };
  // A response whose head waits for the body to be drained; held by the
  // connection, since the loop's scratch serves other requests meanwhile.
  struct HeldResponse {
    Header header;
    std::string body;
  };
  enum class Drain { Done, NeedMore, Failed };

  using Clock = std::chrono::steady_clock;

  // Runner: the connection's one time limit. Setting and clearing it costs
  // no timer: the loop timer that watches it is re-armed only for a limit
  // sooner than the timer, and looks no further ahead than timerReach_, so
  // that a keep-alive connection moving its limit on with every request
  // (header, idle, header...) keeps the timer it has.
  void ArmFor(std::chrono::nanoseconds d);
  void ArmAt(Clock::time_point t);  // unless a limit is set already
  void SetDeadline(Clock::time_point t);
  void Disarm() noexcept { deadlineAt_ = Clock::time_point::max(); }
  void StartTimer();
  void DropTimer() noexcept;
  void OnTimer();
  void OnDeadline();

  // Runner (http1_conn.cc).
  void ReadInput();
  void WaitRequest();
  void WaitReadable();
  void Process();
  bool Serve(Request& req);
  bool Advance();
  void Resume();
  void ComeBack();
  void Refuse(int status);
  void Linger();
  void LingerDrop();
  void Close();
  // The handler has returned and nothing of its response is queued.
  bool ResponseLeft() const noexcept;
  // Nothing failed and the body is as long as its head said.
  bool ResponseWhole() const noexcept;
  // Calls what OnExchangeEnd was given, if anything; `complete`: the whole
  // response left.
  void EndExchange(bool complete) noexcept;
  void OnShutdown();
  // Between requests: whether the connection closes now (the server
  // stops); `requestWaiting`: bytes of a request have arrived.
  bool IdleCloses(bool requestWaiting) const noexcept;
  void OnAbort();
  // Runner, while the handler is away: what `events` say of the client.
  void WatchClient(uint32_t events) noexcept;
  // Runner: the client's end of its input means it has gone, not that
  // it waits for answers to requests sent before the end.
  bool InputEndedForGood() const noexcept;
  // Runner: the handler took the connection over and has returned.
  void Forget();
  void LetGo(bool exchangeComplete);
  // Runner: holds a parked handler's token until the connection's next
  // event.
  void WakeOnIo(WakeToken token);
  // Runner: reads the next `length` bytes of the queued file into the page
  // cache on a thread that may block, then sends on; false only while the
  // server stops.
  bool WarmFile(int64_t length);

  // The connection's owner (runner, or the handler's thread);
  // http1_conn.cc.
  void BeginResponse(Request& req);
  // Tells OnServerReply of a response the server made itself.
  void ReplyBySelf(int status, size_t bodyBytes);
  void Conclude(bool bodyDone);
  Drain DrainAvailable();
  // Sends what is queued without waiting; true once all of it went.
  // `onLoop`: on the runner, which must not wait for the disk either.
  bool FlushOut(bool onLoop);

  // The handler's thread (http1_exchange.cc).
  struct HandlerRun {
    bool runner = true;    // this thread still runs the loop
    bool abandon = false;  // the response can't be completed: close
  };
  // Runs the handler: on the runner inline (`onLoop`, from Serve), or on
  // a thread of its own.
  HandlerRun RunHandler(Request& req, bool onLoop);
  // The handler has returned.
  void Finish();
  // Waits until the socket may be ready for `status` (false: `by` passed
  // first): the handler's stack parks, and the loop resumes it.
  // `giveBuffer`: an empty read buffer goes back to the loop meanwhile
  // (the caller reserves room again).
  bool AwaitIo(IoStatus status, Clock::time_point by, bool giveBuffer = false);
  // The handler's side, before a read or write of its own: gives the
  // loop's other work a turn once the handler's calls have gone on long
  // enough without a wait.
  void TakeTurns();
  // True (and the stream broken) once the write deadline has passed.
  bool PastWriteDeadline();
  Result<size_t> ReadBody(char* dst, size_t n);
  Result<std::unique_ptr<TakenConn>> TakeOverConn();
  bool ReadSome(Error& err);
  void WriteInterim(int status);
  // Sends the head and the body held so far; `more`, the write that did
  // not fit the buffer, goes in the same system call (and is looked at
  // with the held bytes when the type is sniffed). For a HEAD request
  // `more` is only looked at.
  bool SendHead(bool complete, std::string_view more = {});
  bool SendBody(std::string_view data);
  // `body`: which of the bytes are response body, for the tally.
  bool Send(iovec* iov, int count, BodySpan body = {});
  Error SendFileBody(int fd, int64_t offset, int64_t length);
  // One sendfile call of at most `most` bytes, `offset` and `length`
  // moved on by what went; false (writeErr_ set) when the stream broke.
  // Also the owner's, from FlushOut.
  bool SendFileOnce(int fd, int64_t& offset, int64_t& length, int64_t most);

  // What only a request in progress needs, from the first bytes of its
  // header until the connection waits for the next request: taken then,
  // and let go while the connection is idle, so that a keep-alive
  // connection between requests holds only the members of Http1Conn
  // itself. The loop keeps the ones let go for its next requests (a
  // LoopSpare). The members are grouped by who writes them, as the
  // connection's own are.
  struct Exchange final : LoopSpare {
    explicit Exchange(const ConnEnv& srv);
    ~Exchange() override;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    // Once its connection is idle: ready for the next request, of this
    // connection or another on the loop, keeping the capacity of its
    // containers.
    void Recycle() noexcept;

    // Written by whoever has the connection: the handler's side while a
    // handler runs, the runner before and after it.
    ReadBuffer buf;
    // Parses the requests in buf and frames the responses (no I/O).
    ServerCodec codec;
    Response resp;
    std::unique_ptr<HeldResponse> held;
    std::string out;  // response bytes the socket has not taken yet
    size_t outOff = 0;
    // A file range the socket has not taken yet, on a descriptor of ours;
    // it goes before out.
    struct QueuedFile {
      int fd = -1;
      int64_t offset = 0;
      int64_t length = 0;
    } file;
    // Which of the response's bytes left are body.
    BodyTally tally;
    ExchangeEndCallbacks ends;
    Clock::time_point drainBy = Clock::time_point::max();  // the unread body is dropped until then at the latest
    Error bodyErr;
    Error writeErr;
    // The request's time limits (max: none), set when its header is read;
    // its handler may move them.
    Clock::time_point readBy = Clock::time_point::max();
    Clock::time_point writeBy = Clock::time_point::max();
    bool parked = false;        // the handler has parked (waited on the client, or for its turn)
    bool readTimedOut = false;  // a handler's body read passed ReadTimeout
    bool bodyTooLarge = false;  // the body passed MaxBodyBytes
    bool finishing = false;     // the handler has returned: sends no longer block
    bool writeBroken = false;   // a write failed: the client is gone
    bool readBroken = false;    // the request stream can't be read further
    bool takenOver = false;     // the handler's thread took the transport (TakeOverConn)
    TurnBudget turns;           // the handler's reads and writes since it last waited

    // Runner-owned: only the runner writes them, also while a handler has
    // the connection; the handler's side reads sc and req.
    bool ownsRequest = false;
    bool blankLines = false;       // blank lines came where a request line may begin (ReleaseExchange)
    bool nextBuffered = false;     // a next request was buffered when the handler started
    bool ioSeen = false;           // an event came while away with no one waiting
    bool scratchDetached = false;  // sc is this exchange's, not the loop's current one
    bool warming = false;          // the queued file's next part is being read from disk
    LoopScratch* sc = nullptr;     // while a request is served
    Request* req = nullptr;        // the request being served
    // A request whose header came in parts has a Request of its own.
    std::unique_ptr<Request> ownRequest;
    WakeToken ioWaiter;  // a parked handler waiting for the next event
    size_t lingered = 0;  // bytes dropped while lingering
    EventLoop::TimerId lingerTimer;

    // The request's context: rearmed by the runner before each handler,
    // fired by the loop or the handler's side (any thread), asked by the
    // handler.
    CancelSlot cancel;
  };

  // Runner: makes the exchange unless there is one (the first bytes of a
  // request are about to be read), and lets it go once the connection is
  // idle again (WaitRequest). A closed connection keeps its exchange
  // until it goes.
  void BeginExchange();
  void ReleaseExchange() noexcept;

  // Fixed when the connection is made; both sides read them.
  ConnEnv& srv_;
  EventLoop& loop_;
  const int fd_;
  const bool plain_;  // no TLS
  const std::string remote_;

  // Written by whoever has the connection (the handler's side while a
  // handler runs, the runner before and after it); kept from request to
  // request.
  std::unique_ptr<Transport> t_;  // gone once the handler took it over
  // Null while the connection is idle; made and let go by the runner
  // only, while no handler has the connection.
  std::unique_ptr<Exchange> ex_;
  State state_ = State::Idle;
  bool expectBlocking_ = false;  // the last handler blocked: the next starts off the loop

  // Runner-owned: what the loop's events and the time limit need, also
  // while the connection is idle.
  bool served_ = false;          // a request has been served on the connection
  bool watched_ = false;         // in the loop's set
  bool inputSeen_ = false;       // input arrived while not reading
  bool hangup_ = false;          // the input has ended (or failed) as far as epoll knows
  // Set while a handler left behind has the connection.
  bool away_ = false;
  bool closeWhenBack_ = false;
  EventLoop::TimerId deadline_;  // the timer watching deadlineAt_ (deadline_.at: when it fires)
  Clock::time_point deadlineAt_ = Clock::time_point::max();  // the limit (max: none)

  // Shared: closed hard (any thread); a handler still waiting for a
  // thread never runs.
  std::atomic<bool> aborted_{false};
  // The registry calls BeginShutdown and Abort through it from any thread;
  // joined and left by whoever has the connection (the handler's side when
  // it takes the connection over).
  // Declared last: leaves the registry before the transport closes.
  Registration reg_;
};

}  // namespace velport::http::internal
