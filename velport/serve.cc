#include "velport/serve.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "velport/base/print.h"
#include "velport/http/tls.h"

namespace velport {

namespace internal {

// Counts the serving threads still running. A thread counts as ended once
// it has dropped everything it held (the context, the server, the TLS
// context, error values that share the library's statics); what it does
// after that touches nothing but this object, which it keeps alive itself.
struct ServeTasks {
  std::mutex mu;
  std::condition_variable ended;
  int running = 0;

  void WaitAll() {
    std::unique_lock lk(mu);
    ended.wait(lk, [&] { return running == 0; });
  }
};

struct ServeAccess {
  static std::shared_ptr<ServeTasks>& Tasks(ServerCtx& ctx) { return ctx.tasks_; }
};

}  // namespace internal

namespace {

// Runs `job` on a detached thread counted in the context's tasks.
void startTask(ServerCtx& ctx, std::function<void()> job) {
  std::shared_ptr<internal::ServeTasks> tasks = internal::ServeAccess::Tasks(ctx);
  {
    std::lock_guard lk(tasks->mu);
    ++tasks->running;
  }
  std::thread([tasks, job = std::move(job)]() mutable {
    job();
    job = nullptr;  // its captures go before the task counts as ended
    std::lock_guard lk(tasks->mu);
    if (--tasks->running == 0) tasks->ended.notify_all();
  }).detach();
}

using ServeFn = std::function<Error(ServerCtx&)>;

ServeFn plainServeFn() {
  return [](ServerCtx& ctx) { return ctx.Server->Serve(ctx.Listener); };
}

ServeFn tlsServeFn(std::string certFile, std::string keyFile) {
  return [certFile = std::move(certFile), keyFile = std::move(keyFile)](ServerCtx& ctx) {
    return ctx.Server->ServeTLS(ctx.Listener, certFile, keyFile);
  };
}

ServeFn loadedTlsServeFn(http::TlsContextPtr tls) {
  return [tls = std::move(tls)](ServerCtx& ctx) { return ctx.Server->ServeTLS(ctx.Listener, tls); };
}

void serveIdle(const std::shared_ptr<ServerCtx>& ctx, http::HandlerPtr h, ServeFn serveFn, Chan<Error> errChan,
               const http::ServerOptions& opts) {
  ctx->Idler = idle::CreateIdler(*ctx->SysdConfig->IdleTimeout);
  ctx->Server = std::make_shared<http::Server>(idle::WrapIdlerHandler(ctx->Idler, std::move(h)), opts);
  Chan<Error> waitErrChan;
  startTask(*ctx, [ctx, serveFn = std::move(serveFn), waitErrChan]() mutable {
    // Fails (and the result is dropped) once the watcher has taken the idle branch.
    (void)waitErrChan.Send(serveFn(*ctx));
  });
  startTask(*ctx, [ctx, waitErrChan, errChan]() mutable {
    RecvCase<Empty> idle{ctx->Idler->Chan()};
    RecvCase<Error> served{waitErrChan};
    if (Select(idle, served) == 0) {
      waitErrChan.Close();
      (void)errChan.Send(ctx->Server->Shutdown(Context::Background()));
    } else {
      (void)errChan.Send(served.value ? *served.value : Error());
    }
  });
}

// Opens `addr` and serves on it with `serveFn`; the body of every entry point.
ServeResult serveWith(std::string_view addr, http::HandlerPtr h, ServeFn serveFn, const http::ServerOptions& opts) {
  ListenerResult lr = GetListener(addr);
  if (lr.err) return {nullptr, lr.err};
  auto ctx = std::make_shared<ServerCtx>();
  internal::ServeAccess::Tasks(*ctx) = std::make_shared<internal::ServeTasks>();
  ctx->Listener = std::move(lr.listener);
  ctx->AddressType = lr.type;
  if (ctx->AddressType == AddressType::UnixSocket)
    ctx->UnixSocketConfig = std::get<std::shared_ptr<UnixSocketConfig>>(lr.config);
  else if (ctx->AddressType == AddressType::SystemdFD)
    ctx->SysdConfig = std::get<std::shared_ptr<SysdConfig>>(lr.config);
  // The serving threads keep the sending side; callers get the receiving one.
  Chan<Error> errChan;
  ctx->Done = errChan.RecvOnly();

  if (ctx->AddressType == AddressType::SystemdFD && ctx->SysdConfig->IdleTimeout) {
    serveIdle(ctx, std::move(h), std::move(serveFn), errChan, opts);
    return {ctx, Error()};
  }
  ctx->Server = std::make_shared<http::Server>(std::move(h), opts);
  startTask(*ctx, [ctx, serveFn = std::move(serveFn), errChan]() mutable { (void)errChan.Send(serveFn(*ctx)); });
  return {ctx, Error()};
}

}  // namespace

std::string ServerCtx::Addr() const { return Listener ? Listener->Addr() : std::string(); }

Error ServerCtx::TakeResult() {
  std::unique_lock lk(resultMu_);
  if (!takingResult_) {
    takingResult_ = true;
    lk.unlock();
    auto v = Done.Recv();
    lk.lock();
    result_ = v ? *v : Error();
    resultTakenFlag_ = true;
    resultTaken_.notify_all();
  } else {
    resultTaken_.wait(lk, [&] { return resultTakenFlag_; });
  }
  return result_;
}

Error ServerCtx::Shutdown(const Context& ctx) {
  if (Error err = Server->Shutdown(ctx)) return err;
  Error result = TakeResult();
  // With the result handed over, the serving threads are about to end.
  tasks_->WaitAll();
  return result;
}

Error ServerCtx::Wait() {
  Error result = TakeResult();
  // Serving ends as soon as a shutdown has closed the listener; the
  // shutdown itself goes on until its connections are gone.
  Server->WaitShutdowns();
  tasks_->WaitAll();
  return result;
}

namespace internal {

ServeResult serve(std::string_view addr, http::HandlerPtr h, std::string certFile, std::string keyFile,
                  const http::ServerOptions& options) {
  ServeFn serveFn = certFile.empty() ? plainServeFn() : tlsServeFn(std::move(certFile), std::move(keyFile));
  return serveWith(addr, std::move(h), std::move(serveFn), options);
}

ServeResult serveLoaded(std::string_view addr, http::HandlerPtr h, std::shared_ptr<http::TlsContext> tls,
                        const http::ServerOptions& options) {
  ServeFn serveFn = tls ? loadedTlsServeFn(std::move(tls)) : plainServeFn();
  return serveWith(addr, std::move(h), std::move(serveFn), options);
}

}  // namespace internal

ServeResult Serve(std::string_view addr, http::HandlerPtr h) { return internal::serve(addr, std::move(h), "", ""); }

ServeResult Serve(std::string_view addr, http::HandlerPtr h, const http::ServerOptions& opts) {
  return serveWith(addr, std::move(h), plainServeFn(), opts);
}

ServeResult ServeTLS(std::string_view addr, http::HandlerPtr h, std::string certFile, std::string keyFile) {
  return ServeTLS(addr, std::move(h), std::move(certFile), std::move(keyFile), http::ServerOptions{});
}

ServeResult ServeTLS(std::string_view addr, http::HandlerPtr h, std::string certFile, std::string keyFile,
                     const http::ServerOptions& opts) {
  // serve's choice rule would quietly serve plain HTTP to a caller who asked for TLS.
  if (certFile.empty()) return {nullptr, Error::New("velport: ServeTLS needs a certificate file")};
  // Before the address: opening it may already change things (a Unix
  // socket's remove_existing, the activation variables' removal).
  auto [tls, err] = http::TlsContext::Load(certFile, keyFile);
  if (err) return {nullptr, err};
  return serveWith(addr, std::move(h), loadedTlsServeFn(std::move(tls)), opts);
}

ServeResult ServeTLS(std::string_view addr, http::HandlerPtr h, std::shared_ptr<http::TlsContext> tls,
                     const http::ServerOptions& opts) {
  if (!tls) return {nullptr, Error::New("velport: ServeTLS needs a TLS context")};
  return serveWith(addr, std::move(h), loadedTlsServeFn(std::move(tls)), opts);
}

std::string FormatServerCtx(const std::shared_ptr<ServerCtx>& ctx) {
  if (!ctx) return "<nil>";
  return fmt::format("&{{{} {} {} {} {} {} {}}}", AddressTypeText(ctx->AddressType), FormatPointer(ctx->Listener.get()),
                     FormatPointer(ctx->Server.get()), FormatPointer(ctx->Idler.get()), FormatPointer(&ctx->Done),
                     FormatPointer(ctx->UnixSocketConfig.get()), FormatPointer(ctx->SysdConfig.get()));
}

}  // namespace velport
