// The address grammar (reading, query decoding, the option-walk frame) and
// the listener that GetListener chooses for each outcome.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "velport/address.h"
#include "velport/address_internal.h"

namespace velport {
namespace {

TEST(AddressType, PrintsAsItsName) {
  EXPECT_EQ(AddressTypeText(AddressType::TCP), "TCP");
  EXPECT_EQ(AddressTypeText(AddressType::UnixSocket), "UnixSocket");
  EXPECT_EQ(AddressTypeText(AddressType::SystemdFD), "SystemdFD");
  EXPECT_EQ(AddressTypeText(AddressType::Unknown), "Unknown");
}

// These records are mutable globals that parsing starts from, so other tests lean on the values:
// "Missing path" errors, for one, appear only while the default SocketPath is empty.
TEST(DefaultRecords, HoldTheStatedDefaults) {
  EXPECT_EQ(DefaultUnixSocketConfig.SocketPath, "");
  EXPECT_EQ(DefaultUnixSocketConfig.SocketMode, 0666u);
  EXPECT_TRUE(DefaultUnixSocketConfig.RemoveExisting);
  EXPECT_FALSE(DefaultSysdConfig.FDIndex);
  EXPECT_FALSE(DefaultSysdConfig.FDName);
  EXPECT_TRUE(DefaultSysdConfig.CheckPID);
  EXPECT_TRUE(DefaultSysdConfig.UnsetEnv);
  EXPECT_FALSE(DefaultSysdConfig.IdleTimeout);
}

// Every text that is not exactly the Unix or activation form, or that
// cannot be read at all, is a TCP address and never an error.
TEST(ParseAddress, TcpAddresses) {
  // The path word must equal "unix" or "sysd" exactly, case included, after its escapes are
  // decoded. Near misses, broken escapes outside the query and control bytes before "#" all fall
  // back to TCP.
  const std::vector<std::string> cases = {
      "",
      ":8080",
      "127.0.0.1:8080",
      "[::1]:8080",
      "localhost:8080",
      "localhost",
      "Unix?path=/run/a.sock",
      "UNIX?path=/run/a.sock",
      "/unix?path=/run/a.sock",
      "./unix?path=/run/a.sock",
      "unix:?path=/run/a.sock",
      "unix:",
      "//unix?path=/run/a.sock",
      "x://h/unix?path=/run/a.sock",
      " unix?path=/run/a.sock",
      "unixx?path=/run/a.sock",
      "unix%3F?path=/run/a.sock",   // decodes to "unix?", not "unix"
      "%75NIX?path=/run/a.sock",    // decodes to "uNIX"
      "u%zznix?path=/run/a.sock",   // broken escape in the path word
      "unix%?path=/run/a.sock",
      "unix?path=/run/a.sock#%zz",  // broken escape in the fragment
      "unix?path=/run/a.sock#%4",
      "unix?path=/run/a\tb.sock",   // control bytes anywhere before "#"
      "unix?path=/run/a.sock\n",
      "un\x01ix?path=/run/a.sock",
      "unix?path=/run/a\x7f.sock",
      "sysd\t?name=web",
      "Sysd?name=web",
      "sysd/?name=web",
  };
  for (const auto& addr : cases) {
    ParsedAddress p = parseAddress(addr);
    EXPECT_EQ(p.addrType, AddressType::TCP) << addr;
    // A TCP result carries neither record, so callers must not reach for one without looking at
    // the type.
    EXPECT_FALSE(p.usc) << addr;
    EXPECT_FALSE(p.sysc) << addr;
    EXPECT_FALSE(p.err) << addr << ": " << p.err.Message();
  }
}

// Reading and decoding as they reach the Unix form's path.
TEST(ParseAddress, UnixFormPath) {
  struct Case {
    std::string addr, path;
  };
  // A pair with a raw ";" is dropped before decoding, so "%3B" survives as ";" while "a;b" loses
  // its pair. In "path=/run/a;b&path=/run/b.sock" only the second pair is left, which yields
  // /run/b.sock and no "Multiple" error. In the same way "+" turns into a blank, but "%2B" stays a
  // plus.
  const std::vector<Case> cases = {
      {"unix?path=/run/a.sock", "/run/a.sock"},
      {"%75nix?path=/run/a.sock", "/run/a.sock"},
      {"%75%6E%69%78?path=/run/a.sock", "/run/a.sock"},
      {"unix?path=/run/a.sock#top", "/run/a.sock"},
      {"unix?path=/run/a.sock#a\tb", "/run/a.sock"},  // control bytes in the fragment are fine
      {"unix?path=/run/a.sock#x?path=/other", "/run/a.sock"},
      {"unix?path=/run/a%3Bb.sock", "/run/a;b.sock"},
      {"unix?path=/run/a+b.sock", "/run/a b.sock"},
      {"unix?path=/run/a%2Bb.sock", "/run/a+b.sock"},
      {"unix?path=/run/a%2bb.sock", "/run/a+b.sock"},
      {"unix?path=/run/a=b.sock", "/run/a=b.sock"},   // split at the first "=" only
      {"unix?path=/run/a?b.sock", "/run/a?b.sock"},   // only the first "?" starts the query
      {"unix?path=/run/a.sock&&", "/run/a.sock"},
      {"unix?&&path=/run/a.sock&", "/run/a.sock"},
      {"unix?p%61th=/run/a.sock", "/run/a.sock"},     // keys are decoded too
      {"unix?path=%2Frun%2Fa.sock", "/run/a.sock"},
      {"unix?path=relative.sock", "relative.sock"},
      // A dropped pair does not count towards "Multiple".
      {"unix?path=/run/100%&path=/run/b.sock", "/run/b.sock"},
      {"unix?path=/run/a;b&path=/run/b.sock", "/run/b.sock"},
  };
  for (const auto& c : cases) {
    ParsedAddress p = parseAddress(c.addr);
    EXPECT_EQ(p.addrType, AddressType::UnixSocket) << c.addr;
    // Has to be fatal, because the path check below dereferences the record.
    ASSERT_TRUE(p.usc) << c.addr;
    EXPECT_FALSE(p.sysc) << c.addr;
    EXPECT_FALSE(p.err) << c.addr << ": " << p.err.Message();
    EXPECT_EQ(p.usc->SocketPath, c.path) << c.addr;
  }
}

// Pairs lost to ";" or a broken escape vanish without a word.
TEST(ParseAddress, DroppedPairsLeaveThePathMissing) {
  // The whole pair goes, not just the offending character: "path=/run/a.sock;" leaves no path at
  // all. The record is still returned along with the error, and the message repeats the address as
  // it was given, undecoded.
  for (std::string addr : {"unix", "unix?", "unix?path=/run/a;b.sock", "unix?path=/run/100%", "unix?pa%th=/run/a",
                           "unix?&", "unix?path=/run/a.sock;"}) {
    ParsedAddress p = parseAddress(addr);
    EXPECT_EQ(p.addrType, AddressType::UnixSocket) << addr;
    ASSERT_TRUE(p.usc) << addr;
    EXPECT_EQ(p.err.Message(), "unix socket address error. Missing path; addr: " + addr);
  }
}

TEST(ParseAddress, RepeatedKeyIsMultipleEvenWhenEqualOrUnknown) {
  EXPECT_EQ(parseAddress("unix?path=/run/a.sock&path=/run/a.sock").err.Message(),
            "unix socket address error. Multiple path found: [/run/a.sock /run/a.sock]");
  // The count is looked at before the name.
  EXPECT_EQ(parseAddress("unix?Path=1&Path=2").err.Message(), "unix socket address error. Multiple Path found: [1 2]");
  // A key without "=" has an empty value, so two of them print as a single blank between the
  // brackets. The valid path later in the query does not prevent the error.
  EXPECT_EQ(parseAddress("unix?foo&foo&path=/x").err.Message(), "unix socket address error. Multiple foo found: [ ]");
}

TEST(ParseAddress, ActivationFormHasItsOwnRecord) {
  // An escaped word or a fragment makes no difference to the form. The record is present even
  // though the parse ends in an error.
  for (std::string addr : {"sysd", "sysd?", "%73ysd", "sysd#frag"}) {
    ParsedAddress p = parseAddress(addr);
    EXPECT_EQ(p.addrType, AddressType::SystemdFD) << addr;
    EXPECT_FALSE(p.usc) << addr;
    ASSERT_TRUE(p.sysc) << addr;
    // Neither name nor index: the form's final check refuses it.
    EXPECT_TRUE(p.err) << addr;
  }
  ParsedAddress p = parseAddress("sysd?name=web");
  EXPECT_FALSE(p.err) << p.err.Message();
  ASSERT_TRUE(p.sysc);
  EXPECT_EQ(p.sysc->FDName, "web");
}

TEST(ParseAddress, EveryParseCopiesTheCurrentDefault) {
  // The test overwrites process-wide defaults, so it keeps copies to put back for the tests that
  // follow.
  const UnixSocketConfig savedUnix = DefaultUnixSocketConfig;
  const SysdConfig savedSysd = DefaultSysdConfig;
  DefaultUnixSocketConfig.SocketPath = "/run/default.sock";
  DefaultUnixSocketConfig.SocketMode = 0640;
  DefaultUnixSocketConfig.RemoveExisting = false;
  DefaultSysdConfig.FDName = "web";
  DefaultSysdConfig.CheckPID = false;

  ParsedAddress a = parseAddress("unix");
  // Only the mode is given here, so the path still has to come from the changed default.
  ParsedAddress b = parseAddress("unix?mode=600");
  ParsedAddress s = parseAddress("sysd");
  // Restored before the first assertion, since a failing ASSERT returns at once and would leave
  // the changed defaults to later tests. The three results keep the values they copied.
  DefaultUnixSocketConfig = savedUnix;
  DefaultSysdConfig = savedSysd;

  ASSERT_TRUE(a.usc && b.usc && s.sysc);
  // A path from the default satisfies the final check, so plain "unix" is no error here, although
  // it is one under the normal defaults.
  EXPECT_FALSE(a.err) << a.err.Message();
  EXPECT_EQ(a.usc->SocketPath, "/run/default.sock");
  EXPECT_EQ(a.usc->SocketMode, 0640u);
  EXPECT_FALSE(a.usc->RemoveExisting);
  // The option's digits are read as octal: "600" becomes 0600, in place of the 0640 that the
  // default held at the time.
  EXPECT_EQ(b.usc->SocketMode, 0600u);
  EXPECT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(s.sysc->FDName, "web");
  EXPECT_FALSE(s.sysc->CheckPID);

  // Each parse owns its record: changing one touches neither the other nor the default.
  a.usc->SocketMode = 0;
  EXPECT_EQ(b.usc->SocketMode, 0600u);
  EXPECT_EQ(DefaultUnixSocketConfig.SocketMode, 0666u);
  EXPECT_EQ(parseAddress("unix?path=/x").usc->SocketPath, "/x");
  EXPECT_EQ(parseAddress("unix").err.Message(), "unix socket address error. Missing path; addr: unix");
}

TEST(ParseAddress, ConcurrentParsesShareNothing) {
  std::vector<std::thread> threads;
  // Each thread increments only its own element and the main thread reads them after the joins, so
  // plain ints need no lock.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 500; ++i) {
        const std::string path = "/run/" + std::to_string(t) + "-" + std::to_string(i);
        ParsedAddress p = parseAddress("unix?mode=640&path=" + path);
        // The order matters: a missing record ends the chain before the two checks that
        // dereference it.
        if (p.err || !p.usc || p.usc->SocketPath != path || p.usc->SocketMode != 0640) ++failures[t];
        if (parseAddress("127.0.0.1:8080").addrType != AddressType::TCP) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// Texts made of the grammar's own characters, to shake out slips at the
// edges of escapes and separators (run under the sanitizers too).
TEST(ParseAddress, ArbitraryTextsKeepTheResultShape) {
  const std::string alphabet = "unixsyd?%=&;#+ 0aF\t\x7f\x80/:@";
  // A fixed seed makes each run try the same texts, so a failure can be reproduced.
  uint32_t seed = 12345;
  // Unsigned arithmetic wraps modulo 2^32, which is well defined and is what this kind of
  // generator relies on.
  const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int i = 0; i < 20000; ++i) {
    // Every second text starts as a Unix address, so that the query code gets exercised; purely
    // random texts would seldom spell the word.
    std::string addr = (i % 2 == 0) ? "unix?" : "";
    const size_t len = next() % 24;
    // The low bits of such a generator repeat after short periods, so they are shifted out before
    // a character is picked.
    for (size_t k = 0; k < len; ++k) addr += alphabet[(next() >> 8) % alphabet.size()];
    ParsedAddress p = parseAddress(addr);
    ASSERT_NE(p.addrType, AddressType::Unknown) << addr;
    if (p.addrType == AddressType::TCP) {
      // Only the shape is fixed: TCP has no record and no error, and the other two forms have
      // exactly their own record. Whether those two also report an error depends on the text, so
      // it is not checked.
      ASSERT_FALSE(p.usc || p.sysc || p.err) << addr;
    } else if (p.addrType == AddressType::UnixSocket) {
      ASSERT_TRUE(p.usc && !p.sysc) << addr;
    } else {
      ASSERT_TRUE(p.sysc && !p.usc) << addr;
    }
  }
}

TEST(DecodeQuery, KeysInFirstOrderValuesInPairOrder) {
  using internal::QueryValues;
  // Keys keep the order of their first appearance and values the order of their pairs. Thus b
  // collects "1", then "%32" decoded to "2", then the empty value of the final "b=", while "=e" is
  // filed under an empty key. The pairs bad and semi are lost to a broken escape and a raw ";",
  // and the empty piece between "&&" adds nothing.
  const QueryValues got = internal::decodeQuery("b=1&a=x+y&b=%32&c&=e&a=%41&bad=%G0&semi=1;2&&b=");
  const QueryValues want = {
      {"b", {"1", "2", ""}},
      {"a", {"x y", "A"}},
      {"c", {""}},
      {"", {"e"}},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(internal::decodeQuery("").empty());
  // Splitting at "&" leaves two empty pieces, ";" and "%", none of which is a usable pair.
  EXPECT_TRUE(internal::decodeQuery("&&;&%").empty());
}

// The path word comes back decoded but the query does not. Decoding the query before it is split
// would let an escaped "&" or "=" act as a separator.
TEST(ReadAddress, SplitsPathWordAndQuery) {
  auto r = internal::readAddress("%75nix?path=%2F&x#frag");
  EXPECT_TRUE(r.readable);
  EXPECT_EQ(r.pathWord, "unix");
  EXPECT_EQ(r.rawQuery, "path=%2F&x");  // the query stays raw for decodeQuery
  r = internal::readAddress("a+b");
  EXPECT_TRUE(r.readable);
  EXPECT_EQ(r.pathWord, "a+b");  // "+" is a blank only in queries
  EXPECT_TRUE(internal::readAddress("unix?path=%zz").readable);  // query escapes are decodeQuery's
  EXPECT_FALSE(internal::readAddress("a\x7f").readable);
}

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // temp_directory_path() honours TMPDIR.
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/velport-address-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer. On failure
    // it returns null and path_ stays empty, which users of the class have to check.
    if (char* p = mkdtemp(tmpl.data())) path_ = p;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(GetListener, OptionErrorComesBackUnknownAndUnchanged) {
  for (std::string addr : {"unix", "unix?", "unix?mode=600", "unix?path=/run/a.sock&bogus=1", "sysd"}) {
    ListenerResult r = GetListener(addr);
    EXPECT_FALSE(r.listener) << addr;
    EXPECT_EQ(r.type, AddressType::Unknown) << addr;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r.config)) << addr;
    ASSERT_TRUE(r.err) << addr;
    // The message must be the one parseAddress gives, with nothing put around it. The "bogus" case
    // shows that a usable path does not help when another option is refused.
    EXPECT_EQ(r.err.Message(), parseAddress(addr).err.Message()) << addr;
  }
}

TEST(GetListener, UnixSocketOpenedOrRefused) {
  // Declared before the listener result, so the directory is removed only after that result has
  // been destroyed.
  TempDir dir;
  // With an empty path the socket below would be created in the root directory.
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/web.sock";
  ListenerResult r = GetListener("unix?path=" + path + "&mode=600");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.listener);
  EXPECT_EQ(r.type, AddressType::UnixSocket);
  EXPECT_EQ(r.listener->Addr(), path);
  // get_if returns null when the variant holds another alternative, so the check below covers both
  // a wrong alternative and an empty shared_ptr.
  auto* cfg = std::get_if<std::shared_ptr<UnixSocketConfig>>(&r.config);
  ASSERT_TRUE(cfg && *cfg);
  EXPECT_EQ((*cfg)->SocketPath, path);
  EXPECT_EQ((*cfg)->SocketMode, 0600u);
  r.listener->Close();

  // This address parses without error and fails only at bind, because the parent directory does
  // not exist. Type and config are then withheld as well, as for an option error.
  const std::string missing = dir.path() + "/no/such/dir/web.sock";
  ListenerResult bad = GetListener("unix?path=" + missing);
  EXPECT_FALSE(bad.listener);
  EXPECT_EQ(bad.type, AddressType::Unknown);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(bad.config));
  EXPECT_EQ(bad.err.Message(), "listen unix " + missing + ": bind: no such file or directory");
}

TEST(GetListener, ActivationListenerNotOpenedIsUnknown) {
  // Whatever the environment holds, descriptor index 999 was never passed down.
  ListenerResult r = GetListener("sysd?idx=999&check_pid=false&unset_env=false");
  EXPECT_FALSE(r.listener);
  EXPECT_EQ(r.type, AddressType::Unknown);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.config));
  EXPECT_TRUE(r.err);
}

TEST(GetListener, TcpListenerOpened) {
  // Port 0 lets the kernel pick a free port, so the test cannot collide with another listener.
  // Addr() must then report the port that was picked, not the 0 asked for.
  ListenerResult r = GetListener("127.0.0.1:0");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.listener);
  EXPECT_EQ(r.type, AddressType::TCP);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.config));
  const std::string& got = r.listener->Addr();
  ASSERT_EQ(got.rfind("127.0.0.1:", 0), 0u) << got;
  const std::string port = got.substr(10);
  EXPECT_TRUE(!port.empty() && port.find_first_not_of("0123456789") == std::string::npos && port != "0") << got;
  r.listener->Close();
}

TEST(GetListener, TcpFailureKeepsTheTcpType) {
  // Addresses that look like the Unix form but are TCP reach the TCP
  // listener unchanged, which finds no port in them.
  for (std::string addr : {"Unix?path=/run/a.sock", "/unix?path=/run/a.sock", "./unix?path=/run/a.sock",
                           "unix?path=/run/a.sock#%zz", "unix:?path=/run/a.sock"}) {
    ListenerResult r = GetListener(addr);
    EXPECT_FALSE(r.listener) << addr;
    // Unlike the Unix and activation forms, a failed TCP listen still reports its type.
    EXPECT_EQ(r.type, AddressType::TCP) << addr;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r.config)) << addr;
    ASSERT_TRUE(r.err) << addr;
    EXPECT_EQ(r.err.Message().rfind("listen tcp", 0), 0u) << r.err.Message();
    // "unix:" has a colon, so that one fails on its port instead.
    if (addr.find(':') == std::string::npos) {
      EXPECT_NE(r.err.Message().find("missing port in address"), std::string::npos) << addr << ": " << r.err.Message();
    }
  }
}

TEST(GetListener, TcpPortInUse) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Zeroing the struct leaves the port at 0, so bind picks a free one, which getsockname then
  // reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket has to be listening, not merely bound: on Linux that makes a second bind to the
  // port fail even if SO_REUSEADDR is set.
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  ListenerResult r = GetListener(addr);
  // Closed only after the attempt, so that the port was occupied throughout. The checks below need
  // nothing but the stored result.
  close(fd);
  EXPECT_FALSE(r.listener);
  EXPECT_EQ(r.type, AddressType::TCP);
  EXPECT_EQ(r.err.Message(), "listen tcp " + addr + ": bind: address already in use");
}

TEST(GetListener, EmptyAddressIsTheHttpPort) {
  ListenerResult r = GetListener("");
  EXPECT_EQ(r.type, AddressType::TCP);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r.config));
  // Whether port 80 can be opened depends on the machine, so both outcomes are accepted as long as
  // the port shows in the address or the error.
  if (r.listener) {
    const std::string& got = r.listener->Addr();
    // The size check comes first because size() - 3 would wrap around for a shorter string.
    EXPECT_TRUE(got.size() > 3 && got.compare(got.size() - 3, 3, ":80") == 0) << got;
    r.listener->Close();
  } else {
    // Port 80 may be taken or privileged here; the error still names it.
    const std::string& msg = r.err.Message();
    EXPECT_EQ(msg.rfind("listen tcp", 0), 0u) << msg;
    EXPECT_TRUE(msg.find(":80") != std::string::npos || msg.find(":http") != std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace velport
