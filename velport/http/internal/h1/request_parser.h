// The HTTP/1.x request parser (llhttp, compiled in strict) and what the
// server decides from a parsed header: the fields go straight into a
// Request, body bytes into the buffer that the current Body::Read offers
// (or nowhere, to drain).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <llhttp.h>

#include "velport/base/error.h"
#include "velport/http/handler.h"
#include "velport/http/internal/h1/persistence.h"
#include "velport/http/request.h"

namespace velport::http::internal {

// Header blocks up to this size are read; larger ones get 431.
inline constexpr size_t kHeaderLimit = size_t{1} << 20;
// Bytes that the server reads and discards after a handler that left the
// body unread (the body's, and its framing's), before it gives up on
// reusing the connection; also what a closing connection drops of the
// client's bytes while it lingers.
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

// What the codec sets and reads of the request being parsed: where its
// body goes, and what its fields said. Each Reset starts it afresh.
struct RequestParseState {
  Request* req = nullptr;
  char* sink = nullptr;
  size_t sinkRoom = 0;
  size_t sunk = 0;
  bool discard = false;
  bool sawTransferEncoding = false;
  bool badVersion = false;      // a well-formed version other than 1.0 or 1.1
  bool sawRequestLine = false;  // the request fields are this message's
  bool folded = false;          // a field's value is on a line of its own (obs-fold)
  int hosts = 0;
  int version = 11;
  // The first Expect field asks for "100 Continue". Noted as the fields go
  // by, like the Host, so that no header lookup is left for every request.
  bool expectContinue = false;
  bool sawExpect = false;
  // The tokens of the Connection (and Proxy-Connection) fields.
  ConnectionTokens connection;
};

// One request at a time: Reset before each. The head is taken by whole
// lines (FeedHead), so that each field's name and value reach the
// callbacks in one piece, straight from the caller's bytes, and a line
// that can't be read is refused the same however it arrived; the parser
// pauses at the head's end. The body (Feed) is taken as it comes, framing
// included; the parser pauses at the message's end, so a pipelined
// request's bytes stay the caller's.
//
// Not copyable or movable: llhttp keeps a pointer back to it.
class RequestParser final : public RequestParseState {
 public:
  RequestParser() noexcept;
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // A new request: nothing of the last one is kept.
  void Reset() noexcept;

  // Takes the whole lines of `in` that end within its first `room` bytes,
  // into `req`, up to the head's end; the bytes taken go to `used`. `in`
  // begins with the request line, then with the next line each time.
  // HPE_OK: the head goes on; HPE_PAUSED: the head ended; any other: the
  // head can't be read.
  llhttp_errno_t FeedHead(std::string_view in, size_t room, size_t& used);
  // Takes body bytes of `in` (all of them, or up to the message's end),
  // moving the body's into the sink; the bytes taken go to `used`.
  // HPE_OK or HPE_PAUSED (the message ended); any other: bad framing,
  // or more than `maxFraming` bytes of it in a row (a chunk's size line
  // and extensions, the CRLFs around it, the trailer fields): they are
  // dropped as they come, so only this bounds them.
  llhttp_errno_t Feed(std::string_view in, size_t maxFraming, size_t& used);

  bool HeaderDone() const noexcept { return headerDone_; }
  bool MessageDone() const noexcept { return messageDone_; }
  bool Chunked() const noexcept { return (http_.flags & F_CHUNKED) != 0; }
  bool HasContentLength() const noexcept { return (http_.flags & F_CONTENT_LENGTH) != 0; }
  // The declared length's bytes still to come (with HasContentLength and
  // not Chunked).
  uint64_t ContentLengthLeft() const noexcept { return http_.content_length; }
  // The request line's method and target came whole (what follows them
  // may still be refused).
  bool TargetDone() const noexcept { return targetDone_; }
  // The parser's own reading of the version digits (0 to 9 each).
  int ParsedVersion() const noexcept { return http_.http_major * 10 + http_.http_minor; }

 private:
  static int OnMessageBegin(llhttp_t* h) noexcept;
  static int OnUrl(llhttp_t* h, const char* at, size_t n) noexcept;
  static int OnUrlComplete(llhttp_t* h) noexcept;
  static int OnVersion(llhttp_t* h, const char* at, size_t n) noexcept;
  static int OnVersionComplete(llhttp_t* h) noexcept;
  static int OnHeaderField(llhttp_t* h, const char* at, size_t n) noexcept;
  static int OnHeaderValue(llhttp_t* h, const char* at, size_t n) noexcept;
  static int OnHeadersComplete(llhttp_t* h) noexcept;
  static int OnBody(llhttp_t* h, const char* at, size_t n) noexcept;
  static int OnMessageComplete(llhttp_t* h) noexcept;
  static const llhttp_settings_t kSettings;

  llhttp_errno_t Execute(std::string_view in, size_t& used) noexcept;
  // Starts the request line of a method llhttp does not know as itself
  // (any token may name one; llhttp has a fixed list): it is given GET in
  // its place (CONNECT as itself), then the line's bytes from the space
  // after the method on; the Request gets the method as it came.
  void BeginLine(std::string_view method) noexcept;
  // OnHeaderField, for a name that goes on.
  [[gnu::noinline]] void MoreName(const char* at, size_t n) noexcept;
  // OnHeaderValue, for the fields its short way does not take.
  [[gnu::noinline]] int TakeValue(const char* at, size_t n) noexcept;
  // Copies the open run's bytes into the header's block.
  void EndRun() noexcept;
  // Notes what a field the server acts on says (Host, Expect, ...).
  void NoteField(std::string_view name, std::string_view value);

  llhttp_t http_;
  // The name of the field being read: a view of the caller's bytes while
  // its line is parsed, of nameCopy_ while its end waits for more.
  std::string_view name_;
  std::string nameCopy_;
  bool namePending_ = false;  // the name came, its value not yet
  // Where the target must begin, and where it ended: one space on each
  // side, where llhttp would take several.
  std::string_view method_;  // in the caller's bytes, while its line is parsed
  const char* targetAt_ = nullptr;
  const char* targetEnd_ = nullptr;
  const char* partStart_ = nullptr;  // of the bytes being parsed
  const char* partEnd_ = nullptr;
  // The run of fields of the bytes being parsed (HeaderBlock): the first
  // one's start (null: none yet), the last one's end, and the run's
  // offset in the header's block. Closed when they have been parsed.
  const char* runFrom_ = nullptr;
  const char* runEnd_ = nullptr;
  size_t runAt_ = 0;
  // Framing bytes since the body's last byte, before framingFrom_.
  size_t framing_ = 0;
  const char* framingFrom_ = nullptr;
  size_t maxFraming_ = 0;
  bool targetDone_ = false;
  bool headerDone_ = false;
  bool messageDone_ = false;
};

// For a version the parser refused: 505 for a well-formed "HTTP/d.d" that
// ends its line, 400 for anything else, 0 while the line has not ended
// after a well-formed version.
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
// The server's own answer to "OPTIONS *".
HandlerPtr OptionsStarHandler();

}  // namespace velport::http::internal
