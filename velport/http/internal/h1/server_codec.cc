#include "velport/http/internal/h1/server_codec.h"

#include <algorithm>
#include <cstdint>

#include "velport/base/ascii.h"
#include "velport/http/internal/h1/response_encoder.h"
#include "velport/http/internal/loop/read_buffer.h"

namespace velport::http::internal {

namespace {

// The handler's Connection field: whether there is one, and the first's value.
std::pair<bool, std::string_view> ConnectionField(const Header& h) noexcept {
  for (const auto& [name, value] : h.Fields())
    if (name.size() == 10 && EqualFold(name, "Connection")) return {true, value};
  return {false, {}};
}

ServerCodec::Step Failed(ServerCodec::Step s, int status) noexcept {
  s.event = ServerCodec::Event::Error;
  s.status = static_cast<uint16_t>(status);
  return s;
}

ServerCodec::Step With(ServerCodec::Step s, ServerCodec::Event e) noexcept {
  s.event = e;
  return s;
}

}  // namespace

ServerCodec::ServerCodec(const Limits& limits) noexcept
    : limits_(limits), inputLimit_(limits.maxHeaderBytes + kReadBufferSize) {}

ServerCodec::Step ServerCodec::ParseHead(std::string_view in, Request& req, std::string_view remote) {
  RequestParser& p = parser_;
  Step s;
  const size_t limit = limits_.maxHeaderBytes;
  if (headBytes_ == 0) {
    // Empty lines before the request line are ignored, a few of them.
    s.used = LeadingEmptyLines(in, emptyLines_);
    in.remove_prefix(s.used);
    if (emptyLines_ > kMaxLeadingEmptyLines) return Failed(s, 400);
    if (in.empty()) {
      // No request has begun: nothing of this one is kept.
      begun_ = false;
      return With(s, Event::NoRequest);
    }
    if (in == "\r") return s;  // perhaps one more
  }
  p.req = &req;
  const bool first = headBytes_ == 0;
  const size_t before = s.used;  // what a refusal of the request line takes
  size_t used = 0;
  const llhttp_errno_t err = p.FeedHead(in, limit - headBytes_, used);
  const std::string_view taken = in.substr(0, used);
  headBytes_ += used;
  s.used += used;
  if (p.folded) return Failed(s, 400);
  if (err == HPE_OK) {
    // The head goes on: past the limit before its end, 431.
    if (in.size() - used > limit - headBytes_) return Failed(s, 431);
    return s;
  }
  if (err != HPE_PAUSED) {
    // Refused on the request line at or after the target: perhaps a
    // version this server does not speak (505) rather than garbage.
    int status = 400;
    if (first && (p.badVersion || (p.TargetDone() && !p.sawRequestLine))) {
      status = StatusForBadVersion(in.substr(0, in.find('\n') + 1));
      if (status == 0) status = 400;
    }
    // The request line's bytes stay, to be shown as they came.
    if (first) s.used = before;
    return Failed(s, status);
  }
  // The head has ended: with an empty line, not a bare LF (the part
  // before this one ended with a line break too).
  if (used < 2 || taken[used - 2] != '\r') return Failed(s, 400);
  if (!FinishRequestHeader(p, req, remote)) return Failed(s, 400);
  emptyLines_ = 0;
  expectContinue_ = req.ProtoAtLeast(1, 1) && p.expectContinue && !p.MessageDone();
  return With(s, Event::Head);
}

bool ServerCodec::BodyKnownTooLarge() const noexcept {
  if (limits_.maxBodyBytes < 0 || !begun_) return false;
  const RequestParser& p = parser_;
  if (p.MessageDone() || p.Chunked() || !p.HasContentLength()) return false;
  return bodyRead_ + static_cast<int64_t>(p.ContentLengthLeft()) > limits_.maxBodyBytes;
}

ServerCodec::Step ServerCodec::ReadBody(std::string_view in, char* dst, size_t n) {
  RequestParser& p = parser_;
  Step s;
  if (p.MessageDone()) return With(s, Event::BodyEnd);
  if (BodyKnownTooLarge()) return Failed(s, 413);
  p.discard = false;
  p.sink = dst;
  p.sinkRoom = std::min<size_t>(n, UINT32_MAX);
  p.sunk = 0;
  while (!in.empty() && p.sinkRoom > 0) {
    // No more input than room: whatever of it is body then fits.
    size_t used = 0;
    const llhttp_errno_t err = p.Feed(in.substr(0, std::min(in.size(), p.sinkRoom)), limits_.maxHeaderBytes, used);
    in.remove_prefix(used);
    s.used += used;
    if (err != HPE_OK && err != HPE_PAUSED) return Failed(s, 400);
    if (p.sunk > 0) {
      bodyRead_ += static_cast<int64_t>(p.sunk);
      if (limits_.maxBodyBytes >= 0 && bodyRead_ > limits_.maxBodyBytes) return Failed(s, 413);
      s.body = static_cast<uint32_t>(p.sunk);
      return With(s, Event::Body);
    }
    if (p.MessageDone()) return With(s, Event::BodyEnd);
    if (used == 0) break;
  }
  return s;
}

ServerCodec::Step ServerCodec::Drain(std::string_view in) {
  RequestParser& p = parser_;
  Step s;
  if (p.MessageDone()) return With(s, Event::BodyEnd);
  // The client waits for our go-ahead before it sends the body.
  if (ContinueOwed()) return With(s, Event::GiveUp);
  if (!p.Chunked() && p.HasContentLength() && p.ContentLengthLeft() > kMaxDrain) return With(s, Event::GiveUp);
  p.discard = true;
  while (!in.empty()) {
    // Up to the bound: a client can't keep the connection busy with
    // framing (chunk extensions, trailers) either.
    const std::string_view part = in.substr(0, kMaxDrain + 1 - std::min(drained_, kMaxDrain));
    p.sunk = 0;
    size_t used = 0;
    const llhttp_errno_t err = p.Feed(part, limits_.maxHeaderBytes, used);
    in.remove_prefix(used);
    s.used += used;
    s.body = static_cast<uint32_t>(std::min<size_t>(s.body + p.sunk, UINT32_MAX));
    drained_ += used;
    if (err != HPE_OK && err != HPE_PAUSED) return Failed(s, 400);
    if (p.MessageDone()) return With(s, Event::BodyEnd);
    if (drained_ > kMaxDrain) return With(s, Event::GiveUp);
    if (used == 0) break;
  }
  return s;
}

void ServerCodec::EncodeHead(std::string& out, const Completion& c, const Header& h, std::string_view date,
                             bool isHead, ExchangeFacts& facts) const {
  const auto [hasConnection, connection] = ConnectionField(h);
  facts.responseConnection = hasConnection;
  if (hasConnection) ScanConnectionTokens(connection, facts.responseTokens);
  facts.framing = ChooseFraming(c, isHead, facts.http11);
  SerializeHead1(out, c, h, date, facts.framing == Framing::Chunked, DecidePersistence(facts).header);
}

}  // namespace velport::http::internal
