/*
 * Keeps absolute positions in the output: entered_ is where the next queued byte lands, left_ how
 * far sending has got. Add and AddBody record half-open body spans, Left retires the spans it has
 * passed, and BodyLeft adds the sent part of the first open one. Bytes must enter before they are
 * reported as left.
 */
#include "velport/http/internal/wire/body_tally.h"

#include <algorithm>

namespace velport::http::internal {

void BodyTally::Reset() noexcept {
  entered_ = left_ = bodyGone_ = 0;
  spans_.clear();
  first_ = 0;
}

void BodyTally::Add(const iovec* iov, int count, BodySpan body) {
  int64_t total = 0;
  for (int i = 0; i < count; ++i) total += static_cast<int64_t>(iov[i].iov_len);
  if (body.len > 0) {
    const int64_t begin = entered_ + static_cast<int64_t>(body.at);
    AddSpan(begin, std::min(begin + static_cast<int64_t>(body.len), entered_ + total));
  }
  entered_ += total;
}

void BodyTally::AddBody(int64_t n) {
  if (n <= 0) return;
  AddSpan(entered_, entered_ + n);
  entered_ += n;
}

void BodyTally::AddSpan(int64_t begin, int64_t end) {
  if (end <= begin) return;
  // Body right after body (a file after its head's body, plain writes) is
  // one span.
  if (first_ < spans_.size() && spans_.back().end == begin) {
    spans_.back().end = end;
    return;
  }
  spans_.push_back({begin, end});
}

void BodyTally::Left(size_t n) noexcept {
  left_ += static_cast<int64_t>(n);
  // With spans [10,30) and [40,50) and left_ at 45, the first adds 20 here and BodyLeft counts 5
  // of the second.
  while (first_ < spans_.size() && spans_[first_].end <= left_) {
    bodyGone_ += spans_[first_].end - spans_[first_].begin;
    ++first_;
  }
  if (first_ == spans_.size()) {
    spans_.clear();
    first_ = 0;
  }
}

int64_t BodyTally::BodyLeft() const noexcept {
  int64_t n = bodyGone_;
  // Only the first span still open can have begun to leave.
  if (first_ < spans_.size() && spans_[first_].begin < left_) n += left_ - spans_[first_].begin;
  return n;
}

}  // namespace velport::http::internal
