#include "velport/http/server.h"

#include "velport/http/internal/accepted_socket.h"
#include "velport/http/internal/http1_conn.h"
#include "velport/http/internal/server_impl.h"
#include "velport/http/internal/transport.h"

namespace velport::http {

Server::Server(HandlerPtr handler, const ServerOptions& options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() {
  (void)Close();
  impl_->StopLoops();
}

Error Server::Serve(net::ListenerPtr ln) {
  Impl& impl = *impl_;
  return impl_->ServeWith(std::move(ln), [&impl](internal::EventLoop& loop, int fd) {
    internal::AcceptedSocket s = internal::PrepareAccepted(fd);
    auto t = std::make_unique<internal::PlainTransport>(fd);
    t->OnClose([&impl] { impl.ConnectionClosed(); });
    auto conn = std::make_shared<internal::Http1Conn>(impl, loop, std::move(t), std::move(s.peer));
    loop.Post([conn] { conn->Start(false); });
  });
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
  if (Error err = impl_->conns.WaitEmpty(ctx)) return err;
  return lnErr;
}

Error Server::Close() {
  impl_->shuttingDown.store(true, std::memory_order_release);
  Error lnErr = impl_->CloseListeners();
  impl_->conns.AbortAll();
  return lnErr;
}

void Server::SetThreads(int n) { impl_->options.Threads = n; }

bool Server::LoopsAnswered() { return impl_->Sched().LoopsAnswered(); }

Error Server::WaitHandlers(const Context& ctx) {
  // Connections first: while one is open a handler can still start on it.
  if (Error err = impl_->conns.WaitEmpty(ctx)) return err;
  if (impl_->Sched().WaitHandlers(ctx)) return {};
  Error err = ctx.Err();
  return err ? err : ErrDeadlineExceeded;
}

void Server::WaitShutdowns() {
  std::unique_lock lk(shutdownsMu_);
  shutdownsDone_.wait(lk, [&] { return shutdownsInProgress_ == 0; });
}

}  // namespace velport::http
