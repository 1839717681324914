// Read buffers of HTTP/1.x connections, and the per-loop pool that lets an
// idle connection hold none.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace velport::http::internal {

// Bytes a connection's read buffer starts with; it grows for long header
// blocks (up to the header limit) and large pipelined batches.
inline constexpr size_t kReadBufferSize = 8192;

// Bytes [begin, end) of [data, data + cap) are received and not yet
// parsed. Moved, never copied.
struct ReadBuffer {
  char* data = nullptr;
  size_t cap = 0;
  size_t begin = 0;
  size_t end = 0;

  ReadBuffer() = default;
  ReadBuffer(ReadBuffer&& o) noexcept;
  ReadBuffer& operator=(ReadBuffer&& o) noexcept;
  ~ReadBuffer();

  bool Held() const noexcept { return data != nullptr; }
  size_t Size() const noexcept { return end - begin; }
  bool Empty() const noexcept { return begin == end; }
  std::string_view Data() const noexcept { return {data + begin, end - begin}; }
  void Consume(size_t n) noexcept;
  // Room for at least `want` more bytes at the end (moves the unparsed
  // bytes to the front, then grows). Returns false when that would pass
  // `limit` bytes in all.
  bool Reserve(size_t want, size_t limit);
  char* Tail() noexcept { return data + end; }
  size_t TailRoom() const noexcept { return cap - end; }
  void Commit(size_t n) noexcept { end += n; }
};

// Buffers of the standard size for the connections of one loop. Runner
// only.
class BufferPool {
 public:
  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();
  // A buffer of at least kReadBufferSize bytes, empty.
  ReadBuffer Take();
  // Takes the buffer back whatever it holds; grown ones are freed, so a
  // request that needed a large buffer keeps none of it afterwards.
  void Give(ReadBuffer&& b) noexcept;

 private:
  std::vector<char*> free_;
};

}  // namespace velport::http::internal
