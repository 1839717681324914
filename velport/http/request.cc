#include "velport/http/request.h"

namespace velport::http {

Result<std::string> Request::ReadAll() {
  std::string out;
  if (body == nullptr) return {std::move(out), {}};
  char buf[16384];
  for (;;) {
    auto [n, err] = body->Read(buf, sizeof buf);
    out.append(buf, n);
    if (err) return {std::move(out), err};
    if (n == 0) return {std::move(out), {}};
  }
}

}  // namespace velport::http
