#include "velport/http/internal/h1/response_encoder.h"

#include <cstring>

#include "velport/base/ascii.h"
#include "velport/http/handler.h"

namespace velport::http::internal {

namespace {

// Writes a response head into room sized beforehand: one size check for
// the whole head instead of one per piece, and literals copied with
// lengths known when compiling.
class HeadWriter {
 public:
  explicit HeadWriter(char* p) noexcept : p_(p) {}
  template <size_t N>
  void Put(const char (&lit)[N]) noexcept {
    std::memcpy(p_, lit, N - 1);
    p_ += N - 1;
  }
  void Put(std::string_view s) noexcept {
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void PutDecimal(uint64_t n) noexcept {
    char tmp[kDecimalMost];
    Put(DecimalDigits(n, tmp));
  }
  // Header values must not carry line breaks into the response.
  void PutValue(std::string_view v) noexcept {
    char* const from = p_;
    Put(v);
    for (char* q = from; q != p_; ++q)
      if (*q == '\r' || *q == '\n') *q = ' ';
  }
  char* End() const noexcept { return p_; }

 private:
  char* p_;
};

constexpr size_t kStatusLineMost = sizeof "HTTP/1.1 000 status code 000\r\n";

}  // namespace

void SerializeHead1(std::string& out, const Completion& c, const Header& h, std::string_view date,
                    bool chunked, ConnectionHeader conn) {
  // Codes outside 100..999 were refused by WriteHeader; three digits here.
  const char code[3] = {static_cast<char>('0' + c.status / 100 % 10), static_cast<char>('0' + c.status / 10 % 10),
                        static_cast<char>('0' + c.status % 10)};
  const std::string_view text = StatusText(c.status);
  auto skipped = [&](std::string_view name) {
    // A bodiless status has no length to declare, and an invalid length
    // would contradict the framing chosen instead.
    return EqualFold(name, "Transfer-Encoding") || (c.declaredLength < 0 && EqualFold(name, "Content-Length"));
  };

  size_t most = kStatusLineMost + text.size() + sizeof "Date: \r\n" + date.size() +
                sizeof "Content-Length: \r\n" + kDecimalMost + sizeof "Content-Type: \r\n" + c.contentType.size() +
                sizeof "Transfer-Encoding: chunked\r\n" + sizeof "Connection: keep-alive\r\n" + 2;
  for (const auto& [name, value] : h.Fields()) most += name.size() + value.size() + 4;
  const size_t start = out.size();
  out.resize(start + most);
  HeadWriter w(out.data() + start);

  w.Put("HTTP/1.1 ");
  w.Put(std::string_view(code, 3));
  if (text.empty()) {
    w.Put(" status code ");
    w.Put(std::string_view(code, 3));
  } else {
    w.Put(" ");
    w.Put(text);
  }
  w.Put("\r\n");
  if (c.addDate) {
    w.Put("Date: ");
    w.Put(date);
    w.Put("\r\n");
  }
  if (c.contentLength >= 0) {
    w.Put("Content-Length: ");
    w.PutDecimal(static_cast<uint64_t>(c.contentLength));
    w.Put("\r\n");
  }
  if (!c.contentType.empty()) {
    w.Put("Content-Type: ");
    w.Put(c.contentType);
    w.Put("\r\n");
  }
  for (const auto& [name, value] : h.Fields()) {
    if (skipped(name)) continue;
    w.Put(name);
    w.Put(": ");
    w.PutValue(value);
    w.Put("\r\n");
  }
  if (chunked) w.Put("Transfer-Encoding: chunked\r\n");
  if (conn == ConnectionHeader::Close) w.Put("Connection: close\r\n");
  if (conn == ConnectionHeader::KeepAlive) w.Put("Connection: keep-alive\r\n");
  w.Put("\r\n");
  out.resize(static_cast<size_t>(w.End() - out.data()));
}

std::string ErrorReply(int status, std::string_view detail) {
  std::string text;
  AppendDecimal(text, static_cast<uint64_t>(status));
  text.push_back(' ');
  text.append(StatusText(status));
  std::string out = "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out.append(text);
  if (!detail.empty()) {
    out.append(": ");
    out.append(detail);
  }
  return out;
}

void SerializeInterim(std::string& out, int status, const Header& h) {
  Completion c;
  c.status = status;
  c.bodyAllowed = false;
  SerializeHead1(out, c, h, {}, false, ConnectionHeader::None);
}

void AppendChunkSize(std::string& out, uint64_t n) {
  AppendHex(out, n);
  out.append("\r\n");
}

size_t ErrorReplyBodySize(std::string_view reply) noexcept { return reply.size() - reply.find("\r\n\r\n") - 4; }

}  // namespace velport::http::internal
