// LoopFn, the loop's task: captures kept in place or on the heap, moved, and
// released with the task.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "velport/http/internal/loop/loop_fn.h"

namespace velport::http::internal {
namespace {

// A callable's captures live as long as the task, however it moves, and go
// when the task goes, run or not: in place and on the heap alike.
TEST(LoopFn, KeepsItsCapturesUntilDestroyedInPlaceAndOnTheHeap) {
  auto token = std::make_shared<int>(0);
  std::array<char, 2 * LoopFn::kInlineBytes> big{};
  {
    std::vector<LoopFn> tasks;
    tasks.emplace_back([token] { ++*token; });                  // fits in place
    tasks.emplace_back([token, big] { *token += 10 + big[0]; });  // too large: heap
    tasks.emplace_back(std::function<void()>([token] { *token += 100; }));
    EXPECT_EQ(token.use_count(), 4);
    // Growing the vector moves them; each still runs once.
    for (int i = 0; i < 64; ++i) tasks.emplace_back([] {});
    for (LoopFn& t : tasks) t();
    EXPECT_EQ(*token, 111);
    LoopFn moved = std::move(tasks[0]);
    EXPECT_FALSE(tasks[0]);
    EXPECT_TRUE(moved);
    moved = std::move(tasks[1]);  // the first one's captures go now
    EXPECT_EQ(token.use_count(), 3);
    EXPECT_EQ(*token, 111);
  }
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace velport::http::internal
