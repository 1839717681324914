// Header: the field operations, and a Header reused across many Clears
// (as the server reuses one per loop) behaving exactly like a fresh one.
#include "velport/http/header.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace velport::http {
namespace {

using Fields = std::vector<Header::Field>;

TEST(Header, FieldOperations) {
  Header h;
  h.Add("Content-Type", "text/plain");
  h.Add("X-Many", "1");
  h.Add("x-many", "2");
  h.Add("Empty", "");
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  EXPECT_EQ(h.Get("X-MANY"), "1");
  EXPECT_TRUE(h.Has("empty"));
  EXPECT_EQ(h.Get("empty"), "");
  EXPECT_FALSE(h.Has("missing"));

  h.Set("X-Many", "3");  // replaces both, at the end
  EXPECT_EQ(h.Fields(), (Fields{{"Content-Type", "text/plain"}, {"Empty", ""}, {"X-Many", "3"}}));
  h.Del("CONTENT-TYPE");
  h.Del("never-there");
  EXPECT_EQ(h.Fields(), (Fields{{"Empty", ""}, {"X-Many", "3"}}));
  h.Clear();
  EXPECT_TRUE(h.Empty());
  EXPECT_FALSE(h.Has("X-Many"));
}

// Random rounds of Add/Set/Del on one Header that is cleared between
// rounds, against a plain list of fields: reused storage must never leak
// an old name or value, drop a field or change the order.
TEST(Header, ReuseAcrossClearsMatchesAFreshHeader) {
  std::mt19937 rng(7);
  auto text = [&](size_t maxLen) {
    std::string s(rng() % (maxLen + 1), ' ');
    for (char& c : s) c = static_cast<char>('a' + rng() % 3);
    return s;
  };
  Header reused;
  for (int round = 0; round < 400; ++round) {
    reused.Clear();
    Header fresh;
    Fields model;
    // Sometimes many fields, past what Clear keeps for reuse.
    const int ops = round % 50 == 0 ? 300 : static_cast<int>(rng() % 40);
    for (int i = 0; i < ops; ++i) {
      const std::string name = text(round % 2 ? 40 : 3);
      const std::string value = text(round % 3 ? 60 : 5);
      switch (rng() % 4) {
        case 0:
          reused.Set(name, value);
          fresh.Set(name, value);
          std::erase_if(model, [&](const Header::Field& f) { return f.first == name; });
          model.emplace_back(name, value);
          break;
        case 1:
          reused.Del(name);
          fresh.Del(name);
          std::erase_if(model, [&](const Header::Field& f) { return f.first == name; });
          break;
        default:
          reused.Add(name, value);
          fresh.Add(name, value);
          model.emplace_back(name, value);
      }
    }
    ASSERT_EQ(reused.Fields(), model) << "round " << round;
    ASSERT_EQ(fresh.Fields(), model) << "round " << round;
    // A copy is an independent Header with the same fields.
    Header copy = reused;
    copy.Add("only-in-copy", "x");
    ASSERT_FALSE(reused.Has("only-in-copy"));
    copy.Clear();
    ASSERT_EQ(reused.Fields(), model);
  }
}

}  // namespace
}  // namespace velport::http
