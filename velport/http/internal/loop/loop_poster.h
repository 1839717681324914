// LoopPoster: hands work from other threads to a loop for as long as the
// thing it serves (a connection) says the loop is there; afterwards the
// work is dropped, and Post says so.
//
// Threads: any. Close is called by the owner when the loop lets go of it
// (from the owner's destructor, on the loop's thread or the loop's own
// teardown).
#pragma once

#include <functional>
#include <mutex>

#include "velport/http/internal/loop/event_loop.h"

namespace velport::http::internal {

class LoopPoster {
 public:
  explicit LoopPoster(EventLoop& loop) : loop_(loop) {}
  // True when `fn` went to the loop.
  bool Post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (open_) loop_.Post(std::move(fn));
    return open_;
  }
  void Close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  bool open_ = true;
  EventLoop& loop_;
};

}  // namespace velport::http::internal
