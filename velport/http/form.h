// Form bodies: reading an "application/x-www-form-urlencoded" request body
// into Request::PostForm, and looking a field up in the body and the query.
//
// Threads: the handler's thread, while the handler runs, as for the
// Request and its Body.
//
//   if (Error err = ParseForm(r)) {
//     if (err.Is(ErrBodyTooLarge)) return BodyTooLarge(w, r);   // 413
//     return WriteError(w, err.Message(), 400);
//   }
//   std::string_view name = FormValue(r, "name");
#pragma once

#include <cstdint>
#include <string_view>

#include "velport/base/error.h"
#include "velport/http/request.h"

namespace velport::http {

// The body size ParseForm reads at most unless told otherwise.
inline constexpr int64_t kDefaultMaxFormBytes = int64_t{10} << 20;

// For POST, PUT and PATCH requests whose Content-Type is
// application/x-www-form-urlencoded, reads the body and decodes it into
// Request::PostForm (pairs with a broken escape dropped). Other requests
// keep an empty PostForm and no byte of their body is read (multipart
// bodies are for ParseMultipartForm, multipart.h). A body of more than
// `maxBytes` fails with ErrBodyTooLarge (body_limit.h) and an empty
// PostForm; a failed read with the read's error. Runs once per request:
// later calls return the first call's result.
Error ParseForm(Request& r, int64_t maxBytes = kDefaultMaxFormBytes);

// The first value of `key` in the form body, else in the query, else
// empty. Calls ParseForm first (with the default limit, its error
// ignored: a body that failed counts as empty). The view is valid until
// the request is reset.
std::string_view FormValue(Request& r, std::string_view key);

}  // namespace velport::http
