#include "velport/http/internal/h1/request_parser.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

#include "velport/base/ascii.h"
#include "velport/http/internal/h1/header_block.h"
#include "velport/http/internal/wire/target.h"

namespace velport::http::internal {

const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrBadBody = Error::New("http: invalid request body");

namespace {

RequestParser& Self(llhttp_t* h) noexcept { return *static_cast<RequestParser*>(h->data); }

// RFC 9110's tchar: what a method is made of.
constexpr auto kTchar = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// The methods that llhttp reads as themselves and nothing more: the common
// ones, given to it as they came. (PRI it would take for the HTTP/2
// preface; a CONNECT's target has a form of its own, and its stand-in
// is itself.)
bool KnownToLlhttp(std::string_view m) noexcept {
  switch (m.size()) {
    case 3:
      return m == "GET" || m == "PUT";
    case 4:
      return m == "POST" || m == "HEAD";
    case 5:
      return m == "PATCH";
    case 6:
      return m == "DELETE";
    case 7:
      return m == "OPTIONS" || m == "CONNECT";
    default:
      return false;
  }
}

// Whether a field may be one that the server acts on (Host, Expect,
// Connection, Proxy-Connection, Transfer-Encoding), by its name's size and
// first letter: most of a browser's fields are told apart without a
// comparison.
constexpr std::array<char, 18> kNotedFirst = {0, 0, 0, 0, 'h', 0, 'e', 0, 0, 0, 'c', 0, 0, 0, 0, 0, 'p', 't'};
bool MayNote(std::string_view name) noexcept {
  return name.size() < kNotedFirst.size() && name.size() >= 4 && kNotedFirst[name.size()] == (name[0] | 0x20);
}

#if VELPORT_LLHTTP_SSE42
// The same parser built with SSE4.2 (velport/CMakeLists.txt): its states
// and fields are the same, so either may run a parser that the other set
// up, and the choice is made once.
extern "C" int llhttp__internal_execute_sse42(llhttp_t* s, const char* p, const char* endp);
const bool kSse42 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") != 0;
}();
#endif

llhttp_errno_t Run(llhttp_t* h, std::string_view in) noexcept {
#if VELPORT_LLHTTP_SSE42
  if (kSse42) return static_cast<llhttp_errno_t>(llhttp__internal_execute_sse42(h, in.data(), in.data() + in.size()));
#endif
  return llhttp_execute(h, in.data(), in.size());
}

}  // namespace

const llhttp_settings_t RequestParser::kSettings = [] {
  llhttp_settings_t s;
  llhttp_settings_init(&s);
  s.on_message_begin = &RequestParser::OnMessageBegin;
  s.on_url = &RequestParser::OnUrl;
  s.on_url_complete = &RequestParser::OnUrlComplete;
  s.on_version = &RequestParser::OnVersion;
  s.on_version_complete = &RequestParser::OnVersionComplete;
  s.on_header_field = &RequestParser::OnHeaderField;
  s.on_header_value = &RequestParser::OnHeaderValue;
  s.on_headers_complete = &RequestParser::OnHeadersComplete;
  s.on_body = &RequestParser::OnBody;
  s.on_message_complete = &RequestParser::OnMessageComplete;
  return s;
}();

RequestParser::RequestParser() noexcept { Reset(); }

void RequestParser::Reset() noexcept {
  llhttp_init(&http_, HTTP_REQUEST, &kSettings);
  http_.data = this;
  static_cast<RequestParseState&>(*this) = RequestParseState{};
  name_ = {};
  namePending_ = false;
  runFrom_ = nullptr;
  targetDone_ = false;
  method_ = {};
  targetAt_ = nullptr;
  targetEnd_ = nullptr;
  headerDone_ = false;
  messageDone_ = false;
  framing_ = 0;
}

llhttp_errno_t RequestParser::Execute(std::string_view in, size_t& used) noexcept {
  used = 0;
  const llhttp_errno_t last = llhttp_get_errno(&http_);
  if (last == HPE_PAUSED) {
    llhttp_resume(&http_);
  } else if (last != HPE_OK) {
    return last;  // an error stays: nothing more is read
  }
  if (in.empty()) return HPE_OK;
  partStart_ = in.data();
  partEnd_ = in.data() + in.size();
  const llhttp_errno_t err = Run(&http_, in);
  EndRun();
  used = err == HPE_OK ? in.size() : static_cast<size_t>(llhttp_get_error_pos(&http_) - in.data());
  return err;
}

llhttp_errno_t RequestParser::FeedHead(std::string_view in, size_t room, size_t& used) {
  used = 0;
  const size_t window = std::min(in.size(), room);
  const void* lf = window == 0 ? nullptr : ::memrchr(in.data(), '\n', window);
  if (lf == nullptr) return HPE_OK;
  const size_t n = static_cast<size_t>(static_cast<const char*>(lf) - in.data()) + 1;
  size_t skip = 0;
  if (targetAt_ == nullptr) {
    // The request line, whole. llhttp would take a bare LF for its end;
    // what reads the line in front of the server may not.
    const size_t eol = in.find('\n');
    if (eol == 0 || in[eol - 1] != '\r') return HPE_USER;
    // The method: a token, then one space.
    while (skip < eol && kTchar[static_cast<unsigned char>(in[skip])]) ++skip;
    if (skip == 0 || in[skip] != ' ') return HPE_USER;
    const std::string_view method = in.substr(0, skip);
    method_ = method;
    targetAt_ = in.data() + skip + 1;
    if (KnownToLlhttp(method)) {
      skip = 0;  // the line goes in as it is
    } else {
      BeginLine(method);
    }
  }
  // A name whose value waits since an earlier part: a line going by
  // without it is a fold.
  const bool waiting = namePending_ && name_.data() == nameCopy_.data();
  const llhttp_errno_t err = Execute(in.substr(skip, n - skip), used);
  if (waiting && namePending_ && name_.data() == nameCopy_.data() && used > 0) folded = true;
  used += skip;
  // A field whose value is empty ends only with the next line's first
  // byte, which may come in the next part: its name is kept till then.
  if (namePending_ && name_.data() != nameCopy_.data()) {
    // Its line must be the part's last: a line of blanks after it is a
    // fold (the part ends with a line break, so one more is one line).
    const char* from = name_.data() + name_.size();
    const char* end = in.data() + n;
    const auto* next = static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
    if (next != nullptr && next + 1 != end) folded = true;
    nameCopy_.assign(name_);
    name_ = nameCopy_;
  }
  return err;
}

llhttp_errno_t RequestParser::Feed(std::string_view in, size_t maxFraming, size_t& used) {
  maxFraming_ = maxFraming;
  framingFrom_ = in.data();
  llhttp_errno_t err = Execute(in, used);
  // The run at the part's end, so that it is bounded however the bytes
  // come (OnBody bounds it where body bytes follow).
  if (err == HPE_OK || err == HPE_PAUSED) {
    framing_ += static_cast<size_t>(in.data() + used - framingFrom_);
    if (framing_ > maxFraming_) err = HPE_USER;
  }
  return err;
}

int RequestParser::OnMessageBegin(llhttp_t* h) noexcept {
  ResetRequest(*Self(h).req);
  return 0;
}

void RequestParser::BeginLine(std::string_view method) noexcept {
  static constexpr std::string_view kGet = "GET", kConnect = "CONNECT";
  size_t used = 0;
  // Ends where the space is awaited; calls OnMessageBegin on the way.
  (void)Execute(method == kConnect ? kConnect : kGet, used);
}

int RequestParser::OnUrl(llhttp_t* h, const char* at, size_t n) noexcept {
  RequestParser& p = Self(h);
  if (p.targetEnd_ == nullptr) {
    if (at != p.targetAt_) return HPE_USER;  // more than one space before it
    p.req->Method.assign(p.method_);  // still in the caller's bytes
  }
  p.req->RequestURI.append(at, n);
  p.targetEnd_ = at + n;
  return 0;
}

int RequestParser::OnVersion(llhttp_t* h, const char* at, size_t) noexcept {
  // One space, then "HTTP/" (llhttp also takes RTSP/ and ICE/), then the
  // digits that are this span.
  const RequestParser& p = Self(h);
  if (at - p.targetEnd_ != 6 || std::memcmp(at - 5, "HTTP/", 5) != 0) return HPE_USER;
  return 0;
}

int RequestParser::OnUrlComplete(llhttp_t* h) noexcept {
  Self(h).targetDone_ = true;
  return 0;
}

int RequestParser::OnVersionComplete(llhttp_t* h) noexcept {
  RequestParser& p = Self(h);
  // llhttp knows 0.9 and 2.0 as well; this server speaks 1.x only.
  const int v = p.ParsedVersion();
  if (v != 10 && v != 11) {
    p.badVersion = true;
    return HPE_USER;
  }
  p.version = v;
  p.sawRequestLine = true;
  return 0;
}

int RequestParser::OnHeaderField(llhttp_t* h, const char* at, size_t n) noexcept {
  RequestParser& p = Self(h);
  // Trailer fields of a chunked body arrive while the handler runs; adding
  // them would move the header fields the handler may be looking at.
  if (p.headerDone_) return 0;
  if (!p.namePending_) {
    p.name_ = std::string_view(at, n);
    p.namePending_ = true;
    return 0;
  }
  p.MoreName(at, n);
  return 0;
}

void RequestParser::MoreName(const char* at, size_t n) noexcept {
  // The rest of a name (lines come whole, so not seen in practice).
  if (name_.data() != nameCopy_.data()) nameCopy_.assign(name_);
  nameCopy_.append(at, n);
  name_ = nameCopy_;
}

int RequestParser::OnHeaderValue(llhttp_t* h, const char* at, size_t n) noexcept {
  RequestParser& p = Self(h);
  // Most fields: a name in the caller's bytes, ": " and a value that is
  // not empty, a run open for them, and a name the server doesn't act
  // on. They take this short way.
  const std::string_view name = p.name_;
  if (n > 0 && p.namePending_ && !p.headerDone_ && name.data() != p.nameCopy_.data() && p.runFrom_ != nullptr &&
      p.runAt_ != HeaderBlock::kNoRun && at - (name.data() + name.size()) == 2 && at[-1] != '\n' &&
      !MayNote(name)) {
    while (n > 0 && (at[n - 1] == ' ' || at[n - 1] == '\t')) --n;
    p.namePending_ = false;
    HeaderBlock::AddToRun(p.req->Headers, p.runAt_, p.runFrom_, name, std::string_view(at, n));
    p.runEnd_ = at + n;
    return 0;
  }
  return p.TakeValue(at, n);
}

int RequestParser::TakeValue(const char* at, size_t n) noexcept {
  RequestParser& p = *this;
  if (p.headerDone_) return 0;
  // llhttp unfolds obs-fold; something in front of the server may not,
  // and then the two read different fields: every fold is refused. A
  // value that goes on, on a line of its own, is a fold.
  if (!p.namePending_) {
    p.folded = true;
    return 0;
  }
  // So is a value not on its name's line. Lines come whole: between the
  // name and the value (or, for an empty one, the next line's start)
  // there are only blanks, and one line break for an empty value.
  const size_t breaks = n == 0 ? 1 : 0;
  if (p.name_.data() == p.nameCopy_.data()) {
    // The name's line ended the last part: this part begins the next.
    if (n > 0 || at != p.partStart_) p.folded = true;
  } else {
    // Most often ": " before a value: the colon, and a blank that is no
    // line break.
    const char* c = p.name_.data() + p.name_.size();
    if (at - c != 2 || c[1] == '\n' || n == 0) {
      size_t lines = 0;
      for (; c < at; ++c) lines += *c == '\n';
      if (lines > breaks) p.folded = true;
    }
  }
  // The value is all here. Its leading blanks llhttp has skipped; the
  // trailing ones are no part of it either. An empty one comes as n == 0.
  while (n > 0 && (at[n - 1] == ' ' || at[n - 1] == '\t')) --n;
  p.namePending_ = false;
  const std::string_view name = p.name_, value(at, n);
  Header& fields = p.req->Headers;
  if (name.data() != p.nameCopy_.data()) {
    // The name is in the caller's bytes, on the value's line: the field
    // goes into this part's run.
    if (p.runFrom_ == nullptr) {
      p.runFrom_ = name.data();
      p.runAt_ = HeaderBlock::BeginRun(fields, static_cast<size_t>(p.partEnd_ - name.data()));
    }
    if (p.runAt_ != HeaderBlock::kNoRun) {
      HeaderBlock::AddToRun(fields, p.runAt_, p.runFrom_, name, value);
      p.runEnd_ = value.data() + value.size();
    } else {
      HeaderBlock::Add(fields, name, value);
    }
  } else {
    p.EndRun();  // (none is open: such a name is a part's first)
    HeaderBlock::Add(fields, name, value);
  }
  if (MayNote(name)) p.NoteField(name, value);
  return 0;
}

int RequestParser::OnHeadersComplete(llhttp_t* h) noexcept {
  RequestParser& p = Self(h);
  p.headerDone_ = true;
  // An Upgrade or CONNECT request's body is framed like any other's: what
  // follows it is the next request's, until a handler takes the
  // connection over.
  h->upgrade = 0;
  // A body: the parser waits at its start for the reader. None: it runs
  // on to the message's end.
  const bool body =
      (h->flags & (F_CHUNKED | F_TRANSFER_ENCODING)) != 0 || h->content_length > 0 || p.sawTransferEncoding;
  return body ? HPE_PAUSED : 0;
}

int RequestParser::OnBody(llhttp_t* h, const char* at, size_t n) noexcept {
  RequestParser& p = Self(h);
  p.framing_ += static_cast<size_t>(at - p.framingFrom_);
  if (p.framing_ > p.maxFraming_) return HPE_USER;
  p.framing_ = 0;
  p.framingFrom_ = at + n;
  if (!p.discard) {
    // Never more than the room: the caller offers at most that much.
    std::memcpy(p.sink, at, n);
    p.sink += n;
    p.sinkRoom -= n;
  }
  p.sunk += n;
  return 0;
}

int RequestParser::OnMessageComplete(llhttp_t* h) noexcept {
  Self(h).messageDone_ = true;
  // What follows is the next request's: it waits for this one's answer.
  return HPE_PAUSED;
}

void RequestParser::EndRun() noexcept {
  if (runFrom_ == nullptr) return;
  if (runAt_ != HeaderBlock::kNoRun)
    HeaderBlock::EndRun(req->Headers, runAt_, runFrom_, static_cast<size_t>(runEnd_ - runFrom_));
  runFrom_ = nullptr;
}

void RequestParser::NoteField(std::string_view name, std::string_view v) {
  switch (name.size()) {
    case 4:
      if (EqualFold(name, "Host") && hosts++ == 0) req->Host.assign(v);
      break;
    case 6:
      if (EqualFold(name, "Expect")) {
        if (!sawExpect) expectContinue = EqualFold(v, "100-continue");
        sawExpect = true;
      }
      break;
    case 10:
      if (EqualFold(name, "Connection")) ScanConnectionTokens(v, connection);
      break;
    case 16:
      if (EqualFold(name, "Proxy-Connection")) ScanConnectionTokens(v, connection);
      break;
    case 17:
      if (EqualFold(name, "Transfer-Encoding")) sawTransferEncoding = true;
      break;
    default:
      break;
  }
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
  if (p.sawTransferEncoding && !p.Chunked()) return false;
  r.ProtoMajor = p.version / 10;
  r.ProtoMinor = p.version % 10;
  r.Proto = r.ProtoMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  // The Host field's value is in r.Host already, from the parser.
  if (p.hosts > 1 || (r.ProtoMinor == 1 && p.hosts == 0)) return false;
  if (!ParseRequestTarget(r)) return false;
  r.RemoteAddr.assign(remote);
  if (p.Chunked()) {
    r.ContentLength = -1;
  } else if (p.HasContentLength()) {
    // Past what a Request can hold: no real client sends that much.
    if (p.ContentLengthLeft() > static_cast<uint64_t>(INT64_MAX)) return false;
    r.ContentLength = static_cast<int64_t>(p.ContentLengthLeft());
  } else {
    r.ContentLength = 0;
  }
  r.Close = RequestCloses(r.ProtoMinor == 1, p.connection, p.Chunked());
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

HandlerPtr OptionsStarHandler() {
  static const HandlerPtr h = MakeHandler([](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Length", "0");
    w.WriteHeader(200);
  });
  return h;
}

}  // namespace velport::http::internal
