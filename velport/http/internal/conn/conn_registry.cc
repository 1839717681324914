#include "velport/http/internal/conn/conn_registry.h"

namespace velport::http::internal {

void ConnRegistry::Add(Registration* r) {
  std::lock_guard lk(mu_);
  r->prev_ = nullptr;
  r->next_ = first_;
  if (first_) first_->prev_ = r;
  first_ = r;
  ++size_;
}

void ConnRegistry::Remove(Registration* r) {
  std::lock_guard lk(mu_);
  (r->prev_ ? r->prev_->next_ : first_) = r->next_;
  if (r->next_) r->next_->prev_ = r->prev_;
  r->prev_ = r->next_ = nullptr;
  if (--size_ == 0) empty_.notify_all();
}

void ConnRegistry::BeginShutdownAll() {
  std::lock_guard lk(mu_);
  for (Registration* r = first_; r; r = r->next_) r->conn_->BeginShutdown();
}

void ConnRegistry::AbortAll() {
  std::lock_guard lk(mu_);
  for (Registration* r = first_; r; r = r->next_) r->conn_->Abort();
}

Error ConnRegistry::WaitEmpty(const Context& ctx) {
  std::unique_lock lk(mu_);
  if (!ctx.Wait(lk, empty_, [&] { return size_ == 0; })) {
    Error err = ctx.Err();
    return err ? err : ErrDeadlineExceeded;
  }
  return {};
}

size_t ConnRegistry::Size() {
  std::lock_guard lk(mu_);
  return size_;
}

}  // namespace velport::http::internal
