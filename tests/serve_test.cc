// Serve, the server context and graceful shutdown, in-process.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>
#include <type_traits>
#include <utility>

#include "support/http_client.h"
#include "velport/velport.h"

namespace velport {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Fetch;

int PortOf(const std::shared_ptr<ServerCtx>& ctx) {
  const std::string a = ctx->Addr();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// The body is fixed whatever the request, so a test that reads "hi there\n" knows this handler
// answered, not the default router.
http::HandlerPtr Greeter() {
  return http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("hi there\n"); });
}

TEST(Serve, RefusedAddressGivesNoContextAndTheListenersError) {
  auto [ctx, err] = Serve("unix?mode=600");
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(err.Message(), "unix socket address error. Missing path; addr: unix?mode=600");
  // Asking GetListener for the same address shows that Serve hands on the listener's error word
  // for word.
  EXPECT_EQ(GetListener("unix?mode=600").err.Message(), err.Message());
}

TEST(Serve, TcpContextFieldsAndPrinting) {
  auto [ctx, err] = Serve("127.0.0.1:0", Greeter());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ctx->AddressType, AddressType::TCP);
  EXPECT_TRUE(ctx->Listener);
  EXPECT_TRUE(ctx->Server);
  EXPECT_FALSE(ctx->Idler);
  EXPECT_FALSE(ctx->UnixSocketConfig);
  EXPECT_FALSE(ctx->SysdConfig);
  EXPECT_GT(PortOf(ctx), 0);  // port 0 asked the system to choose
  // The pointers differ from run to run, so only their hex shape is matched. The three <nil>
  // places agree with the three fields found unset above.
  EXPECT_TRUE(std::regex_match(FormatServerCtx(ctx),
                               std::regex(R"(&\{TCP 0x[0-9a-f]+ 0x[0-9a-f]+ <nil> 0x[0-9a-f]+ <nil> <nil>\})")))
      << FormatServerCtx(ctx);
  EXPECT_EQ(FormatServerCtx(nullptr), "<nil>");

  auto r = Fetch(PortOf(ctx), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi there\n");
  EXPECT_TRUE(ctx->Shutdown(Context::Background()).Is(http::ErrServerClosed));
}

TEST(Serve, ShutdownReturnsServerClosedAndTakesTheOnlyValue) {
  auto [ctx, err] = Serve("127.0.0.1:0", Greeter());
  ASSERT_FALSE(err);
  // Shutdown itself receives the serving result from Done and returns it, which is why nothing is
  // left there for the receive below.
  Error result = ctx->Shutdown(Context::Background());
  EXPECT_EQ(result.Message(), "http: Server closed");
  Error again;
  // A value still queued would come back at once, so running the full 200 ms into Timeout shows
  // that Done is empty.
  EXPECT_EQ(ctx->Done.RecvFor(200ms, &again), RecvChan<Error>::RecvStatus::Timeout);
}

TEST(Serve, ShutdownLetsTheRequestInFlightFinishAndRefusesNewConnections) {
  // These two outlive the server's use of the handler, which holds them by reference. A promise
  // can be set only once, so exactly one request may reach the handler.
  std::promise<void> started;
  std::atomic<bool> release{false};
  auto slow = http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
    started.set_value();
    while (!release.load()) std::this_thread::sleep_for(5ms);
    (void)w.Write("finished\n");
  });
  auto [ctx, err] = Serve("127.0.0.1:0", slow);
  ASSERT_FALSE(err);
  const int port = PortOf(ctx);

  Conn inflight = Conn::Tcp("127.0.0.1", port);
  ASSERT_TRUE(inflight.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Without this wait the shutdown could begin before the request was read, and there would be
  // nothing in flight to test.
  started.get_future().wait();

  // Shutdown blocks until the handler returns, and the handler waits for this thread to set
  // release, so the call needs a thread of its own. A deferred launch would also make wait_for
  // below report deferred, not timeout.
  auto shutdown = std::async(std::launch::async, [&] { return ctx->Shutdown(Context::Background()); });
  // The listener closes as soon as the shutdown begins.
  bool refused = false;
  // The other thread may not have closed the listener yet, so this polls: up to 1000 tries 5 ms
  // apart, about 5 s. The probes send no request, so they never set started a second time.
  for (int i = 0; i < 1000 && !refused; ++i) {
    refused = !Conn::Tcp("127.0.0.1", port).ok();
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);  // still waiting for the request

  // This has to come before the read and before shutdown.get(), since both wait for the handler to
  // finish.
  release = true;
  auto r = inflight.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished\n");
  EXPECT_TRUE(shutdown.get().Is(http::ErrServerClosed));
}

// Wait returns once the server has stopped, not when serving ends: a
// shutdown begun elsewhere (the Server's own, as a signal thread would
// call it, or the context's) must have finished first, so a program that
// exits on Wait loses no request that was read. And every taker, Wait or
// Shutdown, on any thread, gets the one result.
TEST(Serve, WaitReturnsOnceTheShutdownInProgressHasFinished) {
  // The first pass stops the server through its own Shutdown, the second through the context's;
  // Wait must behave the same in both.
  for (bool viaContext : {false, true}) {
    std::promise<void> started;
    std::atomic<bool> release{false};
    std::atomic<bool> handled{false};
    auto slow = http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
      started.set_value();
      while (!release.load()) std::this_thread::sleep_for(5ms);
      (void)w.Write("finished\n");
      // Set as the handler's last step, so a Wait that returns too early finds it still false.
      handled = true;
    });
    auto [ctx, err] = Serve("127.0.0.1:0", slow);
    ASSERT_FALSE(err);
    Conn inflight = Conn::Tcp("127.0.0.1", PortOf(ctx));
    ASSERT_TRUE(inflight.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    started.get_future().wait();

    // The init capture copies the shared_ptr, so each thread keeps the context alive by itself.
    auto shutdown = std::async(std::launch::async, [&, ctx = ctx] {
      return viaContext ? ctx->Shutdown(Context::Background()) : ctx->Server->Shutdown(Context::Background());
    });
    // Two takers wait at the same time because the serving result is sent once: a plain receive
    // would satisfy one and leave the other hanging.
    auto waited = std::async(std::launch::async, [ctx = ctx] { return ctx->Wait(); });
    auto waitedToo = std::async(std::launch::async, [ctx = ctx] { return ctx->Wait(); });
    // Serving ends as soon as the listener has closed...
    for (int i = 0; i < 2000 && ctx->Listener->Fd() != -1; ++i) std::this_thread::sleep_for(5ms);
    // The loop above also ends after 2000 tries of 5 ms, about 10 s; -1 here tells a closed
    // listener from a loop that ran out.
    EXPECT_EQ(ctx->Listener->Fd(), -1);
    // ...but the server has not stopped while the request runs.
    EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout) << viaContext;

    release = true;
    const Error result = waited.get();
    EXPECT_TRUE(handled) << "Wait returned before the request in progress was answered; viaContext=" << viaContext;
    EXPECT_TRUE(result.Is(http::ErrServerClosed)) << result.Message();
    EXPECT_TRUE(waitedToo.get().Is(http::ErrServerClosed));
    auto r = inflight.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "finished\n");
    const Error shut = shutdown.get();
    // The two calls report success differently: the context's returns the serving result, the
    // Server's own returns an empty error.
    EXPECT_EQ(shut.Message(), viaContext ? "http: Server closed" : "") << viaContext;
    // Taken once, handed to every later taker too.
    EXPECT_TRUE(ctx->Wait().Is(http::ErrServerClosed));
  }
}

// Callers can only receive: the library keeps the sending side.
static_assert(std::is_same_v<decltype(ServerCtx::Done), RecvChan<Error>>);
// declval stands in for an Idler inside decltype, so the type of Chan() is checked without making
// one.
static_assert(std::is_same_v<decltype(std::declval<idle::Idler&>().Chan()), RecvChan<Empty>>);

TEST(Serve, ShutdownGivesUpWhenItsContextEnds) {
  std::atomic<bool> release{false};
  std::promise<void> started;
  auto slow = http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
    started.set_value();
    while (!release.load()) std::this_thread::sleep_for(5ms);
    (void)w.Write("late\n");
  });
  auto [ctx, err] = Serve("127.0.0.1:0", slow);
  ASSERT_FALSE(err);
  Conn c = Conn::Tcp("127.0.0.1", PortOf(ctx));
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  started.get_future().wait();
  // The 100 ms start only once the handler is known to be running, and it cannot finish until
  // release is set, so the deadline must come first.
  auto [deadline, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  // Shutdown returns the context's error here, not the serving result, and so leaves that result
  // for the Wait at the end.
  EXPECT_TRUE(ctx->Shutdown(deadline).Is(ErrDeadlineExceeded));
  release = true;
  // Giving up on the wait does not cut off the request: the client still gets its answer once the
  // handler is released.
  ASSERT_TRUE(c.Read());
  // The serving result still waits on Done.
  EXPECT_TRUE(ctx->Wait().Is(http::ErrServerClosed));
  cancel();
}

TEST(Serve, CertificateSelectsTlsAndKeyAloneDoesNot) {
  // The call succeeds although the certificate cannot be loaded: at this level the failure is a
  // serving result and arrives on Done.
  auto [tls, err] = internal::serve("127.0.0.1:0", Greeter(), "/nonexistent/cert.pem", "");
  ASSERT_FALSE(err);
  Error result;
  ASSERT_EQ(tls->Done.RecvFor(10s, &result), RecvChan<Error>::RecvStatus::Value);
  EXPECT_TRUE(result);
  // A failed start must not look like an orderly stop, which callers recognise by ErrServerClosed.
  EXPECT_FALSE(result.Is(http::ErrServerClosed));

  // Only the certificate path selects TLS. With it empty the key path is ignored, so a key that
  // does not exist causes no error and plain HTTP is served.
  auto [plain, err2] = internal::serve("127.0.0.1:0", Greeter(), "", "/nonexistent/key.pem");
  ASSERT_FALSE(err2);
  auto r = Fetch(PortOf(plain), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi there\n");
  EXPECT_TRUE(plain->Shutdown(Context::Background()).Is(http::ErrServerClosed));
}

TEST(Serve, AbsentHandlerUsesTheDefaultRouter) {
  // The default router is shared by the whole process and keeps this route after the test, hence a
  // path no other test here uses. The trailing slash makes it match everything below, such as
  // /serve-test/x.
  http::DefaultServeMux().HandleFunc("/serve-test/", [](http::ResponseWriter& w, http::Request& r) {
    (void)w.Write("default router: " + r.Path);
  });
  auto [ctx, err] = Serve("127.0.0.1:0");
  ASSERT_FALSE(err);
  auto r = Fetch(PortOf(ctx), "GET /serve-test/x HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "default router: /serve-test/x");
  EXPECT_TRUE(ctx->Shutdown(Context::Background()).Is(http::ErrServerClosed));
}

}  // namespace
}  // namespace velport

namespace velport {
namespace {

// The options reach the server that Serve makes.
TEST(Serve, OptionsReachTheServer) {
  http::ServerOptions opts;
  // The limit lies between the two requests below: the first is 27 bytes in all, the second
  // carries a header value of 1000 bytes and must get 431.
  opts.MaxHeaderBytes = 512;
  opts.Threads = 1;
  auto [ctx, err] = Serve("127.0.0.1:0", http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
                            (void)w.Write("ok");
                          }),
                          opts);
  ASSERT_FALSE(err) << err.Message();
  const int port = std::stoi(ctx->Addr().substr(ctx->Addr().rfind(':') + 1));
  auto small = testing::Fetch(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "ok");
  auto big = testing::Fetch(port, "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(1000, 'a') + "\r\n\r\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);
  EXPECT_TRUE(ctx->Shutdown(Context::Background()).Is(http::ErrServerClosed));
}

}  // namespace
}  // namespace velport
