#include "velport/http/header.h"

#include <algorithm>

namespace velport::http {

std::string_view Header::Get(std::string_view name) const noexcept {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return f.second;
  return {};
}

bool Header::Has(std::string_view name) const noexcept {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Append(name, value);
}

void Header::Add(std::string_view name, std::string_view value) { Append(name, value); }

void Header::Append(std::string_view name, std::string_view value) {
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

// Enough for the header of any ordinary request or response; a huge one
// doesn't stay behind in a Header that lives on.
constexpr size_t kMaxSpareFields = 64;
// Text storage of one field kept for reuse; a field with more (a long
// cookie, a large value) is freed, so that one large request leaves no
// large Header behind.
constexpr size_t kMaxSpareFieldBytes = 512;

namespace {

bool Small(const Header::Field& f) noexcept {
  return f.first.capacity() + f.second.capacity() <= kMaxSpareFieldBytes;
}

}  // namespace

void Header::Clear() noexcept {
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
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace velport::http
