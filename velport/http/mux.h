// ServeMux: a request router with plain path patterns. A pattern that ends
// in "/" matches every path below it, any other pattern only itself, and
// the longest matching pattern wins. A path not in clean form is
// redirected with 301 to its clean form, query kept.
//
// Threads: every member may be called from any thread; Handle and
// HandleFunc may run while requests are being served (registrations are
// taken under a lock and never removed).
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
  // Routes `pattern` ("/exact" or "/subtree/") to `handler`. Throws
  // std::invalid_argument, registering nothing, for an empty pattern
  // ("http: invalid pattern"), one not starting with "/" ("http: pattern
  // must begin with \"/\": <pattern>"), a null handler ("http: nil
  // handler") and a pattern already registered ("http: multiple
  // registrations for <pattern>").
  void Handle(std::string_view pattern, HandlerPtr handler);
  // Handle with MakeHandler(f); an empty `f` throws std::invalid_argument
  // ("http: nil handler").
  void HandleFunc(std::string_view pattern, HandlerFunc f);
  // Routes one request: "*" gets 400 (with "Connection: close" from
  // HTTP/1.1 on); an unclean path a 301 to its clean form; "/tree" with
  // only "/tree/" registered a 301 to "/tree/"; a path nothing matches
  // 404. CONNECT requests are matched by Path as it is, never cleaned
  // or redirected (an authority target leaves Path empty, which matches no
  // pattern). Redirects carry an HTML body for GET unless
  // the header already has a Content-Type.
  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  struct Entry {
    std::string pattern;
    HandlerPtr handler;
  };
  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;  // longest pattern first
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
