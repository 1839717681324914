/*
 * Manages malloc'd byte blocks that have one owner at a time: a ReadBuffer or the pool's free
 * list. Take lends a block, Reserve may slide or grow it, and Give pools it again or frees it.
 */
#include "velport/http/internal/loop/read_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace velport::http::internal {

ReadBuffer::ReadBuffer(ReadBuffer&& o) noexcept
    : data(std::exchange(o.data, nullptr)),
      cap(std::exchange(o.cap, 0)),
      begin(std::exchange(o.begin, 0)),
      end(std::exchange(o.end, 0)) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& o) noexcept {
  if (this != &o) {
    std::free(data);
    data = std::exchange(o.data, nullptr);
    cap = std::exchange(o.cap, 0);
    begin = std::exchange(o.begin, 0);
    end = std::exchange(o.end, 0);
  }
  return *this;
}

ReadBuffer::~ReadBuffer() { std::free(data); }

void ReadBuffer::Consume(size_t n) noexcept {
  begin += n;
  // Rewinding once drained regains the whole capacity without a memmove in Reserve.
  if (begin == end) begin = end = 0;
}

bool ReadBuffer::Reserve(size_t want, size_t limit) {
  if (TailRoom() >= want) return true;
  if (begin > 0) {
    // With begin 6000, end 8192 and cap 8192, 2192 bytes move down and the tail room becomes 6000.
    std::memmove(data, data + begin, end - begin);
    end -= begin;
    begin = 0;
    if (TailRoom() >= want) return true;
  }
  if (end >= limit) return false;
  size_t newCap = std::max(cap * 2, end + want);
  newCap = std::min(newCap, limit);
  char* p = static_cast<char*>(std::realloc(data, newCap));
  // A failed realloc leaves the old block intact, so the buffer is still valid when this throws.
  if (p == nullptr) throw std::bad_alloc();
  data = p;
  cap = newCap;
  return true;
}

// Enough for bursts of connections becoming busy at once; more are freed.
constexpr size_t kMaxPooledBuffers = 256;

BufferPool::~BufferPool() {
  for (char* p : free_) std::free(p);
}

ReadBuffer BufferPool::Take() {
  ReadBuffer b;
  if (!free_.empty()) {
    b.data = free_.back();
    free_.pop_back();
  } else {
    b.data = static_cast<char*>(std::malloc(kReadBufferSize));
    if (b.data == nullptr) throw std::bad_alloc();
  }
  b.cap = kReadBufferSize;
  return b;
}

void BufferPool::Give(ReadBuffer&& b) noexcept {
  if (b.data == nullptr) return;
  // Take assumes kReadBufferSize for every pooled block, so no other capacity may enter the list.
  if (b.cap == kReadBufferSize && free_.size() < kMaxPooledBuffers) {
    free_.push_back(std::exchange(b.data, nullptr));
    b.cap = b.begin = b.end = 0;
    return;
  }
  // Move assignment frees the block now, not when the caller's buffer dies.
  b = ReadBuffer();
}

}  // namespace velport::http::internal
