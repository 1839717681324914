// HTTP/1.x response bytes: the head (status line and fields), the body's
// framing (a length, chunks, or the connection's close), interim 1xx
// heads and the server's fixed error replies. Pure functions of their
// arguments: any thread, no I/O. What goes into the head beyond the
// handler's fields comes from Complete (response.h) and, for Connection,
// from DecidePersistence (persistence.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velport/http/header.h"
#include "velport/http/internal/h1/persistence.h"
#include "velport/http/internal/wire/completion.h"

namespace velport::http::internal {

// The framing of a response's body: none for HEAD and bodiless statuses;
// a Content-Length when one is declared or added; otherwise chunks on
// HTTP/1.1 and the connection's close on HTTP/1.0.
inline Framing ChooseFraming(const Completion& c, bool isHead, bool http11) noexcept {
  if (!c.bodyAllowed || isHead) return Framing::None;
  if (c.declaredLength >= 0 || c.contentLength >= 0) return Framing::Length;
  return http11 ? Framing::Chunked : Framing::UntilClose;
}

// Appends "HTTP/1.1 <status> <text>\r\n", the completion's fields and the
// handler's fields (except Transfer-Encoding, which framing owns), and the
// blank line. `date` is the cached Date value.
void SerializeHead1(std::string& out, const Completion& c, const Header& h, std::string_view date,
                    bool chunked, ConnectionHeader conn);

// An interim head (1xx) with the handler's fields so far; no Date.
void SerializeInterim(std::string& out, int status, const Header& h);

// What the client that sent "Expect: 100-continue" waits for.
inline constexpr std::string_view kContinueHead = "HTTP/1.1 100 Continue\r\n\r\n";

// Chunk framing: a chunk of `n` bytes is AppendChunkSize's line, the bytes,
// then kChunkEnd; kLastChunk ends the body (no trailers).
void AppendChunkSize(std::string& out, uint64_t n);
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The fixed reply for a request the server refuses before any handler
// runs: "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain;
// charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request". `detail`,
// when not empty, follows the body as ": <detail>".
std::string ErrorReply(int status, std::string_view detail = {});
// How many of ErrorReply's bytes are body.
size_t ErrorReplyBodySize(std::string_view reply) noexcept;

}  // namespace velport::http::internal
