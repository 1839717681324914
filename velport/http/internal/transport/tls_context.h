// TlsContext: the server side of TLS for one serving run. It holds the
// certificate chain and private key, read once from PEM files, accepts
// TLS 1.2 and 1.3, and negotiates "h2" or "http/1.1" by ALPN (a client that
// offers neither, or no ALPN at all, gets HTTP/1.1).
//
// OpenSSL stays out of this header: the context is handed around as the
// opaque `ssl_ctx_st` that OpenSSL's SSL_CTX names.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "velport/base/result.h"

struct ssl_ctx_st;
struct ssl_st;

namespace velport::http {

class TlsContext {
 public:
  // Reads `certFile` (the certificate, then any intermediates) and
  // `keyFile` (the matching private key), both PEM; one file may hold
  // both. Errors read "open <file>: no such file or directory" or
  // "read <file>: is a directory" (the system error kept as the cause),
  // "tls: failed to find any PEM data in certificate input",
  // "tls: failed to find any PEM data in key input",
  // "tls: failed to parse certificate: <reason>",
  // "tls: failed to parse private key: <reason>" or
  // "tls: private key does not match public key".
  static Result<std::shared_ptr<TlsContext>> Load(const std::string& certFile, const std::string& keyFile);

  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // The OpenSSL context (SSL_CTX*), valid while this object lives.
  ssl_ctx_st* Native() const noexcept { return ctx_; }

 private:
  explicit TlsContext(ssl_ctx_st* ctx) noexcept : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

using TlsContextPtr = std::shared_ptr<TlsContext>;

// The protocol that ALPN chose on a finished handshake: "h2", "http/1.1",
// or empty when none was negotiated.
std::string_view NegotiatedProtocol(const ssl_st* ssl) noexcept;

// The text of the most recent OpenSSL errors of this thread (clearing
// them), such as "unknown protocol"; `fallback` when there are none.
std::string TakeSslErrors(std::string_view fallback);

}  // namespace velport::http
