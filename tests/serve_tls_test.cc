// ServeTLS through the address forms: the same handlers over HTTPS, HTTP/2
// or HTTP/1.1 by ALPN, and certificate failures refused before anything
// is opened.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/loopback.h"
#include "support/tls_certs.h"
#include "velport/velport.h"

namespace velport {
namespace {

using namespace std::chrono_literals;
using testing::RunCommand;
using testing::ShellQuote;
using testing::TestCerts;

// The body starts with the request's protocol, so a test reads from the reply which one ALPN
// settled on: "HTTP/2.0 hi" or "HTTP/1.1 hi".
http::HandlerPtr Greeter() {
  return http::MakeHandler([](http::ResponseWriter& w, http::Request& r) { (void)w.Write(r.Proto + " hi\n"); });
}

// Gives curl's output, or on a non-zero exit a text with the status and output, so a failed
// transfer shows up in the caller's string comparison. With -k the certificate is not verified:
// these calls check protocol and body only. The arguments go to a shell as they are, so callers
// quote URLs and paths.
std::string Curl(const std::string& args) {
  auto r = RunCommand("curl -sS -k --max-time 20 " + args);
  return r.status == 0 ? r.output : "curl failed (" + std::to_string(r.status) + "): " + r.output;
}

TEST(ServeTLS, TcpAnswersHttp2AndHttp11) {
  TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  auto [ctx, err] = ServeTLS("127.0.0.1:0", Greeter(), certs.cert, certs.key);
  ASSERT_FALSE(err) << err.Message();
  // Port 0 lets the kernel pick a free port; Addr() has to report the one actually bound, or curl
  // could not connect.
  const std::string url = "https://" + ctx->Addr() + "/";
  EXPECT_EQ(Curl("--http2 " + ShellQuote(url)), "HTTP/2.0 hi\n");
  EXPECT_EQ(Curl("--http1.1 " + ShellQuote(url)), "HTTP/1.1 hi\n");
  // A shutdown that went well is reported as ErrServerClosed, not as an empty error.
  EXPECT_TRUE(ctx->Shutdown(Context::Background()).Is(http::ErrServerClosed));
}

TEST(ServeTLS, UnixSocketServesHttps) {
  TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  const std::string path = certs.dir + "/web.sock";
  auto [ctx, err] = ServeTLS("unix?path=" + path, Greeter(), certs.cert, certs.key);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ctx->AddressType, AddressType::UnixSocket);
  // The connection goes through the socket file; localhost only supplies the host name for the
  // request and the handshake.
  EXPECT_EQ(Curl("--http2 --unix-socket " + ShellQuote(path) + " https://localhost/"), "HTTP/2.0 hi\n");
  EXPECT_TRUE(ctx->Shutdown(Context::Background()).Is(http::ErrServerClosed));
}

// A context loaded by the caller: served as loaded, and its Reload shows
// on the next connection; none at all is refused before anything opens.
TEST(ServeTLS, ALoadedContextServesAndReloads) {
  TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  // Issue returns an empty string on success and leaves renewed.pem and renewed-key.pem in
  // certs.dir, which are copied further down.
  ASSERT_EQ(certs.Issue("renewed", "renewed.test", "DNS:localhost"), "");
  // The context is loaded from copies, whose contents can later be replaced under the same paths.
  const std::string cert = certs.dir + "/served.pem", key = certs.dir + "/served-key.pem";
  std::filesystem::copy_file(certs.cert, cert);
  std::filesystem::copy_file(certs.key, key);
  auto [tls, loadErr] = http::TlsContext::Load(cert, key);
  ASSERT_FALSE(loadErr) << loadErr.Message();
  const std::string path = certs.dir + "/web.sock";
  auto [ctx, err] = ServeTLS("unix?path=" + path, Greeter(), tls);
  ASSERT_FALSE(err) << err.Message();
  // Every run opens a new connection and prints the common name of the certificate it is shown.
  // Empty input lets s_client end by itself, 2>&1 brings its summary into the pipe, and grep cuts
  // the line at the first comma.
  const std::string servedName = "openssl s_client -unix " + ShellQuote(path) +
                                 " -brief </dev/null 2>&1 | grep -o 'Peer certificate: CN = [^,]*'";
  EXPECT_EQ(RunCommand(servedName).output, "Peer certificate: CN = localhost\n");
  const auto over = std::filesystem::copy_options::overwrite_existing;
  // Both halves are replaced before Reload, since a new certificate beside the old key would not
  // match. Without overwrite_existing, copy_file would throw because the targets exist.
  std::filesystem::copy_file(certs.dir + "/renewed.pem", cert, over);
  std::filesystem::copy_file(certs.dir + "/renewed-key.pem", key, over);
  ASSERT_FALSE(tls->Reload());
  EXPECT_EQ(RunCommand(servedName).output, "Peer certificate: CN = renewed.test\n");
  EXPECT_EQ(Curl("--http2 --unix-socket " + ShellQuote(path) + " https://localhost/"), "HTTP/2.0 hi\n");
  EXPECT_TRUE(ctx->Shutdown(Context::Background()).Is(http::ErrServerClosed));

  const std::string other = certs.dir + "/other.sock";
  // The typed empty pointer selects the overload that takes a loaded context.
  auto [none, noneErr] = ServeTLS("unix?path=" + other, Greeter(), std::shared_ptr<http::TlsContext>());
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(noneErr.Message(), "velport: ServeTLS needs a TLS context");
  EXPECT_FALSE(std::filesystem::exists(other));
}

// True when nothing listens on 127.0.0.1:port.
bool Refused(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // errno is read before close, which may change it. Any failure other than ECONNREFUSED counts as
  // not refused.
  const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

TEST(ServeTLS, CertificateFailuresReturnAtOnceWithNothingOpened) {
  TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  // Messages are compared whole. In the last case both files are readable, so only checking the
  // key against the certificate can fail.
  struct Case {
    const char* name;
    std::string cert, key, message;
  } cases[] = {
      {"missing certificate", certs.dir + "/absent.pem", certs.key,
       "open " + certs.dir + "/absent.pem: no such file or directory"},
      {"missing key", certs.cert, certs.dir + "/absent.pem", "open " + certs.dir + "/absent.pem: no such file or directory"},
      {"directory as certificate", certs.dir, certs.key, "read " + certs.dir + ": is a directory"},
      {"mismatched pair", certs.cert, certs.otherKey, "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    // TCP: a port that was free a moment ago is still refused afterwards.
    int port = 0;
    {
      testing::LoopbackListener probe;
      port = probe.port;
    }
    auto [ctx, err] = ServeTLS("127.0.0.1:" + std::to_string(port), Greeter(), c.cert, c.key);
    EXPECT_EQ(ctx, nullptr) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
    EXPECT_TRUE(Refused(port)) << c.name << ": a listener was left open";

    // A Unix socket: not even remove_existing ran, so the file in its way
    // is still there and no socket took its place.
    const std::string path = certs.dir + "/web.sock";
    { std::ofstream(path) << "in the way"; }
    // The path is already occupied, so getting the certificate's message shows that the pair is
    // checked before the address is bound.
    auto [uctx, uerr] = ServeTLS("unix?path=" + path, Greeter(), c.cert, c.key);
    EXPECT_EQ(uctx, nullptr) << c.name;
    EXPECT_EQ(uerr.Message(), c.message) << c.name;
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << c.name;
    // Clears the path so that the next case starts with a fresh file.
    std::filesystem::remove(path);
  }
}

TEST(ServeTLS, AnAddressErrorWithAGoodPairIsTheAddresssError) {
  TestCerts certs;
  ASSERT_TRUE(certs.ok()) << certs.error;
  // The address has a mode but no path. As the pair loads, the address is the only thing left to
  // fail.
  auto [ctx, err] = ServeTLS("unix?mode=600", Greeter(), certs.cert, certs.key);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_TRUE(err);
  // Comparing with GetListener's own error shows that ServeTLS passes it on unchanged, with no
  // wording repeated here.
  EXPECT_EQ(err.Message(), GetListener("unix?mode=600").err.Message());
}

TEST(ServeTLS, WithoutACertificateRefusesRatherThanServePlainHttp) {
  // Only the certificate is empty, and the message has to name it rather than complain about
  // key.pem.
  auto [ctx, err] = ServeTLS("127.0.0.1:0", Greeter(), "", "key.pem");
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(err.Message(), "velport: ServeTLS needs a certificate file");
}

}  // namespace
}  // namespace velport
