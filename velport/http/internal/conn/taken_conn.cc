#include "velport/http/internal/conn/taken_conn.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "velport/base/error.h"
#include "velport/base/park.h"
#include "velport/base/parking_cond.h"
#include "velport/http/internal/loop/loop_poster.h"
#include "velport/http/internal/loop/turn_budget.h"
#include "velport/http/internal/wire/io_errors.h"
#include "velport/net/listener.h"

namespace velport::http::internal {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the handler's object and the loop's watch.
struct State {
  State(EventLoop& l, std::unique_ptr<Transport> tr, std::string b, std::string r)
      : loop(l), t(std::move(tr)), fd(t->Fd()), buffered(std::move(b)), remote(std::move(r)),
        poster(std::make_shared<LoopPoster>(l)) {}

  EventLoop& loop;
  std::mutex mu;  // the transport (one call at a time) and everything below
  ParkingCond cv;
  std::unique_ptr<Transport> t;
  const int fd;
  std::string buffered;
  size_t buffOff = 0;
  const std::string remote;
  // Readiness events the loop has passed on, counted, so that a wait
  // after a read that would block sees one that came meanwhile.
  uint64_t readable = 0, writable = 0;
  uint64_t deadlineMoves = 0;  // a wait under the old deadline looks again
  TurnBudget turns;
  int wakeFd = -1;             // an eventfd once the loop is gone
  bool loopGone = false;
  bool closed = false;
  Clock::time_point readDeadline = Clock::time_point::max();
  Clock::time_point writeDeadline = Clock::time_point::max();
  const std::shared_ptr<LoopPoster> poster;

  void Events(uint32_t ev) {
    std::lock_guard lk(mu);
    const bool broken = (ev & (EPOLLHUP | EPOLLERR)) != 0;
    if (broken || (ev & (EPOLLIN | EPOLLRDHUP))) ++readable;
    if (broken || (ev & EPOLLOUT)) ++writable;
    cv.NotifyAll();
  }

  ~State() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void LoopGone() {
    poster->Close();
    std::lock_guard lk(mu);
    loopGone = true;
    // From now on waits poll on their own threads, and this wakes them
    // for a close or a moved deadline.
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    cv.NotifyAll();
  }

  // With `mu` held: tells the waits something changed.
  void Notify() {
    cv.NotifyAll();
    if (wakeFd >= 0) (void)!::eventfd_write(wakeFd, 1);
  }

  // Waits, with `lk` held, for what `status` asks after a call that saw
  // the counts `r0` and `w0`; false past `deadline`.
  bool Await(std::unique_lock<std::mutex>& lk, IoStatus status, uint64_t r0, uint64_t w0, Clock::time_point deadline) {
    turns.Waited();
    if (loopGone) {
      // No loop to say when: poll on this thread, without the lock; the
      // wake-up descriptor ends it early (a spurious return: the caller
      // looks again).
      pollfd p[2] = {{fd, static_cast<short>(status == IoStatus::WantWrite ? POLLOUT : POLLIN), 0},
                     {wakeFd, POLLIN, 0}};
      const nfds_t n = wakeFd >= 0 ? 2 : 1;
      int timeout = -1;
      if (deadline != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      lk.unlock();
      int r;
      while ((r = ::poll(p, n, timeout)) < 0 && errno == EINTR) {
      }
      if (n == 2 && (p[1].revents & POLLIN)) {
        eventfd_t drained;
        (void)::eventfd_read(p[1].fd, &drained);
      }
      lk.lock();
      return r != 0;
    }
    const uint64_t moves = deadlineMoves;
    return cv.WaitUntil(lk, deadline, [&] {
      return closed || loopGone || deadlineMoves != moves ||
             (status == IoStatus::WantWrite ? writable != w0 : readable != r0);
    });
  }

  // With `lk` held, before a transport call: once the turn is spent,
  // gives the loop's other work a turn (the lock let go meanwhile, so the
  // caller looks at the state again). False otherwise.
  bool YieldedTurn(std::unique_lock<std::mutex>& lk) {
    if (!turns.Spent()) return false;
    Parker* p = CurrentParker();
    if (!p) return false;  // a thread of its own: it holds no loop
    lk.unlock();
    p->Yield();
    lk.lock();
    return true;
  }

  void CloseTransport() {
    std::lock_guard lk(mu);
    if (!t) return;
    t->ShutdownSend();
    ::shutdown(fd, SHUT_RDWR);  // ends a poll of a thread that has no loop
    t->Close();
    t.reset();
  }
};

class Watch final : public IoWatcher {
 public:
  explicit Watch(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Watch() { s_->LoopGone(); }
  void OnIo(uint32_t events) override { s_->Events(events); }

 private:
  std::shared_ptr<State> s_;
};

class LoopTakenConn final : public TakenConn {
 public:
  explicit LoopTakenConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~LoopTakenConn() override { (void)Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    State& s = *s_;
    std::unique_lock lk(s.mu);
    for (;;) {
      if (s.closed) return {0, net::ErrClosed()};
      if (n == 0) return {0, {}};
      if (s.buffOff < s.buffered.size()) {
        const size_t k = std::min(n, s.buffered.size() - s.buffOff);
        std::memcpy(buf, s.buffered.data() + s.buffOff, k);
        s.buffOff += k;
        if (s.buffOff == s.buffered.size()) {
          std::string().swap(s.buffered);
          s.buffOff = 0;
        }
        return {k, {}};
      }
      if (Clock::now() >= s.readDeadline) return {0, ErrTimeout()};
      if (s.YieldedTurn(lk)) continue;
      const uint64_t r0 = s.readable, w0 = s.writable;
      const IoResult r = s.t->Read(buf, n);
      if (r.status == IoStatus::Ok) return {r.n, {}};
      if (r.status == IoStatus::Eof) return {0, {}};
      if (r.status == IoStatus::Failed) return {0, Failure(r)};
      if (!s.Await(lk, r.status, r0, w0, s.readDeadline) && !s.closed) return {0, ErrTimeout()};
    }
  }

  Error Write(std::string_view data) override {
    State& s = *s_;
    std::unique_lock lk(s.mu);
    while (!data.empty()) {
      if (s.closed) return net::ErrClosed();
      if (Clock::now() >= s.writeDeadline) return ErrTimeout();
      if (s.YieldedTurn(lk)) continue;
      const uint64_t r0 = s.readable, w0 = s.writable;
      const iovec v{const_cast<char*>(data.data()), data.size()};
      const IoResult r = s.t->Write(&v, 1);
      if (r.status == IoStatus::Ok) {
        data.remove_prefix(r.n);
        continue;
      }
      if (r.status == IoStatus::Eof || r.status == IoStatus::Failed) return Failure(r);
      if (!s.Await(lk, r.status, r0, w0, s.writeDeadline) && !s.closed) return ErrTimeout();
    }
    return {};
  }

  Error Close() override {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return {};
      s_->closed = true;
      s_->Notify();
    }
    // The loop stops watching before the descriptor closes; without a
    // loop, close here.
    std::shared_ptr<State> s = s_;
    if (!s->poster->Post([s] {
          s->loop.Unwatch(s->fd);
          s->CloseTransport();
        }))
      s->CloseTransport();
    return {};
  }

  void SetReadDeadline(Clock::time_point at) override {
    std::lock_guard lk(s_->mu);
    s_->readDeadline = at;
    ++s_->deadlineMoves;
    s_->Notify();
  }
  void SetWriteDeadline(Clock::time_point at) override {
    std::lock_guard lk(s_->mu);
    s_->writeDeadline = at;
    ++s_->deadlineMoves;
    s_->Notify();
  }
  const std::string& RemoteAddr() const override { return s_->remote; }

 private:
  static Error Failure(const IoResult& r) {
    if (r.err != 0) return Error::FromErrno(r.err);
    return Error::New(r.status == IoStatus::Eof ? "broken pipe" : "tls: connection failed");
  }

  std::shared_ptr<State> s_;
};

}  // namespace

std::unique_ptr<TakenConn> MakeTakenConn(EventLoop& loop, bool onLoop, std::unique_ptr<Transport> t,
                                         std::string buffered, std::string remote) {
  auto s = std::make_shared<State>(loop, std::move(t), std::move(buffered), std::move(remote));
  auto move = [s] {
    {
      std::lock_guard lk(s->mu);
      if (s->closed) return;
    }
    auto w = std::make_shared<Watch>(s);
    if (!s->loop.Rewatch(s->fd, w.get(), w)) return;
    // Readiness that came before the move went to the old watcher: let the
    // waits look again.
    s->Events(EPOLLIN | EPOLLOUT);
  };
  if (onLoop) {
    move();
  } else {
    (void)s->poster->Post(move);
  }
  return std::make_unique<LoopTakenConn>(s);
}

}  // namespace velport::http::internal
