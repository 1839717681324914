#include "velport/http/internal/conn/h2_conn.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "velport/http/internal/conn/time_limits.h"
#include "velport/http/internal/conn/conn_registry.h"
#include "velport/http/internal/h2/session.h"
#include "velport/http/internal/loop/loop_poster.h"
#include "velport/http/internal/loop/memory_release.h"

namespace velport::http::internal {

namespace {

constexpr size_t kReadSize = 16 * 1024;  // one TLS record
// Plaintext read before the session's answer goes out; it bounds what one
// batch makes the session queue.
constexpr size_t kReadBatch = 64 * 1024;
// A connection keeps its read and write buffers, TLS's record buffers and
// the session's spare blocks while it is busy; after a whole interval
// this long without a pump, it gives them back (so within two of its last
// traffic).
constexpr std::chrono::milliseconds kQuietRelease{1000};

// A stream handler keeps nothing of the loop's when it is left behind: its
// state is the stream's own.
class StreamSite final : public HandlerSite {
 public:
  bool LeftBehind() noexcept override { return false; }
};

class H2Conn final : public TrackedConn, public IoWatcher, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(ConnEnv& srv, EventLoop& loop, std::unique_ptr<Transport> t, std::string remote)
      : srv_(srv), loop_(loop), t_(std::move(t)), fd_(t_->Fd()), remote_(std::move(remote)) {}

  ~H2Conn() override {
    if (poster_) poster_->Close();
  }

  // Once a shared_ptr owns it (see Registration::Join).
  void Register() { reg_.Join(&srv_.conns, this); }

  void Start(bool watched) {
    if (watched ? !loop_.Rewatch(fd_, this, shared_from_this()) : !loop_.Watch(fd_, this, shared_from_this()))
      return Close();
    if (srv_.shuttingDown.load(std::memory_order_acquire)) return Close();
    poster_ = std::make_shared<LoopPoster>(loop_);
    EventLoop* loop = &loop_;
    const ServerOptions& o = srv_.options;
    H2Session::Hooks hooks;
    hooks.post = [poster = poster_, w = weak_from_this()](H2Session::Task task) {
      poster->Post([w, task = std::move(task)] {
        task();
        if (auto self = w.lock()) self->SchedulePump();
      });
    };
    // Each stream's handler runs inline on the loop, as its own task, so
    // that a taken-over loop goes on with the next one; at the cap on
    // blocked handlers it waits for a thread of its own instead. A handler
    // that returns with the loop still its thread's hands its response to
    // the session at once, and the output is looked for once for them all.
    hooks.run = [loop, w = weak_from_this()](std::shared_ptr<H2Call> call) {
      loop->Post([loop, w, call = std::move(call)] {
        if (!loop->MayRunInline() && loop->RunBlocking([call] { call->Run(); })) return;
        static StreamSite site;
        RunnerState* runner = loop->EnterHandler(&site);
        call->Handle();
        if (!loop->ExitHandler(runner)) return call->Finish(nullptr);
        auto self = w.lock();
        call->Finish(self && self->h2_ ? self->h2_.get() : nullptr);
        if (self) self->SchedulePump();
      });
    };
    hooks.handOff = [loop] { loop->HandOff(); };
    hooks.log = srv_.log;
    hooks.maxHeaderBytes = o.MaxHeaderBytes;
    hooks.readTimeout = o.ReadTimeout;
    hooks.writeTimeout = o.WriteTimeout;
    hooks.maxBodyBytes = o.MaxBodyBytes;
    hooks.connectProtocol = o.EnableConnectProtocol;
    hooks.handlers = &srv_.handlers;
    if (o.OnServerReply) hooks.replied = [&srv = srv_](const ServerReply& r) { srv.Replied(r); };
    hooks.tls = t_->Tls();
    h2_ = H2Session::Create(srv_.handler, remote_, std::move(hooks));
    if (h2_->Start()) return Close();
    t_->KeepBuffers(true);
    Pump();
  }

  void OnIo(uint32_t events) override {
    if (closed_) return;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hungUp_ = true;
    eventSeen_ = true;
    auto keep = shared_from_this();
    Pump();
  }

  // Runner: one look for output after the tasks posted so far, however
  // many streams finished.
  void SchedulePump() {
    if (pumpQueued_ || closed_) return;
    pumpQueued_ = true;
    loop_.Post([self = shared_from_this()] {
      self->pumpQueued_ = false;
      self->Pump(false);
    });
  }

  void BeginShutdown() noexcept override {
    loop_.Post([w = weak_from_this()] {
      if (auto self = w.lock()) {
        if (self->closed_ || !self->h2_) return;
        self->h2_->Shutdown();
        self->Pump();
      }
    });
  }

  void Abort() noexcept override {
    ::shutdown(fd_, SHUT_RDWR);
    loop_.Post([w = weak_from_this()] {
      if (auto self = w.lock()) self->Close();
    });
  }

 private:
  // Writes what is due, then reads while the socket takes our output.
  // The records that have come are read as one batch before the answer
  // goes out: a client that sends each frame in a record of its own (a
  // hundred WINDOW_UPDATEs, say) costs one write, not one a record.
  // Reading stops when the input is drained (Transport::Drained) rather
  // than at the read that finds nothing, and without `readable` (the
  // handlers' output, not a readiness event) a drained input is not read
  // at all: the edge of new input brings OnIo, and a TLS read that finds
  // nothing costs a system call, OpenSSL's record layer and its error
  // checks. A peer that hung up is read until it says so, and so is
  // everything before the first readiness event of the connection's own:
  // what an earlier stage was told (a hang-up with the preface's bytes,
  // say) is not known here.
  void Pump(bool readable = true) {
    ++pumps_;
    for (;;) {
      if (closed_ || !Flush()) return WatchIdle();
      if (!readable && inputDrained_ && !hungUp_) return WatchIdle();
      readable = true;
      size_t batch = 0;
      IoStatus last = IoStatus::Ok;
      if (!in_) in_ = std::make_unique<char[]>(kReadSize);
      while (batch < kReadBatch) {
        const IoResult r = t_->Read(in_.get(), kReadSize);
        last = r.status;
        if (r.status != IoStatus::Ok) break;
        batch += r.n;
        if (h2_->Receive(std::string_view(in_.get(), r.n))) {
          // Beyond repair: what the session still has to say goes first.
          (void)Flush();
          return Close();
        }
        if (eventSeen_ && !hungUp_ && t_->Drained()) {
          last = IoStatus::WantRead;
          break;
        }
      }
      inputDrained_ = last == IoStatus::WantRead;
      if (last == IoStatus::Ok) continue;
      if (batch > 0 && !Flush()) return WatchIdle();
      if (last == IoStatus::WantRead || last == IoStatus::WantWrite) return WatchIdle();
      return Close();
    }
  }

  // A session with no stream in progress for IdleTimeout (ReadTimeout if
  // unset) is told to go away (GOAWAY) and closes once that is out. The
  // timer is left running while streams run and looks again when it
  // fires, so that a client sending one request at a time costs no timer
  // for each.
  void WatchIdle() {
    if (closed_ || !h2_) return;
    if (!releaseTimer_) ArmRelease();
    const auto limit = IdleLimit();
    if (limit.count() <= 0) return;
    if (h2_->ActiveStreams() > 0) {
      idleSince_ = std::chrono::steady_clock::time_point::max();
      return;
    }
    if (idleSince_ == std::chrono::steady_clock::time_point::max()) idleSince_ = std::chrono::steady_clock::now();
    if (!idleTimer_) ArmIdle(idleSince_ + limit);
  }

  std::chrono::nanoseconds IdleLimit() const noexcept { return internal::IdleLimit(srv_.options); }

  void ArmIdle(std::chrono::steady_clock::time_point at) {
    idleTimer_ = loop_.At(at, [w = weak_from_this()] {
      if (auto self = w.lock()) self->OnIdleTimer();
    });
  }

  // The release timer runs while the connection holds buffers: each time
  // it fires it looks whether the connection pumped meanwhile, and gives
  // them back if not. Busy connections pay one timer a second for it,
  // not a malloc and free of every buffer each loop turn.
  void ArmRelease() {
    pumpsAtArm_ = pumps_;
    releaseTimer_ = loop_.After(kQuietRelease, [w = weak_from_this()] {
      if (auto self = w.lock()) self->OnReleaseTimer();
    });
  }

  void OnReleaseTimer() {
    releaseTimer_ = {};
    if (closed_) return;
    if (pumps_ != pumpsAtArm_) return ArmRelease();
    h2_->ReleaseSpareMemory();
    in_.reset();
    if (outOff_ == out_.size()) {
      std::string().swap(out_);
      outOff_ = 0;
    }
    // Read-ahead bytes not taken yet keep TLS's: the next look frees them.
    if (!t_->ReleaseBuffers()) ArmRelease();
    // What was freed lies among other connections' memory: without a trim
    // the heap keeps the pages of its busiest moment.
    ReleaseFreedMemorySoon(loop_);
  }

  void OnIdleTimer() {
    idleTimer_ = {};
    // Streams run (or idleness not noted yet): WatchIdle decides, and the
    // session's next one without streams starts the timer again.
    if (closed_ || h2_->ActiveStreams() > 0 || idleSince_ == std::chrono::steady_clock::time_point::max())
      return WatchIdle();
    const auto due = idleSince_ + IdleLimit();
    if (std::chrono::steady_clock::now() < due) return ArmIdle(due);  // busy meanwhile
    h2_->Shutdown();
    Pump();
  }

  // True when everything the session had is out; closes once it is done.
  bool Flush() {
    for (;;) {
      if (outOff_ == out_.size()) {
        out_.clear();
        outOff_ = 0;
        h2_->TakeOutput(out_);
        if (out_.empty()) {
          if (h2_->Finished()) {
            Close();
            return false;
          }
          return true;
        }
      }
      iovec v{out_.data() + outOff_, out_.size() - outOff_};
      const IoResult r = t_->Write(&v, 1);
      if (r.status == IoStatus::Ok) {
        outOff_ += r.n;
        continue;
      }
      if (r.status == IoStatus::WantRead || r.status == IoStatus::WantWrite) return false;
      Close();
      return false;
    }
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    auto keep = shared_from_this();
    loop_.Cancel(std::exchange(idleTimer_, {}));
    loop_.Cancel(std::exchange(releaseTimer_, {}));
    if (h2_) {
      h2_->Abort();
      // Its streams' header memory is free now: let the system have it.
      if (h2_->PeakHeaderBytes() >= kReleaseAfterBytes) ReleaseFreedMemorySoon(loop_);
    }
    if (poster_) poster_->Close();
    reg_.Reset();
    loop_.Unwatch(fd_);
    t_->Close();
  }

  ConnEnv& srv_;
  EventLoop& loop_;
  std::unique_ptr<Transport> t_;
  const int fd_;
  const std::string remote_;
  std::shared_ptr<LoopPoster> poster_;
  std::shared_ptr<H2Session> h2_;
  std::unique_ptr<char[]> in_;
  std::string out_;
  size_t outOff_ = 0;
  bool closed_ = false;
  bool pumpQueued_ = false;
  // The last read loop ended with the input drained (or blocked).
  bool inputDrained_ = false;
  // The descriptor reported a hang-up: reads go on to the end.
  bool hungUp_ = false;
  bool eventSeen_ = false;  // OnIo has come once
  EventLoop::TimerId idleTimer_;
  EventLoop::TimerId releaseTimer_;
  uint64_t pumps_ = 0;
  uint64_t pumpsAtArm_ = 0;
  // Since when no stream has been in progress (max: one is).
  std::chrono::steady_clock::time_point idleSince_ = std::chrono::steady_clock::time_point::max();
  Registration reg_;  // declared last: leaves the registry before the descriptor closes
};

}  // namespace

std::function<void()> NewH2Conn(ConnEnv& srv, EventLoop& loop, std::unique_ptr<Transport> t,
                                std::string remote, bool watched) {
  auto conn = std::make_shared<H2Conn>(srv, loop, std::move(t), std::move(remote));
  conn->Register();
  return [conn, watched] { conn->Start(watched); };
}

}  // namespace velport::http::internal
