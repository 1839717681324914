// The allocator nghttp2 gets for one session: blocks come back for the
// same size, what a block held survives growing it, and the spare blocks
// stay within their bound until Release gives them back.
#include "velport/http/internal/h2/session_memory.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace velport::http::internal {
namespace {

struct Mem {
  H2Memory m;
  nghttp2_mem* n = m.Mem();
  void* Malloc(size_t size) { return n->malloc(size, n->mem_user_data); }
  void* Calloc(size_t count, size_t size) { return n->calloc(count, size, n->mem_user_data); }
  void* Realloc(void* p, size_t size) { return n->realloc(p, size, n->mem_user_data); }
  void Free(void* p) { n->free(p, n->mem_user_data); }
};

TEST(H2Memory, FreedBlocksServeTheNextOfTheirSizeAndReleaseEmptiesThem) {
  Mem mem;
  void* a = mem.Malloc(200);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  mem.Free(a);
  EXPECT_GT(mem.m.SpareBytes(), 200u);
  EXPECT_EQ(mem.Malloc(193), a);  // the same class: the same block
  EXPECT_EQ(mem.m.SpareBytes(), 0u);
  mem.Free(a);
  void* other = mem.Malloc(100);  // another class: not that one
  EXPECT_NE(other, a);
  mem.Free(other);
  mem.m.Release();
  EXPECT_EQ(mem.m.SpareBytes(), 0u);
  mem.Free(nullptr);
}

TEST(H2Memory, SpareBlocksStayWithinTheirBound) {
  Mem mem;
  std::vector<void*> blocks;
  for (size_t size : {1, 64, 65, 500, 1024, 1025, 5000})
    for (int i = 0; i < 100; ++i) blocks.push_back(mem.Malloc(size));
  for (void* p : blocks) {
    ASSERT_NE(p, nullptr);
    mem.Free(p);
    EXPECT_LE(mem.m.SpareBytes(), H2Memory::kSpareBytes);
  }
  EXPECT_GT(mem.m.SpareBytes(), H2Memory::kSpareBytes / 2);
}

TEST(H2Memory, ReallocAndCallocKeepTheirPromises) {
  Mem mem;
  // Grown within its class, into a larger one, and past the classes;
  // then shrunk: the bytes written first are there each time.
  auto* p = static_cast<unsigned char*>(mem.Malloc(10));
  for (int i = 0; i < 10; ++i) p[i] = static_cast<unsigned char>(i + 1);
  for (size_t size : {60, 300, 4000, 100000, 20}) {
    p = static_cast<unsigned char*>(mem.Realloc(p, size));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(p[i], i + 1) << size;
  }
  mem.Free(p);
  void* fresh = mem.Realloc(nullptr, 50);
  ASSERT_NE(fresh, nullptr);
  mem.Free(fresh);
  // A recycled block comes zeroed from calloc.
  void* dirty = mem.Malloc(128);
  std::memset(dirty, 0xab, 128);
  mem.Free(dirty);
  auto* zero = static_cast<unsigned char*>(mem.Calloc(16, 8));
  ASSERT_EQ(static_cast<void*>(zero), dirty);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(zero[i], 0) << i;
  mem.Free(zero);
  EXPECT_EQ(mem.Calloc(SIZE_MAX / 2, 4), nullptr);
}

}  // namespace
}  // namespace velport::http::internal
