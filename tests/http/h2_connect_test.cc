// Extended CONNECT over HTTP/2 (RFC 8441), against nghttp2's own client
// over TLS: the setting that allows it, a :protocol request routed by its
// path, and the stream as a tunnel whose bytes go both ways while the
// handler runs, past every flow-control window.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/h2_client.h"
#include "support/https_test_server.h"
#include "support/tls_certs.h"
#include "velport/http/handler.h"
#include "velport/http/mux.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

std::chrono::steady_clock::time_point Soon() { return std::chrono::steady_clock::now() + 10s; }

ServerOptions ConnectProtocol(bool on) {
  ServerOptions o;
  o.EnableConnectProtocol = on;
  return o;
}

Fields ExtendedConnect(const std::string& path, const std::string& protocol = "websocket") {
  return {{":method", "CONNECT"}, {":protocol", protocol}, {":scheme", "https"}, {":authority", "example.test"},
          {":path", path}};
}

Fields Get(const std::string& path) {
  return {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.test"}, {":path", path}};
}

std::string HeaderOf(const testing::H2Client::Stream& s, const std::string& name) {
  for (const auto& [n, v] : s.headers)
    if (n == name) return v;
  return "<none>";
}

// Bytes that differ from round to round and from position to position.
std::string Pattern(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed * 13 + i / 251) % 26);
  return s;
}

TEST(H2Connect, TheSettingIsSentOnlyWhenEnabled) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "enabled" : "default");
    testing::HttpsTestServer s(MakeHandler([](ResponseWriter&, Request&) {}),
                               on ? ConnectProtocol(true) : ServerOptions{}, certs);
    testing::H2Client c(s.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Pump([&] { return c.HaveServerSettings(); }, Soon()));
    EXPECT_EQ(c.ServerSetting(NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL), on ? 1u : 0u);
  }
}

// What the handler saw of a request, for the test thread.
struct Seen {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(const Request& r, const std::string& who) {
    std::lock_guard lk(mu);
    calls.push_back(who + " " + r.Method + " protocol=" + r.Protocol + " path=" + r.Path + " query=" + r.RawQuery +
                    " uri=" + r.RequestURI + " host=" + r.Host + " room=" + std::string(r.PathValue("room")));
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
};

// An extended CONNECT is routed by its path, as the mux routes any
// CONNECT (a plain one names an authority and matches nothing); its 2xx
// carries no Content-Length (none may, and the bytes that follow are a
// tunnel's, not a body), while a refusal is an ordinary response. The
// client keeps the fields as they came.
TEST(H2Connect, ExtendedConnectReachesTheHandlerByItsPath) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  auto seen = std::make_shared<Seen>();
  auto mux = std::make_shared<ServeMux>();
  mux->HandleFunc("CONNECT /chat/{room}", [seen](ResponseWriter& w, Request& r) {
    seen->Add(r, "chat");
    w.WriteHeader(200);
    (void)w.Write("joined " + std::string(r.PathValue("room")));
  });
  mux->HandleFunc("GET /chat/{room}", [seen](ResponseWriter& w, Request& r) {
    seen->Add(r, "get");
    (void)w.Write("page");
  });
  mux->HandleFunc("CONNECT /closed", [](ResponseWriter& w, Request&) { WriteError(w, "no", 403); });
  testing::HttpsTestServer s(mux, ConnectProtocol(true), certs);
  testing::H2Client c(s.port(), {}, false);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Pump([&] { return c.HaveServerSettings(); }, Soon()));

  struct Case {
    const char* name;
    Fields fields;
    int status;
    std::string body;
    std::string contentLength;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"extended CONNECT",
       ExtendedConnect("/chat/lob%20by?v=2"),
       200,
       "joined lob by",
       "<none>",
       {"chat CONNECT protocol=websocket path=/chat/lob by query=v=2 uri=/chat/lob%20by?v=2 host=example.test "
        "room=lob by"}},
      {"another protocol", ExtendedConnect("/chat/x", "webtransport"), 200, "joined x", "<none>",
       {"chat CONNECT protocol=webtransport path=/chat/x query= uri=/chat/x host=example.test room=x"}},
      {"refused", ExtendedConnect("/closed"), 403, "no\n", "3", {}},
      {"no such path", ExtendedConnect("/nowhere"), 404, "404 page not found\n", "19", {}},
      {"plain CONNECT", {{":method", "CONNECT"}, {":authority", "example.test:443"}}, 404, "404 page not found\n",
       "19", {}},
      {"GET", Get("/chat/x"), 200, "page", "4",
       {"get GET protocol= path=/chat/x query= uri=/chat/x host=example.test room=x"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int32_t id = c.Submit(k.fields, false);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(c.Pump([&] { return c.At(id).closed; }, Soon()));
    EXPECT_EQ(c.At(id).errorCode, 0u);
    EXPECT_EQ(c.At(id).status, k.status);
    EXPECT_EQ(c.At(id).body, k.body);
    EXPECT_EQ(HeaderOf(c.At(id), "content-length"), k.contentLength);
    EXPECT_EQ(seen->Take(), k.calls);
  }
}

// A CONNECT handler that echoes what it reads until the client ends its
// side: from its own thread alone, or reading there while another thread
// writes.
HandlerPtr Echo(bool writerThread, std::shared_ptr<std::promise<std::string>> outcome) {
  return MakeHandler([writerThread, outcome](ResponseWriter& w, Request& r) {
    if (r.Method != "CONNECT") return WriteError(w, "not a tunnel", 400);
    w.WriteHeader(200);
    w.Flush();
    size_t total = 0;
    std::string err;
    char buf[16384];
    if (!writerThread) {
      for (;;) {
        auto [n, e] = r.body->Read(buf, sizeof buf);
        if (e) err = e.Message();
        if (n == 0) break;
        total += n;
        if (auto [m, we] = w.Write(std::string_view(buf, n)); we) err = "write: " + we.Message();
        w.Flush();
      }
    } else {
      std::mutex mu;
      std::condition_variable cv;
      std::deque<std::string> pieces;
      bool end = false;
      std::string writeErr;
      std::thread writer([&] {
        std::unique_lock lk(mu);
        for (;;) {
          cv.wait(lk, [&] { return end || !pieces.empty(); });
          if (pieces.empty()) return;
          std::string piece = std::move(pieces.front());
          pieces.pop_front();
          lk.unlock();
          auto [m, we] = w.Write(piece);
          w.Flush();
          lk.lock();
          if (we) writeErr = "write: " + we.Message();
        }
      });
      for (;;) {
        auto [n, e] = r.body->Read(buf, sizeof buf);
        if (e) err = e.Message();
        if (n == 0) break;
        total += n;
        std::lock_guard lk(mu);
        pieces.emplace_back(buf, n);
        cv.notify_one();
      }
      {
        std::lock_guard lk(mu);
        end = true;
        cv.notify_one();
      }
      writer.join();
      if (err.empty()) err = writeErr;
    }
    outcome->set_value(std::to_string(total) + (err.empty() ? "" : " " + err));
  });
}

// Rounds of bytes sent and read back in turn, the larger ones past the
// client's window for the echo (64 KiB) and the server's for the upload
// (256 KiB); the body limit does not count a tunnel's bytes.
TEST(H2Connect, TheTunnelEchoesBothWaysPastTheWindows) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  struct Case {
    const char* name;
    bool writerThread;
    Fields fields;
  };
  const Case cases[] = {
      {"extended, one thread", false, ExtendedConnect("/echo")},
      {"extended, a writer thread", true, ExtendedConnect("/echo")},
      {"plain CONNECT", false, {{":method", "CONNECT"}, {":authority", "example.test:443"}}},
  };
  const size_t rounds[] = {1, 5000, 100000, 300000, 70000};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto outcome = std::make_shared<std::promise<std::string>>();
    ServerOptions o = ConnectProtocol(true);
    o.MaxBodyBytes = 1000;
    testing::HttpsTestServer s(Echo(k.writerThread, outcome), o, certs);
    testing::H2Client c(s.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Pump([&] { return c.HaveServerSettings(); }, Soon()));
    const int32_t id = c.Submit(k.fields, true);
    ASSERT_GT(id, 0);
    // As a WebSocket client does, nothing is sent before the 2xx.
    ASSERT_TRUE(c.Pump([&] { return c.At(id).status != 0 || c.At(id).closed; }, Soon()));
    ASSERT_EQ(c.At(id).status, 200);
    EXPECT_EQ(HeaderOf(c.At(id), "content-length"), "<none>");
    std::string sent;
    for (size_t i = 0; i < std::size(rounds); ++i) {
      const std::string piece = Pattern(rounds[i], i);
      sent += piece;
      c.Send(id, piece);
      ASSERT_TRUE(c.Pump([&] { return c.At(id).body.size() >= sent.size() || c.At(id).closed; }, Soon()))
          << "round " << i << ": " << c.At(id).body.size() << " of " << sent.size() << " bytes back";
      ASSERT_FALSE(c.At(id).closed) << "round " << i;
      ASSERT_TRUE(c.At(id).body == sent) << "round " << i;
    }
    c.Finish(id, "");
    ASSERT_TRUE(c.Pump([&] { return c.At(id).closed; }, Soon()));
    EXPECT_EQ(c.At(id).errorCode, 0u);
    EXPECT_TRUE(c.At(id).body == sent);
    auto done = outcome->get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get(), std::to_string(sent.size()));
  }
}

// The client's END_STREAM is the end of the handler's reads, and its
// writes still go (the other half is open); its RST_STREAM fails both.
TEST(H2Connect, TheClientsEndOrResetEndsTheHandlersReads) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "RST_STREAM" : "END_STREAM");
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto readSome = std::make_shared<std::atomic<bool>>(false);
    auto handler = MakeHandler([outcome, readSome](ResponseWriter& w, Request& r) {
      w.WriteHeader(200);
      w.Flush();
      std::string got, err;
      char buf[1024];
      for (;;) {
        auto [n, e] = r.body->Read(buf, sizeof buf);
        if (e) err = e.Message();
        if (n == 0) break;
        got.append(buf, n);
        *readSome = true;
      }
      auto [m, we] = w.Write("bye");
      w.Flush();
      outcome->set_value(got + "|" + err + "|" + (we ? we.Message() : "wrote"));
    });
    testing::HttpsTestServer s(handler, ConnectProtocol(true), certs);
    testing::H2Client c(s.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Pump([&] { return c.HaveServerSettings(); }, Soon()));
    const int32_t id = c.Submit(ExtendedConnect("/t"), true);
    ASSERT_TRUE(c.Pump([&] { return c.At(id).status != 0 || c.At(id).closed; }, Soon()));
    ASSERT_EQ(c.At(id).status, 200);
    c.Send(id, "hello");
    // The handler has its bytes before the end comes.
    ASSERT_TRUE(c.Pump([&] { return readSome->load(); }, Soon()));
    if (reset)
      c.Reset(id);
    else
      c.Finish(id, "");
    auto done = outcome->get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    if (reset) {
      EXPECT_EQ(done.get(), "hello|http2: stream closed|http2: stream closed");
    } else {
      EXPECT_EQ(done.get(), "hello||wrote");
      ASSERT_TRUE(c.Pump([&] { return c.At(id).closed; }, Soon()));
      EXPECT_EQ(c.At(id).errorCode, 0u);
      EXPECT_EQ(c.At(id).body, "bye");
    }
  }
}

// A :protocol where it is not allowed is a malformed request: its stream
// is reset (PROTOCOL_ERROR) before any handler sees it, and the
// connection goes on.
TEST(H2Connect, AProtocolFieldWhereNotAllowedResetsTheStream) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  struct Case {
    const char* name;
    bool enabled;
    Fields fields;
  };
  const Case cases[] = {
      {"not enabled", false, ExtendedConnect("/x")},
      {"on GET", true, {{":method", "GET"}, {":protocol", "websocket"}, {":scheme", "https"},
                        {":authority", "example.test"}, {":path", "/x"}}},
      {"CONNECT without a path", true, {{":method", "CONNECT"}, {":protocol", "websocket"}, {":scheme", "https"},
                                        {":authority", "example.test"}}},
      {"CONNECT without an authority", true, {{":method", "CONNECT"}, {":protocol", "websocket"},
                                              {":scheme", "https"}, {":path", "/x"}}},
      {"an empty protocol", true, ExtendedConnect("/x", "")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto handler = MakeHandler([calls](ResponseWriter& w, Request&) {
      ++*calls;
      (void)w.Write("ok");
    });
    testing::HttpsTestServer s(handler, ConnectProtocol(k.enabled), certs);
    testing::H2Client c(s.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Pump([&] { return c.HaveServerSettings(); }, Soon()));
    const int32_t id = c.Submit(k.fields, false);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(c.Pump([&] { return c.At(id).closed; }, Soon()));
    EXPECT_EQ(c.At(id).errorCode, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    EXPECT_EQ(c.At(id).status, 0);
    const int32_t next = c.Submit(Get("/after"), false);
    ASSERT_TRUE(c.Pump([&] { return c.At(next).closed; }, Soon()));
    EXPECT_EQ(c.At(next).status, 200);
    EXPECT_EQ(c.At(next).body, "ok");
    EXPECT_EQ(calls->load(), 1);
  }
}

}  // namespace
}  // namespace velport::http
