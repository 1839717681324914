#include "velport/run.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "velport/base/log.h"
#include "velport/base/print.h"
#include "velport/http/tls.h"
#include "velport/http/server.h"
#include "velport/internal/stop_signals.h"
#include "velport/internal/watchdog.h"
#include "velport/notify.h"
#include "velport/serve.h"

namespace velport {

namespace {

using Clock = std::chrono::steady_clock;

// How long Run waits, after closing the connections left, for handlers to
// return. A handler blocked on its connection (a body read, a write) fails
// at once when it closes and needs only a moment to unwind; one that
// blocks in its own code may never notice, and a stop must not wait on
// it: about a second tells the two apart and stays small next to a
// service manager's stop timeout.
constexpr auto kHandlerGrace = std::chrono::seconds(1);

// What the helper threads tell Run's thread: which server's serving ended
// and how, which server's shutdown returned, and which server's wait for
// its handlers. Shared with the helpers, which may outlive Run when a
// server never lets go; they wake Run through the eventfd, so it has to
// live as long as they do.
struct Reports {
  struct Report {
    size_t server;
    Error err;
  };
  std::mutex mu;
  std::vector<Report> served;
  std::vector<Report> shutDown;
  std::vector<Report> handlersDone;
  int wakeFd = -1;

  ~Reports() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  void Add(std::vector<Report> Reports::*list, size_t server, Error err) {
    {
      std::lock_guard lock(mu);
      (this->*list).push_back({server, std::move(err)});
    }
    const uint64_t one = 1;
    // An eventfd counter cannot overflow from a handful of adds.
    (void)!::write(wakeFd, &one, sizeof one);
  }
  // The reports in `list` from index `from` on.
  std::vector<Report> Since(std::vector<Report> Reports::*list, size_t from) {
    std::lock_guard lock(mu);
    const auto& l = this->*list;
    return {l.begin() + static_cast<std::ptrdiff_t>(std::min(from, l.size())), l.end()};
  }
};

// The one place that waits on a server's context: a thread that takes the
// serving result once it comes and reports it.
void watchServing(std::shared_ptr<ServerCtx> ctx, size_t server, std::shared_ptr<Reports> reports) {
  std::thread([ctx = std::move(ctx), server, reports = std::move(reports)]() mutable {
    std::optional<Error> result = ctx->Done.Recv();
    // Let go first, so that it is not this thread that ends up destroying
    // the server while Run's thread is already returning.
    ctx.reset();
    reports->Add(&Reports::served, server, result ? *result : Error());
  }).detach();
}

// Calls a server's `wait` (Shutdown or WaitHandlers) under `ctx` on a
// thread of its own, and reports the result in `list`.
void waitAsync(std::shared_ptr<http::Server> srv, Error (http::Server::*wait)(const Context&), const Context& ctx,
               std::vector<Reports::Report> Reports::*list, size_t server, std::shared_ptr<Reports> reports) {
  std::thread([srv = std::move(srv), wait, ctx, list, server, reports = std::move(reports)]() mutable {
    Error err = (srv.get()->*wait)(ctx);
    srv.reset();  // as in watchServing
    reports->Add(list, server, std::move(err));
  }).detach();
}

// Servers whose handlers outlived the stop: destroying one joins the
// threads of its handlers, whose connections refer to it, so a thread of
// their own keeps them until their handlers have returned and destroys
// them then, while Run returns. If the process ends first, they end with
// it.
void leaveBehind(std::vector<std::shared_ptr<ServerCtx>> servers) {
  std::thread([servers = std::move(servers)]() mutable {
    for (std::shared_ptr<ServerCtx>& s : servers) {
      (void)s->Server->WaitHandlers(Context::Background());
      s.reset();
    }
  }).detach();
}

// `fn` for several servers' shutdown notices: the first that calls it
// calls it, the others find it done. Empty for an empty `fn`.
std::function<void()> OnceForAll(const std::function<void()>& fn) {
  if (!fn) return {};
  auto once = std::make_shared<std::once_flag>();
  return [fn, once] { std::call_once(*once, fn); };
}

std::string_view signalName(int signo) { return signo == SIGINT ? "SIGINT" : "SIGTERM"; }

// Which addresses serve TLS, with the contexts they serve, for SIGHUP.
struct Reloadable {
  std::string address;
  http::TlsContextPtr tls;
};

// SIGHUP: every context reads its files again; one that fails keeps its
// certificates, and says why.
void reloadCertificates(const std::vector<Reloadable>& contexts) {
  if (contexts.empty()) {
    StdLogger().Print("velport: SIGHUP: no certificates to reload");
    return;
  }
  size_t failed = 0;
  for (const Reloadable& r : contexts) {
    if (Error err = r.tls->Reload()) {
      Logf("velport: SIGHUP: {}: {}; still serving the certificates loaded before", Quote(r.address), err.Message());
      ++failed;
    }
  }
  if (failed == 0) Logf("velport: SIGHUP: certificates reloaded ({} TLS address{})", contexts.size(),
                        contexts.size() == 1 ? "" : "es");
}

// Run's waiting: for a stop signal, a report, or a time, with the
// watchdog's pings sent on the way.
class Waiter {
 public:
  enum class Woke { Signal, Report, Time };

  // `answering`: asked before each ping; false holds the ping back.
  // `hangup`: runs on each SIGHUP, which wakes no one.
  Waiter(internal::StopSignals& signals, int wakeFd, std::function<bool()> answering, std::function<void()> hangup)
      : signals_(signals), wakeFd_(wakeFd), answering_(std::move(answering)), hangup_(std::move(hangup)) {
    if (auto timeout = internal::WatchdogTimeout()) {
      interval_ = std::max<Clock::duration>(*timeout / 2, std::chrono::milliseconds(1));
      nextPing_ = Clock::now();
    }
  }

  // Returns what woke it first; `signo` gets the signal's number.
  Woke Wait(Clock::time_point until, int* signo) {
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (interval_ && now >= nextPing_) Ping(now);
      if (now >= until) return Woke::Time;
      const Clock::time_point next = interval_ ? std::min(until, nextPing_) : until;
      pollfd fds[2] = {{signals_.Fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      const int n = ::poll(fds, 2, PollTimeout(next - now));
      if (n < 0 && errno != EINTR) {
        // Not expected with two valid descriptors; sleeping avoids a busy loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (n <= 0) continue;
      if (fds[0].revents & POLLIN) {
        if (const int s = signals_.Take(); s == SIGHUP) {
          hangup_();
        } else if (s != 0) {
          *signo = s;
          return Woke::Signal;
        }
      }
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        (void)!::read(wakeFd_, &count, sizeof count);
        return Woke::Report;
      }
    }
  }

 private:
  static int PollTimeout(Clock::duration d) {
    if (d > std::chrono::hours(1)) return 3600 * 1000;  // then look again
    // Rounded up, so that a wake-up is never early and spinning.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
  }

  void Ping(Clock::time_point now) {
    nextPing_ = now + *interval_;
    // A server whose loops are stuck is worth a restart: no ping, and the
    // service manager steps in once its watchdog time has passed.
    const bool answering = answering_();
    if (!answering && !heldBack_)
      StdLogger().Print("velport: watchdog: an event loop has not answered since the last ping; holding WATCHDOG=1 back");
    if (answering && heldBack_) StdLogger().Print("velport: watchdog: the event loops answer again");
    heldBack_ = !answering;
    if (!answering) return;
    Error err = Notify("WATCHDOG=1");
    if (err && !pingFailed_) Logf("velport: watchdog: {}", err.Message());
    pingFailed_ = static_cast<bool>(err);
  }

  internal::StopSignals& signals_;
  int wakeFd_;
  std::optional<Clock::duration> interval_;
  Clock::time_point nextPing_;
  std::function<bool()> answering_;
  std::function<void()> hangup_;
  bool pingFailed_ = false;
  bool heldBack_ = false;
};

// The whole service: its servers and what became of them.
class Service {
 public:
  Service(const std::vector<RunAddress>& addresses, http::HandlerPtr handler, const RunOptions& options,
          internal::StopSignals& signals, std::shared_ptr<Reports> reports)
      : addresses_(addresses),
        handler_(std::move(handler)),
        options_(options),
        onShutdown_(OnceForAll(options.OnShutdown)),
        reports_(std::move(reports)),
        waiter_(signals, reports_->wakeFd, [this] { return Answering(); }, [this] { reloadCertificates(tls_); }) {}

  int Run() {
    if (addresses_.empty()) {
      StdLogger().Print("velport: Run needs at least one address");
      return 1;
    }
    if (Start()) {
      Note(NotifyReady());
      AwaitStop();
    }
    Note(NotifyStopping());
    Stop();
    return status_;
  }

 private:
  // Opens and serves every address; false after the first failure.
  bool Start() {
    for (const RunAddress& a : addresses_) {
      // Loaded here, not on the serving thread, where a bad file would
      // surface after READY=1; kept for SIGHUP.
      http::TlsContextPtr tls;
      if (std::optional<http::TlsConfig> cfg = TlsFor(a)) {
        auto [loaded, err] = http::TlsContext::Load(std::move(*cfg));
        if (err) return Fail(a, err);
        tls = std::move(loaded);
      }
      auto [ctx, err] = internal::serveLoaded(a.Address, handler_, tls, options_.Server);
      if (err) return Fail(a, err);
      if (tls) tls_.push_back({a.Address, std::move(tls)});
      if (onShutdown_) ctx->Server->RegisterOnShutdown(onShutdown_);
      servers_.push_back(ctx);
      ended_.push_back(false);
      if (options_.OnServer) options_.OnServer(ctx->Server);
      watchServing(std::move(ctx), servers_.size() - 1, reports_);
    }
    return true;
  }

  // The TLS an address serves with, if any: its own, else the options'.
  std::optional<http::TlsConfig> TlsFor(const RunAddress& a) const {
    if (!a.Tls.Certificates.empty()) return a.Tls;
    if (!a.CertFile.empty()) return pair(a.CertFile, a.KeyFile);
    if (!options_.Tls.Certificates.empty()) return options_.Tls;
    if (!options_.CertFile.empty()) return pair(options_.CertFile, options_.KeyFile);
    return std::nullopt;
  }
  static http::TlsConfig pair(const std::string& cert, const std::string& key) {
    http::TlsConfig cfg;
    cfg.Certificates.push_back({cert, key});
    return cfg;
  }

  // Until a stop signal or the end of any server's serving.
  void AwaitStop() {
    for (;;) {
      int signo = 0;
      if (waiter_.Wait(Clock::time_point::max(), &signo) == Waiter::Woke::Signal) {
        Logf("velport: {}: shutting down", signalName(signo));
        return;
      }
      if (TakeServed()) return;
    }
  }

  // Shuts all servers down, each on a thread of its own so that one
  // server's slow connections do not hold up the others' shutdown.
  void Stop() {
    stopping_ = true;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), options_.ShutdownTimeout);
    for (size_t i = 0; i < servers_.size(); ++i)
      waitAsync(servers_[i]->Server, &http::Server::Shutdown, ctx, &Reports::shutDown, i, reports_);
    // The context ends at the deadline and every Shutdown returns then: no
    // timer of Run's own is needed, only the second-signal hurry.
    for (size_t i : AwaitEach(&Reports::shutDown, cancel, "closing the connections at once")) {
      Logf("velport: {}: shutdown did not finish in time: closing the connections left", Where(i));
      (void)servers_[i]->Server->Close();
    }
    LeaveRunningHandlers();
    AwaitServed();
  }

  // Gives the handlers still running a short grace to return, since their
  // connections are closed now; the servers of those that do not are left
  // behind (and the stop was not clean). A signal ends the grace at once.
  void LeaveRunningHandlers() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kHandlerGrace);
    for (size_t i = 0; i < servers_.size(); ++i)
      waitAsync(servers_[i]->Server, &http::Server::WaitHandlers, ctx, &Reports::handlersDone, i, reports_);
    // Each wait returns once the context ends, as the shutdowns did.
    std::vector<size_t> running = AwaitEach(&Reports::handlersDone, cancel, "not waiting for the handlers");
    std::sort(running.begin(), running.end());
    std::vector<std::shared_ptr<ServerCtx>> left;
    for (size_t i : running) {
      Logf("velport: {}: handlers still running after the shutdown; returning without them", Where(i));
      status_ = 1;
      left.push_back(std::exchange(servers_[i], nullptr));
    }
    if (!left.empty()) leaveBehind(std::move(left));
  }

  // Waits for one report in `list` from each server, taking serving
  // results on the way; a signal calls `cancel` (which makes the rest come
  // at once) and logs `hurry`. Returns the servers whose report was an
  // error, in the order they came.
  std::vector<size_t> AwaitEach(std::vector<Reports::Report> Reports::*list, const Context::CancelFunc& cancel,
                                std::string_view hurry) {
    size_t reported = 0;
    std::vector<size_t> failed;
    while (reported < servers_.size()) {
      int signo = 0;
      if (waiter_.Wait(Clock::time_point::max(), &signo) == Waiter::Woke::Signal) {
        Logf("velport: {} again: {}", signalName(signo), hurry);
        cancel();
        continue;
      }
      (void)TakeServed();
      for (const Reports::Report& r : reports_->Since(list, reported)) {
        ++reported;
        if (r.err) failed.push_back(r.server);
      }
    }
    return failed;
  }

  // Serving has ended once its listener closed, which the shutdown did at
  // once, and on the idle path once its own shutdown saw the connections
  // gone, soon after the handlers; this is a safety net, ended by a signal
  // too. Servers left behind are not waited for.
  void AwaitServed() {
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      bool all = true;
      for (size_t i = 0; i < servers_.size(); ++i)
        if (servers_[i] && !ended_[i]) all = false;
      if (all) return;
      int signo = 0;
      if (waiter_.Wait(giveUp, &signo) != Waiter::Woke::Report) {
        StdLogger().Print("velport: a server did not end after its shutdown; returning without it");
        return;
      }
      (void)TakeServed();
    }
  }

  // Takes the serving results that came in; true if there was one. Each
  // one ends the service: an idle shutdown, or a closed server, cleanly;
  // anything else as a failure.
  bool TakeServed() {
    bool any = false;
    for (const Reports::Report& r : reports_->Since(&Reports::served, served_)) {
      ++served_;
      ended_[r.server] = true;
      any = true;
      if (stopping_) {
        if (r.err && !r.err.Is(http::ErrServerClosed)) ServingFailed(r.server, r.err);
      } else if (!r.err && servers_[r.server]->Idler) {
        Logf("velport: {}: idle: shutting down", Where(r.server));
      } else if (r.err.Is(http::ErrServerClosed)) {
        Logf("velport: {}: server closed: shutting down", Where(r.server));
      } else {
        ServingFailed(r.server, r.err ? r.err : Error::New("serving ended"));
      }
    }
    if (any) stopping_ = true;
    return any;
  }

  // Whether every server's loops went round since the last ask; only while
  // serving (the loops of a server that stops answer no more).
  bool Answering() {
    if (stopping_) return true;
    bool all = true;
    for (const auto& s : servers_)
      if (!s->Server->LoopsAnswered()) all = false;
    return all;
  }

  bool Fail(const RunAddress& a, const Error& err) {
    Logf("velport: {}: {}", Quote(a.Address), err.Message());
    status_ = 1;
    return false;
  }
  void ServingFailed(size_t server, const Error& err) {
    Logf("velport: {}: {}", Where(server), err.Message());
    status_ = 1;
  }

  std::string Where(size_t server) const { return Quote(addresses_[server].Address); }

  // Notifications are best effort: a manager that cannot be told is no
  // reason to stop serving.
  static void Note(const Error& err) {
    if (err) Logf("velport: {}", err.Message());
  }

  const std::vector<RunAddress>& addresses_;
  http::HandlerPtr handler_;
  const RunOptions& options_;
  // RunOptions::OnShutdown, given to every server, called by the first.
  std::function<void()> onShutdown_;
  std::shared_ptr<Reports> reports_;
  std::vector<Reloadable> tls_;
  Waiter waiter_;
  // Null for a server left behind.
  std::vector<std::shared_ptr<ServerCtx>> servers_;
  std::vector<bool> ended_;  // by server: its serving result came
  size_t served_ = 0;        // serving results taken
  bool stopping_ = false;
  int status_ = 0;
};

}  // namespace

int Run(const std::vector<RunAddress>& addresses, http::HandlerPtr handler, const RunOptions& options) {
  // Before any server thread exists, so that all of them inherit the mask.
  auto [signals, sigErr] = internal::StopSignals::Open();
  if (sigErr) {
    Logf("velport: {}", sigErr.Message());
    return 1;
  }
  auto reports = std::make_shared<Reports>();
  reports->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (reports->wakeFd < 0) {
    Logf("velport: {}", Error::Syscall("eventfd", errno).Message());
    return 1;
  }
  return Service(addresses, std::move(handler), options, *signals, std::move(reports)).Run();
}

}  // namespace velport
