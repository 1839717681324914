/*
 * Keeps one timeout error, built thread-safely on the first call.
 */
#include "velport/http/internal/wire/io_errors.h"

namespace velport::http::internal {

const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout");
  return e;
}

}  // namespace velport::http::internal
