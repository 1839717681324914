// Choosing a content coding from a request's Accept-Encoding.
//
// Threads: pure functions; any thread.
#pragma once

#include <span>
#include <vector>

#include "velport/http/compress.h"
#include "velport/http/header.h"

namespace velport::http::internal {

// The encodings of `offered` (the server's favourite first) that the
// request's Accept-Encoding fields accept, best first: by the client's
// q-value, ties in the order of `offered`. A coding is accepted when it
// is named with a q above 0, or not named and "*" is, with a q above 0;
// "x-gzip" counts as gzip, names compare case-insensitively, an element
// whose q is not a valid qvalue is ignored, and a coding named twice
// takes its first q. No Accept-Encoding accepts nothing (identity is then
// the answer, as with an empty list).
std::vector<ContentEncoding> AcceptedEncodings(const Header& requestHeaders, std::span<const ContentEncoding> offered);

}  // namespace velport::http::internal
