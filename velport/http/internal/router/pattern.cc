// Router patterns: parsing and comparing by the requests they match.
#include "velport/http/internal/router/pattern.h"

#include <algorithm>

namespace velport::http::internal {

namespace {

bool IsTokenChar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The empty name is refused, which is what rejects both "{}" and "{...}".
bool IsWildcardName(std::string_view s) noexcept {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Starts from a new ParsedPattern, so nothing parsed so far goes out with the error.
ParsedPattern Fail(std::string_view text, std::string_view why) {
  ParsedPattern p;
  p.error = "bad pattern " + std::string(text) + ": " + std::string(why);
  return p;
}

// One position of a path: a literal or any non-empty segment.
Relation CompareSegments(const PatternSegment& a, const PatternSegment& b) {
  if (!a.wild && !b.wild) return a.text == b.text ? Relation::Equivalent : Relation::Disjoint;
  if (a.wild && b.wild) return Relation::Equivalent;
  // A wildcard never matches the empty segment.
  const PatternSegment& lit = a.wild ? b : a;
  if (lit.text.empty()) return Relation::Disjoint;
  return a.wild ? Relation::MoreGeneral : Relation::MoreSpecific;
}

// Notes which side is narrower at each position; if each is somewhere, neither contains the other.
// "/a/{x}" and "/{y}/b" overlap: the first is narrower at "a", the second at "b", and both match
// "/a/b".
Relation ComparePaths(const Pattern& a, const Pattern& b) {
  bool aNarrower = false, bNarrower = false;
  const size_t n = a.segments.size(), m = b.segments.size();
  for (size_t i = 0; i < std::min(n, m); ++i) {
    switch (CompareSegments(a.segments[i], b.segments[i])) {
      case Relation::Disjoint: return Relation::Disjoint;
      case Relation::MoreSpecific: aNarrower = true; break;
      case Relation::MoreGeneral: bNarrower = true; break;
      default: break;
    }
  }
  if (n == m) {
    // Exactly n segments against more than n.
    if (a.rest != b.rest) return Relation::Disjoint;
  } else if (n < m) {
    // Only a rest after a's segments reaches b's further ones, and then
    // every one of b's segments and its end narrow what the rest allows.
    if (!a.rest) return Relation::Disjoint;
    // "/a/" against "/a/b": one segment and a rest against two segments, so the first is more
    // general.
    bNarrower = true;
  } else {
    if (!b.rest) return Relation::Disjoint;
    aNarrower = true;
  }
  if (aNarrower && bNarrower) return Relation::Overlap;
  if (aNarrower) return Relation::MoreSpecific;
  if (bNarrower) return Relation::MoreGeneral;
  return Relation::Equivalent;
}

Relation CompareMethods(std::string_view a, std::string_view b) {
  if (a == b) return Relation::Equivalent;
  // An empty method stands for all methods, and GET takes in HEAD, so "HEAD" is narrower than
  // "GET" and both are narrower than none.
  if (b.empty() || (a == "HEAD" && b == "GET")) return Relation::MoreSpecific;
  if (a.empty() || (b == "HEAD" && a == "GET")) return Relation::MoreGeneral;
  return Relation::Disjoint;
}

}  // namespace

ParsedPattern ParsePattern(std::string_view text) {
  ParsedPattern out;
  Pattern& p = out.pattern;
  p.text.assign(text);
  std::string_view path = text;
  // A method is looked for only when the text does not start with a slash, so a blank later in
  // such a path stays part of its segment.
  if (!path.empty() && path.front() != '/') {
    const size_t blank = path.find_first_of(" \t");
    if (blank != std::string_view::npos) {
      p.method.assign(path.substr(0, blank));
      path = path.substr(blank);
      // With only blanks left, as in "GET ", the search gives npos; min turns that into the full
      // size, and the empty path is refused below.
      path.remove_prefix(std::min(path.find_first_not_of(" \t"), path.size()));
    }
  }
  if (path.empty() || path.front() != '/') {
    out.error = "pattern must begin with \"/\": " + std::string(text);
    return out;
  }
  for (char c : p.method)
    if (!IsTokenChar(c)) return Fail(text, "the method is not a token");

  std::vector<std::string_view> names;
  std::string_view rest = path.substr(1);
  // "/a/b/" yields "a", "b" and a last empty segment, which sets rest. "/" yields only the empty
  // one: no segments and a rest, so it covers every path. An empty segment in the middle, as in
  // "/a//b", is kept as an empty literal.
  for (bool last = false; !last;) {
    const size_t slash = rest.find('/');
    last = slash == std::string_view::npos;
    const std::string_view seg = last ? rest : rest.substr(0, slash);
    if (!last) rest = rest.substr(slash + 1);
    if (seg.find_first_of("{}") == std::string_view::npos) {
      if (last && seg.empty()) {
        p.rest = true;  // a trailing slash: the subtree below
      } else {
        p.segments.push_back({std::string(seg), false});
      }
      continue;
    }
    p.plain = false;
    if (seg.size() < 2 || seg.front() != '{' || seg.back() != '}' ||
        seg.substr(1, seg.size() - 2).find_first_of("{}") != std::string_view::npos)
      return Fail(text, "a wildcard must be a whole segment");
    std::string_view name = seg.substr(1, seg.size() - 2);
    // Stored as an empty literal without a rest, so "/a/{$}" matches just the path "/a/", and
    // Compare finds it more specific than the pattern "/a/".
    if (name == "$") {
      if (!last) return Fail(text, "{$} must be the last segment");
      p.segments.push_back({std::string(), false});
      continue;
    }
    const bool restWild = name.ends_with("...");
    if (restWild) name.remove_suffix(3);
    if (!IsWildcardName(name)) return Fail(text, "bad wildcard name {" + std::string(name) + "}");
    // Checked before the two kinds of wildcard part ways, so a rest cannot reuse a segment's name
    // either.
    if (std::find(names.begin(), names.end(), name) != names.end())
      return Fail(text, "duplicate wildcard name {" + std::string(name) + "}");
    names.push_back(name);
    if (restWild) {
      if (!last) return Fail(text, "{" + std::string(name) + "...} must be the last segment");
      // The same flag a trailing slash sets, so "/a/" and "/a/{x...}" compare as equivalent; only
      // restName differs.
      p.rest = true;
      p.restName.assign(name);
    } else {
      p.segments.push_back({std::string(name), true});
    }
  }
  if (!p.method.empty()) p.plain = false;
  return out;
}

// Containment must point the same way for path and method, or one of them be equivalent. "GET
// /a/{x}" against "/a/b" has the wider path but the narrower method, so the two only overlap.
Relation Compare(const Pattern& a, const Pattern& b) {
  const Relation path = ComparePaths(a, b);
  const Relation method = CompareMethods(a.method, b.method);
  if (path == Relation::Disjoint || method == Relation::Disjoint) return Relation::Disjoint;
  if (path == Relation::Overlap) return Relation::Overlap;
  if (path == Relation::Equivalent) return method;
  if (method == Relation::Equivalent || method == path) return path;
  return Relation::Overlap;
}

// Builds a path that both patterns match, provided they are not disjoint: a literal from either
// side wins over a wildcard, and "x" fills a position where both are wild. "/a/{x}" and "/{y}/b"
// give "/a/b".
std::string CommonPath(const Pattern& a, const Pattern& b) {
  const Pattern& longer = a.segments.size() >= b.segments.size() ? a : b;
  const Pattern& shorter = &longer == &a ? b : a;
  std::string out;
  for (size_t i = 0; i < longer.segments.size(); ++i) {
    const PatternSegment* s = &longer.segments[i];
    // Past the shorter pattern's segments its rest takes anything, so the longer one alone decides
    // there.
    if (s->wild && i < shorter.segments.size()) s = &shorter.segments[i];
    out.push_back('/');
    out.append(s->wild ? "x" : s->text);
  }
  // A rest needs one segment more; the empty one shows it best.
  if (longer.rest) out.push_back('/');
  if (out.empty()) out = "/";
  return out;
}

}  // namespace velport::http::internal
