// Header: HTTP header fields in arrival order, with case-insensitive names.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velport::http {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or empty.
  std::string_view Get(std::string_view name) const noexcept;
  bool Has(std::string_view name) const noexcept;
  // Replaces every field `name` with one field.
  void Set(std::string_view name, std::string_view value);
  // Appends a field.
  void Add(std::string_view name, std::string_view value);
  // Removes every field `name`.
  void Del(std::string_view name);
  void Clear() noexcept { fields_.clear(); }

  const std::vector<Field>& Fields() const noexcept { return fields_; }
  bool Empty() const noexcept { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, as header names compare.
bool EqualFold(std::string_view a, std::string_view b) noexcept;

}  // namespace velport::http
