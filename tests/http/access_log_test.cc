#include "velport/http/access_log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_client.h"
#include "support/http_client.h"
#include "support/https_test_server.h"
#include "support/test_server.h"
#include "support/tls_certs.h"
#include "velport/base/log.h"
#include "velport/http/file_server.h"
#include "velport/http/request_id.h"

namespace velport::http {
namespace {

using testing::Fetch;
using testing::TestServer;

// Fri, 02 Feb 2024 03:04:05 UTC
const auto kStart = std::chrono::system_clock::from_time_t(1706843045);

// Local time decides the timestamp's text; each case names its zone.
void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

TEST(FormatAccessLogLine, Fields) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    const char* tz;
    AccessLogEntry e;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "UTC", {"127.0.0.1:53210", "GET", "/a?b=1", "HTTP/1.1", 200, 5, kStart, microseconds(123), {}},
       "127.0.0.1 - - [02/Feb/2024:03:04:05 +0000] \"GET /a?b=1 HTTP/1.1\" 200 5 0.000123"},
      {"ipv6", "UTC", {"[::1]:80", "HEAD", "/", "HTTP/1.0", 304, 0, kStart, std::chrono::milliseconds(1500), {}},
       "::1 - - [02/Feb/2024:03:04:05 +0000] \"HEAD / HTTP/1.0\" 304 - 1.500000"},
      {"unix peer, nothing sent", "UTC", {"@", "GET", "/x", "HTTP/2.0", 0, 0, kStart, nanoseconds(999), {}},
       "@ - - [02/Feb/2024:03:04:05 +0000] \"GET /x HTTP/2.0\" - - 0.000000"},
      {"zone east", "XXX-1:30", {"10.0.0.1:1", "GET", "/", "HTTP/1.1", 200, 12345678901, kStart, microseconds(0), {}},
       "10.0.0.1 - - [02/Feb/2024:04:34:05 +0130] \"GET / HTTP/1.1\" 200 12345678901 0.000000"},
      {"zone west, day before", "XXX7", {"10.0.0.1:1", "GET", "/", "HTTP/1.1", 200, 1, kStart, microseconds(0), {}},
       "10.0.0.1 - - [01/Feb/2024:20:04:05 -0700] \"GET / HTTP/1.1\" 200 1 0.000000"},
      // Whatever the client put in the request line stays inside the quotes
      // and on one line.
      {"forged line", "UTC",
       {"1.2.3.4:5", "GET", "/\" 200 1 0.1\n1.1.1.1 - - \\x", "HTTP/1.1", 404, 19, kStart, microseconds(1), {}},
       "1.2.3.4 - - [02/Feb/2024:03:04:05 +0000] \"GET /\\\" 200 1 0.1\\x0a1.1.1.1 - - \\\\x HTTP/1.1\" 404 19 "
       "0.000001"},
      {"bytes outside ASCII", "UTC", {"1.2.3.4:5", "G\x7f", "/\xc3\xa9\t", "HTTP/1.1", 400, 0, kStart, microseconds(2), {}},
       "1.2.3.4 - - [02/Feb/2024:03:04:05 +0000] \"G\\x7f /\\xc3\\xa9\\x09 HTTP/1.1\" 400 - 0.000002"},
      // A line that did not parse is shown as it came, escaped the same way,
      // in place of the three fields.
      {"raw line", "UTC",
       {"1.2.3.4:5", "", "", "", 505, 30, kStart, microseconds(0), "PRI * HTTP/2.0\x16\"\\"},
       "1.2.3.4 - - [02/Feb/2024:03:04:05 +0000] \"PRI * HTTP/2.0\\x16\\\"\\\\\" 505 30 0.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetZone(c.tz);
    EXPECT_EQ(FormatAccessLogLine(c.e), c.want);
  }
  SetZone("UTC");
}

// The entry point for answers made outside a handler: the same line, to a
// sink or to the standard logger.
TEST(LogAccess, ToTheSinkOrTheStandardLogger) {
  SetZone("UTC");
  const AccessLogEntry e{"127.0.0.1:1", "GET", "/x", "HTTP/1.1", 400, 11, kStart, std::chrono::microseconds(7), {}};
  const std::string want = "127.0.0.1 - - [02/Feb/2024:03:04:05 +0000] \"GET /x HTTP/1.1\" 400 11 0.000007";
  std::string got;
  LogAccess(e, [&](std::string_view line) { got = line; });
  EXPECT_EQ(got, want);
  std::string logged;
  StdLogger().SetSink([&](std::string_view m) { logged = m; });
  LogAccess(e, {});
  StdLogger().SetSink({});
  ASSERT_GT(logged.size(), 20u);
  EXPECT_EQ(logged.substr(20), want + "\n");  // after "2026/12/24 15:04:05 "
}

// Lines as a sink received them, from any server thread.
class Lines {
 public:
  AccessLogSink Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// What follows the timestamp: the request line, status, bytes; the
// duration is checked for its shape only.
std::string AfterTime(const std::string& line) {
  static const std::regex kShape(R"(^127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] (.*) \d+\.\d{6}$)");
  std::smatch m;
  if (!std::regex_match(line, m, kShape)) return "bad shape: " + line;
  return m[1];
}

TEST(AccessLog, RecordsWhatTheHandlerSent) {
  Lines lines;
  TestServer s(AccessLog(MakeHandler([](ResponseWriter& w, Request& r) {
                           if (r.Path == "/hello") {
                             (void)w.Write("hello");
                           } else if (r.Path == "/created") {
                             w.WriteHeader(201);
                             w.WriteHeader(500);  // ignored by the server, and by the log
                           } else if (r.Path == "/interim") {
                             w.WriteHeader(103);
                             (void)w.Write("late");
                           } else if (r.Path == "/rewritten") {
                             r.Method = "POST";
                             r.RequestURI = "/elsewhere";
                             (void)w.Write("x");
                           } else if (r.Path == "/nothing") {
                           } else if (r.Path == "/big") {
                             (void)w.Write(std::string(100000, 'b'));
                           } else {
                             NotFound(w, r);
                           }
                         }),
                         lines.Sink()));
  struct Case {
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {"GET /hello HTTP/1.1", "\"GET /hello HTTP/1.1\" 200 5"},
      {"GET /hello?q=%22 HTTP/1.0", "\"GET /hello?q=%22 HTTP/1.0\" 200 5"},
      {"HEAD /hello HTTP/1.1", "\"HEAD /hello HTTP/1.1\" 200 -"},
      {"GET /created HTTP/1.1", "\"GET /created HTTP/1.1\" 201 -"},
      {"GET /interim HTTP/1.1", "\"GET /interim HTTP/1.1\" 200 4"},
      {"GET /rewritten HTTP/1.1", "\"GET /rewritten HTTP/1.1\" 200 1"},
      {"GET /nothing HTTP/1.1", "\"GET /nothing HTTP/1.1\" 200 -"},
      {"GET /big HTTP/1.1", "\"GET /big HTTP/1.1\" 200 100000"},
      {"GET /missing HTTP/1.1", "\"GET /missing HTTP/1.1\" 404 19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const size_t before = lines.Get().size();
    ASSERT_TRUE(Fetch(s.port(), c.request + "\r\nHost: x\r\nConnection: close\r\n\r\n",
                      c.request.rfind("HEAD", 0) == 0));
    // The line is written when the handler returns, which may be just
    // after the client has the whole response.
    std::vector<std::string> got;
    for (int i = 0; i < 1000 && (got = lines.Get()).size() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(AfterTime(got.back()), c.want);
  }
}

TEST(AccessLog, FileServerRangesAndTheStandardLogger) {
  std::vector<std::string> logged;
  std::mutex mu;
  StdLogger().SetSink([&](std::string_view m) {
    std::lock_guard lock(mu);
    logged.emplace_back(m);
  });
  const std::string dir = ::testing::TempDir() + "velport-access-log";
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir + "/f.txt") << "0123456789";
  }
  {
    TestServer s(AccessLog(FileServer(dir)));
    ASSERT_TRUE(Fetch(s.port(), "GET /f.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=2-4\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(Fetch(s.port(), "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }  // the server is closed: every handler has returned
  StdLogger().SetSink({});
  std::filesystem::remove_all(dir);
  ASSERT_EQ(logged.size(), 2u);
  // The logger's own prefix, then the line, then the newline it adds.
  static const std::regex kPrefixed(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (127\.0\.0\.1 .*)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(logged[0], m, kPrefixed)) << logged[0];
  EXPECT_EQ(AfterTime(m[1]), "\"GET /f.txt HTTP/1.1\" 206 3");
  ASSERT_TRUE(std::regex_match(logged[1], m, kPrefixed)) << logged[1];
  EXPECT_EQ(AfterTime(m[1]), "\"GET /nope HTTP/1.1\" 404 19");
}

// The line says what the client got: the server's 500 while nothing had
// gone out, else what the handler sent before the response was cut short.
TEST(AccessLog, HandlerThatThrows) {
  Lines lines;
  TestServer s(AccessLog(MakeHandler([](ResponseWriter& w, Request& r) {
                           if (r.Path == "/header") w.WriteHeader(202);
                           if (r.Path == "/flushed") {
                             w.WriteHeader(202);
                             w.Flush();
                           }
                           if (r.Path == "/long") (void)w.Write(std::string(5000, 'x'));
                           throw std::runtime_error("boom");
                         }),
                         lines.Sink()));
  struct Case {
    const char* path;
    int clientStatus;  // 0: no complete response
    const char* want;
  };
  const Case cases[] = {
      {"/nothing", 500, "\"GET /nothing HTTP/1.1\" 500 22"},
      {"/header", 500, "\"GET /header HTTP/1.1\" 500 22"},
      {"/flushed", 0, "\"GET /flushed HTTP/1.1\" 202 -"},
      {"/long", 0, "\"GET /long HTTP/1.1\" 200 5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t before = lines.Get().size();
    auto res = Fetch(s.port(), std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (c.clientStatus != 0) {
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.clientStatus);
    }
    std::vector<std::string> got;
    for (int i = 0; i < 1000 && (got = lines.Get()).size() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(AfterTime(got.back()), c.want);
  }
}

// The status is the one the client got: here the server's 413 for a
// handler that gave up on a body over the limit without answering.
TEST(AccessLog, TheStatusIsTheOneTheServerSent) {
  Lines lines;
  ServerOptions o;
  o.MaxBodyBytes = 10;
  TestServer s(AccessLog(MakeHandler([](ResponseWriter&, Request& r) {
                           char buf[64];
                           while (r.body->Read(buf, sizeof buf).value > 0) {
                           }
                         }),
                         lines.Sink()),
               o);
  auto res = Fetch(s.port(), "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'u'));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  std::vector<std::string> got;
  for (int i = 0; i < 1000 && (got = lines.Get()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(AfterTime(got[0]), "\"POST /up HTTP/1.1\" 413 25");
}

TEST(AccessLog, NullHandlerIsRefused) { EXPECT_THROW(AccessLog(nullptr), std::invalid_argument); }

}  // namespace
}  // namespace velport::http

namespace velport::http {
namespace {

// The server's own answers reach the access log through its reply hook,
// with the request line as far as it was read.
TEST(AccessLog, ServerRepliesThroughTheOptionsHook) {
  std::mutex mu;
  std::vector<std::string> lines;
  ServerOptions o;
  o.MaxHeaderBytes = 256;
  o.OnServerReply = AccessLogServerReplies([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  testing::TestServer s(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }), o);
  auto big = testing::Fetch(s.port(), "GET /big HTTP/1.1\r\nHost: x\r\nX: " + std::string(600, 'a') + "\r\n\r\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);
  auto bad = testing::Fetch(s.port(), "GET /v HTTP/3.0\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 505);
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"GET /big HTTP/1.1\" 431 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" 505 "), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace velport::http

namespace velport::http {
namespace {

using Clock = std::chrono::steady_clock;

// A logged line's request, status, bytes (0 for "-") and seconds.
struct Logged {
  std::string request;
  int status = 0;
  int64_t bytes = 0;
  std::chrono::microseconds duration{0};
};

std::optional<Logged> ParseLine(const std::string& line) {
  static const std::regex kLine(R"re(^127\.0\.0\.1 - - \[[^\]]*\] "(.*)" (\d+) (\d+|-) (\d+)\.(\d{6})$)re");
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return std::nullopt;
  Logged l;
  l.request = m[1];
  l.status = std::stoi(m[2]);
  l.bytes = m[3] == "-" ? 0 : std::stoll(m[3]);
  l.duration = std::chrono::seconds(std::stoll(m[4])) + std::chrono::microseconds(std::stoll(m[5]));
  return l;
}

// Waits (generously) for the sink's line number `index` (from 0).
std::optional<Logged> WaitLine(Lines& lines, size_t index) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::vector<std::string> got;
  while ((got = lines.Get()).size() <= index && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (got.size() <= index) return std::nullopt;
  auto l = ParseLine(got[index]);
  EXPECT_TRUE(l) << got[index];
  return l;
}

// Large downloads that clients stop part way, and ones they take whole:
// the line says what left and when the exchange ended, not what the
// handler handed over or when it returned.
class AccessLogTransfers : public ::testing::Test {
 protected:
  // Larger than everything the kernel buffers on both sides of a loopback
  // connection (a few MiB), so that a client that stops reading holds the
  // rest back.
  static constexpr int64_t kLarge = int64_t{32} << 20;
  static constexpr int64_t kWhole = (int64_t{3} << 20) + 5;
  // What a client reads before it stops.
  static constexpr size_t kRead = size_t{1} << 20;

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velport-access-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    // Sparse: no disk for its zeros.
    const int fd = ::open((dir_ + "/large.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kLarge), 0);
    ::close(fd);
    std::ofstream(dir_ + "/whole.bin", std::ios::binary) << std::string(static_cast<size_t>(kWhole), 'w');
    // "/write": the large body in one Write; anything else from the files.
    handler_ = AccessLog(MakeHandler([files = FileServer(dir_)](ResponseWriter& w, Request& r) {
                           if (r.Path == "/write")
                             (void)w.Write(std::string(static_cast<size_t>(kLarge), 'x'));
                           else
                             files->ServeHTTP(w, r);
                         }),
                         lines_.Sink());
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A connection whose receive buffer stays small, so that what the
  // client leaves unread stays on the server's side.
  static int ConnectSmallWindow(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int rcv = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Checks a cut download's line: the body bytes that left are at least
  // what the client got (less `framing` of chunk sizes) and less than the
  // whole; the exchange lasted at least from the first byte the client got
  // to its leaving.
  static void ExpectCut(const Logged& l, const std::string& request, int64_t received, int64_t framing,
                        Clock::duration held) {
    EXPECT_EQ(l.request, request);
    EXPECT_EQ(l.status, 200);
    EXPECT_GE(l.bytes, received - framing);
    EXPECT_LT(l.bytes, kLarge);
    // The line's microseconds are cut, not rounded.
    EXPECT_GE(l.duration + std::chrono::microseconds(1), held) << l.duration.count() << " us";
  }

  std::string dir_;
  Lines lines_;
  HandlerPtr handler_;
};

TEST_F(AccessLogTransfers, Http1ClientThatStopsPartWay) {
  TestServer s(handler_);
  struct Case {
    const char* path;
    int64_t framing;  // chunk framing the client may count as body
  };
  // The file goes out with sendfile, mostly from the loop after the
  // handler has returned; the written body is chunked.
  const Case cases[] = {{"/large.bin", 0}, {"/write", 16}};
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const int fd = ConnectSmallWindow(s.port());
    ASSERT_GE(fd, 0);
    const std::string req = std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string head;
    size_t got = 0;
    Clock::time_point first;
    char buf[65536];
    while (got < kRead) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      if (got == 0) first = Clock::now();
      if (head.size() < 4096) head.append(buf, static_cast<size_t>(std::min<ssize_t>(n, 4096)));
      got += static_cast<size_t>(n);
    }
    const size_t headEnd = head.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    // The rest does not fit anywhere: the exchange is not over while the
    // client merely stops reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(lines_.Get().size(), index) << lines_.Get().back();
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    const auto left = Clock::now();
    ::close(fd);
    auto l = WaitLine(lines_, index++);
    ASSERT_TRUE(l);
    ExpectCut(*l, std::string("GET ") + c.path + " HTTP/1.1", static_cast<int64_t>(got - headEnd - 4), c.framing,
              left - first);
  }
}

TEST_F(AccessLogTransfers, Http2ClientThatStopsPartWay) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  testing::HttpsTestServer s(handler_, ServerOptions{}, certs);
  struct Case {
    const char* path;
    bool reset;  // the client resets the stream; else it closes the connection
  };
  // The file is written by the handler in chunks, each waiting for room;
  // the written body is queued whole at once.
  const Case cases[] = {{"/large.bin", false}, {"/write", true}};
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto client = std::make_unique<testing::H2Client>(s.port());
    ASSERT_TRUE(client->ok());
    const int32_t id = client->Request(c.path);
    ASSERT_GT(id, 0);
    std::optional<Clock::time_point> first;
    ASSERT_TRUE(client->Pump(
        [&] {
          if (!first && !client->At(id).body.empty()) first = Clock::now();
          return client->At(id).body.size() >= kRead;
        },
        Clock::now() + std::chrono::seconds(30)));
    const auto received = static_cast<int64_t>(client->At(id).body.size());
    // Without the client's window updates nothing more goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(lines_.Get().size(), index) << lines_.Get().back();
    const auto left = Clock::now();
    if (c.reset)
      client->Reset(id);
    else
      client.reset();
    auto l = WaitLine(lines_, index++);
    ASSERT_TRUE(l);
    ExpectCut(*l, std::string("GET ") + c.path + " HTTP/2.0", received, 0, left - *first);
  }
}

// Taken whole, over either protocol: the whole body, and none for HEAD.
TEST_F(AccessLogTransfers, WholeDownloadsLogTheWholeBody) {
  TestServer plain(handler_);
  auto got = Fetch(plain.port(), "GET /whole.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(static_cast<int64_t>(got->body.size()), kWhole);
  auto l = WaitLine(lines_, 0);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->request, "GET /whole.bin HTTP/1.1");
  EXPECT_EQ(l->bytes, kWhole);
  ASSERT_TRUE(Fetch(plain.port(), "HEAD /whole.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true));
  l = WaitLine(lines_, 1);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->request, "HEAD /whole.bin HTTP/1.1");
  EXPECT_EQ(l->status, 200);
  EXPECT_EQ(l->bytes, 0);

  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  testing::HttpsTestServer tls(handler_, ServerOptions{}, certs);
  testing::H2Client client(tls.port());
  ASSERT_TRUE(client.ok());
  const int32_t id = client.Request("/whole.bin");
  ASSERT_TRUE(client.Pump([&] { return client.At(id).closed; }, Clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(static_cast<int64_t>(client.At(id).body.size()), kWhole);
  l = WaitLine(lines_, 2);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->request, "GET /whole.bin HTTP/2.0");
  EXPECT_EQ(l->bytes, kWhole);
}

// A request line the server could not parse is logged as it came, escaped
// and bounded, rather than as an empty one.
TEST(AccessLog, ServerRepliesShowAnUnparsedLineAsItCame) {
  Lines lines;
  ServerOptions o;
  o.OnServerReply = AccessLogServerReplies(lines.Sink());
  TestServer s(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }), o);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string logged;  // between the quotes
  };
  const std::string longTarget = "/" + std::string(400, 'a');
  const Case cases[] = {
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, "PRI * HTTP/2.0"},
      {"version not spoken", "GET /v HTTP/3.0\r\nHost: x\r\n\r\n", 505, "GET /v HTTP/3.0"},
      {"not HTTP", std::string("\x16\x03\x01\x00\x05\"\\q\r\n\r\n", 11), 400, "\\x16\\x03\\x01\\x00\\x05\\\"\\\\q"},
      {"long line", "GET " + longTarget + " HTTP/9.9\r\nHost: x\r\n\r\n", 505, ("GET " + longTarget).substr(0, 256)},
  };
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Fetch(s.port(), c.request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::vector<std::string> got;
    while ((got = lines.Get()).size() <= index && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(got.size(), index);
    EXPECT_NE(got[index].find("\"" + c.logged + "\" " + std::to_string(c.status) + " "), std::string::npos)
        << got[index];
    ++index;
  }
}

}  // namespace
}  // namespace velport::http

namespace velport::http {
namespace {

// Fri, 02 Feb 2024 03:04:05.000042 UTC
const auto kStartUs = kStart + std::chrono::microseconds(42);

TEST(FormatAccessLogLine, CombinedAndJson) {
  using std::chrono::microseconds;
  using F = AccessLogFormat;
  AccessLogEntry full{"[::1]:80", "GET", "/a?b=1", "HTTP/1.1", 200, 5, kStartUs, microseconds(123), {}};
  full.Host = "example.com";
  full.Referer = "https://r.example/";
  full.UserAgent = "curl/7.88.1";
  full.RequestID = "id-1";
  AccessLogEntry bare{"@", "HEAD", "/", "HTTP/2.0", 0, 0, kStartUs, microseconds(1500000), {}};
  // Whatever a client puts in a field stays inside its quotes, on one line.
  AccessLogEntry hostile{"1.2.3.4:5", "GET", "/\"}\n{\"x\":1", "HTTP/1.1", 404, 9, kStartUs, microseconds(0), {}};
  hostile.Referer = "\" 200 1 \"x";
  hostile.UserAgent = "tab\tnul\x01" "del\x7f\\";
  hostile.RequestID = "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80";  // é, U+2028, an emoji: valid UTF-8
  AccessLogEntry broken{"1.2.3.4:5", "G\xff", "/\xc3(\xed\xa0\x80\xe0\x80\xaf", "HTTP/1.1", 400, 0, kStartUs,
                        microseconds(2), {}};
  broken.UserAgent = "\xf4\x90\x80\x80\xc3";  // past U+10FFFF; a cut sequence
  AccessLogEntry raw{"1.2.3.4:5", "", "", "", 505, 30, kStartUs, microseconds(0), "PRI * HTTP/2.0\x16\""};
  struct Case {
    const char* name;
    const AccessLogEntry* e;
    AccessLogFormat format;
    std::vector<AccessLogField> fields;
    const char* want;
  };
  const Case cases[] = {
      {"combined", &full, F::Combined, {},
       "::1 - - [02/Feb/2024:03:04:05 +0000] \"GET /a?b=1 HTTP/1.1\" 200 5 \"https://r.example/\" "
       "\"curl/7.88.1\" 0.000123 \"id-1\""},
      {"combined, nothing known", &bare, F::Combined, {},
       "@ - - [02/Feb/2024:03:04:05 +0000] \"HEAD / HTTP/2.0\" - - \"-\" \"-\" 1.500000 \"-\""},
      {"combined, hostile", &hostile, F::Combined, {},
       "1.2.3.4 - - [02/Feb/2024:03:04:05 +0000] \"GET /\\\"}\\x0a{\\\"x\\\":1 HTTP/1.1\" 404 9 "
       "\"\\\" 200 1 \\\"x\" \"tab\\x09nul\\x01del\\x7f\\\\\" 0.000000 "
       "\"\\xc3\\xa9\\xe2\\x80\\xa8\\xf0\\x9f\\x98\\x80\""},
      {"json, all", &full, F::JSON, {},
       R"({"time":"2024-02-02T03:04:05.000042Z","remote":"::1","method":"GET","uri":"/a?b=1","proto":"HTTP/1.1",)"
       R"("host":"example.com","status":200,"bytes":5,"duration_s":0.000123,"referer":"https://r.example/",)"
       R"("user_agent":"curl/7.88.1","request_id":"id-1"})"},
      {"json, nothing known", &bare, F::JSON, {},
       R"({"time":"2024-02-02T03:04:05.000042Z","remote":"@","method":"HEAD","uri":"/","proto":"HTTP/2.0",)"
       R"("host":"","status":null,"bytes":0,"duration_s":1.500000,"referer":"","user_agent":"","request_id":""})"},
      {"json, chosen fields in their order, once each", &full, F::JSON,
       {AccessLogField::Status, AccessLogField::RequestID, AccessLogField::URI, AccessLogField::Status},
       R"({"status":200,"request_id":"id-1","uri":"/a?b=1"})"},
      {"json, hostile", &hostile, F::JSON,
       {AccessLogField::URI, AccessLogField::Referer, AccessLogField::UserAgent, AccessLogField::RequestID},
       "{\"uri\":\"/\\\"}\\n{\\\"x\\\":1\",\"referer\":\"\\\" 200 1 \\\"x\","
       "\"user_agent\":\"tab\\tnul\\u0001del\\u007f\\\\\","
       "\"request_id\":\"\xc3\xa9\\u2028\xf0\x9f\x98\x80\"}"},
      {"json, invalid UTF-8", &broken, F::JSON,
       {AccessLogField::Method, AccessLogField::URI, AccessLogField::UserAgent},
       // a lone lead byte, a surrogate, an overlong form: each byte U+FFFD
       R"({"method":"G\ufffd","uri":"/\ufffd(\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd","user_agent":"\ufffd\ufffd\ufffd\ufffd\ufffd"})"},
      {"json, a line that did not parse", &raw, F::JSON,
       {AccessLogField::Method, AccessLogField::URI, AccessLogField::Proto, AccessLogField::Status},
       R"({"method":"","uri":"","proto":"","request_line":"PRI * HTTP/2.0\u0016\"","status":505})"},
  };
  SetZone("UTC");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessLogOptions o;
    o.Format = c.format;
    o.Fields = c.fields;
    EXPECT_EQ(FormatAccessLogLine(*c.e, o), c.want);
  }
  // The default options are the Common format.
  EXPECT_EQ(FormatAccessLogLine(full, AccessLogOptions{}), FormatAccessLogLine(full));
  // Each line has its own second and microseconds, whichever came before.
  AccessLogOptions timeOnly;
  timeOnly.Format = F::JSON;
  timeOnly.Fields = {AccessLogField::Time};
  AccessLogEntry later = full;
  for (const auto& [at, want] : {std::pair{kStartUs + std::chrono::seconds(1), "2024-02-02T03:04:06.000042Z"},
                                 std::pair{kStart + std::chrono::microseconds(999999), "2024-02-02T03:04:05.999999Z"},
                                 std::pair{kStart - std::chrono::hours(27), "2024-02-01T00:04:05.000000Z"}}) {
    later.Start = at;
    EXPECT_EQ(FormatAccessLogLine(later, timeOnly), std::string("{\"time\":\"") + want + "\"}");
  }
}

// JSON lines reach the standard logger without its date prefix, so that
// standard error holds JSON Lines; the other formats keep it.
TEST(AccessLogServerReplies, JsonToTheStandardLoggerIsBare) {
  std::vector<std::string> logged;
  StdLogger().SetSink([&](std::string_view m) { logged.emplace_back(m); });
  Header h;
  h.Set("User-Agent", "u");
  const ServerReply reply{"127.0.0.1:1", "GET", "/x", "HTTP/1.1", 413, 5, {}, &h, "h"};
  AccessLogOptions o;
  o.Format = AccessLogFormat::JSON;
  o.Fields = {AccessLogField::Status, AccessLogField::Host, AccessLogField::UserAgent};
  AccessLogServerReplies(o)(reply);
  o.Format = AccessLogFormat::Combined;
  AccessLogServerReplies(o)(reply);
  StdLogger().SetSink({});
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "{\"status\":413,\"host\":\"h\",\"user_agent\":\"u\"}\n");
  EXPECT_TRUE(std::regex_match(logged[1], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 127\.0\.0\.1 - - .*\n)")))
      << logged[1];
}

// Over a real connection, with RequestID outside: the line carries the ID
// the response carries, and the request's Referer and User-Agent.
TEST(AccessLog, JsonLinesWithRequestIDOnTheWire) {
  Lines lines;
  AccessLogOptions o;
  o.Format = AccessLogFormat::JSON;
  o.Fields = {AccessLogField::Method, AccessLogField::URI, AccessLogField::Host, AccessLogField::Status,
              AccessLogField::Bytes,  AccessLogField::Referer, AccessLogField::UserAgent, AccessLogField::RequestID};
  o.Sink = lines.Sink();
  ServerOptions so;
  so.MaxBodyBytes = 4;
  AccessLogOptions replies = o;
  replies.Format = AccessLogFormat::Combined;
  so.OnServerReply = AccessLogServerReplies(replies);
  TestServer s(RequestID(AccessLog(MakeHandler([](ResponseWriter& w, Request& r) {
                                     if (r.Path == "/body") {
                                       (void)r.ReadAll();
                                       return;
                                     }
                                     (void)w.Write("hello");
                                   }),
                                   o)),
               so);
  auto res = Fetch(s.port(),
                   "GET /x HTTP/1.1\r\nHost: h.example\r\nReferer: /from\r\nUser-Agent: t \"1\"\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(res);
  const std::optional<std::string> id = res->Header("X-Request-ID");
  ASSERT_TRUE(id);
  // A body past the limit: the server sends its 413 for the handler, and
  // its reply line (combined, here) has the ID the client sent.
  auto big = Fetch(s.port(),
                   "POST /body HTTP/1.1\r\nHost: h\r\nX-Request-ID: c-1\r\nUser-Agent: u\r\nContent-Length: 10\r\n"
                   "Connection: close\r\n\r\n0123456789");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lines.Get().size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> got = lines.Get();
  ASSERT_EQ(got.size(), 3u);
  std::sort(got.begin(), got.end());  // the combined line first, then GET, POST
  EXPECT_EQ(got[1], "{\"method\":\"GET\",\"uri\":\"/x\",\"host\":\"h.example\",\"status\":200,\"bytes\":5,"
                    "\"referer\":\"/from\",\"user_agent\":\"t \\\"1\\\"\",\"request_id\":\"" + *id + "\"}");
  // The 413's body length is the server's business: only its shape counts.
  EXPECT_EQ(std::regex_replace(got[2], std::regex(R"("bytes":\d+)"), "\"bytes\":N"),
            "{\"method\":\"POST\",\"uri\":\"/body\",\"host\":\"h\",\"status\":413,\"bytes\":N,"
            "\"referer\":\"\",\"user_agent\":\"u\",\"request_id\":\"c-1\"}");
  EXPECT_NE(got[0].find("\"POST /body HTTP/1.1\" 413 "), std::string::npos) << got[0];
  EXPECT_NE(got[0].find(" \"-\" \"u\" "), std::string::npos) << got[0];
  EXPECT_TRUE(got[0].ends_with(" \"c-1\"")) << got[0];
}

}  // namespace
}  // namespace velport::http
