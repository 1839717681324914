// Handler and ResponseWriter: the interface between the HTTP server and the
// code that answers requests.
//
// Threads: the server calls handlers concurrently, one call per request, on
// its own threads (server.h says which, and what happens when a handler
// blocks: it delays only its own request), so a handler shared by several
// connections must be safe to call from several threads at once. A
// ResponseWriter, like the Request and its Body, belongs to the thread
// running its handler and is valid only until the handler returns: no
// other thread may call it, and no reference to it may be kept. One
// exception, for tunnels: on an HTTP/2 CONNECT stream (Request::Protocol)
// one other thread may use one side while the handler uses the other,
// reading the Body (Body::Read, SetReadDeadline) or writing (Write,
// Flush, SetWriteDeadline), until the handler returns, which it must not
// do before that thread is done with them. What
// OnExchangeEnd is given runs later, on a server thread, and must not
// refer to the writer or the request.
//
// A wait on the library (Body::Read, Write, Flush, SendFile, an interim
// WriteHeader, a Chan or Select) may park the handler's stack and carry on
// later on another of the server's threads. Across such a call a handler
// must not hold what belongs to a thread: a std::mutex or other lock (it
// would be released on another thread; take what is needed under the
// lock, release it, then write), a thread_local value it read before (it
// may be another thread's after), or a foreign library's per-thread handle
// (fetch it again after the call). errno, and what the library keeps per
// thread itself, are read afresh each time and safe. Code of the handler's
// own between two waits stays on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "velport/base/result.h"
#include "velport/http/header.h"
#include "velport/http/request.h"
#include "velport/http/taken_conn.h"

namespace velport::http {

// What a writer answers for something it cannot do (a deadline, on a
// writer that has none): "http: feature not supported".
extern const Error ErrNotSupported;
// What the deadline setters take to clear a deadline.
inline constexpr std::chrono::steady_clock::time_point NoDeadline = std::chrono::steady_clock::time_point::max();

// How an exchange ended, as the server saw it; see OnExchangeEnd.
struct ExchangeEnd {
  // The final status the response had (or was to have): the server's own
  // 500 after a handler that threw before anything went out, say.
  int Status = 0;
  // Body bytes that left: handed to the kernel (HTTP/1.x) or sent in DATA
  // frames (HTTP/2). No head, no chunk framing, no frame headers; none for
  // HEAD.
  int64_t BodyBytes = 0;
  // The whole response left. False when the client went away, a time limit
  // passed, the server closed the connection, or the response was cut short
  // (a handler that threw after it had sent some, a body shorter than its
  // Content-Length).
  bool Complete = false;
};

// Builds the response to one request. Only the handler's own thread may
// call it, and only while the handler runs; when the handler returns, the
// server sends whatever is still due (a 200 head if nothing was written).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response header, to fill in before WriteHeader (or the first
  // Write or Flush). Afterwards it returns a scratch header whose changes
  // go nowhere.
  virtual Header& Headers() = 0;
  // Fixes the status and the header; they go out with the first body
  // bytes that leave the buffer, on Flush, or when the handler returns.
  // Later calls are ignored. Without it, the first Write or Flush means
  // 200. Codes outside 100..999 are logged and become 500. Over HTTP/1.1 an
  // interim status (1xx other than 101) is sent at once with the current
  // header and the final status is still to come (HTTP/1.0 clients get no
  // interim response, and a second 100 is dropped); over HTTP/2 an interim
  // status is dropped and the final status is still to come.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes: the whole of `data` (its size, no error) or none of
  // it (0 and the error). The first 4 KiB are buffered so that the server
  // can detect a content type and give a short complete body a
  // Content-Length; a longer body is chunked (HTTP/1.1), ends with the
  // connection (HTTP/1.0) or goes out in DATA frames (HTTP/2). Fails once a
  // send has found the client gone (bytes that only reached the buffer
  // count as written), with "http: request method or response status code
  // does not allow body" for a status without a body (1xx, 204, 304), and
  // with "http: wrote more than the declared Content-Length" beyond a
  // Content-Length the handler set. For HEAD the bytes are counted, not
  // sent.
  virtual Result<size_t> Write(std::string_view data) = 0;
  // Sends the head and everything buffered so far. A failure is not
  // reported here; the next Write reports it.
  virtual void Flush() = 0;
  // Appends the bytes [offset, offset + length) of the open file `fd` to
  // the body, as Write would with them: the whole range or an error ("read:
  // ...", "unexpected EOF" when the file is shorter, or the write's). The
  // descriptor's position is not used or moved, and it may be closed as
  // soon as the call returns. A plain HTTP/1.x connection sends large
  // ranges without copying them (sendfile): what the socket takes at once
  // from the handler's thread, the rest from the connection's loop after
  // the handler has returned (the file read into the page cache on another
  // thread first when it is not there). The default reads ranges in
  // bounded chunks and writes them. A wrapper that passes writes through
  // should pass this through too.
  virtual Error SendFile(int fd, int64_t offset, int64_t length);
  // The time limits of this request alone, moved or cleared (NoDeadline):
  // body reads after `at` fail with "i/o timeout", as do writes, the
  // ones that wait and the ones that would not, and a write that fails so
  // ends the response (HTTP/1.x: the connection closes; HTTP/2: the
  // stream is reset). ServerOptions::ReadTimeout and WriteTimeout set the
  // first deadlines; a long-lived response (an event stream, a long-poll)
  // moves its own on as it goes. The server's writers return no error;
  // the default returns ErrNotSupported, and a wrapper should pass both
  // through.
  virtual Error SetReadDeadline(std::chrono::steady_clock::time_point at);
  virtual Error SetWriteDeadline(std::chrono::steady_clock::time_point at);
  // Asks for `fn` to be called once when the exchange has ended: the last
  // byte of the response has been handed to the kernel (HTTP/1.x) or sent
  // in a DATA frame (HTTP/2), or the exchange failed; never before the
  // handler has returned, since the response is not over before that. A
  // file range queued for the connection's loop counts as it leaves, not
  // when SendFile returns. Several may be asked for; the last asked for is
  // called first, as nested handlers return. True when the writer will
  // call it; false (the default: a writer that cannot tell) when it drops
  // `fn`, and the caller has only the handler's return to go by. A wrapper
  // should pass this through.
  //
  // Call it on the handler's thread while the handler runs. `fn` runs on a
  // server thread: mostly the connection's event loop, amid the work of its
  // other connections, else (HTTP/2: the exchange had ended before the
  // handler returned) the thread that ran the handler. So it must be quick
  // and never block; what it throws is logged and dropped.
  virtual bool OnExchangeEnd(std::function<void(const ExchangeEnd&)> fn);
  // Takes the connection over from the server, for a protocol of the
  // handler's own after an upgrade, or a tunnel (taken_conn.h). Nothing of
  // the response has gone out, and nothing will: a status or header set
  // or written so far is dropped, and the handler answers on the taken
  // connection itself ("101 Switching Protocols", say). Its reads start
  // with the bytes the server had read past the request: the rest of a
  // body the handler did not read, as it was sent, then what follows. From
  // then on this writer's writes fail and the request's Body reads
  // nothing more; the exchange has ended (OnExchangeEnd's functions run,
  // with the status the handler set, else 0). HTTP/1.x connections only;
  // fails with ErrNotSupported elsewhere (an HTTP/2 stream, a writer that
  // cannot, the default), and with "http: response already started" once
  // bytes of the response have gone out. A wrapper should pass it through.
  virtual Result<std::unique_ptr<TakenConn>> TakeOver();
};

// The code that answers requests. A handler that throws is logged with the
// peer's address. Over HTTP/1.x, if nothing of its response has gone out
// yet, the client gets "500 Internal Server Error" and the connection closes
// after it; otherwise the response ends where it stands and the connection
// closes. Over HTTP/2 likewise a 500 when nothing went out yet, otherwise
// the stream is reset.
class Handler {
 public:
  virtual ~Handler() = default;
  // Called once per request, on a server thread; `w` and `r` are valid
  // until it returns.
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// Handlers are shared: a server, a router and its callers may all hold one.
using HandlerPtr = std::shared_ptr<Handler>;
// A plain function as a handler; see MakeHandler.
using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

// A handler that calls `f` (which must not be empty) for each request.
HandlerPtr MakeHandler(HandlerFunc f);

// The reason phrase of a status code ("OK", "Not Found"); empty if unknown.
// Any thread.
std::string_view StatusText(int code);

// Replies with `code` and the text body `message` plus "\n", as plain text
// that browsers must not sniff: drops any Content-Length set so far, sets
// Content-Type and "X-Content-Type-Options: nosniff". Call it on the
// handler's thread before anything is written (later, the header changes
// go nowhere); a write failure is ignored.
void WriteError(ResponseWriter& w, std::string_view message, int code);

// Replies 404 with the body "404 page not found\n", as WriteError does.
void NotFound(ResponseWriter& w, Request& r);

}  // namespace velport::http
