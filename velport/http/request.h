// Request: one HTTP request as a handler sees it.
//
// Threads and lifetime: the server fills in a Request before it calls the
// handler and hands it over for that call only. The Request, its Body and
// every view into them belong to the handler's thread and are valid until
// the handler returns (HTTP/1.x reuses one Request per event loop for the
// next request); copy what must outlive the call. The handler may change
// the fields, for instance before passing the request on.
//
// Its Context (Context()) tells the handler when to stop: it ends when the
// client goes away, when the handler returns, and when the server gives
// up on its handlers (a graceful Shutdown past its deadline, or Close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "velport/base/context.h"
#include "velport/base/error.h"
#include "velport/base/result.h"
#include "velport/http/header.h"
#include "velport/http/url_values.h"

namespace velport {
class CancelSlot;
}

namespace velport::http {

namespace internal {
struct RequestSlot;
}

// The request body as a stream. Only the handler's thread may read it,
// while the handler runs (or, for an HTTP/2 CONNECT, one other thread:
// handler.h). The first Read answers a client's
// "Expect: 100-continue". Over HTTP/1.x a body the handler leaves unread is
// read and dropped after it returns, so that the connection can serve the
// next request; when more than 256 KiB is left, or the client still waits
// for its 100-continue, the connection closes after the response instead.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `n` bytes into `buf`, blocking until at least one arrives;
  // returns the count. 0 bytes and no error: the end of the body (or
  // `n` == 0). On failure 0 and the error, "unexpected EOF" when the client
  // closed early, "http: invalid request body" for bad chunked framing,
  // "http2: stream closed" for a reset stream; later Reads return it again.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A certificate a client showed, verified against the server's client
// CAs (http::TlsConfig).
struct TlsPeerCertificate {
  std::string DER;      // the certificate, DER-encoded
  std::string Subject;  // RFC 2253 form, most specific first: "CN=alice,O=Example"
  std::string Issuer;   // the same for its issuer
  // Its subject alternative names, in certificate order.
  std::vector<std::string> DNSNames;        // "client.example.com"
  std::vector<std::string> EmailAddresses;  // "alice@example.com"
  std::vector<std::string> IPAddresses;     // "192.0.2.1", "2001:db8::1"
  std::vector<std::string> URIs;            // "spiffe://example.com/alice"
};

// What a TLS connection agreed on in its handshake; one for the
// connection, shared by all its requests (HTTP/1.x and HTTP/2 alike).
struct TlsState {
  std::string Version;             // "TLSv1.3", "TLSv1.2"
  std::string CipherSuite;         // "TLS_AES_128_GCM_SHA256"
  std::string ServerName;          // the name the client asked for (SNI); empty when none
  std::string NegotiatedProtocol;  // by ALPN: "h2", "http/1.1", or empty
  // The client's chain as the server verified it: the client's own
  // certificate first, then each issuer up to the trusted CA. Empty when
  // the server asked for none (ClientAuthMode::None) or, asking with
  // Request, the client sent none.
  std::vector<TlsPeerCertificate> PeerCertificates;
};

// One request, as the server parsed it.
struct Request {
  std::string Method;      // "GET"
  std::string RequestURI;  // the request target as sent: "/a/b?c=d", "*", "host:443"
  // The target's path, percent-decoded; "*" for "*"; empty for a CONNECT
  // authority or an absolute target without a path. An HTTP/2 extended
  // CONNECT (Protocol set) has one, from :path, as RequestURI and RawQuery
  // do.
  std::string Path;
  std::string RawQuery;    // the text after "?", undecoded
  // The :protocol of an HTTP/2 extended CONNECT ("websocket"), else empty
  // (ServerOptions::EnableConnectProtocol). Such a request's Method is
  // "CONNECT", its target comes from :path, its Host from :authority, and
  // once the handler has flushed a 2xx its stream is a tunnel: the Body
  // reads the client's bytes, and what the handler writes and flushes
  // goes to the client (handler.h says who may call them when).
  std::string Protocol;
  std::string Proto;       // "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0"
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  Header Headers;          // the request's header fields, in arrival order
  // The target's authority (absolute or CONNECT form), else the Host
  // header; over HTTP/2 :authority when the client sent one.
  std::string Host;
  std::string RemoteAddr;  // the peer, "127.0.0.1:53210", "[::1]:53210"; "@" for Unix-domain peers
  int64_t ContentLength = 0;  // -1 when unknown (chunked; HTTP/2 without Content-Length)
  // HTTP/1.x: the connection closes after this request, as the client's
  // version and Connection header ask.
  bool Close = false;
  Body* body = nullptr;       // never null while a handler runs
  // The connection's TLS handshake; null on a connection without TLS.
  std::shared_ptr<const TlsState> TLS;
  // The ServeMux pattern that matched this request, as registered ("GET
  // /items/{id}"), set by the router before it calls the route's handler
  // (by the innermost one, when routers are nested); empty when no router
  // matched it (its 404, 405 and redirects) or none ran. A label of
  // bounded variety for metrics and logs, unlike the path. A view of the
  // router's own text, valid as long as that router (whose routes are
  // never removed); a wrapper reads it after the handler returns and
  // copies what it keeps. Cleared with the derived values.
  std::string_view Pattern;

  // Whether the request's protocol version is at least major.minor.
  bool ProtoAtLeast(int major, int minor) const noexcept {
    return ProtoMajor > major || (ProtoMajor == major && ProtoMinor >= minor);
  }
  // Reads the rest of the body into one text. On a read failure returns
  // what was read before it together with the error; with no body, an
  // empty text. The handler's thread, as for Body::Read.
  Result<std::string> ReadAll();

  // The segment that the wildcard `name` of the matching router pattern
  // stood for ("GET /items/{id}" and "/items/a%20b": "a b"), or empty if
  // the pattern had no such wildcard. The view is valid until the value
  // is set again or the request is reset.
  std::string_view PathValue(std::string_view name) const noexcept;
  // Sets (or replaces) a path value, as the router does, so that wrapping
  // handlers and tests can give one.
  void SetPathValue(std::string_view name, std::string_view value);

  // RawQuery decoded as a form ("q=a+b&tag=x&tag=y": q "a b", tag "x" and
  // "y"; pairs with a broken escape dropped). Parsed on the first call and
  // kept: a RawQuery changed afterwards is not seen until ClearDerived.
  const Values& Query();
  // The form body's pairs once ParseForm (form.h) has read them; empty
  // before, and for requests without a form body.
  const Values& PostForm() const noexcept { return form_; }

  // The request's context. Over a server it ends, with ErrCanceled, as
  // soon as any of these happens: the client goes away while the handler
  // runs (HTTP/1.x: its connection closes or resets, or a write to it
  // fails; a next request it pipelined, or a body still coming, does not
  // count; HTTP/2: it resets the stream, or the connection ends); the
  // handler returns; the server gives up on its handlers (a graceful
  // Shutdown whose context ended first, or Close). Handlers that wait
  // (a Select on Context().Done() and a Chan of their own, a long-poll)
  // wake at once then, and derive time limits from it
  // (Context::WithTimeout). Made on the first call, so a handler that never
  // asks pays nothing; the handler's thread, and the reference is valid
  // until the handler returns (copies stay valid, and ended, after it).
  // A Request made outside a server has Background, unless SetContext
  // gave it one.
  const velport::Context& Context() const;
  // Replaces the context for whoever this request is passed on to (a
  // child of Context() with a deadline, say); ClearDerived forgets it.
  void SetContext(velport::Context ctx);

  // Forgets what the router and the helpers derived from this request
  // (Pattern, path values, parsed query and form, a context set with
  // SetContext), so that a Request reused for the next request starts
  // clean; the path values' storage is kept for it.
  void ClearDerived() noexcept;

 private:
  struct PathValueSlot {
    std::string name;
    std::string value;
  };
  friend Error ParseForm(Request& r, int64_t maxBytes);
  friend struct internal::RequestSlot;

  // Slots beyond the count keep their texts' storage for reuse.
  std::vector<PathValueSlot> pathValues_;
  size_t pathValueCount_ = 0;
  // Empty until asked for: a request that never looks costs nothing.
  Values query_;
  Values form_;
  Error formErr_;
  bool queryParsed_ = false;
  bool formParsed_ = false;
  // The server's, for the request's context; null outside a server.
  CancelSlot* cancel_ = nullptr;
  velport::Context ownContext_ = velport::Context::Background();  // SetContext's
  bool ownContextSet_ = false;
};

namespace internal {
// The server's way to give a request the slot its context comes from.
struct RequestSlot {
  static void Set(Request& r, CancelSlot* slot) noexcept { r.cancel_ = slot; }
};
}  // namespace internal

}  // namespace velport::http
