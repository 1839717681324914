// Header: HTTP header fields in arrival order, with case-insensitive names.
// Names and values are kept as given; nothing is validated or folded.
//
// The fields of a request the server parsed over HTTP/1 are kept as one
// block of text with the place of each name and value in it, which is
// cheap to fill; Get, Has and EachValue read it as it is, and Fields
// builds its strings from it the first time it is asked (one reader
// builds them, any other waits for it). Fields added to it go into the
// block too; the first other change (removing a field that is there)
// turns the block into fields.
//
// Threads: a Header is a plain value and not synchronised: one thread at a
// time may change it, or several may only read it. Views returned by Get
// and references from Fields are valid until the header next changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velport/base/ascii.h"

namespace velport::http {

namespace internal {
class HeaderBlock;  // how the HTTP/1 parser fills a header (h1/header_block.h)
}

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  Header() = default;
  // Copies carry the fields only.
  Header(const Header& o);
  Header& operator=(const Header& o);
  Header(Header&& o) noexcept;
  Header& operator=(Header&& o) noexcept;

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

  // Every field as (name, value), in the order added. The first call on
  // a parsed request's header builds them (and may allocate).
  const std::vector<Field>& Fields() const {
    const State s = state_.load(std::memory_order_acquire);
    if (s == State::Block || s == State::Building) BuildFields();
    return fields_;
  }
  // Calls f(value) with each value (a std::string_view) of the fields
  // named `name`, in the order added; when f returns bool, true stops the
  // walk. Unlike a walk over Fields, it doesn't build a parsed request's
  // fields. f must not change the header.
  template <class F>
  void EachValue(std::string_view name, F&& f) const {
    auto call = [&](std::string_view v) {
      if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view>, bool>) {
        return f(v);
      } else {
        f(v);
        return false;
      }
    };
    if (state_.load(std::memory_order_acquire) != State::Fields) {
      for (const Ref* r = RefsBegin(); r != RefsEnd(); ++r)
        if (EqualFold(NameOf(*r), name) && call(ValueOf(*r))) return;
      return;
    }
    for (const Field& fl : fields_)
      if (EqualFold(fl.first, name) && call(fl.second)) return;
  }
  // Whether there is no field at all.
  bool Empty() const noexcept {
    return state_.load(std::memory_order_acquire) == State::Fields ? fields_.empty() : refCount_ == 0;
  }

 private:
  friend class internal::HeaderBlock;

  // What holds the fields: fields_ (Fields), the block (Block), or both
  // alike (Both: the block's fields built by Fields; Building while a
  // reader builds them).
  enum class State : uint8_t { Fields, Block, Building, Both };
  // A field in block_: the offsets and sizes of its name and value.
  struct Ref {
    uint32_t name, nameSize, value, valueSize;
  };

  // The most bytes of a block (offsets are 32 bits; a header past them
  // goes to fields instead).
  static constexpr size_t kMaxBlock = UINT32_MAX;

  const Ref* RefsBegin() const noexcept { return refs_.data(); }
  const Ref* RefsEnd() const noexcept { return refs_.data() + refCount_; }
  std::string_view NameOf(const Ref& r) const noexcept { return {block_.data() + r.name, r.nameSize}; }
  std::string_view ValueOf(const Ref& r) const noexcept { return {block_.data() + r.value, r.valueSize}; }
  // Appends to fields_, reusing a spare's storage (const for BuildFields).
  void Append(std::string_view name, std::string_view value) const;
  // Block to Both: fields_ built from the block, once; a reader that
  // finds them Building waits.
  void BuildFields() const;
  // Before a change: fields_ holds the fields, the block none.
  void TakeFields();
  // HeaderBlock's: appends a field to the block, its name and value
  // copied from `from`'s first `size` bytes, where they are (one copy for
  // a header line's name and value); or each by itself, with `from` null.
  // To fields when the header has some.
  void AddToBlock(std::string_view name, std::string_view value, const char* from, size_t size);
  // Makes room in the block for `bytes` (at most kMaxBlock).
  void GrowBlock(size_t bytes);
  // Appends a field's place to refs_, growing it.
  void AddRef(const Ref& r);

  mutable std::vector<Field> fields_;
  mutable std::vector<Field> spare_;  // cleared fields whose texts' storage is reused
  // The block: its first blockUsed_ bytes hold the fields' texts; its
  // size is the room (grown by resizing, so that a copy into it needs no
  // check of the string's own).
  std::string block_;
  size_t blockUsed_ = 0;
  // The fields of the block: the first refCount_ of refs_ (sized as the
  // room, as the block is).
  std::vector<Ref> refs_;
  size_t refCount_ = 0;
  mutable std::atomic<State> state_{State::Fields};
};

// ASCII case-insensitive equality, as header names compare; bytes outside
// ASCII must match exactly. Any thread.
using velport::EqualFold;

}  // namespace velport::http
