#include "velport/http/internal/h1/server_codec.h"

#include <algorithm>
#include <cstdint>

#include <boost/asio/buffer.hpp>

#include "velport/base/ascii.h"
#include "velport/http/internal/h1/response_encoder.h"
#include "velport/http/internal/loop/read_buffer.h"

namespace velport::http::internal {

namespace {

namespace http = boost::beast::http;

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
  RequestParser& p = *parser_;
  Step s;
  if (versionPending_) {
    // The parser has stopped at the version; the line's end decides.
    const int status = StatusForBadVersion(in);
    return status == 0 ? s : Failed(s, status);
  }
  if (!p.got_some()) {
    // Empty lines before the request line are ignored, a few of them.
    s.used = LeadingEmptyLines(in, emptyLines_);
    in.remove_prefix(s.used);
    if (emptyLines_ > kMaxLeadingEmptyLines) return Failed(s, 400);
    if (in.empty()) {
      // No request has begun: nothing of this one is kept.
      parser_.reset();
      return With(s, Event::NoRequest);
    }
    if (in == "\r") return s;  // perhaps one more
  }
  p.req = &req;
  boost::beast::error_code ec;
  const size_t n = p.put(boost::asio::buffer(in.data(), in.size()), ec);
  // The parser takes the head line by line as lines arrive: each part is
  // looked at for folded lines.
  if (!ec || ec == http::error::need_more) folded_ = folded_ || HasFoldedLine(in.substr(0, n));
  s.used += n;
  if (ec == http::error::need_more || (!ec && !p.is_header_done())) return s;
  if (ec) {
    const int status = StatusForParseError(ec, p, in.substr(n));
    if (status != 0) return Failed(s, status);
    versionPending_ = true;
    return s;
  }
  if (folded_ || !FinishRequestHeader(p, req, remote)) return Failed(s, 400);
  emptyLines_ = 0;
  expectContinue_ = req.ProtoAtLeast(1, 1) && p.expectContinue && !p.is_done();
  return With(s, Event::Head);
}

bool ServerCodec::BodyKnownTooLarge() const noexcept {
  if (limits_.maxBodyBytes < 0 || !parser_) return false;
  const auto left = parser_->content_length_remaining();
  return left && bodyRead_ + static_cast<int64_t>(*left) > limits_.maxBodyBytes;
}

ServerCodec::Step ServerCodec::ReadBody(std::string_view in, char* dst, size_t n) {
  RequestParser& p = *parser_;
  Step s;
  if (p.is_done()) return With(s, Event::BodyEnd);
  if (BodyKnownTooLarge()) return Failed(s, 413);
  // Eager parsing would spin on a full sink.
  p.eager(false);
  p.discard = false;
  p.sink = dst;
  p.sinkRoom = std::min<size_t>(n, UINT32_MAX);
  p.sunk = 0;
  while (!in.empty()) {
    boost::beast::error_code ec;
    const size_t used = p.put(boost::asio::buffer(in.data(), in.size()), ec);
    in.remove_prefix(used);
    s.used += used;
    if (ec && ec != http::error::need_more) return Failed(s, 400);
    if (p.sunk > 0) {
      bodyRead_ += static_cast<int64_t>(p.sunk);
      if (limits_.maxBodyBytes >= 0 && bodyRead_ > limits_.maxBodyBytes) return Failed(s, 413);
      s.body = static_cast<uint32_t>(p.sunk);
      return With(s, Event::Body);
    }
    if (p.is_done()) return With(s, Event::BodyEnd);
    if (used == 0) break;  // framing split across reads
  }
  return s;
}

ServerCodec::Step ServerCodec::Drain(std::string_view in) {
  RequestParser& p = *parser_;
  Step s;
  if (p.is_done()) return With(s, Event::BodyEnd);
  // The client waits for our go-ahead before it sends the body.
  if (ContinueOwed()) return With(s, Event::GiveUp);
  if (auto left = p.content_length_remaining(); left && *left > kMaxDrain) return With(s, Event::GiveUp);
  p.discard = true;
  p.eager(true);
  while (!in.empty()) {
    p.sunk = 0;
    boost::beast::error_code ec;
    const size_t used = p.put(boost::asio::buffer(in.data(), in.size()), ec);
    in.remove_prefix(used);
    s.used += used;
    s.body = static_cast<uint32_t>(std::min<size_t>(s.body + p.sunk, UINT32_MAX));
    drained_ += p.sunk;
    if (ec && ec != http::error::need_more) return Failed(s, 400);
    if (p.is_done()) return With(s, Event::BodyEnd);
    if (drained_ > kMaxDrain) return With(s, Event::GiveUp);
    if (used == 0) break;  // framing split across reads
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
