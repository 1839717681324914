// The example service (examples/service) the way its units in
// examples/systemd run it: through systemd-socket-activate, with a
// notify socket of the test's own standing in for systemd's, so that the
// test sees READY=1, WATCHDOG=1 and STOPPING=1 as the manager would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/decode.h"
#include "support/http_client.h"
#include "support/notify_receiver.h"
#include "support/process.h"
#include "support/shell.h"
#include "support/tls_certs.h"
#include "support/unit_file.h"
#include "support/ws_client.h"

namespace velport::testing {
namespace {

using namespace std::chrono_literals;

// ExecStart's words, double quotes removed.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word.push_back(c);
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

// A port on 127.0.0.1 that nothing listens on just now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Standard-error lines until one contains `text`; all go to `seen`.
bool AwaitLog(ChildProcess& p, const std::string& text, std::chrono::milliseconds timeout, std::string* seen) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto l = p.ReadLine(left);
    if (!l) return false;
    *seen += *l + "\n";
    if (l->find(text) != std::string::npos) return true;
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

TEST(ServiceExampleUnits, DescribeANotifyServiceWithWatchdogOnANamedSocket) {
  auto socket = ReadExampleUnit("velport-service.socket");
  auto service = ReadExampleUnit("velport-service.service");
  EXPECT_EQ(service["Type"], "notify");
  EXPECT_FALSE(service["WatchdogSec"].empty());
  const std::vector<std::string> exec = Words(service["ExecStart"]);
  ASSERT_EQ(exec.size(), 3u) << service["ExecStart"];
  EXPECT_EQ(exec[0], "/usr/local/bin/velport-service");
  EXPECT_TRUE(exec[2].starts_with("sysd?name=" + socket["FileDescriptorName"] + "&")) << exec[2];
  EXPECT_EQ(socket["ListenStream"].substr(0, 10), "127.0.0.1:");
}

class ServiceExample : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(VELPORT_ACTIVATE_TOOL, X_OK) != 0) GTEST_SKIP() << "no systemd-socket-activate";
    ASSERT_TRUE(notify_.ok());
    root_ = notify_.Dir() + "/www";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    std::ofstream(root_ + "/a.txt") << "static\n";
    unixPath_ = notify_.Dir() + "/items.sock";
    port_ = FreePort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    ::unlink((root_ + "/a.txt").c_str());
    ::unlink((root_ + "/page.html").c_str());
    ::rmdir(root_.c_str());
    ::unlink(unixPath_.c_str());
  }

  // The service's own address from its unit, with `idleTimeout`.
  static std::string SysdAddress(const std::string& idleTimeout) {
    const std::string addr = Words(ReadExampleUnit("velport-service.service")["ExecStart"]).at(2);
    return std::regex_replace(addr, std::regex("idle_timeout=[^&]*"), "idle_timeout=" + idleTimeout);
  }

  // systemd-socket-activate holding the socket, to start the service on
  // both its activated socket and a Unix socket of its own.
  std::unique_ptr<ChildProcess> Activate(const std::string& idleTimeout, std::vector<std::string> env) {
    std::vector<std::string> argv = {VELPORT_ACTIVATE_TOOL, "-l", "127.0.0.1:" + std::to_string(port_),
                                     "--fdname=" + std::string(ReadExampleUnit("velport-service.socket")["FileDescriptorName"]),
                                     "-E", "NOTIFY_SOCKET=" + notify_.Path()};
    for (const std::string& e : env) argv.insert(argv.end(), {"-E", e});
    argv.insert(argv.end(), {VELPORT_SERVICE_BINARY, root_, SysdAddress(idleTimeout), "unix?path=" + unixPath_});
    auto p = std::make_unique<ChildProcess>(argv, std::vector<std::string>{"SYSTEMD_LOG_TARGET=console"});
    EXPECT_TRUE(AwaitLog(*p, "Listening on", 10s, &log_)) << log_;
    return p;
  }

  NotifyReceiver notify_;
  std::string root_, unixPath_, log_;
  int port_ = 0;
  std::vector<std::string> states_;
};

// READY=1 comes only once every listener serves: the Unix socket, which
// does not exist before the service makes it, answers as soon as READY=1
// is in. Then pings at half the watchdog time, and on SIGTERM STOPPING=1,
// a graceful stop with status 0 and the socket file removed.
TEST_F(ServiceExample, ReadyWhenEveryListenerServesWatchdogAndStopOnSigterm) {
  auto p = Activate("1h", {"WATCHDOG_USEC=200000"});
  Conn first = Conn::Tcp("127.0.0.1", port_);  // starts the service
  ASSERT_TRUE(first.ok());

  ASSERT_TRUE(notify_.Await("READY=1", 10s, &states_)) << log_ << p->ReadAll(1s);
  EXPECT_EQ(states_, std::vector<std::string>{"READY=1"});
  Conn unix = Conn::Unix(unixPath_);
  ASSERT_TRUE(unix.ok() && unix.Send(Get("/items/1")));
  auto r = unix.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"id\":\"1\",\"name\":\"apple\"}\n");

  ASSERT_TRUE(first.Send(Get("/static/a.txt")));
  r = first.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "static\n");
  EXPECT_EQ(Fetch(port_, Get("/items/9"))->status, 404);

  for (int ping = 0; ping < 2; ++ping) ASSERT_TRUE(notify_.Await("WATCHDOG=1", 10s, &states_)) << ping;

  p->Kill(SIGTERM);
  ASSERT_TRUE(notify_.Await("STOPPING=1", 10s, &states_));
  EXPECT_EQ(p->Wait(10s), 0);
  EXPECT_TRUE(AwaitLog(*p, "velport: SIGTERM: shutting down", 1s, &log_)) << log_;
  EXPECT_FALSE(Exists(unixPath_));
}

// Its routes answer compressed to a client that accepts it, when the body
// is large enough: a static page here; a short item stays as it is.
TEST_F(ServiceExample, CompressesForClientsThatAcceptIt) {
  std::string page = "<!DOCTYPE html><html><body>";
  for (int i = 0; page.size() < 8000; ++i) page += "<p>line " + std::to_string(i) + "</p>\n";
  std::ofstream(root_ + "/page.html") << page;
  auto p = Activate("1h", {});
  const std::string accept = "Accept-Encoding: gzip, br, zstd\r\n";
  auto r = Fetch(port_, "GET /static/page.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + accept + "\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Encoding").value_or(""), "zstd");
  EXPECT_EQ(r->Header("Vary").value_or(""), "Accept-Encoding");
  EXPECT_EQ(velport::testing::Decode("zstd", r->body), page);
  r = Fetch(port_, "GET /items/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + accept + "\r\n");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Header("Content-Encoding"));
  EXPECT_EQ(r->body, "{\"id\":\"1\",\"name\":\"apple\"}\n");
  p->Kill(SIGTERM);
  EXPECT_EQ(p->Wait(10s), 0);
}

// The activated socket's idle shutdown ends the whole service, the Unix
// socket's server too, as a clean stop.
TEST_F(ServiceExample, IdleExitOnTheActivatedSocketEndsTheService) {
  auto p = Activate("1s", {});
  auto r = Fetch(port_, Get("/healthz"));
  ASSERT_TRUE(r) << log_;
  EXPECT_EQ(r->body, "ok\n");
  ASSERT_TRUE(notify_.Await("READY=1", 10s, &states_));
  ASSERT_TRUE(notify_.Await("STOPPING=1", 20s, &states_));
  EXPECT_EQ(p->Wait(10s), 0);
  EXPECT_TRUE(AwaitLog(*p, "idle: shutting down", 1s, &log_)) << log_;
  EXPECT_FALSE(Exists(unixPath_));
  // No pings were asked for.
  EXPECT_EQ(std::count(states_.begin(), states_.end(), "WATCHDOG=1"), 0);
}

// Run directly, on a Unix socket: whether pings come follows WATCHDOG_USEC
// and WATCHDOG_PID; SIGINT stops as SIGTERM does.
TEST_F(ServiceExample, WatchdogOnlyForThisProcessAndSigintStops) {
  struct Case {
    std::vector<std::string> env;
    bool pings;
  } cases[] = {
      {{"WATCHDOG_USEC=100000"}, true},
      {{"WATCHDOG_USEC=100000", "WATCHDOG_PID=1"}, false},  // meant for another process
      {{"WATCHDOG_USEC=0"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    std::vector<std::string> env = c.env;
    env.push_back("NOTIFY_SOCKET=" + notify_.Path());
    ChildProcess p({VELPORT_SERVICE_BINARY, root_, "unix?path=" + unixPath_}, env);
    std::vector<std::string> states;
    ASSERT_TRUE(notify_.Await("READY=1", 10s, &states)) << p.ReadAll(1s);
    // Ten intervals: pings that are sent arrive well within it.
    EXPECT_EQ(notify_.Await("WATCHDOG=1", 1s, &states), c.pings);
    p.Kill(SIGINT);
    ASSERT_TRUE(notify_.Await("STOPPING=1", 10s, &states));
    EXPECT_EQ(p.Wait(10s), 0);
    std::string log;
    EXPECT_TRUE(AwaitLog(p, "velport: SIGINT: shutting down", 1s, &log)) << log;
  }
}

// An address that cannot be served: status 1 and the failure logged, no
// READY=1, and the address that was served already is closed again.
TEST_F(ServiceExample, AnAddressThatCannotBeServedFailsTheStart) {
  struct Case {
    std::string address, log;
  } cases[] = {
      {"unix?path=" + notify_.Dir() + "/none/x.sock",
       "listen unix " + notify_.Dir() + "/none/x.sock: bind: no such file or directory"},
      {"sysd?name=web", "velport: \"sysd?name=web\": "},  // nothing was handed down
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ChildProcess p({VELPORT_SERVICE_BINARY, root_, "unix?path=" + unixPath_, c.address},
                   {"NOTIFY_SOCKET=" + notify_.Path()});
    EXPECT_EQ(p.Wait(10s), 1);
    std::string log;
    EXPECT_TRUE(AwaitLog(p, c.log, 1s, &log)) << log;
    std::vector<std::string> states;
    while (auto s = notify_.Next(100ms)) states.push_back(*s);
    EXPECT_EQ(states, std::vector<std::string>{"STOPPING=1"});
    EXPECT_FALSE(Exists(unixPath_));
  }
}

// Every address also speaks cleartext HTTP/2 to a client that starts with
// its preface (a proxy in front, curl --http2-prior-knowledge), and each
// request leaves an access line on standard error.
TEST_F(ServiceExample, CleartextHttp2OnTcpAndUnixWithAccessLines) {
  if (Shell("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
  ChildProcess p({VELPORT_SERVICE_BINARY, root_, "127.0.0.1:" + std::to_string(port_), "unix?path=" + unixPath_},
                 {"NOTIFY_SOCKET=" + notify_.Path()});
  ASSERT_TRUE(notify_.Await("READY=1", 10s, &states_)) << p.ReadAll(1s);
  const std::string curl = "curl -s --max-time 10 --http2-prior-knowledge -w '%{http_version}' ";
  EXPECT_EQ(Shell(curl + "http://127.0.0.1:" + std::to_string(port_) + "/healthz"), "ok\n2");
  EXPECT_EQ(Shell(curl + "--unix-socket " + unixPath_ + " http://localhost/items/2"),
            "{\"id\":\"2\",\"name\":\"pear\"}\n2");
  std::string log;
  EXPECT_TRUE(AwaitLog(p, "127.0.0.1 - - [", 10s, &log)) << log;
  EXPECT_TRUE(AwaitLog(p, "] \"GET /items/2 HTTP/2.0\" 200 ", 10s, &log)) << log;
  p.Kill(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

// GET /upload shows a form for a file; POST /upload answers each part's
// name, file name, size and SHA-256 (curl -F as a browser would send the
// form), streamed through: a file of a few MiB is hashed as it comes.
TEST_F(ServiceExample, UploadFormAnswersEachPartsSizeAndHash) {
  if (Shell("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
  const std::string file = notify_.Dir() + "/upload.bin";
  Shell("head -c 3000000 /dev/urandom > " + file);
  ChildProcess p({VELPORT_SERVICE_BINARY, root_, "127.0.0.1:" + std::to_string(port_)},
                 {"NOTIFY_SOCKET=" + notify_.Path()});
  ASSERT_TRUE(notify_.Await("READY=1", 10s, &states_)) << p.ReadAll(1s);
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/upload";
  EXPECT_NE(Shell("curl -s --max-time 10 " + url).find("enctype=\"multipart/form-data\""), std::string::npos);
  const std::string sha = Shell("sha256sum " + file + " | cut -c1-64");
  ASSERT_EQ(sha.size(), 65u);
  EXPECT_EQ(Shell("curl -s --max-time 30 -F note=hi -F 'file=@" + file + ";filename=../a b.bin' " + url),
            "name=note size=2 sha256=8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4\n"
            "name=file filename=\"../a b.bin\" size=3000000 sha256=" + sha);
  ::unlink(file.c_str());
  p.Kill(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

// With --tls-cert/--tls-key every address serves HTTPS, and SIGHUP makes
// new connections get the pair the files hold then.
TEST_F(ServiceExample, TlsAndSighupReload) {
  if (Shell("command -v curl").empty() || Shell("command -v openssl").empty()) GTEST_SKIP() << "no curl or openssl";
  TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  ASSERT_EQ(certs.Issue("renewed", "renewed.test", "DNS:localhost,IP:127.0.0.1"), "");
  const std::string cert = certs.dir + "/served.pem", key = certs.dir + "/served-key.pem";
  auto install = [&](const std::string& from, const std::string& fromKey) {
    Shell("cp " + from + " " + cert + " && cp " + fromKey + " " + key);
  };
  install(certs.cert, certs.key);
  ChildProcess p({VELPORT_SERVICE_BINARY, "--tls-cert", cert, "--tls-key", key, root_,
                  "127.0.0.1:" + std::to_string(port_)},
                 {"NOTIFY_SOCKET=" + notify_.Path()});
  ASSERT_TRUE(notify_.Await("READY=1", 10s, &states_)) << p.ReadAll(1s);
  const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/healthz";
  EXPECT_EQ(Shell("curl -s --max-time 10 --cacert " + certs.root + " -w '%{http_version}' " + url), "ok\n2");
  const std::string servedName = "openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                                 " -brief </dev/null 2>&1 | grep -o 'Peer certificate: CN = [^,]*'";
  EXPECT_EQ(Shell(servedName), "Peer certificate: CN = localhost\n");
  install(certs.dir + "/renewed.pem", certs.dir + "/renewed-key.pem");
  p.Kill(SIGHUP);
  std::string log;
  ASSERT_TRUE(AwaitLog(p, "velport: SIGHUP: certificates reloaded", 10s, &log)) << log;
  EXPECT_EQ(Shell(servedName), "Peer certificate: CN = renewed.test\n");
  p.Kill(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

// GET /feed sends a line a second; when the service stops, the feed says
// goodbye and ends its response, so that the stop does not wait for it
// (the graceful shutdown would take its whole 30 s otherwise).
TEST_F(ServiceExample, FeedTicksAndEndsWhenTheServiceStops) {
  ChildProcess p({VELPORT_SERVICE_BINARY, root_, "127.0.0.1:" + std::to_string(port_)},
                 {"NOTIFY_SOCKET=" + notify_.Path()});
  ASSERT_TRUE(notify_.Await("READY=1", 10s, &states_)) << p.ReadAll(1s);
  auto c = Conn::Tcp("127.0.0.1", port_);
  ASSERT_TRUE(c.Send(Get("/feed")));
  ASSERT_TRUE(c.AwaitBytes("tick 2\n"));
  p.Kill(SIGTERM);
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body.starts_with("tick 1\ntick 2\n")) << r->body;
  EXPECT_TRUE(r->body.ends_with("\nbye\n")) << r->body;
  EXPECT_EQ(p.Wait(10s), 0);
}

// With --proxy-protocol the access lines name the client from the PROXY
// header (either version, IPv4 or IPv6); a connection without one is
// closed unanswered. Without the flag such a line is a bad request.
TEST_F(ServiceExample, ProxyProtocolNamesTheClientOnAccessLines) {
  const std::string get = "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string v2Tcp6 = std::string("\r\n\r\n\0\r\nQUIT\n\x21\x21\x00\x24", 16) +
                             std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x05" +
                             std::string(16, '\0') + "\x01\x02\x01\xbb";
  struct Case {
    std::string header, addr;
  } cases[] = {
      {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n", "192.0.2.1"},
      {"PROXY TCP6 2001:db8::1 2001:db8::2 56324 443\r\n", "2001:db8::1"},
      {std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16) + std::string("\xc0\x00\x02\x07", 4) +
           "\xc6\x33\x64\x02" + "\x04\xd2\x01\xbb",
       "192.0.2.7"},
      {v2Tcp6, "2001:db8::5"},
  };
  {
    ChildProcess p({VELPORT_SERVICE_BINARY, "--proxy-protocol", root_, "127.0.0.1:" + std::to_string(port_)},
                   {"NOTIFY_SOCKET=" + notify_.Path()});
    ASSERT_TRUE(notify_.Await("READY=1", 10s, &states_)) << p.ReadAll(1s);
    std::string log;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.addr);
      auto r = Fetch(port_, c.header + get);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "ok\n");
      EXPECT_TRUE(AwaitLog(p, c.addr + " - - [", 10s, &log)) << log;
    }
    Conn bare = Conn::Tcp("127.0.0.1", port_);
    ASSERT_TRUE(bare.Send(get));
    std::string rest;
    EXPECT_TRUE(bare.WaitClosed(10s, &rest));
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(AwaitLog(p, "http: PROXY header error from 127.0.0.1:", 10s, &log)) << log;
    p.Kill(SIGTERM);
    EXPECT_EQ(p.Wait(10s), 0);
  }
  ChildProcess p({VELPORT_SERVICE_BINARY, root_, "127.0.0.1:" + std::to_string(port_)},
                 {"NOTIFY_SOCKET=" + notify_.Path()});
  ASSERT_TRUE(notify_.Await("READY=1", 10s, &states_)) << p.ReadAll(1s);
  auto r = Fetch(port_, cases[0].header + get);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  std::string log;
  // The line names the connection's peer, and the PROXY line as the request.
  EXPECT_TRUE(AwaitLog(p, "] \"PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\" 400 ", 10s, &log)) << log;
  EXPECT_NE(log.find(" 127.0.0.1 - - ["), std::string::npos) << log;
  EXPECT_EQ(log.find("192.0.2.1 - - ["), std::string::npos) << log;
  p.Kill(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

// Each request has an ID (the client's when it is a plain token), which
// the JSON access line carries; GET /metrics counts the requests by route.
TEST_F(ServiceExample, RequestIDsJsonLinesAndMetrics) {
  ChildProcess p({VELPORT_SERVICE_BINARY, "--log-format=json", root_, "127.0.0.1:" + std::to_string(port_)},
                 {"NOTIFY_SOCKET=" + notify_.Path()});
  ASSERT_TRUE(notify_.Await("READY=1", 10s, &states_)) << p.ReadAll(1s);
  auto r = Fetch(port_, "GET /items/1 HTTP/1.1\r\nHost: a\r\nX-Request-ID: edge-7\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("X-Request-ID"), "edge-7");
  r = Fetch(port_, "GET /healthz HTTP/1.1\r\nHost: a\r\nX-Request-ID: not a token\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  const std::optional<std::string> made = r->Header("X-Request-ID");
  ASSERT_TRUE(made);
  EXPECT_TRUE(std::regex_match(*made, std::regex("[0-9a-f]{32}"))) << *made;
  std::string log;
  ASSERT_TRUE(AwaitLog(p, "\"request_id\":\"" + *made + "\"}", 10s, &log)) << log;
  EXPECT_NE(log.find("\"uri\":\"/items/1\",\"proto\":\"HTTP/1.1\",\"host\":\"a\",\"status\":200,"), std::string::npos)
      << log;
  EXPECT_NE(log.find("\"request_id\":\"edge-7\"}"), std::string::npos) << log;
  // Each access line is the object alone: standard error is JSON Lines.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"uri\":") != std::string::npos) {
      EXPECT_TRUE(line.starts_with("{\"time\":\"")) << line;
    }
  }
  auto m = Fetch(port_, "GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_NE(m->body.find("velport_http_requests_total{code=\"2xx\",method=\"GET\",route=\"GET /items/{id}\"} 1\n"),
            std::string::npos)
      << m->body;
  EXPECT_NE(m->body.find("velport_http_open_connections "), std::string::npos) << m->body;
  p.Kill(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

// /ws/echo sends each WebSocket message back, through the access log's
// writer, and answers a close; a plain GET there is refused with 400.
TEST_F(ServiceExample, WebSocketEcho) {
  ChildProcess p({VELPORT_SERVICE_BINARY, root_, "127.0.0.1:" + std::to_string(port_)},
                 {"NOTIFY_SOCKET=" + notify_.Path()});
  ASSERT_TRUE(notify_.Await("READY=1", 10s, &states_)) << p.ReadAll(1s);
  {
    WsClient c(port_, "/ws/echo", "Sec-WebSocket-Extensions: permessage-deflate\r\n");
    ASSERT_EQ(c.status(), 101) << c.head();
    EXPECT_EQ(c.Field("Sec-WebSocket-Extensions"), "permessage-deflate");
    ASSERT_TRUE(c.SendMessage(true, "hello, hello", true));
    auto f = c.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode(), 1);
    EXPECT_EQ(c.Inflate(*f), "hello, hello");
    ASSERT_TRUE(c.SendFrame(0x88, std::string("\x03\xe8", 2)));
    f = c.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->closeCode(), 1000);
    EXPECT_TRUE(c.WaitClosed());
  }
  auto r = Fetch(port_, Get("/ws/echo"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  std::string log;
  EXPECT_TRUE(AwaitLog(p, "\"GET /ws/echo HTTP/1.1\" 400 ", 10s, &log)) << log;
  p.Kill(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

}  // namespace
}  // namespace velport::testing
