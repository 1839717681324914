/*
 * Keeps pending functions ordered by time while one detached thread sleeps until the earliest is
 * due. At, Cancel and that thread share two indexes under one mutex. Each entry is in both or in
 * neither, so an id leads to its place in the order.
 */
#include "velport/base/timer_thread.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace velport {

struct TimerThread::State {
  std::mutex mu;
  std::condition_variable cv;
  // The id in the key keeps timers with equal times apart and runs them in the order they were
  // added.
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> due;
  std::unordered_map<Id, Clock::time_point> byId;
  Id next = 1;
  bool started = false;

  void Main() {
    std::unique_lock lk(mu);
    for (;;) {
      if (due.empty()) {
        cv.wait(lk);
        continue;
      }
      const auto first = due.begin()->first.first;
      if (Clock::now() < first) {
        cv.wait_until(lk, first);
        // Looks again after every wake: the first entry may have changed or been cancelled.
        continue;
      }
      auto node = due.extract(due.begin());
      byId.erase(node.key().second);
      lk.unlock();
      node.mapped()();
      node.mapped() = nullptr;  // what it holds goes outside the lock
      lk.lock();
    }
  }
};

TimerThread& TimerThread::Get() {
  static TimerThread t;
  return t;
}

TimerThread::State& TimerThread::S() {
  // Never destroyed: the thread runs for the life of the process, and a
  // context may arm a timer from a static destructor.
  static State* s = new State;
  return *s;
}

TimerThread::Id TimerThread::At(Clock::time_point at, std::function<void()> fn) {
  State& s = S();
  std::lock_guard lk(s.mu);
  if (!s.started) {
    s.started = true;
    std::thread([&s] { s.Main(); }).detach();
  }
  const Id id = s.next++;
  const bool soonest = s.due.empty() || at < s.due.begin()->first.first;
  s.due.emplace(std::make_pair(at, id), std::move(fn));
  s.byId.emplace(id, at);
  if (soonest) s.cv.notify_one();
  return id;
}

void TimerThread::Cancel(Id id) {
  State& s = S();
  // Declared before the lock, so destroyed after its release: destroying what the function
  // captured may then call At or Cancel without deadlock.
  std::function<void()> dropped;
  std::lock_guard lk(s.mu);
  auto it = s.byId.find(id);
  if (it == s.byId.end()) return;
  auto node = s.due.extract(std::make_pair(it->second, id));
  s.byId.erase(it);
  dropped = std::move(node.mapped());
}

}  // namespace velport
