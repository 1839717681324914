#include "velport/http/internal/transport/tls_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <utility>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* n) const noexcept { GENERAL_NAMES_free(n); }
};
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>;

std::string asn1Text(const ASN1_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s))};
}

// The DNS names `leaf` is for: its DNS subject alternative names, or its
// subject's common name when it has none (as clients still accept).
std::vector<std::string> certificateNames(X509* leaf) {
  std::vector<std::string> names;
  GeneralNamesPtr sans(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans.get(), i);
    if (g->type == GEN_DNS) names.push_back(lower(asn1Text(g->d.dNSName)));
  }
  if (!sans) {
    X509_NAME* subject = X509_get_subject_name(leaf);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) names.push_back(lower(asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)))));
  }
  return names;
}

// The client's server name picks a context; runs while the ClientHello is
// read, on the context the handshake started with, with the State that
// made it (which the connection keeps).
int pickCertificate(SSL* ssl, int*, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!name) return SSL_TLSEXT_ERR_NOACK;
  const auto* state = static_cast<const TlsContext::State*>(arg);
  const size_t i = state->Pick(name);
  if (i != 0 && !SSL_set_SSL_CTX(ssl, state->ctxs[i])) return SSL_TLSEXT_ERR_ALERT_FATAL;
  return SSL_TLSEXT_ERR_OK;
}

struct StoreFree {
  void operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }
};
struct NamesFree {
  void operator()(STACK_OF(X509_NAME) * n) const noexcept { sk_X509_NAME_pop_free(n, X509_NAME_free); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using NamesPtr = std::unique_ptr<STACK_OF(X509_NAME), NamesFree>;

// The client CAs: the store that verifies client chains, and the CA names
// the server's certificate request lists.
struct ClientCAs {
  StorePtr store;
  NamesPtr names;
};

Result<ClientCAs> loadClientCAs(const TlsConfig& config) {
  if (config.ClientCAFile.empty() && config.ClientCADir.empty())
    return {{}, Error::New("tls: client certificates need a CA file or directory")};
  ClientCAs cas{StorePtr(X509_STORE_new()), NamesPtr(sk_X509_NAME_new_null())};
  if (!cas.store || !cas.names) return {{}, Error::New("tls: client CAs: " + TakeSslErrors("out of memory"))};
  if (!config.ClientCAFile.empty()) {
    // Read first for the system's words on a missing file.
    if (auto [pem, err] = readFile(config.ClientCAFile); err) return {{}, err};
    if (X509_STORE_load_file(cas.store.get(), config.ClientCAFile.c_str()) != 1 ||
        SSL_add_file_cert_subjects_to_stack(cas.names.get(), config.ClientCAFile.c_str()) != 1)
      return {{}, Error::New("tls: client CAs: " + config.ClientCAFile + ": " + TakeSslErrors("no certificate"))};
  }
  if (!config.ClientCADir.empty()) {
    // The directory's certificates are looked up as chains are verified.
    if (X509_STORE_load_path(cas.store.get(), config.ClientCADir.c_str()) != 1 ||
        SSL_add_dir_cert_subjects_to_stack(cas.names.get(), config.ClientCADir.c_str()) != 1)
      return {{}, Error::New("tls: client CAs: " + config.ClientCADir + ": " + TakeSslErrors("unreadable"))};
  }
  ERR_clear_error();
  return {std::move(cas), {}};
}

// A context for one certificate, with the settings every one shares: a
// handshake that starts on the first and moves to another by its server
// name goes on with that one's.
Result<X509Ptr> makeContext(SSL_CTX* raw, const TlsCertificate& cert, const TlsConfig& config, const ClientCAs* cas) {
  auto [certPem, certErr] = readFile(cert.CertFile);
  if (certErr) return {{}, certErr};
  auto [keyPem, keyErr] = readFile(cert.KeyFile);
  if (keyErr) return {{}, keyErr};

  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // No renegotiation (HTTP/2 forbids it and it only serves attacks), no
  // compression (CRIME).
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(raw, selectAlpn, nullptr);
  // Sessions are resumed only within contexts of this library (and a
  // session that verified a client certificate only where one is asked).
  static constexpr unsigned char kSessionContext[] = "velport";
  SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof kSessionContext - 1);
  if (cas) {
    int mode = SSL_VERIFY_PEER;
    if (config.ClientAuth == ClientAuthMode::Require) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(raw, mode, nullptr);
    if (config.ClientVerifyDepth > 0) SSL_CTX_set_verify_depth(raw, config.ClientVerifyDepth);
    SSL_CTX_set1_cert_store(raw, cas->store.get());
    SSL_CTX_set_client_CA_list(raw, SSL_dup_CA_list(cas->names.get()));
  }

  auto [leaf, chainErr] = parseChain(raw, certPem);
  if (chainErr) return {{}, chainErr};
  if (Error err = parseKey(raw, leaf.get(), keyPem)) return {{}, err};
  return {std::move(leaf), {}};
}

// Everything `config` names, read now.
Result<std::shared_ptr<const TlsContext::State>> loadState(const TlsConfig& config) {
  if (config.Certificates.empty()) return {nullptr, Error::New("tls: no certificate")};
  std::optional<ClientCAs> cas;
  if (config.ClientAuth != ClientAuthMode::None) {
    auto [loaded, err] = loadClientCAs(config);
    if (err) return {nullptr, err};
    cas = std::move(loaded);
  }
  auto state = std::make_shared<TlsContext::State>();
  for (size_t i = 0; i < config.Certificates.size(); ++i) {
    SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
    if (!raw) return {nullptr, Error::New("tls: " + TakeSslErrors("cannot create context"))};
    state->ctxs.push_back(raw);
    auto [leaf, err] = makeContext(raw, config.Certificates[i], config, cas ? &*cas : nullptr);
    if (err) {
      if (i == 0) return {nullptr, err};
      return {nullptr, Error::Wrap("certificate " + std::to_string(i + 1) + ": " + err.Message(), err)};
    }
    for (std::string& name : certificateNames(leaf.get())) {
      // The first certificate to name it keeps it.
      if (name.size() > 2 && name.compare(0, 2, "*.") == 0)
        state->wildcard.emplace(name.substr(2), i);
      else
        state->exact.emplace(std::move(name), i);
    }
  }
  if (state->ctxs.size() > 1) {
    SSL_CTX_set_tlsext_servername_callback(state->Default(), pickCertificate);
    SSL_CTX_set_tlsext_servername_arg(state->Default(), state.get());
  }
  return {std::move(state), {}};
}

void appendNames(TlsPeerCertificate& out, X509* cert) {
  GeneralNamesPtr sans(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans.get(), i);
    switch (g->type) {
      case GEN_DNS: out.DNSNames.push_back(asn1Text(g->d.dNSName)); break;
      case GEN_EMAIL: out.EmailAddresses.push_back(asn1Text(g->d.rfc822Name)); break;
      case GEN_URI: out.URIs.push_back(asn1Text(g->d.uniformResourceIdentifier)); break;
      case GEN_IPADD: {
        const std::string raw = asn1Text(g->d.iPAddress);
        char text[INET6_ADDRSTRLEN] = {};
        const int family = raw.size() == 4 ? AF_INET : raw.size() == 16 ? AF_INET6 : 0;
        if (family && ::inet_ntop(family, raw.data(), text, sizeof text)) out.IPAddresses.emplace_back(text);
        break;
      }
      default: break;
    }
  }
}

std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

TlsPeerCertificate describeCertificate(X509* cert) {
  TlsPeerCertificate out;
  const int len = i2d_X509(cert, nullptr);
  if (len > 0) {
    out.DER.resize(static_cast<size_t>(len));
    auto* p = reinterpret_cast<unsigned char*>(out.DER.data());
    (void)i2d_X509(cert, &p);
  }
  out.Subject = nameText(X509_get_subject_name(cert));
  out.Issuer = nameText(X509_get_issuer_name(cert));
  appendNames(out, cert);
  return out;
}

}  // namespace

TlsContext::State::~State() {
  for (SSL_CTX* c : ctxs) SSL_CTX_free(c);
}

size_t TlsContext::State::Pick(std::string_view serverName) const {
  const std::string name = lower(serverName);
  if (auto it = exact.find(name); it != exact.end()) return it->second;
  // A wildcard stands for the left-most label alone, never an empty one.
  const size_t dot = name.find('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
    if (auto it = wildcard.find(name.substr(dot + 1)); it != wildcard.end()) return it->second;
  }
  return 0;
}

TlsContext::TlsContext(TlsConfig config, std::shared_ptr<const State> state)
    : config_(std::move(config)), state_(std::move(state)) {}

TlsContext::~TlsContext() = default;

Result<std::shared_ptr<TlsContext>> TlsContext::Load(TlsConfig config) {
  auto [state, err] = loadState(config);
  if (err) return {nullptr, err};
  return {std::shared_ptr<TlsContext>(new TlsContext(std::move(config), std::move(state))), {}};
}

Result<std::shared_ptr<TlsContext>> TlsContext::Load(const std::string& certFile, const std::string& keyFile) {
  TlsConfig config;
  config.Certificates.push_back({certFile, keyFile});
  return Load(std::move(config));
}

Error TlsContext::Reload() {
  std::lock_guard lock(reloadMu_);
  auto [state, err] = loadState(config_);
  if (err) return err;
  // Handshakes that took the old State keep it; it goes with the last.
  std::shared_ptr<const State> old;
  {
    std::lock_guard held(stateMu_);
    old = std::exchange(state_, std::move(state));
  }
  return {};  // the old State goes here if no handshake holds it
}

std::shared_ptr<const TlsState> DescribeTls(SSL* ssl) {
  auto out = std::make_shared<TlsState>();
  out->Version = SSL_get_version(ssl);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) out->CipherSuite = SSL_CIPHER_standard_name(c);
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) out->ServerName = name;
  out->NegotiatedProtocol = NegotiatedProtocol(ssl);
  if (X509* peer = SSL_get0_peer_certificate(ssl); peer && SSL_get_verify_result(ssl) == X509_V_OK) {
    // A resumed session has its client's certificate but no chain.
    STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
    if (chain && sk_X509_num(chain) > 0) {
      for (int i = 0; i < sk_X509_num(chain); ++i) out->PeerCertificates.push_back(describeCertificate(sk_X509_value(chain, i)));
    } else {
      out->PeerCertificates.push_back(describeCertificate(peer));
    }
  }
  return out;
}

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
