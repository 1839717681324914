// Router patterns as values: parsing "METHOD /path/{name}/{rest...}" and
// telling how two patterns' sets of requests relate. Not installed; pure
// functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velport::http::internal {

struct PatternSegment {
  std::string text;  // the literal, or the wildcard's name
  bool wild = false;
};

struct Pattern {
  std::string text;    // as registered
  std::string method;  // empty: every method; "GET" also matches HEAD
  // The segments that must be there, one per "/": "/a/{id}" is {a, {id}},
  // "/a/{$}" is {a, ""} (an empty literal: the path's trailing slash).
  std::vector<PatternSegment> segments;
  // Whether any further segments match (a trailing "/" or "{name...}"):
  // then the path must have at least one segment more than `segments`.
  bool rest = false;
  std::string restName;  // for "{name...}"; empty for a trailing "/"
  bool plain = true;     // no method, no wildcard: a pattern of the old kind
};

struct ParsedPattern {
  Pattern pattern;
  std::string error;  // empty on success, else the text after "http: "
};

ParsedPattern ParsePattern(std::string_view text);

// How the requests matched by `a` relate to those matched by `b`.
enum class Relation {
  Disjoint,      // no request matches both
  Equivalent,    // the same requests
  MoreSpecific,  // a's requests are a strict subset of b's
  MoreGeneral,   // b's are a strict subset of a's
  Overlap,       // some requests match both, neither set holds the other
};
Relation Compare(const Pattern& a, const Pattern& b);

// A path that both patterns match, for messages about conflicts; meant for
// patterns that Compare does not call Disjoint.
std::string CommonPath(const Pattern& a, const Pattern& b);

}  // namespace velport::http::internal
