// Listeners on inherited descriptors. The activation environment is read
// once per process, so every case runs the probe program in a child process
// with the descriptors at 3, 4, ... and the variables the case needs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "velport/base/values.h"

namespace velport::testing {
namespace {

using namespace std::chrono_literals;

// Descriptors this test process owns; close-on-exec here, the child gets
// them through ChildProcess's placement.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  // The moved-from object is left with -1, so the descriptor is closed once, by its new owner.
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

// A listening loopback socket. The address is bound with port 0, which lets the system choose, so
// the real port has to be read back before Listener() can name it.
struct TcpSocket : Fd {
  TcpSocket() : Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 16), 0);
    socklen_t len = sizeof a;
    // Overwrites the port 0 in the address with the one bind assigned.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  std::string Listener() const { return "tcp 127.0.0.1:" + std::to_string(port); }
  int port = 0;
};

// Bound like TcpSocket but of datagram type, so it is a real socket that still can't serve as a
// stream listener.
struct UdpSocket : Fd {
  UdpSocket() : Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
};

// Bind creates a socket file at the path, and closing the descriptor doesn't remove it. The tests
// put it inside a TempDir, which clears it away.
struct UnixSocket : Fd {
  UnixSocket(std::string p, int type) : Fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0)), path(std::move(p)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copying at most one byte less than the array holds leaves the last zero of the cleared
    // struct as terminator.
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Datagram sockets have no listen step, so asking for it would fail.
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd, 16), 0);
    }
  }
  std::string Listener() const { return "unix " + path; }
  std::string path;
};

// A directory for the socket files and plain files of one test, removed with all its contents when
// the test ends.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the template would start at the file system root.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sysd-test-XXXXXX";
    path_ = mkdtemp(tmpl.data()) ? tmpl : "";
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An open descriptor that is no socket, for the cases that expect kNotSocket.
struct RegularFile : Fd {
  explicit RegularFile(const std::string& path) : Fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
};

// What one probe run printed, sorted by line prefix, with the whole output in all for failure
// messages. The process id is kept because some expected texts contain it.
struct ProbeRun {
  pid_t pid = -1;
  std::vector<std::string> calls;  // the "call: " lines
  std::string env;                 // the "env: " line
  std::string fds;                 // the "fds: " line
  std::string all;
};

// Runs the probe to its end with the descriptors at 3 and up. The output is read until the stream
// ends, then the exit status must be 0, so a timeout or a death by signal fails the test as well.
ProbeRun RunProbe(std::vector<std::string> args, std::vector<std::string> env, std::vector<int> fds = {}) {
  args.insert(args.begin(), VELPORT_SYSD_PROBE_BINARY);
  ChildProcess p(std::move(args), std::move(env), std::move(fds));
  ProbeRun r;
  r.pid = p.Pid();
  r.all = p.ReadAll(30s);
  EXPECT_EQ(p.Wait(30s), 0) << r.all;
  size_t start = 0;
  // Cuts the output at each newline; a last piece without one shows up only in all.
  for (size_t nl; (nl = r.all.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = r.all.substr(start, nl - start);
    // Call lines pile up in printed order, which the tests compare with the order of their
    // arguments; env and fds keep the last line seen.
    if (line.starts_with("call: ")) r.calls.push_back(line);
    if (line.starts_with("env: ")) r.env = line;
    if (line.starts_with("fds: ")) r.fds = line;
  }
  // The closing "end" line shows that the probe got through its whole argument list.
  EXPECT_TRUE(r.all.ends_with("end\n")) << r.all;
  return r;
}

// The probe's line for a call through GetListener(addr) ...
std::string Opened(const std::string& listener) {
  return "call: type=SystemdFD config=sysd err=<nil> cause=<nil> listener=" + listener;
}
// The cause stays <nil> for refusals that wrap no other error, such as an index out of range.
std::string Refused(const std::string& err, const std::string& cause = "<nil>") {
  return "call: type=Unknown config=none err=" + err + " cause=" + cause + " listener=<nil>";
}
// ... and for a call on a record made by hand.
std::string RecOpened(const std::string& listener) {
  return "call: type=- config=- err=<nil> cause=<nil> listener=" + listener;
}
std::string RecRefused(const std::string& err) {
  return "call: type=- config=- err=" + err + " cause=<nil> listener=<nil>";
}

// The environment line expected once the three variables have been removed.
const std::string kUnsetEnv = "env: LISTEN_PID=<unset> LISTEN_FDS=<unset> LISTEN_FDNAMES=<unset>";
const std::string kNotSocket = "getsockopt: socket operation on non-socket";

// Takes the expected wording from ParseInt itself, so the tests follow its messages without
// spelling them out.
std::string IntErr(const std::string& text) { return ParseInt(text).err.Message(); }

// Neither check_pid=false nor a later correction of the variables gets round a failed first read.
// Each case holds the starting environment, the full error and the cause it wraps.
TEST(SysdListener, UnreadableEnvironmentIsReportedByEveryCall) {
  struct Case {
    std::vector<std::string> env;
    std::string err;
    std::string cause;
  };
  // LISTEN_PID is parsed before LISTEN_FDS, so with neither set the error names LISTEN_PID. The
  // twenty nines exceed a 64-bit integer and fail as out of range, not as malformed text.
  const Case cases[] = {
      {{}, "invalid LISTEN_PID, err: " + IntErr(""), IntErr("")},
      {{"LISTEN_PID=abc", "LISTEN_FDS=1"}, "invalid LISTEN_PID, err: " + IntErr("abc"), IntErr("abc")},
      {{"LISTEN_PID=self", "LISTEN_FDNAMES=web"}, "invalid LISTEN_FDS, err: " + IntErr(""), IntErr("")},
      {{"LISTEN_PID=self", "LISTEN_FDS=1x"}, "invalid LISTEN_FDS, err: " + IntErr("1x"), IntErr("1x")},
      {{"LISTEN_PID=self", "LISTEN_FDS=99999999999999999999"},
       "invalid LISTEN_FDS, err: " + IntErr("99999999999999999999"), IntErr("99999999999999999999")},
  };
  TcpSocket s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // Later calls see the first read's error, even once the variables are
    // right: the environment is read once.
    auto r = RunProbe({"sysd?idx=0&unset_env=false", "sysd?idx=0&check_pid=false&unset_env=false", "set:LISTEN_PID=1",
                       "set:LISTEN_FDS=1", "sysd?idx=0&check_pid=false"},
                      c.env, {s.fd});
    // Three refusals for five arguments: the two "set:" steps print no call line.
    EXPECT_EQ(r.calls, std::vector<std::string>(3, Refused(c.err, c.cause)));
    EXPECT_EQ(r.env, kUnsetEnv);  // removed on failure too
  }
}

// The upper bound in the message is the count itself and is exclusive: with LISTEN_FDS=2 the
// indices 0 and 1 open descriptors 3 and 4, while 2 is refused.
TEST(SysdListener, ChoosesByIndexAndKeepsTheRecordAfterRemoval) {
  TcpSocket a, b;
  auto r = RunProbe({"sysd?idx=0", "sysd?idx=1", "sysd?idx=2", "sysd?idx=-1", "rec:idx=0&name=nothing"},
                    {"LISTEN_PID=self", "LISTEN_FDS=2"}, {a.fd, b.fd});
  EXPECT_EQ(r.calls, (std::vector<std::string>{
                         Opened(a.Listener()),
                         Opened(b.Listener()),  // found although the first call removed the variables
                         Refused("invalid fd index, expected between 0 and 2, got: 2"),
                         Refused("invalid fd index, expected between 0 and 2, got: -1"),
                         RecOpened(a.Listener()),  // the index wins over the name
                     }));
  EXPECT_EQ(r.env, kUnsetEnv);
}

TEST(SysdListener, RefusesIndicesOutsideTheCountOrTheDescriptorRange) {
  auto none = RunProbe({"sysd?idx=0"}, {"LISTEN_PID=self", "LISTEN_FDS=0"});
  EXPECT_EQ(none.calls, std::vector<std::string>{Refused("invalid fd index, expected between 0 and 0, got: 0")});
  // A negative count parses as a number, so the refusal comes from the index check, where no index
  // can lie between 0 and -3.
  auto negative = RunProbe({"sysd?idx=0"}, {"LISTEN_PID=self", "LISTEN_FDS=-3"});
  EXPECT_EQ(negative.calls, std::vector<std::string>{Refused("invalid fd index, expected between 0 and -3, got: 0")});

  // 3 + 2147483644 is the largest descriptor number; one more does not fit.
  auto huge = RunProbe({"sysd?idx=2147483645&unset_env=0", "sysd?idx=9223372036854775806&unset_env=0",
                        "sysd?idx=2147483644"},
                       {"LISTEN_PID=self", "LISTEN_FDS=9223372036854775807"});
  // With the count at the 64-bit maximum, only the descriptor range can refuse. Index 2147483645
  // would need descriptor 2147483648, one past a 32-bit int, and adding 3 to the second index
  // would overflow 64 bits. The last index passes the check and fails at fcntl, because nothing is
  // open at 2147483647.
  EXPECT_EQ(huge.calls,
            (std::vector<std::string>{
                Refused("invalid fd index, expected between 0 and 9223372036854775807, got: 2147483645"),
                Refused("invalid fd index, expected between 0 and 9223372036854775807, got: 9223372036854775806"),
                Refused("file file+net sysdfd_2147483647: fcntl: bad file descriptor", "fcntl: bad file descriptor"),
            }));
}

// Descriptor 3 is a working listener and descriptor 4 a plain file. The file is refused with an
// error that contains its name, which is how the test sees what name was given to it.
TEST(SysdListener, NamesDescriptorsFromLISTEN_FDNAMESOrByNumber) {
  TempDir dir;
  TcpSocket tcp;
  RegularFile file(dir / "plain");
  auto wrapErr = [&](const std::string& name) {
    return Refused("file file+net " + name + ": " + kNotSocket, kNotSocket);
  };
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::vector<std::string> calls;
  };
  // In the last case "web::admin" splits into web, an empty name and admin. Index 1 and the empty
  // name therefore both lead to descriptor 4, the plain file.
  const Case cases[] = {
      // no names: index 0 is the empty name, later ones are named by number
      {{},
       {"sysd?idx=0&unset_env=0", "sysd?idx=1&unset_env=0", "sysd?name=&unset_env=0", "sysd?name=web"},
       {Opened(tcp.Listener()), wrapErr("sysdfd_4"), Opened(tcp.Listener()),
        Refused(R"(fdName not found: "web", LISTEN_FDNAMES:"")")}},
      // fewer names than descriptors
      {{"LISTEN_FDNAMES=web"},
       {"sysd?idx=1&unset_env=0", "sysd?name=web&unset_env=0", "sysd?name="},
       {wrapErr("sysdfd_4"), Opened(tcp.Listener()), Refused(R"(fdName not found: "", LISTEN_FDNAMES:"web")")}},
      // an empty name in the list is still that descriptor's name
      {{"LISTEN_FDNAMES=web::admin"}, {"sysd?idx=1&unset_env=0", "sysd?name="}, {wrapErr(""), wrapErr("")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> env = {"LISTEN_PID=self", "LISTEN_FDS=2"};
    // The names are added only where a case has them, so the first case runs with LISTEN_FDNAMES
    // not set by the test.
    env.insert(env.end(), c.env.begin(), c.env.end());
    auto r = RunProbe(c.args, env, {tcp.fd, file.fd});
    EXPECT_EQ(r.calls, c.calls);
  }
}

// Follows a probe that stays up to answer one request, reading its lines one at a time because the
// stream doesn't end until it has served. Names match by exact case: "Web" isn't found beside
// "web".
TEST(SysdListener, ChoosesByNameAndServesOnIt) {
  TempDir dir;
  TcpSocket web;
  UnixSocket admin(dir / "admin.sock", SOCK_STREAM);
  const std::vector<std::string> env = {"LISTEN_PID=self", "LISTEN_FDS=2", "LISTEN_FDNAMES=web:admin"};

  // The first call keeps the variables and the second removes them, yet the two refusals after
  // that still quote the full name list from the record.
  ChildProcess p({VELPORT_SYSD_PROBE_BINARY, "--serve", "sysd?name=admin&unset_env=false", "sysd?name=web",
                  "sysd?name=other", "sysd?name=Web"},
                 env, {web.fd, admin.fd});
  EXPECT_EQ(p.ReadLine(10s), Opened(admin.Listener()));
  EXPECT_EQ(p.ReadLine(10s), Opened(web.Listener()));
  EXPECT_EQ(p.ReadLine(10s), Refused(R"(fdName not found: "other", LISTEN_FDNAMES:"web:admin")"));
  EXPECT_EQ(p.ReadLine(10s), Refused(R"(fdName not found: "Web", LISTEN_FDNAMES:"web:admin")"));
  EXPECT_EQ(p.ReadLine(10s), kUnsetEnv);
  // Takes the fds line out of the stream, so that the ReadAll below starts with "served".
  ASSERT_TRUE(p.ReadLine(10s));  // fds

  // The socket has been listening since this process created it, so the connection can queue even
  // before the probe accepts.
  auto conn = Conn::Unix(admin.path);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto resp = conn.Read();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "probe\n");
  const std::string rest = p.ReadAll(10s);
  // One close line for each of the two listeners opened; the refused calls left nothing to close.
  EXPECT_EQ(rest, "served\nclose: <nil>\nclose: <nil>\nend\n");
  EXPECT_EQ(p.Wait(10s), 0);

  // Closing a listener made from an inherited socket leaves its file.
  struct stat st {};
  EXPECT_EQ(lstat(admin.path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

// A name's place in the list gives the descriptor: b in "a:b" is 3 + 1 = 4, even with
// LISTEN_FDS=1. The count limits choices by index, not by name.
TEST(SysdListener, NamePositionDecidesTheDescriptorNotTheCount) {
  TcpSocket a, b;
  auto beyondCount = RunProbe({"sysd?name=b"}, {"LISTEN_PID=self", "LISTEN_FDS=1", "LISTEN_FDNAMES=a:b"}, {a.fd, b.fd});
  EXPECT_EQ(beyondCount.calls, std::vector<std::string>{Opened(b.Listener())});

  // Only descriptor 3 is handed down here, so b still resolves to 4 and the failure comes from
  // fcntl, not from the name lookup.
  auto unopened = RunProbe({"--close-from=4", "sysd?name=b"}, {"LISTEN_PID=self", "LISTEN_FDS=1", "LISTEN_FDNAMES=a:b"},
                           {a.fd});
  EXPECT_EQ(unopened.calls, std::vector<std::string>{Refused("file file+net b: fcntl: bad file descriptor",
                                                             "fcntl: bad file descriptor")});

  // Of two equal names the first wins, which gives descriptor 3.
  auto firstOfTwins =
      RunProbe({"sysd?name=a"}, {"LISTEN_PID=self", "LISTEN_FDS=2", "LISTEN_FDNAMES=a:a"}, {a.fd, b.fd});
  EXPECT_EQ(firstOfTwins.calls, std::vector<std::string>{Opened(a.Listener())});
}

// A descriptor is marked close-on-exec only once it has been accepted as a listener, so a refused
// one stays inheritable.
TEST(SysdListener, WrapsOnlyStreamSocketsAndMarksOnlyThoseCloseOnExec) {
  TempDir dir;
  UdpSocket udp;
  RegularFile file(dir / "plain");
  TcpSocket tcp;
  UnixSocket unixgram(dir / "dgram.sock", SOCK_DGRAM);
  // The order of the list sets the numbers: UDP is 3, the file 4, TCP 5 and the Unix datagram
  // socket 6.
  auto r = RunProbe({"sysd?idx=0&unset_env=0", "sysd?idx=1&unset_env=0", "sysd?idx=2&unset_env=0", "sysd?idx=3"},
                    {"LISTEN_PID=self", "LISTEN_FDS=4"}, {udp.fd, file.fd, tcp.fd, unixgram.fd});
  // Index 0 has the empty name when no names are given, hence the gap before the colon in the
  // first refusal.
  EXPECT_EQ(r.calls, (std::vector<std::string>{
                         Refused("file file+net : invalid argument", "invalid argument"),
                         Refused("file file+net sysdfd_4: " + kNotSocket, kNotSocket),
                         Opened(tcp.Listener()),
                         Opened(unixgram.Listener()),  // a Unix-domain socket of any type
                     }));
  // The refused descriptors are as they were handed down.
  EXPECT_EQ(r.fds, "fds: 3=inherit 4=inherit 5=cloexec 6=cloexec");
}

// A netlink descriptor is a socket, so it gets past the test that stops plain files and is refused
// for its address family instead.
TEST(SysdListener, RefusesSocketsOfAForeignFamily) {
  Fd netlink(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  // Some sandboxes forbid netlink sockets; without one there is nothing to hand down.
  if (netlink.fd < 0) GTEST_SKIP() << "no netlink sockets here";
  auto r = RunProbe({"sysd?name=nl"}, {"LISTEN_PID=self", "LISTEN_FDS=1", "LISTEN_FDNAMES=nl"}, {netlink.fd});
  EXPECT_EQ(r.calls, std::vector<std::string>{Refused("file file+net nl: protocol not supported",
                                                      "protocol not supported")});
  // Only descriptor 3 was handed down by the test, so only its entry is compared.
  EXPECT_TRUE(r.fds.starts_with("fds: 3=inherit ")) << r.fds;
}

// LISTEN_PID=1 names a process other than the probe. Calls that check the id are refused, while
// check_pid=false lets the same environment through. The first two calls keep the variables, and
// the later ones work from the record already read.
TEST(SysdListener, ChecksTheProcessIdOnlyWhenAsked) {
  TcpSocket s;
  auto foreign = RunProbe({"sysd?idx=0&unset_env=0", "rec:check_pid=1&unset_env=0", "sysd?idx=0&check_pid=false",
                           "rec:check_pid=0"},
                          {"LISTEN_PID=1", "LISTEN_FDS=1"}, {s.fd});
  // The expected text contains the probe's own id, so it can be built only after the run.
  const std::string wrongPid = "unexpected PID, current:" + std::to_string(foreign.pid) + ", LISTEN_PID: 1";
  EXPECT_EQ(foreign.calls, (std::vector<std::string>{
                               Refused(wrongPid),
                               RecRefused(wrongPid),  // the process id is tested before the choice
                               Opened(s.Listener()),
                               RecRefused("neither FDIndex nor FDName set"),
                           }));

  // -5 is a valid integer, so it is reported as a mismatch and not as an invalid LISTEN_PID.
  auto negative = RunProbe({"sysd?idx=0"}, {"LISTEN_PID=-5", "LISTEN_FDS=1"}, {s.fd});
  EXPECT_EQ(negative.calls, std::vector<std::string>{Refused("unexpected PID, current:" +
                                                             std::to_string(negative.pid) + ", LISTEN_PID: -5")});
}

// Whether the variables survive depends on unset_env alone, not on the outcome. The cases pair
// both settings with success, a bad index, an unknown name, a foreign process id and a record with
// no choice made.
TEST(SysdListener, UnsetEnvRemovesTheVariablesOnEveryWayOut) {
  TcpSocket s;
  struct Case {
    std::string arg;
    std::string pid;  // LISTEN_PID
    bool kept;
  };
  // Calls through "sysd?" remove the variables unless told otherwise, so the later cases leave
  // unset_env out.
  const Case cases[] = {
      {"sysd?idx=0&unset_env=false", "self", true},
      {"sysd?idx=5&unset_env=false", "self", true},
      {"sysd?name=nothing&unset_env=false", "self", true},
      {"sysd?idx=0&unset_env=false", "1", true},
      {"rec:unset_env=0&check_pid=1", "self", true},
      {"sysd?idx=0", "self", false},
      {"sysd?idx=5", "self", false},
      {"sysd?name=nothing", "self", false},
      {"sysd?idx=0", "1", false},
      {"rec:unset_env=1&check_pid=1", "self", false},
      {"rec:unset_env=1&check_pid=1&idx=0&name=web", "self", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg + " LISTEN_PID=" + c.pid);
    auto r = RunProbe({c.arg}, {"LISTEN_PID=" + c.pid, "LISTEN_FDS=1", "LISTEN_FDNAMES=web"}, {s.fd});
    ASSERT_EQ(r.calls.size(), 1u);
    // The child replaces "self" with its own id, so the kept line shows that number.
    const std::string pid = c.pid == "self" ? std::to_string(r.pid) : c.pid;
    EXPECT_EQ(r.env, c.kept ? "env: LISTEN_PID=" + pid + " LISTEN_FDS=1 LISTEN_FDNAMES=web" : kUnsetEnv);
  }
}

// The second "unset" finds the variables already gone and must still succeed.
TEST(SysdListener, UnsetSystemdListenVarsRemovesWhatIsThere) {
  TcpSocket s;
  // Absent variables are no error; the record read before still serves.
  auto r = RunProbe({"sysd?idx=0&unset_env=false", "unset", "unset", "sysd?idx=0&unset_env=false"},
                    {"LISTEN_PID=self", "LISTEN_FDS=1"}, {s.fd});
  // Two results for four arguments, since "unset" prints no call line.
  EXPECT_EQ(r.calls, std::vector<std::string>(2, Opened(s.Listener())));
  EXPECT_EQ(r.env, kUnsetEnv);
}

// Each call may remove the variables, so one that read them afresh could find them gone. All
// twelve must succeed from the shared record, whichever call comes first.
TEST(SysdListener, ConcurrentCallsShareOneRead) {
  TcpSocket a, b;
  auto r = RunProbe({"par:8:sysd?name=b", "par:4:sysd?idx=0&check_pid=false"},
                    {"LISTEN_PID=self", "LISTEN_FDS=2", "LISTEN_FDNAMES=a:b"}, {a.fd, b.fd});
  std::vector<std::string> want(8, Opened(b.Listener()));
  // Growing from 8 to 12 keeps the eight results for b and appends four for a, in the order of the
  // two groups.
  want.resize(12, Opened(a.Listener()));
  EXPECT_EQ(r.calls, want);
  EXPECT_EQ(r.env, kUnsetEnv);
}

}  // namespace
}  // namespace velport::testing
