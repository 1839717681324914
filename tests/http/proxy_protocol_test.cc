// The PROXY protocol on real sockets: with ServerOptions::ProxyProtocol the
// header's source address is the request's and the access log's, before
// plain HTTP, TLS or cleartext HTTP/2; a connection without a valid header
// is closed; without the option a PROXY line is only a bad request.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "support/http_client.h"
#include "support/https_test_server.h"
#include "support/test_server.h"
#include "support/tls_certs.h"
#include "support/tls_client.h"
#include "velport/http/access_log.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using testing::Conn;
using testing::TestServer;

// Byte builders at the top produce request text and binary version 2 headers, which the tests send
// over raw client connections to a server set up from a Fixture. The handler echoes the address
// the server attributes to the request, so a response body shows directly which source won. The
// Fixture's callbacks gather error and access lines from the server's threads, and tests poll
// those lists because a line can land after the client has seen its answer or the close.
std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n"; }

// A version 2 header: the signature, version and command, family, and the
// address block.
std::string V2(uint8_t verCmd, uint8_t family, const std::string& block) {
  // The explicit length 12 is needed because the signature holds a NUL byte; building from the
  // bare literal would stop after four characters.
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += static_cast<char>(verCmd);
  h += static_cast<char>(family);
  // The block length goes high byte first in 16 bits: a TCP4 block of 4+4+2+2 = 12 bytes gives
  // 0x00 0x0c, a TCP6 block of 36 gives 0x00 0x24.
  h += static_cast<char>(block.size() >> 8);
  h += static_cast<char>(block.size() & 0xff);
  return h + block;
}

// Two raw bytes in network order, not digits: 443 becomes 0x01 0xbb.
std::string Port(uint16_t p) { return {static_cast<char>(p >> 8), static_cast<char>(p & 0xff)}; }

// Yields the address as inet_pton leaves it, in network byte order: 4 bytes for IPv4, 16 for IPv6.
// EXPECT is used since ASSERT only compiles in functions returning void.
std::string Ip(int af, const char* text) {
  unsigned char buf[16];
  EXPECT_EQ(inet_pton(af, text, buf), 1);
  return std::string(reinterpret_cast<char*>(buf), af == AF_INET ? 4 : 16);
}

std::string V2Tcp4(const char* src, uint16_t sport) {
  // 0x21 is version 2 with the PROXY command, 0x11 is TCP over IPv4. Both addresses come before
  // both ports.
  return V2(0x21, 0x11, Ip(AF_INET, src) + Ip(AF_INET, "198.51.100.2") + Port(sport) + Port(443));
}

std::string V2Tcp6(const char* src, uint16_t sport) {
  // The two 0x21 bytes mean different things: version 2 with PROXY first, then TCP over IPv6.
  return V2(0x21, 0x21, Ip(AF_INET6, src) + Ip(AF_INET6, "2001:db8::2") + Port(sport) + Port(443));
}

// Answers the request's RemoteAddr; keeps the server's log and access lines.
struct Fixture {
  // Guards both lists, which server callbacks append to while a test reads. Those callbacks hold
  // this Fixture's address, so it must be declared before the server and so outlive it.
  std::mutex mu;
  std::vector<std::string> log, access;

  HandlerPtr Handler() {
    auto echo = MakeHandler([](ResponseWriter& w, Request& r) { (void)w.Write(r.RemoteAddr); });
    return AccessLog(echo, [this](std::string_view line) {
      std::lock_guard lk(mu);
      access.emplace_back(line);
    });
  }
  ServerOptions Options(bool proxy) {
    ServerOptions o;
    o.ProxyProtocol = proxy;
    o.ErrorLog = [this](std::string_view line) {
      std::lock_guard lk(mu);
      log.emplace_back(line);
    };
    return o;
  }
  // Returns a copy made under the lock, so a caller can walk it while the server goes on
  // appending.
  std::vector<std::string> Log() {
    std::lock_guard lk(mu);
    return log;
  }
  std::vector<std::string> Access() {
    std::lock_guard lk(mu);
    return access;
  }
};

TEST(ProxyProtocol, TheHeadersSourceIsTheRequestsAddressAndTheAccessLogs) {
  struct Case {
    const char* name;
    std::string header;
    std::string addr;  // empty: the connection's own
    std::string accessAddr;
  };
  const Case cases[] = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n", "192.0.2.1:56324", "192.0.2.1"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 56324 443\r\n", "[2001:db8::1]:56324", "2001:db8::1"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", "", "127.0.0.1"},
      {"v2 TCP4", V2Tcp4("192.0.2.7", 1234), "192.0.2.7:1234", "192.0.2.7"},
      {"v2 TCP6", V2Tcp6("2001:db8::7", 1234), "[2001:db8::7]:1234", "2001:db8::7"},
      {"v2 LOCAL", V2(0x20, 0x00, ""), "", "127.0.0.1"},
  };
  Fixture f;
  TestServer s(f.Handler(), f.Options(true));
  for (const Case& c : cases) {
    // Sent together, the request may already sit behind the header in one read; sent apart, the
    // server has to finish with the header before any request byte arrives.
    for (const bool together : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (together ? ", with the request" : ", then the request"));
      Conn conn = Conn::Tcp("127.0.0.1", s.port());
      ASSERT_TRUE(conn.ok());
      if (together) {
        ASSERT_TRUE(conn.Send(c.header + Get("/a")));
      } else {
        ASSERT_TRUE(conn.Send(c.header));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(conn.Send(Get("/a")));
      }
      auto r = conn.Read();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200);
      if (c.addr.empty()) {
        // The client's own port is picked by the system, so only the address part can be checked.
        EXPECT_EQ(r->body.rfind("127.0.0.1:", 0), 0u) << r->body;
      } else {
        EXPECT_EQ(r->body, c.addr);
      }
      // Later requests on the connection keep the address; no second header.
      ASSERT_TRUE(conn.Send(Get("/b")));
      auto again = conn.Read();
      ASSERT_TRUE(again.has_value());
      // Comparing whole bodies also covers the cases with no address given, where the port must
      // stay the same too.
      EXPECT_EQ(again->body, r->body);
    }
  }
  // A line is written as its exchange ends, on the connection's loop: the
  // client may have its answer first, and connections end on several loops.
  const size_t want = 2 * 2 * std::size(cases);
  // Waits at most 2000 × 5 ms = 10 s for the 24 lines; if some are missing, the map comparison
  // below fails and shows which.
  for (int i = 0; i < 2000 && f.Access().size() < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::map<std::string, int> got, expected;
  for (const Case& c : cases) expected[c.accessAddr] += 4;
  // The key is the text before the first " - - ["; a line without that marker is counted whole and
  // breaks the comparison.
  for (const std::string& line : f.Access()) got[line.substr(0, line.find(" - - ["))]++;
  EXPECT_EQ(got, expected);
}

TEST(ProxyProtocol, ComesBeforeTls) {
  testing::TestCerts certs;
  Fixture f;
  testing::HttpsTestServer s(f.Handler(), f.Options(true), certs);
  for (const std::string alpn : {"http/1.1", "h2"}) {
    SCOPED_TRACE(alpn);
    testing::TlsConnection tls(s.port(), {alpn}, std::chrono::seconds(10),
                               "PROXY TCP4 192.0.2.9 198.51.100.2 4000 443\r\n");
    ASSERT_TRUE(tls.ok());
    EXPECT_EQ(tls.Alpn(), alpn);
    // With h2 agreed, a request would have to be framed as HTTP/2, so that round ends once the
    // handshake and the ALPN choice are checked.
    if (alpn != "http/1.1") continue;
    const std::string req = Get("/");
    ASSERT_EQ(SSL_write(tls.ssl(), req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
    std::string got;
    char buf[4096];
    // The response may be spread over several TLS records, so reading goes on until the address
    // shows up or SSL_read reports an end or error.
    while (got.find("192.0.2.9:4000") == std::string::npos) {
      const int n = SSL_read(tls.ssl(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    // The blank line in front shows that the address opens the body and isn't merely somewhere in
    // the head.
    EXPECT_NE(got.find("\r\n\r\n192.0.2.9:4000"), std::string::npos) << got;
  }
}

TEST(ProxyProtocol, AConnectionWithoutAValidHeaderIsClosed) {
  struct Case {
    const char* name;
    std::string bytes;
    bool logged;
  };
  // Each entry is meant to break one thing: the version 1 entry, for instance, carries a 12-byte
  // block, the right size for TCP4, so its version nibble is what is wrong.
  const Case cases[] = {
      {"a plain request", Get("/"), true},
      {"a lowercase line", "proxy TCP4 192.0.2.1 198.51.100.2 1 2\r\n" + Get("/"), true},
      {"an address of the other family", "PROXY TCP4 2001:db8::1 198.51.100.2 1 2\r\n" + Get("/"), true},
      {"v2 with version 1", V2(0x11, 0x11, std::string(12, '\0')) + Get("/"), true},
      {"nothing, then gone", "", false},
  };
  Fixture f;
  TestServer s(f.Handler(), f.Options(true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Fixture is shared by the cases, so each one counts new lines from here.
    const size_t before = f.Log().size();
    Conn conn = Conn::Tcp("127.0.0.1", s.port());
    ASSERT_TRUE(conn.ok());
    if (!c.bytes.empty()) {
      ASSERT_TRUE(conn.Send(c.bytes));
      std::string rest;
      EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(10), &rest));
      EXPECT_EQ(rest, "");  // not even an error response
    }
    if (c.logged) {
      // The client can see the close before the line is logged, hence the wait of up to 5 s.
      for (int i = 0; i < 1000 && f.Log().size() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto log = f.Log();
      // Exactly one line per refused connection; the assertion also ensures that back() has an
      // element to read.
      ASSERT_EQ(log.size(), before + 1);
      EXPECT_EQ(log.back().rfind("http: PROXY header error from 127.0.0.1:", 0), 0u) << log.back();
    }
  }
  // The access log wraps the handler, so an empty list shows that no request behind a bad header
  // was served.
  EXPECT_TRUE(f.Access().empty());
}

TEST(ProxyProtocol, AHeaderNotDoneWithinTheHeaderTimeIsClosed) {
  Fixture f;
  ServerOptions o = f.Options(true);
  o.ReadHeaderTimeout = std::chrono::milliseconds(200);
  TestServer s(f.Handler(), o);
  Conn conn = Conn::Tcp("127.0.0.1", s.port());
  // The line has no CRLF, so the header stays incomplete and only the 200 ms limit can end the
  // wait.
  ASSERT_TRUE(conn.Send("PROXY TCP4 192.0.2.1 "));
  EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(10)));
}

TEST(ProxyProtocol, OffAProxyLineIsABadRequestNotAnAddress) {
  Fixture f;
  TestServer s(f.Handler(), f.Options(false));
  Conn conn = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(conn.Send("PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n" + Get("/")));
  auto r = conn.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  // The address in the line must not leak into the error response either.
  EXPECT_EQ(r->body.find("192.0.2.1"), std::string::npos);
  EXPECT_TRUE(f.Access().empty());
}

TEST(ProxyProtocol, CleartextHttp2AfterTheHeader) {
  Fixture f;
  ServerOptions o = f.Options(true);
  o.CleartextHTTP2 = true;
  TestServer s(f.Handler(), o);
  // HTTP/1.1 still, after a header, with the preface check in between.
  Conn conn = Conn::Tcp("127.0.0.1", s.port());
  // Port 99 is encoded as 0x00 0x63, so this header has a zero byte inside its address block as
  // well as in its signature.
  ASSERT_TRUE(conn.Send(V2Tcp4("192.0.2.3", 99) + Get("/")));
  auto r = conn.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "192.0.2.3:99");
}

}  // namespace
}  // namespace velport::http
