// ServeMux: routing by plain path patterns, redirects to clean paths.
#include "velport/http/mux.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace velport::http {
namespace {

// Lexical clean of a rooted path: "//" -> "/", "." dropped, ".." eats the
// segment before it but never climbs above "/". Written into `out` in one
// pass; the result never has a trailing slash (except "/" itself).
void CleanRooted(std::string_view p, std::string& out) {
  out.clear();
  out.reserve(p.size() + 1);
  out.push_back('/');
  size_t i = 0;
  const size_t n = p.size();
  while (i < n) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && p[j] != '/') ++j;
    const std::string_view seg = p.substr(i, j - i);
    i = j;
    if (seg == ".") continue;
    if (seg == "..") {
      // Back to the slash before the last segment; stays at the root.
      while (out.size() > 1 && out.back() != '/') out.pop_back();
      if (out.size() > 1) out.pop_back();
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(seg);
  }
}

// Whether CleanPath would return `p` unchanged, without building it: a
// leading "/", no empty segment but a final one, no "." or ".." segment.
bool IsCleanPath(std::string_view p) noexcept {
  if (p.empty() || p[0] != '/') return false;
  size_t i = 1;
  const size_t n = p.size();
  while (i < n) {
    size_t j = i;
    while (j < n && p[j] != '/') ++j;
    const size_t len = j - i;
    if (len == 0) return false;  // "//"
    if (p[i] == '.' && (len == 1 || (len == 2 && p[i + 1] == '.'))) return false;
    i = j + 1;  // past the slash; a final slash ends the loop
  }
  return true;
}

// Percent-encodes a decoded path for a Location header: letters, digits,
// "-_.~" and the path's own delimiters "$&+,/:;=@" stay, all else is %XX.
void AppendEscapedPath(std::string_view path, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : path) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// A raw query goes out as received, except that bytes outside ASCII are
// escaped so the header stays ASCII.
void AppendHexEscapedNonASCII(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

void AppendHTMLEscaped(std::string_view s, std::string& out) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
}

// Answers 301 to `path` (decoded, clean) with `rawQuery` kept.
void RedirectPermanent(ResponseWriter& w, const Request& r, std::string_view path, std::string_view rawQuery) {
  std::string location;
  location.reserve(path.size() + rawQuery.size() + 8);
  AppendEscapedPath(path, location);
  if (!rawQuery.empty()) {
    location.push_back('?');
    AppendHexEscapedNonASCII(rawQuery, location);
  }
  Header& h = w.Headers();
  // A type set earlier (by a wrapping handler) means the body is theirs.
  const bool hadType = h.Has("Content-Type");
  h.Set("Location", location);
  const bool getOrHead = r.Method == "GET" || r.Method == "HEAD";
  if (!hadType && getOrHead) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (!hadType && r.Method == "GET") {
    std::string body = "<a href=\"";
    AppendHTMLEscaped(location, body);
    body += "\">Moved Permanently</a>.\n\n";
    (void)w.Write(body);
  }
}

class NonOwning {
 public:
  void operator()(Handler*) const noexcept {}
};

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  CleanRooted(path, out);
  if (path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

void ServeMux::Handle(std::string_view pattern, HandlerPtr handler) {
  if (pattern.empty()) throw std::invalid_argument("http: invalid pattern");
  // Paths always begin with "/"; any other pattern could never match.
  if (pattern.front() != '/')
    throw std::invalid_argument("http: pattern must begin with \"/\": " + std::string(pattern));
  if (!handler) throw std::invalid_argument("http: nil handler");

  std::unique_lock lock(mu_);
  for (const Entry& e : entries_)
    if (e.pattern == pattern)
      throw std::invalid_argument("http: multiple registrations for " + std::string(pattern));
  // Longest first, so the first match found is the longest one.
  auto at = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.pattern.size() < pattern.size(); });
  entries_.insert(at, Entry{std::string(pattern), std::move(handler)});
}

void ServeMux::HandleFunc(std::string_view pattern, HandlerFunc f) {
  if (!f) throw std::invalid_argument("http: nil handler");
  Handle(pattern, MakeHandler(std::move(f)));
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  if (r.RequestURI == "*") {
    if (r.ProtoAtLeast(1, 1)) w.Headers().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }

  // CONNECT targets are authorities, not paths: no cleaning.
  const bool connect = r.Method == "CONNECT";
  std::string cleaned;
  std::string_view path = r.Path;
  const bool unclean = !connect && !IsCleanPath(path);
  if (unclean) {
    cleaned = CleanPath(path);
    path = cleaned;
  }

  // Entries are never removed, so a handler outlives the lock; a raw
  // pointer spares every request an atomic count on a shared cache line.
  Handler* h = nullptr;
  bool toSlash = false;
  {
    // "/tree" with only "/tree/" registered goes to "/tree/". That pattern
    // is longer than any match for "/tree", so in longest-first order it is
    // seen before the match, and the scan can stop at the first hit.
    const bool slashable = !path.empty() && path.back() != '/';
    bool slashed = false;
    std::shared_lock lock(mu_);
    for (const Entry& e : entries_) {
      const std::string_view p = e.pattern;
      if (p.size() > path.size()) {
        if (slashable && p.size() == path.size() + 1 && p.back() == '/' && p.starts_with(path)) slashed = true;
        continue;
      }
      if (p.back() == '/' ? path.starts_with(p) : path == p) {
        h = e.handler.get();
        if (p.size() == path.size()) slashed = false;  // registered exactly
        break;
      }
    }
    toSlash = slashed;
  }

  if (toSlash) {
    std::string target(path);
    target.push_back('/');
    RedirectPermanent(w, r, target, r.RawQuery);
    return;
  }
  if (unclean) {
    RedirectPermanent(w, r, path, r.RawQuery);
    return;
  }
  if (!h) {
    NotFound(w, r);
    return;
  }
  h->ServeHTTP(w, r);
}

ServeMux& DefaultServeMux() {
  // Never destroyed: server threads may still route while the process exits.
  static ServeMux* mux = new ServeMux;
  return *mux;
}

HandlerPtr DefaultServeMuxHandler() {
  static const HandlerPtr handler(&DefaultServeMux(), NonOwning{});
  return handler;
}

}  // namespace velport::http
