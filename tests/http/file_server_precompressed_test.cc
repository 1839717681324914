// The file server's precompressed siblings ("app.css.br" for "app.css"),
// over real sockets: which one a client gets, with which head, and that
// ranges, conditional requests and HEAD stay consistent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/test_server.h"
#include "velport/http/compress.h"
#include "velport/http/file_server.h"
#include "velport/http/handler.h"

namespace velport::http {
namespace {

using testing::Fetch;
using testing::Response;
using testing::TestServer;

// Bytes no one would mistake for another file's.
std::string Filler(char tag, size_t n) {
  // Each 97th byte becomes a letter that depends on its position: 'a' at 0, 't' at 97 (97 % 26 =
  // 19), 'm' at 194. The same arguments give the same bytes, so a test can rebuild a file's
  // expected content, as is done for stale.js, instead of keeping a copy.
  std::string s(n, tag);
  for (size_t i = 0; i < n; i += 97) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Each test gets its own temporary tree. The modification times matter as much as the contents: a
// sibling as old as its file (1000 and 1000) is served, while one older than its file (1000
// against 2000) is not.
class PrecompressedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velport-precomp-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy of the
    // template. If it fails, the assertion leaves SetUp with root_ still empty, and TearDown then
    // removes nothing.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    root_ = buf.data();
    std::filesystem::create_directories(root_ + "/dir");
    Put("app.css", css_, 1000);
    // Large enough to go out with sendfile on a plain connection.
    Put("app.css.br", br_, 1000);
    Put("app.css.gz", gz_, 1000);
    Put("app.css.zst", zst_, 1000);
    Put("stale.js", Filler('j', 3000), 2000);
    Put("stale.js.gz", Filler('s', 100), 1000);  // older than its file
    Put("dir/index.html", "<p>index</p>", 1000);
    Put("dir/index.html.gz", "gz-index", 1000);
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  void Put(const std::string& name, const std::string& content, time_t mtime) {
    const std::string path = root_ + "/" + name;
    // The temporary stream is closed at the end of this statement, before the time is set. A
    // stream still open could write out its buffer afterwards and move the modification time to
    // now.
    std::ofstream(path, std::ios::binary) << content;
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
  static std::optional<Response> Get(const TestServer& s, const std::string& target, const std::string& extra,
                                     const std::string& method = "GET") {
    // `extra` holds whole header lines, each with its own CRLF, or nothing; the CRLF after it ends
    // the head. The last argument is true for HEAD, whose answer states a Content-Length but
    // carries no body.
    return Fetch(s.port(), method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n",
                 method == "HEAD");
  }
  static FileServerOptions On() {
    FileServerOptions o;
    o.Precompressed = true;
    return o;
  }

  std::string root_;
  const std::string css_ = Filler('c', 5000);
  // 307200 bytes, far more than the 5000 of css_. As br is still sent where its weight is level
  // with the others, the tests also show that the coding is not picked by the smallest size.
  const std::string br_ = Filler('b', 300 * 1024);
  const std::string gz_ = Filler('g', 2000);
  const std::string zst_ = Filler('z', 1500);
};

TEST_F(PrecompressedTest, ServesTheSiblingTheClientAccepts) {
  TestServer s(FileServer(root_, On()));
  auto plain = Get(s, "/app.css", "");
  ASSERT_TRUE(plain);
  const std::string type = plain->Header("Content-Type").value_or("");
  EXPECT_EQ(type, "text/css; charset=utf-8");
  EXPECT_EQ(plain->Header("Vary").value_or(""), "Accept-Encoding");

  // At equal weights br comes before zstd, and zstd before gzip: "br;q=0, *" rules br out and
  // leaves the other two level at 1, and zstd wins. A higher weight overrides that order, as in
  // "zstd;q=1, br;q=0.5". A coding with no sibling on disk, such as deflate, falls back to the
  // file itself.
  struct Case {
    const char* accept;
    const char* coding;  // "" for the file itself
    const std::string* body;
  } cases[] = {
      {"gzip, deflate, br, zstd", "br", &br_},
      {"gzip", "gzip", &gz_},
      {"zstd;q=1, br;q=0.5", "zstd", &zst_},
      {"br;q=0, *", "zstd", &zst_},
      {"deflate", "", &css_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    auto res = Get(s, "/app.css", std::string("Accept-Encoding: ") + c.accept + "\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, *c.body);
    EXPECT_EQ(res->Header("Content-Encoding").value_or(""), c.coding);
    EXPECT_EQ(res->Header("Content-Type").value_or(""), type);  // the original's
    EXPECT_EQ(res->Header("Vary").value_or(""), "Accept-Encoding");
    EXPECT_EQ(res->Header("Content-Length").value_or(""), std::to_string(c.body->size()));
    // Ranges are offered just for the unencoded file, since a range request is answered from that
    // file's bytes.
    EXPECT_EQ(res->Header("Accept-Ranges").has_value(), *c.coding == '\0');
    const std::string etag = res->Header("ETag").value_or("");
    if (*c.coding != '\0') {
      // The tail compared is the coding plus two characters, the dash and the closing quote: for
      // "br" the last 2 + 2 = 4 characters must be -br".
      EXPECT_EQ(etag.substr(etag.size() - std::string(c.coding).size() - 2), std::string("-") + c.coding + "\"");
    } else {
      EXPECT_EQ(etag, plain->Header("ETag").value_or(""));
    }
  }

  // A directory's index has siblings too; a stale sibling is passed over.
  auto index = Get(s, "/dir/", "Accept-Encoding: gzip\r\n");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, "gz-index");
  EXPECT_EQ(index->Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  auto stale = Get(s, "/stale.js", "Accept-Encoding: gzip\r\n");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->body, Filler('j', 3000));
  EXPECT_FALSE(stale->Header("Content-Encoding"));

  // Off (the default): the file itself, as before.
  TestServer off(FileServer(root_));
  auto res = Get(off, "/app.css", "Accept-Encoding: br\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, css_);
  EXPECT_FALSE(res->Header("Content-Encoding"));
  EXPECT_FALSE(res->Header("Vary"));
}

TEST_F(PrecompressedTest, RangesConditionsAndHeadStayConsistent) {
  TestServer s(FileServer(root_, On()));
  // A range always counts the file's own bytes.
  auto range = Get(s, "/app.css", "Accept-Encoding: br\r\nRange: bytes=10-19\r\n");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, css_.substr(10, 10));
  EXPECT_FALSE(range->Header("Content-Encoding"));
  EXPECT_EQ(range->Header("Content-Range").value_or(""), "bytes 10-19/5000");
  EXPECT_EQ(range->Header("Vary").value_or(""), "Accept-Encoding");

  // Validators are those of what is sent: each variant has its own.
  auto br = Get(s, "/app.css", "Accept-Encoding: br\r\n");
  auto plain = Get(s, "/app.css", "");
  ASSERT_TRUE(br && plain);
  const std::string brTag = br->Header("ETag").value_or("");
  ASSERT_NE(brTag, plain->Header("ETag").value_or(""));
  // The tag is compared with that of the variant the client would get. With br accepted it matches
  // and gives 304; the same tag sent with gzip accepted, further down, meets the gzip sibling's
  // own tag and gives 200 with that body.
  auto notModified = Get(s, "/app.css", "Accept-Encoding: br\r\nIf-None-Match: " + brTag + "\r\n");
  ASSERT_TRUE(notModified);
  EXPECT_EQ(notModified->status, 304);
  EXPECT_EQ(notModified->Header("Vary").value_or(""), "Accept-Encoding");
  EXPECT_EQ(notModified->Header("ETag").value_or(""), brTag);
  auto otherVariant = Get(s, "/app.css", "Accept-Encoding: gzip\r\nIf-None-Match: " + brTag + "\r\n");
  ASSERT_TRUE(otherVariant);
  EXPECT_EQ(otherVariant->status, 200);
  EXPECT_EQ(otherVariant->body, gz_);

  auto head = Get(s, "/app.css", "Accept-Encoding: br\r\n", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->body.empty());
  // Header returns an optional, so a header present in one response and missing from the other
  // fails here too.
  for (const char* name : {"Content-Encoding", "Content-Length", "Content-Type", "ETag", "Vary", "Last-Modified"})
    EXPECT_EQ(head->Header(name), br->Header(name)) << name;
}

// ServeFile finds the siblings beside the one file when asked, the same
// way, and only then.
TEST_F(PrecompressedTest, ServeFileServesTheSiblingsWhenAsked) {
  // `on` is declared before the server because the handler keeps a reference to it. Locals are
  // destroyed in reverse order, so it outlives the server.
  ServeFileOptions on;
  on.Precompressed = true;
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    // The request path picks both the options and the file, so "/off/css" means app.css with
    // default options. For "/dir/" ServeFile is handed a directory, and it is the index inside it
    // whose sibling is sent.
    const bool off = r.Path.rfind("/off", 0) == 0;
    const std::string name = r.Path.find("stale") != std::string::npos ? "/stale.js"
                             : r.Path.find("dir") != std::string::npos ? "/dir"
                                                                       : "/app.css";
    ServeFile(w, r, root_ + name, off ? ServeFileOptions{} : on);
  }));
  struct Case {
    const char* target;
    const char* accept;
    const char* coding;  // "" for the file itself
    std::string body;
    bool vary;
  } cases[] = {
      {"/css", "gzip, br, zstd", "br", br_, true},
      {"/css", "zstd, gzip;q=0.5", "zstd", zst_, true},
      {"/css", "deflate", "", css_, true},
      {"/dir/", "gzip", "gzip", "gz-index", true},
      {"/stale", "gzip", "", Filler('j', 3000), true},
      {"/off/css", "gzip, br, zstd", "", css_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.accept);
    auto res = Get(s, c.target, std::string("Accept-Encoding: ") + c.accept + "\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body == c.body);
    EXPECT_EQ(res->Header("Content-Encoding").value_or(""), c.coding);
    // Vary follows the option and not the outcome: "/stale" is answered with the file itself and
    // still has it, while "/off/css" has none.
    EXPECT_EQ(res->Header("Vary").has_value(), c.vary);
    EXPECT_EQ(res->Header("Content-Length").value_or(""), std::to_string(c.body.size()));
  }
  // Ranges count the file's own bytes here too.
  auto range = Get(s, "/css", "Accept-Encoding: br\r\nRange: bytes=10-19\r\n");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, css_.substr(10, 10));
  EXPECT_FALSE(range->Header("Content-Encoding"));
}

// Under Compress, a sibling is already encoded: it passes through as the
// file server sent it, not compressed twice.
TEST_F(PrecompressedTest, PassesThroughCompress) {
  TestServer s(Compress(FileServer(root_, On())));
  auto res = Get(s, "/app.css", "Accept-Encoding: br\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Header("Content-Encoding").value_or(""), "br");
  // The sibling's exact size, 307200, shows that the body was not encoded a second time on its way
  // out.
  EXPECT_EQ(res->Header("Content-Length").value_or(""), std::to_string(br_.size()));
  EXPECT_EQ(res->Header("Vary").value_or(""), "Accept-Encoding");
  EXPECT_EQ(res->body, br_);
}

}  // namespace
}  // namespace velport::http
