// A request's context (Request::Context) over real sockets: it ends when
// the client goes away while the handler waits (HTTP/1.x close or reset,
// HTTP/2 stream reset or connection end), not for a pipelined request or
// a body still coming; when the handler returns; when a shutdown passes
// its deadline or the server closes. And the shutdown notice
// (Server::RegisterOnShutdown) that lets long-polls answer so that the
// drain is over at once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_client.h"
#include "support/http_client.h"
#include "support/https_test_server.h"
#include "support/test_server.h"
#include "support/tls_certs.h"
#include "support/tls_client.h"
#include "velport/base/chan.h"
#include "velport/base/context.h"
#include "velport/http/handler.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class Pred>
bool WaitFor(Pred done, Clock::duration bound = 10s) {
  const auto until = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A long-poll: waits on its request's context, the test's `wake` channel
// and the server's shutdown notice, and says which ended the wait.
struct LongPoll {
  Chan<Empty> wake;
  Chan<Empty> stopping;
  std::atomic<int> started{0};
  std::mutex mu;
  std::vector<std::string> ends;  // "done: <err>", "wake", "stopping"
  std::atomic<int> ended{0};

  HandlerPtr Handler() {
    return MakeHandler([this](ResponseWriter& w, Request& r) {
      if (r.Path != "/poll") {
        (void)w.Write("plain\n");
        return;
      }
      const Context& ctx = r.Context();
      ++started;
      RecvCase<Empty> done{ctx.Done()};
      RecvCase<Empty> woken{wake};
      RecvCase<Empty> stop{stopping};
      const size_t got = Select(done, woken, stop);
      std::string what = got == 0 ? "done: " + ctx.Err().Message() : got == 1 ? "wake" : "stopping";
      {
        std::lock_guard lk(mu);
        ends.push_back(what);
      }
      ++ended;
      (void)w.Write(what + "\n");
    });
  }
  std::vector<std::string> Ends() {
    std::lock_guard lk(mu);
    return ends;
  }
};

ServerOptions Options() {
  ServerOptions o;
  o.Threads = 2;
  return o;
}

const std::string kPoll = "GET /poll HTTP/1.1\r\nHost: x\r\n\r\n";

// The client goes while its long-poll waits: the handler's wait on the
// context ends, with ErrCanceled.
TEST(RequestContext, Http1ClientThatLeavesCancelsTheLongPoll) {
  enum class Leave { Close, Reset, HalfClose };
  for (Leave how : {Leave::Close, Leave::Reset, Leave::HalfClose}) {
    SCOPED_TRACE(static_cast<int>(how));
    LongPoll lp;
    testing::TestServer s(lp.Handler(), Options());
    {
      auto c = testing::Conn::Tcp("127.0.0.1", s.port());
      ASSERT_TRUE(c.Send(kPoll));
      ASSERT_TRUE(WaitFor([&] { return lp.started == 1; }));
      if (how == Leave::Reset) {
        const linger l{1, 0};  // the close sends RST
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      if (how == Leave::HalfClose) {
        ::shutdown(c.fd(), SHUT_WR);
        ASSERT_TRUE(WaitFor([&] { return lp.ended == 1; })) << "a half-closed client still waits";
      }
    }
    ASSERT_TRUE(WaitFor([&] { return lp.ended == 1; })) << "the handler never learnt that its client left";
    EXPECT_EQ(lp.Ends(), std::vector<std::string>{"done: " + ErrCanceled.Message()});
    lp.wake.Close();
  }
}

// Over TLS a client that closes cleanly sends close_notify before its
// end: that is a client gone too.
TEST(RequestContext, Http1OverTlsClientThatClosesCancelsTheLongPoll) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  LongPoll lp;
  testing::HttpsTestServer s(lp.Handler(), Options(), certs);
  {
    testing::TlsConnection c(s.port(), {"http/1.1"}, 10s);
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(SSL_write(c.ssl(), kPoll.data(), static_cast<int>(kPoll.size())), static_cast<int>(kPoll.size()));
    ASSERT_TRUE(WaitFor([&] { return lp.started == 1; }));
    ASSERT_GE(SSL_shutdown(c.ssl()), 0);
    // The end after it, without the reset that closing with the server's
    // session tickets unread would send.
    ::shutdown(c.fd(), SHUT_WR);
    ASSERT_TRUE(WaitFor([&] { return lp.ended == 1; })) << "the handler never learnt that its client left";
  }
  EXPECT_EQ(lp.Ends(), std::vector<std::string>{"done: " + ErrCanceled.Message()});
}

// Bytes after the request (a pipelined next one, a body the handler has
// not read) are no client gone, nor is the client's end of its input
// behind a pipelined request still to answer: the wait goes on until the
// test ends it, and every response comes.
TEST(RequestContext, Http1PipelinedBytesAndUnreadBodiesDoNotCancel) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string more;  // sent once the handler waits
    bool halfClose;
    int responses;
  };
  const std::vector<Case> cases = {
      {"pipelined", kPoll + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n", "", false, 2},
      {"pipelined, then the end of the input", kPoll + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n", "", true, 2},
      {"a body still coming", "GET /poll HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", "defg", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LongPoll lp;
    testing::TestServer s(lp.Handler(), Options());
    auto conn = testing::Conn::Tcp("127.0.0.1", s.port());
    ASSERT_TRUE(conn.Send(c.bytes));
    ASSERT_TRUE(WaitFor([&] { return lp.started == 1; }));
    if (c.halfClose) ::shutdown(conn.fd(), SHUT_WR);
    if (!c.more.empty()) {
      ASSERT_TRUE(conn.Send(c.more));
    }
    // Time for the loop to see the bytes (and the end) and act on them.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(lp.ended, 0);
    lp.wake.Close();
    for (int i = 0; i < c.responses; ++i) {
      auto r = conn.Read();
      ASSERT_TRUE(r) << "response " << i;
      EXPECT_EQ(r->body, i == 0 ? "wake\n" : "plain\n");
    }
    EXPECT_EQ(lp.Ends(), std::vector<std::string>{"wake"});
  }
}

// HTTP/2: a stream reset, or the connection's end, cancels the stream's
// context; the other streams of the connection go on.
TEST(RequestContext, Http2ResetOrConnectionEndCancelsTheStream) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  for (bool wholeConnection : {false, true}) {
    SCOPED_TRACE(wholeConnection ? "connection ends" : "stream reset");
    LongPoll lp;
    testing::HttpsTestServer s(lp.Handler(), Options(), certs);
    auto client = std::make_unique<testing::H2Client>(s.port());
    ASSERT_TRUE(client->ok());
    const int32_t gone = client->Request("/poll");
    const int32_t stays = client->Request("/poll");
    ASSERT_TRUE(client->Pump([&] { return lp.started == 2; }, Clock::now() + 10s));
    if (wholeConnection) {
      client.reset();
      ASSERT_TRUE(WaitFor([&] { return lp.ended == 2; }));
      EXPECT_EQ(lp.Ends(), std::vector<std::string>(2, "done: " + ErrCanceled.Message()));
      continue;
    }
    client->Reset(gone);
    ASSERT_TRUE(client->Pump([&] { return lp.ended == 1; }, Clock::now() + 10s));
    EXPECT_EQ(lp.Ends(), std::vector<std::string>{"done: " + ErrCanceled.Message()});
    lp.wake.Close();
    ASSERT_TRUE(client->Pump([&] { return client->At(stays).closed; }, Clock::now() + 10s));
    EXPECT_EQ(client->At(stays).body, "wake\n");
  }
}

// The context ends when the handler returns, over both protocols; until
// then it is live.
TEST(RequestContext, EndsWhenTheHandlerReturns) {
  std::mutex mu;
  std::optional<Context> kept;
  Error whileRunning = Error::New("not asked");
  auto h = MakeHandler([&](ResponseWriter& w, Request& r) {
    std::lock_guard lk(mu);
    kept = r.Context();
    whileRunning = kept->Err();
    (void)w.Write("ok\n");
  });
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  testing::TestServer plain(h, Options());
  testing::HttpsTestServer tls(h, Options(), certs);
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    if (h2) {
      testing::H2Client c(tls.port());
      ASSERT_TRUE(c.ok());
      const int32_t id = c.Request("/");
      ASSERT_TRUE(c.Pump([&] { return c.At(id).closed; }, Clock::now() + 10s));
    } else {
      ASSERT_TRUE(testing::Fetch(plain.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    std::lock_guard lk(mu);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(whileRunning);
    // The exchange may end a moment before the handler's own return.
    Context ctx = *kept;
    mu.unlock();
    EXPECT_TRUE(WaitFor([&] { return ctx.Err() == ErrCanceled; }));
    mu.lock();
  }
}

// The shutdown notice: long-polls that answer it let a graceful shutdown
// finish at once, however long they would have waited.
TEST(RequestContext, ShutdownWithLongPollsDrainsOnceTheyAnswerTheNotice) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  LongPoll lp;
  testing::HttpsTestServer s(lp.Handler(), Options(), certs);
  s.server().RegisterOnShutdown([&lp] { lp.stopping.Close(); });
  std::atomic<int> calls{0};
  s.server().RegisterOnShutdown([&calls] { ++calls; });

  testing::H2Client h2(s.port());
  ASSERT_TRUE(h2.ok());
  const int32_t a = h2.Request("/poll");
  const int32_t b = h2.Request("/poll");
  ASSERT_TRUE(h2.Pump([&] { return lp.started == 2; }, Clock::now() + 10s));

  auto done = std::async(std::launch::async, [&] { return s.server().Shutdown(Context::Background()); });
  ASSERT_TRUE(h2.Pump([&] { return h2.At(a).closed && h2.At(b).closed; }, Clock::now() + 10s));
  EXPECT_EQ(h2.At(a).body, "stopping\n");
  EXPECT_EQ(h2.At(b).body, "stopping\n");
  (void)h2.Pump([&] { return h2.Ended(); }, Clock::now() + 10s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the shutdown still waits";
  EXPECT_FALSE(done.get());
  EXPECT_EQ(calls, 1);
  // Registered late: called at once.
  s.server().RegisterOnShutdown([&calls] { ++calls; });
  EXPECT_EQ(calls, 2);
  (void)s.server().Close();
  EXPECT_EQ(calls, 2);  // once only: Close after Shutdown calls nothing again
}

// The same over HTTP/1.1, where each long-poll holds a connection.
TEST(RequestContext, Http1ShutdownNoticeEndsLongPolls) {
  LongPoll lp;
  testing::TestServer s(lp.Handler(), Options());
  s.server().RegisterOnShutdown([&lp] { lp.stopping.Close(); });
  std::vector<testing::Conn> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(testing::Conn::Tcp("127.0.0.1", s.port()));
    ASSERT_TRUE(conns.back().Send(kPoll));
  }
  ASSERT_TRUE(WaitFor([&] { return lp.started == 4; }));
  auto done = std::async(std::launch::async, [&] { return s.server().Shutdown(Context::Background()); });
  for (auto& c : conns) {
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "stopping\n");
    EXPECT_EQ(r->Header("Connection"), "close");
  }
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the shutdown still waits";
  EXPECT_FALSE(done.get());
}

// Handlers that ignore the notice: a shutdown past its deadline, or Close,
// ends their contexts, and they can still answer on their connection
// (which the deadline leaves open) or return.
TEST(RequestContext, ShutdownPastItsDeadlineAndCloseCancelRunningHandlers) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "Close" : "Shutdown past its deadline");
    LongPoll lp;  // no notice registered
    testing::TestServer plain(lp.Handler(), Options());
    testing::HttpsTestServer tls(lp.Handler(), Options(), certs);
    auto c = testing::Conn::Tcp("127.0.0.1", plain.port());
    ASSERT_TRUE(c.Send(kPoll));
    testing::H2Client h2(tls.port());
    ASSERT_TRUE(h2.ok());
    const int32_t id = h2.Request("/poll");
    ASSERT_TRUE(h2.Pump([&] { return lp.started == 2; }, Clock::now() + 10s));

    if (close) {
      EXPECT_FALSE(plain.server().Close());
      EXPECT_FALSE(tls.server().Close());
    } else {
      for (Server* srv : {&plain.server(), &tls.server()}) {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
        EXPECT_EQ(srv->Shutdown(ctx), ErrDeadlineExceeded);
      }
    }
    ASSERT_TRUE(WaitFor([&] { return lp.ended == 2; })) << "the handlers still wait";
    EXPECT_EQ(lp.Ends(), std::vector<std::string>(2, "done: " + ErrCanceled.Message()));
    if (!close) {
      // The connections stay after the deadline: the answers go out.
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "done: " + ErrCanceled.Message() + "\n");
      ASSERT_TRUE(h2.Pump([&] { return h2.At(id).closed; }, Clock::now() + 10s));
      EXPECT_EQ(h2.At(id).body, "done: " + ErrCanceled.Message() + "\n");
    }
  }
}

// A request's context can be replaced for whoever it is passed on to, and
// a request made outside a server has Background.
TEST(RequestContext, SetContextAndRequestsOutsideAServer) {
  Request r;
  EXPECT_FALSE(r.Context().Err());
  EXPECT_FALSE(r.Context().Deadline());
  auto [ctx, cancel] = Context::WithTimeout(r.Context(), 1h);
  r.SetContext(ctx);
  EXPECT_TRUE(r.Context().Deadline());
  cancel();
  EXPECT_EQ(r.Context().Err(), ErrCanceled);
  r.ClearDerived();
  EXPECT_FALSE(r.Context().Err());
}

}  // namespace
}  // namespace velport::http
