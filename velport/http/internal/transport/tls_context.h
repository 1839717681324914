// TlsContext's inner state (velport/http/tls.h): one OpenSSL context per
// certificate, made and then never changed, and the names that pick one.
// A Reload makes a whole new State and swaps it in; a handshake takes the
// State current at its start and keeps it until its connection closes, so
// a Reload never changes what a connection in progress uses.
//
// OpenSSL stays out of this header too: contexts are the opaque
// `ssl_ctx_st` that OpenSSL's SSL_CTX names.
//
// Threads: a State is immutable once made, so any thread may use it;
// TlsContextAccess::Current is an atomic load, safe against Reload.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velport/http/request.h"
#include "velport/http/tls.h"

struct ssl_ctx_st;
struct ssl_st;

namespace velport::http {

struct TlsContext::State {
  State() = default;
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The context a handshake starts with: the first certificate's.
  ssl_ctx_st* Default() const noexcept { return ctxs.front(); }
  // The index in `ctxs` of the certificate for `serverName` (TlsConfig
  // says how it picks); 0 when none matches.
  size_t Pick(std::string_view serverName) const;

  // One for each TlsConfig::Certificates entry, in order, owned.
  std::vector<ssl_ctx_st*> ctxs;
  // Lower-case names to an index in `ctxs`: exact names, and wildcard
  // names by what follows their "*." ("example.com" for "*.example.com").
  std::unordered_map<std::string, size_t> exact;
  std::unordered_map<std::string, size_t> wildcard;
};

struct TlsContextAccess {
  // The State for a handshake starting now.
  static std::shared_ptr<const TlsContext::State> Current(const TlsContext& c) noexcept {
    std::lock_guard lock(c.stateMu_);
    return c.state_;
  }
};

// The protocol that ALPN chose on a finished handshake: "h2", "http/1.1",
// or empty when none was negotiated.
std::string_view NegotiatedProtocol(const ssl_st* ssl) noexcept;

// What a finished handshake agreed on, for Request::TLS.
std::shared_ptr<const TlsState> DescribeTls(ssl_st* ssl);

// The text of the most recent OpenSSL errors of this thread (clearing
// them), such as "unknown protocol"; `fallback` when there are none.
std::string TakeSslErrors(std::string_view fallback);

}  // namespace velport::http
