// HTTPMetrics: Prometheus metrics of a server's requests, and a handler
// that serves them in the text format, on prometheus-cpp's core library.
//
//   auto metrics = std::make_shared<velport::metrics::HTTPMetrics>();
//   mux->Handle("GET /metrics", metrics->Handler());
//   auto h = metrics->Instrument(mux);  // outside the router: it reads the route
//
// An optional layer above http, in a library of its own (velport_metrics,
// velport::metrics, pkg-config velport-metrics): prometheus-cpp ships as
// shared libraries only, and each shared library costs a program time at
// every start, so only programs that use metrics link it.
//
// What Instrument's handler counts, per request, once its exchange ends
// (ResponseWriter::OnExchangeEnd: the status the client got, the bytes
// that left, until the last one left):
//   velport_http_requests_total{route,method,code}  counter
//   velport_http_request_duration_seconds{route}    histogram, 100 µs to 10 s
//   velport_http_response_body_bytes_total{route}   counter
//   velport_http_requests_in_flight                 gauge: started, not ended
// route is the ServeMux pattern that matched (Request::Pattern, read when
// the handler returns) or "unmatched"; method is one of GET, HEAD, POST,
// PUT, DELETE, CONNECT, OPTIONS, TRACE, PATCH, else "OTHER"; code the
// status class "1xx" to "5xx", "other" for none (a connection taken over
// before any status) or one outside them. So the label sets are bounded
// by the routes registered (at most 1000 routes are told apart; more
// share route "other").
//
// And at each scrape, summed over the servers watched (Watch):
//   velport_http_open_connections, velport_http_running_handlers,
//   velport_http_blocked_handlers, velport_http_queued_handlers (gauges,
//   as http::ServerStats says).
//
// Cost per request: the counters of each label set are found once and
// kept, so a request builds no labels: a lookup of its route in an
// immutable table (one acquire load and a hash), then a few atomic
// additions, the histogram's short lock, and one allocation for what the
// exchange's end needs; about 1,400 instructions in all
// (bench/instructions.sh SERVER=observed_server SERVER_ARGS=--metrics).
// The counters are shared by every thread, so under many cores their
// cache lines move between them.
//
// Threads: every member may be called from any thread; the handlers may
// run on any number of server threads at once. Nothing is held across a
// handler's waits: the counts are taken before the wrapped handler runs
// and when the exchange ends, on the connection's loop.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "velport/http/handler.h"
#include "velport/http/server.h"

namespace prometheus {
class Registry;
}

namespace velport::metrics {

class HTTPMetrics {
 public:
  // Registers the metric families in `registry` (null: a registry of its
  // own), which the handler from Handler serves, with anything else
  // registered there. Throws what prometheus-cpp throws for a registry
  // that already has these names as another type.
  explicit HTTPMetrics(std::shared_ptr<prometheus::Registry> registry = nullptr);
  ~HTTPMetrics();
  HTTPMetrics(const HTTPMetrics&) = delete;
  HTTPMetrics& operator=(const HTTPMetrics&) = delete;

  // A handler that serves each request with `next` and counts it. Place
  // it outside the router, whose pattern it reads. A null `next` throws
  // std::invalid_argument ("http: nil handler").
  http::HandlerPtr Instrument(http::HandlerPtr next);

  // Serves the registry in the Prometheus text format (version 0.0.4),
  // after reading the watched servers' counts.
  http::HandlerPtr Handler();

  // Adds `server`'s counts to the server gauges while it lives. The owner
  // must not let a scrape hold the last reference (a server cannot be
  // destroyed on its own threads): velport::Run, for one, keeps its
  // servers until their handlers are done (RunOptions::OnServer).
  void Watch(std::weak_ptr<http::Server> server);
  // The same from a function, called at each scrape on the handler's
  // thread; it must be quick and stay valid as long as this object's
  // handlers.
  void Watch(std::function<http::ServerStats()> stats);

  // The registry the metrics are in.
  const std::shared_ptr<prometheus::Registry>& Registry() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velport::metrics
