// The units in examples/systemd, run the way systemd runs them: the socket
// that velport-hello.socket describes, opened by systemd-socket-activate
// and named as FileDescriptorName says, and on its first connection the
// program and address of velport-hello.service's ExecStart (the demo built
// here, and a short idle timeout so that the test need not wait 30 s).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/unit_file.h"

namespace velport::testing {
namespace {

using namespace std::chrono_literals;

const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// What the units say, and what the test takes from them.
struct Units {
  std::string host;        // of ListenStream
  std::string fdName;      // FileDescriptorName
  std::string program;     // ExecStart's program
  std::string address;     // ExecStart's argument, unquoted
};

Units ReadUnits() {
  auto socket = ReadExampleUnit("velport-hello.socket");
  auto service = ReadExampleUnit("velport-hello.service");
  Units u;
  const std::string listen = socket["ListenStream"];
  u.host = listen.substr(0, listen.rfind(':'));
  u.fdName = socket["FileDescriptorName"];
  const std::string exec = service["ExecStart"];
  const auto blank = exec.find(' ');
  u.program = exec.substr(0, blank);
  if (blank != std::string::npos) u.address = exec.substr(blank + 1);
  if (u.address.size() >= 2 && u.address.front() == '"' && u.address.back() == '"') {
    u.address = u.address.substr(1, u.address.size() - 2);
  }
  return u;
}

// A port on `host` that nothing listens on just now.
int FreePort(const std::string& host) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Reads standard-error lines until one matches `pattern`; every line read
// goes to `seen`, for the failure message.
bool AwaitLine(ChildProcess& p, const std::string& pattern, std::chrono::milliseconds timeout,
               std::string* seen, std::string* line = nullptr) {
  const std::regex re(pattern);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto l = p.ReadLine(left);
    if (!l) return false;
    *seen += *l + "\n";
    if (std::regex_match(*l, re)) {
      if (line) *line = *l;
      return true;
    }
  }
}

class SystemdExample : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(VELPORT_ACTIVATE_TOOL, X_OK) != 0) GTEST_SKIP() << "no systemd-socket-activate";
  }
};

TEST(SystemdExampleUnits, DescribeTheDemoOnANamedSocketWithIdleTimeout) {
  const Units u = ReadUnits();
  EXPECT_EQ(u.host, "127.0.0.1");
  EXPECT_EQ(u.fdName, "web");
  EXPECT_EQ(u.program, "/usr/local/bin/velport-simple");
  EXPECT_EQ(u.address, "sysd?name=" + u.fdName + "&idle_timeout=30s");
}

// Each start: the socket is opened before the program runs, the first
// connection starts the program, which serves it, logs the idle shutdown's
// "<nil>" and exits 0; the next connection starts it afresh.
TEST_F(SystemdExample, FirstConnectionStartsTheDemoWhichEndsWhenIdleAndStartsAgain) {
  const Units u = ReadUnits();
  const std::string address = std::regex_replace(u.address, std::regex("idle_timeout=[^&]*"), "idle_timeout=1s");
  ASSERT_NE(address, u.address) << "the service's address has no idle_timeout";
  const int port = FreePort(u.host);
  ASSERT_NE(port, 0);
  const std::string listen = u.host + ":" + std::to_string(port);
  const std::string quotedListen = std::regex_replace(listen, std::regex("\\."), "\\.");

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    // The tool's own messages go to standard error, wherever it runs.
    ChildProcess p({VELPORT_ACTIVATE_TOOL, "-l", listen, "--fdname=" + u.fdName, VELPORT_SIMPLE_BINARY,
                    address},
                   {"SYSTEMD_LOG_TARGET=console"});
    std::string seen, line;
    ASSERT_TRUE(AwaitLine(p, "Listening on " + quotedListen + " as 3\\.", 10s, &seen)) << seen;

    auto r = Fetch(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << seen << p.ReadAll(1s);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello\n");

    // Activated by name, with an idle tracker.
    ASSERT_TRUE(AwaitLine(p, kPrefix + "Got ctx: .*", 10s, &seen, &line)) << seen;
    const std::string hex = "0x[0-9a-f]+";
    EXPECT_TRUE(std::regex_match(line, std::regex(kPrefix + "Got ctx: &\\{SystemdFD " + hex + " " + hex + " " + hex +
                                                  " " + hex + " <nil> " + hex + "\\}")))
        << line;
    EXPECT_EQ(p.ReadLine(10s), ",  err: <nil>");
    line = p.ReadLine(10s).value_or("");
    EXPECT_TRUE(std::regex_match(line, std::regex(kPrefix + quotedListen))) << line;

    // Idle for the timeout: the server shuts itself down and the program ends.
    line = p.ReadLine(30s).value_or("");
    EXPECT_TRUE(std::regex_match(line, std::regex(kPrefix + "<nil>"))) << line;
    EXPECT_EQ(p.Wait(10s), 0);
  }
}

}  // namespace
}  // namespace velport::testing
