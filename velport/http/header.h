// Header: HTTP header fields in arrival order, with case-insensitive names.
// Names and values are kept as given; nothing is validated or folded.
//
// Threads: a Header is a plain value and not synchronised: one thread at a
// time may change it, or several may only read it. Views returned by Get
// and references from Fields are valid until the header next changes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velport/base/ascii.h"

namespace velport::http {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  Header() = default;
  // Copies carry the fields only.
  Header(const Header& o) : fields_(o.fields_) {}
  Header& operator=(const Header& o) {
    if (this != &o) fields_ = o.fields_;
    return *this;
  }
  Header(Header&&) noexcept = default;
  Header& operator=(Header&&) noexcept = default;

  // The value of the first field named `name`, or empty (also for a field
  // whose value is empty: use Has to tell them apart).
  std::string_view Get(std::string_view name) const noexcept;
  // Whether any field is named `name`.
  bool Has(std::string_view name) const noexcept;
  // Replaces every field `name` with one field, appended at the end.
  void Set(std::string_view name, std::string_view value);
  // Appends a field, keeping any others of the same name.
  void Add(std::string_view name, std::string_view value);
  // Removes every field `name`; none is no error.
  void Del(std::string_view name);
  // Removes every field. The storage of their texts is kept for the
  // fields added next, so a Header reused request after request stops
  // allocating.
  void Clear() noexcept;

  // Every field as (name, value), in the order added.
  const std::vector<Field>& Fields() const noexcept { return fields_; }
  // Whether there is no field at all.
  bool Empty() const noexcept { return fields_.empty(); }

 private:
  void Append(std::string_view name, std::string_view value);

  std::vector<Field> fields_;
  std::vector<Field> spare_;  // cleared fields whose texts' storage is reused
};

// ASCII case-insensitive equality, as header names compare; bytes outside
// ASCII must match exactly. Any thread.
using velport::EqualFold;

}  // namespace velport::http
