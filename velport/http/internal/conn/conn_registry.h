// The open connections of one Server, which Shutdown and Close walk.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "velport/base/context.h"
#include "velport/base/error.h"

namespace velport::http::internal {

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

class Registration;

// Threads: any; each call takes the registry's lock (and BeginShutdownAll
// and AbortAll call the connections with it held).
class ConnRegistry {
 public:
  void BeginShutdownAll();
  void AbortAll();
  // Waits until no connection is left, or `ctx` ends (then its error).
  Error WaitEmpty(const Context& ctx);
  size_t Size();

 private:
  friend class Registration;
  void Add(Registration* r);
  void Remove(Registration* r);

  std::mutex mu_;
  std::condition_variable_any empty_;
  // The registered connections, linked through their Registrations, so
  // that a connection costs the registry no allocation of its own.
  Registration* first_ = nullptr;
  size_t size_ = 0;
};

// Removes its connection from the registry when destroyed or reset; keep
// it as a member declared after the transport, so it runs before the
// descriptor closes.
class Registration {
 public:
  Registration() = default;
  Registration(ConnRegistry* r, TrackedConn* c) : reg_(r), conn_(c) { reg_->Add(this); }
  // Registers later: a connection owned by a shared_ptr joins once that
  // owns it, since BeginShutdown and Abort take weak_from_this() on other
  // threads, which a constructor may not hand out yet.
  void Join(ConnRegistry* r, TrackedConn* c) {
    Reset();
    reg_ = r;
    conn_ = c;
    reg_->Add(this);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  // Leaves the registry; idempotent. Call before closing the
  // connection's descriptor.
  void Reset() {
    if (reg_) reg_->Remove(this);
    reg_ = nullptr;
  }

 private:
  friend class ConnRegistry;
  ConnRegistry* reg_ = nullptr;
  TrackedConn* conn_ = nullptr;
  // Its neighbours in the registry's list; guarded by the registry's lock.
  Registration* prev_ = nullptr;
  Registration* next_ = nullptr;
};

}  // namespace velport::http::internal
