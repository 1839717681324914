/*
 * Runs a server's accept loops and coordinates their end. Each ServeWith call lists a stack-held
 * Serving under mu_, then alternates between poll and a burst of accepts, passing descriptors to
 * `start` with a loop from the lazily made scheduler. CloseListeners sets closed_, writes to each
 * listed wakeFd and waits on cv_ until the list is empty. The open_ count links accepting and
 * closing: accepts raise it, ConnectionClosed lowers it and signals slotFd_ when a full server
 * gains room.
 */
#include "velport/http/internal/server/server_impl.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "velport/base/values.h"

namespace velport::http {

const Error ErrServerClosed = Error::New("http: Server closed");

namespace {

bool TemporaryAcceptError(int e) {
  switch (e) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

Server::Impl::Impl(HandlerPtr h, const ServerOptions& o)
    : ConnEnv(std::move(h), o) {
  // On failure slotFd_ stays negative, which poll ignores, so a full server then notices a free
  // slot only through its 100 ms timeout.
  slotFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::Impl::~Impl() {
  // The loops stop first, since a connection closing on one may still write to slotFd_.
  StopLoops();
  if (slotFd_ >= 0) ::close(slotFd_);
}

void Server::Impl::ConnectionClosed() noexcept {
  const int max = options.MaxConnections;
  // fetch_sub returns the count before the decrement, so only the step off the limit writes: with
  // a maximum of 100, going from 100 to 99 signals and 99 to 98 does not.
  if (open_.fetch_sub(1, std::memory_order_acq_rel) == max && max > 0 && slotFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(slotFd_, &one, sizeof one);
  }
}

internal::Scheduler& Server::Impl::Sched() {
  std::call_once(schedOnce_, [this] {
    sched_ = std::make_unique<internal::Scheduler>(options, log);
    schedMade_.store(sched_.get(), std::memory_order_release);
  });
  return *sched_;
}

void Server::Impl::StopLoops() {
  schedMade_.store(nullptr, std::memory_order_release);
  if (sched_) sched_->Stop();
  sched_.reset();
}

Error Server::Impl::ServeWith(net::ListenerPtr ln, internal::ConnStarter start) {
  if (!ln) return Error::New("http: no listener to serve");
  Serving s;
  s.ln = ln;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      (void)ln->Close();
      return ErrServerClosed;
    }
    s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wakeFd < 0) {
      const int e = errno;
      (void)ln->Close();
      return Error::Syscall("eventfd", e);
    }
    serving_.push_back(&s);
  }
  internal::Scheduler& sched = Sched();

  Error result;
  bool woken = false;
  std::chrono::milliseconds delay{0};
  const int lnFd = ln->Fd();
  const int maxConns = options.MaxConnections;
  auto atLimit = [&] { return maxConns > 0 && open_.load(std::memory_order_acquire) >= maxConns; };
  while (!woken && !result) {
    // At the limit, wait for a connection to close instead of the
    // listener: new ones stay in its backlog.
    const bool full = atLimit();
    pollfd fds[2] = {{full ? slotFd_ : lnFd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
    // All accept loops of this server share slotFd_, and one loop's read empties it for the
    // others; the timeout makes a loop that missed the signal check the count again.
    const int pr = ::poll(fds, 2, full ? 100 : -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      result = Error::Syscall("poll", errno);
      break;
    }
    if (fds[1].revents != 0) break;
    if (full) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(slotFd_, &v, sizeof v);
      continue;
    }
    // Accept everything pending before waiting again.
    for (;;) {
      if (atLimit()) break;
      auto [fd, err] = ln->Accept();
      if (!err) {
        delay = std::chrono::milliseconds(0);
        // Counted before `start`, so that the connection's close cannot lower the count ahead of
        // this.
        open_.fetch_add(1, std::memory_order_acq_rel);
        start(sched.PickLoop(), fd);
        continue;
      }
      const int e = err.Errno();
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if (e == EINTR) continue;
      if (!TemporaryAcceptError(e)) {
        result = err;
        break;
      }
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      internal::PrintLimited(*log, acceptLogLimit,
                             fmt::format("http: Accept error: {}; retrying in {}", err.Message(), FormatDuration(delay)));
      pollfd wake{s.wakeFd, POLLIN, 0};
      if (::poll(&wake, 1, static_cast<int>(delay.count())) > 0) {
        woken = true;
        break;
      }
    }
  }

  // Out of poll: the listener can close now.
  Error closeErr = ln->Close();
  {
    // CloseListeners writes to wakeFd under the same lock, so unlisting and closing here keeps it
    // from using a closed descriptor or a Serving whose stack frame is gone.
    std::lock_guard lk(mu_);
    serving_.remove(&s);
    if (closed_ && !closeErr_) closeErr_ = closeErr;
    ::close(s.wakeFd);
    cv_.notify_all();
  }
  if (result) return result;
  return ErrServerClosed;
}

void Server::Impl::AddOnShutdown(std::function<void()> fn) {
  {
    std::lock_guard lk(notifyMu_);
    if (!notified_) {
      onShutdown_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void Server::Impl::NotifyShutdown() {
  std::vector<std::function<void()>> fns;
  {
    // Setting the flag and taking the list in one locked step means a callback added concurrently
    // is either in `fns` or called by AddOnShutdown itself, not lost or run twice.
    std::lock_guard lk(notifyMu_);
    if (notified_) return;
    notified_ = true;
    fns.swap(onShutdown_);
  }
  for (auto& fn : fns) fn();
}

Error Server::Impl::CloseListeners() {
  std::unique_lock lk(mu_);
  closed_ = true;
  for (Serving* s : serving_) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s->wakeFd, &one, sizeof one);
  }
  cv_.wait(lk, [&] { return serving_.empty(); });
  return std::exchange(closeErr_, Error());
}

}  // namespace velport::http
