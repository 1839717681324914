// ServeMux: a request router.
//
// Threads: every member may be called from any thread; Handle and
// HandleFunc may run while requests are being served (registrations are
// taken under a lock and never removed).
//
// A pattern is an optional method and blanks, then a path:
//   "/static/"              every method, every path below /static/
//   "/about"                every method, exactly /about
//   "GET /items/{id}"       GET and HEAD, /items/ and one more segment
//   "DELETE /items/{id}"
//   "GET /files/{rest...}"  GET and HEAD, everything below /files/
//   "GET /{$}"              GET and HEAD, exactly /
// A path ending in "/" matches every path below it, as "{name...}" does;
// `{name}` matches one non-empty segment; "{$}", only as the last
// segment, ends the match there. Wildcards stand for whole segments.
// The handler reads the matched segments with Request::PathValue.
//
// When several patterns match a request the most specific one wins: the
// one whose requests are a subset of the other's (a literal segment beats
// a wildcard, a longer literal prefix a shorter one, a method no method).
// Two patterns that may match one request with neither more specific are
// refused when the second is registered.
//
// Paths are matched in clean form: a path with "//", "." or ".." segments
// is redirected with 301 to its clean form, query kept. "/tree" with a
// pattern for "/tree/" (and none for "/tree") is redirected to "/tree/".
// A path that no pattern matches gets 404; one that patterns match only
// for other methods gets 405 with an Allow header naming those methods.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "velport/http/handler.h"

namespace velport::http {

class ServeMux : public Handler {
 public:
  ServeMux();
  ~ServeMux() override;
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Routes `pattern` to `handler`. Throws std::invalid_argument,
  // registering nothing, for an empty pattern ("http: invalid pattern"),
  // a path not starting with "/" ("http: pattern must begin with \"/\":
  // <pattern>"), a malformed method or wildcard ("http: bad pattern
  // <pattern>: <why>"), a null handler ("http: nil handler"), a pattern
  // already registered ("http: multiple registrations for <pattern>") and
  // a pattern that conflicts with one registered before ("http: pattern
  // <new> conflicts with pattern <old>: <why>").
  void Handle(std::string_view pattern, HandlerPtr handler);
  // Handle with MakeHandler(f); an empty `f` throws std::invalid_argument
  // ("http: nil handler").
  void HandleFunc(std::string_view pattern, HandlerFunc f);
  // Routes one request: "*" gets 400 (with "Connection: close" from
  // HTTP/1.1 on); an unclean path a 301 to its clean form; "/tree" with
  // only "/tree/" registered a 301 to "/tree/"; a path nothing matches
  // 404; a path matched only for other methods 405. CONNECT requests are
  // matched by Path as it is, never cleaned or redirected (an authority
  // target leaves Path empty, which matches no pattern; an HTTP/2
  // extended CONNECT has the path of its :path). Redirects carry
  // an HTML body for GET unless the header already has a Content-Type.
  // Sets the request's path values of the matched pattern, and its
  // Pattern to the pattern's text.
  void ServeHTTP(ResponseWriter& w, Request& r) override;

  struct Route;
  struct Node;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::unique_ptr<Route>> routes_;  // in registration order
  std::unique_ptr<Node> root_;
};

// The process-wide default router: serves requests for servers given no
// handler. Created on first use and never destroyed, so server threads may
// still route while the process exits. Any thread.
ServeMux& DefaultServeMux();
// The same router as a handler reference (which owns nothing). Any thread.
HandlerPtr DefaultServeMuxHandler();

// The clean form of a URL path: one slash for repeated slashes, "."
// segments dropped, ".." dropping the segment before it (never above the
// root), a leading "/" added, a trailing slash kept (but "/" for a path
// that cleans to the root). An empty path gives "/". Any thread.
std::string CleanPath(std::string_view path);

}  // namespace velport::http
