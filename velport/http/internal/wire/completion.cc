/*
 * Decides what a response gets beyond the handler's own header. Complete scans the fields once,
 * combines them with the status and the body's first bytes, and returns the additions in a
 * Completion without touching the header. DeclaredLength shares its length parser, where -1 stands
 * for absent and malformed alike. The other helpers write a plain status reply, check a status
 * code and append numbers to a string.
 */
#include "velport/http/internal/wire/completion.h"

#include <cstring>
#include <ctime>

#include <exception>

#include "velport/base/ascii.h"
#include "velport/http/handler.h"
#include "velport/http/sniff.h"

namespace velport::http::internal {

const Error ErrContentLength = Error::New("http: wrote more than the declared Content-Length");
const Error ErrBodyNotAllowed = Error::New("http: request method or response status code does not allow body");

size_t WriteStatusReply(ResponseWriter& w, int status) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  const std::string text = std::string(StatusText(status)) + "\n";
  (void)w.Write(text);
  // The size is that of the text, whatever Write reported.
  return text.size();
}

int CheckedStatus(int status, const ServerLog& log) {
  if (status >= 100 && status <= 999) return status;
  log.Printf("http: invalid WriteHeader code {}", status);
  return 500;
}

namespace {

int64_t ParseDeclaredLength(std::string_view v) noexcept {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // Eighteen digits stay below 10^18, so the sum below cannot overflow int64_t. A longer value is
  // refused even if it is only zero-padded.
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

int64_t DeclaredLength(const Header& h) noexcept {
  if (h.Empty()) return -1;  // most responses' header, when it is fixed
  return ParseDeclaredLength(h.Get("Content-Length"));
}

Completion Complete(int status, const Header& h, std::string_view firstBytes, int64_t written,
                    bool complete, bool isHead) {
  // The four fields the completion depends on, in one pass; of a repeated
  // one the first counts, as for Header::Get.
  bool hasDate = false, hasType = false, hasLength = false, hasEncoding = false;
  std::string_view length, encoding;
  for (const auto& [name, value] : h.Fields()) {
    // Comparing lengths first keeps EqualFold to the names that could match.
    if (name.size() == 4) {
      hasDate = hasDate || EqualFold(name, "Date");
    } else if (name.size() == 12) {
      hasType = hasType || EqualFold(name, "Content-Type");
    } else if (name.size() == 14) {
      if (!hasLength && EqualFold(name, "Content-Length")) {
        // Set even when the value turns out malformed: declaredLength is then -1, but no second
        // Content-Length is added beside the handler's.
        hasLength = true;
        length = value;
      }
    } else if (name.size() == 16) {
      if (!hasEncoding && EqualFold(name, "Content-Encoding")) {
        // The first field wins even if its value is empty, and an empty value still lets the body
        // be sniffed.
        hasEncoding = true;
        encoding = value;
      }
    }
  }
  Completion c;
  c.status = status;
  c.bodyAllowed = BodyAllowedForStatus(status);
  c.addDate = !hasDate;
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

void AppendDecimal(std::string& out, uint64_t n) {
  char tmp[kDecimalMost];
  out.append(DecimalDigits(n, tmp));
}

void AppendHex(std::string& out, uint64_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  char tmp[16];
  // Digits are filled in from the end, and 16 of them hold a full uint64_t. The do-while makes
  // zero come out as "0"; 4096 gives "1000".
  size_t i = sizeof tmp;
  do {
    tmp[--i] = kHex[n & 15];
    n >>= 4;
  } while (n != 0);
  out.append(tmp + i, sizeof tmp - i);
}


}  // namespace velport::http::internal
