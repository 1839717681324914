// H2Memory: the allocator one H2Session gives nghttp2. Every request makes
// nghttp2 allocate its stream, its response's HEADERS and DATA items and a
// copy of the response's fields, and free them a loop turn or two later:
// with malloc that is some 1,000 instructions a request, more than the
// frames' packing. Here blocks of up to 1 KiB come in size classes 64
// bytes apart, and freed ones are kept for the next request, up to
// kSpareBytes a session; larger blocks go to malloc and back at once.
//
// What is kept is bounded (kSpareBytes), given back by Release (the
// connection has gone quiet) and by the destructor, which must run after
// nghttp2_session_del.
//
// Threads: the session's, like every nghttp2 call of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nghttp2/nghttp2.h>

namespace velport::http::internal {

class H2Memory {
 public:
  // Spare blocks a session keeps, in bytes as allocated: a request takes
  // four blocks, about 1 KiB, so ten streams in flight find theirs.
  static constexpr size_t kSpareBytes = 16 * 1024;

  H2Memory() noexcept;
  ~H2Memory();
  H2Memory(const H2Memory&) = delete;
  H2Memory& operator=(const H2Memory&) = delete;

  // For nghttp2_session_server_new3 (which copies it).
  nghttp2_mem* Mem() noexcept { return &mem_; }
  // Gives every spare block back to malloc.
  void Release() noexcept;
  // The bytes the spare blocks hold, as allocated.
  size_t SpareBytes() const noexcept { return spareBytes_; }

 private:
  static constexpr size_t kStep = 64;
  static constexpr int kClasses = 16;  // 64, 128, ... 1024 bytes

  void* Allocate(size_t n) noexcept;
  void Free(void* p) noexcept;
  void* Reallocate(void* p, size_t n) noexcept;

  static void* MallocFn(size_t n, void* self);
  static void FreeFn(void* p, void* self);
  static void* CallocFn(size_t count, size_t n, void* self);
  static void* ReallocFn(void* p, size_t n, void* self);

  // A freed block's first bytes link it to the next spare of its class.
  struct Spare {
    Spare* next;
  };
  Spare* spares_[kClasses] = {};
  size_t spareBytes_ = 0;
  nghttp2_mem mem_;
};

}  // namespace velport::http::internal
