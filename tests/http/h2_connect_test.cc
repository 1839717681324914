// Extended CONNECT over HTTP/2 (RFC 8441), against nghttp2's own client
// over TLS: the setting that allows it, and a :protocol request routed by
// its path.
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
// CONNECT (a plain one names an authority and matches nothing); a
// refusal is an ordinary response. The client keeps the fields as they
// came.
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
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"extended CONNECT",
       ExtendedConnect("/chat/lob%20by?v=2"),
       200,
       "joined lob by",
       {"chat CONNECT protocol=websocket path=/chat/lob by query=v=2 uri=/chat/lob%20by?v=2 host=example.test "
        "room=lob by"}},
      {"another protocol", ExtendedConnect("/chat/x", "webtransport"), 200, "joined x",
       {"chat CONNECT protocol=webtransport path=/chat/x query= uri=/chat/x host=example.test room=x"}},
      {"refused", ExtendedConnect("/closed"), 403, "no\n", {}},
      {"no such path", ExtendedConnect("/nowhere"), 404, "404 page not found\n", {}},
      {"plain CONNECT", {{":method", "CONNECT"}, {":authority", "example.test:443"}}, 404, "404 page not found\n", {}},
      {"GET", Get("/chat/x"), 200, "page",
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
    EXPECT_EQ(seen->Take(), k.calls);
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
