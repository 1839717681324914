// The server's internals that the transports share: event loops, the
// registry of open connections that Shutdown and Close walk, and the
// accept loop with its per-serve connection starter. Plain HTTP/1.x
// (server.cc) and TLS/HTTP/2 (tls_server.cc, h2_*.cc) build on these.
//
// Threading: each EventLoop is one io_context run by one thread; a
// connection lives on one loop and its handlers run there synchronously.
// Serve's calling thread is the accept thread of that serve.
#pragma once

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "velport/base/error.h"
#include "velport/http/handler.h"
#include "velport/http/readiness.h"
#include "velport/http/request.h"
#include "velport/http/server.h"
#include "velport/net/listener.h"

namespace velport::http::internal {

// Bytes a connection's read buffer starts with; it grows for long header
// blocks (up to the 1 MiB limit) and large pipelined batches.
inline constexpr size_t kReadBufferSize = 8192;

// A connection's read buffer: bytes [begin, end) of [data, data + cap) are
// received and not yet parsed. Moved, never copied.
struct ReadBuffer {
  char* data = nullptr;
  size_t cap = 0;
  size_t begin = 0;
  size_t end = 0;

  ReadBuffer() = default;
  ReadBuffer(ReadBuffer&& o) noexcept;
  ReadBuffer& operator=(ReadBuffer&& o) noexcept;
  ~ReadBuffer();

  bool Held() const noexcept { return data != nullptr; }
  size_t Size() const noexcept { return end - begin; }
  bool Empty() const noexcept { return begin == end; }
  std::string_view Data() const noexcept { return {data + begin, end - begin}; }
  void Consume(size_t n) noexcept;
  // Room for at least `want` more bytes at the end (moves the unparsed
  // bytes to the front, then grows). Returns false when that would pass
  // `limit` bytes in all.
  bool Reserve(size_t want, size_t limit);
  char* Tail() noexcept { return data + end; }
  size_t TailRoom() const noexcept { return cap - end; }
  void Commit(size_t n) noexcept { end += n; }
};

// Read buffers of the standard size for the connections of one loop, so
// that an idle connection can give its buffer back. Loop thread only.
class BufferPool {
 public:
  ~BufferPool();
  // A buffer of at least kReadBufferSize bytes, empty.
  ReadBuffer Take();
  // Takes the buffer back (it must be empty); grown ones are freed.
  void Give(ReadBuffer&& b) noexcept;

 private:
  std::vector<char*> free_;
};

// Scratch space for the one request that a loop's handler runs at a time:
// borrowed by a connection while it builds a response, kept with its
// capacity so that steady traffic allocates nothing.
struct LoopScratch {
  Request request;
  Header responseHeader;
  std::string head;  // the serialised status line and header fields
  std::string body;  // the response body buffered before the head goes out
};

// One event-loop thread with its io_context.
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();  // stops and joins
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& Context() noexcept { return ioc_; }
  boost::asio::io_context::executor_type Executor() noexcept { return ioc_.get_executor(); }

  // Handler accounting: the accept side prefers loops with no handler
  // running, so a handler that blocks delays no new connection.
  void EnterHandler() noexcept { busy_.fetch_add(1, std::memory_order_relaxed); }
  void ExitHandler() noexcept { busy_.fetch_sub(1, std::memory_order_relaxed); }
  bool Busy() const noexcept { return busy_.load(std::memory_order_relaxed) != 0; }

  // Loop thread only.
  BufferPool& Buffers() noexcept { return pool_; }
  ReadinessSet& Readiness() {
    if (!readiness_) readiness_ = std::make_unique<ReadinessSet>(ioc_);
    return *readiness_;
  }
  LoopScratch& Scratch() noexcept { return scratch_; }
  // The current time as an IMF-fixdate ("Tue, 22 Dec 2026 15:04:05 GMT"),
  // formatted at most once a second.
  std::string_view Date() noexcept;

  // Starts the loop's thread the first time; any thread, concurrently.
  void EnsureStarted();
  // Stops the loop (pending handlers are destroyed with the io_context)
  // and joins its thread. Not from the loop's own thread, nor concurrently
  // with EnsureStarted.
  void StopAndJoin();

 private:
  boost::asio::io_context ioc_{1};
  // Right after the io_context, so destroyed just before it: the
  // connections the set still holds go while the io_context is alive.
  std::unique_ptr<ReadinessSet> readiness_;
  std::atomic<int> busy_{0};
  BufferPool pool_;
  LoopScratch scratch_;
  int64_t dateSecond_ = -1;
  char date_[32] = {};
  std::once_flag startOnce_;
  std::thread thread_;
};

// A connection of any kind (HTTP/1.x, TLS, HTTP/2) while it is open.
// Registered from its creation until just before its descriptor closes.
class TrackedConn {
 public:
  virtual ~TrackedConn() = default;
  // Graceful shutdown has begun: close now if idle, otherwise finish the
  // requests in progress (HTTP/1.x: with "Connection: close"; HTTP/2: a
  // GOAWAY) and then close. Called from any thread with the registry's lock
  // held: only hand the work to the connection's loop (post with a
  // weak_ptr), since the object may already be on its way out.
  virtual void BeginShutdown() noexcept = 0;
  // Hard close: called from any thread with the registry's lock held.
  // Typically ::shutdown(fd, SHUT_RDWR), which wakes any blocking I/O of a
  // handler, plus a post that closes the connection on its loop. The
  // descriptor is still open (it closes only after Remove).
  virtual void Abort() noexcept = 0;
};

// The open connections of one Server.
class ConnRegistry {
 public:
  void Add(TrackedConn* c);
  // Idempotent. Call before closing the connection's descriptor.
  void Remove(TrackedConn* c);
  void BeginShutdownAll();
  void AbortAll();
  // Waits until no connection is left, or `ctx` ends (then its error).
  Error WaitEmpty(const Context& ctx);
  size_t Size();

 private:
  std::mutex mu_;
  std::condition_variable_any empty_;
  std::unordered_set<TrackedConn*> conns_;
};

// Removes its connection from the registry when destroyed or reset; keep
// it as a member declared after the socket, so it runs before the socket
// closes.
class Registration {
 public:
  Registration() = default;
  Registration(ConnRegistry* r, TrackedConn* c) : reg_(r), conn_(c) { reg_->Add(conn_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset() {
    if (reg_) reg_->Remove(conn_);
    reg_ = nullptr;
  }

 private:
  ConnRegistry* reg_ = nullptr;
  TrackedConn* conn_ = nullptr;
};

// Starts serving one accepted descriptor (non-blocking, close-on-exec,
// owned by the starter from then on) on `loop`. Runs on the accept thread:
// it must not block; create the connection, register it and post its
// start to the loop.
using ConnStarter = std::function<void(EventLoop& loop, int fd)>;

// The peer of a connected descriptor as RemoteAddr shows it: "ip:port"
// ("[::1]:5000" for IPv6), "@" for a Unix-domain peer.
std::string PeerAddress(int fd);

}  // namespace velport::http::internal

namespace velport::http {

struct Server::Impl {
  explicit Impl(HandlerPtr h);
  ~Impl();

  HandlerPtr handler;  // never null: the default router when none was given
  int threads = 0;     // 0: from the CPU affinity mask

  internal::ConnRegistry conns;
  // Set once by Shutdown or Close; connections then keep nothing alive.
  std::atomic<bool> shuttingDown{false};

  // Serves `ln` with `start` on the accept loop: waits with poll() on the
  // listener and a wake-up eventfd, accepts until EAGAIN, retries temporary
  // failures with a back-off (logged), hands each descriptor to `start`
  // with a loop chosen by PickLoop. Returns ErrServerClosed after Shutdown
  // or Close, or the permanent accept error; the listener is closed by then.
  Error ServeWith(net::ListenerPtr ln, internal::ConnStarter start);

  // The loop for a new connection: the next primary loop (one per
  // thread setting) that is not inside a handler, or, when every one is,
  // the spare loop. Loops start on first use, so a server that has seen
  // few connections runs few threads; on one processor the connections
  // then share one loop instead of two loops taking turns at the core.
  internal::EventLoop& PickLoop();

  // Stops every accept loop and closes its listener; returns the first
  // close error. Marks the server closed so later Serves return at once.
  Error CloseListeners();

  void StopLoops();

 private:
  // One running accept loop; listed while it may still poll its listener.
  struct Serving {
    net::ListenerPtr ln;
    int wakeFd = -1;  // an eventfd: a write wakes the accept loop for good
  };
  void EnsureLoops();

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::list<Serving*> serving_;
  Error closeErr_;  // the first listener close error since CloseListeners

  std::once_flag loopsOnce_;
  // The primary loops, then the spare one.
  std::vector<std::unique_ptr<internal::EventLoop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace velport::http
