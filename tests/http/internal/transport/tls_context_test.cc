// Loading the certificate chain and key: what a serving run gets back for
// good and bad files.
#include "velport/http/internal/transport/tls_context.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/tls_certs.h"

namespace velport::http {
namespace {

using velport::testing::TestCerts;

class TlsContextTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works with missing
  // certificates.
  void SetUp() override { ASSERT_TRUE(certs_.ok()) << certs_.error; }
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is returned for loading.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = certs_.dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  TestCerts certs_;
};

TEST_F(TlsContextTest, LoadsChainAndMatchingKey) {
  auto [ctx, err] = TlsContext::Load(certs_.cert, certs_.key);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(TlsContextAccess::Current(*ctx)->Default(), nullptr);
}

TEST_F(TlsContextTest, MissingFilesAreTheSystemsError) {
  const std::string missing = certs_.dir + "/nope.pem";
  // One file is missing in each round, first the certificate and then the key; the error must name
  // that one.
  for (const auto& [cert, key] : {std::pair{missing, certs_.key}, std::pair{certs_.cert, missing}}) {
    auto [ctx, err] = TlsContext::Load(cert, key);
    ASSERT_TRUE(err);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(err.Message(), "open " + missing + ": no such file or directory");
    EXPECT_TRUE(IsNotExist(err));
  }
}

TEST_F(TlsContextTest, BadContentIsRefusedWithItsReason) {
  std::string keyText, certText;
  {
    std::ifstream k(certs_.key), c(certs_.cert);
    keyText.assign(std::istreambuf_iterator<char>(k), {});
    certText.assign(std::istreambuf_iterator<char>(c), {});
  }
  const std::string empty = Write("empty.pem", "");
  // The PEM markers are in order but the content is no certificate, so this must fail in parsing
  // and not in the search for PEM data.
  const std::string garbage =
      Write("garbage.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
  // The key comes first, so the loader has to pass over a block of the other kind to reach the
  // chain.
  const std::string combined = Write("combined.pem", keyText + certText);
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {certs_.cert, certs_.otherKey, "tls: private key does not match public key"},
      {empty, certs_.key, "tls: failed to find any PEM data in certificate input"},
      {certs_.cert, empty, "tls: failed to find any PEM data in key input"},
      // A certificate where the key belongs finds no key in it.
      {certs_.cert, certs_.cert, "tls: failed to find any PEM data in key input"},
      {garbage, certs_.key, "tls: failed to parse certificate: "},
      {certs_.dir, certs_.key, "read " + certs_.dir + ": is a directory"},
  };
  for (const Case& c : cases) {
    auto [ctx, err] = TlsContext::Load(c.cert, c.key);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(ctx, nullptr);
    // Only the beginning is compared, because the parse error goes on with a reason after
    // "certificate: ". The directory case expects "read" and not "open", as the failure comes on
    // reading.
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want);
  }
  // One file holding both key and chain serves for both.
  auto [ctx, err] = TlsContext::Load(combined, combined);
  EXPECT_FALSE(err) << err.Message();
}

}  // namespace
}  // namespace velport::http
