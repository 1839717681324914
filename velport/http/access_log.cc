#include "velport/http/access_log.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>

#include "velport/base/log.h"
#include "velport/http/status_recorder.h"
#include "velport/http/internal/wire/completion.h"

namespace velport::http {
namespace {

// "127.0.0.1:80" -> "127.0.0.1", "[::1]:80" -> "::1"; anything without a
// port (a Unix-domain "@") as it is.
std::string_view HostOf(std::string_view addr) noexcept {
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close != std::string_view::npos) return addr.substr(1, close - 1);
  }
  const size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(':') == colon) return addr.substr(0, colon);
  return addr;
}

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c >= 0x7f) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

void AppendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// "[24/Dec/2026:15:04:05 +0100]"
void AppendClfTime(std::string& out, std::chrono::system_clock::time_point t) {
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  out.push_back('[');
  AppendTwo(out, tm.tm_mday);
  out.push_back('/');
  out.append(kMonths + 3 * tm.tm_mon, 3);
  out.push_back('/');
  internal::AppendDecimal(out, static_cast<uint64_t>(tm.tm_year + 1900));
  out.push_back(':');
  AppendTwo(out, tm.tm_hour);
  out.push_back(':');
  AppendTwo(out, tm.tm_min);
  out.push_back(':');
  AppendTwo(out, tm.tm_sec);
  long off = tm.tm_gmtoff / 60;
  out.append(off < 0 ? " -" : " +");
  if (off < 0) off = -off;
  AppendTwo(out, static_cast<int>(off / 60));
  AppendTwo(out, static_cast<int>(off % 60));
  out.push_back(']');
}

// "2026-12-24T15:04:05.123456Z"
void AppendRfc3339Utc(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  // The date and time of the last second seen, per thread: most lines
  // share their second with the one before. Read and written within this
  // call, which never waits.
  struct SecondCache {
    int64_t secs = INT64_MIN;
    std::string text;  // "2026-12-24T15:04:05"
  };
  thread_local SecondCache cache;
  if (cache.secs != secs) {
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    cache.text.clear();
    internal::AppendDecimal(cache.text, static_cast<uint64_t>(tm.tm_year + 1900));
    cache.text.push_back('-');
    AppendTwo(cache.text, tm.tm_mon + 1);
    cache.text.push_back('-');
    AppendTwo(cache.text, tm.tm_mday);
    cache.text.push_back('T');
    AppendTwo(cache.text, tm.tm_hour);
    cache.text.push_back(':');
    AppendTwo(cache.text, tm.tm_min);
    cache.text.push_back(':');
    AppendTwo(cache.text, tm.tm_sec);
    cache.secs = secs;
  }
  out.append(cache.text);
  char f[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
  for (int i = 6; i >= 1; --i) {
    f[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out.append(f, sizeof f);
}

// The length of the valid UTF-8 sequence at the start of `s` (1 to 4), or
// 0 when it does not start one: no overlong forms, no surrogates, nothing
// past U+10FFFF (RFC 3629).
size_t Utf8Length(std::string_view s) noexcept {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && b(1) < 0xa0) return 0;   // overlong
    if (c == 0xed && b(1) >= 0xa0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xf4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// `s` as the inside of a JSON string (RFC 8259): quotes, backslashes and
// control characters escaped, DEL and the two line separators that some
// readers take for line ends too, and every byte outside valid UTF-8 as
// U+FFFD.
void AppendJsonEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The bytes that stand for themselves: printable ASCII but '"' and '\\'.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return t;
  }();
  const auto plain = [](unsigned char c) { return kPlain[c]; };
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain ASCII, most of most values, go in one append.
    size_t j = i;
    while (j < s.size() && plain(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out.append("\\\""); ++i; continue;
      case '\\': out.append("\\\\"); ++i; continue;
      case '\n': out.append("\\n"); ++i; continue;
      case '\r': out.append("\\r"); ++i; continue;
      case '\t': out.append("\\t"); ++i; continue;
      default: break;
    }
    if (c < 0x80) {  // the other controls and DEL
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    const size_t n = Utf8Length(s.substr(i));
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
    } else if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

void AppendJsonString(std::string& out, std::string_view key, std::string_view value) {
  out.push_back('"');
  out.append(key);
  out.append("\":\"");
  AppendJsonEscaped(out, value);
  out.push_back('"');
}

// Seconds with six decimals, from whole microseconds: no floating point,
// so the text is exact.
void AppendSeconds(std::string& out, std::chrono::nanoseconds d) {
  const int64_t us = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  internal::AppendDecimal(out, static_cast<uint64_t>(us / 1000000));
  char frac[7] = {'.'};
  int64_t f = us % 1000000;
  for (int i = 6; i >= 1; --i) {
    frac[i] = static_cast<char>('0' + f % 10);
    f /= 10;
  }
  out.append(frac, sizeof frac);
}

// A quoted, escaped field of the combined format; "-" when empty.
void AppendQuotedOrDash(std::string& out, std::string_view s) {
  out.push_back('"');
  if (s.empty())
    out.push_back('-');
  else
    AppendEscaped(out, s);
  out.push_back('"');
}

constexpr AccessLogField kAllFields[] = {
    AccessLogField::Time,  AccessLogField::Remote,   AccessLogField::Method,  AccessLogField::URI,
    AccessLogField::Proto, AccessLogField::Host,     AccessLogField::Status,  AccessLogField::Bytes,
    AccessLogField::Duration, AccessLogField::Referer, AccessLogField::UserAgent, AccessLogField::RequestID,
};

std::string FormatJson(const AccessLogEntry& e, const std::vector<AccessLogField>& fields) {
  std::string out;
  out.reserve(256 + e.RequestURI.size() + e.RequestLine.size() + e.UserAgent.size() + e.Referer.size());
  const bool raw = !e.RequestLine.empty();
  const AccessLogField* begin = fields.empty() ? std::begin(kAllFields) : fields.data();
  const AccessLogField* end = fields.empty() ? std::end(kAllFields) : fields.data() + fields.size();
  unsigned seen = 0;  // one bit per field: each written once
  out.push_back('{');
  for (const AccessLogField* f = begin; f != end; ++f) {
    const unsigned bit = 1u << static_cast<unsigned>(*f);
    if (seen & bit) continue;
    seen |= bit;
    if (out.size() > 1) out.push_back(',');
    switch (*f) {
      case AccessLogField::Time:
        out.append("\"time\":\"");
        AppendRfc3339Utc(out, e.Start);
        out.push_back('"');
        break;
      case AccessLogField::Remote: AppendJsonString(out, "remote", HostOf(e.RemoteAddr)); break;
      case AccessLogField::Method: AppendJsonString(out, "method", raw ? "" : e.Method); break;
      case AccessLogField::URI: AppendJsonString(out, "uri", raw ? "" : e.RequestURI); break;
      case AccessLogField::Proto:
        AppendJsonString(out, "proto", raw ? "" : e.Proto);
        if (raw) {
          out.push_back(',');
          AppendJsonString(out, "request_line", e.RequestLine);
        }
        break;
      case AccessLogField::Host: AppendJsonString(out, "host", e.Host); break;
      case AccessLogField::Status:
        out.append("\"status\":");
        if (e.Status > 0)
          internal::AppendDecimal(out, static_cast<uint64_t>(e.Status));
        else
          out.append("null");
        break;
      case AccessLogField::Bytes:
        out.append("\"bytes\":");
        internal::AppendDecimal(out, static_cast<uint64_t>(std::max<int64_t>(0, e.Bytes)));
        break;
      case AccessLogField::Duration:
        out.append("\"duration_s\":");
        AppendSeconds(out, e.Duration);
        break;
      case AccessLogField::Referer: AppendJsonString(out, "referer", e.Referer); break;
      case AccessLogField::UserAgent: AppendJsonString(out, "user_agent", e.UserAgent); break;
      case AccessLogField::RequestID: AppendJsonString(out, "request_id", e.RequestID); break;
    }
  }
  out.push_back('}');
  return out;
}

// What the server sends in place of a response when the handler throws
// before anything went out.
constexpr std::string_view kThrownBody = "Internal Server Error\n";

// Where lines go and in which form, shared by a handler's pending lines
// (which may outlive it).
struct LogConfig {
  AccessLogOptions opts;
  bool extra = false;  // the format needs the header fields
};

// One request's line until it is written: copied before the handler runs
// (it may rewrite the request), and kept past its return for the end of
// the exchange.
struct PendingLine {
  std::string remote, method, target, proto;
  std::chrono::system_clock::time_point start;
  std::chrono::steady_clock::time_point t0;
  std::shared_ptr<const LogConfig> config;  // outlives the handler, if need be
  // Only for the formats that show them.
  std::string host, referer, userAgent, requestID;

  PendingLine(const Request& r, std::shared_ptr<const LogConfig> c)
      : remote(r.RemoteAddr), method(r.Method), target(r.RequestURI), proto(r.Proto),
        start(std::chrono::system_clock::now()), t0(std::chrono::steady_clock::now()), config(std::move(c)) {
    if (!config->extra) return;
    host = r.Host;
    referer = r.Headers.Get("Referer");
    userAgent = r.Headers.Get("User-Agent");
    requestID = r.Headers.Get(config->opts.RequestIDHeader);
  }

  void Emit(int status, int64_t bytes) const {
    AccessLogEntry e;
    e.RemoteAddr = remote;
    e.Method = method;
    e.RequestURI = target;
    e.Proto = proto;
    e.Status = status;
    e.Bytes = bytes;
    e.Start = start;
    e.Duration = std::chrono::steady_clock::now() - t0;
    e.Host = host;
    e.Referer = referer;
    e.UserAgent = userAgent;
    e.RequestID = requestID;
    Write(e, *config);
  }

  static void Write(const AccessLogEntry& e, const LogConfig& c) {
    const std::string line = FormatAccessLogLine(e, c.opts);
    if (c.opts.Sink)
      c.opts.Sink(line);
    else if (c.opts.Format == AccessLogFormat::JSON)
      StdLogger().PrintBare(line);  // each line one object, nothing before it
    else
      StdLogger().Print(line);
  }
};

std::shared_ptr<const LogConfig> MakeConfig(AccessLogOptions o) {
  auto c = std::make_shared<LogConfig>();
  c->extra = o.Format != AccessLogFormat::Common;
  c->opts = std::move(o);
  return c;
}

class AccessLogHandler final : public Handler {
 public:
  AccessLogHandler(HandlerPtr next, std::shared_ptr<const LogConfig> config)
      : next_(std::move(next)), config_(std::move(config)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    auto line = std::make_shared<PendingLine>(r, config_);
    // The server says when the exchange ended and what of it left; the
    // line waits for that.
    if (w.OnExchangeEnd([line](const ExchangeEnd& e) { line->Emit(e.Status, e.BodyBytes); })) {
      next_->ServeHTTP(w, r);
      return;
    }
    // A writer that cannot tell: logged at the handler's return, with
    // what it wrote.
    StatusRecorder rw(w);
    // HEAD bodies are counted by the writer but never sent.
    const bool head = line->method == "HEAD";
    try {
      next_->ServeHTTP(rw, r);
    } catch (...) {
      if (rw.Committed())
        line->Emit(rw.Status(), head ? 0 : rw.Bytes());
      else
        line->Emit(500, static_cast<int64_t>(kThrownBody.size()));
      throw;
    }
    // A handler that wrote nothing still gets a 200 from the server.
    line->Emit(rw.Status() == 0 ? 200 : rw.Status(), head ? 0 : rw.Bytes());
  }

 private:
  HandlerPtr next_;
  std::shared_ptr<const LogConfig> config_;
};

}  // namespace

std::string FormatAccessLogLine(const AccessLogEntry& e) {
  std::string out;
  out.reserve(96 + e.RequestURI.size() + e.RequestLine.size());
  AppendEscaped(out, HostOf(e.RemoteAddr));
  out.append(" - - ");
  AppendClfTime(out, e.Start);
  out.append(" \"");
  if (!e.RequestLine.empty()) {
    AppendEscaped(out, e.RequestLine);
  } else {
    AppendEscaped(out, e.Method);
    out.push_back(' ');
    AppendEscaped(out, e.RequestURI);
    out.push_back(' ');
    AppendEscaped(out, e.Proto);
  }
  out.append("\" ");
  if (e.Status > 0)
    internal::AppendDecimal(out, static_cast<uint64_t>(e.Status));
  else
    out.push_back('-');
  out.push_back(' ');
  if (e.Bytes > 0)
    internal::AppendDecimal(out, static_cast<uint64_t>(e.Bytes));
  else
    out.push_back('-');
  out.push_back(' ');
  AppendSeconds(out, e.Duration);
  return out;
}

std::string FormatAccessLogLine(const AccessLogEntry& e, const AccessLogOptions& o) {
  switch (o.Format) {
    case AccessLogFormat::JSON:
      return FormatJson(e, o.Fields);
    case AccessLogFormat::Combined: {
      std::string out = FormatAccessLogLine(e);
      // Referer and User-Agent go where the combined format has them,
      // after the bytes and before the duration.
      const size_t durationAt = out.rfind(' ');
      std::string tail = out.substr(durationAt);
      out.resize(durationAt);
      out.push_back(' ');
      AppendQuotedOrDash(out, e.Referer);
      out.push_back(' ');
      AppendQuotedOrDash(out, e.UserAgent);
      out.append(tail);
      out.push_back(' ');
      AppendQuotedOrDash(out, e.RequestID);
      return out;
    }
    case AccessLogFormat::Common:
      break;
  }
  return FormatAccessLogLine(e);
}

void LogAccess(const AccessLogEntry& e, const AccessLogSink& sink) {
  const std::string line = FormatAccessLogLine(e);
  if (sink)
    sink(line);
  else
    StdLogger().Print(line);
}

HandlerPtr AccessLog(HandlerPtr handler, AccessLogSink sink) {
  AccessLogOptions o;
  o.Sink = std::move(sink);
  return AccessLog(std::move(handler), std::move(o));
}

HandlerPtr AccessLog(HandlerPtr handler, AccessLogOptions options) {
  if (!handler) throw std::invalid_argument("http: nil handler");
  return std::make_shared<AccessLogHandler>(std::move(handler), MakeConfig(std::move(options)));
}

std::function<void(const ServerReply&)> AccessLogServerReplies(AccessLogSink sink) {
  AccessLogOptions o;
  o.Sink = std::move(sink);
  return AccessLogServerReplies(std::move(o));
}

std::function<void(const ServerReply&)> AccessLogServerReplies(AccessLogOptions options) {
  return [config = MakeConfig(std::move(options))](const ServerReply& r) {
    AccessLogEntry e;
    e.RemoteAddr = r.RemoteAddr;
    e.Method = r.Method;
    e.RequestURI = r.RequestURI;
    e.Proto = r.Proto;
    e.Status = r.Status;
    e.Bytes = static_cast<int64_t>(r.Bytes);
    e.RequestLine = r.RequestLine;
    e.Start = std::chrono::system_clock::now();
    if (config->extra && r.RequestHeaders) {
      e.Host = r.Host;
      e.Referer = r.RequestHeaders->Get("Referer");
      e.UserAgent = r.RequestHeaders->Get("User-Agent");
      e.RequestID = r.RequestHeaders->Get(config->opts.RequestIDHeader);
    }
    PendingLine::Write(e, *config);
  };
}

}  // namespace velport::http
