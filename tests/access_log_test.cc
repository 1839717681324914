/*
 * Checks the access log at three levels: the text of one formatted line, the choice between a
 * caller's sink and the standard logger, and the lines that requests to a running test server
 * leave behind. The server tests send raw requests and compare parts of the logged line with what
 * the handler or the server answered. Sinks can run on server threads, so collected lines sit
 * behind a mutex. The TZ variable and the standard logger's sink are process-wide, so a test that
 * replaces that sink puts an empty one back before its own locals go away.
 */
#include "velport/http/access_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/test_server.h"
#include "velport/base/log.h"
#include "velport/http/file_server.h"

namespace velport::http {
namespace {

using testing::Fetch;
using testing::TestServer;

// Fri, 02 Feb 2024 03:04:05 UTC
const auto kStart = std::chrono::system_clock::from_time_t(1706843045);

// Local time decides the timestamp's text; each case names its zone.
void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  // The C library may keep using the zone it read earlier until tzset() reads TZ again, so
  // changing the variable alone is not enough.
  tzset();
}

// The peer loses its port and an IPv6 peer its brackets too, while "@" has no port and stays
// whole. A zero status or byte count prints as "-". The duration is cut to microseconds, not
// rounded: 999 ns gives 0.000000.
TEST(FormatAccessLogLine, Fields) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    const char* tz;
    AccessLogEntry e;
    const char* want;
  };
  // POSIX zone strings count westward, so signs look reversed: "XXX-1:30" lies 1 h 30 min east and
  // turns 03:04:05 into 04:34:05 +0130, while "XXX7" lies 7 h west and falls back to 20:04:05 on 1
  // February. In the request line a quote or backslash gets a backslash in front, and control or
  // non-ASCII bytes become \x and two hex digits.
  const Case cases[] = {
      {"plain", "UTC", {"127.0.0.1:53210", "GET", "/a?b=1", "HTTP/1.1", 200, 5, kStart, microseconds(123)},
       "127.0.0.1 - - [02/Feb/2024:03:04:05 +0000] \"GET /a?b=1 HTTP/1.1\" 200 5 0.000123"},
      {"ipv6", "UTC", {"[::1]:80", "HEAD", "/", "HTTP/1.0", 304, 0, kStart, std::chrono::milliseconds(1500)},
       "::1 - - [02/Feb/2024:03:04:05 +0000] \"HEAD / HTTP/1.0\" 304 - 1.500000"},
      {"unix peer, nothing sent", "UTC", {"@", "GET", "/x", "HTTP/2.0", 0, 0, kStart, nanoseconds(999)},
       "@ - - [02/Feb/2024:03:04:05 +0000] \"GET /x HTTP/2.0\" - - 0.000000"},
      {"zone east", "XXX-1:30", {"10.0.0.1:1", "GET", "/", "HTTP/1.1", 200, 12345678901, kStart, microseconds(0)},
       "10.0.0.1 - - [02/Feb/2024:04:34:05 +0130] \"GET / HTTP/1.1\" 200 12345678901 0.000000"},
      {"zone west, day before", "XXX7", {"10.0.0.1:1", "GET", "/", "HTTP/1.1", 200, 1, kStart, microseconds(0)},
       "10.0.0.1 - - [01/Feb/2024:20:04:05 -0700] \"GET / HTTP/1.1\" 200 1 0.000000"},
      // Whatever the client put in the request line stays inside the quotes
      // and on one line.
      {"forged line", "UTC",
       {"1.2.3.4:5", "GET", "/\" 200 1 0.1\n1.1.1.1 - - \\x", "HTTP/1.1", 404, 19, kStart, microseconds(1)},
       "1.2.3.4 - - [02/Feb/2024:03:04:05 +0000] \"GET /\\\" 200 1 0.1\\x0a1.1.1.1 - - \\\\x HTTP/1.1\" 404 19 "
       "0.000001"},
      {"bytes outside ASCII", "UTC", {"1.2.3.4:5", "G\x7f", "/\xc3\xa9\t", "HTTP/1.1", 400, 0, kStart, microseconds(2)},
       "1.2.3.4 - - [02/Feb/2024:03:04:05 +0000] \"G\\x7f /\\xc3\\xa9\\x09 HTTP/1.1\" 400 - 0.000002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetZone(c.tz);
    EXPECT_EQ(FormatAccessLogLine(c.e), c.want);
  }
  // TZ outlives the test, so it ends on a fixed zone whatever the last case in the table used.
  SetZone("UTC");
}

// The entry point for answers made outside a handler: the same line, to a
// sink or to the standard logger.
TEST(LogAccess, ToTheSinkOrTheStandardLogger) {
  SetZone("UTC");
  const AccessLogEntry e{"127.0.0.1:1", "GET", "/x", "HTTP/1.1", 400, 11, kStart, std::chrono::microseconds(7)};
  const std::string want = "127.0.0.1 - - [02/Feb/2024:03:04:05 +0000] \"GET /x HTTP/1.1\" 400 11 0.000007";
  std::string got;
  LogAccess(e, [&](std::string_view line) { got = line; });
  EXPECT_EQ(got, want);
  std::string logged;
  StdLogger().SetSink([&](std::string_view m) { logged = m; });
  // An empty sink selects the standard logger, which puts its timestamp in front and a newline
  // behind; a caller's sink gets the bare line.
  LogAccess(e, {});
  // The installed sink refers to the local string, so it has to go before the ASSERT below can
  // leave the function.
  StdLogger().SetSink({});
  // Guards the substr below, which throws when its start lies beyond the end of the string.
  ASSERT_GT(logged.size(), 20u);
  EXPECT_EQ(logged.substr(20), want + "\n");  // after "2026/12/24 15:04:05 "
}

// Lines as a sink received them, from any server thread.
class Lines {
 public:
  // The returned sink keeps a bare pointer to this object, so the object must outlive the server
  // using it. The tests declare it before the server, which makes it the later of the two to be
  // destroyed.
  AccessLogSink Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  // Returns a copy made under the lock, so a test can inspect it while server threads go on
  // appending.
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
  // The whole line goes into the result, so a failed comparison shows what was logged instead of
  // an empty string.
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
                             // An interim status is not the answer: the Write that follows starts
                             // the real response, so the line shows 200 and the 4 bytes of "late".
                             w.WriteHeader(103);
                             (void)w.Write("late");
                           } else if (r.Path == "/rewritten") {
                             // The handler may change the request it was given, yet the line must
                             // show GET and /rewritten as the client sent them.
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
  // Bytes are those of the body sent, so HEAD /hello logs "-" where GET logs 5. A handler that
  // does nothing still counts as 200.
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
    // rfind with position 0 can match only at the start, so the last argument is true just for the
    // HEAD request.
    ASSERT_TRUE(Fetch(s.port(), c.request + "\r\nHost: x\r\nConnection: close\r\n\r\n",
                      c.request.rfind("HEAD", 0) == 0));
    // The line is written when the handler returns, which may be just
    // after the client has the whole response.
    std::vector<std::string> got;
    // The condition fetches a fresh copy on each round and stops once a line has been added. 1000
    // rounds of 5 ms bound the wait at about 5 seconds, after which the size check below fails.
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
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server can read it.
    std::ofstream(dir + "/f.txt") << "0123456789";
  }
  {
    TestServer s(AccessLog(FileServer(dir)));
    // Bytes 2 to 4 inclusive of "0123456789" are "234", hence status 206 and 3 bytes in the line.
    ASSERT_TRUE(Fetch(s.port(), "GET /f.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=2-4\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(Fetch(s.port(), "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }  // the server is closed: every handler has returned
  StdLogger().SetSink({});
  std::filesystem::remove_all(dir);
  // No lock is needed for reading here, since the server is gone and the sink has been replaced.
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
                           // A status that is set but not yet sent can still be replaced, so the
                           // client and the log both get 500 with its 22-byte body.
                           if (r.Path == "/header") w.WriteHeader(202);
                           if (r.Path == "/flushed") {
                             w.WriteHeader(202);
                             // Flushing sends the 202, so the throw can no longer turn it into a
                             // 500. The client is left with an incomplete response and the log
                             // keeps 202.
                             w.Flush();
                           }
                           // By the time of the throw this much output has started the response,
                           // so the line keeps the implied 200 and all 5000 bytes.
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
  // The 600-byte X header of the first request exceeds this limit, which makes the server answer
  // 431 itself. The handler would have answered "ok".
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
  // The request line had been read before the headers grew too large, so it appears in full. Byte
  // count and duration are left open.
  EXPECT_NE(lines[0].find("\"GET /big HTTP/1.1\" 431 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" 505 "), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace velport::http
