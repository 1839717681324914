// ServerOptions: how a Server schedules its work, fixed before it serves.
//
// Threads: a plain value. A Server copies it when it is made; changing the
// caller's copy afterwards changes nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace velport::http {

class Header;

// A response the server sent by itself, without a handler: 400, 408, 413,
// 431 or 505. The texts are views valid during the call; what the request
// line did not give is empty.
struct ServerReply {
  std::string_view RemoteAddr;
  std::string_view Method;
  std::string_view RequestURI;
  std::string_view Proto;
  int Status = 0;
  size_t Bytes = 0;  // of the body
  // When the request line could not be read as one (a version the server
  // does not speak, such as an HTTP/2 preface; bytes that are not HTTP; a
  // line cut off by a limit): what came of it, raw, up to its first CR or
  // LF and at most 256 bytes; Method, RequestURI and Proto are then empty.
  // Empty otherwise.
  std::string_view RequestLine;
  // The request's header fields and host, when its header block was read
  // whole (a 413 for its body, say); null and empty when it was not (most
  // answers to a malformed or oversized header), since a partial header
  // says nothing reliable.
  const Header* RequestHeaders = nullptr;
  std::string_view Host = {};
};

struct ServerOptions {
  // Time limits, each off at zero (the default). When one passes, the
  // connection closes, after a 408 if no byte of a response has gone out.
  //
  // ReadHeaderTimeout: from the first byte of a request (for a connection's
  // first request, from the connection's start, TLS handshake included)
  // to the end of its header block.
  std::chrono::nanoseconds ReadHeaderTimeout{0};
  // ReadTimeout: the whole request, body included, from its first byte; a
  // handler's body read past it fails with "i/o timeout".
  std::chrono::nanoseconds ReadTimeout{0};
  // WriteTimeout: from the end of the request header to the end of the
  // response. Every write past it fails with "i/o timeout", whether it
  // would wait or not, and the response is cut: over HTTP/1.x the
  // connection closes, over HTTP/2 the stream is reset. A handler whose
  // response is meant to last (an event stream) moves or clears its own
  // with ResponseWriter::SetWriteDeadline (and SetReadDeadline).
  std::chrono::nanoseconds WriteTimeout{0};
  // IdleTimeout: a keep-alive connection waiting for its next request;
  // zero: ReadTimeout, if set.
  std::chrono::nanoseconds IdleTimeout{0};

  // The largest request header block, in bytes: its request line, fields
  // and the empty line that ends them (not empty lines before it); larger
  // ones get 431.
  size_t MaxHeaderBytes = size_t{1} << 20;
  // The largest request body, -1 for no limit, over HTTP/1.x and HTTP/2
  // alike. Reads past it (or of a body whose declared length is past it)
  // fail with ErrBodyTooLarge (velport/http/body_limit.h, "http: request
  // body too large"); a handler that has not answered then gets 413 sent
  // for it. Over HTTP/1.x the connection closes after the response; over
  // HTTP/2 the client is told to stop sending the rest. The bytes of an
  // HTTP/2 CONNECT tunnel after its 2xx are no body and not counted.
  int64_t MaxBodyBytes = -1;
  // Connections open at once, 0 for no limit. At the limit the server
  // accepts no more: new ones wait in the listener's backlog.
  int MaxConnections = 0;

  // Plain (not TLS) listeners also speak HTTP/2 to a client that starts
  // with the HTTP/2 connection preface ("prior knowledge", RFC 9113
  // section 3.3), as proxies such as nginx, Envoy or HAProxy do towards a
  // backend; other clients get HTTP/1.x as before. Off by default, as in
  // other servers: a client that does not know what the server speaks
  // learns nothing from it, and an HTTP/1.x request is still taken at its
  // first byte. Serving it costs each new plain connection one small read
  // before HTTP/1.x starts. TLS listeners choose by ALPN either way.
  bool CleartextHTTP2 = false;

  // HTTP/2 connections take extended CONNECT requests (RFC 8441): the
  // server's first SETTINGS says so (SETTINGS_ENABLE_CONNECT_PROTOCOL),
  // and a CONNECT with a :protocol ("websocket") reaches the handler with
  // Request::Protocol set and Path from :path, its stream a two-way
  // tunnel once the handler has flushed a 2xx. Off by default: browsers
  // read the setting as "WebSockets over HTTP/2 work here" and stop
  // opening an HTTP/1.1 connection for them, so a server whose WebSocket
  // handlers expect an HTTP/1.1 Upgrade (ResponseWriter::TakeOver) would
  // see their handshakes fail. On, it costs other clients nothing (one
  // entry in the first SETTINGS). Off, a :protocol field is malformed and
  // resets its stream (PROTOCOL_ERROR); HTTP/1.x is the same either way.
  // ReadTimeout and WriteTimeout hold for a tunnel as for any request: a
  // lasting one moves its own deadlines (ResponseWriter::SetReadDeadline).
  bool EnableConnectProtocol = false;

  // Every connection must begin with a PROXY protocol header (version 1 or
  // 2, as HAProxy defines it) within ReadHeaderTimeout (else ReadTimeout);
  // its source address becomes Request::RemoteAddr and what the access
  // log shows. A connection without a valid header is closed (logged,
  // limited in rate, as "http: PROXY header error from <addr>: <reason>").
  // The header comes before TLS. A LOCAL header (a balancer's health
  // check) keeps the connection's own address. Turn it on only for
  // listeners that nobody but the balancer can reach: anyone who can
  // connect can claim any address. Off (the default), a PROXY line is a
  // malformed request like any other and never taken as an address.
  bool ProxyProtocol = false;

  // The server's own messages (accept and TLS handshake errors, handler
  // exceptions); empty: the standard logger. Called from server threads,
  // concurrently.
  std::function<void(std::string_view)> ErrorLog;
  // Sees every response the server sends by itself; empty: none. Called
  // from server threads, concurrently.
  std::function<void(const ServerReply&)> OnServerReply;

  // Event loops; 0 or less: one per processor the process may run on (its
  // CPU affinity). A loop starts with the first connection it gets.
  int Threads = 0;

  // How long a loop that has just run out of work keeps looking for more
  // (polling its sockets, a processor kept busy) before its thread goes
  // to sleep. Under load the next requests mostly come within that time
  // and are taken without a sleep and a wake-up, which the kernel makes
  // dear: the client's send has to wake the loop's thread, often on
  // another processor. A loop polls only while its last sleep was
  // shorter than this (its events come that close together), so one
  // whose requests come further apart, or an idle one, sleeps at once;
  // the cost is at most this much processor time each time a busy loop
  // runs out of work. 0: no poll, a loop sleeps as soon as it has
  // nothing to do.
  std::chrono::microseconds PollBeforeSleep{50};

  // A handler that has run this long on its loop's thread is left to that
  // thread while another thread takes the loop over, so the loop's other
  // connections wait at most about this long for a handler blocked in
  // code of its own (a sleep, a database driver, a lock). A handler that
  // waits on the library (a body read with nothing buffered, a write the
  // client is not taking, a Chan) holds no thread at all: its stack parks,
  // and its loop resumes it when the wait is over (server.h).
  std::chrono::microseconds HandoffAfter{1000};

  // The stack each handler runs on, in bytes (at least 16 KiB). It costs
  // address space, and memory only as far as a handler touches it: a
  // parked handler holds the few pages its frames used. The default fits
  // a handler's frames, the library's (TLS included), a 64 KiB buffer on
  // the stack and recursion a few thousand frames deep. Past the end a
  // handler faults on a guard region (the process ends; it does not grow):
  // a handler that recurses over client input, or keeps large arrays on
  // the stack, needs a larger size here, or the heap for its data.
  size_t HandlerStackSize = 256 * 1024;

  // Handlers that may be blocked in code of their own (handed off) at
  // once; at least 1. Parked handlers do not count. At the
  // limit a loop starts no handler itself: new requests wait in a queue,
  // in the order they came, and each starts on a thread as a blocked
  // handler returns; none is refused. The loops go on meanwhile (reading,
  // writing, closing), so a client that leaves still ends the waits of the
  // handlers serving it. Handlers already running on a loop when the limit
  // is reached are still handed off, so the count may pass it by one per
  // loop. The default lets a service block on a database or an upstream
  // for hundreds of requests at once while the thread stacks stay a few
  // tens of MiB of touched memory.
  int MaxBlockedHandlers = 256;
};

}  // namespace velport::http
