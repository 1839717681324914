// ServerCodec: the server side of HTTP/1.x as bytes in, events out, with
// no I/O: no descriptor, no loop, no timer, no thread. The connection
// (http1_conn.h) owns those, reads, and hands the codec what it has
// buffered; the codec says what the bytes were and how many it took.
//
// Input: the caller keeps its own buffer and offers the unparsed bytes
// at each call; the codec takes a prefix (Step::used), which the caller
// drops, and the rest is offered again with what arrives next. A head is
// taken by whole lines; a body, framing included, as it comes. Bound: a
// caller never needs to hold more than InputLimit() unparsed bytes; a
// request head that doesn't end within maxHeaderBytes gets 431. Body
// bytes go straight into the reader's own buffer, or are counted and
// dropped: the codec keeps none.
//
// Requests are parsed one at a time, in order: after Head, the body
// (ReadBody or Drain) until BodyEnd, then End before the next Begin. A
// pipelined request's bytes stay the caller's until then, so responses
// go out in the order of their requests.
//
// Output: the response's bytes are built by the encoder functions
// (response_encoder.h) into the caller's strings; EncodeHead adds what
// this request's framing and persistence need. The codec keeps no
// output buffer of its own.
//
// Events are returned, one per call, as a small value: the connection
// pulls them when it is ready for them (a handler's Body::Read asks for
// body bytes from inside its own call), which a sink of callbacks would
// turn inside out; no call allocates.
//
// Threads: one thread at a time (the connection's owner).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "velport/http/header.h"
#include "velport/http/internal/h1/persistence.h"
#include "velport/http/internal/h1/request_parser.h"
#include "velport/http/internal/wire/completion.h"
#include "velport/http/request.h"

namespace velport::http::internal {

class ServerCodec {
 public:
  struct Limits {
    // A request head's most bytes (ServerOptions::MaxHeaderBytes); past
    // it, 431.
    size_t maxHeaderBytes = kHeaderLimit;
    // A body's most bytes read by its handler (ServerOptions::MaxBodyBytes,
    // -1: none); past it, 413.
    int64_t maxBodyBytes = -1;
  };

  enum class Event : uint8_t {
    NeedMore,  // all that could be taken was; more input is needed
    NoRequest, // only empty lines came (taken): no request has begun
    Head,      // the request head is in the Request given
    Body,      // `body` bytes of the body went into the reader's buffer
    BodyEnd,   // the body (and its trailers) ended
    GiveUp,    // Drain: the rest of the body is too long to drop, or not asked for yet (100-continue)
    Error,     // the request can't be read further; `status` says why (400, 413, 431, 505)
  };
  // Sixteen bytes: returned in registers.
  struct Step {
    size_t used = 0;    // input bytes taken
    uint32_t body = 0;  // Body: bytes delivered (or dropped, for Drain)
    uint16_t status = 0;  // Error
    Event event = Event::NeedMore;
  };

  explicit ServerCodec(const Limits& limits) noexcept;

  // The most unparsed bytes a caller holds: a whole head, and a read's
  // worth of what follows it.
  size_t InputLimit() const noexcept { return inputLimit_; }

  // A request's parse has begun (Begin was called, End not yet).
  bool Begun() const noexcept { return begun_; }
  void Begin() noexcept {
    parser_.Reset();
    begun_ = true;
    headBytes_ = 0;
    expectContinue_ = false;
    continueSent_ = false;
    bodyRead_ = 0;
    drained_ = 0;
  }
  // Takes head bytes of `in` into `req` (which may be another object at
  // each call, holding what the earlier calls put in). Head, NoRequest,
  // NeedMore or Error. `remote` is the peer's address, for the Request.
  Step ParseHead(std::string_view in, Request& req, std::string_view remote);
  // Some bytes of the head have been taken into the Request.
  bool HeadBegun() const noexcept { return begun_ && headBytes_ > 0; }
  // The request line has been parsed; its version (10, 11, or another
  // refused one).
  bool SawRequestLine() const noexcept { return begun_ && parser_.sawRequestLine; }
  int Version() const noexcept { return begun_ ? parser_.version : 11; }

  // After Head: the body.
  bool BodyDone() const noexcept { return begun_ && parser_.MessageDone(); }
  // The body's declared length passes maxBodyBytes: known before any of
  // it is read (so no 100 Continue goes out for it).
  bool BodyKnownTooLarge() const noexcept;
  // Takes body bytes of `in`, moving at most `n` of them into `dst` (at
  // most 4 GiB at a time).
  // Body (with `body` > 0), BodyEnd, NeedMore or Error (400: bad framing,
  // or more than maxHeaderBytes of it between body bytes, such as chunk
  // extensions or trailers; 413: past maxBodyBytes).
  Step ReadBody(std::string_view in, char* dst, size_t n);
  // Takes and drops body bytes of `in` (a handler left its body unread),
  // up to kMaxDrain bytes in all (framing included). BodyEnd, NeedMore, GiveUp or Error (400).
  Step Drain(std::string_view in);

  // "Expect: 100-continue" on a 1.1 request whose body has not come: the
  // client waits for kContinueHead before it sends the body.
  bool ContinueOwed() const noexcept { return expectContinue_ && !continueSent_; }
  // Notes that a 100 Continue goes out now; false if one went already.
  bool TakeContinue() noexcept { return !std::exchange(continueSent_, true); }

  // The response head for this request: its framing chosen, the
  // persistence facts about it noted in `facts` (which must hold the
  // request's), and the Connection field from DecidePersistence.
  void EncodeHead(std::string& out, const Completion& c, const Header& h, std::string_view date, bool isHead,
                  ExchangeFacts& facts) const;

  // The exchange is over: the next request's parse may begin.
  void End() noexcept { begun_ = false; }

 private:
  Limits limits_;
  size_t inputLimit_;
  RequestParser parser_;
  bool begun_ = false;
  int emptyLines_ = 0;    // ignored before the coming request line
  size_t headBytes_ = 0;  // of the head, taken so far
  bool expectContinue_ = false;
  bool continueSent_ = false;
  int64_t bodyRead_ = 0;
  size_t drained_ = 0;
};

}  // namespace velport::http::internal
