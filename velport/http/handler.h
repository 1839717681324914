// Handler and ResponseWriter: the interface between the HTTP server and the
// code that answers requests. Handlers are called concurrently, one call per
// request, on the server's threads.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "velport/base/result.h"
#include "velport/http/header.h"
#include "velport/http/request.h"

namespace velport::http {

// Builds the response to one request. Valid only while the handler runs.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response header; changes after WriteHeader (or the first Write)
  // have no effect.
  virtual Header& Headers() = 0;
  // Fixes the status and the header; they go out with the first body
  // bytes that leave the buffer (or when the handler returns). Later calls
  // are ignored. Without it, the first Write means 200. An interim status
  // (1xx other than 101) is sent at once with the current header, and the
  // final status is still to come. Codes outside 100..999 become 500.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. The first bytes (4 KiB) are buffered so that the
  // server can detect a content type and give a short complete body a
  // Content-Length; a longer body is chunked (HTTP/1.1) or ends with the
  // connection (HTTP/1.0). Fails once the client has gone, for a status
  // that has no body (204, 304), and beyond a Content-Length the handler
  // set. For HEAD the bytes are counted, not sent.
  virtual Result<size_t> Write(std::string_view data) = 0;
  // Sends the head and everything buffered so far.
  virtual void Flush() = 0;
};

// A handler that throws ends its connection without further response
// bytes; the exception is logged.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;
using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

// A handler that calls `f`.
HandlerPtr MakeHandler(HandlerFunc f);

// The reason phrase of a status code ("OK", "Not Found"); empty if unknown.
std::string_view StatusText(int code);

// Replies with `code` and the text body `message` plus "\n", as plain text
// that browsers must not sniff.
void WriteError(ResponseWriter& w, std::string_view message, int code);

// Replies "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

}  // namespace velport::http
