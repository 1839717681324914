// Whether an HTTP/1.x server connection stays open: one pure function of
// what is known about the connection and its exchange, and the Connection
// field the response carries for it. Any thread; no state.
//
// The connection fills ExchangeFacts as it learns them and asks again
// whenever it must act on the answer: when the response head is written
// (only `header` is used then: the facts known by that time), when the
// exchange is over (`after`), and between requests (`idle`). Every fact
// only ever adds a reason to close, so asking later never undoes an
// answer already sent in a head.
#pragma once

#include <string_view>

namespace velport::http::internal {

// The tokens of Connection fields that decide persistence.
struct ConnectionTokens {
  bool close = false;
  bool keepAlive = false;
};

// Adds the tokens of one Connection field's value (a comma-separated list,
// optional white space around each element, case-insensitive) to `t`.
void ScanConnectionTokens(std::string_view value, ConnectionTokens& t) noexcept;

// Whether a request asks for the close after its response (Request::Close):
// HTTP/1.1 unless "close" is among its tokens, HTTP/1.0 only with
// "keep-alive"; a 1.0 request with a transfer coding is read to its end,
// but the connection is not trusted with another after it.
inline bool RequestCloses(bool http11, const ConnectionTokens& tokens, bool chunked) noexcept;

// How a response's body ends on the wire.
enum class Framing {
  None,        // no body: HEAD, 1xx, 204, 304
  Length,      // a Content-Length
  Chunked,     // chunked transfer coding (HTTP/1.1)
  UntilClose,  // the connection's close (HTTP/1.0 with no length)
};

// The Connection value the server adds to a response head.
enum class ConnectionHeader { None, Close, KeepAlive };

struct ExchangeFacts {
  // Between requests: nothing is being served (the response facts are
  // unused). `requestWaiting`: bytes of the next request have arrived,
  // in the buffer or still in the socket.
  bool idle = false;
  bool requestWaiting = false;

  // The request.
  bool http11 = true;
  bool requestClose = false;  // Request::Close, from its tokens or its handler
  bool refused = false;       // answered by the server before any handler (a parse error, a slow header)
  bool bodyEnded = false;     // the request's body has been read to its end
  bool bodyGivenUp = false;   // the rest of the body won't be read (too long or slow to drain, or unasked for)
  bool readBroken = false;    // the request stream can't be parsed or read further
  bool unreadInput = false;   // bytes past what was parsed are buffered

  // The response.
  bool serverReply = false;  // the server answered in the handler's place (500, 408, 413)
  bool responseConnection = false;  // the handler set a Connection field...
  ConnectionTokens responseTokens;  // ...with these tokens
  Framing framing = Framing::Length;
  bool shortBody = false;    // less body left than its head declared (known only once the head is out)
  bool writeBroken = false;  // a write failed or timed out

  bool shuttingDown = false;  // the server stops
};

struct Persistence {
  enum class After {
    KeepAlive,  // the next request may follow
    Close,      // nothing unread: a plain close sends the FIN after the response
    Linger,     // shut the sending side, drop what still comes for a moment, then close
  };
  After after = After::KeepAlive;
  // The value the server adds to the response head.
  ConnectionHeader header = ConnectionHeader::None;
};

// Inline: it is asked a few times for every request.
inline Persistence DecidePersistence(const ExchangeFacts& f) noexcept;

inline bool RequestCloses(bool http11, const ConnectionTokens& tokens, bool chunked) noexcept {
  if (http11) return tokens.close;
  return !tokens.keepAlive || chunked;
}

inline Persistence DecidePersistence(const ExchangeFacts& f) noexcept {
  using After = Persistence::After;
  Persistence p;
  if (f.idle) {
    // A request the kernel accepted on our behalf is served (its response
    // closes); an idle connection closes when the server stops.
    p.after = f.shuttingDown && !f.requestWaiting ? After::Close : After::KeepAlive;
    return p;
  }
  if (f.refused) {
    // The fixed reply says close; what follows the refused bytes is unread.
    p.after = After::Linger;
    p.header = ConnectionHeader::Close;
    return p;
  }
  // Reasons that the response itself can announce.
  const bool closeAfter = f.requestClose || f.bodyGivenUp || f.serverReply || f.responseTokens.close ||
                          f.shuttingDown || f.framing == Framing::UntilClose || f.shortBody;
  if (closeAfter) {
    // HTTP/1.0 closes by default; a handler's own "close" says it already.
    if (f.http11 && !f.responseTokens.close) p.header = ConnectionHeader::Close;
  } else if (!f.http11 && !f.responseConnection) {
    p.header = ConnectionHeader::KeepAlive;
  }
  if (!closeAfter && !f.writeBroken && !f.readBroken && f.bodyEnded) return p;
  // Nothing unread: a plain close cannot reset the connection before the
  // client has read the response.
  p.after = !f.unreadInput && f.bodyEnded && !f.readBroken ? After::Close : After::Linger;
  return p;
}



}  // namespace velport::http::internal
