// A browser as the WebSocket client: headless Chromium loads a page over
// HTTPS and runs the echo from it, over HTTP/2's extended CONNECT when the
// server offers it and over an HTTP/1.1 upgrade when it does not. Skipped
// where Chromium is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "support/https_test_server.h"
#include "support/headless_chromium.h"
#include "support/tls_certs.h"
#include "velport/http/mux.h"
#include "velport/http/websocket.h"

namespace velport::http {
namespace {

using namespace std::chrono_literals;

// Echoes a text and a MiB of binary, closes with 1000, then reports how it
// went by loading /done with the outcome in its query.
constexpr std::string_view kPage = R"(<!doctype html><title>echo</title><script>
const done = (what) => { location.href = "/done?" + what; };
const ws = new WebSocket("wss://" + location.host + "/ws");
ws.binaryType = "arraybuffer";
const text = "h\u00e9llo ".repeat(100);
const bytes = new Uint8Array(1 << 20);
for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131) % 256;
let step = 0;
ws.onopen = () => ws.send(text);
ws.onmessage = (e) => {
  if (step === 0) {
    if (e.data !== text) return done("fail=text");
    step = 1;
    ws.send(bytes);
    return;
  }
  const got = new Uint8Array(e.data);
  if (got.length !== bytes.length || got.some((b, i) => b !== bytes[i])) return done("fail=binary");
  ws.close(1000, "bye");
};
ws.onclose = (e) => done("code=" + e.code + "&clean=" + e.wasClean + "&ext=" + ws.extensions);
ws.onerror = () => done("fail=error");
</script>
)";

struct Outcome {
  std::mutex mu;
  std::string handshake;  // "CONNECT HTTP/2.0", "GET HTTP/1.1"
  std::string peerClose;
  std::promise<std::string> done;
  std::once_flag once;
};

HandlerPtr EchoSite(std::shared_ptr<Outcome> out) {
  auto mux = std::make_shared<ServeMux>();
  mux->HandleFunc("GET /{$}", [](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(kPage);
  });
  mux->HandleFunc("/ws", [out](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(out->mu);
      out->handshake = r.Method + " " + r.Proto;
    }
    auto [ws, err] = AcceptWebSocket(w, r);
    if (err) return;
    for (;;) {
      auto [m, rerr] = ws->Read();
      if (rerr) {
        std::lock_guard lk(out->mu);
        out->peerClose = std::to_string(ws->PeerCloseCode()) + " " + ws->PeerCloseReason();
        return;
      }
      if (ws->Write(m.Type, m.Data)) return;
    }
  });
  mux->HandleFunc("GET /done", [out](ResponseWriter& w, Request& r) {
    std::call_once(out->once, [&] { out->done.set_value(r.RawQuery); });
    (void)w.Write("done\n");
  });
  return mux;
}

TEST(WebSocketBrowser, ChromiumEchoesOverHttp2AndHttp11) {
  if (testing::HeadlessChromium::Path().empty()) GTEST_SKIP() << "chromium is not installed";
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  struct Case {
    bool connectProtocol;
    const char* handshake;
  };
  for (const Case k : {Case{true, "CONNECT HTTP/2.0"}, Case{false, "GET HTTP/1.1"}}) {
    SCOPED_TRACE(k.handshake);
    auto out = std::make_shared<Outcome>();
    ServerOptions o;
    o.EnableConnectProtocol = k.connectProtocol;
    testing::HttpsTestServer s(EchoSite(out), o, certs);
    const std::string profile = certs.dir + "/profile-" + std::to_string(k.connectProtocol);
    testing::HeadlessChromium browser("https://127.0.0.1:" + std::to_string(s.port()) + "/", profile);
    auto done = out->done.get_future();
    const bool finished = done.wait_for(60s) == std::future_status::ready;
    const std::string said = browser.Stop();
    ASSERT_TRUE(finished) << "the page did not report; chromium said:\n" << said;
    EXPECT_EQ(done.get(), "code=1000&clean=true&ext=permessage-deflate");
    std::lock_guard lk(out->mu);
    EXPECT_EQ(out->handshake, k.handshake);
    EXPECT_EQ(out->peerClose, "1000 bye");
  }
}

}  // namespace
}  // namespace velport::http
