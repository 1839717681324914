// Response completion that does not depend on the protocol: what the
// server adds to a handler's header (Date, a sniffed Content-Type, a
// Content-Length for a short complete body), shared by HTTP/1.x
// (h1/response_encoder.h frames it) and HTTP/2 streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velport/base/error.h"
#include "velport/http/header.h"
#include "velport/http/internal/log/server_log.h"
#include "velport/http/internal/wire/http_date.h"

namespace velport::http {
class Handler;
class ResponseWriter;
struct Request;
}  // namespace velport::http

namespace velport::http::internal {

// Body bytes buffered before the head goes out: a body that fits and is
// complete when the handler returns gets a Content-Length.
inline constexpr size_t kResponseBufferSize = 4096;

// "http: wrote more than the declared Content-Length"
extern const Error ErrContentLength;
// "http: request method or response status code does not allow body"
extern const Error ErrBodyNotAllowed;

// The status a WriteHeader call stands for: codes outside 100..999 are
// logged ("http: invalid WriteHeader code <n>") and become 500.
int CheckedStatus(int status, const ServerLog& log);

// Whether `more` bytes after `written` pass a declared length (-1: none).
inline bool PassesDeclared(int64_t declared, int64_t written, size_t more) noexcept {
  return declared >= 0 && written + static_cast<int64_t>(more) > declared;
}

// Answers for a handler that gave up on its request without answering
// (its body too large, or too slow): `status` with its reason phrase as a
// plain-text body. Returns the body's size, for the server's own reply
// hook. Call it on a writer with nothing written yet.
size_t WriteStatusReply(ResponseWriter& w, int status);

// 1xx, 204 and 304 responses carry no body. Inline: every write asks.
constexpr bool BodyAllowedForStatus(int status) noexcept {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// What completion adds to the handler's own header.
struct Completion {
  int status = 200;
  bool bodyAllowed = true;
  bool addDate = false;          // the handler set no Date
  std::string_view contentType;  // sniffed (the handler set none), or empty
  int64_t contentLength = -1;    // to add: the whole body's length; -1: none
  int64_t declaredLength = -1;   // the handler's own Content-Length; -1: none
};

// `firstBytes` are the body's first bytes (up to kResponseBufferSize);
// `written` counts every body byte the handler wrote; `complete` means the
// handler has returned and `firstBytes` is the whole body; `isHead` that
// the request was HEAD (the body is counted, never sent).
Completion Complete(int status, const Header& h, std::string_view firstBytes, int64_t written,
                    bool complete, bool isHead);

// The handler's Content-Length if it is one valid decimal number, else -1.
int64_t DeclaredLength(const Header& h) noexcept;

// Appends `n` as lower-case hexadecimal (chunk sizes).
void AppendHex(std::string& out, uint64_t n);
// Appends `n` in decimal.
void AppendDecimal(std::string& out, uint64_t n);
// Digits of the largest uint64_t.
inline constexpr size_t kDecimalMost = 20;
// The decimal digits of `n`, written at the end of `tmp`.
inline std::string_view DecimalDigits(uint64_t n, char (&tmp)[kDecimalMost]) noexcept {
  size_t i = sizeof tmp;
  do {
    tmp[--i] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  return {tmp + i, sizeof tmp - i};
}

}  // namespace velport::http::internal
