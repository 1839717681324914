// HeaderBlock: a Header filled the parser's way (one block of text, the
// fields as spans of it) behaving exactly like one filled by Add, through
// every later read and change, reuse across Clears, copies and moves; and
// its fields built once for readers on several threads.
#include "velport/http/internal/h1/header_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velport::http::internal {
namespace {

using Fields = std::vector<Header::Field>;

// Fills `h` the parser's way: runs of fields from a buffer of header
// lines (as a part of the head comes), and now and then a field by itself
// (a name kept from an earlier part).
void FillFromLines(Header& h, const Fields& fields, std::mt19937& rng) {
  size_t i = 0;
  while (i < fields.size()) {
    if (rng() % 5 == 0) {
      HeaderBlock::Add(h, fields[i].first, fields[i].second);
      ++i;
      continue;
    }
    const size_t end = std::min(fields.size(), i + 1 + rng() % 6);
    std::string part;
    std::vector<std::pair<size_t, size_t>> at;  // name's and value's offsets in part
    for (size_t j = i; j < end; ++j) {
      at.emplace_back(part.size(), 0);
      part += fields[j].first + ":" + std::string(rng() % 3, ' ');
      at.back().second = part.size();
      part += fields[j].second + std::string(rng() % 2, ' ') + "\r\n";
    }
    part += "trailing bytes of the part";
    const size_t run = HeaderBlock::BeginRun(h, part.size());
    ASSERT_NE(run, HeaderBlock::kNoRun);
    const char* last = part.data();
    for (size_t j = i; j < end; ++j) {
      const std::string_view name(part.data() + at[j - i].first, fields[j].first.size());
      const std::string_view value(part.data() + at[j - i].second, fields[j].second.size());
      HeaderBlock::AddToRun(h, run, part.data(), name, value);
      last = value.data() + value.size();
    }
    HeaderBlock::EndRun(h, run, part.data(), static_cast<size_t>(last - part.data()));
    // The part's buffer is the caller's: gone once the run has ended.
    std::fill(part.begin(), part.end(), '#');
    i = end;
  }
}

// Get, Has and EachValue of `h` against the model, for each of `names`.
void CheckReads(const Header& h, const Fields& model, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::vector<std::string_view> want;
    for (const auto& [n, v] : model)
      if (EqualFold(n, name)) want.push_back(v);
    ASSERT_EQ(h.Has(name), !want.empty()) << name;
    ASSERT_EQ(h.Get(name), want.empty() ? "" : want.front()) << name;
    std::vector<std::string_view> got;
    h.EachValue(name, [&](std::string_view v) { got.push_back(v); });
    ASSERT_EQ(got, want) << name;
    // A walk that stops at the first.
    got.clear();
    h.EachValue(name, [&](std::string_view v) {
      got.push_back(v);
      return true;
    });
    ASSERT_EQ(got.size(), std::min<size_t>(want.size(), 1)) << name;
  }
}

TEST(HeaderBlock, ActsLikeFieldsAddedOneByOne) {
  std::mt19937 rng(11);
  auto text = [&](size_t maxLen) {
    std::string s(rng() % (maxLen + 1), ' ');
    for (char& c : s) c = "aAbB-"[rng() % 5];
    return s;
  };
  Header reused;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    reused.Clear();
    Fields model;
    // Now and then past what Clear keeps: many fields, or long values.
    const size_t count = round % 40 == 0 ? 400 : rng() % 20;
    const size_t valueLen = round % 30 == 1 ? 40000 : 12;
    for (size_t i = 0; i < count; ++i) model.emplace_back(text(4) + "n", text(valueLen));
    FillFromLines(reused, model, rng);
    ASSERT_EQ(reused.Empty(), model.empty());
    std::vector<std::string> names;
    for (int q = 0; q < 10; ++q) names.push_back(text(4) + "n");
    CheckReads(reused, model, names);
    if (round % 2 == 0) {
      // The block must go along with a copy made before the build.
      Header early = reused;
      ASSERT_EQ(early.Fields(), model);
    }
    // On half the rounds the fields are asked for whole before the
    // changes below, on the others only after them.
    const bool builtFirst = round % 4 < 2;
    if (builtFirst) {
      ASSERT_EQ(reused.Fields(), model);
      CheckReads(reused, model, names);
    }
    Header copy = reused;
    Header moved = std::move(copy);
    ASSERT_EQ(moved.Fields(), model);
    // Changes: of a field that is there, or of one that is not.
    const bool there = !model.empty() && rng() % 2 == 0;
    const std::string name = there ? model[rng() % model.size()].first : "missing";
    switch (round % 3) {
      case 0:
        reused.Set(name, "set");
        std::erase_if(model, [&](const Header::Field& f) { return EqualFold(f.first, name); });
        model.emplace_back(name, "set");
        break;
      case 1:
        reused.Del(name);
        std::erase_if(model, [&](const Header::Field& f) { return EqualFold(f.first, name); });
        break;
      default:
        reused.Add("added", "v");
        model.emplace_back("added", "v");
    }
    names.insert(names.end(), {name, "added"});
    CheckReads(reused, model, names);
    ASSERT_EQ(reused.Empty(), model.empty());
    // A field the parser adds after a change goes among the others.
    HeaderBlock::Add(reused, "late", "1");
    model.emplace_back("late", "1");
    names.push_back("late");
    CheckReads(reused, model, names);
    ASSERT_EQ(reused.Fields(), model);
  }
}

// EachValue over fields added the ordinary way.
TEST(HeaderBlock, EachValueOverPlainFields) {
  Header h;
  h.Add("A", "1");
  h.Add("b", "2");
  h.Add("a", "3");
  CheckReads(h, h.Fields(), {"a", "B", "c"});
}

// Readers on several threads at once, the first ones before the fields
// are built: each sees every field, and the build happens once.
TEST(HeaderBlock, ReadersOnSeveralThreadsSeeTheSameFields) {
  std::mt19937 rng(3);
  Fields model;
  for (int i = 0; i < 30; ++i) model.emplace_back("Name-" + std::to_string(i), std::string(i * 7, 'v'));
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    Header h;
    FillFromLines(h, model, rng);
    std::latch start(kThreads);
    std::vector<std::thread> readers;
    std::vector<int> bad(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
      readers.emplace_back([&, t] {
        start.arrive_and_wait();
        bad[t] += h.Get("name-29") != model[29].second;
        bad[t] += h.Fields() != model;
        bad[t] += !h.Has("NAME-0") || h.Empty();
        bad[t] += &h.Fields() != &h.Fields();
      });
    }
    for (auto& r : readers) r.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "round " << round << ", thread " << t;
  }
}

}  // namespace
}  // namespace velport::http::internal
