// OutBuffer: the bytes an encoder has produced and the wrapper has not yet
// handed on, in storage that grows without being zero-filled first (a
// std::string's resize would write every byte of each step before the
// compressor overwrites it) and is kept when emptied, so one response's
// steps reuse it.
//
// Threads: a plain value of one response, used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace velport::http::internal {

class OutBuffer {
 public:
  // Room for at least `n` more bytes after the end, valid until the next
  // Room, Clear or destruction; Commit says how many of them were written.
  char* Room(size_t n);
  void Commit(size_t n) noexcept { size_ += n; }
  void Append(std::string_view s);

  std::string_view View() const noexcept { return {data_.get(), size_}; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Empties it; the storage stays for the next bytes.
  void Clear() noexcept { size_ = 0; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace velport::http::internal
