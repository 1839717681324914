// ThreadSanitizer can't model the fences in Asio's handler invocation and
// GCC warns about each; Asio's own mutexes order what those fences would.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "velport/http/readiness.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

namespace velport::http::internal {

namespace {

int NewEpoll() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  return fd;
}

}  // namespace

ReadinessSet::ReadinessSet(boost::asio::io_context& ioc) : epfd_(NewEpoll()), desc_(ioc) {
  boost::system::error_code ec;
  desc_.assign(epfd_, ec);
  if (ec) {
    ::close(epfd_);
    throw std::system_error(ec.value(), std::system_category(), "epoll descriptor");
  }
}

// The descriptor object closes the epoll set; the watchers left go with
// owners_.
ReadinessSet::~ReadinessSet() = default;

bool ReadinessSet::Add(int fd, ReadinessWatcher* w, std::shared_ptr<void> owner) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = w;
  owners_[fd] = std::move(owner);
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int e = errno;
    owners_.erase(fd);
    errno = e;
    return false;
  }
  if (!armed_) Arm();
  return true;
}

void ReadinessSet::Remove(int fd) noexcept {
  epoll_event ev{};
  (void)::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
  owners_.erase(fd);
}

void ReadinessSet::Arm() {
  armed_ = true;
  desc_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
    armed_ = false;
    // Cancelled: the loop is going away with the set.
    if (ec) return;
    Dispatch();
    Arm();
  });
}

void ReadinessSet::Dispatch() {
  // A bounded batch, so that timers and other work of the loop get their
  // turn; what is left stays ready and comes with the next wait.
  epoll_event evs[128];
  int n;
  do {
    n = ::epoll_wait(epfd_, evs, 128, 0);
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) static_cast<ReadinessWatcher*>(evs[i].data.ptr)->OnReadable(evs[i].events);
}

}  // namespace velport::http::internal
