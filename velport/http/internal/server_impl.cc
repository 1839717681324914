/*
 * Accepts connections for a server until it is closed or accepting fails for good. ServeWith
 * registers its wake-up descriptor in serving_, polls it beside the listener and passes what it
 * accepts to `start`. CloseListeners sets closed_ and wakes the registered loops, then waits for
 * them to close their listeners and unlist themselves. Both sides meet under mu_, and the
 * scheduler is made by the first ServeWith that gets past registration.
 */
#include "velport/http/internal/server_impl.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "velport/base/log.h"
#include "velport/base/values.h"
#include "velport/http/mux.h"

namespace velport::http {

const Error ErrServerClosed = Error::New("http: Server closed");

namespace {

// These errors leave the accept loop running and only delay its next try; EAGAIN, EWOULDBLOCK and
// EINTR are dealt with before this is asked.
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
    : options(o), handler(h ? std::move(h) : DefaultServeMuxHandler()) {}

Server::Impl::~Impl() { StopLoops(); }

internal::Scheduler& Server::Impl::Sched() {
  std::call_once(schedOnce_, [this] { sched_ = std::make_unique<internal::Scheduler>(options); });
  return *sched_;
}

void Server::Impl::StopLoops() {
  if (sched_) sched_->Stop();
  sched_.reset();
}

Error Server::Impl::ServeWith(net::ListenerPtr ln, internal::ConnStarter start) {
  if (!ln) return Error::New("http: no listener to serve");
  Serving s;
  s.ln = ln;
  {
    std::lock_guard lk(mu_);
    // Checked under the lock that also covers the listing below, so a concurrent CloseListeners
    // either finds this loop in serving_ or has already set closed_.
    if (closed_) {
      (void)ln->Close();
      return ErrServerClosed;
    }
    s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wakeFd < 0) {
      // Saved first because closing the listener may overwrite errno.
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
  while (!woken && !result) {
    pollfd fds[2] = {{lnFd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
    const int pr = ::poll(fds, 2, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      result = Error::Syscall("poll", errno);
      break;
    }
    // Nothing reads wakeFd, so one write keeps it readable, and a wake that arrives outside poll
    // is still seen here.
    if (fds[1].revents != 0) break;
    // Accept everything pending before waiting again.
    for (;;) {
      auto [fd, err] = ln->Accept();
      if (!err) {
        delay = std::chrono::milliseconds(0);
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
      // The waits run 5, 10, 20 and so on to 640, then 1000 ms, since 1280 is capped; only a
      // successful accept resets them.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      Logf("http: Accept error: {}; retrying in {}", err.Message(), FormatDuration(delay));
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
    std::lock_guard lk(mu_);
    serving_.remove(&s);
    if (closed_ && !closeErr_) closeErr_ = closeErr;
    ::close(s.wakeFd);
    cv_.notify_all();
  }
  if (result) return result;
  return ErrServerClosed;
}

Error Server::Impl::CloseListeners() {
  std::unique_lock lk(mu_);
  closed_ = true;
  for (Serving* s : serving_) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s->wakeFd, &one, sizeof one);
  }
  // Must not run on an accept loop's own thread, for instance from `start`: that loop could not
  // unlist itself and the wait would not end.
  cv_.wait(lk, [&] { return serving_.empty(); });
  return std::exchange(closeErr_, Error());
}

}  // namespace velport::http
