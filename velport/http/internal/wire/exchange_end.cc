#include "velport/http/internal/wire/exchange_end.h"

#include <exception>
#include <utility>

namespace velport::http::internal {

void ExchangeEndCallbacks::Add(Func fn) {
  if (fn) fns_.push_back(std::move(fn));
}

void ExchangeEndCallbacks::Fire(const ExchangeEnd& e, const ServerLog& log) noexcept {
  // Taken out first: a callback that ends up adding one starts afresh.
  std::vector<Func> fns = std::move(fns_);
  fns_.clear();
  for (auto it = fns.rbegin(); it != fns.rend(); ++it) {
    try {
      (*it)(e);
    } catch (const std::exception& ex) {
      log.Printf("http: exchange end callback: {}", ex.what());
    } catch (...) {
      log.Print("http: exchange end callback: unknown exception");
    }
  }
}

}  // namespace velport::http::internal
