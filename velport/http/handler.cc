/*
 * Supplies what the handler interface can do without knowing the connection: fallbacks for
 * optional writer features, an adapter from a function to a handler, reason phrases and plain-text
 * error replies. The fallbacks for deadlines, takeover and end-of-exchange callbacks just decline,
 * while the one for sending a file does the work through the writer's own virtual Write. Error
 * replies also use only virtual calls, in a fixed order: header fields, then status, then body.
 */
#include "velport/http/handler.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <string>
#include <utility>

namespace velport::http {

// The extern declaration in the header gives this const external linkage; without it, a
// namespace-scope const would be private to this translation unit.
const Error ErrNotSupported = Error::New("http: feature not supported");

Error ResponseWriter::SetReadDeadline(std::chrono::steady_clock::time_point) { return ErrNotSupported; }
Error ResponseWriter::SetWriteDeadline(std::chrono::steady_clock::time_point) { return ErrNotSupported; }

namespace {

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFunc f) : f_(std::move(f)) {}
  // Concurrent requests call the same f_, so state captured by the function is shared between
  // threads. An empty f_ would throw std::bad_function_call here.
  void ServeHTTP(ResponseWriter& w, Request& r) override { f_(w, r); }

 private:
  HandlerFunc f_;
};

}  // namespace

HandlerPtr MakeHandler(HandlerFunc f) { return std::make_shared<FuncHandler>(std::move(f)); }

// The views refer to string literals and so never expire. An unlisted code such as 299 gives a
// view whose data() is null, so test empty() before using it as a C string.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

void WriteError(ResponseWriter& w, std::string_view message, int code) {
  Header& h = w.Headers();
  // The body is the message; a length set for other content would be wrong.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // Must follow the header changes, since it freezes them. The HTTP/1 writer also reads the
  // declared length here: a leftover Content-Length of 5 would make it reject the 19-byte 404
  // body.
  w.WriteHeader(code);
  std::string body(message);
  // Joined to the message so that both go in a single Write, which takes all of it or nothing.
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, "404 page not found", 404); }

// Bytes read from a file per Write: bounded, so that serving a large file
// never holds more than this in memory.
constexpr int64_t kFileChunkSize = 64 * 1024;

// Copies the range through one reused buffer. With full reads, a length of 150000 goes out as
// 65536, 65536 and 18928 bytes. An error midway leaves the earlier chunks written.
Error ResponseWriter::SendFile(int fd, int64_t offset, int64_t length) {
  // Also keeps a negative length from becoming a huge size_t below.
  if (length <= 0) return {};
  // Heap, not stack: handlers may run on threads with small stacks.
  const size_t bufSize = static_cast<size_t>(std::min(length, kFileChunkSize));
  std::unique_ptr<char[]> buf(new char[bufSize]);
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(bufSize)));
    const ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(offset));
    if (n < 0) {
      // An interrupted read moved nothing, so the same offset and length are tried again.
      if (errno == EINTR) continue;
      return Error::Syscall("read", errno);
    }
    // `want` is above zero here, so a count of zero can only mean that the file ends before the
    // range does.
    if (n == 0) return Error::New("unexpected EOF");
    auto [written, err] = Write(std::string_view(buf.get(), static_cast<size_t>(n)));
    if (err) return err;
    // Advances by what was read, which may be less than `want`; the loop then asks for the rest.
    // `written` isn't needed, as a Write without an error took all n bytes.
    offset += n;
    length -= n;
  }
  return {};
}

bool ResponseWriter::OnExchangeEnd(std::function<void(const ExchangeEnd&)>) { return false; }

// The pointer is null here, so callers must check the error before using it.
Result<std::unique_ptr<TakenConn>> ResponseWriter::TakeOver() { return {nullptr, ErrNotSupported}; }

}  // namespace velport::http
