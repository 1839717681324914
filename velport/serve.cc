#include "velport/serve.h"

#include <functional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "velport/base/print.h"

namespace velport {

namespace {

using ServeFn = std::function<Error(ServerCtx&)>;

ServeFn plainServeFn() {
  return [](ServerCtx& ctx) { return ctx.Server->Serve(ctx.Listener); };
}

ServeFn tlsServeFn(std::string certFile, std::string keyFile) {
  return [certFile = std::move(certFile), keyFile = std::move(keyFile)](ServerCtx& ctx) {
    return ctx.Server->ServeTLS(ctx.Listener, certFile, keyFile);
  };
}

void serveIdle(const std::shared_ptr<ServerCtx>& ctx, http::HandlerPtr h, ServeFn serveFn, Chan<Error> errChan,
               const http::ServerOptions& options) {
  ctx->Idler = idle::CreateIdler(*ctx->SysdConfig->IdleTimeout);
  ctx->Server = std::make_shared<http::Server>(idle::WrapIdlerHandler(ctx->Idler, std::move(h)), options);
  Chan<Error> waitErrChan;
  std::thread([ctx, serveFn = std::move(serveFn), waitErrChan]() mutable {
    // Fails (and the result is dropped) once the watcher has taken the idle branch.
    (void)waitErrChan.Send(serveFn(*ctx));
  }).detach();
  std::thread([ctx, waitErrChan, errChan]() mutable {
    RecvCase<Empty> idle{ctx->Idler->Chan()};
    RecvCase<Error> served{waitErrChan};
    if (Select(idle, served) == 0) {
      waitErrChan.Close();
      (void)errChan.Send(ctx->Server->Shutdown(Context::Background()));
    } else {
      (void)errChan.Send(served.value ? *served.value : Error());
    }
  }).detach();
}

}  // namespace

std::string ServerCtx::Addr() const { return Listener ? Listener->Addr() : std::string(); }

Error ServerCtx::Shutdown(const Context& ctx) {
  if (Error err = Server->Shutdown(ctx)) return err;
  return Wait();
}

Error ServerCtx::Wait() {
  auto v = Done.Recv();
  return v ? *v : Error();
}

namespace internal {

ServeResult serve(std::string_view addr, http::HandlerPtr h, std::string certFile, std::string keyFile,
                  const http::ServerOptions& options) {
  ServeFn serveFn = certFile.empty() ? plainServeFn() : tlsServeFn(std::move(certFile), std::move(keyFile));
  auto ctx = std::make_shared<ServerCtx>();
  ListenerResult lr = GetListener(addr);
  if (lr.err) return {nullptr, lr.err};
  ctx->Listener = std::move(lr.listener);
  ctx->AddressType = lr.type;
  if (ctx->AddressType == AddressType::UnixSocket)
    ctx->UnixSocketConfig = std::get<std::shared_ptr<UnixSocketConfig>>(lr.config);
  else if (ctx->AddressType == AddressType::SystemdFD)
    ctx->SysdConfig = std::get<std::shared_ptr<SysdConfig>>(lr.config);
  Chan<Error> errChan;
  ctx->Done = errChan;

  if (ctx->AddressType == AddressType::SystemdFD && ctx->SysdConfig->IdleTimeout) {
    serveIdle(ctx, std::move(h), std::move(serveFn), errChan, options);
    return {ctx, Error()};
  }
  ctx->Server = std::make_shared<http::Server>(std::move(h), options);
  std::thread([ctx, serveFn = std::move(serveFn), errChan]() mutable {
    (void)errChan.Send(serveFn(*ctx));
  }).detach();
  return {ctx, Error()};
}

}  // namespace internal

ServeResult Serve(std::string_view addr, http::HandlerPtr h) { return internal::serve(addr, std::move(h), "", ""); }

ServeResult ServeTLS(std::string_view addr, http::HandlerPtr h, std::string certFile, std::string keyFile) {
  // serve's choice rule would quietly serve plain HTTP to a caller who asked for TLS.
  if (certFile.empty()) return {nullptr, Error::New("velport: ServeTLS needs a certificate file")};
  return internal::serve(addr, std::move(h), std::move(certFile), std::move(keyFile));
}

std::string FormatServerCtx(const std::shared_ptr<ServerCtx>& ctx) {
  if (!ctx) return "<nil>";
  return fmt::format("&{{{} {} {} {} {} {} {}}}", AddressTypeText(ctx->AddressType), FormatPointer(ctx->Listener.get()),
                     FormatPointer(ctx->Server.get()), FormatPointer(ctx->Idler.get()), FormatPointer(&ctx->Done),
                     FormatPointer(ctx->UnixSocketConfig.get()), FormatPointer(ctx->SysdConfig.get()));
}

}  // namespace velport
