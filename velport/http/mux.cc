// ServeMux: routing by patterns on a tree of path segments, redirects to
// clean paths.
#include "velport/http/mux.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "velport/http/internal/wire/location.h"
#include "velport/http/internal/router/pattern.h"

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

// What a decoded path keeps unescaped in a Location value: "-_.~" and the
// path's own delimiters "$&+,/:;=@"; all else is %XX.
constexpr std::string_view kPathAsIs = "-_.~$&+,/:;=@";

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
  internal::AppendPercentEscaped(path, kPathAsIs, location);
  if (!rawQuery.empty()) {
    location.push_back('?');
    // As received, but bytes outside ASCII escaped so the header stays ASCII.
    internal::AppendNonASCIIEscaped(rawQuery, /*upperHex=*/false, location);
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

// Segments and methods are short: a plain loop beats a call to memcmp or
// memchr for them.
inline bool Same(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The first segment of `rest` ("/seg/more" or "/seg") and what follows it.
struct Step {
  std::string_view segment;
  std::string_view next;  // empty or starting with "/"
};
inline Step NextSegment(std::string_view rest) noexcept {
  size_t end = 1;
  while (end < rest.size() && rest[end] != '/') ++end;
  return {rest.substr(1, end - 1), rest.substr(end)};
}

}  // namespace

struct ServeMux::Route {
  internal::Pattern pattern;
  HandlerPtr handler;
  bool hasValues = false;  // any named wildcard
};

using Route = ServeMux::Route;

namespace internal {

// The routes of one path shape, told apart by method.
struct Leaf {
  const Route* any = nullptr;
  std::vector<const Route*> byMethod;

  bool Empty() const noexcept { return any == nullptr && byMethod.empty(); }
  // The most specific route for `method`: its own, GET's for HEAD, else
  // the one for every method.
  const Route* Find(std::string_view method) const noexcept {
    if (byMethod.empty()) return any;
    for (const Route* r : byMethod)
      if (Same(r->pattern.method, method)) return r;
    if (Same(method, "HEAD"))
      for (const Route* r : byMethod)
        if (Same(r->pattern.method, "GET")) return r;
    return any;
  }
};

}  // namespace internal

using internal::Leaf;

// One segment position. A path walks down one literal or the wildcard per
// segment; routes hang where their segments end.
struct ServeMux::Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;  // sorted
  std::unique_ptr<Node> wild;
  Leaf exact;  // routes whose path ends here
  Leaf rest;   // routes that take every further segment

  const Node* Literal(std::string_view seg) const noexcept {
    auto it = std::lower_bound(literals.begin(), literals.end(), seg, Before);
    return it != literals.end() && Same(it->first, seg) ? it->second.get() : nullptr;
  }
  Node& AddLiteral(const std::string& seg) {
    auto it = std::lower_bound(literals.begin(), literals.end(), seg, Before);
    if (it == literals.end() || it->first != seg) it = literals.emplace(it, seg, std::make_unique<Node>());
    return *it->second;
  }

 private:
  // By length first: most probes then end on one integer compare.
  static bool Before(const std::pair<std::string, std::unique_ptr<Node>>& e, std::string_view s) noexcept {
    if (e.first.size() != s.size()) return e.first.size() < s.size();
    for (size_t i = 0; i < s.size(); ++i)
      if (e.first[i] != s[i]) return static_cast<unsigned char>(e.first[i]) < static_cast<unsigned char>(s[i]);
    return false;
  }
};

namespace {

using Node = ServeMux::Node;

struct MatchState {
  std::string_view method;
  bool slashable = false;    // the path doesn't end in "/"
  bool pathMatched = false;  // some route matched the path, maybe not the method
  bool slashMatched = false; // the path with a "/" added would match a route that needs it
};

const Route* Pick(const Leaf& leaf, MatchState& st) noexcept {
  if (leaf.Empty()) return nullptr;
  st.pathMatched = true;
  return leaf.Find(st.method);
}

// Depth first, literal before wildcard before rest: registration refused
// every pair of overlapping routes with neither more specific, so the first
// route found is the most specific one.
//
// The same walk notes whether "/tree" plus a slash would be matched by a
// route that needs the slash ("/tree/", "/tree/{x...}", "/tree/{$}"). Such
// a route is more specific than any that matches "/tree" as part of a
// subtree, so its node is visited before the walk settles for a subtree.
const Route* Match(const Node& n, std::string_view rest, MatchState& st) {
  if (rest.empty()) {
    if (st.slashable && !st.slashMatched) {
      const Node* c = n.Literal("");
      st.slashMatched = n.rest.Find(st.method) != nullptr || (c && c->exact.Find(st.method));
    }
    return Pick(n.exact, st);
  }
  // Nothing below: the segment need not be found ("/" as a catch-all).
  if (n.literals.empty() && !n.wild) return Pick(n.rest, st);
  const Step s = NextSegment(rest);
  if (const Node* c = n.Literal(s.segment))
    if (const Route* r = Match(*c, s.next, st)) return r;
  if (n.wild && !s.segment.empty())
    if (const Route* r = Match(*n.wild, s.next, st)) return r;
  return Pick(n.rest, st);
}

void AddMethods(const Leaf& leaf, std::vector<std::string_view>& out) {
  for (const Route* r : leaf.byMethod) out.push_back(r->pattern.method);
}

// The methods of every route that matches the path, for a 405's Allow.
void CollectMethods(const Node& n, std::string_view rest, std::vector<std::string_view>& out) {
  if (rest.empty()) return AddMethods(n.exact, out);
  const Step s = NextSegment(rest);
  if (const Node* c = n.Literal(s.segment)) CollectMethods(*c, s.next, out);
  if (n.wild && !s.segment.empty()) CollectMethods(*n.wild, s.next, out);
  AddMethods(n.rest, out);
}

std::string AllowHeader(std::vector<std::string_view> methods) {
  if (std::find(methods.begin(), methods.end(), "GET") != methods.end()) methods.push_back("HEAD");
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string out;
  for (std::string_view m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

void SetPathValues(const Route& route, std::string_view path, Request& r) {
  std::string_view rest = path;
  for (const internal::PatternSegment& seg : route.pattern.segments) {
    const Step s = NextSegment(rest);
    if (seg.wild) r.SetPathValue(seg.text, s.segment);
    rest = s.next;
  }
  if (!route.pattern.restName.empty()) r.SetPathValue(route.pattern.restName, rest.empty() ? rest : rest.substr(1));
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  CleanRooted(path, out);
  if (path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

ServeMux::ServeMux() : root_(std::make_unique<Node>()) {}
ServeMux::~ServeMux() = default;

void ServeMux::Handle(std::string_view pattern, HandlerPtr handler) {
  if (pattern.empty()) throw std::invalid_argument("http: invalid pattern");
  internal::ParsedPattern parsed = internal::ParsePattern(pattern);
  if (!parsed.error.empty()) throw std::invalid_argument("http: " + parsed.error);
  if (!handler) throw std::invalid_argument("http: nil handler");

  auto route = std::make_unique<Route>();
  route->pattern = std::move(parsed.pattern);
  route->handler = std::move(handler);
  route->hasValues = !route->pattern.restName.empty() ||
                     std::any_of(route->pattern.segments.begin(), route->pattern.segments.end(),
                                 [](const internal::PatternSegment& s) { return s.wild; });
  const internal::Pattern& p = route->pattern;

  std::unique_lock lock(mu_);
  for (const auto& other : routes_) {
    const internal::Pattern& o = other->pattern;
    if (o.text == p.text) throw std::invalid_argument("http: multiple registrations for " + p.text);
    const internal::Relation rel = internal::Compare(p, o);
    if (rel == internal::Relation::Equivalent)
      throw std::invalid_argument("http: pattern " + Quoted(p.text) + " conflicts with pattern " + Quoted(o.text) +
                                  ": they match the same requests");
    if (rel == internal::Relation::Overlap)
      throw std::invalid_argument("http: pattern " + Quoted(p.text) + " conflicts with pattern " + Quoted(o.text) +
                                  ": both match some requests (such as " + Quoted(internal::CommonPath(p, o)) +
                                  "), neither is more specific");
  }
  Node* n = root_.get();
  for (const internal::PatternSegment& seg : p.segments) {
    if (seg.wild) {
      if (!n->wild) n->wild = std::make_unique<Node>();
      n = n->wild.get();
    } else {
      n = &n->AddLiteral(seg.text);
    }
  }
  Leaf& leaf = p.rest ? n->rest : n->exact;
  if (p.method.empty())
    leaf.any = route.get();
  else
    leaf.byMethod.push_back(route.get());
  routes_.push_back(std::move(route));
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

  // Routes are never removed, so a route outlives the lock; a raw pointer
  // spares every request an atomic count on a shared cache line.
  const Route* route = nullptr;
  bool toSlash = false;
  std::string allow;
  {
    std::shared_lock lock(mu_);
    if (!path.empty() && path.front() == '/') {
      MatchState st;
      st.method = r.Method;
      st.slashable = path.back() != '/';
      route = Match(*root_, path, st);
      // "/tree" goes to "/tree/" unless a route takes "/tree" itself; one
      // that takes all below a shorter prefix does not count.
      toSlash = st.slashMatched && (route == nullptr || route->pattern.rest);
      if (!route && !toSlash && !unclean && st.pathMatched) {
        std::vector<std::string_view> methods;
        CollectMethods(*root_, path, methods);
        allow = AllowHeader(std::move(methods));
      }
    }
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
  if (!route) {
    if (!allow.empty()) {
      w.Headers().Set("Allow", allow);
      WriteError(w, StatusText(405), 405);
      return;
    }
    NotFound(w, r);
    return;
  }
  if (route->hasValues) SetPathValues(*route, path, r);
  r.Pattern = route->pattern.text;
  route->handler->ServeHTTP(w, r);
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
