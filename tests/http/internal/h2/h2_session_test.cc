// The HTTP/2 session against nghttp2's own client, with no sockets: the
// test thread plays the connection's event loop, moving bytes both ways
// and running the work that handlers post back. Each handler runs on a
// thread of its own, as a handler handed off at its start would, so that
// a test's handler may block on the test itself.
#include "velport/http/internal/h2/session.h"

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/h2_frames.h"

namespace velport::http {
namespace {

using Clock = std::chrono::steady_clock;
using internal::H2Session;

struct ClientStream {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;
  uint32_t errorCode = 0;
  bool endStreamOnHeaders = false;

  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "<none>";
  }
};

// What handlers post, run by the test thread.
struct LoopQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
};

// A request body given to the client in pieces.
struct UploadSource {
  std::string data;
  size_t off = 0;
};

class H2Harness {
 public:
  explicit H2Harness(HandlerPtr handler, size_t maxHeaderBytes = size_t{1} << 20,
                     std::chrono::nanoseconds writeTimeout = std::chrono::nanoseconds(0))
      : queue_(std::make_shared<LoopQueue>()) {
    H2Session::Hooks hooks;
    hooks.post = [q = queue_](H2Session::Task t) {
      std::lock_guard lk(q->mu);
      q->tasks.push_back(std::move(t));
      q->cv.notify_all();
    };
    // Called on the test thread (inside Receive) only.
    hooks.run = [this](std::shared_ptr<internal::H2Call> c) { handlers_.emplace_back([c] { c->Run(); }); };
    hooks.maxHeaderBytes = maxHeaderBytes;
    hooks.writeTimeout = writeTimeout;
    hooks.replied = [this](const ServerReply& r) {
      std::lock_guard lk(repliesMu_);
      replies_.push_back(r.Status);
    };
    server_ = H2Session::Create(std::move(handler), "192.0.2.1:4000", std::move(hooks));
    EXPECT_FALSE(server_->Start());
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Harness::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Harness::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Harness::onClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Harness::onFrame);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // The client gives window back itself, so a test can withhold it.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // Large header blocks are sent as they are; the server is what is tested.
    nghttp2_option_set_max_send_header_block_length(opt, 64u << 20);
    nghttp2_session_client_new2(&client_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }

  ~H2Harness() {
    // The session's end fails the reads and writes of handlers still
    // running; what they post meanwhile goes to the queue and is dropped.
    server_.reset();
    for (auto& t : handlers_) t.join();
    nghttp2_session_del(client_);
  }

  int32_t Request(const std::string& method, const std::string& path, const std::string* body = nullptr,
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "https"}, {":authority", "example.test:8443"}, {":path", path}};
    for (auto& f : extra) fields.push_back(std::move(f));
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider prd{};
    UploadSource* src = nullptr;
    if (body) {
      uploads_.push_back(std::make_unique<UploadSource>(UploadSource{*body, 0}));
      src = uploads_.back().get();
      prd.source.ptr = src;
      prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                             nghttp2_data_source* s, void*) -> ssize_t {
        auto* u = static_cast<UploadSource*>(s->ptr);
        const size_t n = std::min(len, u->data.size() - u->off);
        std::memcpy(buf, u->data.data() + u->off, n);
        u->off += n;
        if (u->off == u->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      };
    }
    const int32_t id = nghttp2_submit_request(client_, nullptr, nva.data(), nva.size(), body ? &prd : nullptr, nullptr);
    EXPECT_GT(id, 0);
    streams_[id];
    return id;
  }

  // Moves bytes and runs posted work until `done` holds; false when it
  // does not within the bound.
  bool Pump(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
      bool progress = false;
      for (;;) {
        const uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(client_, &data);
        if (n <= 0) break;
        progress = true;
        if (server_->Receive(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n))))
          serverFailed_ = true;
      }
      std::string out;
      server_->TakeOutput(out, SIZE_MAX);
      if (!out.empty()) {
        progress = true;
        nghttp2_session_mem_recv(client_, reinterpret_cast<const uint8_t*>(out.data()), out.size());
      }
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lk(queue_->mu);
        tasks.swap(queue_->tasks);
      }
      for (auto& t : tasks) t();
      if (!tasks.empty()) progress = true;
      if (progress) continue;
      std::unique_lock lk(queue_->mu);
      if (!queue_->cv.wait_until(lk, deadline, [&] { return !queue_->tasks.empty(); })) return done();
    }
    return true;
  }

  bool Closed(int32_t id) { return streams_[id].closed; }
  bool PumpUntilClosed(std::initializer_list<int32_t> ids) {
    return Pump([&] {
      for (int32_t id : ids)
        if (!streams_[id].closed) return false;
      return true;
    });
  }

  ClientStream& Stream(int32_t id) { return streams_[id]; }
  H2Session& Server() { return *server_; }
  // The statuses the server sent by itself, as the replied hook saw them.
  std::vector<int> Replies() {
    std::lock_guard lk(repliesMu_);
    return replies_;
  }
  nghttp2_session* Client() { return client_; }
  int32_t goawayLastId = -1;
  int goaways = 0;
  bool holdWindow = false;  // read response data without opening the window
  bool serverFailed_ = false;

 private:
  static H2Harness& self(void* u) { return *static_cast<H2Harness*>(u); }
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                      size_t vl, uint8_t, void* u) {
    ClientStream& s = self(u).streams_[f->hd.stream_id];
    std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
    if (name == ":status") s.status = std::stoi(value);
    else s.headers.emplace_back(name, value);
    return 0;
  }
  static int onData(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
    self(u).streams_[id].body.append(reinterpret_cast<const char*>(d), len);
    if (!self(u).holdWindow) nghttp2_session_consume(ng, id, len);
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* u) {
    ClientStream& s = self(u).streams_[id];
    s.closed = true;
    s.errorCode = code;
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* u) {
    if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_STREAM) && self(u).streams_[f->hd.stream_id].body.empty())
      self(u).streams_[f->hd.stream_id].endStreamOnHeaders = true;
    if (f->hd.type == NGHTTP2_GOAWAY) {
      self(u).goawayLastId = f->goaway.last_stream_id;
      ++self(u).goaways;
    }
    return 0;
  }

  std::shared_ptr<LoopQueue> queue_;
  std::shared_ptr<H2Session> server_;
  std::mutex repliesMu_;
  std::vector<int> replies_;
  nghttp2_session* client_ = nullptr;
  std::map<int32_t, ClientStream> streams_;
  std::vector<std::unique_ptr<UploadSource>> uploads_;
  std::vector<std::thread> handlers_;
};

std::string readAll(Request& r) {
  std::string all;
  char buf[7000];  // odd size: reads that straddle DATA frames
  for (;;) {
    auto [n, err] = r.body->Read(buf, sizeof buf);
    if (err || n == 0) return all;
    all.append(buf, n);
  }
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

HandlerPtr testHandler() {
  return MakeHandler([](ResponseWriter& w, Request& r) {
    if (r.Path == "/hello") {
      w.Write("hello\n");
    } else if (r.Path == "/echo") {
      const std::string body = readAll(r);
      w.Headers().Set("X-Length", std::to_string(body.size()));
      w.Write(body);
    } else if (r.Path == "/big") {
      const std::string chunk = pattern(16 * 1024);
      for (int i = 0; i < 64; ++i)
        if (w.Write(chunk).err) return;
    } else if (r.Path == "/info") {
      w.Headers().Set("Content-Type", "text/plain");
      w.Headers().Set("Connection", "keep-alive");  // meaningless in HTTP/2: dropped
      w.Write(r.Method + "|" + r.Path + "|" + r.RawQuery + "|" + r.RequestURI + "|" + r.Host + "|" + r.Proto + "|" +
              std::to_string(r.ContentLength) + "|" + std::string(r.Headers.Get("x-test")) + "|" +
              std::string(r.Headers.Get("cookie")) + "|" + r.RemoteAddr);
    } else if (r.Path == "/nocontent") {
      w.WriteHeader(204);
    } else if (r.Path == "/hints") {
      w.WriteHeader(103);  // an interim status must not become the final one
      w.WriteHeader(202);
      w.Write("accepted\n");
    } else {
      NotFound(w, r);
    }
  });
}

TEST(H2Session, CompletesShortResponsesLikeHttp1) {
  H2Harness h(testHandler());
  const int32_t get = h.Request("GET", "/hello");
  const int32_t head = h.Request("HEAD", "/hello");
  const int32_t none = h.Request("GET", "/nocontent");
  const int32_t hints = h.Request("GET", "/hints");
  ASSERT_TRUE(h.PumpUntilClosed({get, head, none, hints}));

  const ClientStream& g = h.Stream(get);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "hello\n");
  EXPECT_EQ(g.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(g.Header("content-length"), "6");
  EXPECT_NE(g.Header("date"), "<none>");
  EXPECT_EQ(g.errorCode, 0u);

  // HEAD: the same header, content length included, and no body at all.
  const ClientStream& hd = h.Stream(head);
  EXPECT_EQ(hd.status, 200);
  EXPECT_EQ(hd.body, "");
  EXPECT_TRUE(hd.endStreamOnHeaders);
  EXPECT_EQ(hd.Header("content-length"), "6");
  EXPECT_EQ(hd.Header("content-type"), "text/plain; charset=utf-8");

  EXPECT_EQ(h.Stream(none).status, 204);
  EXPECT_EQ(h.Stream(none).Header("content-length"), "<none>");
  EXPECT_EQ(h.Stream(hints).status, 202);
  EXPECT_EQ(h.Stream(hints).body, "accepted\n");
  EXPECT_EQ(h.Server().ActiveStreams(), 0u);
}

TEST(H2Session, RequestFieldsReachTheHandler) {
  H2Harness h(testHandler());
  const int32_t a = h.Request("GET", "/in%66o?x=1&y=%20", nullptr,
                              {{"x-test", "v"}, {"cookie", "a=1"}, {"cookie", "b=2"}});
  const int32_t bad = h.Request("GET", "/bad%zz");
  ASSERT_TRUE(h.PumpUntilClosed({a, bad}));
  EXPECT_EQ(h.Stream(a).body,
            "GET|/info|x=1&y=%20|/in%66o?x=1&y=%20|example.test:8443|HTTP/2.0|0|v|a=1; b=2|192.0.2.1:4000");
  EXPECT_EQ(h.Stream(a).Header("content-type"), "text/plain");
  EXPECT_EQ(h.Stream(a).Header("connection"), "<none>");
  EXPECT_EQ(h.Stream(bad).status, 400);
  EXPECT_EQ(h.Replies(), std::vector<int>{400});
}

TEST(H2Session, BodiesLargerThanEveryWindowFlowBothWays) {
  H2Harness h(testHandler());
  // More than the stream window (256 KiB) and the connection window
  // (1 MiB): only window updates from the handler's reads let it through.
  const std::string upload = pattern(3 * 1024 * 1024 + 17);
  const int32_t echo = h.Request("POST", "/echo", &upload);
  // The client keeps its default 64 KiB window: the response must wait
  // for it and resume.
  const int32_t big = h.Request("GET", "/big");
  ASSERT_TRUE(h.PumpUntilClosed({echo, big}));
  EXPECT_EQ(h.Stream(echo).status, 200);
  EXPECT_EQ(h.Stream(echo).Header("x-length"), std::to_string(upload.size()));
  EXPECT_EQ(h.Stream(echo).Header("content-length"), "<none>");  // streamed
  EXPECT_TRUE(h.Stream(echo).body == upload);
  EXPECT_EQ(h.Stream(big).body.size(), 64u * 16 * 1024);
  std::string want;
  for (int i = 0; i < 64; ++i) want += pattern(16 * 1024);
  EXPECT_TRUE(h.Stream(big).body == want);
}

TEST(H2Session, AnUnreadBodyIsDroppedWithoutStallingTheConnection) {
  H2Harness h(testHandler());
  // The handler answers without reading: the client is asked to stop
  // sending (RST_STREAM NO_ERROR) and whatever already came gives its
  // connection window back.
  const std::string upload = pattern(2 * 1024 * 1024);
  const int32_t ignored = h.Request("POST", "/hello", &upload);
  ASSERT_TRUE(h.PumpUntilClosed({ignored}));
  EXPECT_EQ(h.Stream(ignored).body, "hello\n");
  EXPECT_EQ(h.Stream(ignored).errorCode, 0u);
  // More than the connection window again: it only gets through if none
  // of the window went missing with the dropped body.
  const int32_t echo = h.Request("POST", "/echo", &upload);
  ASSERT_TRUE(h.PumpUntilClosed({echo}));
  EXPECT_EQ(h.Stream(echo).Header("x-length"), std::to_string(upload.size()));
}

TEST(H2Session, StreamsOfOneConnectionRunConcurrently) {
  // The first handler waits until the second has run: with one handler at
  // a time this never finishes.
  auto secondRan = std::make_shared<std::promise<void>>();
  auto gate = secondRan->get_future().share();
  H2Harness h(MakeHandler([secondRan, gate](ResponseWriter& w, Request& r) {
    if (r.Path == "/first") {
      if (gate.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
      w.Write("first");
    } else {
      w.Write("second");
      secondRan->set_value();
    }
  }));
  const int32_t first = h.Request("GET", "/first");
  const int32_t second = h.Request("GET", "/second");
  ASSERT_TRUE(h.PumpUntilClosed({first, second}));
  EXPECT_EQ(h.Stream(first).body, "first");
  EXPECT_EQ(h.Stream(second).body, "second");
}

TEST(H2Session, ShutdownLetsOpenStreamsFinish) {
  auto release = std::make_shared<std::promise<void>>();
  auto gate = release->get_future().share();
  H2Harness h(MakeHandler([gate](ResponseWriter& w, Request&) {
    w.Write("started ");
    w.Flush();
    if (gate.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
    w.Write("finished");
  }));
  const int32_t inFlight = h.Request("GET", "/slow");
  ASSERT_TRUE(h.Pump([&] { return h.Stream(inFlight).body == "started "; }));

  h.Server().Shutdown();
  // The announcement, then after the PING round trip the final GOAWAY that
  // names the last stream taken.
  ASSERT_TRUE(h.Pump([&] { return h.goaways >= 2; }));
  EXPECT_EQ(h.goawayLastId, inFlight);
  EXPECT_FALSE(h.Server().Finished());

  release->set_value();
  ASSERT_TRUE(h.PumpUntilClosed({inFlight}));
  EXPECT_EQ(h.Stream(inFlight).body, "started finished");
  EXPECT_EQ(h.Stream(inFlight).errorCode, 0u);
  ASSERT_TRUE(h.Pump([&] { return h.Server().Finished(); }));
}

TEST(H2Session, ShutdownOfAnIdleConnectionFinishesAtOnce) {
  H2Harness h(testHandler());
  const int32_t a = h.Request("GET", "/hello");
  ASSERT_TRUE(h.PumpUntilClosed({a}));
  h.Server().Shutdown();
  ASSERT_TRUE(h.Pump([&] { return h.Server().Finished() && h.goaways == 1; }));
  EXPECT_EQ(h.goawayLastId, a);
}

TEST(H2Session, ClientResetFailsTheHandlersWrites) {
  auto failed = std::make_shared<std::promise<bool>>();
  auto result = failed->get_future();
  H2Harness h(MakeHandler([failed](ResponseWriter& w, Request&) {
    const std::string chunk(16 * 1024, 'x');
    // The client never opens its window beyond 64 KiB and then resets:
    // Write must return an error instead of blocking forever.
    for (int i = 0; i < 100; ++i) {
      if (w.Write(chunk).err) {
        failed->set_value(true);
        return;
      }
    }
    failed->set_value(false);
  }));
  h.holdWindow = true;
  const int32_t id = h.Request("GET", "/");
  ASSERT_TRUE(h.Pump([&] { return h.Stream(id).body.size() >= 16 * 1024; }));
  nghttp2_submit_rst_stream(h.Client(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  ASSERT_TRUE(h.Pump([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(result.get());
  EXPECT_EQ(h.Server().ActiveStreams(), 0u);
}

// A client that gives no flow-control credit: the handler's write fails
// at the write time limit, and the stream is reset.
TEST(H2Session, WriteWaitingForCreditEndsAtTheWriteTimeout) {
  auto failed = std::make_shared<std::promise<std::string>>();
  auto result = failed->get_future();
  H2Harness h(MakeHandler([failed](ResponseWriter& w, Request&) {
                const std::string chunk(16 * 1024, 'x');
                for (int i = 0; i < 100; ++i) {
                  if (auto [n, err] = w.Write(chunk); err) {
                    failed->set_value(err.Message());
                    return;
                  }
                }
                failed->set_value("");
              }),
              size_t{1} << 20, std::chrono::milliseconds(200));
  h.holdWindow = true;
  const int32_t id = h.Request("GET", "/");
  ASSERT_TRUE(h.Pump([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(result.get(), "i/o timeout");
  ASSERT_TRUE(h.PumpUntilClosed({id}));
  EXPECT_EQ(h.Stream(id).errorCode, static_cast<uint32_t>(NGHTTP2_CANCEL));
}

TEST(H2Session, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  H2Harness h(testHandler());
  std::string n1 = ":method", v1 = "POST", n2 = ":scheme", v2 = "https", n3 = ":authority", v3 = "x", n4 = ":path",
              v4 = "/echo", n5 = "expect", v5 = "100-continue";
  auto nv = [](std::string& n, std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv nva[] = {nv(n1, v1), nv(n2, v2), nv(n3, v3), nv(n4, v4), nv(n5, v5)};
  // The header block alone; the body follows only after "100".
  const int32_t id = nghttp2_submit_headers(h.Client(), NGHTTP2_FLAG_NONE, -1, nullptr, nva, 5, nullptr);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(h.Pump([&] { return h.Stream(id).status == 100; }));
  UploadSource body{"abc", 0};
  nghttp2_data_provider prd{};
  prd.source.ptr = &body;
  prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t, uint32_t* flags, nghttp2_data_source* src,
                         void*) -> ssize_t {
    auto* u = static_cast<UploadSource*>(src->ptr);
    std::memcpy(buf, u->data.data(), u->data.size());
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(u->data.size());
  };
  ASSERT_EQ(nghttp2_submit_data(h.Client(), NGHTTP2_FLAG_END_STREAM, id, &prd), 0);
  ASSERT_TRUE(h.PumpUntilClosed({id}));
  EXPECT_EQ(h.Stream(id).status, 200);
  EXPECT_EQ(h.Stream(id).body, "abc");
}

TEST(H2Session, AHandlerThatThrowsGets500OrResetsOnlyItsStream) {
  H2Harness h(MakeHandler([](ResponseWriter& w, Request& r) {
    if (r.Path == "/throw") throw std::runtime_error("boom");
    if (r.Path == "/throw-late") {
      w.Flush();
      throw std::runtime_error("boom");
    }
    w.Write("fine");
  }));
  const int32_t early = h.Request("GET", "/throw");
  const int32_t late = h.Request("GET", "/throw-late");
  const int32_t good = h.Request("GET", "/ok");
  ASSERT_TRUE(h.PumpUntilClosed({early, late, good}));
  EXPECT_EQ(h.Stream(early).status, 500);
  EXPECT_EQ(h.Stream(early).body, "Internal Server Error\n");
  EXPECT_EQ(h.Stream(late).errorCode, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(h.Stream(good).body, "fine");
  EXPECT_FALSE(h.Server().Finished());
}

// Decoded header memory is bounded per stream and per connection, and a
// block far over the limit ends the connection instead of being decoded.
TEST(H2Session, HeaderBudgets) {
  constexpr size_t kLimit = 16 * 1024;
  auto fields = [&](int n, size_t size = 1000) {
    std::vector<std::pair<std::string, std::string>> f;
    for (int i = 0; i < n; ++i) f.emplace_back("x-f", std::string(size, 'v'));
    return f;
  };
  {
    // Over the limit: 431, and the connection serves on.
    H2Harness h(MakeHandler([](ResponseWriter& w, Request&) { w.Write("ok"); }), kLimit);
    const int32_t over = h.Request("GET", "/", nullptr, fields(20));
    const int32_t fine = h.Request("GET", "/");
    ASSERT_TRUE(h.PumpUntilClosed({over, fine}));
    EXPECT_EQ(h.Stream(over).status, 431);
    EXPECT_EQ(h.Replies(), std::vector<int>{431});
    EXPECT_EQ(h.Stream(fine).body, "ok");
    EXPECT_FALSE(h.Server().Finished());
  }
  {
    // Far over (each field a one-byte reference to the dynamic table):
    // the connection ends with ENHANCE_YOUR_CALM.
    H2Harness h(MakeHandler([](ResponseWriter& w, Request&) { w.Write("ok"); }), kLimit);
    const int32_t bomb = h.Request("GET", "/", nullptr, fields(200));
    (void)h.Pump([&] { return h.goaways > 0 || h.serverFailed_; }, std::chrono::seconds(10));
    EXPECT_TRUE(h.serverFailed_);
    EXPECT_GT(h.goaways, 0);
    EXPECT_EQ(h.Stream(bomb).status, 0);
    EXPECT_TRUE(h.Server().Finished());
  }
  {
    // Streams whose handlers hold them keep their headers; past the
    // connection's budget (1 MiB at this limit) new streams are refused.
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    H2Harness h(MakeHandler([&](ResponseWriter& w, Request&) {
                  std::unique_lock lk(mu);
                  cv.wait_for(lk, std::chrono::seconds(30), [&] { return open; });
                  w.Write("ok");
                }),
                256 * 1024);
    std::vector<int32_t> ids;
    for (int i = 0; i < 12; ++i) ids.push_back(h.Request("GET", "/", nullptr, fields(12, 10000)));
    (void)h.Pump([&] { return h.Closed(ids.back()); }, std::chrono::seconds(10));
    int refused = 0;
    for (int32_t id : ids)
      if (h.Closed(id) && h.Stream(id).errorCode == NGHTTP2_REFUSED_STREAM) ++refused;
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 12);
    {
      std::lock_guard lk(mu);
      open = true;
      cv.notify_all();
    }
    std::vector<int32_t> served;
    for (int32_t id : ids)
      if (!h.Closed(id)) served.push_back(id);
    ASSERT_TRUE(h.Pump([&] {
      for (int32_t id : served)
        if (!h.Closed(id)) return false;
      return true;
    }));
    for (int32_t id : served) EXPECT_EQ(h.Stream(id).body, "ok");
  }
}

TEST(H2Session, GarbageInsteadOfThePrefaceEndsTheSession) {
  H2Session::Hooks hooks;
  hooks.post = [](H2Session::Task) {};
  hooks.run = [](std::shared_ptr<internal::H2Call>) {};
  auto s = H2Session::Create(testHandler(), "", std::move(hooks));
  ASSERT_FALSE(s->Start());
  EXPECT_TRUE(s->Receive("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(s->Finished());
}

// ---------------------------------------------------------------------------
// Raw frames: inputs that nghttp2's own client would never send. This
// thread is the loop; handlers start only when Start runs them, so that a
// test decides how long a stream stays open.

using testing::H2Frame;
using testing::H2Frames;

class RawH2 {
 public:
  explicit RawH2(HandlerPtr handler, size_t maxHeaderBytes = size_t{1} << 20) {
    H2Session::Hooks hooks;
    hooks.post = [this](H2Session::Task t) { posted_.push_back(std::move(t)); };
    hooks.run = [this](std::shared_ptr<internal::H2Call> c) { handlers_.push_back([c] { c->Run(); }); };
    hooks.maxHeaderBytes = maxHeaderBytes;
    server_ = H2Session::Create(std::move(handler), "192.0.2.1:4000", std::move(hooks));
    EXPECT_FALSE(server_->Start());
    nghttp2_hd_inflate_new(&inflater_);
    EXPECT_TRUE(Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  }
  ~RawH2() {
    server_.reset();
    // What was handed out refers to the session weakly: it does nothing now.
    handlers_.clear();
    posted_.clear();
    nghttp2_hd_inflate_del(inflater_);
  }

  // Feeds client bytes, then runs the work handed back and takes the
  // output; false once the session called the connection beyond repair.
  bool Send(const std::string& bytes) {
    if (server_->Receive(bytes)) failed_ = true;
    Settle();
    return !failed_;
  }
  bool Send(H2Frames& frames) { return Send(frames.Take()); }
  // Runs the handlers of the streams received so far.
  void StartHandlers() {
    while (!handlers_.empty()) {
      {
        // Gone before the streams close, as a loop's task is.
        auto t = std::move(handlers_.front());
        handlers_.pop_front();
        t();
      }
      Settle();
    }
  }

  // The last GOAWAY's error code, or -1 for none.
  int64_t GoawayCode() const {
    int64_t code = -1;
    for (const H2Frame& f : frames_)
      if (f.type == H2Frames::kGoaway) code = f.Code();
    return code;
  }
  // The RST_STREAM error code sent for `stream`, or -1 for none.
  int64_t ResetCode(uint32_t stream) const {
    for (const H2Frame& f : frames_)
      if (f.type == H2Frames::kRst && f.stream == stream) return f.Code();
    return -1;
  }
  int Status(uint32_t stream) const {
    auto it = status_.find(stream);
    return it == status_.end() ? 0 : it->second;
  }
  bool Failed() const { return failed_; }
  H2Session& Server() { return *server_; }

 private:
  void Settle() {
    for (int round = 0; round < 1000; ++round) {
      while (!posted_.empty()) {
        auto t = std::move(posted_.front());
        posted_.pop_front();
        t();
      }
      std::string out;
      server_->TakeOutput(out, SIZE_MAX);
      if (out.empty() && posted_.empty()) return;
      pending_ += out;
      for (H2Frame& f : testing::SplitFrames(pending_)) {
        if (f.type == H2Frames::kHeaders) Decode(f);
        frames_.push_back(std::move(f));
      }
    }
    ADD_FAILURE() << "the session does not settle";
  }
  void Decode(const H2Frame& f) {
    // The server sends no padding or priority: the payload is the block.
    auto* in = reinterpret_cast<const uint8_t*>(f.payload.data());
    size_t left = f.payload.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) return;
      in += n;
      left -= static_cast<size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        if (name == ":status") status_[f.stream] = std::stoi(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return;
      }
      if (n == 0 && left == 0) return;
    }
  }

  std::shared_ptr<H2Session> server_;
  std::deque<H2Session::Task> posted_;
  std::deque<H2Session::Task> handlers_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string pending_;
  std::vector<H2Frame> frames_;
  std::map<uint32_t, int> status_;
  bool failed_ = false;
};

HandlerPtr Hello() {
  return MakeHandler([](ResponseWriter& w, Request& r) { (void)w.Write("hello " + r.Host); });
}

// A stream's id must be above every id the client used before: one it
// skipped can't be opened later (PROTOCOL_ERROR). An id it did use keeps
// nghttp2's rules for closed streams: STREAM_CLOSED while nghttp2 still
// knows the stream, and frames after the server's own reset are ignored.
TEST(H2SessionRaw, StreamIdsBelowOnesUsedEndTheConnection) {
  struct Case {
    const char* name;
    std::function<void(H2Frames&)> before;  // after SETTINGS
    uint32_t again;                         // then a request on this id
    int64_t goaway;                         // -1: the connection goes on
  } cases[] = {
      {"an id skipped", [](H2Frames& f) { f.Request(5, "GET", "/", true); }, 3, NGHTTP2_PROTOCOL_ERROR},
      {"the first id skipped", [](H2Frames& f) { f.Request(3, "GET", "/", true); }, 1, NGHTTP2_PROTOCOL_ERROR},
      {"skipped, then more streams",
       [](H2Frames& f) { f.Request(1, "GET", "/", true).Request(7, "GET", "/", true).Request(9, "GET", "/", true); },
       5, NGHTTP2_PROTOCOL_ERROR},
      {"an id named only by PRIORITY",
       [](H2Frames& f) {
         std::string prio;
         H2Frames::Be(prio, 0, 4);
         prio.push_back(16);
         f.Frame(H2Frames::kPriority, 0, 3, prio).Request(5, "GET", "/", true);
       },
       3, NGHTTP2_PROTOCOL_ERROR},
      {"an id finished", [](H2Frames& f) { f.Request(1, "GET", "/", true).Request(3, "GET", "/", true); }, 1,
       NGHTTP2_STREAM_CLOSED},
      {"an id the client reset",
       [](H2Frames& f) { f.Request(1, "POST", "/", false).Rst(1, NGHTTP2_CANCEL).Request(3, "GET", "/", true); }, 1,
       NGHTTP2_STREAM_CLOSED},
      {"no id skipped", [](H2Frames& f) { f.Request(1, "GET", "/", true); }, 3, -1},
  };
  for (const Case& c : cases) {
    RawH2 h(Hello());
    H2Frames f;
    f.Settings().SettingsAck();
    c.before(f);
    ASSERT_TRUE(h.Send(f)) << c.name;
    h.StartHandlers();
    f.Request(c.again, "GET", "/again", true);
    (void)h.Send(f);
    h.StartHandlers();
    EXPECT_EQ(h.GoawayCode(), c.goaway) << c.name;
    if (c.goaway >= 0) {
      EXPECT_TRUE(h.Server().Finished()) << c.name;
      continue;
    }
    EXPECT_EQ(h.Status(c.again), 200) << c.name;
    f.Request(11, "GET", "/", true);
    ASSERT_TRUE(h.Send(f)) << c.name;
    h.StartHandlers();
    EXPECT_EQ(h.Status(11), 200) << c.name << ": serves on";
  }
}

// Trailers on a stream the server reset (it answered without reading the
// body) may have been on their way: ignored, the connection goes on.
TEST(H2SessionRaw, TrailersAfterTheServersResetAreIgnored) {
  RawH2 h(Hello());
  H2Frames f;
  f.Settings().SettingsAck().Request(1, "POST", "/", false).Data(1, "part", false);
  ASSERT_TRUE(h.Send(f));
  h.StartHandlers();
  ASSERT_EQ(h.Status(1), 200);
  ASSERT_EQ(h.ResetCode(1), NGHTTP2_NO_ERROR);
  f.Data(1, "more", false).Headers(1, {{"x-trailer", "t"}}, true).Request(3, "GET", "/", true);
  ASSERT_TRUE(h.Send(f));
  h.StartHandlers();
  EXPECT_EQ(h.GoawayCode(), -1);
  EXPECT_EQ(h.Status(3), 200);
}

// A SETTINGS change of the initial window that takes an open stream's
// send window past 2^31-1 is a connection error, whichever entry does it.
TEST(H2SessionRaw, InitialWindowPastTheMaximumIsAConnectionError) {
  constexpr uint32_t kMax = 0x7fffffff;
  struct Case {
    const char* name;
    uint32_t increment;  // WINDOW_UPDATE on the open stream, from 65535
    std::vector<std::pair<uint16_t, uint32_t>> settings;
    bool error;
  } cases[] = {
      {"one over", kMax - 65535, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65536}}, true},
      {"at the maximum", kMax - 65535, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535}}, false},
      {"down, then over",
       kMax - 65535,
       {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65536}},
       true},
      {"the largest initial window", 1, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kMax}}, true},
      {"the largest initial window, room left", 0, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kMax}}, false},
      {"smaller", kMax - 65535, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1000}}, false},
  };
  for (const Case& c : cases) {
    RawH2 h(Hello());
    H2Frames f;
    // The stream stays open: its handler has not started.
    f.Settings().SettingsAck().Request(1, "GET", "/", true);
    if (c.increment) f.WindowUpdate(1, c.increment);
    f.Settings(c.settings);
    const bool lives = h.Send(f);
    EXPECT_EQ(lives, !c.error) << c.name;
    EXPECT_EQ(h.GoawayCode(), c.error ? NGHTTP2_FLOW_CONTROL_ERROR : -1) << c.name;
    EXPECT_EQ(h.ResetCode(1), -1) << c.name;
    if (!c.error) {
      h.StartHandlers();
      EXPECT_EQ(h.Status(1), 200) << c.name;
    }
  }
}

// :authority is the request's Host; with userinfo, or a host field that
// names another, the request is malformed: the stream is reset with
// PROTOCOL_ERROR and no handler sees it.
TEST(H2SessionRaw, AuthorityWithUserinfoOrAnotherHostIsMalformed) {
  struct Case {
    const char* name;
    std::string authority;  // empty: none sent
    H2Frames::Fields extra;
    std::string host;  // what the handler sees; empty: malformed
  } cases[] = {
      {"userinfo", "u:p@evil.test", {}, ""},
      {"user only", "u@evil.test", {}, ""},
      {"an empty userinfo", "@evil.test", {}, ""},
      {"host differs", "example.test", {{"host", "evil.test"}}, ""},
      {"a second host differs", "example.test", {{"host", "example.test"}, {"host", "evil.test"}}, ""},
      {"host without authority, userinfo", "", {{"host", "u@evil.test"}}, ""},
      {"two hosts without authority", "", {{"host", "a.test"}, {"host", "b.test"}}, ""},
      {"plain", "example.test:8443", {}, "example.test:8443"},
      {"host the same", "example.test", {{"host", "example.test"}}, "example.test"},
      {"host the same but for case", "Example.Test", {{"host", "example.test"}}, "Example.Test"},
      {"host alone", "", {{"host", "example.test"}}, "example.test"},
  };
  for (const Case& c : cases) {
    int calls = 0;
    RawH2 h(MakeHandler([&](ResponseWriter& w, Request& r) {
      ++calls;
      (void)w.Write(r.Host);
    }));
    H2Frames f;
    f.Settings().SettingsAck();
    H2Frames::Fields fields = {{":method", "GET"}, {":scheme", "https"}};
    if (!c.authority.empty()) fields.emplace_back(":authority", c.authority);
    fields.emplace_back(":path", "/");
    for (const auto& e : c.extra) fields.push_back(e);
    f.Headers(1, fields, true).Request(3, "GET", "/next", true);
    ASSERT_TRUE(h.Send(f)) << c.name;
    h.StartHandlers();
    if (c.host.empty()) {
      EXPECT_EQ(h.ResetCode(1), NGHTTP2_PROTOCOL_ERROR) << c.name;
      EXPECT_EQ(h.Status(1), 0) << c.name;
      EXPECT_EQ(calls, 1) << c.name << ": only the next request is served";
    } else {
      EXPECT_EQ(h.Status(1), 200) << c.name;
      EXPECT_EQ(h.ResetCode(1), -1) << c.name;
      EXPECT_EQ(calls, 2) << c.name;
    }
    EXPECT_EQ(h.Status(3), 200) << c.name << ": the connection serves on";
  }
}

// A finished stream's request header lends its storage to a later
// stream's: each request still sees only its own fields.
TEST(H2SessionRaw, EachRequestSeesOnlyItsOwnFields) {
  std::vector<std::string> seen;
  RawH2 h(MakeHandler([&](ResponseWriter& w, Request& r) {
    std::string all;
    for (const auto& [name, value] : r.Headers.Fields()) all += name + "=" + value + ";";
    seen.push_back(all);
    (void)w.Write("ok");
  }));
  H2Frames f;
  f.Settings().SettingsAck();
  const H2Frames::Fields base = {{":method", "GET"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/"}};
  const std::vector<H2Frames::Fields> extras = {
      {{"x-long", std::string(100, 'v')}, {"cookie", "a=1"}, {"x-one", "1"}},
      {{"x-two", "2"}},
      {},
      {{"x-long", "short"}},
  };
  uint32_t id = 1;
  for (const auto& extra : extras) {
    H2Frames::Fields fields = base;
    fields.insert(fields.end(), extra.begin(), extra.end());
    f.Headers(id, fields, true);
    ASSERT_TRUE(h.Send(f));
    h.StartHandlers();
    EXPECT_EQ(h.Status(id), 200);
    id += 2;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"x-long=" + std::string(100, 'v') + ";x-one=1;cookie=a=1;", "x-two=2;", "",
                                            "x-long=short;"}));
}

// The connection's budget counts the memory a request's header holds, not
// its decoded size: a block of many tiny fields (a one-byte reference to
// the table each) costs the fields' array, at 64 bytes a field, twice its
// decoded 34. Blocks near the limit fill the budget after one stream, the
// rest are refused, and once the streams are done it is there again.
TEST(H2SessionRaw, TheHeaderBudgetCountsTheMemoryHeld) {
  constexpr int kFields = 30000;  // 1,020,000 bytes decoded: under the 1 MiB limit
  RawH2 h(Hello());
  H2Frames f;
  // The client takes no response data: answered streams stay open.
  f.Settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}).SettingsAck();
  H2Frames::Fields tiny(kFields, {"a", "b"});
  for (uint32_t id = 1; id <= 11; id += 2) f.Request(id, "GET", "/", true, tiny);
  ASSERT_TRUE(h.Send(f));
  h.StartHandlers();
  int open = 0;
  for (uint32_t id = 1; id <= 11; id += 2) {
    const int64_t reset = h.ResetCode(id);
    EXPECT_TRUE(reset == -1 || reset == NGHTTP2_REFUSED_STREAM) << id;
    if (reset == -1) ++open;
  }
  EXPECT_GE(open, 1);
  EXPECT_LE(open, 2);
  const size_t held = h.Server().HeldHeaderBytes();
  EXPECT_GE(held, open * kFields * sizeof(Header::Field));
  EXPECT_LE(held, size_t{4} << 20);
  EXPECT_GE(h.Server().PeakHeaderBytes(), held);

  // The client opens the window: the responses complete, the streams close
  // and give the budget back; new blocks of the same size are taken again.
  f.WindowUpdate(0, 1 << 20);
  for (uint32_t id = 1; id <= 11; id += 2) f.WindowUpdate(id, 1 << 16);
  ASSERT_TRUE(h.Send(f));
  EXPECT_EQ(h.Server().ActiveStreams(), 0u);
  EXPECT_EQ(h.Server().HeldHeaderBytes(), 0u);
  f.Request(13, "GET", "/", true, tiny);
  ASSERT_TRUE(h.Send(f));
  h.StartHandlers();
  EXPECT_EQ(h.ResetCode(13), -1);
  EXPECT_EQ(h.Status(13), 200);
}

}  // namespace
}  // namespace velport::http
