/*
 * Reads a form body once and answers field lookups from it. ParseForm checks that the request
 * carries a form, collects the bytes through ReadLimited and keeps both pairs and outcome in the
 * Request. A handler that wants its own limit must call ParseForm before the first FormValue,
 * which otherwise settles the result with the default limit.
 */
#include "velport/http/form.h"

#include <algorithm>
#include <string>

#include "velport/base/ascii.h"
#include "velport/http/body_limit.h"

namespace velport::http {

namespace {

// The media type of a Content-Type value: before any parameters, without
// blanks, compared without case.
bool IsFormType(std::string_view contentType) noexcept {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return EqualFold(type, "application/x-www-form-urlencoded");
}

// Reads at most `maxBytes` + 1 bytes, enough to tell an oversized body.
Error ReadLimited(Body& body, int64_t maxBytes, std::string& out) {
  char buf[16384];
  for (;;) {
    const int64_t room = maxBytes - static_cast<int64_t>(out.size());
    // With a limit of 10 and nothing read, room is 10 and want 11: an eleventh byte proves the
    // body too large.
    const size_t want = room >= static_cast<int64_t>(sizeof buf) ? sizeof buf : static_cast<size_t>(room) + 1;
    auto [n, err] = body.Read(buf, want);
    out.append(buf, n);
    if (static_cast<int64_t>(out.size()) > maxBytes) return ErrBodyTooLarge;
    if (err) return err;
    if (n == 0) return {};
  }
}

}  // namespace

Error ParseForm(Request& r, int64_t maxBytes) {
  if (r.formParsed_) return r.formErr_;
  r.formParsed_ = true;
  // A negative limit could turn `want` into a size far beyond the buffer.
  maxBytes = std::max<int64_t>(maxBytes, 0);
  const bool hasBody = r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH";
  if (!hasBody || r.body == nullptr || !IsFormType(r.Headers.Get("Content-Type"))) return {};
  // Fails before any byte is read; ReadLimited still counts what really arrives.
  if (r.ContentLength > maxBytes) {
    r.formErr_ = ErrBodyTooLarge;
    return r.formErr_;
  }
  std::string raw;
  if (r.ContentLength > 0) raw.reserve(static_cast<size_t>(r.ContentLength));
  if (Error err = ReadLimited(*r.body, maxBytes, raw)) {
    r.formErr_ = err;
    return err;
  }
  r.form_ = Values::Parse(raw);
  return {};
}

std::string_view FormValue(Request& r, std::string_view key) {
  (void)ParseForm(r);
  // Has, not an empty check: "name=" in the body wins over "name=x" in the query.
  if (r.PostForm().Has(key)) return r.PostForm().Get(key);
  return r.Query().Get(key);
}

}  // namespace velport::http
