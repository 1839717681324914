// Certificates on a live server: reloading them for new connections while
// old ones keep theirs, several of them picked by server name, and client
// certificates asked for, required and shown to handlers. Real sockets,
// real handshakes.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/tls_certs.h"
#include "support/tls_client.h"
#include "velport/base/context.h"
#include "velport/http/handler.h"
#include "velport/http/server.h"
#include "velport/http/tls.h"
#include "velport/net/listener.h"

namespace velport::http {
namespace {

using testing::CommandResult;
using testing::RunCommand;
using testing::ShellQuote;
using testing::TestCerts;
using testing::TlsClientOptions;
using testing::TlsConnection;

namespace fs = std::filesystem;

// Tells what the handler saw of the connection's TLS, one line.
void DescribeTlsHandler(ResponseWriter& w, Request& r) {
  std::string out;
  if (!r.TLS) {
    out = "no tls";
  } else {
    out = r.Proto + " " + r.TLS->Version + " sni=" + r.TLS->ServerName + " chain=" +
          std::to_string(r.TLS->PeerCertificates.size());
    if (!r.TLS->PeerCertificates.empty()) {
      const TlsPeerCertificate& leaf = r.TLS->PeerCertificates.front();
      out += " subject=" + leaf.Subject + " issuer=" + leaf.Issuer + " der=" + std::to_string(!leaf.DER.empty());
      for (const auto& n : leaf.DNSNames) out += " dns=" + n;
      for (const auto& n : leaf.EmailAddresses) out += " email=" + n;
      for (const auto& n : leaf.IPAddresses) out += " ip=" + n;
      for (const auto& n : leaf.URIs) out += " uri=" + n;
    }
  }
  w.Write(out + "#end\n");
}

// A Server serving `tls` (or, with no context, the files `cert`/`key`
// through ServeTLS's own loading) on a loopback port.
class TlsServing {
 public:
  explicit TlsServing(std::shared_ptr<TlsContext> tls, std::string cert = {}, std::string key = {})
      : server_(std::make_unique<Server>(MakeHandler(DescribeTlsHandler))) {
    server_->SetThreads(2);
    auto [ln, err] = net::ListenTCP("127.0.0.1:0");
    if (err) return;
    port_ = std::stoi(ln->Addr().substr(ln->Addr().rfind(':') + 1));
    serving_ = std::thread([this, ln = ln, tls = std::move(tls), cert = std::move(cert), key = std::move(key)] {
      result_ = tls ? server_->ServeTLS(ln, tls) : server_->ServeTLS(ln, cert, key);
    });
  }
  ~TlsServing() {
    (void)server_->Close();
    if (serving_.joinable()) serving_.join();
  }
  int port() const { return port_; }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread serving_;
  Error result_;
};

// One request on a connection that stays open; the response's body up to
// its "#end" marker, or what came before the stream ended.
std::string Get(TlsConnection& c, const std::string& path) {
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (SSL_write(c.ssl(), req.data(), static_cast<int>(req.size())) <= 0) return "write failed";
  std::string in;
  char buf[4096];
  while (in.find("#end\n") == std::string::npos) {
    const int n = SSL_read(c.ssl(), buf, sizeof buf);
    if (n <= 0) return in + "[closed]";
    in.append(buf, static_cast<size_t>(n));
  }
  const size_t body = in.find("\r\n\r\n");
  return body == std::string::npos ? in : in.substr(body + 4);
}

class TlsCertsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TestCerts;
    if (!certs_->ok()) return;
    struct {
      const char *name, *cn, *san;
      bool client, selfSigned;
    } issue[] = {
        {"one", "one.test", "DNS:localhost,IP:127.0.0.1", false, false},
        {"two", "two.test", "DNS:localhost,IP:127.0.0.1", false, false},
        {"api", "api.example.com", "DNS:api.example.com", false, false},
        {"wild", "wild.example.com", "DNS:*.example.com", false, false},
        {"wild2", "wild2.example.com", "DNS:*.example.com", false, false},
        {"alice", "alice", "DNS:alice.example.com,email:alice@example.com,URI:spiffe://example.com/alice", true,
         false},
        {"mallory", "mallory", "", true, true},
    };
    for (const auto& i : issue) {
      std::string err = certs_->Issue(i.name, i.cn, i.san, i.client, i.selfSigned);
      if (!err.empty()) certs_->error = err;
    }
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(certs_->ok()) << certs_->error; }

  static std::string Pem(const std::string& name) { return certs_->dir + "/" + name + ".pem"; }
  static std::string Key(const std::string& name) { return certs_->dir + "/" + name + "-key.pem"; }
  // Puts the pair `name` where `as` (a file name in the directory) is
  // served from, the way a renewal replaces files.
  static TlsCertificate Install(const std::string& name, const std::string& as) {
    TlsCertificate at{certs_->dir + "/" + as + ".pem", certs_->dir + "/" + as + "-key.pem"};
    fs::copy_file(Pem(name), at.CertFile, fs::copy_options::overwrite_existing);
    fs::copy_file(Key(name), at.KeyFile, fs::copy_options::overwrite_existing);
    return at;
  }

  static TestCerts* certs_;
};

TestCerts* TlsCertsTest::certs_ = nullptr;

TlsConfig Serving(std::vector<TlsCertificate> certs, ClientAuthMode mode = ClientAuthMode::None,
                  std::string caFile = {}) {
  TlsConfig cfg;
  cfg.Certificates = std::move(certs);
  cfg.ClientAuth = mode;
  cfg.ClientCAFile = std::move(caFile);
  return cfg;
}

TlsClientOptions Named(const std::string& serverName) {
  TlsClientOptions o;
  o.serverName = serverName;
  return o;
}

std::shared_ptr<TlsContext> MustLoad(const TlsConfig& cfg) {
  auto [tls, err] = TlsContext::Load(cfg);
  EXPECT_FALSE(err) << err.Message();
  return tls;
}

// The certificate a new connection gets, by its common name.
std::string NewConnectionCert(int port, const std::string& serverName = {}) {
  TlsConnection c(port, {"http/1.1"}, std::chrono::seconds(30), "", Named(serverName));
  return c.ok() ? c.PeerCommonName() : "[handshake failed]";
}

TEST_F(TlsCertsTest, ReloadServesTheNewCertificateToNewConnectionsWhileOldOnesGoOn) {
  // Through the context, and through the server for a ServeTLS that loaded
  // the files itself.
  for (const bool viaServer : {false, true}) {
    SCOPED_TRACE(viaServer ? "Server::ReloadCertificates" : "TlsContext::Reload");
    const TlsCertificate files = Install("one", viaServer ? "served-s" : "served-c");
    std::shared_ptr<TlsContext> tls;
    if (!viaServer) tls = MustLoad(Serving({files}));
    TlsServing s(tls, files.CertFile, files.KeyFile);

    TlsConnection old(s.port(), {"http/1.1"}, std::chrono::seconds(30));
    ASSERT_TRUE(old.ok());
    EXPECT_EQ(old.PeerCommonName(), "one.test");
    EXPECT_EQ(Get(old, "/"), "HTTP/1.1 TLSv1.3 sni= chain=0#end\n");

    Install("two", viaServer ? "served-s" : "served-c");
    // Nothing changes before the reload.
    EXPECT_EQ(NewConnectionCert(s.port()), "one.test");
    Error err = viaServer ? s.server().ReloadCertificates() : tls->Reload();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(NewConnectionCert(s.port()), "two.test");

    // The connection made before keeps its session and goes on serving.
    EXPECT_EQ(Get(old, "/again"), "HTTP/1.1 TLSv1.3 sni= chain=0#end\n");
    EXPECT_EQ(old.PeerCommonName(), "one.test");
  }
}

TEST_F(TlsCertsTest, FailedReloadKeepsTheCertificatesInUse) {
  const TlsCertificate files = Install("one", "kept");
  auto tls = MustLoad(Serving({files}));
  TlsServing s(tls);
  ASSERT_EQ(NewConnectionCert(s.port()), "one.test");

  struct Case {
    const char* what;
    std::string certFrom, keyFrom;  // copied over the served files; empty: the file removed
    std::string want;
  } cases[] = {
      {"a key of another certificate", Pem("two"), certs_->otherKey, "tls: private key does not match public key"},
      {"a certificate that is no PEM", Key("two"), Key("two"), "tls: failed to find any PEM data in certificate input"},
      {"a key file gone", Pem("two"), "", "open " + files.KeyFile + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::copy_file(c.certFrom, files.CertFile, fs::copy_options::overwrite_existing);
    if (c.keyFrom.empty())
      fs::remove(files.KeyFile);
    else
      fs::copy_file(c.keyFrom, files.KeyFile, fs::copy_options::overwrite_existing);
    Error err = tls->Reload();
    EXPECT_EQ(err.Message(), c.want);
    // The server's own call says the same.
    EXPECT_EQ(s.server().ReloadCertificates().Message(), c.want);
    EXPECT_EQ(NewConnectionCert(s.port()), "one.test");
  }
  // Once the files are good again, so is the reload.
  Install("two", "kept");
  ASSERT_FALSE(tls->Reload());
  EXPECT_EQ(NewConnectionCert(s.port()), "two.test");
}

// Reloads while handshakes start on every loop: each connection gets one
// of the two pairs whole, and every request is answered.
TEST_F(TlsCertsTest, ReloadsRacingHandshakesLoseNoConnection) {
  TlsConfig cfg = Serving({{Pem("one"), Key("one")}, {Pem("api"), Key("api")}});
  auto tls = MustLoad(cfg);
  TlsServing s(tls);
  std::atomic<bool> stop{false};
  std::atomic<int> reloads{0};
  std::thread reloader([&] {
    while (!stop && reloads < 200) {
      if (!tls->Reload()) ++reloads;
    }
  });
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 25; ++i) {
        const bool named = (c + i) % 2 == 0;
        TlsConnection conn(s.port(), {"http/1.1"}, std::chrono::seconds(30), "", Named(named ? "api.example.com" : ""));
        if (conn.PeerCommonName() != (named ? "api.example.com" : "one.test")) ++wrong;
        if (conn.ok() && Get(conn, "/").find("#end") != std::string::npos) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  reloader.join();
  EXPECT_EQ(answered, 100);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(reloads, 0);
}

TEST_F(TlsCertsTest, ServerNamePicksTheCertificateAndReloadCoversThemAll) {
  TlsConfig cfg;
  cfg.Certificates = {Install("one", "sni-default"), Install("api", "sni-api"), Install("wild", "sni-wild")};
  auto tls = MustLoad(cfg);
  TlsServing s(tls);
  struct Case {
    const char* serverName;
    const char* cert;
  } cases[] = {
      {"", "one.test"},                       // no SNI: the first
      {"api.example.com", "api.example.com"},  // exact, before the wildcard that also matches
      {"API.Example.COM", "api.example.com"},  // names compare without case
      {"www.example.com", "wild.example.com"},
      {"a.b.example.com", "one.test"},  // a wildcard is one label
      {"example.com", "one.test"},      // and never none
      {"other.test", "one.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(NewConnectionCert(s.port(), c.serverName), c.cert) << c.serverName;

  // The handler sees the name asked for.
  TlsConnection named(s.port(), {"http/1.1"}, std::chrono::seconds(30), "", Named("www.example.com"));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(Get(named, "/"), "HTTP/1.1 TLSv1.3 sni=www.example.com chain=0#end\n");

  // A reload reads every pair again: the renewed wildcard is served.
  Install("wild2", "sni-wild");
  ASSERT_FALSE(tls->Reload());
  EXPECT_EQ(NewConnectionCert(s.port(), "www.example.com"), "wild2.example.com");
  EXPECT_EQ(NewConnectionCert(s.port(), "api.example.com"), "api.example.com");
  EXPECT_EQ(NewConnectionCert(s.port()), "one.test");
}

TEST_F(TlsCertsTest, ClientCertificatesRequiredOrRequested) {
  const std::string aliceSees =
      "subject=CN=alice issuer=CN=velport-test-inter der=1 dns=alice.example.com email=alice@example.com "
      "uri=spiffe://example.com/alice#end";
  struct Case {
    const char* what;
    ClientAuthMode mode;
    const char* client;  // the client's certificate; empty: none
    std::string want;    // found in what the client got back
  } cases[] = {
      {"required, none sent", ClientAuthMode::Require, "", "TLS error: tlsv13 alert certificate required"},
      {"required, one from the CA", ClientAuthMode::Require, "alice", "chain=3 " + aliceSees},
      {"required, one no CA vouches for", ClientAuthMode::Require, "mallory", "TLS error: tlsv1 alert unknown ca"},
      {"requested, none sent", ClientAuthMode::Request, "", "HTTP/1.1 TLSv1.3 sni= chain=0#end"},
      {"requested, one from the CA", ClientAuthMode::Request, "alice", "chain=3 " + aliceSees},
      {"requested, one no CA vouches for", ClientAuthMode::Request, "mallory", "TLS error: tlsv1 alert unknown ca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsConfig cfg;
    cfg.Certificates = {{Pem("one"), Key("one")}};
    cfg.ClientAuth = c.mode;
    cfg.ClientCAFile = certs_->root;
    auto tls = MustLoad(cfg);
    TlsServing s(tls);
    TlsClientOptions opts;
    if (*c.client) {
      opts.certFile = Pem(c.client);
      opts.keyFile = Key(c.client);
    }
    TlsConnection conn(s.port(), {"http/1.1"}, std::chrono::seconds(30), "", opts);
    // Under TLS 1.3 the client's side of the handshake is over before the
    // server has checked its certificate: the refusal comes as an alert
    // on the first read.
    const std::string got = conn.Exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

TEST_F(TlsCertsTest, HandlersSeeTheClientOverHttp2AndHttp11) {
  if (RunCommand("command -v curl").status != 0) GTEST_SKIP() << "curl is not installed";
  TlsConfig cfg;
  cfg.Certificates = {{Pem("one"), Key("one")}};
  cfg.ClientAuth = ClientAuthMode::Require;
  cfg.ClientCAFile = certs_->root;
  TlsServing s(MustLoad(cfg));
  const std::string url = ShellQuote("https://localhost:" + std::to_string(s.port()) + "/");
  for (const char* proto : {"--http2", "--http1.1"}) {
    SCOPED_TRACE(proto);
    CommandResult r = RunCommand("curl -sS --max-time 30 " + std::string(proto) + " --cacert " +
                                 ShellQuote(certs_->root) + " --cert " + ShellQuote(Pem("alice")) + " --key " +
                                 ShellQuote(Key("alice")) + " " + url);
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string wantProto = proto == std::string("--http2") ? "HTTP/2.0" : "HTTP/1.1";
    EXPECT_EQ(r.output.substr(0, r.output.find(" TLS")), wantProto) << r.output;
    EXPECT_NE(r.output.find("sni=localhost chain=3 subject=CN=alice"), std::string::npos) << r.output;
  }
}

TEST_F(TlsCertsTest, ConfigErrorsAreClear) {
  struct Case {
    const char* what;
    TlsConfig cfg;
    std::string want;
  } cases[] = {
      {"no certificate", TlsConfig{}, "tls: no certificate"},
      {"the second pair bad", Serving({{Pem("one"), Key("one")}, {Pem("two"), Key("one")}}),
       "certificate 2: tls: private key does not match public key"},
      {"client certificates with no CA", Serving({{Pem("one"), Key("one")}}, ClientAuthMode::Require),
       "tls: client certificates need a CA file or directory"},
      {"a CA file that is missing", Serving({{Pem("one"), Key("one")}}, ClientAuthMode::Request, certs_->dir + "/none.pem"),
       "open " + certs_->dir + "/none.pem: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto [tls, err] = TlsContext::Load(c.cfg);
    EXPECT_EQ(tls, nullptr) << c.what;
    EXPECT_EQ(err.Message(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace velport::http
