#include "velport/http/header.h"

#include <algorithm>
#include <cstring>

namespace velport::http {

Header::Header(const Header& o) { *this = o; }

Header& Header::operator=(const Header& o) {
  if (this == &o) return *this;
  // The other's block is never written while it is read: a reader
  // building its fields meanwhile changes only its fields_.
  const State s = o.state_.load(std::memory_order_acquire);
  if (s == State::Fields) {
    blockUsed_ = 0;
    refCount_ = 0;
    state_.store(State::Fields, std::memory_order_relaxed);
    fields_ = o.fields_;
  } else {
    Clear();
    block_.assign(o.block_.data(), o.blockUsed_);
    blockUsed_ = o.blockUsed_;
    refs_.assign(o.RefsBegin(), o.RefsEnd());
    refCount_ = o.refCount_;
    state_.store(State::Block, std::memory_order_relaxed);
  }
  return *this;
}

Header::Header(Header&& o) noexcept
    : fields_(std::move(o.fields_)),
      spare_(std::move(o.spare_)),
      block_(std::move(o.block_)),
      blockUsed_(std::exchange(o.blockUsed_, 0)),
      refs_(std::move(o.refs_)),
      refCount_(std::exchange(o.refCount_, 0)),
      state_(o.state_.load(std::memory_order_relaxed)) {
  o.block_.clear();
  o.fields_.clear();
  o.refs_.clear();
  o.state_.store(State::Fields, std::memory_order_relaxed);
}

Header& Header::operator=(Header&& o) noexcept {
  if (this == &o) return *this;
  fields_ = std::move(o.fields_);
  spare_ = std::move(o.spare_);
  block_ = std::move(o.block_);
  blockUsed_ = std::exchange(o.blockUsed_, 0);
  refs_ = std::move(o.refs_);
  refCount_ = std::exchange(o.refCount_, 0);
  state_.store(o.state_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  o.block_.clear();
  o.fields_.clear();
  o.refs_.clear();
  o.state_.store(State::Fields, std::memory_order_relaxed);
  return *this;
}

std::string_view Header::Get(std::string_view name) const noexcept {
  std::string_view found;
  EachValue(name, [&](std::string_view v) {
    found = v;
    return true;
  });
  return found;
}

bool Header::Has(std::string_view name) const noexcept {
  bool found = false;
  EachValue(name, [&](std::string_view) { return found = true; });
  return found;
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  // A parsed request's header stays a block (a wrapper that adds a field
  // to it, such as a request ID, doesn't build the fields).
  if (state_.load(std::memory_order_relaxed) == State::Block) {
    AddToBlock(name, value, nullptr, 0);
    return;
  }
  TakeFields();
  Append(name, value);
}

void Header::Append(std::string_view name, std::string_view value) const {
  if (spare_.empty()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  Field& f = spare_.back();
  f.first.assign(name);
  f.second.assign(value);
  fields_.push_back(std::move(f));
  spare_.pop_back();
}

void Header::BuildFields() const {
  for (;;) {
    State s = State::Block;
    if (state_.compare_exchange_strong(s, State::Building, std::memory_order_acquire)) break;
    if (s != State::Building) return;  // built meanwhile (or changed to fields by a writer)
    state_.wait(State::Building, std::memory_order_acquire);
  }
  // The block's fields began on an empty header: fields_ holds none.
  try {
    fields_.reserve(refCount_);
    for (const Ref* r = RefsBegin(); r != RefsEnd(); ++r) Append(NameOf(*r), ValueOf(*r));
  } catch (...) {
    fields_.clear();
    state_.store(State::Block, std::memory_order_release);
    state_.notify_all();
    throw;
  }
  state_.store(State::Both, std::memory_order_release);
  state_.notify_all();
}

void Header::TakeFields() {
  const State s = state_.load(std::memory_order_relaxed);
  if (s == State::Fields) return;
  if (s == State::Block) BuildFields();
  blockUsed_ = 0;
  refCount_ = 0;
  state_.store(State::Fields, std::memory_order_relaxed);
}

void Header::GrowBlock(size_t bytes) {
  block_.resize(std::min(kMaxBlock, std::max({block_.size() * 2, bytes, size_t{1024}})));
}

void Header::AddRef(const Ref& r) {
  if (refCount_ == refs_.size()) refs_.resize(std::max<size_t>(refs_.size() * 2, 16));
  refs_[refCount_++] = r;
}

void Header::AddToBlock(std::string_view name, std::string_view value, const char* from, size_t size) {
  const State s = state_.load(std::memory_order_relaxed);
  const size_t bytes = from != nullptr ? size : name.size() + value.size();
  if ((s == State::Fields && !fields_.empty()) || s == State::Both || bytes > kMaxBlock - blockUsed_) {
    TakeFields();
    Append(name, value);
    return;
  }
  if (block_.size() - blockUsed_ < bytes) GrowBlock(blockUsed_ + bytes);
  const auto at = static_cast<uint32_t>(blockUsed_);
  Ref r{at, static_cast<uint32_t>(name.size()), 0, static_cast<uint32_t>(value.size())};
  char* to = block_.data() + at;
  if (from != nullptr) {
    r.name += static_cast<uint32_t>(name.data() - from);
    r.value = at + static_cast<uint32_t>(value.data() - from);
    if (size > 0) std::memcpy(to, from, size);
  } else {
    if (!name.empty()) std::memcpy(to, name.data(), name.size());
    r.value = at + static_cast<uint32_t>(name.size());
    if (!value.empty()) std::memcpy(to + name.size(), value.data(), value.size());
  }
  blockUsed_ += bytes;
  AddRef(r);
  state_.store(State::Block, std::memory_order_relaxed);
}

// Enough for the header of any ordinary request or response; a huge one
// doesn't stay behind in a Header that lives on.
constexpr size_t kMaxSpareFields = 64;
// Text storage of one field kept for reuse; a field with more (a long
// cookie, a large value) is freed, so that one large request leaves no
// large Header behind.
constexpr size_t kMaxSpareFieldBytes = 512;
// The block's storage kept for the next request's fields: a large
// browser request's (cookies included) fits; a larger one is freed.
constexpr size_t kMaxSpareBlockBytes = 16 << 10;
constexpr size_t kMaxSpareRefs = 4 * kMaxSpareFields;

namespace {

bool Small(const Header::Field& f) noexcept {
  return f.first.capacity() + f.second.capacity() <= kMaxSpareFieldBytes;
}

}  // namespace

void Header::Clear() noexcept {
  if (state_.load(std::memory_order_relaxed) != State::Fields) {
    blockUsed_ = 0;
    refCount_ = 0;
    state_.store(State::Fields, std::memory_order_relaxed);
  }
  if (block_.size() > kMaxSpareBlockBytes) block_ = std::string();
  if (refs_.size() > kMaxSpareRefs) refs_ = {};
  if (fields_.empty() && fields_.capacity() <= kMaxSpareFields * 4) return;
  if (fields_.size() > kMaxSpareFields * 4) {
    fields_ = {};
    return;
  }
  if (spare_.empty() && fields_.size() <= kMaxSpareFields &&
      std::all_of(fields_.begin(), fields_.end(), Small)) {
    // The usual case: the fields become the spares, and the spares'
    // (empty) array takes the next fields.
    spare_.swap(fields_);
    return;
  }
  // Only into room already there: Clear doesn't allocate.
  for (Field& f : fields_) {
    if (spare_.size() >= kMaxSpareFields || spare_.size() == spare_.capacity()) break;
    if (Small(f)) spare_.push_back(std::move(f));
  }
  fields_.clear();
  if (fields_.capacity() > kMaxSpareFields * 4) fields_ = {};
}

void Header::Del(std::string_view name) {
  // None to remove from a block: it stays one.
  if (state_.load(std::memory_order_relaxed) == State::Block && !Has(name)) return;
  TakeFields();
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace velport::http
