// What a response writer keeps for the end of its exchange: the callbacks
// given to ResponseWriter::OnExchangeEnd, called once when it is over.
//
// Threads: none of its own. The owner hands it from the handler's thread
// to the thread that ends the exchange with the connection (or under the
// stream's lock), as it does the rest of the response's state.
#pragma once

#include <functional>
#include <vector>

#include "velport/http/handler.h"
#include "velport/http/internal/log/server_log.h"

namespace velport::http::internal {

class ExchangeEndCallbacks {
 public:
  using Func = std::function<void(const ExchangeEnd&)>;

  // An empty `fn` is dropped.
  void Add(Func fn);
  bool Empty() const noexcept { return fns_.empty(); }
  // Calls each once with `e`, the last added first, and forgets them; what
  // one throws is logged to `log` ("http: exchange end callback: <what>")
  // and the rest still run.
  void Fire(const ExchangeEnd& e, const ServerLog& log) noexcept;

 private:
  std::vector<Func> fns_;
};

}  // namespace velport::http::internal
