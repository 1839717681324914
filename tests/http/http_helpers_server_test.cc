// Routes with methods and wildcards, the query, form, cookie and body-limit
// helpers, through a real server: raw sockets for exact bytes and for what
// a reused connection keeps, curl for a real client's reading of the
// answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/http_client.h"
#include "support/shell.h"
#include "support/test_server.h"
#include "support/tls_certs.h"
#include "velport/http/body_limit.h"
#include "velport/http/cookie.h"
#include "velport/http/form.h"
#include "velport/http/mux.h"
#include "velport/velport.h"

namespace velport::http {
namespace {

using testing::Conn;
using testing::Shell;
using testing::TestServer;

// A small items service.
std::shared_ptr<ServeMux> Service() {
  auto mux = std::make_shared<ServeMux>();
  mux->HandleFunc("GET /items/{id}", [](ResponseWriter& w, Request& r) {
    (void)w.Write("item " + std::string(r.PathValue("id")) + " q=" + std::string(r.Query().Get("q")) +
                  " tags=" + std::to_string(r.Query().All("tag").size()) + "\n");
  });
  mux->HandleFunc("DELETE /items/{id}", [](ResponseWriter& w, Request& r) {
    (void)w.Write("deleted " + std::string(r.PathValue("id")) + "\n");
  });
  mux->HandleFunc("POST /items", [](ResponseWriter& w, Request& r) {
    MaxBytesReader limit(r, 64);
    if (Error err = ParseForm(r)) {
      if (err.Is(ErrBodyTooLarge)) return BodyTooLarge(w, r);
      return WriteError(w, err.Message(), 400);
    }
    Cookie c;
    c.Name = "last";
    c.Value = std::string(FormValue(r, "name"));
    c.Path = "/";
    c.HttpOnly = true;
    c.SameSite = SameSiteMode::Lax;
    if (Error err = SetCookie(w, c)) return WriteError(w, err.Message(), 400);
    w.WriteHeader(201);
    (void)w.Write("created " + c.Value + "\n");
  });
  mux->HandleFunc("GET /whoami", [](ResponseWriter& w, Request& r) {
    (void)w.Write("last=" + CookieValue(r, "last").value_or("<none>") + "\n");
  });
  // Answers first, then reads the body past its limit.
  mux->HandleFunc("PUT /upload/{name}", [](ResponseWriter& w, Request& r) {
    MaxBytesReader limit(r, 16);
    (void)w.Write("upload " + std::string(r.PathValue("name")) + "\n");
    w.Flush();
    auto [body, err] = r.ReadAll();
    (void)w.Write(err ? err.Message() + "\n" : std::to_string(body.size()) + "\n");
  });
  return mux;
}

std::string Post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One connection, request after request: nothing of one request's path
// values, query or form shows in the next.
TEST(HttpHelpersServer, ReusedConnectionStartsEachRequestClean) {
  TestServer s(Service(), 1);
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(c.Send("GET /items/a%20b?q=x+y&tag=1&tag=2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "item a b q=x y tags=2\n");

  ASSERT_TRUE(c.Send("GET /items/3 HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "item 3 q= tags=0\n");

  ASSERT_TRUE(c.Send(Post("/items?name=fromquery", "name=Ada%5FL")));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "created Ada_L\n");
  EXPECT_EQ(r->Header("Set-Cookie"), "last=Ada_L; Path=/; HttpOnly; SameSite=Lax") << r->raw;

  // The form of the last request is gone: the query's value shows.
  ASSERT_TRUE(c.Send(Post("/items?name=fromquery", "")));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "created fromquery\n");

  // A value no cookie may carry is refused, not written.
  ASSERT_TRUE(c.Send(Post("/items", "name=Ada+L")));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "http: invalid cookie value \"Ada L\"\n");
  EXPECT_FALSE(r->Header("Set-Cookie"));
}

TEST(HttpHelpersServer, Routing) {
  TestServer s(Service(), 1);
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  struct Case {
    const char* request;
    int status;
    const char* body;
    const char* allow;
  } cases[] = {
      {"GET /items/7 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "item 7 q= tags=0\n", nullptr},
      {"DELETE /items/7 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "deleted 7\n", nullptr},
      {"PATCH /items/7 HTTP/1.1\r\nHost: x\r\n\r\n", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
      {"GET /items HTTP/1.1\r\nHost: x\r\n\r\n", 405, "Method Not Allowed\n", "POST"},
      {"GET /items/7/x HTTP/1.1\r\nHost: x\r\n\r\n", 404, "404 page not found\n", nullptr},
      {"GET /items//7 HTTP/1.1\r\nHost: x\r\n\r\n", 301, "<a href=\"/items/7\">Moved Permanently</a>.\n\n", nullptr},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(c.Send(k.request));
    auto r = c.Read();
    ASSERT_TRUE(r) << k.request;
    EXPECT_EQ(r->status, k.status) << k.request;
    EXPECT_EQ(r->body, k.body) << k.request;
    EXPECT_EQ(r->Header("Allow"), k.allow ? std::optional<std::string>(k.allow) : std::nullopt) << k.request;
  }
  ASSERT_TRUE(c.Send("HEAD /items/7 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "17");
}

// A form beyond the handler's limit: 413, and the connection closes
// rather than reading the rest of the body for a next request.
TEST(HttpHelpersServer, OversizedFormIs413AndCloses) {
  TestServer s(Service(), 1);
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  // No declared length: the limit is found by reading.
  std::string chunked =
      "POST /items HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string part(50, 'a');
  for (int i = 0; i < 4; ++i) chunked += "32\r\n" + part + "\r\n";
  chunked += "0\r\n\r\n";
  ASSERT_TRUE(c.Send(chunked + "GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "http: request body too large\n");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());

  // Declared too large: refused without reading.
  Conn d = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(d.Send(Post("/items", std::string(100, 'b'))));
  r = d.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(d.WaitClosed());
}

// The limit hit after the head went out (keep-alive promised): the
// connection still closes once the response is complete.
TEST(HttpHelpersServer, LimitHitAfterTheHeadStillCloses) {
  TestServer s(Service(), 1);
  Conn c = Conn::Tcp("127.0.0.1", s.port());
  const std::string body(40, 'z');
  ASSERT_TRUE(c.Send("PUT /upload/f%C3%A9 HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n" + body));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "upload f\xc3\xa9\nhttp: request body too large\n");
  EXPECT_TRUE(c.WaitClosed());

  // Within the limit the connection stays.
  Conn d = Conn::Tcp("127.0.0.1", s.port());
  ASSERT_TRUE(d.Send("PUT /upload/g HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  r = d.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "upload g\n5\n");
  ASSERT_TRUE(d.Send("GET /items/2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  r = d.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "item 2 q= tags=0\n");
}

// curl keeps the cookie the service set and sends it back; it reads the
// 405's Allow.
TEST(HttpHelpersServer, Curl) {
  if (Shell("command -v curl").empty()) GTEST_SKIP() << "curl is not installed";
  TestServer s(Service());
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  char jar[] = "/tmp/velport-jar-XXXXXX";
  const int fd = mkstemp(jar);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(Shell("curl -s -c " + std::string(jar) + " --data 'name=Grace' " + base + "/items"), "created Grace\n");
  EXPECT_EQ(Shell("curl -s -b " + std::string(jar) + " " + base + "/whoami"), "last=Grace\n");
  std::remove(jar);

  const std::string allowed = Shell("curl -s -o /dev/null -w '%{http_code} %header{allow}' -X PUT " + base + "/items/1");
  EXPECT_EQ(allowed, "405 DELETE, GET, HEAD");
  EXPECT_EQ(Shell("curl -s -G --data-urlencode 'q=a&b c' " + base + "/items/9"), "item 9 q=a&b c tags=0\n");
}

// HTTP/2 gives each stream a Request of its own: the same routes and
// helpers, several streams on one connection.
TEST(HttpHelpersServer, Http2) {
  testing::TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  auto [ctx, err] = ServeTLS("127.0.0.1:0", Service(), certs.cert, certs.key);
  ASSERT_FALSE(err) << err.Message();
  const std::string base = "https://" + ctx->Addr();
  const std::string curl = "curl -sS -k --max-time 20 --http2 -w '%{http_version} %{http_code}\\n' ";
  auto run = testing::RunCommand(curl + testing::ShellQuote(base + "/items/a%20b?q=x+y&tag=1") + " " +
                                 testing::ShellQuote(base + "/items/2"));
  EXPECT_EQ(run.output, "item a b q=x y tags=1\n2 200\nitem 2 q= tags=0\n2 200\n");
  run = testing::RunCommand(curl + "-X PATCH " + testing::ShellQuote(base + "/items/3"));
  EXPECT_EQ(run.output, "Method Not Allowed\n2 405\n");
  run = testing::RunCommand("curl -sS -k --max-time 20 --http2 -i --data 'name=Lin' " +
                            testing::ShellQuote(base + "/items"));
  EXPECT_NE(run.output.find("set-cookie: last=Lin; Path=/; HttpOnly; SameSite=Lax"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("created Lin"), std::string::npos) << run.output;
  EXPECT_TRUE(ctx->Shutdown(Context::Background()).Is(ErrServerClosed));
}

}  // namespace
}  // namespace velport::http
