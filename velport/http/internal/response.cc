/*
 * Turns a handler's status, headers and first body bytes into the head of an HTTP/1.1 response.
 * Complete scans the headers once and decides which fields to add; SerializeHead1 then writes from
 * that Completion, and needs the same headers, because it drops a Content-Length on the strength
 * of what Complete found. The other functions run a handler behind a catch, build plain-text
 * status replies, and format numbers and dates. Nothing is kept from one call to the next.
 */
#include "velport/http/internal/response.h"

#include <cstring>
#include <ctime>

#include <exception>

#include "velport/base/ascii.h"
#include "velport/http/handler.h"
#include "velport/http/internal/fiber.h"
#include "velport/http/sniff.h"

namespace velport::http::internal {

const Error ErrContentLength = Error::New("http: wrote more than the declared Content-Length");
const Error ErrBodyNotAllowed = Error::New("http: request method or response status code does not allow body");

// Headers are set before WriteHeader, which fixes them. The result is the length of the text,
// newline included, and not what Write reported: a nine-character status text gives 10.
size_t WriteStatusReply(ResponseWriter& w, int status) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  const std::string text = std::string(StatusText(status)) + "\n";
  (void)w.Write(text);
  return text.size();
}

// SerializeHead1 writes exactly three digits, so a code such as 42 or 1000 is logged and replaced
// by 500 here.
int CheckedStatus(int status, const ServerLog& log) {
  if (status >= 100 && status <= 999) return status;
  log.Printf("http: invalid WriteHeader code {}", status);
  return 500;
}

// True when the handler threw, false when it returned. Unwind is caught first and passed on, since
// the catch-all below would otherwise swallow it and stop the teardown of the stack.
bool CallHandler(Handler& h, ResponseWriter& w, Request& r, std::string_view remote, const ServerLog& log) {
  try {
    h.ServeHTTP(w, r);
    return false;
  } catch (const Fiber::Unwind&) {
    throw;  // a parked handler's stack being torn down
  } catch (const std::exception& e) {
    log.Printf("http: exception serving {}: {}", remote, e.what());
  } catch (...) {
    log.Printf("http: exception serving {}: unknown exception", remote);
  }
  return true;
}

bool BodyAllowedForStatus(int status) noexcept {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

namespace {

int64_t ParseDeclaredLength(std::string_view v) noexcept {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // Eighteen digits at most: 999999999999999999 fits an int64_t, so the sum below cannot overflow.
  // The bound counts leading zeros too. Signs, commas and inner blanks also give -1.
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

int64_t DeclaredLength(const Header& h) noexcept { return ParseDeclaredLength(h.Get("Content-Length")); }

// A length is computed only when the body is complete and the handler set no Content-Length at
// all. An unreadable one, say "abc", leaves declaredLength at -1 but hasLength true, so none is
// computed, and SerializeHead1 leaves the bad field out.
Completion Complete(int status, const Header& h, std::string_view firstBytes, int64_t written,
                    bool complete, bool isHead) {
  // The four fields the completion depends on, in one pass; of a repeated
  // one the first counts, as for Header::Get.
  bool hasDate = false, hasType = false, hasLength = false, hasEncoding = false;
  std::string_view length, encoding;
  for (const auto& [name, value] : h.Fields()) {
    // The length of the name picks the one candidate, so a field of another length is passed over
    // without a case-folding compare. A new name to look for needs its own length here.
    if (name.size() == 4) {
      hasDate = hasDate || EqualFold(name, "Date");
    } else if (name.size() == 12) {
      hasType = hasType || EqualFold(name, "Content-Type");
    } else if (name.size() == 14) {
      if (!hasLength && EqualFold(name, "Content-Length")) {
        hasLength = true;
        length = value;
      }
    } else if (name.size() == 16) {
      if (!hasEncoding && EqualFold(name, "Content-Encoding")) {
        hasEncoding = true;
        encoding = value;
      }
    }
  }
  Completion c;
  c.status = status;
  c.bodyAllowed = BodyAllowedForStatus(status);
  c.addDate = !hasDate;
  // A status without a body gets -1 even if the handler declared a length: 304 with
  // "Content-Length: 10" goes out without that field.
  c.declaredLength = c.bodyAllowed && hasLength ? ParseDeclaredLength(length) : -1;
  // Sniffing an encoded body would name the encoding's bytes, not the content.
  if (c.bodyAllowed && !firstBytes.empty() && !hasType && encoding.empty())
    c.contentType = DetectContentType(firstBytes);
  // A HEAD handler that wrote nothing may simply skip the body: no length
  // can be claimed for it then.
  if (complete && c.bodyAllowed && c.declaredLength < 0 && !hasLength && (!isHead || written > 0))
    c.contentLength = written;
  return c;
}

namespace {

constexpr size_t kDecimalMost = 20;  // digits of the largest uint64_t

// The decimal digits of `n`, written at the end of `tmp`.
std::string_view DecimalDigits(uint64_t n, char (&tmp)[kDecimalMost]) noexcept {
  size_t i = sizeof tmp;
  // Filled from the back: 305 puts '5', '0', '3' at tmp[19], tmp[18], tmp[17] and returns the last
  // three characters. The loop body runs once even for 0, which gives "0". The view points into
  // tmp and lives no longer than it.
  do {
    tmp[--i] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  return {tmp + i, sizeof tmp - i};
}

}  // namespace

void AppendDecimal(std::string& out, uint64_t n) {
  char tmp[kDecimalMost];
  out.append(DecimalDigits(n, tmp));
}

void AppendHex(std::string& out, uint64_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Sixteen digits of four bits each hold any uint64_t. No leading zeros are written: 255 gives
  // "ff", and 0 gives "0".
  char tmp[16];
  size_t i = sizeof tmp;
  do {
    tmp[--i] = kHex[n & 15];
    n >>= 4;
  } while (n != 0);
  out.append(tmp + i, sizeof tmp - i);
}

namespace {

// Writes a response head into room sized beforehand: one size check for
// the whole head instead of one per piece, and literals copied with
// lengths known when compiling.
class HeadWriter {
 public:
  // There are no bounds checks: `p` must have room for everything put afterwards.
  explicit HeadWriter(char* p) noexcept : p_(p) {}
  template <size_t N>
  void Put(const char (&lit)[N]) noexcept {
    // N counts the literal's terminating NUL, which must not reach the response.
    std::memcpy(p_, lit, N - 1);
    p_ += N - 1;
  }
  void Put(std::string_view s) noexcept {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void PutDecimal(uint64_t n) noexcept {
    char tmp[kDecimalMost];
    Put(DecimalDigits(n, tmp));
  }
  // Header values must not carry line breaks into the response.
  void PutValue(std::string_view v) noexcept {
    // Breaks are overwritten in place after the copy, one blank for each, so the value keeps the
    // length that was counted for it: "a\r\nb" becomes "a", two blanks, "b".
    char* const from = p_;
    Put(v);
    for (char* q = from; q != p_; ++q)
      if (*q == '\r' || *q == '\n') *q = ' ';
  }
  char* End() const noexcept { return p_; }

 private:
  char* p_;
};

// The form for a status without a text of its own; where there is a text, SerializeHead1 adds its
// size on top.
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

  // An upper bound that counts each optional line whether or not it is written; "keep-alive"
  // covers the shorter "close". The 4 per field is for ": " and the line break. Whatever is added
  // to the writes below must be added here too, or HeadWriter runs past the end.
  size_t most = kStatusLineMost + text.size() + sizeof "Date: \r\n" + date.size() +
                sizeof "Content-Length: \r\n" + kDecimalMost + sizeof "Content-Type: \r\n" + c.contentType.size() +
                sizeof "Transfer-Encoding: chunked\r\n" + sizeof "Connection: keep-alive\r\n" + 2;
  for (const auto& [name, value] : h.Fields()) most += name.size() + value.size() + 4;
  const size_t start = out.size();
  out.resize(start + most);
  // Taken after the resize, which may move the buffer. What `out` held before stays in front of
  // the head.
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
  // Cuts off the part of the bound that was not used.
  out.resize(static_cast<size_t>(w.End() - out.data()));
}

// A whole response without a Content-Length: the closing of the connection ends the body. `detail`
// goes only after the blank line, as in "400 Bad Request: detail", so it cannot add header fields.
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

// Fills exactly 29 characters and adds no terminating NUL.
void FormatHttpDate(int64_t unixSeconds, char out[29]) noexcept {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  // "Tue, 22 Dec 2026 15:04:05 GMT"
  std::memcpy(out, kDays + 3 * tm.tm_wday, 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths + 3 * tm.tm_mon, 3);
  out[11] = ' ';
  // tm_year counts from 1900, and the year is written as two pairs: 126 gives 2026, then 20 and
  // 26.
  const int year = tm.tm_year + 1900;
  two(out + 12, year / 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

}  // namespace velport::http::internal
