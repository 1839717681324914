#include "velport/http/internal/encoding/out_buffer.h"

#include <algorithm>
#include <cstring>

namespace velport::http::internal {

char* OutBuffer::Room(size_t n) {
  if (cap_ - size_ < n) {
    // Doubling: a long body's output is copied a bounded number of times.
    const size_t cap = std::max(size_ + n, cap_ * 2);
    std::unique_ptr<char[]> grown(new char[cap]);
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    cap_ = cap;
  }
  return data_.get() + size_;
}

void OutBuffer::Append(std::string_view s) {
  if (s.empty()) return;
  std::memcpy(Room(s.size()), s.data(), s.size());
  Commit(s.size());
}

}  // namespace velport::http::internal
