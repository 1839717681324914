// Server: serves a Handler on a Listener with HTTP/1.0 and HTTP/1.1,
// persistent connections and pipelining, and HTTP/2 (through ServeTLS by
// ALPN, or on a plain listener with ServerOptions::CleartextHTTP2), on
// event loops. Each accepted connection first passes the stages its
// options ask for (a PROXY header, the TLS handshake, the HTTP/2 preface
// check). A handler can take an HTTP/1.x connection over
// (ResponseWriter::TakeOver). By default: no time limits, a 1 MiB header limit (431
// beyond it), no body or connection limit, and its own messages to the
// standard logger; ServerOptions sets each. Messages a client can cause
// once per connection (TLS handshake and accept errors) are rate-limited.
//
// Threads: Serve's caller becomes that listener's accept thread. Each event
// loop (one per processor by default; ServerOptions::Threads) serves the
// connections given to it. Where handlers run and what happens when they
// block (the one account of it; other headers point here):
//  - A handler runs inline on its connection's loop, for an HTTP/1.x
//    request and for each HTTP/2 stream alike, so a fast handler costs no
//    thread switch. Handlers of different connections, and of different
//    streams of one, run concurrently, on whichever threads hold them.
//  - Every handler runs on a stack of its own (ServerOptions::
//    HandlerStackSize). A handler that waits on the library (a body read
//    with nothing received, a write or Flush the client is not taking,
//    HTTP/2 flow-control credit or room for its output, an interim
//    response, a Chan send or receive, a Select) parks that stack: it
//    holds no thread while it waits, only the pages its stack touched, so
//    slow clients, long-polls and event streams cost no thread however
//    many there are. Its loop resumes it when the wait is over, and fails
//    the wait when the client goes away, its time limit passes or the
//    server closes the connection. A wait of its own (a long-poll on a
//    Chan) learns that the client went through its request's context
//    (Request::Context), which the loop ends then. It may come back on another thread
//    (handler.h says what that means for a handler).
//  - A handler that blocks in code of its own (a database call, a sleep,
//    a lock) is handed off by a watchdog once it has run for
//    ServerOptions::HandoffAfter: it keeps its thread, and its loop goes
//    on with another, so the loop's other connections and streams wait at
//    most about that long.
//  - At the cap on handlers blocked that way (ServerOptions::
//    MaxBlockedHandlers, logged once) the loops start no handler
//    themselves: new requests wait in a queue, in arrival order, and each
//    starts on a thread of its own as a blocked handler returns, while the
//    loops go on reading, writing and closing. No loop is ever held by a
//    handler it cannot hand off.
//  - What the library itself waits for after a handler (an unread body to
//    drop, a response the client reads slowly, a file that is not in the
//    page cache) never holds a loop.
//  - What a handler asks to be told when its exchange is over
//    (ResponseWriter::OnExchangeEnd, which AccessLog uses) runs on the
//    connection's loop, or on the handler's own thread when the exchange
//    ended first; it must not block.
// So a handler that blocks delays only its own request. The library's
// threads, handlers' included, block SIGPIPE: a write to a peer that has
// gone fails with EPIPE instead of ending the program. Serve, ServeTLS,
// Shutdown and Close may be called from any thread and concurrently with
// each other; SetThreads and the destructor may not.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velport/base/context.h"
#include "velport/base/error.h"
#include "velport/http/handler.h"
#include "velport/http/options.h"
#include "velport/net/listener.h"

namespace velport::http {

class TlsContext;

// What a server is doing at one moment, from counters it keeps anyway;
// see Server::Stats. Each count is read on its own, so the figures may be
// a moment apart from each other.
struct ServerStats {
  // Connections accepted and not yet closed (MaxConnections counts
  // these), taken-over ones included until their descriptor closes.
  int64_t OpenConnections = 0;
  // Handlers running on a thread now: inline on an event loop, or blocked
  // in code of their own. A handler parked on the library (a body read, a
  // write the client is not taking) holds no thread and is not counted.
  int64_t RunningHandlers = 0;
  // Of those, the ones handed off because they blocked in their own code,
  // which MaxBlockedHandlers caps; the library's own work off the loops
  // (a file read into the page cache) counts here too.
  int64_t BlockedHandlers = 0;
  // Requests whose handler waits to start, at that cap.
  int64_t QueuedHandlers = 0;
};

// What Serve returns after Shutdown or Close: "http: Server closed".
// Test with err.Is(ErrServerClosed).
extern const Error ErrServerClosed;

class Server {
 public:
  // A server for `handler` (null: the default router). Starts no thread:
  // the event loops start with the first connections.
  explicit Server(HandlerPtr handler, const ServerOptions& options = {});
  // Closes as Close does, then stops the event loops and joins every
  // thread the server ran: each handler still running, inline or blocked,
  // is waited for (after the Close its reads and writes fail, so only a
  // wait outside the library keeps it), since its connection refers to the
  // server's internals. A handler still parked on something other than
  // its connection (a Chan nobody sends on) is unwound instead: the wait
  // throws an exception of the library's own (not a std::exception), its
  // destructors run, and it must let that exception through. Requests still queued at the cap on blocked
  // handlers when the loops stop never reach their handler. A program that
  // cannot wait for a handler that ignores its closed connection keeps the
  // server until WaitHandlers says it is done. Must not run on one of the
  // server's own threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves `ln` with plain HTTP/1.x until Shutdown or Close (then
  // ErrServerClosed) or a permanent accept failure (then that error; also a
  // failing poll or eventfd, as "poll: ..." or "eventfd: ..."). Temporary
  // accept failures (EMFILE, ECONNABORTED and the like) are logged and
  // retried after 5 ms, doubling up to 1 s. When Serve returns the listener
  // has been closed; after Shutdown, Serve returns as soon as that is done,
  // while Shutdown still waits for the connections. Blocks the calling
  // thread; several listeners may be served at once, each by its own call.
  // After Shutdown or Close it closes `ln` and returns ErrServerClosed at
  // once. A null `ln` returns "http: no listener to serve".
  Error Serve(net::ListenerPtr ln);

  // Serves HTTPS on `ln` as Serve does, offering HTTP/2 and HTTP/1.1 by
  // ALPN, with the PEM certificate chain in `certFile` and the key in
  // `keyFile`, read on each call before anything is accepted (and again
  // on ReloadCertificates). A loading error (a file unreadable, a key that
  // does not match) closes `ln` and is returned at once, even after
  // Shutdown or Close. A null `ln` returns "http: no listener to serve".
  Error ServeTLS(net::ListenerPtr ln, std::string certFile, std::string keyFile);

  // Graceful shutdown: closes the listeners at once (waking every Serve and
  // waiting for it to close its listener), closes idle connections (an
  // idle HTTP/1.x connection that already holds a request serves it
  // first), lets requests in progress finish (without keep-alive after
  // them; HTTP/2 sessions get GOAWAY) and returns when no connection is
  // left. Returns ctx's error (or "context deadline exceeded") if `ctx`
  // ends first, the connections then staying until Close; else the error
  // of the first listener close that failed, or none. Later Serve calls
  // return ErrServerClosed. Any thread, concurrently with Serve, but not
  // from one of this server's handlers without a deadline: it would wait
  // for that handler's own request. Once the idle connections are closed,
  // the functions given to RegisterOnShutdown are called. When `ctx` ends
  // first, the contexts of the requests whose handlers still run (and of
  // any that start after) end too (Request::Context).
  Error Shutdown(const Context& ctx);

  // The shutdown notice: `fn` is called once, when the first graceful
  // Shutdown or Close begins (after the listeners are closed), so that
  // handlers that wait without end (long-polls, event streams) can answer
  // and the shutdown need not wait for them. Called on the thread that
  // called Shutdown or Close, holding none of the server's locks, in the
  // order registered; it must not block (it delays the shutdown, and
  // Close may be called from a handler): close a Chan, set a flag. A
  // function registered after that has begun is called at once, on the
  // registering thread. An empty `fn` is ignored. Any thread.
  void RegisterOnShutdown(std::function<void()> fn);

  // Hard close: closes the listeners as Shutdown does, then every
  // connection at once, without waiting for them; a handler still running
  // finds its reads and writes failing and its request's context ended.
  // Returns the error of the first
  // listener close that failed, or none. Later Serve calls return
  // ErrServerClosed. Any thread, a handler's included.
  Error Close();

  // ServerOptions::Threads, for a server made already: the number of event
  // loops; 0 or less: the processors the process may run on. Read once,
  // when the first Serve or ServeTLS starts the loops; later calls change
  // nothing. Not synchronised: call it before the server is shared.
  void SetThreads(int n);

  // As ServeTLS, with certificates already loaded (and checked) into
  // `tls` (velport/http/tls.h: several by server name, client
  // certificates), so that a caller can refuse a bad pair before it opens
  // or serves anything, and reload them while it serves. A null `ln` or
  // `tls` returns "http: no listener to serve" / "http: no TLS context".
  Error ServeTLS(net::ListenerPtr ln, std::shared_ptr<TlsContext> tls);

  // Reloads the certificates of every ServeTLS call in progress
  // (TlsContext::Reload on each context, once): new connections get what
  // the files hold now, connections made before keep theirs. Returns the
  // first failure (the other contexts are still reloaded); a context that
  // failed keeps its certificates. None when no TLS is being served. Any
  // thread, concurrently with serving.
  Error ReloadCertificates();

  // Blocks while a Shutdown is in progress on this server, until each has
  // returned (its connections gone, or its context ended); returns at once
  // when none is. Any thread but the server's own handlers.
  void WaitShutdowns();

  // Blocks until no connection of this server is left, none of its
  // handlers runs and no handler start waits for a thread; returns ctx's
  // error (or "context deadline exceeded") if `ctx` ends first. After
  // Close that state lasts (closed connections start no handler, and a
  // start that waited finds its connection closed and runs none), so the
  // destructor then waits for nothing; while the server still serves it
  // holds only for the moment. A handler that returns once its connection
  // is closed ends the wait soon after Close; one that blocks in its own
  // code holds it until it returns. Any thread but the server's own
  // handlers; not concurrently with the destructor.
  Error WaitHandlers(const Context& ctx);

  // For a service manager's watchdog, asked at an interval (Run asks it
  // before each WATCHDOG=1): false when an event loop has not gone round
  // since the previous call, so its connections wait. With the loops
  // handed on from blocked handlers that means a server stuck for good: a
  // handler kept on its loop (a HandoffAfter longer than the interval), or
  // the library itself hangs. True
  // on the first call and for loops that have not started. Any thread;
  // only while the server serves (a stopped loop never answers).
  bool LoopsAnswered();

  // The server's counts now, for metrics: a few relaxed atomic loads per
  // event loop, nothing that the request path does not do already. All
  // zero before the first Serve. Any thread; not concurrently with the
  // destructor.
  ServerStats Stats();

  // The server's internals, shared by its transports. Public only so that
  // the library's own HTTP/1.x, TLS and HTTP/2 code can reach it; it is
  // defined in a private header and is no part of the API.
  struct Impl;

 private:
  Error ServeLoaded(net::ListenerPtr ln, std::shared_ptr<TlsContext> tls);

  std::unique_ptr<Impl> impl_;
  // The contexts of the ServeTLS calls in progress, one entry a call.
  std::mutex tlsMu_;
  std::vector<std::shared_ptr<TlsContext>> serving_;
  std::mutex shutdownsMu_;
  std::condition_variable shutdownsDone_;
  int shutdownsInProgress_ = 0;
};

}  // namespace velport::http
