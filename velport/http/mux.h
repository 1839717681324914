// ServeMux: a request router with plain path patterns. A pattern that ends
// in "/" matches every path below it, and the longest matching pattern
// wins. A path not in clean form is redirected with 301 to its clean form,
// query kept. Handle may be called while requests are being served.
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
  void Handle(std::string_view pattern, HandlerPtr handler);
  void HandleFunc(std::string_view pattern, HandlerFunc f);
  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  struct Entry {
    std::string pattern;
    HandlerPtr handler;
  };
  // The handler for a clean path, or null.
  HandlerPtr Match(std::string_view path, std::string* matched) const;

  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;  // longest pattern first
};

// The process-wide default router: handles requests when no handler is set.
ServeMux& DefaultServeMux();
// The same router as a handler reference.
HandlerPtr DefaultServeMuxHandler();

// The clean form of a URL path: one slash for repeated slashes, "."
// segments dropped, ".." dropping the segment before it (never above the
// root), a leading "/" added, a trailing slash kept.
std::string CleanPath(std::string_view path);

}  // namespace velport::http
