#include "velport/http/internal/h1/request_parser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "velport/base/ascii.h"
#include "velport/http/internal/wire/target.h"

namespace velport::http::internal {

const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrBadBody = Error::New("http: invalid request body");

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method, string_view target, int ver,
                                    error_code& ec) {
  ResetRequest(*req);
  sawRequestLine = true;
  req->Method.assign(method.data(), method.size());
  req->RequestURI.assign(target.data(), target.size());
  version = ver;
  if (ver != 10 && ver != 11) {
    badVersion = true;
    ec = boost::beast::http::error::bad_version;
  }
}

void RequestParser::on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code&) {
  // Trailer fields of a chunked body arrive while the handler runs; adding
  // them would move the header fields the handler may be looking at.
  if (is_header_done()) return;
  const std::string_view v(value.data(), value.size());
  req->Headers.Add(std::string_view(name.data(), name.size()), v);
  switch (f) {
    case boost::beast::http::field::transfer_encoding:
      sawTransferEncoding = true;
      break;
    case boost::beast::http::field::host:
      if (hosts++ == 0) req->Host.assign(v);
      break;
    case boost::beast::http::field::connection:
    case boost::beast::http::field::proxy_connection:
      ScanConnectionTokens(v, connection);
      break;
    case boost::beast::http::field::expect:
      if (!sawExpect) expectContinue = EqualFold(v, "100-continue");
      sawExpect = true;
      break;
    default:
      break;
  }
}

int StatusForParseError(const boost::beast::error_code& ec, const RequestParser& p, std::string_view raw) noexcept {
  if (ec == boost::beast::http::error::header_limit) return 431;
  if (p.badVersion) return 505;
  if (ec != boost::beast::http::error::bad_version) return 400;
  return StatusForBadVersion(raw);
}

int StatusForBadVersion(std::string_view raw) noexcept {
  // The parser refuses versions other than 1.x outright; a well-formed
  // "HTTP/d.d" as the line's third and last word is then a version we
  // don't speak rather than garbage.
  const size_t eol = raw.find("\r\n");
  std::string_view line = raw.substr(0, eol);
  const bool ended = eol != std::string_view::npos;
  // The parser looks at the version as soon as it is there: whether the
  // line ends right after it may be still to come.
  if (!ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return 400;
  const std::string_view v = line.substr(sp2 + 1);
  static constexpr std::string_view kShape = "HTTP/d.d";
  if (v.size() > kShape.size()) return 400;
  for (size_t i = 0; i < v.size(); ++i) {
    const bool fits = kShape[i] == 'd' ? v[i] >= '0' && v[i] <= '9' : v[i] == kShape[i];
    if (!fits) return 400;
  }
  if (v.size() < kShape.size()) return ended ? 400 : 0;
  return ended ? 505 : 0;
}

std::string_view RawRequestLine(std::string_view raw) noexcept {
  raw = raw.substr(0, kMaxRawRequestLine);
  return raw.substr(0, std::min(raw.find('\r'), raw.find('\n')));
}

void ResetRequest(Request& r) {
  r.Method.clear();
  r.RequestURI.clear();
  r.Path.clear();
  r.RawQuery.clear();
  r.Protocol.clear();
  r.Proto.clear();
  r.ProtoMajor = 1;
  r.ProtoMinor = 1;
  r.Headers.Clear();
  r.Host.clear();
  r.RemoteAddr.clear();
  r.TLS.reset();
  r.ContentLength = 0;
  r.Close = false;
  r.body = nullptr;
  r.ClearDerived();
}

bool FinishRequestHeader(RequestParser& p, Request& r, std::string_view remote) {
  // A transfer coding other than a final "chunked" leaves the body's end
  // unknown: its bytes would be read as the next request.
  if (p.sawTransferEncoding && !p.chunked()) return false;
  r.ProtoMajor = p.version / 10;
  r.ProtoMinor = p.version % 10;
  r.Proto = r.ProtoMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  // The Host field's value is in r.Host already, from the parser.
  if (p.hosts > 1 || (r.ProtoMinor == 1 && p.hosts == 0)) return false;
  if (!ParseRequestTarget(r)) return false;
  r.RemoteAddr.assign(remote);
  if (p.chunked()) {
    r.ContentLength = -1;
  } else if (auto len = p.content_length()) {
    r.ContentLength = static_cast<int64_t>(*len);
  } else {
    r.ContentLength = 0;
  }
  r.Close = RequestCloses(r.ProtoMinor == 1, p.connection, p.chunked());
  return true;
}

size_t LeadingEmptyLines(std::string_view data, int& lines) noexcept {
  size_t i = 0;
  for (;;) {
    if (i < data.size() && data[i] == '\n') {
      i += 1;
    } else if (i + 1 < data.size() && data[i] == '\r' && data[i + 1] == '\n') {
      i += 2;
    } else {
      return i;
    }
    ++lines;
  }
}

bool HasFoldedLine(std::string_view block) noexcept {
  // Sixteen bytes at a time, each set beside the one after it: a search
  // for each line's end costs more than this on headers of many short
  // lines, which is what browsers send.
  using Bytes = unsigned char __attribute__((vector_size(16)));
  const char* p = block.data();
  const size_t n = block.size();
  size_t i = 0;
  for (; i + 17 <= n; i += 16) {
    Bytes at, next;
    std::memcpy(&at, p + i, sizeof at);
    std::memcpy(&next, p + i + 1, sizeof next);
    const auto hit = (at == '\n') & ((next == ' ') | (next == '\t'));
    uint64_t words[2];
    std::memcpy(words, &hit, sizeof words);
    if ((words[0] | words[1]) != 0) return true;
  }
  for (; i + 1 < n; ++i)
    if (p[i] == '\n' && (p[i + 1] == ' ' || p[i + 1] == '\t')) return true;
  return false;
}

HandlerPtr OptionsStarHandler() {
  static const HandlerPtr h = MakeHandler([](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Length", "0");
    w.WriteHeader(200);
  });
  return h;
}

}  // namespace velport::http::internal
