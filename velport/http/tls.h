// TLS for a server: which certificates it shows (several, picked by the
// name the client asks for), whether it asks clients for certificates of
// their own, and a context that reads its files again on Reload, so that a
// renewed certificate is served without a restart.
//
//   http::TlsConfig cfg;
//   cfg.Certificates = {{"/etc/web/example.com.pem", "/etc/web/example.com.key"},
//                       {"/etc/web/wild.example.org.pem", "/etc/web/wild.example.org.key"}};
//   auto [tls, err] = http::TlsContext::Load(cfg);
//   ...  server.ServeTLS(ln, tls) on a thread; later, after a renewal:
//   if (Error e = tls->Reload()) { ... the old certificates stay in use ... }
//
// Threads: a TlsContext may be used from any thread; Reload may run
// concurrently with the handshakes of every server that serves it, which
// never wait for it (each takes the certificates current at its start),
// and with other Reloads, which run one at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velport/base/error.h"
#include "velport/base/result.h"

namespace velport::http {

// A certificate chain (the certificate, then any intermediates) and its
// private key, both PEM files; one file may hold both. Encrypted keys are
// not supported.
struct TlsCertificate {
  std::string CertFile;
  std::string KeyFile;
};

// Whether the server asks a client for a certificate.
enum class ClientAuthMode {
  // Asks for none; Request::TLS->PeerCertificates stays empty.
  None,
  // Asks for one and lets a client that sends none in; a certificate that
  // is sent must verify against the client CAs, or the handshake fails.
  Request,
  // Asks for one and fails the handshake of a client that sends none, or
  // one that does not verify (the client sees the alert "certificate
  // required" or "unknown ca").
  Require,
};

struct TlsConfig {
  // The server's certificates; at least one. A client's server name
  // (SNI) picks the first certificate that names it exactly (its DNS
  // subject alternative names, or its subject's common name when it has
  // none), else the first whose wildcard name ("*.example.com") matches it
  // in its left-most label alone ("a.example.com", not "a.b.example.com"
  // nor "example.com"); names are compared without regard to case. No
  // match, or no server name: the first certificate.
  std::vector<TlsCertificate> Certificates;
  // Client certificates: the mode, and the CAs they must chain to: a PEM
  // file of CA certificates and/or a directory of them in OpenSSL's hashed
  // form (`openssl rehash`). Request or Require need at least one.
  ClientAuthMode ClientAuth = ClientAuthMode::None;
  std::string ClientCAFile;
  std::string ClientCADir;
  // The longest client chain accepted, in CA certificates above the
  // client's own; 0 or less: OpenSSL's default (100).
  int ClientVerifyDepth = 0;
};

// The server side of TLS: the certificates and settings above, read from
// their files, with TLS 1.2 and 1.3 and "h2" or "http/1.1" chosen by ALPN
// (a client that offers neither, or no ALPN at all, gets HTTP/1.1).
class TlsContext {
 public:
  // Reads every file of `config` and checks each key against its
  // certificate. Errors name the step: "open <file>: no such file or
  // directory" or "read <file>: is a directory" (the system error kept as
  // the cause), "tls: failed to find any PEM data in certificate input",
  // "tls: failed to find any PEM data in key input", "tls: failed to parse
  // certificate: <reason>", "tls: failed to parse private key: <reason>",
  // "tls: private key does not match public key", "tls: no certificate",
  // "tls: client certificates need a CA file or directory" or
  // "tls: client CAs: <reason>"; with several certificates, those of the
  // second and later are prefixed with "certificate <n>: ".
  static Result<std::shared_ptr<TlsContext>> Load(TlsConfig config);
  // One certificate and key, no client certificates.
  static Result<std::shared_ptr<TlsContext>> Load(const std::string& certFile, const std::string& keyFile);

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Reads the files again, as Load does, and on success puts what they
  // hold in place for the handshakes that start from then on; connections
  // made before keep what they started with until they close. On failure
  // (Load's errors) nothing changes: the certificates in use stay.
  Error Reload();

  const TlsConfig& Config() const noexcept { return config_; }

  // What the handshakes use; defined in the library's TLS layer.
  struct State;

 private:
  TlsContext(TlsConfig config, std::shared_ptr<const State> state);
  friend struct TlsContextAccess;

  const TlsConfig config_;
  // Swapped whole by Reload; each handshake takes one reference at its
  // start and nothing else. A mutex, not std::atomic<std::shared_ptr>:
  // the thread sanitizer cannot follow the lock bit GCC's atomic hides in
  // the pointer, and a reference taken under a lock costs a handshake
  // nothing it would notice.
  mutable std::mutex stateMu_;
  std::shared_ptr<const State> state_;
  // Orders Reloads, so that the files read last are the ones in use.
  std::mutex reloadMu_;
};

using TlsContextPtr = std::shared_ptr<TlsContext>;

}  // namespace velport::http
