#include "velport/http/internal/conn/conn_registry.h"

namespace velport::http::internal {

void ConnRegistry::Add(TrackedConn* c) {
  std::lock_guard lk(mu_);
  conns_.insert(c);
}

void ConnRegistry::Remove(TrackedConn* c) {
  std::lock_guard lk(mu_);
  if (conns_.erase(c) != 0 && conns_.empty()) empty_.notify_all();
}

void ConnRegistry::BeginShutdownAll() {
  std::lock_guard lk(mu_);
  for (TrackedConn* c : conns_) c->BeginShutdown();
}

void ConnRegistry::AbortAll() {
  std::lock_guard lk(mu_);
  for (TrackedConn* c : conns_) c->Abort();
}

Error ConnRegistry::WaitEmpty(const Context& ctx) {
  std::unique_lock lk(mu_);
  if (!ctx.Wait(lk, empty_, [&] { return conns_.empty(); })) {
    Error err = ctx.Err();
    return err ? err : ErrDeadlineExceeded;
  }
  return {};
}

size_t ConnRegistry::Size() {
  std::lock_guard lk(mu_);
  return conns_.size();
}

}  // namespace velport::http::internal
