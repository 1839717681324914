// Hostile request heads that the server must refuse whole: folded header
// lines, request lines of arbitrary bytes and absurd versions. Each is sent
// with a second request behind it, which must never reach the handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/test_server.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using testing::Conn;
using testing::Fetch;
using testing::TestServer;

const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";

struct Hostile {
  std::string name;
  std::string head;  // the hostile request, up to and including its blank line
  std::set<int> statuses;
};

class HostileInput : public ::testing::Test {
 protected:
  HostileInput()
      : server_(MakeHandler([this](ResponseWriter& w, Request& r) {
          ++calls_;
          (void)w.Write("served " + r.Path);
        })) {}

  // Sends each case with the smuggled request behind it: refused, closed,
  // nothing after the refusal, and the handler never called.
  void ExpectRefused(const std::vector<Hostile>& cases) {
    for (const Hostile& c : cases) {
      calls_ = 0;
      Conn conn = Conn::Tcp("127.0.0.1", server_.port());
      ASSERT_TRUE(conn.Send(c.head + kSmuggled)) << c.name;
      auto r = conn.Read();
      ASSERT_TRUE(r) << c.name << ": no answer";
      EXPECT_TRUE(c.statuses.count(r->status)) << c.name << ": status " << r->status;
      EXPECT_EQ(r->Header("Connection"), "close") << c.name;
      std::string rest;
      EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(10), &rest)) << c.name;
      EXPECT_EQ(rest, "") << c.name << ": bytes after the refusal";
      EXPECT_EQ(calls_, 0) << c.name << ": reached the handler";
    }
    auto ok = Fetch(server_.port(), "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "served /after");
  }

  std::atomic<int> calls_{0};
  TestServer server_;
};

TEST_F(HostileInput, RequestLinesOfArbitraryBytes) {
  using namespace std::string_literals;
  ExpectRefused({
      {"nul in the method", "G\0T / HTTP/1.1\r\nHost: x\r\n\r\n"s, {400}},
      {"high bytes", "\xff\xfe\xfd / HTTP/1.1\r\nHost: x\r\n\r\n", {400}},
      {"control byte in the target", "GET /a\x01z HTTP/1.1\r\nHost: x\r\n\r\n", {400}},
      {"tab separators", "GET\t/\tHTTP/1.1\r\nHost: x\r\n\r\n", {400}},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", {400}},
      {"a fourth word", "GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n", {400}},
      {"no target", "GET HTTP/1.1\r\nHost: x\r\n\r\n", {400}},
      {"a request line of spaces", "  \r\n\r\n", {400}},
      {"more empty lines than ignored", "\r\n\r\n\n\r\n\r\n", {400}},
      {"bare CR", "GET / HTTP/1.1\rHost: x\r\n\r\n", {400}},
      {"binary noise", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"s, {400}},
  });
}

TEST_F(HostileInput, AbsurdVersions) {
  ExpectRefused({
      {"99.99", "GET / HTTP/99.99\r\nHost: x\r\n\r\n", {400, 505}},
      {"1.10", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", {400, 505}},
      {"01.1", "GET / HTTP/01.1\r\nHost: x\r\n\r\n", {400, 505}},
      {"huge major", "GET / HTTP/4294967297.1\r\nHost: x\r\n\r\n", {400, 505}},
      {"negative", "GET / HTTP/-1.1\r\nHost: x\r\n\r\n", {400}},
      {"lower case", "GET / http/1.1\r\nHost: x\r\n\r\n", {400}},
      {"no minor", "GET / HTTP/1.\r\nHost: x\r\n\r\n", {400}},
      {"trailing letter", "GET / HTTP/1.1x\r\nHost: x\r\n\r\n", {400}},
      {"9.9", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", {505}},
  });
}

// The status of a version we don't speak does not depend on how the
// request line arrives: the parser stops at the version as soon as it is
// there, before the line has ended.
TEST_F(HostileInput, AVersionNotSpokenGets505WhenItsLineComesInParts) {
  for (const std::string first : {"GET / HTTP/9.9", "GET / HTTP/9.9\r"}) {
    Conn conn = Conn::Tcp("127.0.0.1", server_.port());
    ASSERT_TRUE(conn.Send(first)) << first;
    // Room for the server to read the first part on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(conn.Send(std::string(first.back() == '\r' ? "\n" : "\r\n") + "Host: x\r\n\r\n")) << first;
    auto r = conn.Read();
    ASSERT_TRUE(r) << first << ": no answer";
    EXPECT_EQ(r->status, 505) << first;
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(HostileInput, FoldsAroundFramingFieldsAreRefused) {
  // A proxy that doesn't unfold would see other fields than the server
  // does; a fold that hides a framing field is the classic smuggle.
  ExpectRefused({
      {"folded transfer-encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", {400}},
      {"fold as the first line", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", {400}},
  });
}

// The parser would unfold these; refusing every fold is the safe answer (a
// server may either refuse or unfold, and what sits in front of it may do
// the other).
TEST_F(HostileInput, EveryFoldedHeaderLineIsRefused) {
  ExpectRefused({
      {"folded value", "GET / HTTP/1.1\r\nHost: x\r\nX-Fold: a\r\n b\r\n\r\n", {400}},
      {"tab fold", "GET / HTTP/1.1\r\nHost: x\r\nX-Fold: a\r\n\tb\r\n\r\n", {400}},
      {"folded content-length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n 0\r\n\r\n", {400}},
  });
}

}  // namespace
}  // namespace velport::http
