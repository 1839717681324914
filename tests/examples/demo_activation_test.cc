// The demonstration program on an inherited socket, as a service manager
// starts it: descriptor 3 with LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES, and
// through the real activation tool, which starts it on the first connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/http_client.h"
#include "support/loopback.h"
#include "support/process.h"

namespace velport::testing {
namespace {

using namespace std::chrono_literals;

// Runs the demonstration program on sockets it did not open, handed over either by the test or by
// systemd-socket-activate. The first three tests pass a loopback listener through StartActivated,
// then check the startup lines, the greeting and the way the process ends. The last one lets the
// tool hold two Unix sockets and start the program on the first connection, so it must connect
// before it can read the program's log. In all of them the output is consumed in order: context,
// error, address.
const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

using TcpSocket = testing::LoopbackListener;

// Passes the listener on with the variables of the activation protocol. The name in LISTEN_FDNAMES
// has to agree with name= in the address, since the program picks its socket by it.
std::unique_ptr<ChildProcess> StartActivated(const std::string& addr, const TcpSocket& s) {
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{VELPORT_SIMPLE_BINARY, addr},
      std::vector<std::string>{"LISTEN_PID=self", "LISTEN_FDS=1", "LISTEN_FDNAMES=web"}, std::vector<int>{s.fd});
}

TEST(DemoActivation, ServesTheInheritedSocketWithoutIdler) {
  TcpSocket s;
  auto p = StartActivated("sysd?name=web", s);
  auto ctxLine = p->ReadLine(10s).value_or("");
  EXPECT_TRUE(std::regex_match(
      ctxLine, std::regex(kPrefix + R"(Got ctx: &\{SystemdFD 0x[0-9a-f]+ 0x[0-9a-f]+ <nil> 0x[0-9a-f]+ <nil> 0x[0-9a-f]+\})")))
      << ctxLine;
  // The context and the error are one log message with a line break inside, so this second line
  // carries no timestamp.
  EXPECT_EQ(p->ReadLine(10s), ",  err: <nil>");
  auto addrLine = p->ReadLine(10s).value_or("");
  EXPECT_TRUE(std::regex_match(addrLine, std::regex(kPrefix + "127\\.0\\.0\\.1:" + std::to_string(s.port))))
      << addrLine;
  auto r = Fetch(s.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello\n");
  p->Kill(SIGTERM);
  EXPECT_EQ(p->Wait(10s), -SIGTERM);
}

TEST(DemoActivation, IdleTimeoutEndsTheProgramWithNilResult) {
  TcpSocket s;
  auto p = StartActivated("sysd?name=web&idle_timeout=1s", s);
  auto ctxLine = p->ReadLine(10s).value_or("");
  // Differs from the run without idle_timeout in the third value, which is a reference here
  // instead of <nil>.
  EXPECT_TRUE(std::regex_match(
      ctxLine,
      std::regex(kPrefix + R"(Got ctx: &\{SystemdFD 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ <nil> 0x[0-9a-f]+\})")))
      << ctxLine;
  EXPECT_EQ(p->ReadLine(10s), ",  err: <nil>");
  ASSERT_TRUE(p->ReadLine(10s));  // the address
  auto result = p->ReadLine(30s).value_or("");
  EXPECT_TRUE(std::regex_match(result, std::regex(kPrefix + "<nil>"))) << result;
  EXPECT_EQ(p->Wait(10s), 0);
}

TEST(DemoActivation, RequestsKeepAnIdleTrackedServerAlive) {
  TcpSocket s;
  auto p = StartActivated("sysd?name=web&idle_timeout=1500ms", s);
  // Takes the context, error and address lines, so the program has started serving before the
  // clock below starts.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->ReadLine(10s));
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    auto r = Fetch(s.port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello\n");
    // Pauses of 100 ms stay far below the 1500 ms timeout, so the server is not idle long enough
    // to stop.
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(p->Wait(1ms), std::nullopt);
  EXPECT_EQ(p->Wait(30s), 0);  // and once the requests stop, it ends
}

TEST(DemoActivation, StartedBySystemdSocketActivateOnTheFirstConnection) {
  const std::string tool = VELPORT_ACTIVATE_TOOL;
  // The tool is optional on the build machine: an empty path or one that cannot be executed skips
  // the test instead of failing it.
  if (tool.empty() || access(tool.c_str(), X_OK) != 0) GTEST_SKIP() << "systemd-socket-activate is not installed";
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/activate-XXXXXX";
  // mkdtemp replaces the X's in place, so dir holds the real path from here on.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // Removes the directory on every way out, including a failed ASSERT, which returns early. The
  // process is declared later and so destroyed first, before its sockets' directory goes.
  struct RemoveDir {
    std::string path;
    ~RemoveDir() { std::filesystem::remove_all(path); }
  } removeDir{dir};
  const std::string admin = dir + "/admin.sock", web = dir + "/web.sock";

  // Two sockets, so that the name, not the position, picks the second one.
  ChildProcess p({tool, "-l", admin, "-l", web, "--fdname=admin:web", VELPORT_SIMPLE_BINARY, "sysd?name=web"});
  std::optional<std::string> line;
  // Counts one "Listening on " line for each socket. Connecting before both are reported could
  // find no socket file yet.
  int listening = 0;
  while (listening < 2 && (line = p.ReadLine(10s))) listening += line->starts_with("Listening on ");
  ASSERT_EQ(listening, 2) << line.value_or("<no line>");

  // This connection is what makes the tool start the program; the request waits in the socket
  // until the program accepts it.
  auto conn = Conn::Unix(web);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello\n");

  // The tool's own lines, then the program's.
  while ((line = p.ReadLine(10s)) && line->find("Got ctx: ") == std::string::npos) {
  }
  const std::string ctxLine = line.value_or("");
  EXPECT_TRUE(std::regex_match(ctxLine, std::regex(kPrefix + R"(Got ctx: &\{SystemdFD 0x[0-9a-f]+ 0x[0-9a-f]+ <nil> )"
                                                          R"(0x[0-9a-f]+ <nil> 0x[0-9a-f]+\})")))
      << ctxLine;
  EXPECT_EQ(p.ReadLine(10s), ",  err: <nil>");
  // The address is the socket's own path, not the descriptor's name.
  auto addrLine = p.ReadLine(10s).value_or("");
  EXPECT_TRUE(std::regex_search(addrLine, std::regex("^" + kPrefix))) << addrLine;
  // The path is compared as plain text because it may hold characters special to a regex. The
  // prefix "YYYY/MM/DD hh:mm:ss " has 10 + 1 + 8 + 1 = 20 characters, so the size check leaves
  // room for nothing but the path.
  EXPECT_TRUE(addrLine.ends_with(" " + web) && addrLine.size() == 20 + web.size()) << addrLine;
  p.Kill(SIGTERM);
  EXPECT_EQ(p.Wait(10s), -SIGTERM);
}

}  // namespace
}  // namespace velport::testing
