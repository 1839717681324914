// Arbitrary bytes into the HTTP/1 server codec, in memory: the bytes are
// fed whole, then cut at points the input's first bytes choose, and driven
// as a connection does (tests/support/h1_script.h: each request's body read
// to its end, then answered; persistence decides whether the next is read).
//
// Checked: the same bytes give the same events and the same output however
// they are split; nothing is answered ahead of its request (the output
// after some parts is a prefix of what those bytes give whole, and of the
// whole run's); no event follows an error; responses never outnumber the
// requests whose heads came; each head's fields are the same however the
// bytes were split, and a field looked up by name (before the fields are
// asked for whole) is the first of that name among them.
//
// One allowance: the checks below were written for a parser that looked
// again only at a head's CRLF CRLF once it had asked for more, so that a
// cut run could still be waiting where the whole one had refused, or
// refuse for another reason; they still allow that. The head is now read
// by whole lines, each refused or taken the same however the bytes came,
// so the runs should agree exactly; near the header limit, a 431 on
// either side only has to agree with the other so far.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/h1_script.h"

namespace {

using velport::http::internal::ServerCodec;
using velport::http::internal::testing::H1Script;

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_h1_codec: %s\n", what);
  std::abort();
}

// Small limits, so that the fuzzer reaches them.
ServerCodec::Limits Limits() {
  ServerCodec::Limits l;
  l.maxHeaderBytes = 512;
  l.maxBodyBytes = 256;
  return l;
}

// Refused for the header limit: kept loose from the earlier parser, whose
// accounting near it depended on how the bytes came.
bool AtLimit(const H1Script& s) {
  const std::string& ev = s.Events();
  return ev.size() >= 10 && ev.compare(ev.size() - 10, 10, "error 431\n") == 0;
}

// One of `a` and `b` is a prefix of the other.
bool Agree(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  return a.substr(0, n) == b.substr(0, n);
}

void CheckRun(const H1Script& s) {
  const std::string& ev = s.Events();
  // A line of its own: a method may be called "error" too.
  size_t err = ev.compare(0, 6, "error ") == 0 ? 0 : ev.find("\nerror ");
  if (err != 0 && err != std::string::npos) err += 1;
  if (err != std::string::npos && ev.find('\n', err) + 1 != ev.size()) Fail("an event after an error");
  if (s.Responses() > s.Heads()) Fail("more responses than requests");
  if (!s.LookupsAgree()) Fail("a field looked up by name differs from the fields");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the cuts; the rest is the client's bytes.
  const unsigned seed = data[0];
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  H1Script whole(Limits());
  whole.Feed(in);
  CheckRun(whole);

  std::vector<size_t> cuts;
  if (!in.empty()) {
    size_t at = 0;
    unsigned r = seed * 2654435761u + 1;
    while (cuts.size() < 8) {
      r = r * 1103515245u + 12345u;
      at += 1 + (r >> 16) % (in.size() / 4 + 1);
      if (at >= in.size()) break;
      cuts.push_back(at);
    }
  }
  H1Script split(Limits());
  size_t from = 0;
  for (size_t cut : cuts) {
    split.Feed(in.substr(from, cut - from));
    from = cut;
    H1Script prefix(Limits());
    prefix.Feed(in.substr(0, cut));
    // Cut, the parser may look again only at the head's end: a refusal can
    // come later than whole, never sooner (and may name another reason).
    const std::string_view said = split.OutputBeforeRefusal();
    const std::string_view told = split.EventsBeforeRefusal();
    if (AtLimit(split) || AtLimit(prefix) || AtLimit(whole)) {
      if (!Agree(said, prefix.OutputBeforeRefusal()) || !Agree(said, whole.OutputBeforeRefusal()))
        Fail("output depends on the split (at the header limit)");
      continue;
    }
    if (prefix.Output().compare(0, said.size(), said) != 0) Fail("output depends on bytes not yet come");
    if (whole.Output().compare(0, said.size(), said) != 0) Fail("output not a prefix of the whole");
    if (whole.Events().compare(0, told.size(), told) != 0) Fail("events not a prefix of the whole");
  }
  split.Feed(in.substr(from));
  CheckRun(split);
  // What each run decided before a refusal: the same, or, while one of
  // them still waits for a head's end, one a prefix of the other.
  const std::string_view se = split.EventsBeforeRefusal(), we = whole.EventsBeforeRefusal();
  const std::string_view so = split.OutputBeforeRefusal(), wo = whole.OutputBeforeRefusal();
  const bool cutAtLimit = AtLimit(split) || AtLimit(whole);
  if (split.Stopped() && whole.Stopped() && !cutAtLimit) {
    if (split.Refused() != whole.Refused()) Fail("refused only when cut, or only whole");
    if (se != we) Fail("events depend on the split");
    if (split.FieldLines() != whole.FieldLines()) Fail("fields depend on the split");
    if (so != wo) Fail("output depends on the split");
  } else {
    if (!Agree(se, we)) Fail("events depend on the split");
    if (!Agree(so, wo)) Fail("output depends on the split");
    if (!Agree(split.FieldLines(), whole.FieldLines())) Fail("fields depend on the split");
  }
  return 0;
}
