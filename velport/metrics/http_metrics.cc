/*
 * Counts requests into Prometheus metrics and serves the registry as text. The instrumenting
 * handler raises the in-flight gauge, runs the wrapped handler and reports through State::Ended,
 * either from the writer's end-of-exchange callback or, if the writer takes none, from a status
 * recorder. Routes are looked up in an immutable table behind an atomic pointer, replaced under a
 * mutex when one is added. The scraping handler first sums the watched servers into gauges, then
 * serializes. The handlers share ownership of State, so they keep working after the HTTPMetrics
 * object is gone.
 */
#include "velport/metrics/http_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "velport/http/status_recorder.h"

namespace velport::metrics {
namespace {

using Clock = std::chrono::steady_clock;

// MethodIndex returns positions in this array and treats the last entry as the fallback, so a new
// method belongs before "OTHER".
constexpr std::array<std::string_view, 10> kMethods = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                                       "CONNECT", "OPTIONS", "TRACE", "PATCH", "OTHER"};
// The order carries meaning: ClassIndex computes the position from the status, and the last entry
// takes what lies outside 100 to 599.
constexpr std::array<std::string_view, 6> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx", "other"};
constexpr size_t kMaxRoutes = 1000;
constexpr std::string_view kUnmatched = "unmatched";
constexpr std::string_view kOtherRoute = "other";

// The loop stops short of the last entry, so an unknown method ends at index 9, "OTHER". The match
// is case-sensitive: "GET" gives 0, "get" gives 9. This keeps client-chosen method names from
// creating new label values.
size_t MethodIndex(std::string_view m) noexcept {
  for (size_t i = 0; i + 1 < kMethods.size(); ++i)
    if (m == kMethods[i]) return i;
  return kMethods.size() - 1;
}

size_t ClassIndex(int status) noexcept {
  if (status < 100 || status > 599) return kClasses.size() - 1;
  // For example 204 / 100 - 1 = 1, which is "2xx"; 0 and 600 were already sent to index 5,
  // "other".
  return static_cast<size_t>(status / 100 - 1);
}

// From 100 µs, for a server that answers in tens of microseconds, to 10 s.
const prometheus::Histogram::BucketBoundaries& DurationBuckets() {
  // Upper bounds in seconds, which must ascend; a request of 0.3 ms is first counted in the 0.0005
  // bucket. Anything above 10 s falls in the library's implicit +Inf bucket.
  static const prometheus::Histogram::BucketBoundaries b = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                            0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                            1,      2.5,     5,      10};
  return b;
}

// The metrics of one route, made once; the request counters of each
// method and status class on first use.
struct Route {
  std::string name;
  prometheus::Histogram* duration = nullptr;
  prometheus::Counter* bytes = nullptr;
  // One slot per method and class, 60 in all, null until State::Requests fills it.
  std::array<std::array<std::atomic<prometheus::Counter*>, kClasses.size()>, kMethods.size()> requests{};
};

// Together with std::equal_to<>, is_transparent lets find take a string_view, so looking up a
// known route builds no std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using RouteMap = std::unordered_map<std::string, Route*, StringHash, std::equal_to<>>;

}  // namespace

// Shared by the HTTPMetrics object, its handlers and the exchanges still open. `registry` must
// stay declared before the family and gauge references, since members are initialized in
// declaration order and these are all registered in it.
struct HTTPMetrics::State {
  explicit State(std::shared_ptr<prometheus::Registry> r)
      : registry(r ? std::move(r) : std::make_shared<prometheus::Registry>()),
        requests(prometheus::BuildCounter()
                     .Name("velport_http_requests_total")
                     .Help("Requests served, by route pattern, method and status class.")
                     .Register(*registry)),
        durations(prometheus::BuildHistogram()
                      .Name("velport_http_request_duration_seconds")
                      .Help("Time from the handler's start to the end of the exchange, by route pattern.")
                      .Register(*registry)),
        bodyBytes(prometheus::BuildCounter()
                      .Name("velport_http_response_body_bytes_total")
                      .Help("Response body bytes sent, by route pattern.")
                      .Register(*registry)),
        inFlight(prometheus::BuildGauge()
                     .Name("velport_http_requests_in_flight")
                     .Help("Requests whose exchange has started and not ended.")
                     .Register(*registry)
                     .Add({})),
        open(Server("velport_http_open_connections", "Connections open now.")),
        running(Server("velport_http_running_handlers", "Handlers running on a thread now.")),
        blocked(Server("velport_http_blocked_handlers", "Handlers blocked in code of their own now.")),
        queued(Server("velport_http_queued_handlers", "Requests waiting for a handler to start, at the cap.")) {
    // RouteFor dereferences the table without a null check, so an empty one has to be in place
    // before the first request.
    routes.store(new RouteMap, std::memory_order_release);
  }
  // Only the current table is freed here; the replaced ones belong to `retired`.
  ~State() { delete routes.load(std::memory_order_relaxed); }

  prometheus::Gauge& Server(const std::string& name, const std::string& help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(*registry).Add({});
  }

  // The route's metrics. Routes come from a table that is replaced whole
  // (under mu) when one is added and never changed: readers take no lock.
  Route& RouteFor(std::string_view pattern) {
    if (pattern.empty()) pattern = kUnmatched;
    // Pairs with the release store in AddRoute: a thread that sees the new table also sees the
    // finished Route it points to.
    const RouteMap* m = routes.load(std::memory_order_acquire);
    if (auto it = m->find(pattern); it != m->end()) return *it->second;
    return AddRoute(pattern);
  }

  Route& AddRoute(std::string_view pattern) {
    std::lock_guard lk(mu);
    const RouteMap* m = routes.load(std::memory_order_relaxed);
    // Another thread may have added the same pattern between RouteFor's unlocked lookup and this
    // lock; without the second look the route would be added twice.
    if (auto it = m->find(pattern); it != m->end()) return *it->second;
    // Once the table holds 1000 entries, the next new pattern creates "other" as one more, and
    // later new patterns find that entry. "unmatched" takes up an entry like any route.
    if (m->size() >= kMaxRoutes) {
      if (auto it = m->find(kOtherRoute); it != m->end()) return *it->second;
      pattern = kOtherRoute;
    }
    Route& r = all.emplace_back();
    r.name = pattern;
    // The family owns the histogram and hands out a reference, so the stored pointer is good while
    // the registry lives, which State ensures.
    r.duration = &durations.Add({{"route", r.name}}, DurationBuckets());
    r.bytes = &bodyBytes.Add({{"route", r.name}});
    auto next = std::make_unique<RouteMap>(*m);
    next->emplace(r.name, &r);
    // Readers may still look at the old table: it is kept, not freed. The
    // tables' number is bounded by the routes'.
    retired.emplace_back(m);
    // Published last, when the copy is complete: readers may use it from this moment without the
    // lock.
    routes.store(next.release(), std::memory_order_release);
    return r;
  }

  // Finds the counter for one label set. After the first use this is a single atomic load, with no
  // labels built and no family lock taken.
  prometheus::Counter& Requests(Route& r, size_t method, size_t cls) {
    std::atomic<prometheus::Counter*>& slot = r.requests[method][cls];
    prometheus::Counter* c = slot.load(std::memory_order_acquire);
    if (c) return *c;
    // Two threads may both get here: the family gives both the same counter.
    c = &requests.Add({{"route", r.name}, {"method", std::string(kMethods[method])},
                       {"code", std::string(kClasses[cls])}});
    slot.store(c, std::memory_order_release);
    return *c;
  }

  // Closes the account of one request and takes back the in-flight increment made in ServeHTTP, so
  // it must run once per counted request.
  void Ended(Route& r, size_t method, Clock::time_point t0, int status, int64_t bytes) {
    Requests(r, method, ClassIndex(status)).Increment();
    r.duration->Observe(std::chrono::duration<double>(Clock::now() - t0).count());
    if (bytes > 0) r.bytes->Increment(static_cast<double>(bytes));
    inFlight.Decrement();
  }

  void RefreshServers() {
    http::ServerStats sum;
    {
      // The functions run with this lock held, so one of them must not call Watch, which takes the
      // same mutex.
      std::lock_guard lk(sourcesMu);
      for (const auto& f : sources) {
        const http::ServerStats s = f();
        sum.OpenConnections += s.OpenConnections;
        sum.RunningHandlers += s.RunningHandlers;
        sum.BlockedHandlers += s.BlockedHandlers;
        sum.QueuedHandlers += s.QueuedHandlers;
      }
    }
    open.Set(static_cast<double>(sum.OpenConnections));
    running.Set(static_cast<double>(sum.RunningHandlers));
    blocked.Set(static_cast<double>(sum.BlockedHandlers));
    queued.Set(static_cast<double>(sum.QueuedHandlers));
  }

  const std::shared_ptr<prometheus::Registry> registry;
  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Family<prometheus::Histogram>& durations;
  prometheus::Family<prometheus::Counter>& bodyBytes;
  prometheus::Gauge& inFlight;
  prometheus::Gauge& open;
  prometheus::Gauge& running;
  prometheus::Gauge& blocked;
  prometheus::Gauge& queued;

  std::atomic<const RouteMap*> routes{nullptr};
  std::mutex mu;  // adding a route
  // A deque, because appending leaves existing elements where they are: the tables and open
  // exchanges hold pointers to these routes.
  std::deque<Route> all;
  std::vector<std::unique_ptr<const RouteMap>> retired;

  std::mutex sourcesMu;
  std::vector<std::function<http::ServerStats()>> sources;
};

namespace {

using State = HTTPMetrics::State;

// What the end of one exchange needs; the route is found as the handler
// returns, while the request (and the router's text) is still there.
struct Exchange {
  // Held here as well because the callback can outlive the handler that registered it.
  std::shared_ptr<State> state;  // the routes live in it
  Clock::time_point t0;
  size_t method;
  Route* route = nullptr;  // null: not found (a handler that threw early)
};

class InstrumentHandler final : public http::Handler {
 public:
  InstrumentHandler(std::shared_ptr<State> s, http::HandlerPtr next) : state_(std::move(s)), next_(std::move(next)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Taken before the handler, which may rewrite the request.
    const size_t method = MethodIndex(r.Method);
    state_->inFlight.Increment();
    auto ex = std::make_shared<Exchange>(Exchange{state_, Clock::now(), method, nullptr});
    // If the writer accepts the callback, the request is counted when the exchange ends, which may
    // be after the handler has returned. Otherwise the code below counts it as the handler
    // finishes.
    if (w.OnExchangeEnd([ex](const http::ExchangeEnd& e) {
          Route& route = ex->route ? *ex->route : ex->state->RouteFor({});
          ex->state->Ended(route, ex->method, ex->t0, e.Status, e.BodyBytes);
        })) {
      // Read as the handler returns or throws: the router has set it by then.
      struct Note {
        Exchange& ex;
        http::Request& r;
        // A destructor runs on both return and throw. It must let nothing escape, since an
        // exception leaving a destructor ends the process.
        ~Note() {
          try {
            ex.route = &ex.state->RouteFor(r.Pattern);
          } catch (...) {  // out of memory for a new route: counted as unmatched
          }
        }
      } note{*ex, r};
      next_->ServeHTTP(w, r);
      return;
    }
    http::StatusRecorder sw(w);
    // Taken from the saved index, as the handler may change r.Method. A HEAD response carries no
    // body, so its bytes are reported as 0 whatever the handler wrote.
    const bool head = method == MethodIndex("HEAD");
    try {
      next_->ServeHTTP(sw, r);
    } catch (...) {
      // A throwing handler counts as status 500 with no bytes, even if it had already set another
      // status; the exception then goes on to the caller.
      state_->Ended(state_->RouteFor(r.Pattern), method, ex->t0, 500, 0);
      throw;
    }
    // A recorded status of 0 counts as 200; passed on unchanged, it would land in class "other".
    state_->Ended(state_->RouteFor(r.Pattern), method, ex->t0, (sw.Status() == 0 ? 200 : sw.Status()), head ? 0 : sw.Bytes());
  }

 private:
  std::shared_ptr<State> state_;
  http::HandlerPtr next_;
};

class MetricsHandler final : public http::Handler {
 public:
  explicit MetricsHandler(std::shared_ptr<State> s) : state_(std::move(s)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    // Must come before Collect, or the scrape would show the server gauges of the previous one.
    state_->RefreshServers();
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, state_->registry->Collect());
    w.Headers().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    (void)w.Write(out.str());
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

HTTPMetrics::HTTPMetrics(std::shared_ptr<prometheus::Registry> registry)
    : state_(std::make_shared<State>(std::move(registry))) {}

HTTPMetrics::~HTTPMetrics() = default;

http::HandlerPtr HTTPMetrics::Instrument(http::HandlerPtr next) {
  if (!next) throw std::invalid_argument("http: nil handler");
  return std::make_shared<InstrumentHandler>(state_, std::move(next));
}

http::HandlerPtr HTTPMetrics::Handler() { return std::make_shared<MetricsHandler>(state_); }

void HTTPMetrics::Watch(std::weak_ptr<http::Server> server) {
  // Holds only a weak reference, so watching does not keep the server alive. Once it is gone the
  // function stays in the list and returns a default ServerStats.
  Watch([server = std::move(server)]() -> http::ServerStats {
    if (std::shared_ptr<http::Server> s = server.lock()) return s->Stats();
    return {};
  });
}

void HTTPMetrics::Watch(std::function<http::ServerStats()> stats) {
  // An empty function is ignored; calling it would throw std::bad_function_call at each scrape.
  if (!stats) return;
  std::lock_guard lk(state_->sourcesMu);
  state_->sources.push_back(std::move(stats));
}

const std::shared_ptr<prometheus::Registry>& HTTPMetrics::Registry() const noexcept { return state_->registry; }

}  // namespace velport::metrics
