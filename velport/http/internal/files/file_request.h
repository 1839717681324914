// How a request for a file is read beyond its path: the preconditions
// (If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since) and
// byte ranges (Range, If-Range). Internal to the http layer. Pure
// functions: any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "velport/http/request.h"

namespace velport::http::internal {

enum class Precondition { Proceed, NotModified, Failed };

// Evaluates the request's preconditions against the file's entity tag and
// modification time (Unix seconds; 0 for unknown): If-Match (strong
// comparison) before If-Unmodified-Since, If-None-Match (weak comparison)
// before If-Modified-Since. NotModified only for GET and HEAD; a matching
// If-None-Match on any other method fails. Unreadable dates are ignored.
Precondition CheckPreconditions(const Request& r, std::string_view etag, int64_t mtime);

// The part of a file of `size` bytes that a Range header asks for.
struct ByteRange {
  enum Kind { Whole, Single, Unsatisfiable } kind = Whole;
  int64_t start = 0;
  int64_t length = 0;
};

// Reads "bytes=a-b", "bytes=a-", "bytes=-n" and lists of them. Whole for a
// malformed header or one with several satisfiable ranges (serving those
// would take a multipart body), Single when exactly one range overlaps the
// file (clipped to it), Unsatisfiable when none does.
ByteRange ParseRange(std::string_view header, int64_t size);

// Whether an If-Range header (if any) lets the range apply: only a date
// equal to the file's Last-Modified does; an entity tag would need a strong
// match, and the file server's tags are weak.
bool IfRangeAllows(const Request& r, int64_t mtime);

}  // namespace velport::http::internal
