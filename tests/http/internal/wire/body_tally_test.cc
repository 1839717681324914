// BodyTally: body bytes among the output bytes that left, whatever framing
// and queueing came between.
#include "velport/http/internal/wire/body_tally.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velport::http::internal {
namespace {

// One step: `n` bytes enter (with `span` of them body, or all of them for
// a file), or `n` bytes leave; then the body that left is `want`.
struct Step {
  enum Kind { Send, File, Leave } kind;
  size_t n;
  BodySpan span;
  int64_t want;
};

TEST(BodyTally, CountsOnlyTheBodyThatLeft) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"head and body in one buffer, leaving in pieces",
       {{Step::Send, 150, {100, 50}, 0}, {Step::Leave, 90, {}, 0}, {Step::Leave, 20, {}, 10},
        {Step::Leave, 40, {}, 50}}},
      // "3e8\r\n" + 1000 + "\r\n", twice, after a head; then the last chunk.
      {"chunk framing is not body",
       {{Step::Send, 80, {}, 0},
        {Step::Send, 1007, {5, 1000}, 0},
        {Step::Send, 1007, {5, 1000}, 0},
        {Step::Send, 5, {}, 0},
        {Step::Leave, 83, {}, 0},
        {Step::Leave, 500, {}, 498},
        {Step::Leave, 507, {}, 1000},
        {Step::Leave, 1002, {}, 2000},
        {Step::Leave, 7, {}, 2000}}},
      {"a file after the head's body, then more body",
       {{Step::Send, 300, {200, 100}, 0},
        {Step::File, 1000000, {}, 0},
        {Step::Send, 10, {0, 10}, 0},
        {Step::Leave, 250, {}, 50},
        {Step::Leave, 600000, {}, 600050},
        {Step::Leave, 400060, {}, 1000110}}},
      // The client went away: what never left is never counted.
      {"bytes that never leave",
       {{Step::Send, 40, {}, 0}, {Step::File, 5000, {}, 0}, {Step::Leave, 1040, {}, 1000}}},
      {"an interim response before the head",
       {{Step::Send, 25, {}, 0}, {Step::Send, 60, {50, 10}, 0}, {Step::Leave, 85, {}, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyTally t;
    std::vector<char> bytes;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      if (s.kind == Step::Send) {
        bytes.assign(s.n, 'x');
        // Split in two buffers, as a head and its body are sent.
        iovec v[2] = {{bytes.data(), s.n / 2}, {bytes.data() + s.n / 2, s.n - s.n / 2}};
        t.Add(v, 2, s.span);
      } else if (s.kind == Step::File) {
        t.AddBody(static_cast<int64_t>(s.n));
      } else {
        t.Left(s.n);
      }
      EXPECT_EQ(t.BodyLeft(), s.want);
    }
    // A new response starts from nothing.
    t.Reset();
    EXPECT_EQ(t.BodyLeft(), 0);
    iovec v{bytes.data(), 1};
    t.Add(&v, 1, {0, 1});
    t.Left(1);
    EXPECT_EQ(t.BodyLeft(), 1);
  }
}

}  // namespace
}  // namespace velport::http::internal
