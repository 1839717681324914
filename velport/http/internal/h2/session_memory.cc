/*
 * Puts a Head in front of every block handed out, so that freeing and resizing learn a block's
 * class from the pointer alone. nghttp2 enters through the static functions, which turn the user
 * pointer back into the object and call Allocate, Free or Reallocate. These share the spare lists
 * and their byte count without a lock, so calls must not overlap.
 */
#include "velport/http/internal/h2/session_memory.h"

#include <cstdlib>
#include <cstring>

namespace velport::http::internal {

namespace {

// Before every block: its class (or kLarge) and, for a large one, its
// size; 16 bytes keep the block as aligned as malloc's.
struct alignas(16) Head {
  size_t size;  // what the caller may use
  int cls;
};
static_assert(sizeof(Head) == 16);
constexpr int kLarge = -1;

Head* HeadOf(void* p) noexcept { return static_cast<Head*>(p) - 1; }

}  // namespace

H2Memory::H2Memory() noexcept : mem_{this, MallocFn, FreeFn, CallocFn, ReallocFn} {}

// Frees the spares only: blocks still handed out are not tracked here.
H2Memory::~H2Memory() { Release(); }

void H2Memory::Release() noexcept {
  for (Spare*& list : spares_) {
    while (list) {
      Spare* next = list->next;
      std::free(HeadOf(list));
      list = next;
    }
  }
  spareBytes_ = 0;
}

void* H2Memory::Allocate(size_t n) noexcept {
  const int cls = n == 0 ? 0 : static_cast<int>((n - 1) / kStep);
  if (cls >= kClasses) {
    if (n > SIZE_MAX - sizeof(Head)) return nullptr;
    auto* h = static_cast<Head*>(std::malloc(sizeof(Head) + n));
    if (!h) return nullptr;
    h->size = n;
    h->cls = kLarge;
    return h + 1;
  }
  // The whole class size is allotted (65 bytes get 128), so a spare fits later requests of its
  // class.
  const size_t size = kStep * static_cast<size_t>(cls + 1);
  if (Spare* s = spares_[cls]) {
    spares_[cls] = s->next;
    spareBytes_ -= sizeof(Head) + size;
    // Its Head still holds size and class, as the link overwrote only the caller's bytes.
    return s;
  }
  auto* h = static_cast<Head*>(std::malloc(sizeof(Head) + size));
  if (!h) return nullptr;
  h->size = size;
  h->cls = cls;
  return h + 1;
}

void H2Memory::Free(void* p) noexcept {
  if (!p) return;
  Head* h = HeadOf(p);
  const size_t bytes = sizeof(Head) + h->size;
  // Heads count too: 15 spares of 1024 bytes make 15600, and a sixteenth would pass 16384.
  if (h->cls == kLarge || spareBytes_ + bytes > kSpareBytes) return std::free(h);
  auto* s = static_cast<Spare*>(p);
  s->next = spares_[h->cls];
  spares_[h->cls] = s;
  spareBytes_ += bytes;
}

void* H2Memory::Reallocate(void* p, size_t n) noexcept {
  if (!p) return Allocate(n);
  Head* h = HeadOf(p);
  if (n <= h->size && h->cls != kLarge) return p;  // its class holds it
  if (h->cls == kLarge) {
    if (n > SIZE_MAX - sizeof(Head)) return nullptr;
    auto* g = static_cast<Head*>(std::realloc(h, sizeof(Head) + n));
    if (!g) return nullptr;
    // The class stays kLarge even when n is small, so Free never lists the block.
    g->size = n;
    return g + 1;
  }
  void* q = Allocate(n);
  if (!q) return nullptr;
  std::memcpy(q, p, h->size < n ? h->size : n);
  Free(p);
  return q;
}

void* H2Memory::MallocFn(size_t n, void* self) { return static_cast<H2Memory*>(self)->Allocate(n); }

void H2Memory::FreeFn(void* p, void* self) { static_cast<H2Memory*>(self)->Free(p); }

void* H2Memory::CallocFn(size_t count, size_t n, void* self) {
  if (n != 0 && count > SIZE_MAX / n) return nullptr;
  void* p = static_cast<H2Memory*>(self)->Allocate(count * n);
  // A reused spare still holds old bytes.
  if (p) std::memset(p, 0, count * n);
  return p;
}

void* H2Memory::ReallocFn(void* p, size_t n, void* self) { return static_cast<H2Memory*>(self)->Reallocate(p, n); }

}  // namespace velport::http::internal
