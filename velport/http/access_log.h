// An access log: one line per request in the Common Log Format, followed by
// the time the request took.
//
//   127.0.0.1 - - [24/Dec/2026:15:04:05 +0000] "GET /a?b=1 HTTP/1.1" 200 5 0.000123
//
// Fields, separated by single blanks: the client's address without its port
// ("::1" for IPv6; "@" for a Unix-domain peer); "-" for the identity and
// "-" for the user, which are not known; the time the request began, in
// local time with its UTC offset; the request line as the client sent it
// (method, target, protocol; or, for a line the server could not read as
// one, its raw bytes), in double quotes, with '"', '\' and bytes outside
// printable ASCII written as \", \\ and \xHH, so that a request cannot
// forge a line; the status (a number, or "-" when an entry has none); the
// body bytes that left (or "-" for none; a HEAD request sends none); the
// seconds from the start of the handler to the end of the exchange, with
// six decimals. The end of the exchange is when the last byte of the
// response left (was handed to the kernel, or sent in an HTTP/2 DATA
// frame) or the exchange failed (the client went away), and never before
// the handler returned: a large file that a client stops reading part way
// is logged with the bytes that did leave and the time until it stopped.
// With AccessLog around a router, the router's own answers (a 404, the
// 301 to a clean path) are logged like any other.
//
// AccessLogOptions chooses one of two more formats. Combined (the Common
// Log Format's "combined" form) adds the request's Referer and User-Agent,
// in quotes and escaped as the request line is ("-" when absent), after
// the bytes; then come the duration and the request ID (quoted, "-" when
// none):
//
//   127.0.0.1 - - [24/Dec/2026:15:04:05 +0000] "GET /a HTTP/1.1" 200 5 "-" "curl/7.88.1" 0.000123 "4f1c..."
//
// JSON writes one object per line (JSON Lines), with the fields chosen,
// in this order (all by default):
//
//   {"time":"2026-12-24T15:04:05.123456Z","remote":"127.0.0.1","method":"GET",
//    "uri":"/a","proto":"HTTP/1.1","host":"example.com","status":200,"bytes":5,
//    "duration_s":0.000123,"referer":"","user_agent":"curl/7.88.1","request_id":"4f1c..."}
//
// (on one line): time in UTC with microseconds (RFC 3339); remote, the
// address without its port; status null when none is known; the texts ""
// when absent. A request line that could not be read as one adds
// "request_line" (as it came) after "proto", whose fields are then "".
// Strings are escaped as RFC 8259 has it: '"', '\' and control characters
// (and DEL, U+2028, U+2029) as escapes, each byte that is not part of
// valid UTF-8 as \ufffd, so that a line is always one valid object and a
// request can neither end it nor forge another.
//
// The request ID is the value of the request's header named by
// RequestIDHeader ("X-Request-ID"), as the handler sees it: to have one
// for every request, wrap AccessLog in RequestID (request_id.h), which
// sets it before AccessLog runs: RequestID(AccessLog(mux, opts)). With
// the order the other way round, only what clients sent is logged (as
// it came, escaped).
//
// Threads: the handler from AccessLog may be called from any number of
// server threads at once, and calls its sink from many of them, one line at
// a time but not serialised: a sink must be safe to call concurrently (the
// standard logger is). Lines are written when exchanges end, mostly on the
// connections' event loops (see ResponseWriter::OnExchangeEnd): a sink
// must be quick and never block, or it holds up those loops' other
// connections. FormatAccessLogLine is a pure function and LogAccess calls
// only the sink or the logger: any thread. Only the time of the Common and
// Combined formats depends on the process's time zone (read per line).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velport/http/handler.h"
#include "velport/http/options.h"

namespace velport::http {

// What one line says; the views must stay valid for the call only.
struct AccessLogEntry {
  std::string_view RemoteAddr;  // "127.0.0.1:53210", "[::1]:53210", "@"
  std::string_view Method;      // "GET"
  std::string_view RequestURI;  // the target as sent: "/a?b=1"
  std::string_view Proto;       // "HTTP/1.1"
  int Status = 0;               // 0: none known (printed as "-")
  int64_t Bytes = 0;            // body bytes sent
  std::chrono::system_clock::time_point Start;
  std::chrono::nanoseconds Duration{0};
  // When not empty, the request line as it came, shown (escaped) in place
  // of Method, RequestURI and Proto: for a line that could not be parsed.
  std::string_view RequestLine;
  // For the Combined and JSON formats; empty when absent.
  std::string_view Host = {};       // Request::Host
  std::string_view Referer = {};    // the Referer header
  std::string_view UserAgent = {};  // the User-Agent header
  std::string_view RequestID = {};  // see RequestIDHeader
};

enum class AccessLogFormat {
  Common,    // the Common Log Format and the duration (the default)
  Combined,  // and Referer, User-Agent, the request ID
  JSON,      // one JSON object per line
};

// The fields of a JSON line, named as on the line.
enum class AccessLogField {
  Time,       // "time"
  Remote,     // "remote"
  Method,     // "method"
  URI,        // "uri"
  Proto,      // "proto"
  Host,       // "host"
  Status,     // "status"
  Bytes,      // "bytes"
  Duration,   // "duration_s"
  Referer,    // "referer"
  UserAgent,  // "user_agent"
  RequestID,  // "request_id"
};

// The line for `e`, as described above, without a final newline. Also what
// the server's own answers (a 400 for a malformed request, say) are to be
// logged with, so that every line has one shape.
std::string FormatAccessLogLine(const AccessLogEntry& e);

// Receives each finished line (no final newline).
using AccessLogSink = std::function<void(std::string_view line)>;

// How AccessLog and AccessLogServerReplies write their lines.
struct AccessLogOptions {
  AccessLogFormat Format = AccessLogFormat::Common;
  // The fields of a JSON line, in the order given (a field given twice is
  // written once, where it first comes); empty: all of them, in the order
  // of AccessLogField. Not used by the other formats.
  std::vector<AccessLogField> Fields;
  // The request header whose value is the request ID (Combined, JSON),
  // as RequestIDOptions::Header.
  std::string RequestIDHeader = "X-Request-ID";
  // Where lines go; empty: the standard logger, with its date prefix for
  // the Common and Combined formats and without it for JSON, whose lines
  // are then exactly JSON Lines on standard error.
  AccessLogSink Sink;
};

// The line for `e` in the format and with the fields of `o`. Any thread.
std::string FormatAccessLogLine(const AccessLogEntry& e, const AccessLogOptions& o);

// Formats `e` and hands the line to `sink`, or to the standard logger when
// `sink` is empty: what AccessLog does after each request, for any code
// that answers outside a handler and should log alike.
void LogAccess(const AccessLogEntry& e, const AccessLogSink& sink);

// A handler that serves each request with `handler` and writes its line to
// `sink`, or to the standard logger (velport/base/log.h, which prefixes
// its own date) when `sink` is empty, when the exchange ends: the status,
// the body bytes and the end come from the server's writer, through
// ResponseWriter::OnExchangeEnd. The request line is taken before
// `handler` runs, so a handler that rewrites the request does not change
// its line. A handler that throws is logged too, with what the server then
// sent (its 500 when nothing had gone out, else what left before it cut
// the response short), and the exception goes on to the server.
//
// Under a writer that cannot tell when its exchange ends (a wrapper that
// does not pass OnExchangeEnd through), the line is written when `handler`
// returns, with what the handler wrote and its own time; a throw is then
// logged with 500 when nothing of its response can have gone out yet (no
// Flush, no more body than the server buffers), else with what it had
// written. A null `handler` throws std::invalid_argument ("http: nil
// handler").
HandlerPtr AccessLog(HandlerPtr handler, AccessLogSink sink = {});
// The same, with the format, fields and sink of `options`:
//   AccessLog(mux, {.Format = AccessLogFormat::JSON, .Sink = sink})
HandlerPtr AccessLog(HandlerPtr handler, AccessLogOptions options);

// For ServerOptions::OnServerReply: logs each response the server sends by
// itself (400, 408, 413, 431, 505), with a duration of zero, the same way
// AccessLog logs handlers' responses, so that every request has its line;
// a request line the server could not parse is shown as it came (an
// HTTP/2 preface sent to an HTTP/1 listener: "PRI * HTTP/2.0"):
//   opts.OnServerReply = AccessLogServerReplies(sink);
std::function<void(const ServerReply&)> AccessLogServerReplies(AccessLogSink sink = {});
// The same in the format of `options`, with the request's Host, Referer,
// User-Agent and request ID when the server had read its header whole
// (ServerReply::RequestHeaders), else empty.
std::function<void(const ServerReply&)> AccessLogServerReplies(AccessLogOptions options);

}  // namespace velport::http
