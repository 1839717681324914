// The stages a connection passes before HTTP (a PROXY header, the TLS
// handshake, the choice of protocol), and what one hands the next.
//
// A stage owns the connection while it runs: it is registered with the
// server (Shutdown and Close reach it), watches the descriptor on its
// loop, and holds the time limit that all stages share, counted from
// accept. When its part of the stream is done it passes the connection on,
// with any bytes it read beyond its own put back for the next reader
// (PlainTransport::Unread, or TLS's early bytes); when the part is wrong
// or the time is up it closes the connection. Before HTTP nothing is in
// progress, so a graceful shutdown closes a stage at once.
//
// Threads: the loop's, except BeginShutdown and Abort (any thread, under
// the registry's lock: they only post to the loop).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "velport/http/internal/conn/conn_registry.h"
#include "velport/http/internal/loop/event_loop.h"
#include "velport/http/internal/transport/transport.h"

namespace velport::http::internal {

class AcceptPipeline;

// A connection on its way through the stages.
struct Accepted {
  std::unique_ptr<Transport> transport;
  std::string peer;      // as Request::RemoteAddr shows it; a PROXY header may change it
  bool watched = false;  // the descriptor is registered with the loop already
  // When the stages' time is up; max: no limit.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::string protocol;  // "h2" once ALPN or the client's preface chose HTTP/2; else HTTP/1.x
};

class Stage : public TrackedConn, public IoWatcher, public std::enable_shared_from_this<Stage> {
 public:
  // `next` is the pipeline's step after this one.
  Stage(std::shared_ptr<const AcceptPipeline> pipeline, size_t next, EventLoop& loop, Accepted a);
  ~Stage() override;

  // Makes stage S for `a` and registers it with the server: an
  // AcceptPipeline::Step.
  template <class S>
  static std::function<void()> Make(const std::shared_ptr<const AcceptPipeline>& pipeline, size_t next,
                                    EventLoop& loop, Accepted&& a) {
    auto s = std::make_shared<S>(pipeline, next, loop, std::move(a));
    s->Register();
    return [s] { s->Start(); };
  }

  // On the loop: watches the descriptor, arms the time limit, steps.
  void Start();
  void OnIo(uint32_t events) final;
  void BeginShutdown() noexcept final;
  void Abort() noexcept final;

 protected:
  // Goes as far as the bytes that have come allow; then Pass, Fail, or
  // return to wait for the descriptor's next event.
  virtual void Step() = 0;
  // On the loop, before the first Step: false closes the connection.
  virtual bool Begin() { return true; }

  // Hands the connection to the next step (which registers itself before
  // this stage leaves the registry, so a shutdown cannot miss both).
  void Pass();
  // Closes the connection; `logLine`, when not empty, goes to the server's
  // log, limited in rate (a client can cause it once per connection).
  void Fail(std::string_view logLine);
  // Whether the server closed the connection itself (Close): its failure
  // is no client's fault.
  bool Aborted() const noexcept { return aborted_.load(std::memory_order_relaxed); }
  // The transport, when it is still the plain socket (before TLS); a
  // stage that reads the stream before TLS needs it, and is never placed
  // after TLS.
  PlainTransport* Plain() const noexcept { return dynamic_cast<PlainTransport*>(a_.transport.get()); }

  Accepted a_;
  EventLoop& loop_;
  const std::shared_ptr<const AcceptPipeline> pipeline_;

 private:
  void Register();
  void Close();

  const size_t next_;
  const int fd_;
  bool done_ = false;
  EventLoop::TimerId timer_;
  std::atomic<bool> aborted_{false};
  Registration reg_;  // declared last: leaves the registry before the descriptor closes
};

}  // namespace velport::http::internal
