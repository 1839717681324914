// The file server against real clients: raw requests for exact bytes and
// hostile targets, curl for ranges and conditional requests.
#include "velport/http/file_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/shell.h"
#include "support/test_server.h"
#include "support/tls_certs.h"
#include "velport/http/access_log.h"
#include "velport/http/server.h"
#include "velport/net/listener.h"
#include "velport/http/internal/wire/http_date.h"
#include "velport/http/mime_types.h"

namespace velport::http {
namespace {

using testing::Conn;
using testing::Fetch;
using testing::Response;
using testing::Shell;
using testing::TestServer;

// The range tests count on these offsets: 'h' is byte 0, the comma 5, 'w' 7 and the newline 12, so
// 12 is the last valid position.
constexpr char kHello[] = "hello, world\n";  // 13 bytes
// The content of the files outside the root. Tests search whole responses for it, so it must not
// occur in a file below the root, in a name or in an error message.
constexpr char kSecret[] = "outside-secret";
// Fri, 02 Feb 2024 03:04:05 GMT: the modification time of every file.
constexpr time_t kMtime = 1706843045;
// kMtime in the form the server sends as Last-Modified. The two must change together, and with
// them the dates spelled out in ConditionalRequests, one of which lies exactly one second earlier.
constexpr char kMtimeText[] = "Fri, 02 Feb 2024 03:04:05 GMT";

std::string BigContent(size_t n) {
  std::string s(n, '\0');
  // Neighbouring bytes are 7 letters apart, but 8 at each multiple of 251: byte 250 is 'i' and
  // byte 251 is 'q'. A 64 KiB block sent in place of its neighbour differs in each byte, by 9 or
  // 10 letters modulo 26, so a misplaced read cannot pass for the right one.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A tree below <tmp>/root, and a file and a directory beside it that no
// request may reach.
class FileServerTest : public ::testing::Test {
 protected:
  // Files, links and the FIFO are made before the loop at the end sets the times, because a later
  // write would move a file's time to now. If mkdtemp fails, the assertion leaves SetUp with dir_
  // still empty, and TearDown removes nothing.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velport-files-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    root_ = dir_ + "/root";
    namespace fs = std::filesystem;
    fs::create_directories(root_ + "/sub");
    fs::create_directories(root_ + "/emptydir");
    fs::create_directories(root_ + "/a:b");
    fs::create_directories(dir_ + "/outdir");
    Put(dir_ + "/outside.txt", kSecret);
    Put(dir_ + "/outdir/secret.txt", kSecret);
    Put(root_ + "/hello.txt", kHello);
    Put(root_ + "/page.html", "<p>page</p>");
    Put(root_ + "/data.JSON", "{}");
    Put(root_ + "/noext", "<html><body>sniffed</body></html>");
    // The length is given because the content starts with a NUL byte: built from the bare literal,
    // the string would be empty.
    Put(root_ + "/binary", std::string("\x00\x01\x02\x03", 4));
    Put(root_ + "/empty.txt", "");
    Put(root_ + "/sub/index.html", "<h1>index</h1>");
    Put(root_ + "/sub/file.txt", "in sub\n");
    Put(root_ + "/a:b/index.html", "colon");
    Put(root_ + "/big.bin", BigContent(kBigSize));
    // inlink and abslink end inside the root, one by a relative path and one by an absolute one.
    // outlink and outdir end beside the root, and sub/up climbs two levels from root/sub to reach
    // the same outside.txt. The first two must be served, the other three refused unless links out
    // of the root are allowed.
    fs::create_symlink("hello.txt", root_ + "/inlink");
    fs::create_symlink(root_ + "/sub/file.txt", root_ + "/abslink");
    fs::create_symlink("../outside.txt", root_ + "/outlink");
    fs::create_symlink(dir_ + "/outdir", root_ + "/outdir");
    fs::create_symlink("../../outside.txt", root_ + "/sub/up");
    // Opening a FIFO for reading normally blocks until a writer comes, and none comes here. A
    // request for it must still get its answer, a 404.
    ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0644), 0);
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      // is_symlink looks at the link itself. utimensat with flags 0 follows links, so without this
      // test the loop would also set times on files outside the root. The iterator does not
      // descend into linked directories by default.
      if (e.is_symlink() || e.is_fifo()) continue;
      struct timespec ts[2] = {{kMtime, 0}, {kMtime, 0}};
      utimensat(AT_FDCWD, e.path().c_str(), ts, 0);
    }
  }
  void TearDown() override {
    // remove_all deletes links, not what they point to. dir_ holds the root and the files beside
    // it, so one call clears both.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static void Put(const std::string& path, const std::string& content) {
    // An existing file is truncated and rewritten in place, and it is closed on return, so a
    // caller can set its time next. Otherwise the modification time stays at now, which tests use
    // to make a file look changed.
    std::ofstream f(path, std::ios::binary);
    f << content;
  }

  static std::optional<Response> Get(const TestServer& s, const std::string& target,
                                     const std::string& extra = "", const std::string& method = "GET") {
    // The target goes out exactly as written, with no ".." folded away and nothing escaped or
    // decoded. The tests of paths that try to climb depend on this, as many clients tidy up a path
    // before they send it.
    return Fetch(s.port(), method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n",
                 method == "HEAD");
  }

  // A target and what its answer must be.
  struct TargetCase {
    const char* target;
    int status;
    const char* type;  // nullptr: not checked
    const char* body;  // nullptr: not checked
  };
  static void ExpectAnswer(const Response& res, const TargetCase& c) {
    EXPECT_EQ(res.status, c.status);
    if (c.type) { EXPECT_EQ(res.Header("Content-Type").value_or(""), c.type); }
    // c.body is a C string, so the comparison would end at its first NUL; this is why the
    // "/binary" row leaves the body unchecked. An empty string is not the same as nullptr: it
    // demands an empty body.
    if (c.body) { EXPECT_EQ(res.body, c.body); }
  }

  std::string Url(const TestServer& s, const std::string& path) const {
    // Some callers put the result into a shell command without quotes, so `path` must hold no
    // character that is special to the shell.
    return "http://127.0.0.1:" + std::to_string(s.port()) + path;
  }

  // Sixteen blocks of 64 KiB and 3 bytes, 1048579 in all, so that the last piece is a short one.
  static constexpr size_t kBigSize = 1024 * 1024 + 3;
  std::string dir_, root_;
};

TEST_F(FileServerTest, ServesFilesAndDirectories) {
  TestServer s(FileServer(root_));
  // The extension decides the type whatever its case ("data.JSON"); without one, the first bytes
  // do. Repeated slashes count as one, a file asked for with a trailing slash is not found, and a
  // directory without an index is refused with 403.
  const TargetCase cases[] = {
      {"/hello.txt", 200, "text/plain; charset=utf-8", kHello},
      {"/page.html", 200, "text/html; charset=utf-8", "<p>page</p>"},
      {"/data.JSON", 200, "application/json", "{}"},
      {"/noext", 200, "text/html; charset=utf-8", "<html><body>sniffed</body></html>"},
      {"/binary", 200, "application/octet-stream", nullptr},
      {"/empty.txt", 200, "text/plain; charset=utf-8", ""},
      {"/sub/", 200, "text/html; charset=utf-8", "<h1>index</h1>"},
      {"/sub/file.txt", 200, nullptr, "in sub\n"},
      {"//sub//file.txt", 200, nullptr, "in sub\n"},
      {"/a%3Ab/", 200, nullptr, "colon"},
      {"/inlink", 200, "text/plain; charset=utf-8", kHello},
      {"/abslink", 200, nullptr, "in sub\n"},  // absolute, but inside the root
      {"/missing", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/hello.txt/", 404, nullptr, nullptr},
      {"/sub/missing/x", 404, nullptr, nullptr},
      {"/emptydir/", 403, nullptr, nullptr},
      {"/", 403, nullptr, nullptr},  // no index.html and no listing
      {"/pipe", 404, nullptr, nullptr},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Get(s, c.target);
    ASSERT_TRUE(res);
    ExpectAnswer(*res, c);
    if (c.status == 200) {
      EXPECT_EQ(res->Header("Content-Length").value_or(""), std::to_string(res->body.size()));
      // For the links this is the time of the file they lead to, as SetUp sets no time on a link
      // itself.
      EXPECT_EQ(res->Header("Last-Modified").value_or(""), kMtimeText);
      EXPECT_EQ(res->Header("Accept-Ranges").value_or(""), "bytes");
      // rfind from position 0 can match just at the start, so this demands the prefix W/", the
      // mark of a weak tag.
      EXPECT_EQ(res->Header("ETag").value_or("").rfind("W/\"", 0), 0u);
    }
  }
}


// The type sniffed from a file's first bytes is kept between requests; a
// file rewritten in place must not keep its old type, even when its size
// and modification time come out as they were.
TEST_F(FileServerTest, ASniffedTypeFollowsTheFileAsItChanges) {
  // One loop, so that every request runs on the thread that kept the type.
  TestServer s(FileServer(root_), 1);
  const std::string path = root_ + "/noext";
  // The lambda returns a value, so it cannot use ASSERT. A failed request is recorded by EXPECT
  // and yields "", which matches none of the types expected below.
  const auto typeNow = [&] {
    auto res = Get(s, "/noext");
    EXPECT_TRUE(res);
    return res ? res->Header("Content-Type").value_or("") : std::string();
  };
  // Asked twice: the first request has to sniff the file, the second can be answered from the kept
  // type, and both must agree.
  ASSERT_EQ(typeNow(), "text/html; charset=utf-8");
  ASSERT_EQ(typeNow(), "text/html; charset=utf-8");

  // Past the granularity of the kernel's change times on older kernels.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string html = "<html><body>sniffed</body></html>";
  // Same length as the HTML, 33 bytes, and the old modification time is put back below. What still
  // differs is the file's change time, which utimensat cannot set and itself moves to now.
  std::string binary(html.size(), '\x01');
  Put(path, binary);
  struct timespec ts[2] = {{kMtime, 0}, {kMtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  EXPECT_EQ(typeNow(), "application/octet-stream");

  // The easy case: 11 bytes instead of 33, and a modification time left at now.
  Put(path, "plain words");
  EXPECT_EQ(typeNow(), "text/plain; charset=utf-8");
}
TEST_F(FileServerTest, DirectoryWithoutSlashRedirects) {
  TestServer s(FileServer(root_));
  struct Case {
    const char* target;
    const char* location;
  };
  // The Location is relative and keeps the query behind the added slash: "/sub?x=1&y" becomes
  // "./sub/?x=1&y". A directory without an index redirects as well, although the path with the
  // slash then answers 403.
  const Case cases[] = {
      {"/sub", "./sub/"},
      {"/sub?x=1&y", "./sub/?x=1&y"},
      {"/a%3Ab", "./a:b/"},  // the "./" keeps "a:" from reading as a scheme
      {"/emptydir", "./emptydir/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Get(s, c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 301);
    EXPECT_EQ(res->Header("Location").value_or(""), c.location);
  }
  // The table above has run by now. A missing curl skips just the check that a real client follows
  // the relative Location to the index.
  if (Shell("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
  EXPECT_EQ(Shell("curl -s -L " + Url(s, "/sub")), "<h1>index</h1>");
}

// Every request that tries to leave the root, against a server with a real
// file outside it. Paths the request reader itself refuses never reach the
// handler (400); the rest are refused by the file server.
TEST_F(FileServerTest, HostilePathsStayInsideTheRoot) {
  TestServer s(FileServer(root_));
  struct Case {
    const char* target;
    int status;
  };
  // Where the path text itself climbs, or hides a slash, a backslash or a NUL in an escape, the
  // answer is 404, even for "/sub/..", which would end at the root. Where the text is plain but a
  // link leads out of the root, it is 403.
  const Case cases[] = {
      {"/../outside.txt", 404},
      {"/sub/../../outside.txt", 404},
      {"/%2e%2e/outside.txt", 404},
      {"/sub/%2E%2E/%2e%2e/outside.txt", 404},
      {"/..%2foutside.txt", 404},
      {"/sub%2F..%2F..%2Foutside.txt", 404},
      {"/sub%2ffile.txt", 404},  // harmless, but an encoded slash all the same
      {"/..%5coutside.txt", 404},
      {"/sub%5c..%5c..%5coutside.txt", 404},
      {"/%00a", 404},
      {"/hello.txt%00.html", 404},
      {"/..", 404},
      {"/sub/..", 404},
      {"http://x/../outside.txt", 404},
      {"/outlink", 403},
      {"/sub/up", 403},
      {"/outdir/secret.txt", 403},
      {"/outdir/", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Get(s, c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // This searches the raw response and not just the body, so the secret may not turn up in a
    // header either.
    EXPECT_EQ(res->raw.find(kSecret), std::string::npos);
  }
  // A backslash sent as it is: refused by the reader or by the file server.
  auto res = Get(s, "/..\\outside.txt");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->status == 400 || res->status == 404) << res->status;
  EXPECT_EQ(res->raw.find(kSecret), std::string::npos);
}

TEST_F(FileServerTest, SymlinksOutOfTheRootWhenAllowed) {
  FileServerOptions opts;
  opts.AllowSymlinksOutsideRoot = true;
  TestServer s(FileServer(root_, opts));
  // The same three targets get 403 under the default options, so the option alone makes the
  // difference.
  for (const char* target : {"/outlink", "/sub/up", "/outdir/secret.txt"}) {
    SCOPED_TRACE(target);
    auto res = Get(s, target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, kSecret);
  }
  // Links or not, ".." still never climbs.
  auto res = Get(s, "/sub/../../outside.txt");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(FileServerTest, RootReachedThroughASymlink) {
  std::filesystem::create_symlink(root_, dir_ + "/rootlink");
  TestServer s(FileServer(dir_ + "/rootlink"));
  // abslink holds root_ + "/sub/file.txt", which does not begin with the path given to the server.
  // It can count as inside only if the served root is resolved through its own link too. The 403
  // for outlink shows that this does not widen the root.
  auto ok = Get(s, "/abslink");  // points at the real root's path
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto out = Get(s, "/outlink");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 403);
}

TEST_F(FileServerTest, RootThatAppearsLater) {
  const std::string later = dir_ + "/later";
  TestServer s(FileServer(later));
  // The server is built, and asked once, while its root does not exist. That first failure must
  // not stick: the root has to be looked up again for the later request.
  auto before = Get(s, "/x.txt");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 404);
  std::filesystem::create_directory(later);
  Put(later + "/x.txt", "x");
  auto after = Get(s, "/x.txt");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, "x");
}

TEST_F(FileServerTest, MethodsAndHead) {
  TestServer s(FileServer(root_));
  auto post = Get(s, "/hello.txt", "Content-Length: 0\r\n", "POST");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->Header("Allow").value_or(""), "GET, HEAD");

  auto head = Get(s, "/hello.txt", "", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length").value_or(""), "13");
  EXPECT_EQ(head->Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(head->body, "");
  // Nothing after the head: the next response on the connection starts clean.
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  // Both requests go out together on one connection. Stray body bytes after the HEAD answer would
  // be taken for the start of the next response, and the second Read would not give hello.txt.
  ASSERT_TRUE(c.Send("HEAD /big.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto h = c.Read(/*head=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Header("Content-Length").value_or(""), std::to_string(kBigSize));
  auto g = c.Read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, kHello);
}

TEST_F(FileServerTest, LargeFileAndRangesAcrossChunks) {
  TestServer s(FileServer(root_));
  const std::string want = BigContent(kBigSize);
  auto whole = Get(s, "/big.bin");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Header("Content-Length").value_or(""), std::to_string(kBigSize));
  // The length is known before the first byte is sent, so the body must not be chunked.
  EXPECT_EQ(whole->Header("Transfer-Encoding"), std::nullopt);
  EXPECT_TRUE(whole->body == want) << "body differs, size " << whole->body.size();

  // A range that straddles two 64 KiB reads, and one at the very end.
  auto mid = Get(s, "/big.bin", "Range: bytes=65000-200000\r\n");
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->status, 206);
  // Both ends of a range are inclusive: 200000 - 65000 + 1 = 135001 bytes.
  EXPECT_TRUE(mid->body == want.substr(65000, 135001));
  auto tail = Get(s, "/big.bin", "Range: bytes=-3\r\n");
  ASSERT_TRUE(tail);
  // The last 3 bytes are 1048576 to 1048578 of 1048579, which start exactly where the sixteenth 64
  // KiB block ends.
  EXPECT_EQ(tail->body, want.substr(kBigSize - 3));
  EXPECT_EQ(tail->Header("Content-Range").value_or(""),
            "bytes " + std::to_string(kBigSize - 3) + "-" + std::to_string(kBigSize - 1) + "/" +
                std::to_string(kBigSize));
}

// Clients that go away in the middle of a large file: the server, in this
// very process, must live on. A write to a connection the peer reset
// raises SIGPIPE unless the library keeps it from doing so.
TEST_F(FileServerTest, ClientsLeavingMidFileLeaveTheServerServing) {
  TestServer s(FileServer(root_));
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    // Two hundred connections, up to eight at a time. The threads make no assertions: a connection
    // that fails is skipped, and the full download after the join decides the test.
    clients.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Conn c = Conn::Tcp("127.0.0.1", s.port());
        if (!c.ok() || !c.Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")) continue;
        // Some leave at once, some after part of the body.
        char buf[16384];
        // (t + i) % 4 gives 0 to 3 reads of at most 16 KiB each, so no client takes more than
        // 49152 of the 1048579 bytes, and the server still has data to send when the client
        // leaves.
        for (int reads = (t + i) % 4; reads > 0; --reads)
          if (::recv(c.fd(), buf, sizeof buf, 0) <= 0) break;
        // Linger switched on with a time of zero makes the close send a reset instead of ending
        // the connection in order.
        linger reset{1, 0};
        setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
    });
  }
  for (auto& c : clients) c.join();
  auto whole = Get(s, "/big.bin");
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->body == BigContent(kBigSize)) << "size " << whole->body.size();
}

// A file whose pages are not cached: the loop has the part it sends next
// read in by another thread first, and the body arrives whole.
TEST_F(FileServerTest, FileNotInThePageCacheIsServedWhole) {
  constexpr size_t kColdSize = 8 * 1024 * 1024;
  const std::string want = BigContent(kColdSize);
  Put(root_ + "/cold.bin", want);
  const int fd = ::open((root_ + "/cold.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The advice to drop cached pages passes over those not yet written to disk, so the file is
  // synced first. posix_fadvise returns the error number itself, hence the comparison with 0, and
  // its length of 0 means up to the end of the file.
  ASSERT_EQ(::fsync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
  TestServer s(FileServer(root_));
  auto got = Get(s, "/cold.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body == want) << "size " << got->body.size();
}

TEST_F(FileServerTest, Ranges) {
  TestServer s(FileServer(root_));
  struct Case {
    const char* range;
    int status;
    const char* contentRange;  // nullptr: none expected
    std::string body;
  };
  // "bytes=-6" starts at 13 - 6 = 7. Ends past the file are clipped: "5-100" becomes 5-12, and
  // "-100" becomes 0-12. A well-formed range that holds no byte of the file gives 416, while one
  // that is malformed, reversed or too large for 64 bits is ignored and gives 200.
  const Case cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/13", "hello"},
      {"bytes=7-", 206, "bytes 7-12/13", "world\n"},
      {"bytes=-6", 206, "bytes 7-12/13", "world\n"},
      {"bytes=-100", 206, "bytes 0-12/13", kHello},
      {"bytes=5-100", 206, "bytes 5-12/13", ", world\n"},
      {"bytes=12-12", 206, "bytes 12-12/13", "\n"},
      {"BYTES = 0-0", 200, nullptr, kHello},  // no blank allowed before "="
      {"bytes= 0-0 ", 206, "bytes 0-0/13", "h"},
      {"bytes=0-1, 20-30", 206, "bytes 0-1/13", "he"},  // one range overlaps
      {"bytes=,0-1,", 206, "bytes 0-1/13", "he"},
      {"bytes=13-", 416, "bytes */13", ""},
      {"bytes=100-200", 416, "bytes */13", ""},
      {"bytes=-0", 416, "bytes */13", ""},
      {"bytes=0-1,3-4", 200, nullptr, kHello},  // several: the whole file
      {"bytes=abc", 200, nullptr, kHello},
      {"bytes=4-2", 200, nullptr, kHello},
      {"bytes=", 200, nullptr, kHello},
      {"bytes=-", 200, nullptr, kHello},
      {"bytes=99999999999999999999-", 200, nullptr, kHello},
      {"items=0-1", 200, nullptr, kHello},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    auto res = Get(s, "/hello.txt", std::string("Range: ") + c.range + "\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.contentRange)
      EXPECT_EQ(res->Header("Content-Range").value_or(""), c.contentRange);
    else
      EXPECT_EQ(res->Header("Content-Range"), std::nullopt);
    // The body of a 416 is left open: the empty string in those rows is not compared.
    if (c.status != 416) { EXPECT_EQ(res->body, c.body); }
  }
  // An empty file has no byte to satisfy any range.
  auto empty = Get(s, "/empty.txt", "Range: bytes=0-\r\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 416);
  EXPECT_EQ(empty->Header("Content-Range").value_or(""), "bytes */0");
  // HEAD with a range: the partial head, no body.
  auto head = Get(s, "/hello.txt", "Range: bytes=0-4\r\n", "HEAD");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 206);
  // The length is that of the five selected bytes, not the 13 of the file.
  EXPECT_EQ(head->Header("Content-Length").value_or(""), "5");
}

TEST_F(FileServerTest, ConditionalRequests) {
  TestServer s(FileServer(root_));
  auto first = Get(s, "/hello.txt");
  ASSERT_TRUE(first);
  const std::string etag = first->Header("ETag").value_or("");
  ASSERT_FALSE(etag.empty());
  const std::string strong = etag.substr(2);  // the same tag without W/
  struct Case {
    std::string headers;
    int status;
  };
  // If-Modified-Since gives 304 when the file is no newer than the date: the same second passes,
  // one second earlier does not, and a date that cannot be read is ignored. If-Match and
  // If-Unmodified-Since work the other way round, and a condition that fails gives 412.
  const Case cases[] = {
      {"If-Modified-Since: " + std::string(kMtimeText) + "\r\n", 304},
      {"If-Modified-Since: Sat, 03 Feb 2024 00:00:00 GMT\r\n", 304},
      {"If-Modified-Since: Friday, 02-Feb-24 03:04:05 GMT\r\n", 304},
      {"If-Modified-Since: Fri Feb  2 03:04:05 2024\r\n", 304},
      {"If-Modified-Since: Fri, 02 Feb 2024 03:04:04 GMT\r\n", 200},
      {"If-Modified-Since: yesterday\r\n", 200},
      {"If-None-Match: " + etag + "\r\n", 304},
      {"If-None-Match: " + strong + "\r\n", 304},  // weak comparison
      {"If-None-Match: \"other\", " + etag + "\r\n", 304},
      {"If-None-Match: *\r\n", 304},
      {"If-None-Match: \"other\"\r\n", 200},
      // If-None-Match decides when both are there.
      {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + std::string(kMtimeText) + "\r\n", 200},
      {"If-Match: " + etag + "\r\n", 412},  // a weak tag never matches strongly
      {"If-Match: *\r\n", 200},
      {"If-Unmodified-Since: Thu, 01 Feb 2024 00:00:00 GMT\r\n", 412},
      {"If-Unmodified-Since: " + std::string(kMtimeText) + "\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    auto res = Get(s, "/hello.txt", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(res->body, "");
      EXPECT_EQ(res->Header("ETag").value_or(""), etag);
      // A 304 repeats the tag but must not announce a length, as no body follows it.
      EXPECT_EQ(res->Header("Content-Length"), std::nullopt);
    }
    if (c.status == 200) { EXPECT_EQ(res->body, kHello); }
  }

  struct RangeCase {
    std::string ifRange;
    int status;
  };
  // A 206 needs the exact Last-Modified date. Otherwise the Range header is ignored and the whole
  // file is sent. Neither form of the tag helps, since If-Range compares strongly and the file's
  // own tag is weak.
  const RangeCase ranges[] = {
      {kMtimeText, 206},
      {"Thu, 01 Feb 2024 00:00:00 GMT", 200},
      {etag, 200},
      {strong, 200},
  };
  for (const RangeCase& c : ranges) {
    SCOPED_TRACE(c.ifRange);
    auto res = Get(s, "/hello.txt", "Range: bytes=0-4\r\nIf-Range: " + c.ifRange + "\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }

  // A change of the file changes both validators.
  Put(root_ + "/hello.txt", "changed\n");
  // Put left the time at now, and the size went from 13 to 8 bytes, so neither of the old
  // validators may still match.
  auto changed = Get(s, "/hello.txt", "If-None-Match: " + etag + "\r\nIf-Modified-Since: " + kMtimeText + "\r\n");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(changed->body, "changed\n");
}

TEST_F(FileServerTest, CurlRangesAndTimeConditions) {
  if (Shell("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
  TestServer s(FileServer(root_));
  // Byte 12, the newline, lies outside the range, so the output is the bare word.
  EXPECT_EQ(Shell("curl -s -r 7-11 " + Url(s, "/hello.txt")), "world");
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -r 50-60 " + Url(s, "/hello.txt")), "416");
  // -z sends If-Modified-Since; a date before the file's gets the file.
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -z '" + std::string(kMtimeText) + "' " +
                  Url(s, "/hello.txt")),
            "304");
  EXPECT_EQ(Shell("curl -s -z 'Thu, 01 Feb 2024 00:00:00 GMT' " + Url(s, "/hello.txt")), kHello);
  // Resuming a download: curl asks for the rest and appends it.
  const std::string part = dir_ + "/part";
  // With 300000 bytes already there, curl asks for the range from 300000 on, and the server has to
  // supply the remaining 748579.
  Put(part, BigContent(kBigSize).substr(0, 300000));
  Shell("curl -s -C - -o " + part + " " + Url(s, "/big.bin"));
  std::ifstream f(part, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == BigContent(kBigSize)) << "resumed size " << got.size();
}

TEST_F(FileServerTest, ServeFile) {
  const std::string hello = root_ + "/hello.txt";
  const std::string sub = root_ + "/sub";
  // The handler picks the file by prefix, yet the request path still counts inside ServeFile: its
  // trailing slash decides between the index and a redirect, and a ".." segment gives 400 although
  // the path does not name the file here.
  TestServer s(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.Path.rfind("/typed", 0) == 0) {
      // A type set before the call is kept in place of the one the extension would give.
      w.Headers().Set("Content-Type", "text/x-mine");
      return ServeFile(w, r, hello);
    }
    if (r.Path.rfind("/dir", 0) == 0) return ServeFile(w, r, sub);
    if (r.Path.rfind("/missing", 0) == 0) return ServeFile(w, r, root_ + "/nope");
    ServeFile(w, r, hello);
  }));
  const TargetCase cases[] = {
      {"/anything", 200, "text/plain; charset=utf-8", kHello},
      {"/typed", 200, "text/x-mine", kHello},
      {"/dir/", 200, "text/html; charset=utf-8", "<h1>index</h1>"},
      {"/missing", 404, nullptr, nullptr},
      {"/a/../b", 400, nullptr, nullptr},
      {"/..", 400, nullptr, nullptr},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Get(s, c.target);
    ASSERT_TRUE(res);
    ExpectAnswer(*res, c);
  }
  auto dir = Get(s, "/dir");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->status, 301);
  // The redirect is built from the request path, "/dir", and not from the directory's own name,
  // "sub".
  EXPECT_EQ(dir->Header("Location").value_or(""), "./dir/");
  // Any method: the caller chose to serve the file.
  auto post = Get(s, "/x", "Content-Length: 0\r\n", "POST");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  auto range = Get(s, "/x", "Range: bytes=0-4\r\n");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "hello");
}

// Over TLS with HTTP/2 the body goes out in DATA frames; the file server
// and the access log behave the same. curl for single requests, h2load for
// many streams of the large file at once.
TEST_F(FileServerTest, Http2OverTls) {
  using testing::RunCommand;
  using testing::ShellQuote;
  if (RunCommand("command -v curl").status != 0) GTEST_SKIP() << "curl is not installed";
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  auto [ln, err] = net::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err) << err.Message();
  // The server runs two loops that may log at the same time, so the lock guards `lines`. Both are
  // declared before the server, whose callback uses them, and so outlive it.
  std::mutex mu;
  std::vector<std::string> lines;
  Server server(AccessLog(FileServer(root_), [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }));
  server.SetThreads(2);
  Error served;
  // Up to the join the checks are EXPECT and not ASSERT: returning early would destroy a thread
  // that is still joinable, which ends the process. `ln` is captured by copy because C++17 lambdas
  // cannot capture a structured binding directly. `served` is written by the thread and read after
  // the join.
  std::thread serving([&, ln = ln] { served = server.ServeTLS(ln, certs.cert, certs.key); });
  const std::string base = "https://127.0.0.1:" + ln->Addr().substr(ln->Addr().rfind(':') + 1);
  auto curl = [&](const std::string& args) {
    // -k accepts the test certificate, which curl has no reason to trust, and the time limit keeps
    // a stalled transfer from hanging the test.
    return RunCommand("curl -sS -k --http2 --max-time 60 " + args).output;
  };

  // curl prints the -w text after the body: the five bytes "hello", then protocol 2 and status
  // 206.
  EXPECT_EQ(curl("-w ' %{http_version} %{http_code}' -r 0-4 " + ShellQuote(base + "/hello.txt")), "hello 2 206");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -z " + ShellQuote(kMtimeText) + " " + ShellQuote(base + "/hello.txt")),
            "304");
  const std::string big = curl(ShellQuote(base + "/big.bin"));
  EXPECT_TRUE(big == BigContent(kBigSize)) << "size " << big.size();
  const std::string head = curl("-I " + ShellQuote(base + "/big.bin"));
  EXPECT_NE(head.find("content-length: " + std::to_string(kBigSize)), std::string::npos) << head;
  // curl folds plain "../" segments before it sends a path, but leaves an escaped slash alone, so
  // this attempt does reach the server.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + ShellQuote(base + "/..%2foutside.txt")), "404");

  if (RunCommand("command -v h2load").status == 0) {
    // Forty downloads over 2 connections with up to 10 streams open on each, so several bodies of
    // 1048579 bytes have to share one connection.
    testing::CommandResult r = RunCommand("h2load -n 40 -c 2 -m 10 " + ShellQuote(base + "/big.bin"));
    EXPECT_NE(r.output.find("40 succeeded, 0 failed, 0 errored"), std::string::npos) << r.output;
  }

  // Shutdown has to come before the join, as it is what makes ServeTLS return; the join alone
  // would wait for ever.
  EXPECT_FALSE(server.Shutdown(Context::Background()));
  serving.join();
  EXPECT_TRUE(served.Is(ErrServerClosed)) << ErrorText(served);
  std::lock_guard lock(mu);
  // The five curl calls above account for five lines, and h2load, where it is installed, adds
  // more. This check is an ASSERT because the lines are indexed next; the thread has been joined
  // by now, so leaving early is allowed again.
  ASSERT_GE(lines.size(), 5u);
  // The two fields after the request are the status and the body size: 206 with the 5 bytes of the
  // range. A 304 has no body and shows a dash instead.
  EXPECT_NE(lines[0].find("\"GET /hello.txt HTTP/2.0\" 206 5 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"GET /hello.txt HTTP/2.0\" 304 - "), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"GET /big.bin HTTP/2.0\" 200 " + std::to_string(kBigSize) + " "), std::string::npos)
      << lines[2];
}

TEST(TypeByExtension, CommonTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Case does not matter, and the last dot counts, so "archive.tar.gz" is gzip. The empty string
  // stands both for a path without an extension and for an extension that is not known.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"/a/b/style.CSS", "text/css; charset=utf-8"},
      {"app.mjs", "text/javascript; charset=utf-8"},
      {"photo.JPG", "image/jpeg"},
      {"font.woff2", "font/woff2"},
      {"archive.tar.gz", "application/gzip"},
      {"module.wasm", "application/wasm"},
      {"README", ""},
      {".profile", ""},     // a leading dot names the file, not a type
      {"dir.d/file", ""},   // the dot is in a directory's name
      {"file.", ""},
      {"file.unknown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TypeByExtension(PathExtension(c.path)), c.type);
  }
}

TEST(ParseHttpDate, Forms) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // The result counts seconds from 1970, so 0 is a real date and a failure needs nullopt to be
  // told from it. The two-digit years 24 and 94 come out as 2024 and 1994. Parsing is strict: 29
  // February 2025 does not exist, and a one-digit day, a month in lower case, a trailing blank or
  // a zone other than GMT is refused.
  const Case cases[] = {
      {"Fri, 02 Feb 2024 03:04:05 GMT", 1706843045},
      {"Friday, 02-Feb-24 03:04:05 GMT", 1706843045},
      {"Fri Feb  2 03:04:05 2024", 1706843045},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
      {"Sat, 29 Feb 2025 00:00:00 GMT", std::nullopt},
      {"Fri, 02 Feb 2024 24:00:00 GMT", std::nullopt},
      {"Fri, 02 Feb 2024 03:04:05 UTC", std::nullopt},
      {"Fri, 02 Feb 2024 03:04:05 GMT ", std::nullopt},
      {"Fri, 2 Feb 2024 03:04:05 GMT", std::nullopt},
      {"Fri, 02 feb 2024 03:04:05 GMT", std::nullopt},
      {"1706843045", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::ParseHttpDate(c.text), c.want);
  }
}

}  // namespace
}  // namespace velport::http
