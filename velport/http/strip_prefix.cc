#include "velport/http/strip_prefix.h"

#include <string_view>
#include <utility>

#include "velport/http/request.h"

namespace velport::http {

namespace {

// Where the path starts in a request target: "/a?b" at 0, "http://h/a" at
// the slash after the authority; npos when there is none ("*", CONNECT).
size_t pathStart(std::string_view target) {
  if (!target.empty() && target[0] == '/') return 0;
  const size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::string_view::npos;
  return target.find('/', scheme + 3);
}

class Stripper final : public Handler {
 public:
  Stripper(std::string prefix, HandlerPtr h) : prefix_(std::move(prefix)), h_(std::move(h)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    const size_t start = pathStart(r.RequestURI);
    const std::string_view target = r.RequestURI;
    if (!std::string_view(r.Path).starts_with(prefix_) || start == std::string_view::npos ||
        !target.substr(start).starts_with(prefix_)) {
      return NotFound(w, r);
    }
    // Swapped in and back, so the wrapped handler sees the short forms and
    // everything outside this call the request as it came.
    std::string path = r.Path.substr(prefix_.size());
    std::string uri = std::string(target.substr(0, start)).append(target.substr(start + prefix_.size()));
    std::swap(path, r.Path);
    std::swap(uri, r.RequestURI);
    struct Restore {
      Request& r;
      std::string& path;
      std::string& uri;
      ~Restore() {
        std::swap(path, r.Path);
        std::swap(uri, r.RequestURI);
      }
    } restore{r, path, uri};
    h_->ServeHTTP(w, r);
  }

 private:
  const std::string prefix_;
  const HandlerPtr h_;
};

}  // namespace

HandlerPtr StripPrefix(std::string prefix, HandlerPtr h) {
  return std::make_shared<Stripper>(std::move(prefix), std::move(h));
}

}  // namespace velport::http
