#include "velport/http/internal/transport/tls_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace velport::http {

namespace {

// The whole file, or the error of the failing step as the platform words
// it ("open cert.pem: no such file or directory").
Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error cause = Error::FromErrno(errno);
    return {{}, Error::Wrap("open " + path + ": " + cause.Message(), cause)};
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    Error cause = Error::FromErrno(errno);
    ::close(fd);
    return {{}, Error::Wrap("read " + path + ": " + cause.Message(), cause)};
  }
  ::close(fd);
  return {std::move(data), {}};
}

// Encrypted keys are not supported; without this OpenSSL would prompt on
// the terminal for a pass phrase.
int noPassphrase(char*, int, int, void*) { return -1; }

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

BioPtr memBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// True when the latest OpenSSL error only says that no further PEM block
// was found; clears the queue either way.
bool onlyNoStartLine() {
  const unsigned long e = ERR_peek_last_error();
  const bool none = e == 0 || (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE);
  if (none) ERR_clear_error();
  return none;
}

// True when `pem` has a block whose label ends in `labelEnd`
// ("PRIVATE KEY" for PKCS#8, RSA and EC keys alike). OpenSSL's own decoder
// reports a missing key only as "unsupported".
bool hasPemBlock(std::string_view pem, std::string_view labelEnd) {
  for (size_t at = pem.find("-----BEGIN "); at != std::string_view::npos; at = pem.find("-----BEGIN ", at + 1)) {
    const size_t end = pem.find("-----", at + 11);
    if (end == std::string_view::npos) return false;
    const std::string_view label = pem.substr(at + 11, end - at - 11);
    if (label.size() >= labelEnd.size() && label.substr(label.size() - labelEnd.size()) == labelEnd) return true;
  }
  return false;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* chosen = nullptr;
  // h2 when offered, else http/1.1; no overlap: no ALPN answer, and the
  // connection speaks HTTP/1.1.
  if (nghttp2_select_next_protocol(&chosen, outlen, in, inlen) < 0) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

Result<X509Ptr> parseChain(SSL_CTX* ctx, const std::string& pem) {
  BioPtr bio = memBio(pem);
  X509Ptr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassphrase, nullptr));
  if (!leaf) {
    if (onlyNoStartLine()) return {{}, Error::New("tls: failed to find any PEM data in certificate input")};
    return {{}, Error::New("tls: failed to parse certificate: " + TakeSslErrors("malformed certificate"))};
  }
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1)
    return {{}, Error::New("tls: failed to use certificate: " + TakeSslErrors("rejected"))};
  for (;;) {
    X509Ptr extra(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
    if (!extra) {
      if (onlyNoStartLine()) break;
      return {{}, Error::New("tls: failed to parse certificate: " + TakeSslErrors("malformed certificate"))};
    }
    // add0 takes ownership on success.
    if (SSL_CTX_add0_chain_cert(ctx, extra.get()) != 1)
      return {{}, Error::New("tls: failed to use certificate: " + TakeSslErrors("rejected"))};
    (void)extra.release();
  }
  return {std::move(leaf), {}};
}

Error parseKey(SSL_CTX* ctx, X509* leaf, const std::string& pem) {
  if (!hasPemBlock(pem, "PRIVATE KEY")) return Error::New("tls: failed to find any PEM data in key input");
  BioPtr bio = memBio(pem);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    return Error::New("tls: failed to parse private key: " + TakeSslErrors("malformed key"));
  }
  if (X509_check_private_key(leaf, key.get()) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::Load(const std::string& certFile, const std::string& keyFile) {
  auto [certPem, certErr] = readFile(certFile);
  if (certErr) return {nullptr, certErr};
  auto [keyPem, keyErr] = readFile(keyFile);
  if (keyErr) return {nullptr, keyErr};

  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return {nullptr, Error::New("tls: " + TakeSslErrors("cannot create context"))};
  std::shared_ptr<TlsContext> ctx(new TlsContext(raw));

  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // No renegotiation (HTTP/2 forbids it and it only serves attacks), no
  // compression (CRIME).
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(raw, selectAlpn, nullptr);

  auto [leaf, chainErr] = parseChain(raw, certPem);
  if (chainErr) return {nullptr, chainErr};
  if (Error err = parseKey(raw, leaf.get(), keyPem)) return {nullptr, err};
  return {std::move(ctx), {}};
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::string_view NegotiatedProtocol(const ssl_st* ssl) noexcept {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &data, &len);
  if (!data) return {};
  return {reinterpret_cast<const char*>(data), len};
}

std::string TakeSslErrors(std::string_view fallback) {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!text.empty()) text += "; ";
    text += reason ? reason : "error " + std::to_string(ERR_GET_REASON(e));
  }
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace velport::http
