// A browser decodes what Compress sends: headless Chromium fetches the same
// JSON as zstd, br and gzip over HTTPS and compares each with what the page
// expects. Skipped where Chromium is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "support/headless_chromium.h"
#include "support/https_test_server.h"
#include "support/tls_certs.h"
#include "velport/http/compress.h"
#include "velport/http/mux.h"

namespace velport::http {
namespace {

using namespace std::chrono_literals;

// The body both sides make: 20 KiB or so of JSON, the same each time.
std::string Items() {
  std::string s = "[";
  // Every item ends in a comma, so the empty object added after the loop keeps the array valid
  // JSON. The page's script builds the same text, and a change to one must be made to the other.
  for (int i = 0; i < 400; ++i) s += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) + "\"},";
  s += "{}]";
  return s;
}

// Each fetch is awaited before the next, which fixes the order of the results. A thrown error also
// navigates to /done, so the test fails on the comparison instead of waiting out its timeout.
constexpr std::string_view kPage = R"(<!doctype html><title>codings</title><script>
let expected = "[";
for (let i = 0; i < 400; i++) expected += '{"id":' + i + ',"name":"item ' + i + '"},';
expected += "{}]";
(async () => {
  const results = [];
  for (const k of ["zstd", "br", "gzip"]) {
    const r = await fetch("/" + k + "/items");
    const text = await r.text();
    results.push(k + "=" + r.headers.get("content-encoding") + ":" + (text === expected ? "same" : "differs"));
  }
  location.href = "/done?" + results.join("&");
})().catch((e) => { location.href = "/done?error=" + encodeURIComponent(e.message); });
</script>
)";

TEST(CompressBrowser, ChromiumDecodesEachCoding) {
  if (testing::HeadlessChromium::Path().empty()) GTEST_SKIP() << "chromium is not installed";
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  // A promise can't be copied, so the handler shares ownership of it. Setting its value twice
  // would throw, hence the once_flag for a repeated /done request.
  auto done = std::make_shared<std::promise<std::string>>();
  auto once = std::make_shared<std::once_flag>();
  auto mux = std::make_shared<ServeMux>();
  mux->HandleFunc("GET /{$}", [](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(kPage);
  });
  const auto items = MakeHandler([](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "application/json");
    (void)w.Write(Items());
  });
  const std::pair<const char*, ContentEncoding> codings[] = {
      {"zstd", ContentEncoding::Zstd}, {"br", ContentEncoding::Brotli}, {"gzip", ContentEncoding::Gzip}};
  for (const auto& [name, coding] : codings) {
    // Offering one coding per route leaves the browser's preferences no say in which one is
    // tested.
    CompressOptions o;
    o.Encodings = {coding};
    mux->Handle(std::string("GET /") + name + "/items", Compress(items, o));
  }
  mux->HandleFunc("GET /done", [done, once](ResponseWriter& w, Request& r) {
    std::call_once(*once, [&] { done->set_value(r.RawQuery); });
    (void)w.Write("done\n");
  });
  // Chromium offers br and zstd only to secure origins, so plain HTTP to another host wouldn't do.
  testing::HttpsTestServer s(mux, ServerOptions{}, certs);
  testing::HeadlessChromium browser("https://127.0.0.1:" + std::to_string(s.port()) + "/", certs.dir + "/profile");
  // A report that arrives before this line isn't lost: the promise's shared state holds it.
  auto result = done->get_future();
  const bool finished = result.wait_for(60s) == std::future_status::ready;
  // Stopped before the assertion so that a failure can print the browser's output.
  const std::string said = browser.Stop();
  ASSERT_TRUE(finished) << "the page did not report; chromium said:\n" << said;
  EXPECT_EQ(result.get(), "zstd=zstd:same&br=br:same&gzip=gzip:same");
}

}  // namespace
}  // namespace velport::http
