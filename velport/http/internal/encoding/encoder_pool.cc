#include "velport/http/internal/encoding/encoder_pool.h"

#include <array>

namespace velport::http::internal {
namespace {

struct Slot {
  Encoder* enc = nullptr;
  size_t bytes = 0;  // its footprint when it was given back
};

// Set once the thread's pool is gone (the thread is ending): an encoder
// given back after that, by another thread-local's teardown, is freed.
thread_local bool tPoolGone = false;

// Oldest first.
struct Pool {
  std::array<Slot, kPoolSlots> idle{};
  size_t count = 0;
  size_t bytes = 0;

  ~Pool() {
    Drain();
    tPoolGone = true;
  }

  Encoder* Remove(size_t i) noexcept {
    Encoder* e = idle[i].enc;
    bytes -= idle[i].bytes;
    for (size_t j = i + 1; j < count; ++j) idle[j - 1] = idle[j];
    idle[--count] = Slot{};
    return e;
  }

  void Drain() noexcept {
    while (count > 0) delete Remove(count - 1);
  }
};

// Reached only through these functions, none of which waits, so the
// thread they run on is the thread whose pool they touch.
thread_local Pool tPool;

}  // namespace

PooledEncoder TakeEncoder(ContentEncoding coding, int level, int64_t size) {
  if (tPoolGone) return PooledEncoder(NewEncoder(coding, level, size).release());
  Pool& p = tPool;
  // The most recently used first: likely the same kind of response.
  for (size_t i = p.count; i-- > 0;) {
    Encoder* e = p.idle[i].enc;
    if (e->Coding() != coding) continue;
    if (e->Restart(level, size)) return PooledEncoder(p.Remove(i));
    // One that broke goes; one of another window stays for the responses
    // it fits.
    if (!e->Restartable()) delete p.Remove(i);
  }
  return PooledEncoder(NewEncoder(coding, level, size).release());
}

void GiveBackEncoder::operator()(Encoder* e) const noexcept {
  if (e == nullptr) return;
  const size_t fp = e->Restartable() ? e->Footprint() : 0;
  if (fp == 0 || fp > kPoolBytes || tPoolGone) {
    delete e;
    return;
  }
  Pool& p = tPool;
  // Room made by freeing the oldest.
  while (p.count > 0 && (p.count == kPoolSlots || p.bytes + fp > kPoolBytes)) delete p.Remove(0);
  p.idle[p.count++] = Slot{e, fp};
  p.bytes += fp;
}

void DrainEncoderPool() noexcept { tPool.Drain(); }

}  // namespace velport::http::internal
