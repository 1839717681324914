#include "velport/http/server.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "velport/http/internal/conn/accept_pipeline.h"
#include "velport/http/internal/server/server_impl.h"
#include "velport/http/internal/transport/tls_context.h"
#include "velport/http/tls.h"
#include "velport/http/mux.h"

namespace velport::http {

Server::Server(HandlerPtr handler, const ServerOptions& options)
    : impl_(std::make_unique<Impl>(handler ? std::move(handler) : DefaultServeMuxHandler(), options)) {}

// Aborting connections first makes a handler's blocked reads and writes fail, so that joining the
// loops can end.
Server::~Server() {
  (void)Close();
  impl_->StopLoops();
}

Error Server::Serve(net::ListenerPtr ln) {
  return impl_->ServeWith(std::move(ln), internal::AcceptPipeline::Starter(*impl_, nullptr));
}

namespace {

// Loading a TLS context, or the accept loop's SSL_new, gives the serving
// thread OpenSSL state of its own (random generators, the error queue).
// Serving threads are often detached, and one that is still exiting when
// the process ends would lose that state unfreed: it is freed before the
// result leaves ServeTLS.
struct OpenSslThreadRelease {
  ~OpenSslThreadRelease() { OPENSSL_thread_stop(); }
};

}  // namespace

Error Server::ServeTLS(net::ListenerPtr ln, std::string certFile, std::string keyFile) {
  if (!ln) return Error::New("http: no listener to serve");
  OpenSslThreadRelease releaseOnReturn;
  // Read once, before anything is accepted: a client must not find a
  // listener that nobody will ever answer.
  auto [tls, err] = TlsContext::Load(certFile, keyFile);
  if (err) {
    (void)ln->Close();
    return err;
  }
  return ServeLoaded(std::move(ln), std::move(tls));
}

Error Server::ServeTLS(net::ListenerPtr ln, std::shared_ptr<TlsContext> tls) {
  if (!ln) return Error::New("http: no listener to serve");
  if (!tls) {
    (void)ln->Close();
    return Error::New("http: no TLS context");
  }
  OpenSslThreadRelease releaseOnReturn;
  return ServeLoaded(std::move(ln), std::move(tls));
}

Error Server::ServeLoaded(net::ListenerPtr ln, std::shared_ptr<TlsContext> tls) {
  {
    std::lock_guard lk(tlsMu_);
    serving_.push_back(tls);
  }
  struct Unlist {
    Server& s;
    TlsContext* tls;
    ~Unlist() {
      std::lock_guard lk(s.tlsMu_);
      auto it = std::find_if(s.serving_.begin(), s.serving_.end(), [&](const auto& p) { return p.get() == tls; });
      if (it != s.serving_.end()) s.serving_.erase(it);
    }
  } unlist{*this, tls.get()};
  return impl_->ServeWith(std::move(ln), internal::AcceptPipeline::Starter(*impl_, std::move(tls)));
}

Error Server::ReloadCertificates() {
  std::vector<std::shared_ptr<TlsContext>> contexts;
  {
    std::lock_guard lk(tlsMu_);
    contexts = serving_;
  }
  // Reading files is slow next to a serve starting or ending: not under
  // the lock.
  std::sort(contexts.begin(), contexts.end());
  contexts.erase(std::unique(contexts.begin(), contexts.end()), contexts.end());
  Error first;
  for (const auto& tls : contexts) {
    Error err = tls->Reload();
    if (err && !first) first = std::move(err);
  }
  return first;
}

Error Server::Shutdown(const Context& ctx) {
  {
    std::lock_guard lk(shutdownsMu_);
    ++shutdownsInProgress_;
  }
  struct Finished {
    Server& s;
    ~Finished() {
      std::lock_guard lk(s.shutdownsMu_);
      if (--s.shutdownsInProgress_ == 0) s.shutdownsDone_.notify_all();
    }
  } finished{*this};
  impl_->shuttingDown.store(true, std::memory_order_release);
  Error lnErr = impl_->CloseListeners();
  impl_->conns.BeginShutdownAll();
  impl_->NotifyShutdown();
  if (Error err = impl_->conns.WaitEmpty(ctx)) {
    // Past its time: the handlers still running are told to give up.
    impl_->cancelHandlers();
    return err;
  }
  return lnErr;
}

Error Server::Close() {
  impl_->shuttingDown.store(true, std::memory_order_release);
  Error lnErr = impl_->CloseListeners();
  impl_->cancelHandlers();
  impl_->conns.AbortAll();
  impl_->NotifyShutdown();
  return lnErr;
}

void Server::RegisterOnShutdown(std::function<void()> fn) {
  if (fn) impl_->AddOnShutdown(std::move(fn));
}

void Server::SetThreads(int n) { impl_->options.Threads = n; }

bool Server::LoopsAnswered() { return impl_->Sched().LoopsAnswered(); }

ServerStats Server::Stats() {
  ServerStats st;
  st.OpenConnections = impl_->OpenConnections();
  const internal::Scheduler* sched = impl_->SchedIfMade();
  if (!sched) return st;
  const internal::Scheduler::Counts c = sched->HandlerCounts();
  st.BlockedHandlers = static_cast<int64_t>(c.blocked);
  st.RunningHandlers = static_cast<int64_t>(c.inlineNow + c.blocked);
  st.QueuedHandlers = static_cast<int64_t>(c.queued);
  return st;
}

Error Server::WaitHandlers(const Context& ctx) {
  // Connections first: while one is open a handler can still start on it.
  if (Error err = impl_->conns.WaitEmpty(ctx)) return err;
  if (impl_->Sched().WaitHandlers(ctx)) return {};
  Error err = ctx.Err();
  return err ? err : ErrDeadlineExceeded;
}

void Server::WaitShutdowns() {
  std::unique_lock lk(shutdownsMu_);
  // Two overlapping Shutdowns count 2, 1, 0, and only the last step notifies.
  shutdownsDone_.wait(lk, [&] { return shutdownsInProgress_ == 0; });
}

}  // namespace velport::http
