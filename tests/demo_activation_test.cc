// The demonstration program on an inherited socket, as a service manager
// starts it: descriptor 3 with LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "support/http_client.h"
#include "support/process.h"

namespace velport::testing {
namespace {

using namespace std::chrono_literals;

// Starts the demonstration program on a listening socket that the test itself opened, and checks
// its log lines, its answers and how it ends. Each test creates a TcpSocket, hands it to
// StartActivated and reads the startup output in order: context, error, address. The three tests
// cover a server without an idle timeout, one that times out, and one kept alive by requests. The
// socket is declared before the process, so it outlives it.
const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// A loopback listener, open for the object's lifetime. Connections queue in its backlog even
// before the child accepts, so a test need not wait for the server to be ready.
struct TcpSocket {
  TcpSocket() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 128);
    // The bind above asked for port 0, so the port the system chose has to be read back.
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TcpSocket() { close(fd); }
  int fd, port;
};

// LISTEN_PID must match the receiving process, whose pid is not known before it starts, hence
// "self" instead of a number. LISTEN_FDS=1 announces the one descriptor in the last argument, and
// "web" is the name that the address selects with name=web.
std::unique_ptr<ChildProcess> StartActivated(const std::string& addr, const TcpSocket& s) {
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{VELPORT_SIMPLE_BINARY, addr},
      std::vector<std::string>{"LISTEN_PID=self", "LISTEN_FDS=1", "LISTEN_FDNAMES=web"}, std::vector<int>{s.fd});
}

TEST(DemoActivation, ServesTheInheritedSocketWithoutIdler) {
  TcpSocket s;
  auto p = StartActivated("sysd?name=web", s);
  auto ctxLine = p->ReadLine(10s).value_or("");
  // The third value after SystemdFD is <nil> here; with idle_timeout set, as in the next test, it
  // is a reference.
  EXPECT_TRUE(std::regex_match(
      ctxLine, std::regex(kPrefix + R"(Got ctx: &\{SystemdFD 0x[0-9a-f]+ 0x[0-9a-f]+ <nil> 0x[0-9a-f]+ <nil> 0x[0-9a-f]+\})")))
      << ctxLine;
  EXPECT_EQ(p->ReadLine(10s), ",  err: <nil>");
  auto addrLine = p->ReadLine(10s).value_or("");
  EXPECT_TRUE(std::regex_match(addrLine, std::regex(kPrefix + "127\\.0\\.0\\.1:" + std::to_string(s.port))))
      << addrLine;
  auto r = Fetch(s.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello\n");
  p->Kill(SIGTERM);
  // A negative result is the signal that ended the process, as opposed to an exit status.
  EXPECT_EQ(p->Wait(10s), -SIGTERM);
}

TEST(DemoActivation, IdleTimeoutEndsTheProgramWithNilResult) {
  TcpSocket s;
  auto p = StartActivated("sysd?name=web&idle_timeout=1s", s);
  auto ctxLine = p->ReadLine(10s).value_or("");
  EXPECT_TRUE(std::regex_match(
      ctxLine,
      std::regex(kPrefix + R"(Got ctx: &\{SystemdFD 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ <nil> 0x[0-9a-f]+\})")))
      << ctxLine;
  EXPECT_EQ(p->ReadLine(10s), ",  err: <nil>");
  ASSERT_TRUE(p->ReadLine(10s));  // the address
  // With no request sent, the one-second idle timeout runs out and the program logs its nil
  // result; 30 s is only the upper limit.
  auto result = p->ReadLine(30s).value_or("");
  EXPECT_TRUE(std::regex_match(result, std::regex(kPrefix + "<nil>"))) << result;
  EXPECT_EQ(p->Wait(10s), 0);
}

TEST(DemoActivation, RequestsKeepAnIdleTrackedServerAlive) {
  TcpSocket s;
  auto p = StartActivated("sysd?name=web&idle_timeout=1500ms", s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->ReadLine(10s));
  // Three seconds is twice the 1500 ms timeout, so a server that ignored requests when measuring
  // idleness would be gone before the loop ends.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    auto r = Fetch(s.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello\n");
    std::this_thread::sleep_for(100ms);
  }
  // nullopt means that the process has not exited.
  EXPECT_EQ(p->Wait(1ms), std::nullopt);
  EXPECT_EQ(p->Wait(30s), 0);  // and once the requests stop, it ends
}

}  // namespace
}  // namespace velport::testing
