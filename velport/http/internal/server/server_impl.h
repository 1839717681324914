// The server's internals that its transports share: the options, the
// scheduler with its event loops, the registry of open connections that
// Shutdown and Close walk, and the accept loop.
//
// Threading: Serve's calling thread is the accept thread of that serve; it
// hands each accepted descriptor to a connection starter, which must not
// block: it makes the connection and posts its start to the loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "velport/base/error.h"
#include "velport/http/handler.h"
#include "velport/http/internal/conn/conn_env.h"
#include "velport/http/internal/loop/scheduler.h"
#include "velport/http/internal/log/server_log.h"
#include "velport/http/options.h"
#include "velport/http/server.h"
#include "velport/net/listener.h"

namespace velport::http {

// What connections see of it is its ConnEnv (options, handler, log,
// registry, shutdown flag), the base, so that those outlive the loops.
struct Server::Impl final : internal::ConnEnv {
  Impl(HandlerPtr h, const ServerOptions& o);  // h: never null
  ~Impl() override;

  // The limit on accept failures' messages.
  internal::RateLimit acceptLogLimit;

  // Connections open now, counted from accept to the close of their
  // descriptor, for MaxConnections.
  void ConnectionClosed() noexcept override;
  int64_t OpenConnections() const noexcept { return open_.load(std::memory_order_relaxed); }

  // Serves `ln` with `start` on the accept loop: waits with poll() on the
  // listener and a wake-up eventfd, accepts until EAGAIN, retries temporary
  // failures with a back-off (logged), hands each descriptor to `start`
  // with the scheduler's pick of loop. Returns ErrServerClosed after
  // Shutdown or Close, or the permanent accept error; the listener is
  // closed by then.
  Error ServeWith(net::ListenerPtr ln, internal::ConnStarter start);

  // Stops every accept loop and closes its listener; returns the first
  // close error. Marks the server closed so later Serves return at once.
  Error CloseListeners();

  internal::Scheduler& Sched();
  // The scheduler if Sched made it already, else null: for readers that
  // must not make it (the loop count is read when it is made).
  const internal::Scheduler* SchedIfMade() const noexcept { return schedMade_.load(std::memory_order_acquire); }
  void StopLoops();

  // Server::RegisterOnShutdown: kept until the first Shutdown or Close,
  // called at once after it.
  void AddOnShutdown(std::function<void()> fn);
  // Calls what was registered, once, on this thread and holding no lock;
  // later calls do nothing.
  void NotifyShutdown();

 private:
  // One running accept loop; listed while it may still poll its listener.
  struct Serving {
    net::ListenerPtr ln;
    int wakeFd = -1;  // an eventfd: a write wakes the accept loop for good
  };

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::list<Serving*> serving_;
  Error closeErr_;  // the first listener close error since CloseListeners

  std::mutex notifyMu_;
  std::vector<std::function<void()>> onShutdown_;
  bool notified_ = false;

  std::atomic<int> open_{0};
  int slotFd_ = -1;  // an eventfd: a connection closed while at the limit

  std::once_flag schedOnce_;
  std::unique_ptr<internal::Scheduler> sched_;
  std::atomic<const internal::Scheduler*> schedMade_{nullptr};
};

}  // namespace velport::http
