/*
 * Sends known requests through instrumented handlers and compares the scraped text with the
 * expected sample lines. One test runs a real server with a mux, where the mux supplies the route
 * labels and a request may be counted slightly after its client has the answer, so it scrapes
 * repeatedly until the counts settle. The other calls the wrapped handler directly with a
 * recording writer, where the counts must be complete as soon as the handler returns or throws.
 * Both rely on whole-line matching, so label order and number format are part of what is checked.
 */
#include "velport/metrics/http_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/recorder.h"
#include "support/test_server.h"
#include "velport/http/mux.h"

namespace velport::metrics {
namespace {

using http::Request;
using http::ResponseWriter;

// The lines of a scrape that start with `prefix`, comments left out.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// The newlines on both sides force a whole-line match, so an expected count of 3 is not satisfied
// by 30. The one put before the text lets its first line match too; the last line matches only if
// it ends in a newline.
bool Has(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// A failed fetch or a status other than 200 gives an empty string, which the polling loop below
// treats as counts not yet there and tries again.
std::string Scrape(int port) {
  auto res = testing::Fetch(port, "GET /metrics HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
  if (!res || res->status != 200) return "";
  EXPECT_EQ(res->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  return res->body;
}

TEST(HTTPMetrics, ScrapedOverASocket) {
  auto metrics = std::make_shared<HTTPMetrics>();
  auto mux = std::make_shared<http::ServeMux>();
  mux->HandleFunc("GET /items/{id}", [](ResponseWriter& w, Request&) { (void)w.Write("item"); });
  mux->HandleFunc("POST /items", [](ResponseWriter& w, Request&) { w.WriteHeader(201); });
  mux->HandleFunc("/fail", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
  mux->Handle("GET /metrics", metrics->Handler());
  http::ServerOptions o;
  o.ErrorLog = [](std::string_view) {};  // the throw's message
  testing::TestServer s(metrics->Instrument(mux), o);
  // The callback holds the server by reference, so it may run only while s is alive.
  metrics->Watch([&s] { return s.server().Stats(); });

  struct Sent {
    const char* line;
    int times;
    int status;
  };
  const Sent sent[] = {
      {"GET /items/1", 3, 200}, {"HEAD /items/2", 1, 200}, {"POST /items", 2, 201},
      {"GET /fail", 1, 500},    {"GET /nope", 1, 404},     {"BREW /items/1", 1, 405},
  };
  for (const Sent& r : sent)
    for (int i = 0; i < r.times; ++i) {
      auto res = testing::Fetch(s.port(), std::string(r.line) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                std::string(r.line).rfind("HEAD", 0) == 0);
      ASSERT_TRUE(res) << r.line;
      EXPECT_EQ(res->status, r.status) << r.line;
    }

  // The duration and byte series carry no method label, so GET and HEAD add up: 3 + 1 = 4 requests
  // on the item route. Its body bytes are 3 times the 4 bytes of "item", 12, as HEAD contributes
  // none. The 404 and the 405 share the route "unmatched", which gives 2.
  const std::vector<std::string> want = {
      R"(velport_http_requests_total{code="2xx",method="GET",route="GET /items/{id}"} 3)",
      R"(velport_http_requests_total{code="2xx",method="HEAD",route="GET /items/{id}"} 1)",
      R"(velport_http_requests_total{code="2xx",method="POST",route="POST /items"} 2)",
      R"(velport_http_requests_total{code="5xx",method="GET",route="/fail"} 1)",
      R"(velport_http_requests_total{code="4xx",method="GET",route="unmatched"} 1)",
      R"(velport_http_requests_total{code="4xx",method="OTHER",route="unmatched"} 1)",
      R"(velport_http_request_duration_seconds_count{route="GET /items/{id}"} 4)",
      R"(velport_http_request_duration_seconds_count{route="POST /items"} 2)",
      R"(velport_http_request_duration_seconds_count{route="unmatched"} 2)",
      R"(velport_http_request_duration_seconds_bucket{route="POST /items",le="+Inf"} 2)",
      R"(velport_http_response_body_bytes_total{route="GET /items/{id}"} 12)",
      // The scrape itself is the one request in flight, and its handler
      // the one running.
      R"(velport_http_requests_in_flight 1)",
      R"(velport_http_running_handlers 1)",
      R"(velport_http_blocked_handlers 0)",
  };
  // A request's end is counted once its response has left, which may be
  // just after the client has it: scraped until every count is there.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    text = Scrape(s.port());
    bool all = true;
    for (const std::string& line : want) all = all && Has(text, line);
    // Running out of time also leaves the loop, with the last text kept, so that the checks below
    // name the lines still missing.
    if (all || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const std::string& line : want) EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  // Nothing else was counted but the scrapes, and the buckets are the fast
  // server's: from 100 µs to 10 s.
  const std::string scrapes = R"(velport_http_requests_total{code="2xx",method="GET",route="GET /metrics"} )";
  // Catches series nobody expected. The scrape route is matched by prefix only, because its count
  // depends on how many rounds the loop took.
  for (const std::string& line : Lines(text, "velport_http_requests_total{"))
    EXPECT_TRUE(std::find(want.begin(), want.end(), line) != want.end() || line.rfind(scrapes, 0) == 0) << line;
  const std::vector<std::string> buckets = Lines(text, R"(velport_http_request_duration_seconds_bucket{route="POST /items")");
  // Indexes 0 to 15 hold the finite bounds, from 0.0001 to 10, which leaves one more line for
  // +Inf.
  ASSERT_EQ(buckets.size(), 17u);
  EXPECT_NE(buckets.front().find(R"(le="0.0001")"), std::string::npos) << buckets.front();
  EXPECT_NE(buckets[15].find(R"(le="10")"), std::string::npos) << buckets[15];
  const std::vector<std::string> open = Lines(text, "velport_http_open_connections ");
  ASSERT_EQ(open.size(), 1u);
  // The scrape's own connection is open while it is being answered, hence at least 1; connections
  // of earlier requests may still be closing, so no exact number is asked for.
  EXPECT_GE(std::stod(open[0].substr(open[0].find(' ') + 1)), 1.0);
}

// Under a writer that cannot tell when its exchange ends, a request is
// counted when its handler returns; one that throws as a 500.
TEST(HTTPMetrics, CountsAtTheReturnWithoutExchangeEnds) {
  HTTPMetrics metrics;
  auto h = metrics.Instrument(http::MakeHandler([](ResponseWriter& w, Request& r) {
    // No mux runs here, so the handler sets the pattern itself; it becomes the route label.
    r.Pattern = "/p";
    if (r.Method == "DELETE") throw std::runtime_error("no");
    (void)w.Write("abc");
  }));
  // MKCOL is reported as method OTHER. Three of the four requests write "abc", 9 bytes in all,
  // while DELETE throws before it writes.
  for (const char* m : {"GET", "GET", "DELETE", "MKCOL"}) {
    Request r = testing::MakeRequest(m, "/p");
    testing::Recorder w;
    if (std::string(m) == "DELETE") {
      // The wrapper must count the failure and still let the exception reach its caller.
      EXPECT_THROW(h->ServeHTTP(w, r), std::runtime_error);
    } else {
      h->ServeHTTP(w, r);
    }
  }
  Request r = testing::MakeRequest("GET", "/metrics");
  testing::Recorder w;
  // This handler is called without the instrumentation around it, so the scrape does not count
  // itself and the in-flight gauge reads 0.
  metrics.Handler()->ServeHTTP(w, r);
  for (const char* line : {
           R"(velport_http_requests_total{code="2xx",method="GET",route="/p"} 2)",
           R"(velport_http_requests_total{code="5xx",method="DELETE",route="/p"} 1)",
           R"(velport_http_requests_total{code="2xx",method="OTHER",route="/p"} 1)",
           R"(velport_http_response_body_bytes_total{route="/p"} 9)",
           R"(velport_http_requests_in_flight 0)",
           R"(velport_http_open_connections 0)",
       })
    EXPECT_TRUE(Has(w.body, line)) << line << "\n" << w.body;
  EXPECT_THROW(metrics.Instrument(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace velport::metrics
