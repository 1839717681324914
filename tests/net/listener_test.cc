// Listeners over real sockets on loopback and in a private temp directory.
#include "velport/net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/netlink.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "velport/net/sockaddr.h"

namespace velport::net {
namespace {

// Descriptor flags that every listener and accepted connection must carry.
bool IsNonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
// Close-on-exec belongs to the single descriptor, while O_NONBLOCK belongs to the open file
// description that duplicates share. That is why the two checks use different fcntl commands.
bool IsCloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Cuts at the last colon, so the colons inside "[::1]:8080" do no harm and 8080 is returned. An
// address without a numeric port makes std::stoi throw.
int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// Creating an IPv6 socket can succeed on a machine that has no ::1 address, so the probe also
// binds to it. The port stays zero and the kernel picks a free one.
bool HaveIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6) == 0;
  ::close(fd);
  return ok;
}

// A blocking client connection; -1 on failure.
int ConnectTo(const sockaddr* sa, socklen_t len) {
  const int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, sa, len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectTCP(const char* ip, int port) {
  // Large and aligned enough for either address family; len then tells connect how much of it is
  // in use.
  sockaddr_storage ss{};
  socklen_t len = 0;
  // Only an IPv6 literal contains a colon, so its presence picks the family. Names are not
  // resolved here.
  if (std::strchr(ip, ':')) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip, &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &in->sin_addr);
    len = sizeof *in;
  }
  return ConnectTo(reinterpret_cast<sockaddr*>(&ss), len);
}

// "@name" connects in the abstract namespace.
int ConnectUnix(const std::string& path) {
  // Zeroed first, so a file path of up to 107 bytes is followed by a terminating NUL. The copy
  // below does no length check: callers must keep the path within the 108 bytes of sun_path.
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.data(), path.size());
  socklen_t len = sizeof sun;
  if (path[0] == '@') {
    sun.sun_path[0] = '\0';
    // In the abstract namespace each byte within the length is part of the name, trailing zeros
    // included, so the length must be exact. For "@ab" it is the offset of sun_path plus 3: the
    // NUL that replaces '@', then 'a' and 'b'.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  }
  return ConnectTo(reinterpret_cast<sockaddr*>(&sun), len);
}

// Accept waits for nothing, so give a connection that is on its way a
// generous bound to arrive.
Result<int> AcceptWithin(Listener& ln) {
  // The result of poll is not looked at: if nothing arrives within 10 s, Accept itself reports
  // EAGAIN and the caller's check fails with that message.
  pollfd p{ln.Fd(), POLLIN, 0};
  ::poll(&p, 1, 10000);
  return ln.Accept();
}

// Checks that `conn` (accepted) and `client` are two ends of one connection.
void ExpectConnected(int conn, int client) {
  ASSERT_EQ(::write(client, "ping", 4), 4);
  pollfd p{conn, POLLIN, 0};
  // The accepted descriptor is non-blocking, so a read before the bytes arrive would fail with
  // EAGAIN; poll waits for them first.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  // Zeroed and longer than the 4 bytes read, so the text is terminated for the string comparison.
  char buf[8] = {};
  EXPECT_EQ(::read(conn, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "ping");
}

class TempDir {
 public:
  // mkdtemp replaces the X characters in place, which is why the template is a writable string. If
  // it fails, path_ stays empty and the destructor removes nothing.
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : P_tmpdir) + "/velport-listener-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Uses lstat, so the entry itself is what counts: a socket file is found without connecting to it,
// and a dangling symbolic link would count as present.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// ---- host:port and ports -------------------------------------------------

TEST(SplitHostPort, Cases) {
  // Brackets are removed from the host, and an empty port as in "host:" is no error. A bare
  // "::1:80" is refused because its colons are ambiguous without brackets. In the failing rows
  // host and port are null and are not compared.
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;  // nullptr: success
  } cases[] = {
      {":80", "", "80", nullptr},
      {"127.0.0.1:8080", "127.0.0.1", "8080", nullptr},
      {"[::1]:8080", "::1", "8080", nullptr},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80", nullptr},
      {"localhost:http", "localhost", "http", nullptr},
      {"host:", "host", "", nullptr},
      {"localhost", nullptr, nullptr, "address localhost: missing port in address"},
      {"", nullptr, nullptr, "address : missing port in address"},
      {"unix?path=a.sock", nullptr, nullptr, "address unix?path=a.sock: missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
      {"[::1]:8]0", nullptr, nullptr, "address [::1]:8]0: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [hp, err] = SplitHostPort(c.in);
    if (c.err) {
      EXPECT_EQ(err.Message(), c.err);
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(hp.first, c.host);
      EXPECT_EQ(hp.second, c.port);
    }
  }
}

TEST(LookupPort, NumbersAndServiceNames) {
  // A string of digits is judged as a number, however long: 65536 and the twenty-digit value are
  // out of range, and the latter must not wrap round into a valid port. "-1" is not all digits, so
  // it is looked up as a service name and reported as unknown.
  struct Case {
    const char* in;
    int port;
    const char* err;
  } cases[] = {
      {"", 0, nullptr},
      {"0", 0, nullptr},
      {"8080", 8080, nullptr},
      {"00080", 80, nullptr},
      {"65535", 65535, nullptr},
      {"http", 80, nullptr},  // from the database, or the built-in fallback
      {"65536", 0, "address 65536: invalid port"},
      {"99999999999999999999", 0, "address 99999999999999999999: invalid port"},
      {"no-such-service-xyz", 0, "lookup tcp/no-such-service-xyz: unknown port"},
      {"-1", 0, "lookup tcp/-1: unknown port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [port, err] = LookupPort(c.in);
    if (c.err) {
      EXPECT_EQ(err.Message(), c.err);
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(port, c.port);
    }
  }
  // Any name the system's database has works, not only the fallback.
  if (Exists("/etc/services")) {
    auto [port, err] = LookupPort("https");
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(port, 443);
  }
}

// ---- TCP -------------------------------------------------------------------

TEST(ListenTCP, PortZeroReportsChosenPortAndFlags) {
  // Port 0 lets the kernel choose a free port, so tests can run side by side. Addr must then
  // report the chosen port and not the 0 that was asked for.
  auto [ln, err] = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ln->Network(), "tcp");
  EXPECT_EQ(ln->Addr().rfind("127.0.0.1:", 0), 0u) << ln->Addr();
  EXPECT_GT(PortOf(ln->Addr()), 0);
  EXPECT_TRUE(IsNonBlocking(ln->Fd()));
  EXPECT_TRUE(IsCloseOnExec(ln->Fd()));
  // SO_REUSEADDR lets a restarted server bind its port while old connections linger in TIME_WAIT.
  // Starting from 0 makes the check fail if the option was not set.
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(::getsockopt(ln->Fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_NE(reuse, 0);
}

// Without asking the resolver: a machine without /etc/hosts still has a
// loopback host, and no lookup of these names may leave the machine.
TEST(ListenTCP, LocalhostNamesAreTheIPv4Loopback) {
  // The three spellings cover the plain name, mixed case with a trailing dot, and a subdomain of
  // localhost.
  for (const char* addr : {"localhost:0", "LocalHost.:0", "web.localhost:0"}) {
    auto [ln, err] = ListenTCP(addr);
    ASSERT_FALSE(err) << addr << ": " << err.Message();
    EXPECT_EQ(ln->Addr().rfind("127.0.0.1:", 0), 0u) << addr << ": " << ln->Addr();
  }
}

TEST(ListenTCP, IPv6Literal) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  auto [ln, err] = ListenTCP("[::1]:0");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ln->Addr().rfind("[::1]:", 0), 0u) << ln->Addr();
  const int client = ConnectTCP("::1", PortOf(ln->Addr()));
  ASSERT_GE(client, 0);
  auto [conn, aerr] = AcceptWithin(*ln);
  ASSERT_FALSE(aerr) << aerr.Message();
  ExpectConnected(conn, client);
  ::close(conn);
  ::close(client);
}

TEST(ListenTCP, EmptyHostIsOneDualStackSocket) {
  auto [ln, err] = ListenTCP(":0");
  ASSERT_FALSE(err) << err.Message();
  const int port = PortOf(ln->Addr());
  std::vector<const char*> peers = {"127.0.0.1"};
  if (HaveIPv6Loopback()) {
    EXPECT_EQ(ln->Addr(), "[::]:" + std::to_string(port));
    // Starts at 1, the opposite of the expected value, so only an answer from getsockopt can make
    // the check pass. With the option off, the one socket takes IPv4 peers as well.
    int v6only = 1;
    socklen_t len = sizeof v6only;
    ASSERT_EQ(::getsockopt(ln->Fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
    EXPECT_EQ(v6only, 0);
    peers.push_back("::1");
  } else {
    EXPECT_EQ(ln->Addr(), "0.0.0.0:" + std::to_string(port));
  }
  // Each peer address connects to the same port and is accepted from the same listener, which
  // shows that no second socket is needed.
  for (const char* peer : peers) {
    SCOPED_TRACE(peer);
    const int client = ConnectTCP(peer, port);
    ASSERT_GE(client, 0) << std::strerror(errno);
    auto [conn, aerr] = AcceptWithin(*ln);
    ASSERT_FALSE(aerr) << aerr.Message();
    ExpectConnected(conn, client);
    ::close(conn);
    ::close(client);
  }
}

TEST(ListenTCP, ServiceNamePort) {
  // An obscure unprivileged service, so that no other test's port is taken;
  // "http" itself goes through the same lookup (see LookupPort above).
  servent* ent = ::getservbyname("wnn6", "tcp");
  if (!ent) GTEST_SKIP() << "no wnn6 in the services database";
  // s_port is an int that holds a 16-bit number in network byte order, so it is narrowed before
  // the bytes are swapped.
  const int port = ntohs(static_cast<uint16_t>(ent->s_port));
  auto [ln, err] = ListenTCP("127.0.0.1:wnn6");
  // The port is fixed here, not chosen by the kernel, so another process may hold it; that says
  // nothing about the lookup.
  if (err && err.IsErrno(EADDRINUSE)) GTEST_SKIP() << "port busy";
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ln->Addr(), "127.0.0.1:" + std::to_string(port));
}

TEST(ListenTCP, AddressInUse) {
  auto [first, err] = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err) << err.Message();
  const std::string addr = first->Addr();
  // The address now carries the real port, so this asks for exactly the one in use. SO_REUSEADDR
  // does not help on Linux while another socket is listening there.
  auto [second, err2] = ListenTCP(addr);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(err2.Message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_TRUE(err2.IsErrno(EADDRINUSE));
  // A name is reported by the address it resolved to.
  auto [third, err3] = ListenTCP("localhost:" + std::to_string(PortOf(addr)));
  EXPECT_EQ(err3.Message(), "listen tcp " + addr + ": bind: address already in use");
}

TEST(ListenTCP, AddressErrors) {
  // The error of the split or of the port lookup is wrapped in "listen tcp: " with no address
  // after it. "unix:?path=a.sock" does split at its colon, into host "unix" and port
  // "?path=a.sock", so the complaint is about the port.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"localhost", "listen tcp: address localhost: missing port in address"},
      {"unix?path=a.sock", "listen tcp: address unix?path=a.sock: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
      {"unix:?path=a.sock", "listen tcp: lookup tcp/?path=a.sock: unknown port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [ln, err] = ListenTCP(c.in);
    EXPECT_EQ(ln, nullptr);
    EXPECT_EQ(err.Message(), c.err);
  }
}

TEST(ListenTCP, HostThatIsNoLocalAddressFailsAtBind) {
  // An address from a range reserved for documentation, which no interface should have. A system
  // set to allow non-local binds accepts it anyway, hence the skip.
  auto [ln, err] = ListenTCP("192.0.2.1:0");
  if (!err) GTEST_SKIP() << "this machine binds non-local addresses";
  EXPECT_EQ(err.Message(), "listen tcp 192.0.2.1:0: bind: cannot assign requested address");
  EXPECT_TRUE(err.IsErrno(EADDRNOTAVAIL));
}

// ---- Accept and Close ------------------------------------------------------

TEST(Listener, AcceptPendingThenEAGAIN) {
  auto [ln, err] = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err) << err.Message();
  // With no client yet, Accept must return at once with -1 and EAGAIN; a blocking descriptor would
  // hang the test here.
  auto [none, eagain] = ln->Accept();
  EXPECT_EQ(none, -1);
  EXPECT_TRUE(eagain.IsErrno(EAGAIN)) << eagain.Message();
  EXPECT_EQ(eagain.Message(), "accept tcp " + ln->Addr() + ": accept: resource temporarily unavailable");

  const int client = ConnectTCP("127.0.0.1", PortOf(ln->Addr()));
  ASSERT_GE(client, 0);
  auto [conn, aerr] = AcceptWithin(*ln);
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_TRUE(IsNonBlocking(conn));
  EXPECT_TRUE(IsCloseOnExec(conn));
  ExpectConnected(conn, client);
  // One pending connection gives one descriptor.
  EXPECT_TRUE(ln->Accept().err.IsErrno(EAGAIN));
  ::close(conn);
  ::close(client);
}

TEST(Listener, CloseOnceThenClosedErrors) {
  auto [ln, err] = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err) << err.Message();
  // Saved first, because Fd returns -1 after Close and the number is needed to ask the kernel
  // whether it is really gone.
  const int fd = ln->Fd();
  EXPECT_FALSE(ln->Close());
  EXPECT_EQ(ln->Fd(), -1);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // really closed
  const Error again = ln->Close();
  // Addr must keep its value after Close, since both error messages are built with it.
  EXPECT_EQ(again.Message(), "close tcp " + ln->Addr() + ": use of closed network connection");
  EXPECT_TRUE(again.Is(ErrClosed()));
  const Error acc = ln->Accept().err;
  EXPECT_EQ(acc.Message(), "accept tcp " + ln->Addr() + ": use of closed network connection");
  EXPECT_TRUE(acc.Is(ErrClosed()));
}

TEST(Listener, ConcurrentCloseClosesOnce) {
  // Repeated with a fresh listener each time, because a race between the closers may not show in a
  // single round.
  for (int round = 0; round < 20; ++round) {
    auto [ln, err] = ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Message();
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    // The listener is captured as l = ln because a lambda cannot capture a structured binding
    // before C++20. Each thread thus holds its own copy of the pointer.
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, l = ln] {
        // An Error that tests false means success, so this counts the calls that did the closing;
        // the others must report an error.
        if (!l->Close()) ++succeeded;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded.load(), 1);
  }
}

// ---- Unix-domain -----------------------------------------------------------

TEST(ListenUnix, FileRemovedByFirstCloseOnly) {
  TempDir dir;
  // Fatal on purpose: with an empty directory name the socket would be created in the root
  // directory.
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/s.sock";
  auto [ln, err] = ListenUnix(path);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ln->Network(), "unix");
  EXPECT_EQ(ln->Addr(), path);
  EXPECT_TRUE(IsNonBlocking(ln->Fd()));
  EXPECT_TRUE(IsCloseOnExec(ln->Fd()));
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  const int client = ConnectUnix(path);
  ASSERT_GE(client, 0);
  auto [conn, aerr] = AcceptWithin(*ln);
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_TRUE(IsNonBlocking(conn));
  EXPECT_TRUE(IsCloseOnExec(conn));
  ExpectConnected(conn, client);
  ::close(conn);
  ::close(client);

  EXPECT_FALSE(ln->Close());
  EXPECT_FALSE(Exists(path));
  // Whatever appears at the path afterwards is someone else's.
  const int f = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(f, 0);
  ::close(f);
  // The second Close has to fail without unlinking: the path now names the ordinary file created
  // above, not the listener's socket.
  EXPECT_TRUE(ln->Close().Is(ErrClosed()));
  EXPECT_TRUE(Exists(path));
}

TEST(ListenUnix, DestructorRemovesFile) {
  TempDir dir;
  const std::string path = dir.path() + "/d.sock";
  {
    // The inner scope ends without a call to Close, so the removal checked after it is the
    // destructor's work.
    auto [ln, err] = ListenUnix(path);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(Exists(path));
  }
  EXPECT_FALSE(Exists(path));
}

TEST(ListenUnix, KeepSocketFile) {
  TempDir dir;
  const std::string path = dir.path() + "/k.sock";
  auto [ln, err] = ListenUnix(path);
  ASSERT_FALSE(err) << err.Message();
  // Must come before Close, which would otherwise remove the file.
  ln->KeepSocketFile();
  EXPECT_FALSE(ln->Close());
  EXPECT_TRUE(Exists(path));
}

TEST(ListenUnix, Errors) {
  TempDir dir;
  const std::string path = dir.path() + "/busy.sock";
  auto [ln, err] = ListenUnix(path);
  ASSERT_FALSE(err) << err.Message();
  // Binding a Unix socket fails with EADDRINUSE whenever the path already exists, so the second
  // listener gets no socket file of its own.
  auto [ln2, err2] = ListenUnix(path);
  EXPECT_EQ(ln2, nullptr);
  EXPECT_EQ(err2.Message(), "listen unix " + path + ": bind: address already in use");
  EXPECT_TRUE(err2.IsErrno(EADDRINUSE));
  // The failed bind must not take the working listener's file away.
  EXPECT_TRUE(Exists(path));

  const std::string missing = dir.path() + "/no/such/dir.sock";
  auto [ln3, err3] = ListenUnix(missing);
  EXPECT_EQ(err3.Message(), "listen unix " + missing + ": bind: no such file or directory");
  EXPECT_TRUE(IsNotExist(err3));
}

TEST(ListenUnix, AbstractNamespaceLeavesNoFile) {
  const std::string name = "@velport-listener-test-" + std::to_string(::getpid());
  auto [ln, err] = ListenUnix(name);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ln->Addr(), name);
  EXPECT_FALSE(Exists(name));  // not bound as a relative file path
  // The client builds the raw abstract address itself, so a connection proves that the listener
  // used the same exact name length, without padding.
  const int client = ConnectUnix(name);
  ASSERT_GE(client, 0);
  auto [conn, aerr] = AcceptWithin(*ln);
  ASSERT_FALSE(aerr) << aerr.Message();
  ExpectConnected(conn, client);
  ::close(conn);
  ::close(client);
  EXPECT_FALSE(ln->Close());
  // The name is free again at once.
  auto [again, err2] = ListenUnix(name);
  EXPECT_FALSE(err2) << err2.Message();
}

TEST(ListenUnix, PathLengthLimit) {
  TempDir dir;
  const std::string base = dir.path() + "/";
  // Keeps the subtractions below positive: they are unsigned, and a base longer than 107 would
  // wrap to a huge length.
  ASSERT_LT(base.size(), 100u);
  // sun_path has 108 bytes. A file path needs one for its terminating NUL, so 107 characters are
  // the most; an abstract name needs none and may fill all 108, counting the '@' that becomes the
  // leading NUL.
  const std::string at107 = base + std::string(107 - base.size(), 'p');
  const std::string at108 = base + std::string(108 - base.size(), 'q');
  // Abstract names are machine-wide: the process id keeps parallel runs apart.
  const std::string tag = "@velport-" + std::to_string(::getpid()) + "-";
  const std::string abs108 = tag + std::string(108 - tag.size(), 'a');
  const std::string abs109 = tag + std::string(109 - tag.size(), 'b');
  ASSERT_EQ(abs108.size(), 108u);

  for (const std::string& ok : {at107, abs108}) {
    SCOPED_TRACE(ok.size());
    auto [ln, err] = ListenUnix(ok);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ln->Addr(), ok);
    // Connecting to the full-length name shows that it was bound whole and not cut short. The
    // connection is not accepted; the kernel completes it from the backlog.
    const int client = ConnectUnix(ok);
    EXPECT_GE(client, 0);
    if (client >= 0) ::close(client);
  }
  for (const std::string& bad : {at108, abs109}) {
    SCOPED_TRACE(bad.size());
    auto [ln, err] = ListenUnix(bad);
    EXPECT_EQ(ln, nullptr);
    // Both names are one byte too long and must be refused with EINVAL rather than shortened to
    // another name.
    EXPECT_EQ(err.Message(), "listen unix " + bad + ": bind: invalid argument");
    EXPECT_TRUE(err.IsErrno(EINVAL));
  }
  // The empty path would make the kernel pick an abstract name: refused.
  auto [ln, err] = ListenUnix("");
  EXPECT_EQ(err.Message(), "listen unix: bind: invalid argument");
}

// ---- Inherited descriptors -------------------------------------------------

// The lowest free descriptor number: a descriptor leaked by a failed wrap
// shows up as a change of it.
int LowestFreeFd() {
  // dup returns the lowest free number, and closing it at once gives it back. Descriptor 0 must be
  // open for this to work.
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

// Made without the close-on-exec and non-blocking flags, so a test can tell which of them
// FileListener sets itself. Returns -1 if bind or listen fails.
int RawListeningTCP() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Only a stream socket is put into the listening state, as a datagram socket does not support
// listen. As in ConnectUnix, a leading '@' selects the abstract namespace and an exact length.
int RawUnix(int type, const std::string& path) {
  const int fd = ::socket(AF_UNIX, type, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.data(), path.size());
  socklen_t len = sizeof sun;
  if (path[0] == '@') {
    sun.sun_path[0] = '\0';
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), len) != 0 || (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(FileListener, TCPSocket) {
  const int orig = RawListeningTCP();
  ASSERT_GE(orig, 0);
  sockaddr_in in{};
  socklen_t len = sizeof in;
  ASSERT_EQ(::getsockname(orig, reinterpret_cast<sockaddr*>(&in), &len), 0);
  const int port = ntohs(in.sin_port);

  auto [ln, err] = FileListener(orig, "web");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ln->Network(), "tcp");
  EXPECT_EQ(ln->Addr(), "127.0.0.1:" + std::to_string(port));  // the socket's own, not the name
  // The listener works on a duplicate. Its close-on-exec flag is separate from the original's, so
  // it can be set on one and stay clear on the other, as the checks below expect.
  EXPECT_NE(ln->Fd(), orig);
  EXPECT_TRUE(IsCloseOnExec(ln->Fd()));
  EXPECT_TRUE(IsNonBlocking(ln->Fd()));
  EXPECT_FALSE(IsCloseOnExec(orig));  // left to the caller

  const int client = ConnectTCP("127.0.0.1", port);
  ASSERT_GE(client, 0);
  auto [conn, aerr] = AcceptWithin(*ln);
  ASSERT_FALSE(aerr) << aerr.Message();
  ExpectConnected(conn, client);
  ::close(conn);
  ::close(client);

  EXPECT_FALSE(ln->Close());
  EXPECT_NE(::fcntl(orig, F_GETFD), -1);  // the inherited descriptor stays open
  ::close(orig);
}

TEST(FileListener, UnixSocketsKeepTheirFile) {
  TempDir dir;
  const std::string path = dir.path() + "/inherited.sock";
  const std::string abstractName = "@velport-fd-test-" + std::to_string(::getpid());
  const std::string dgramPath = dir.path() + "/dgram.sock";
  // The datagram row shows that a Unix socket of that type is wrapped as well, with the same
  // network name and its bound path as the address.
  struct Case {
    int type;
    std::string path;
  } cases[] = {{SOCK_STREAM, path}, {SOCK_STREAM, abstractName}, {SOCK_DGRAM, dgramPath}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const int orig = RawUnix(c.type, c.path);
    ASSERT_GE(orig, 0);
    auto [ln, err] = FileListener(orig, "admin");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ln->Network(), "unix");
    EXPECT_EQ(ln->Addr(), c.path);
    EXPECT_FALSE(ln->Close());
    // Unlike a listener made by ListenUnix, an inherited one leaves its file behind on Close. An
    // abstract name has no file to look for.
    if (c.path[0] != '@') {
      EXPECT_TRUE(Exists(c.path));
    }
    ::close(orig);
  }
}

TEST(FileListener, Refusals) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(udp, 0);
  const int netlink = ::socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  // Yields a number that is known to be closed. It is taken after the pipe and the sockets are
  // open, so none of them can be given that number.
  int closedFd = ::dup(0);
  ::close(closedFd);

  // message is the full text and cause is what remains after one Unwrap, without the "file
  // file+net web: " in front. The errno must be found through that wrapping.
  struct Case {
    const char* what;
    int fd;
    const char* message;
    const char* cause;
    int errnum;
  } cases[] = {
      {"closed descriptor", closedFd, "file file+net web: fcntl: bad file descriptor", "fcntl: bad file descriptor",
       EBADF},
      {"pipe", pipeFds[0], "file file+net web: getsockopt: socket operation on non-socket",
       "getsockopt: socket operation on non-socket", ENOTSOCK},
      {"udp socket", udp, "file file+net web: invalid argument", "invalid argument", EINVAL},
      {"netlink socket", netlink, "file file+net web: protocol not supported", "protocol not supported",
       EPROTONOSUPPORT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fd < 0) continue;  // no netlink here
    // For the closed descriptor both calls return -1 before and after, so the comparisons hold for
    // that row too.
    const int flagsBefore = ::fcntl(c.fd, F_GETFL);
    const int fdFlagsBefore = ::fcntl(c.fd, F_GETFD);
    // Measured just before the call: if a refused duplicate stayed open, it would occupy this
    // number and the next probe would return a higher one.
    const int lowest = LowestFreeFd();
    auto [ln, err] = FileListener(c.fd, "web");
    EXPECT_EQ(ln, nullptr);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(err.Unwrap().Message(), c.cause);
    EXPECT_TRUE(err.IsErrno(c.errnum));
    EXPECT_EQ(LowestFreeFd(), lowest) << "duplicate not closed";
    // The refused descriptor is left as it was.
    EXPECT_EQ(::fcntl(c.fd, F_GETFL), flagsBefore);
    EXPECT_EQ(::fcntl(c.fd, F_GETFD), fdFlagsBefore);
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  ::close(udp);
  if (netlink >= 0) ::close(netlink);
}

}  // namespace
}  // namespace velport::net
