// Cleartext HTTP/2 with prior knowledge on plain listeners: a client that
// starts with the HTTP/2 preface gets HTTP/2, any other HTTP/1.x, whatever
// pieces its first bytes come in.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/h2_frames.h"
#include "support/http_client.h"
#include "support/shell.h"
#include "support/test_server.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using testing::Conn;
using testing::H2Frames;
using testing::Shell;
using testing::TestServer;

// Answers "<proto> <body length>".
HandlerPtr ProtoEcho() {
  return MakeHandler([](ResponseWriter& w, Request& r) {
    auto [body, err] = r.ReadAll();
    (void)w.Write(std::string(r.Proto) + " " + std::to_string(err ? -1 : static_cast<long>(body.size())));
  });
}

ServerOptions WithH2c() {
  ServerOptions o;
  o.CleartextHTTP2 = true;
  return o;
}

std::string SocketPath() {
  return (std::filesystem::temp_directory_path() / ("velport-h2c-" + std::to_string(::getpid()) + ".sock")).string();
}

TEST(CleartextHTTP2, CurlWithPriorKnowledgeGetsHttp2OverTcpAndUnix) {
  if (Shell("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
  for (const bool unixSocket : {false, true}) {
    SCOPED_TRACE(unixSocket ? "unix" : "tcp");
    const std::string path = unixSocket ? SocketPath() : "";
    TestServer s(ProtoEcho(), WithH2c(), path);
    const std::string where =
        unixSocket ? "--unix-socket " + path + " http://localhost" : "http://127.0.0.1:" + std::to_string(s.port());
    const std::string curl = "curl -s --max-time 10 -w ' %{http_version}' ";
    EXPECT_EQ(Shell(curl + "--http2-prior-knowledge " + where + "/a"), "HTTP/2.0 0 2");
    EXPECT_EQ(Shell(curl + "--http2-prior-knowledge -d hello " + where + "/b"), "HTTP/2.0 5 2");
    // Without prior knowledge the same listener speaks HTTP/1.1.
    EXPECT_EQ(Shell(curl + "--http1.1 " + where + "/c"), "HTTP/1.1 0 1.1");
  }
}

// Many streams on few connections (h2load speaks prior knowledge to an
// http:// address), and several requests on one (nghttp).
TEST(CleartextHTTP2, StreamsShareAConnection) {
  if (Shell("command -v h2load").empty() || Shell("command -v nghttp").empty())
    GTEST_SKIP() << "h2load or nghttp is not installed";
  TestServer s(ProtoEcho(), WithH2c());
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  const std::string load = Shell("h2load -n 400 -c 4 -m 20 " + base + "/ 2>&1");
  EXPECT_NE(load.find("400 succeeded"), std::string::npos) << load;
  EXPECT_NE(load.find("Application protocol: h2c"), std::string::npos) << load;
  EXPECT_EQ(Shell("nghttp " + base + "/a " + base + "/b 2>&1"), "HTTP/2.0 0HTTP/2.0 0");
}

// HTTP/1.x clients on a listener that also takes HTTP/2: requests whose
// first bytes look like the preface for a while, sent whole or a byte at a
// time, get HTTP/1.x's answer.
TEST(CleartextHTTP2, Http1RequestsAreAnsweredWhateverTheirFirstBytes) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", 200},
      {"POST starts like PRI", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi", 200},
      {"PRI with an HTTP/1 version", "PRI * HTTP/1.1\r\nHost: a\r\n\r\n", 200},
      {"the preface cut short", "PRI * HTTP/2.0\r\n\r\nSX\r\n\r\n", 505},
  };
  TestServer s(ProtoEcho(), WithH2c());
  for (const Case& c : cases) {
    for (const bool byteAtATime : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byteAtATime ? ", a byte at a time" : ", whole"));
      Conn conn = Conn::Tcp("127.0.0.1", s.port());
      ASSERT_TRUE(conn.ok());
      if (byteAtATime) {
        for (char ch : c.request) {
          ASSERT_TRUE(conn.Send(std::string(1, ch)));
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      } else {
        ASSERT_TRUE(conn.Send(c.request));
      }
      auto r = conn.Read();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(r->body.substr(0, 8), "HTTP/1.1");
        // The connection stays an HTTP/1.1 one.
        ASSERT_TRUE(conn.Send("GET /y HTTP/1.1\r\nHost: a\r\n\r\n"));
        auto again = conn.Read();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->body, "HTTP/1.1 0");
      }
    }
  }
}

TEST(CleartextHTTP2, OffByDefaultThePrefaceIsAnHttp1Request) {
  TestServer s(ProtoEcho());
  Conn conn = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(conn.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  auto r = conn.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 505);
}

// A client whose last frames and end of input (FIN) come together, on a
// new connection or after an exchange, is seen to leave: the server
// closes its side rather than wait for input that can't come. After the
// exchange the last frame (a WINDOW_UPDATE) asks for no answer, so no
// readiness event of the server's own writing tells it of the end either.
TEST(CleartextHTTP2, AClientThatEndsItsSideWithItsFramesIsSeenToLeave) {
  TestServer s(ProtoEcho(), WithH2c());
  const H2Frames::Fields get = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a"}};
  for (int round = 0; round < 10; ++round) {
    for (const bool afterAnExchange : {false, true}) {
      SCOPED_TRACE(std::string(afterAnExchange ? "after an exchange" : "new connection") + ", round " +
                   std::to_string(round));
      Conn conn = Conn::Tcp("127.0.0.1", s.port());
      ASSERT_TRUE(conn.ok());
      H2Frames f;
      ASSERT_TRUE(conn.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + f.Settings().Headers(1, get, true).Take()));
      if (afterAnExchange) {
        ASSERT_TRUE(conn.AwaitBytes("HTTP/2.0 0"));
        // The server's writes and their readiness events are over.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(conn.Send(f.SettingsAck().WindowUpdate(0, 1000).Take()));
      }
      ASSERT_EQ(::shutdown(conn.fd(), SHUT_WR), 0);
      EXPECT_TRUE(conn.WaitClosed());
    }
  }
}

// A client that connects and leaves, or says a few bytes of the preface
// and leaves, costs nothing; the server still shuts down at once.
TEST(CleartextHTTP2, ClientsThatLeaveDuringThePrefaceAreForgotten) {
  TestServer s(ProtoEcho(), WithH2c());
  {
    Conn silent = Conn::Tcp("127.0.0.1", s.port());
    Conn partial = Conn::Tcp("127.0.0.1", s.port());
    ASSERT_TRUE(partial.Send("PRI * HT"));
  }
  Conn held = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(held.Send("PRI * HTTP/2.0\r\n"));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  EXPECT_FALSE(s.server().Shutdown(ctx));
  cancel();
  EXPECT_TRUE(held.WaitClosed());
}

}  // namespace
}  // namespace velport::http
