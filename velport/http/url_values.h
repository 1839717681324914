// Values: the decoded pairs of a query or a form body, in their order,
// with lookup by key (a key may come several times).
//
// Threads: a plain value, not synchronised: one thread at a time may
// change it, or several may only read it. Views returned by Get and All
// are valid until the Values next change.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velport::http {

class Values {
 public:
  using Pair = std::pair<std::string, std::string>;

  Values() = default;
  // The pairs of `raw` in the form encoding ("q=a+b&tag=x&tag=y"); pairs
  // with a broken escape or a ";" are dropped.
  static Values Parse(std::string_view raw);

  // The first value of `key`, or empty (use Has to tell an empty value
  // from none).
  std::string_view Get(std::string_view key) const noexcept;
  bool Has(std::string_view key) const noexcept;
  // Every value of `key`, in order.
  std::vector<std::string_view> All(std::string_view key) const;

  // Appends a pair.
  void Add(std::string key, std::string value);
  void Clear() noexcept { pairs_.clear(); }

  const std::vector<Pair>& Pairs() const noexcept { return pairs_; }
  bool Empty() const noexcept { return pairs_.empty(); }
  size_t Size() const noexcept { return pairs_.size(); }

 private:
  std::vector<Pair> pairs_;
};

}  // namespace velport::http
