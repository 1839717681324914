// The HTTP/1.x server against a real client: curl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/shell.h"
#include "support/test_server.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using testing::Shell;
using testing::TestServer;

// Runs the curl program through a shell against a TestServer and compares what curl prints. SetUp
// makes a temporary directory and TearDown removes it, so WriteFile needs a SetUp that has filled
// dir_. The tests share the handler from Echoer, which answers with the method and the number of
// body bytes it read; that number shows whether an upload came through whole.
class HttpServerCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body doesn't run, but TearDown still does: dir_
    // is empty then, hence its check.
    if (Shell("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
    std::string tmpl = (std::filesystem::temp_directory_path() / "velport-curl-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp overwrites the X's in place, so it needs a writable, terminated buffer.
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Url(const TestServer& s, const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
  }

  std::string WriteFile(const std::string& name, size_t size) {
    const std::string path = dir_ + "/" + name;
    std::ofstream f(path, std::ios::binary);
    // The letters cycle: byte 0 is 'A', byte 22 is 'W', byte 23 is 'A' again.
    for (size_t i = 0; i < size; ++i) f.put(static_cast<char>('A' + i % 23));
    return path;
  }

  std::string dir_;
};

// Answers with the body's length, or with a long text for /long.
HandlerPtr Echoer() {
  return MakeHandler([](ResponseWriter& w, Request& r) {
    if (r.Path == "/long") {
      (void)w.Write(std::string(20000, 'L'));
      return;
    }
    auto [body, err] = r.ReadAll();
    if (err) {
      WriteError(w, err.Message(), 400);
      return;
    }
    (void)w.Write(r.Method + " " + std::to_string(body.size()) + "\n");
  });
}

TEST_F(HttpServerCurl, GetAndHead) {
  TestServer s(Echoer());
  const std::string get = Shell("curl -s -i " + Url(s, "/x"));
  EXPECT_EQ(get.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << get;
  EXPECT_NE(get.find("Content-Length: 6\r\n"), std::string::npos) << get;
  EXPECT_NE(get.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << get;
  EXPECT_NE(get.find("\r\n\r\nGET 0\n"), std::string::npos) << get;

  const std::string head = Shell("curl -s -I " + Url(s, "/x"));
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 7\r\n"), std::string::npos) << head;  // "HEAD 0\n"
}

TEST_F(HttpServerCurl, UploadsWithContinueAndChunked) {
  TestServer s(Echoer());
  const std::string file = WriteFile("up.bin", 300000);
  // curl prints its -v trace on stderr; 2>&1 brings the interim response into the captured text.
  const std::string post =
      Shell("curl -s -v -H 'Expect: 100-continue' --data-binary @" + file + " " + Url(s, "/up") + " 2>&1");
  EXPECT_NE(post.find("< HTTP/1.1 100 Continue"), std::string::npos) << post;
  EXPECT_NE(post.find("\nPOST 300000\n"), std::string::npos) << post;
  const std::string chunked =
      Shell("curl -s -H 'Transfer-Encoding: chunked' --data-binary @" + file + " " + Url(s, "/up"));
  // Without -v the output is the body alone, and 300000 counts decoded bytes, without the chunk
  // framing.
  EXPECT_EQ(chunked, "POST 300000\n");
}

TEST_F(HttpServerCurl, LongBodiesAndConnectionReuse) {
  TestServer s(Echoer());
  EXPECT_EQ(Shell("curl -s " + Url(s, "/long")), std::string(20000, 'L'));
  EXPECT_EQ(Shell("curl -s -0 " + Url(s, "/long")), std::string(20000, 'L'));  // HTTP/1.0
  // Both URLs go to one curl process, since a connection can't be reused across two runs.
  const std::string verbose = Shell("curl -s -v " + Url(s, "/a") + " " + Url(s, "/b") + " 2>&1");
  EXPECT_NE(verbose.find("Re-using existing connection"), std::string::npos) << verbose;
}

}  // namespace
}  // namespace velport::http
