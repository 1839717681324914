// Compress against real clients: the encoding each Accept-Encoding gets,
// the responses it must leave alone, bodies that decode (with the codings'
// own libraries, curl and the command-line tools) to what the handler
// wrote, flushed events that arrive while the handler runs, over HTTP/1.x
// and HTTP/2; and, against a recording writer, that SendFile is passed on
// whole when the body stays identity.
#include "velport/http/compress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/decode.h"
#include "support/h2_client.h"
#include "support/http_client.h"
#include "support/https_test_server.h"
#include "support/shell.h"
#include "support/test_server.h"
#include "support/tls_certs.h"
#include "velport/http/file_server.h"
#include "velport/http/handler.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Decode;
using testing::Fetch;
using testing::Response;
using testing::Shell;
using testing::TestServer;

constexpr const char* kCodings[] = {"gzip", "br", "zstd"};

// Text that compresses as real JSON does: repeated keys, varying values.
std::string Json(size_t n) {
  std::string s = "[";
  for (unsigned i = 0; s.size() < n; ++i)
    s += R"({"id":)" + std::to_string(i * 7919 % 100003) + R"(,"name":"item )" + std::to_string(i * 31 % 977) +
         R"(","tags":["a","b)" + std::to_string(i % 13) + R"("]},)";
  s.resize(n);
  return s;
}

// Answers by path; each writes its body in pieces of uneven sizes, so that
// the held-back bytes and the compressor's input cross in every way.
HandlerPtr Routes() {
  return MakeHandler([](ResponseWriter& w, Request& r) {
    Header& h = w.Headers();
    const std::string& p = r.Path;
    auto writeInPieces = [&](const std::string& body) {
      size_t off = 0, piece = 1;
      while (off < body.size()) {
        const size_t n = std::min(piece, body.size() - off);
        (void)w.Write(std::string_view(body).substr(off, n));
        off += n;
        piece = piece * 3 + 1;
      }
    };
    if (p == "/json") {
      h.Set("Content-Type", "application/json");
      writeInPieces(Json(200 * 1024));
    } else if (p == "/declared") {
      h.Set("Content-Type", "text/plain");
      h.Set("Content-Length", "3000");
      h.Set("ETag", "\"v1\"");
      h.Set("Accept-Ranges", "bytes");
      (void)w.Write(Json(3000));
    } else if (p == "/whole") {
      // Declared, and written in one go: the compressed stream ends in
      // that write.
      h.Set("Content-Type", "application/json");
      h.Set("Content-Length", std::to_string(200 * 1024));
      (void)w.Write(Json(200 * 1024));
    } else if (p == "/sniffed") {
      writeInPieces("<!DOCTYPE html><html><body>" + Json(5000) + "</body></html>");
    } else if (p == "/small") {
      h.Set("Content-Type", "text/plain");
      (void)w.Write(Json(100));
    } else if (p == "/declared-small") {
      h.Set("Content-Type", "text/plain");
      h.Set("Content-Length", "500");
      (void)w.Write(Json(500));
    } else if (p == "/png") {
      h.Set("Content-Type", "image/png");
      (void)w.Write(Json(4096));
    } else if (p == "/binary") {
      (void)w.Write(std::string(4096, '\0'));
    } else if (p == "/encoded") {
      h.Set("Content-Type", "text/plain");
      h.Set("Content-Encoding", "gzip");
      (void)w.Write(Json(4096));
    } else if (p == "/no-transform") {
      h.Set("Content-Type", "text/plain");
      h.Set("Cache-Control", "public, no-transform");
      (void)w.Write(Json(4096));
    } else if (p == "/204") {
      w.WriteHeader(204);
    } else if (p == "/304") {
      h.Set("ETag", "\"v1\"");
      w.WriteHeader(304);
    } else if (p == "/206") {
      h.Set("Content-Type", "text/plain");
      h.Set("Content-Range", "bytes 0-4095/10000");
      w.WriteHeader(206);
      (void)w.Write(Json(4096));
    } else if (p == "/interim") {
      h.Set("Link", "</a.css>; rel=preload");
      w.WriteHeader(103);
      h.Set("Content-Type", "text/plain");
      (void)w.Write(Json(4096));
    } else if (p == "/short") {
      // Less than declared: a file that shrank while it was sent, say.
      h.Set("Content-Type", "text/plain");
      h.Set("Content-Length", std::to_string(r.RawQuery == "big" ? 300000 : 5000));
      (void)w.Write(Json(r.RawQuery == "big" ? 200000 : 3000));
    } else if (p == "/404") {
      h.Set("Content-Type", "text/html");
      w.WriteHeader(404);
      (void)w.Write(Json(4096));
    }
  });
}

std::string Body(const std::string& path) {
  if (path == "/json" || path == "/whole") return Json(200 * 1024);
  if (path == "/declared") return Json(3000);
  if (path == "/sniffed") return "<!DOCTYPE html><html><body>" + Json(5000) + "</body></html>";
  return Json(4096);
}

std::optional<Response> Get(const TestServer& s, const std::string& target, const std::string& accept,
                            const std::string& method = "GET") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  if (!accept.empty()) req += "Accept-Encoding: " + accept + "\r\n";
  return Fetch(s.port(), req + "\r\n", method == "HEAD");
}

TEST(Compress, ChoosesTheEncodingFromAcceptEncoding) {
  TestServer s(Compress(Routes()));
  struct Case {
    const char* accept;  // nullptr: no Accept-Encoding at all
    const char* want;    // "" for identity
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"gzip", "gzip"},
      {"x-gzip", "gzip"},
      {"GZip", "gzip"},
      {"br", "br"},
      {"zstd", "zstd"},
      {"gzip, deflate, br, zstd", "zstd"},  // equal q: the server's order
      {"gzip, deflate, br", "br"},
      {"deflate", ""},
      {"identity", ""},
      {"gzip;q=1, br;q=0.5", "gzip"},
      {"br;q=1.0, zstd;q=0.999", "br"},
      {"gzip ; q=0.2 , br ; Q=0.3", "br"},
      {"zstd;q=0, br;q=0, gzip;q=0.001", "gzip"},
      {"gzip;q=0", ""},
      {"*", "zstd"},
      {"br;q=0, *", "zstd"},
      {"zstd;q=0, *;q=0.5", "br"},
      {"gzip;q=0.5, *;q=0.9", "zstd"},  // "*" is every coding not named
      {"*;q=0", ""},
      {"*;q=0, gzip", "gzip"},
      {"identity;q=0", ""},  // identity is never refused: no 406
      {"br;q=2, gzip", "gzip"},          // not a qvalue: the element is ignored
      {"br;q=0.1234, gzip;q=0.1", "gzip"},
      {"br;level=5, gzip;q=0.5", "br"},  // other parameters mean nothing
      {" , ,gzip,,", "gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept ? c.accept : "(none)");
    std::string req = "GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (c.accept) req += std::string("Accept-Encoding: ") + c.accept + "\r\n";
    auto res = Fetch(s.port(), req + "\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->Header("Content-Encoding").value_or(""), c.want);
    EXPECT_EQ(res->Header("Vary").value_or(""), "Accept-Encoding");
    if (*c.want == '\0') {
      EXPECT_EQ(res->body, Json(200 * 1024));
    } else {
      EXPECT_EQ(Decode(c.want, res->body), Json(200 * 1024));
    }
  }

  // The server's own order and choice of codings.
  CompressOptions o;
  o.Encodings = {ContentEncoding::Gzip, ContentEncoding::Brotli};
  TestServer s2(Compress(Routes(), o));
  const std::pair<const char*, const char*> own[] = {{"zstd, br, gzip", "gzip"}, {"zstd", ""}, {"br", "br"}};
  for (const auto& [accept, want] : own) {
    auto res = Get(s2, "/json", accept);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Header("Content-Encoding").value_or(""), want) << accept;
  }
}

TEST(Compress, BodiesDecodeToWhatTheHandlerWrote) {
  TestServer s(Compress(Routes()));
  for (const char* coding : kCodings) {
    SCOPED_TRACE(coding);
    for (const char* path : {"/json", "/declared", "/whole", "/sniffed", "/404", "/interim"}) {
      SCOPED_TRACE(path);
      Conn c = Conn::Tcp("127.0.0.1", s.port());
      ASSERT_TRUE(c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAccept-Encoding: " +
                         coding + "\r\n\r\n"));
      auto res = c.Read();
      ASSERT_TRUE(res);
      if (std::string(path) == "/interim") {
        // The interim response goes out as it was, before the final one.
        EXPECT_EQ(res->status, 103);
        EXPECT_EQ(res->Header("Link").value_or(""), "</a.css>; rel=preload");
        EXPECT_FALSE(res->Header("Content-Encoding"));
        res = c.Read();
        ASSERT_TRUE(res);
      }
      EXPECT_EQ(res->status, std::string(path) == "/404" ? 404 : 200);
      EXPECT_EQ(res->Header("Content-Encoding").value_or(""), coding);
      EXPECT_EQ(res->Header("Vary").value_or(""), "Accept-Encoding");
      EXPECT_FALSE(res->Header("Accept-Ranges"));
      const std::optional<std::string> decoded = Decode(coding, res->body);
      ASSERT_TRUE(decoded) << "not one complete " << coding << " stream";
      EXPECT_EQ(*decoded, Body(path));
      EXPECT_LT(res->body.size(), decoded->size() / 2);
      if (std::string(path) == "/declared" || std::string(path) == "/whole") {
        // The handler's length was of the identity body; the compressed
        // one is known whole before any of it goes out.
        EXPECT_EQ(res->Header("Content-Length").value_or(""), std::to_string(res->body.size()));
        EXPECT_FALSE(res->Header("Transfer-Encoding"));
      }
      if (std::string(path) == "/declared") {
        EXPECT_EQ(res->Header("ETag").value_or(""), "W/\"v1\"");
      }
      if (std::string(path) == "/sniffed") {
        EXPECT_EQ(res->Header("Content-Type").value_or(""), "text/html; charset=utf-8");
      }
    }
    // HTTP/1.0: the body ends with the connection.
    auto res = Fetch(s.port(), std::string("GET /json HTTP/1.0\r\nAccept-Encoding: ") + coding + "\r\n\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(Decode(coding, res->body), Json(200 * 1024));
  }
}

TEST(Compress, LeavesAloneWhatMustNotBeCompressed) {
  TestServer s(Compress(Routes()));
  struct Case {
    const char* path;
    int status;
    bool vary;  // the body's type compresses: the answer depends on Accept-Encoding
  } cases[] = {
      {"/small", 200, true},           // complete and under MinSize
      {"/declared-small", 200, true},  // declared under MinSize
      {"/png", 200, false},
      {"/binary", 200, false},  // sniffed as application/octet-stream
      {"/encoded", 200, false},
      {"/no-transform", 200, false},
      {"/204", 204, false},
      {"/304", 304, false},
      {"/206", 206, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto plain = Get(s, c.path, "");
    auto res = Get(s, c.path, "gzip, br, zstd");
    ASSERT_TRUE(res && plain);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->Header("Content-Encoding").value_or(""), std::string(c.path) == "/encoded" ? "gzip" : "");
    EXPECT_EQ(res->Header("Vary").has_value(), c.vary);
    EXPECT_EQ(res->body, plain->body);
    EXPECT_EQ(res->Header("Content-Length"), plain->Header("Content-Length"));
    EXPECT_EQ(res->Header("Content-Type"), plain->Header("Content-Type"));
  }
  auto r304 = Get(s, "/304", "gzip");
  ASSERT_TRUE(r304);
  EXPECT_EQ(r304->Header("ETag").value_or(""), "\"v1\"");  // untouched: nothing was compressed
}

TEST(Compress, HeadGetsTheHeadThatGetWouldGet) {
  TestServer s(Compress(Routes()));
  for (const char* path : {"/json", "/declared", "/small", "/png"}) {
    SCOPED_TRACE(path);
    auto get = Get(s, path, "br");
    auto head = Get(s, path, "br", "HEAD");
    ASSERT_TRUE(get && head);
    EXPECT_EQ(head->status, get->status);
    for (const char* name : {"Content-Encoding", "Vary", "Content-Type", "ETag", "Accept-Ranges"})
      EXPECT_EQ(head->Header(name), get->Header(name)) << name;
    EXPECT_TRUE(head->body.empty());
    // A HEAD body is not compressed, so no compressed length is claimed.
    if (get->Header("Content-Encoding")) {
      EXPECT_FALSE(head->Header("Content-Length"));
    }
  }
}

// The server cuts a body shorter than its Content-Length; compressed, the
// length is gone, so the wrapper must not end the stream as if whole: the
// server's 500 when nothing went out yet, else the response cut short.
TEST(Compress, ABodyShorterThanDeclaredIsNeverEndedAsWhole) {
  TestServer s(Compress(Routes()));
  for (const char* coding : kCodings) {
    SCOPED_TRACE(coding);
    auto res = Get(s, "/short", coding);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    Conn c = Conn::Tcp("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send(std::string("GET /short?big HTTP/1.1\r\nHost: x\r\nAccept-Encoding: ") + coding + "\r\n\r\n"));
    // Cut short, or (when the compressor still held all its output) 500.
    if (auto cut = c.Read()) {
      EXPECT_EQ(cut->status, 500) << "a cut body came as a complete response";
    }
  }
}

// Compressors are kept per thread and restarted for the next response:
// one dropped mid-stream (the handler threw, the client went away) must
// leave nothing of that stream in the next one. One loop thread, so the
// responses share its compressors.
TEST(Compress, AResponseCutOffLeavesNothingToTheNext) {
  const HandlerPtr routes = Routes();
  TestServer s(Compress(MakeHandler([&](ResponseWriter& w, Request& r) {
                 if (r.Path == "/throws") {
                   w.Headers().Set("Content-Type", "text/plain");
                   (void)w.Write(Json(100 * 1024));
                   throw std::runtime_error("handler failed mid-body");
                 }
                 if (r.Path == "/endless") {
                   // Until the client is gone (bounded: some 64 MiB).
                   w.Headers().Set("Content-Type", "text/plain");
                   const std::string chunk = Json(64 * 1024);
                   for (int i = 0; i < 1024; ++i)
                     if (w.Write(chunk).err) return;
                   return;
                 }
                 routes->ServeHTTP(w, r);
               })),
               1);
  for (const char* coding : kCodings) {
    SCOPED_TRACE(coding);
    const std::string accept = std::string("Accept-Encoding: ") + coding + "\r\n";
    for (int round = 0; round < 2; ++round) {
      {
        Conn c = Conn::Tcp("127.0.0.1", s.port());
        ASSERT_TRUE(c.Send("GET /throws HTTP/1.1\r\nHost: x\r\n" + accept + "\r\n"));
        if (auto cut = c.Read()) {
          EXPECT_EQ(cut->status, 500) << "a cut body came as a complete response";
        }
      }
      {
        Conn c = Conn::Tcp("127.0.0.1", s.port());
        ASSERT_TRUE(c.Send("GET /endless HTTP/1.1\r\nHost: x\r\n" + accept + "\r\n"));
        ASSERT_TRUE(c.AwaitBytes("\r\n\r\n"));
      }  // gone after the head and some of the body
      for (const char* path : {"/json", "/declared"}) {
        auto res = Get(s, path, coding);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->Header("Content-Encoding").value_or(""), coding);
        EXPECT_EQ(Decode(coding, res->body), Body(path)) << path;
      }
    }
  }
}

// Events written and flushed one at a time, each only once the client
// has decoded the one before: a compressor that held back its output
// would leave the client waiting.
class Events {
 public:
  static constexpr int kCount = 3;
  static std::string Event(int i) { return "data: event " + std::to_string(i) + "\n\n"; }

  HandlerPtr Handler() {
    return MakeHandler([this](ResponseWriter& w, Request&) {
      w.Headers().Set("Content-Type", "text/event-stream");
      for (int i = 0; i < kCount; ++i) {
        (void)w.Write(Event(i));
        w.Flush();
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, 30s, [&] { return seen_ > i; })) return;  // bounded
      }
    });
  }
  void Seen(int i) {
    std::lock_guard lk(mu_);
    seen_ = i + 1;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int seen_ = 0;
};

// Reads what arrives on `fd` until `done` holds or 10 s pass.
bool ReadUntil(int fd, std::string& got, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return done();
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(Compress, FlushSendsEachEventBeforeTheHandlerReturnsOverHttp1) {
  for (const char* coding : kCodings) {
    SCOPED_TRACE(coding);
    Events events;
    TestServer s(Compress(events.Handler()));
    Conn c = Conn::Tcp("127.0.0.1", s.port());
    // HTTP/1.0: the body is the stream's bytes as they are, no chunks.
    ASSERT_TRUE(c.Send(std::string("GET /events HTTP/1.0\r\nAccept-Encoding: ") + coding + "\r\n\r\n"));
    std::string raw, decoded;
    size_t fed = 0;
    testing::StreamDecoder d(coding);
    for (int i = 0; i < Events::kCount; ++i) {
      const std::string want = Events::Event(i);
      ASSERT_TRUE(ReadUntil(c.fd(), raw, [&] {
        const size_t body = raw.find("\r\n\r\n");
        if (body == std::string::npos) return false;
        if (fed < body + 4) fed = body + 4;
        EXPECT_TRUE(d.Feed(std::string_view(raw).substr(fed), decoded));
        fed = raw.size();
        return decoded.find(want) != std::string::npos;
      })) << "event " << i << " did not arrive decodable; decoded so far: " << decoded;
      if (i == 0) {
        EXPECT_NE(raw.find(std::string("\r\nContent-Encoding: ") + coding + "\r\n"), std::string::npos) << raw;
      }
      events.Seen(i);
    }
    // The end of the stream comes when the handler returns.
    ASSERT_TRUE(ReadUntil(c.fd(), raw, [&] {
      EXPECT_TRUE(d.Feed(std::string_view(raw).substr(fed), decoded));
      fed = raw.size();
      return d.Ended();
    }));
    EXPECT_EQ(decoded, Events::Event(0) + Events::Event(1) + Events::Event(2));
  }
}

// A body declared and written whole is compressed to its end at once; a
// Flush must still send that output, not keep it for the handler's return.
TEST(Compress, FlushSendsABodyThatEndedInItsWrite) {
  for (const char* coding : kCodings) {
    SCOPED_TRACE(coding);
    std::mutex mu;
    std::condition_variable cv;
    bool decoded = false;
    TestServer s(Compress(MakeHandler([&](ResponseWriter& w, Request&) {
      w.Headers().Set("Content-Type", "text/plain");
      w.Headers().Set("Content-Length", "3000");
      (void)w.Write(Json(3000));
      w.Flush();
      std::unique_lock lk(mu);
      cv.wait_for(lk, 10s, [&] { return decoded; });  // bounded
    })));
    Conn c = Conn::Tcp("127.0.0.1", s.port());
    ASSERT_TRUE(c.Send(std::string("GET / HTTP/1.0\r\nAccept-Encoding: ") + coding + "\r\n\r\n"));
    std::string raw, out;
    size_t fed = 0;
    testing::StreamDecoder d(coding);
    const bool ended = ReadUntil(c.fd(), raw, [&] {
      const size_t body = raw.find("\r\n\r\n");
      if (body == std::string::npos) return false;
      if (fed < body + 4) fed = body + 4;
      EXPECT_TRUE(d.Feed(std::string_view(raw).substr(fed), out));
      fed = raw.size();
      return d.Ended();
    });
    {
      std::lock_guard lk(mu);
      decoded = true;
    }
    cv.notify_all();
    EXPECT_TRUE(ended) << "the flushed body did not arrive before the handler returned";
    EXPECT_EQ(out, Json(3000));
  }
}

std::string H2Header(const testing::H2Client::Stream& st, const std::string& name) {
  for (const auto& [n, v] : st.headers)
    if (n == name) return v;
  return {};
}

TEST(Compress, FlushSendsEachEventBeforeTheHandlerReturnsOverHttp2) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  for (const char* coding : kCodings) {
    SCOPED_TRACE(coding);
    Events events;
    testing::HttpsTestServer s(Compress(events.Handler()), ServerOptions{}, certs);
    testing::H2Client c(s.port());
    ASSERT_TRUE(c.ok());
    const int32_t id = c.Submit({{":method", "GET"},
                                 {":scheme", "https"},
                                 {":authority", "127.0.0.1"},
                                 {":path", "/events"},
                                 {"accept-encoding", coding}},
                                /*upload=*/false);
    std::string decoded;
    size_t fed = 0;
    testing::StreamDecoder d(coding);
    auto feed = [&] {
      const std::string& body = c.At(id).body;
      EXPECT_TRUE(d.Feed(std::string_view(body).substr(fed), decoded));
      fed = body.size();
    };
    for (int i = 0; i < Events::kCount; ++i) {
      const std::string want = Events::Event(i);
      ASSERT_TRUE(c.Pump(
          [&] {
            feed();
            return decoded.find(want) != std::string::npos;
          },
          std::chrono::steady_clock::now() + 10s))
          << "event " << i << " did not arrive decodable; decoded so far: " << decoded;
      events.Seen(i);
    }
    ASSERT_TRUE(c.Pump([&] { return c.At(id).closed; }, std::chrono::steady_clock::now() + 10s));
    feed();
    EXPECT_TRUE(d.Ended());
    EXPECT_EQ(decoded, Events::Event(0) + Events::Event(1) + Events::Event(2));
    EXPECT_EQ(H2Header(c.At(id), "content-encoding"), coding);
    EXPECT_EQ(H2Header(c.At(id), "vary"), "Accept-Encoding");
  }
}

// A temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velport-compress-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }
  std::string Put(const std::string& name, const std::string& content) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(path_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  std::string path_;
};

// curl decoding by itself (--compressed), over HTTP/1.1 and cleartext
// HTTP/2, and the codings' command-line tools on the raw bytes.
TEST(Compress, CurlAndTheCommandLineToolsDecodeTheBody) {
  if (Shell("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
  ServerOptions o;
  o.CleartextHTTP2 = true;
  TestServer s(Compress(Routes()), o);
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  dir.Put("want", Json(200 * 1024));
  const char* tools[][2] = {{"gzip", "gzip -dc"}, {"br", "brotli -dc"}, {"zstd", "zstd -dcq"}};
  std::vector<std::string> missing;
  // Chunked (or DATA frames without a length), and with the compressed
  // length the server knew before it sent anything.
  for (const char* path : {"/json", "/whole"}) {
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port()) + path;
    for (const auto& [coding, tool] : tools) {
      SCOPED_TRACE(coding);
      for (const char* proto : {"--http1.1", "--http2-prior-knowledge"}) {
        SCOPED_TRACE(std::string(proto) + " " + path);
        const std::string curl =
            std::string("curl -s --max-time 10 ") + proto + " -H 'Accept-Encoding: " + coding + "' ";
        // Raw: the bytes as sent, decoded here.
        const std::string raw = dir.path() + "/raw." + coding;
        std::string head = Shell(curl + "-D - -o " + raw + " " + url);
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_NE(head.find(std::string("content-encoding: ") + coding), std::string::npos) << head;
        if (std::string(path) == "/whole") {
          EXPECT_NE(head.find("content-length: " + std::to_string(dir.Read(std::string("raw.") + coding).size())),
                    std::string::npos)
              << head;
        }
        EXPECT_EQ(Decode(coding, dir.Read(std::string("raw.") + coding)), Json(200 * 1024));
        // curl's own decoder.
        EXPECT_EQ(Shell(curl + "--compressed " + url + " | cmp -s - " + dir.path() + "/want && echo same"), "same\n");
        const std::string bin = std::string(tool).substr(0, std::string(tool).find(' '));
        if (Shell("command -v " + bin).empty()) {
          missing.push_back(bin);
          continue;
        }
        EXPECT_EQ(Shell(std::string(tool) + " " + raw + " | cmp -s - " + dir.path() + "/want && echo same"), "same\n");
      }
    }
  }
  if (!missing.empty()) std::printf("[   NOTE   ] not installed, not tried: %s\n", missing.front().c_str());
}

// A writer that records what reaches it, for what the wire cannot show:
// whether a file range was passed on whole.
class RecordingWriter final : public ResponseWriter {
 public:
  Header& Headers() override { return status ? ignored : header; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  Result<size_t> Write(std::string_view data) override {
    if (!status) status = 200;
    body.append(data);
    ++writes;
    return {data.size(), {}};
  }
  void Flush() override { ++flushes; }
  Error SendFile(int fd, int64_t offset, int64_t length) override {
    ++sendFiles;
    return ResponseWriter::SendFile(fd, offset, length);
  }
  Header header, ignored;
  int status = 0, writes = 0, flushes = 0, sendFiles = 0;
  std::string body;
};

TEST(Compress, SendFilePassesThroughWhenTheBodyStaysIdentity) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string text = Json(100 * 1024);
  const std::string file = dir.Put("f", text);
  auto serveFile = [&](const char* type, bool declare) {
    return Compress(MakeHandler([=](ResponseWriter& w, Request&) {
      if (*type) w.Headers().Set("Content-Type", type);
      if (declare) w.Headers().Set("Content-Length", std::to_string(text.size()));
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_FALSE(w.SendFile(fd, 0, static_cast<int64_t>(text.size())));
      ::close(fd);
    }));
  };
  Request r;
  r.Method = "GET";
  r.Headers.Add("Accept-Encoding", "gzip");
  struct Case {
    const char* type;
    bool declare;
    bool compressed;
  } cases[] = {{"image/png", true, false}, {"image/png", false, false}, {"text/plain", true, true},
               {"text/plain", false, true}, {"", false, true}};  // sniffed from the file: text
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.declare ? " declared" : ""));
    RecordingWriter w;
    serveFile(c.type, c.declare)->ServeHTTP(w, r);
    if (c.compressed) {
      EXPECT_EQ(w.sendFiles, 0);
      EXPECT_EQ(w.header.Get("Content-Encoding"), "gzip");
      // The identity length is gone; the compressed one, known before any
      // output went out, stands in its place.
      EXPECT_EQ(w.header.Get("Content-Length"), std::to_string(w.body.size()));
      EXPECT_EQ(Decode("gzip", w.body), text);
    } else {
      EXPECT_EQ(w.sendFiles, 1);  // on to the server's own, whole
      EXPECT_FALSE(w.header.Has("Content-Encoding"));
      EXPECT_EQ(w.body, text);
    }
  }
}

TEST(Compress, KeepsTheDeclaredLengthOfTheIdentityBody) {
  RecordingWriter rec;
  Request r;
  r.Method = "GET";
  r.Headers.Add("Accept-Encoding", "zstd");
  Compress(MakeHandler([](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/plain");
    w.Headers().Set("Content-Length", "2000");
    EXPECT_EQ(w.Write(Json(1500)).value, 1500u);
    auto [n, err] = w.Write(Json(501));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ErrorText(err), "http: wrote more than the declared Content-Length");
    EXPECT_EQ(w.Write(Json(500)).value, 500u);
  }))->ServeHTTP(rec, r);
  EXPECT_EQ(rec.header.Get("Content-Encoding"), "zstd");
  EXPECT_EQ(Decode("zstd", rec.body), Json(1500) + Json(500));

  EXPECT_THROW(Compress(nullptr), std::invalid_argument);
  CompressOptions bad;
  bad.GzipLevel = 10;
  EXPECT_THROW(Compress(MakeHandler([](ResponseWriter&, Request&) {}), bad), std::invalid_argument);
}

}  // namespace
}  // namespace velport::http
