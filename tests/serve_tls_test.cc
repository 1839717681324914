// ServeTLS through the address forms: the same handlers over HTTPS, HTTP/2
// or HTTP/1.1 by ALPN, and certificate failures delivered on Done.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/tls_certs.h"
#include "velport/velport.h"

namespace velport {
namespace {

using namespace std::chrono_literals;
using testing::RunCommand;
using testing::ShellQuote;
using testing::TestCerts;

http::HandlerPtr Greeter() {
  return http::MakeHandler([](http::ResponseWriter& w, http::Request& r) { (void)w.Write(r.Proto + " hi\n"); });
}

std::string Curl(const std::string& args) {
  auto r = RunCommand("curl -sS -k --max-time 20 " + args);
  return r.status == 0 ? r.output : "curl failed (" + std::to_string(r.status) + "): " + r.output;
}

TEST(ServeTLS, TcpAnswersHttp2AndHttp11) {
  TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  auto [ctx, err] = ServeTLS("127.0.0.1:0", Greeter(), certs.cert, certs.key);
  ASSERT_FALSE(err) << err.Message();
  const std::string url = "https://" + ctx->Addr() + "/";
  EXPECT_EQ(Curl("--http2 " + ShellQuote(url)), "HTTP/2.0 hi\n");
  EXPECT_EQ(Curl("--http1.1 " + ShellQuote(url)), "HTTP/1.1 hi\n");
  EXPECT_TRUE(ctx->Shutdown(Context::Background()).Is(http::ErrServerClosed));
}

TEST(ServeTLS, UnixSocketServesHttps) {
  TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  const std::string path = certs.dir + "/web.sock";
  auto [ctx, err] = ServeTLS("unix?path=" + path, Greeter(), certs.cert, certs.key);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ctx->AddressType, AddressType::UnixSocket);
  EXPECT_EQ(Curl("--http2 --unix-socket " + ShellQuote(path) + " https://localhost/"), "HTTP/2.0 hi\n");
  EXPECT_TRUE(ctx->Shutdown(Context::Background()).Is(http::ErrServerClosed));
}

TEST(ServeTLS, CertificateFailuresArriveOnDoneAndCloseTheListener) {
  TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  struct Case {
    const char* name;
    std::string cert, key;
  } cases[] = {
      {"missing certificate", certs.dir + "/absent.pem", certs.key},
      {"missing key", certs.cert, certs.dir + "/absent.pem"},
      {"mismatched pair", certs.cert, certs.otherKey},
  };
  for (const auto& c : cases) {
    auto [ctx, err] = ServeTLS("127.0.0.1:0", Greeter(), c.cert, c.key);
    ASSERT_FALSE(err) << c.name;
    Error result;
    ASSERT_EQ(ctx->Done.RecvFor(10s, &result), Chan<Error>::RecvStatus::Value) << c.name;
    EXPECT_TRUE(result) << c.name;
    EXPECT_FALSE(result.Is(http::ErrServerClosed)) << c.name;
    EXPECT_EQ(ctx->Listener->Fd(), -1) << c.name << ": the listener stays open";
  }
}

TEST(ServeTLS, WithoutACertificateRefusesRatherThanServePlainHttp) {
  auto [ctx, err] = ServeTLS("127.0.0.1:0", Greeter(), "", "key.pem");
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(err.Message(), "velport: ServeTLS needs a certificate file");
}

}  // namespace
}  // namespace velport
