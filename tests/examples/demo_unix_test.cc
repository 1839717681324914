// The demonstration program on a Unix-domain socket address: its log lines
// and its greeting over the socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"

namespace velport::testing {
namespace {

using namespace std::chrono_literals;

// The line without its logger prefix "YYYY/MM/DD hh:mm:ss ", or nullopt
// when the prefix is not there.
std::optional<std::string> afterPrefix(const std::string& line) {
  // Each 'd' stands for a digit and any other character for itself, 20 in all. "2024/01/02
  // 03:04:05 Awake" gives "Awake"; a line of just the prefix gives an empty string, not nullopt.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return std::nullopt;
  }
  return line.substr(shape.size());
}

// Accepts a non-null reference as the program logs it: "0x", then lower-case hex digits without a
// leading zero. "0x7f3a" passes; "0x", "0x0" and "<nil>" do not.
bool isHexRef(const std::string& s) {
  return s.size() > 2 && s.compare(0, 2, "0x") == 0 && s[2] != '0' &&
         s.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
}

// Gives each test a new directory for its socket file and removes it with its contents afterwards.
class DemoUnix : public ::testing::Test {
 protected:
  void SetUp() override {
    // temp_directory_path() honours TMPDIR.
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/velport-demo-unix-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload reports a failure here instead of throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(DemoUnix, ServesTheGreetingOnTheSocket) {
  const std::string path = dir_ + "/web.sock";
  ChildProcess p({VELPORT_SIMPLE_BINARY, "unix?path=" + path + "&mode=600"});
  const std::string ctxLine = p.ReadLine(10s).value_or("");
  const std::string errLine = p.ReadLine(10s).value_or("");
  const std::string addrLine = p.ReadLine(10s).value_or("");
  // "&{UnixSocket <listener> <server> <nil> <done> <config> <nil>}"
  const std::string ctx = afterPrefix(ctxLine).value_or("");
  const std::string head = "Got ctx: &{", tail = "}";
  // The size check comes first: it guarantees text between the head and the closing brace, so the
  // subtraction below cannot wrap around.
  ASSERT_TRUE(ctx.size() > head.size() + tail.size() && ctx.compare(0, head.size(), head) == 0 && ctx.back() == '}')
      << ctxLine;
  std::istringstream fields(ctx.substr(head.size(), ctx.size() - head.size() - tail.size()));
  // Splits at white space, so the type name and its six values become f[0] to f[6].
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  ASSERT_EQ(f.size(), 7u) << ctxLine;
  EXPECT_EQ(f[0], "UnixSocket");
  EXPECT_TRUE(isHexRef(f[1]) && isHexRef(f[2]) && isHexRef(f[4]) && isHexRef(f[5])) << ctxLine;
  EXPECT_EQ(f[3], "<nil>");
  EXPECT_EQ(f[6], "<nil>");
  EXPECT_EQ(errLine, ",  err: <nil>");
  // The address logged is the bare path, without the "unix?path=" and mode of the argument.
  EXPECT_EQ(afterPrefix(addrLine), path) << addrLine;

  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link in its place would not pass as a socket.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type and keeps the permission, set-id and sticky bits; mode=600 has to
  // arrive as octal 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Conn c = Conn::Unix(path);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3; ++i) {  // one connection, kept alive
    ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "hello\n");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("Content-Length"), "6");
  }
}

TEST_F(DemoUnix, ServesOnAnAbstractName) {
  // An abstract name has no file and so does not live in the test's directory. The pid keeps it
  // from colliding with another run at the same time.
  const std::string name = "@velport-demo-" + std::to_string(getpid());
  ChildProcess p({VELPORT_SIMPLE_BINARY, "unix?path=" + name});
  ASSERT_TRUE(p.ReadLine(10s));
  EXPECT_EQ(p.ReadLine(10s), ",  err: <nil>");
  EXPECT_EQ(afterPrefix(p.ReadLine(10s).value_or("")), name);
  Conn c = Conn::Unix(name);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello\n");
}

TEST_F(DemoUnix, RefusedSocketWritesOnlyTheContextMessage) {
  // The parent directory is never created, so bind fails with "no such file or directory".
  const std::string path = dir_ + "/missing/web.sock";
  ChildProcess p({VELPORT_SIMPLE_BINARY, "unix?path=" + path});
  EXPECT_EQ(p.Wait(10s), 0);
  const std::string all = p.ReadAll(5s);
  // Takes one prefix off the whole output and compares the rest exactly, so a second log message
  // would fail the test.
  EXPECT_EQ(afterPrefix(all), "Got ctx: <nil>\n,  err: listen unix " + path + ": bind: no such file or directory\n")
      << all;
}

}  // namespace
}  // namespace velport::testing
