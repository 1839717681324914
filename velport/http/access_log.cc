#include "velport/http/access_log.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>

#include "velport/base/log.h"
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

// Records what the wrapped handler sends, passing every call through.
class RecordingWriter final : public ResponseWriter {
 public:
  explicit RecordingWriter(ResponseWriter& inner) : inner_(inner) {}

  Header& Headers() override { return inner_.Headers(); }
  void WriteHeader(int status) override {
    // Only the first final status counts, as the server sends; an interim
    // 1xx leaves the final one still to come, except 101, which is final.
    if (status_ == 0) {
      if (status < 100 || status > 999)
        status_ = 500;
      else if (status >= 200 || status == 101)
        status_ = status;
    }
    inner_.WriteHeader(status);
  }
  Result<size_t> Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    Result<size_t> res = inner_.Write(data);
    bytes_ += static_cast<int64_t>(res.value);
    return res;
  }
  void Flush() override {
    if (status_ == 0) status_ = 200;
    flushed_ = true;
    inner_.Flush();
  }
  Error SendFile(int fd, int64_t offset, int64_t length) override {
    if (status_ == 0) status_ = 200;
    // Passed on whole, so the connection's own way of sending files is kept.
    Error err = inner_.SendFile(fd, offset, length);
    if (!err) bytes_ += length;
    if (length > 0) flushed_ = flushed_ || length > static_cast<int64_t>(internal::kResponseBufferSize);
    return err;
  }
  Error SetReadDeadline(std::chrono::steady_clock::time_point at) override { return inner_.SetReadDeadline(at); }
  Error SetWriteDeadline(std::chrono::steady_clock::time_point at) override { return inner_.SetWriteDeadline(at); }
  bool OnExchangeEnd(std::function<void(const ExchangeEnd&)> fn) override {
    return inner_.OnExchangeEnd(std::move(fn));
  }
  Result<std::unique_ptr<TakenConn>> TakeOver() override { return inner_.TakeOver(); }

  int status() const noexcept { return status_; }
  int64_t bytes() const noexcept { return bytes_; }
  // Whether the head has left the server's buffer: after a Flush, or once
  // the body outgrew the buffer.
  bool committed() const noexcept {
    return flushed_ || bytes_ > static_cast<int64_t>(internal::kResponseBufferSize);
  }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
  int64_t bytes_ = 0;
  bool flushed_ = false;
};

// What the server sends in place of a response when the handler throws
// before anything went out.
constexpr std::string_view kThrownBody = "Internal Server Error\n";

// One request's line until it is written: copied before the handler runs
// (it may rewrite the request), and kept past its return for the end of
// the exchange.
struct PendingLine {
  std::string remote, method, target, proto;
  std::chrono::system_clock::time_point start;
  std::chrono::steady_clock::time_point t0;
  std::shared_ptr<const AccessLogSink> sink;  // outlives the handler, if need be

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
    LogAccess(e, *sink);
  }
};

class AccessLogHandler final : public Handler {
 public:
  AccessLogHandler(HandlerPtr next, AccessLogSink sink)
      : next_(std::move(next)), sink_(std::make_shared<const AccessLogSink>(std::move(sink))) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    auto line = std::make_shared<PendingLine>(PendingLine{r.RemoteAddr, r.Method, r.RequestURI, r.Proto,
                                                          std::chrono::system_clock::now(),
                                                          std::chrono::steady_clock::now(), sink_});
    // The server says when the exchange ended and what of it left; the
    // line waits for that.
    if (w.OnExchangeEnd([line](const ExchangeEnd& e) { line->Emit(e.Status, e.BodyBytes); })) {
      next_->ServeHTTP(w, r);
      return;
    }
    // A writer that cannot tell: logged at the handler's return, with
    // what it wrote.
    RecordingWriter rw(w);
    // HEAD bodies are counted by the writer but never sent.
    const bool head = line->method == "HEAD";
    try {
      next_->ServeHTTP(rw, r);
    } catch (...) {
      if (rw.committed())
        line->Emit(rw.status(), head ? 0 : rw.bytes());
      else
        line->Emit(500, static_cast<int64_t>(kThrownBody.size()));
      throw;
    }
    // A handler that wrote nothing still gets a 200 from the server.
    line->Emit(rw.status() == 0 ? 200 : rw.status(), head ? 0 : rw.bytes());
  }

 private:
  HandlerPtr next_;
  std::shared_ptr<const AccessLogSink> sink_;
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
  // Seconds with six decimals, from whole microseconds: no floating point,
  // so the text is exact.
  const int64_t us = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(e.Duration).count());
  out.push_back(' ');
  internal::AppendDecimal(out, static_cast<uint64_t>(us / 1000000));
  out.push_back('.');
  const std::string frac = std::to_string(us % 1000000);
  out.append(6 - frac.size(), '0');
  out.append(frac);
  return out;
}

void LogAccess(const AccessLogEntry& e, const AccessLogSink& sink) {
  const std::string line = FormatAccessLogLine(e);
  if (sink)
    sink(line);
  else
    StdLogger().Print(line);
}

HandlerPtr AccessLog(HandlerPtr handler, AccessLogSink sink) {
  if (!handler) throw std::invalid_argument("http: nil handler");
  return std::make_shared<AccessLogHandler>(std::move(handler), std::move(sink));
}

std::function<void(const ServerReply&)> AccessLogServerReplies(AccessLogSink sink) {
  return [sink = std::move(sink)](const ServerReply& r) {
    AccessLogEntry e;
    e.RemoteAddr = r.RemoteAddr;
    e.Method = r.Method;
    e.RequestURI = r.RequestURI;
    e.Proto = r.Proto;
    e.Status = r.Status;
    e.Bytes = static_cast<int64_t>(r.Bytes);
    e.RequestLine = r.RequestLine;
    e.Start = std::chrono::system_clock::now();
    LogAccess(e, sink);
  };
}

}  // namespace velport::http
