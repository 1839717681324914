// TurnBudget: how many reads and writes in a row a handler's I/O may make
// without a wait before it gives its loop's other work a turn
// (Parker::Yield). A client that always has more to send, or takes all it
// is sent, never makes a call wait, so without a bound the handler would
// never park, and the loop's other connections would wait behind it until
// the watchdog handed the loop to another thread (and the next such
// handler did the same).
//
// Threads: one per connection, used by whoever runs its handler.
#pragma once

namespace velport::http::internal {

class TurnBudget {
 public:
  // Before a call: true once the calls since the last wait reach the bound
  // (and counting starts again).
  bool Spent() noexcept {
    if (++calls_ < kCalls) return false;
    calls_ = 0;
    return true;
  }
  void Waited() noexcept { calls_ = 0; }

 private:
  // About one read's worth of WebSocket echoes 16 deep: lower tails than
  // 32 in alternating runs, for little throughput.
  static constexpr unsigned kCalls = 16;
  unsigned calls_ = 0;
};

}  // namespace velport::http::internal
