// ReadinessSet: read readiness for the plain connections of one event
// loop, from an epoll set of the loop's own that the loop's io_context
// watches as a single descriptor.
//
// Why not Asio's own wait: its reactor re-arms the descriptor with
// epoll_ctl on every async_wait, one system call per request for a
// keep-alive connection that waits between requests without a buffer.
// Here each connection is added once, edge-triggered, and the io_context
// re-arms only the set, once per batch of ready connections.
//
// Edge-triggered means an event says "something arrived since the last
// event", not "there is something to read": a watcher that stops reading
// before the socket is drained (a read that filled its buffer) must read
// again before it waits. Loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace velport::http::internal {

class ReadinessWatcher {
 public:
  // The descriptor became readable, or hung up, or failed (`events`, the
  // epoll bits, tells which); a read tells the rest. Called on the loop
  // thread, between handlers.
  virtual void OnReadable(uint32_t events) = 0;

 protected:
  ~ReadinessWatcher() = default;
};

class ReadinessSet {
 public:
  explicit ReadinessSet(boost::asio::io_context& ioc);
  ~ReadinessSet();
  ReadinessSet(const ReadinessSet&) = delete;
  ReadinessSet& operator=(const ReadinessSet&) = delete;

  // Watches `fd` for `w` until Remove, keeping `owner` (which owns `w`)
  // alive until then; false (errno set) when the set can't take it.
  // Watchers still in the set when it is destroyed go with it.
  bool Add(int fd, ReadinessWatcher* w, std::shared_ptr<void> owner);
  // Stops watching `fd` and drops its owner; call before closing it. The
  // caller must hold its own reference if the watcher is the one calling.
  void Remove(int fd) noexcept;

 private:
  void Arm();
  void Dispatch();

  int epfd_ = -1;
  boost::asio::posix::stream_descriptor desc_;
  bool armed_ = false;
  std::unordered_map<int, std::shared_ptr<void>> owners_;
};

}  // namespace velport::http::internal
