/*
 * Keeps the values derived from a request and reads its body. Path values, the parsed query and a
 * replaced context each sit behind a count or flag that says whether the stored value holds, and
 * ClearDerived resets these for the next use.
 */
#include "velport/http/request.h"

#include "velport/base/cancel_slot.h"

namespace velport::http {

Result<std::string> Request::ReadAll() {
  std::string out;
  if (body == nullptr) return {std::move(out), {}};
  char buf[16384];
  for (;;) {
    auto [n, err] = body->Read(buf, sizeof buf);
    out.append(buf, n);
    if (err) return {std::move(out), err};
    if (n == 0) return {std::move(out), {}};
  }
}

// At most one live slot matches, since SetPathValue replaces the value of a name already there.
std::string_view Request::PathValue(std::string_view name) const noexcept {
  for (size_t i = 0; i < pathValueCount_; ++i)
    if (pathValues_[i].name == name) return pathValues_[i].value;
  return {};
}

void Request::SetPathValue(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < pathValueCount_; ++i) {
    if (pathValues_[i].name == name) {
      pathValues_[i].value.assign(value);
      return;
    }
  }
  // With three slots left from an earlier request and the count at 0, three new names refill them;
  // a fourth grows the vector.
  if (pathValueCount_ == pathValues_.size()) pathValues_.emplace_back();
  PathValueSlot& slot = pathValues_[pathValueCount_++];
  slot.name.assign(name);
  slot.value.assign(value);
}

const Values& Request::Query() {
  if (!queryParsed_) {
    query_ = Values::Parse(RawQuery);
    queryParsed_ = true;
  }
  return query_;
}

const velport::Context& Request::Context() const {
  // Static, because the caller gets a reference that must outlive this call.
  static const velport::Context background = velport::Context::Background();
  if (ownContextSet_) return ownContext_;
  if (cancel_) return cancel_->Get();
  return background;
}

void Request::SetContext(velport::Context ctx) {
  ownContext_ = std::move(ctx);
  ownContextSet_ = true;
}

void Request::ClearDerived() noexcept {
  Pattern = {};
  if (ownContextSet_) {
    ownContext_ = velport::Context::Background();
    ownContextSet_ = false;
  }
  pathValueCount_ = 0;
  // Tested before the flags are reset below; an unparsed query has nothing to clear.
  if (queryParsed_) query_.Clear();
  if (formParsed_) form_.Clear();
  formErr_ = Error();
  queryParsed_ = false;
  formParsed_ = false;
}

}  // namespace velport::http
