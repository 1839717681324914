// End-to-end tests of the demonstration program: its log lines, its
// greeting and the router's answers, over real sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "support/http_client.h"
#include "support/process.h"

namespace velport::testing {
namespace {

using namespace std::chrono_literals;

// Starts the demonstration program as a child process and checks what it logs, how it answers HTTP
// requests and with which status it exits. Tests that need a running server create a Demo, which
// reads the three startup lines and takes the port from the last; they then send requests with
// Fetch, or with a Conn when several must share a connection. Tests of failed starts run the
// process directly, wait for its exit and compare its output.
const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// The demonstration program serving on 127.0.0.1 with a port of the system's choosing.
class Demo {
 public:
  // Reads the context, error and address lines in the order the program writes them. A line that
  // does not come within ten seconds is kept as "", so the test fails on a comparison and not on
  // an empty optional.
  explicit Demo(std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> argv{VELPORT_SIMPLE_BINARY, "127.0.0.1:0"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    proc_ = std::make_unique<ChildProcess>(argv);
    ctxLine_ = proc_->ReadLine(10s).value_or("");
    errLine_ = proc_->ReadLine(10s).value_or("");
    addrLine_ = proc_->ReadLine(10s).value_or("");
    std::smatch m;
    if (std::regex_match(addrLine_, m, std::regex(kPrefix + R"(127\.0\.0\.1:(\d+))"))) port_ = std::stoi(m[1]);
  }
  int port() const { return port_; }
  ChildProcess& proc() { return *proc_; }
  const std::string& ctxLine() const { return ctxLine_; }
  const std::string& errLine() const { return errLine_; }

 private:
  std::unique_ptr<ChildProcess> proc_;
  std::string ctxLine_, errLine_, addrLine_;
  int port_ = 0;
};

TEST(Demo, LogsContextAndAddress) {
  // Arguments after the address must not change anything.
  Demo d({"ignored", "arguments"});
  EXPECT_TRUE(std::regex_match(
      d.ctxLine(), std::regex(kPrefix + R"(Got ctx: &\{TCP 0x[0-9a-f]+ 0x[0-9a-f]+ <nil> 0x[0-9a-f]+ <nil> <nil>\})")))
      << d.ctxLine();
  EXPECT_EQ(d.errLine(), ",  err: <nil>");
  ASSERT_GT(d.port(), 0);
}

TEST(Demo, GreetsEveryMethodAndCleanPath) {
  Demo d;
  ASSERT_GT(d.port(), 0);
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    for (std::string path : {"/", "/index.html", "/a/b?c=d"}) {
      auto r = Fetch(d.port(), method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
      ASSERT_TRUE(r) << method << " " << path;
      EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
      EXPECT_EQ(r->body, "hello\n");
      // "hello\n" is six bytes, the line feed included.
      EXPECT_EQ(r->Header("Content-Length"), "6");
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
      ASSERT_TRUE(r->Header("Date"));
      EXPECT_TRUE(std::regex_match(*r->Header("Date"),
                                   std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")));
      // Content-Length, Content-Type and Date are all there is; a further header added by the
      // server would fail here.
      EXPECT_EQ(r->headers.size(), 3u) << r->raw;
    }
  }
}

TEST(Demo, HeadHasHeadersButNoBody) {
  Demo d;
  Conn c = Conn::Tcp("127.0.0.1", d.port());
  ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // A HEAD response announces six bytes but carries none, so the reader has to be told not to wait
  // for them.
  auto r = c.Read(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length"), "6");
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  // The next response on the connection starts right after the header block.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Had the server sent a body after the HEAD response, those bytes would come before this status
  // line and spoil it.
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello\n");
}

TEST(Demo, KeepsConnectionsAlive) {
  Demo d;
  Conn c = Conn::Tcp("127.0.0.1", d.port());
  // All three requests use the same connection, so a server that closed it after a response would
  // fail the next round.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "hello\n");
  }
}

TEST(Demo, RedirectsUncleanPathsKeepingTheQuery) {
  Demo d;
  // In "/a/../b?x=1" the ".." cancels "/a" and the query is carried over, giving "/b?x=1". In
  // "/../a/" the ".." has nothing above the root to remove, and the trailing slash stays.
  struct Case {
    std::string target, location;
  } cases[] = {{"//a", "/a"}, {"/a/./b", "/a/b"}, {"/a/../b?x=1", "/b?x=1"}, {"/../a/", "/a/"}};
  for (const auto& c : cases) {
    auto r = Fetch(d.port(), "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 301) << c.target;
    EXPECT_EQ(r->Header("Location"), c.location) << c.target;
    // The new location must be clean already: it gets the greeting, not another redirect.
    auto followed = Fetch(d.port(), "GET " + c.location + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->body, "hello\n");
  }
}

TEST(Demo, AsteriskAndConnectNeverReachTheGreeting) {
  Demo d;
  // The target "*" means the server as a whole, not a path, so OPTIONS gets an empty 200 in place
  // of the greeting.
  auto options = Fetch(d.port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->Header("Content-Length"), "0");
  EXPECT_EQ(options->body, "");

  // With any method but OPTIONS "*" is not a valid target; the request is refused and the
  // connection closed.
  auto get = Fetch(d.port(), "GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 400);
  EXPECT_EQ(get->Header("Connection"), "close");

  // CONNECT names a host and port instead of a path, so no route matches.
  auto connect = Fetch(d.port(), "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->status, 404);
  EXPECT_EQ(connect->body, "404 page not found\n");
}

TEST(Demo, RefusedAddressWritesOnlyTheContextMessage) {
  // The address "unix" names the socket type without a path=, so the program has nothing to listen
  // on.
  ChildProcess p({VELPORT_SIMPLE_BINARY, "unix"});
  EXPECT_EQ(p.Wait(10s), 0);
  std::string all = p.ReadAll(5s);
  // Matches the entire output: one timestamp, then a message of two lines, and nothing after it.
  EXPECT_TRUE(std::regex_match(
      all, std::regex(kPrefix + "Got ctx: <nil>\n,  err: unix socket address error. Missing path; addr: unix\n")))
      << all;
}

TEST(Demo, PortInUseIsReportedWithExitZero) {
  // This socket stays open until the child has exited, which keeps the port taken while the child
  // tries to bind it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  ChildProcess p({VELPORT_SIMPLE_BINARY, addr});
  // A failed listen still exits with 0; only the log tells of it.
  EXPECT_EQ(p.Wait(10s), 0);
  std::string all = p.ReadAll(5s);
  EXPECT_TRUE(std::regex_match(
      all, std::regex(kPrefix + "Got ctx: <nil>\n,  err: listen tcp " + addr + ": bind: address already in use\n")))
      << all;
  close(fd);
}

TEST(Demo, NoArgumentPrintsUsage) {
  ChildProcess p({VELPORT_SIMPLE_BINARY});
  // Wrong usage has its own status, 2, unlike an address that fails, which ends with 0.
  EXPECT_EQ(p.Wait(10s), 2);
  EXPECT_NE(p.ReadAll(5s).find("usage:"), std::string::npos);
}

}  // namespace
}  // namespace velport::testing
