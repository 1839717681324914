// The HTTP/1.x request parser and what the server decides from a parsed
// header: the fields go straight into a Request, body bytes into the buffer
// that the current Body::Read offers (or nowhere, to drain).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "velport/base/error.h"
#include "velport/http/handler.h"
#include "velport/http/internal/h1/persistence.h"
#include "velport/http/request.h"

namespace velport::http::internal {

// Header blocks up to this size are read; larger ones get 431.
inline constexpr size_t kHeaderLimit = size_t{1} << 20;
// Body bytes that the server reads and discards after a handler that left
// the body unread, before it gives up on reusing the connection; also what
// a closing connection drops of the client's bytes while it lingers.
inline constexpr size_t kMaxDrain = size_t{256} << 10;

// Empty lines before a request line that are ignored (robustness: a stray
// CRLF after a body, which some clients send and count out of it). One
// or two are such a mistake; more are not, and a bound keeps a client from
// holding an idle connection open with them for ever.
inline constexpr int kMaxLeadingEmptyLines = 4;

// "unexpected EOF": the client closed before the end of the body.
extern const Error ErrUnexpectedEOF;
// "http: invalid request body"
extern const Error ErrBadBody;

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  Request* req = nullptr;
  char* sink = nullptr;
  size_t sinkRoom = 0;
  size_t sunk = 0;
  bool discard = false;
  bool sawTransferEncoding = false;
  bool badVersion = false;
  bool sawRequestLine = false;  // the request fields are this message's
  int hosts = 0;
  int version = 11;
  // The first Expect field asks for "100 Continue". Noted as the fields go
  // by, like the Host, so that no header lookup is left for every request.
  bool expectContinue = false;
  bool sawExpect = false;
  // The tokens of the Connection (and Proxy-Connection) fields, as the
  // parser itself reads them.
  ConnectionTokens connection;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int ver,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override { return Sink(body); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return Sink(body); }
  void on_finish_impl(error_code&) override {}

  size_t Sink(string_view s) noexcept {
    if (discard) {
      sunk += s.size();
      return s.size();
    }
    const size_t n = std::min(s.size(), sinkRoom);
    std::memcpy(sink, s.data(), n);
    sink += n;
    sinkRoom -= n;
    sunk += n;
    return n;
  }
};

// The status a refused request gets for a parse error (0: see
// StatusForBadVersion); `raw` holds the unparsed bytes, starting with the
// request line.
int StatusForParseError(const boost::beast::error_code& ec, const RequestParser& p, std::string_view raw) noexcept;
// For a version the parser refused: 505 for a well-formed "HTTP/d.d" that
// ends its line, 400 for anything else, 0 while the line has not ended
// after a well-formed version (the status waits for the line's end, so
// that it does not depend on how the bytes arrived).
int StatusForBadVersion(std::string_view raw) noexcept;
// What a refused request's line is shown as when it could not be parsed:
// the bytes of `raw` up to its first CR or LF, at most this many.
inline constexpr size_t kMaxRawRequestLine = 256;
std::string_view RawRequestLine(std::string_view raw) noexcept;
// Clears a request for reuse, keeping the capacity of its texts.
void ResetRequest(Request& r);
// Fills what the parsed header tells into `r`; false when the request must
// be refused with 400 (smuggling, missing Host, bad target).
bool FinishRequestHeader(RequestParser& p, Request& r, std::string_view remote);
// The bytes of the empty lines (CRLF, or a bare LF) at the front of
// `data`, their number added to `lines`. A CR at the very end is left: its
// LF may still come.
size_t LeadingEmptyLines(std::string_view data, int& lines) noexcept;
// True when a header line of `block` continues the previous one (obs-fold).
// The parser would unfold it; something in front of the server may not,
// and then the two read different fields.
bool HasFoldedLine(std::string_view block) noexcept;
// The server's own answer to "OPTIONS *".
HandlerPtr OptionsStarHandler();

}  // namespace velport::http::internal
