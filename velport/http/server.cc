// ThreadSanitizer can't model the fences in Asio's handler invocation and
// GCC warns about each; Asio's own mutexes order what those fences would.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "velport/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <boost/asio/executor_work_guard.hpp>

#include "velport/base/log.h"
#include "velport/base/values.h"
#include "velport/http/http1_connection.h"
#include "velport/http/mux.h"
#include "velport/http/response.h"
#include "velport/http/server_internal.h"

namespace velport::http {

const Error ErrServerClosed = Error::New("http: Server closed");

namespace internal {

// --- ReadBuffer and BufferPool ---

ReadBuffer::ReadBuffer(ReadBuffer&& o) noexcept
    : data(std::exchange(o.data, nullptr)),
      cap(std::exchange(o.cap, 0)),
      begin(std::exchange(o.begin, 0)),
      end(std::exchange(o.end, 0)) {}

ReadBuffer& ReadBuffer::operator=(ReadBuffer&& o) noexcept {
  if (this != &o) {
    std::free(data);
    data = std::exchange(o.data, nullptr);
    cap = std::exchange(o.cap, 0);
    begin = std::exchange(o.begin, 0);
    end = std::exchange(o.end, 0);
  }
  return *this;
}

ReadBuffer::~ReadBuffer() { std::free(data); }

void ReadBuffer::Consume(size_t n) noexcept {
  begin += n;
  if (begin == end) begin = end = 0;
}

bool ReadBuffer::Reserve(size_t want, size_t limit) {
  if (TailRoom() >= want) return true;
  if (begin > 0) {
    std::memmove(data, data + begin, end - begin);
    end -= begin;
    begin = 0;
    if (TailRoom() >= want) return true;
  }
  if (end >= limit) return false;
  size_t newCap = std::max(cap * 2, end + want);
  newCap = std::min(newCap, limit);
  char* p = static_cast<char*>(std::realloc(data, newCap));
  if (p == nullptr) throw std::bad_alloc();
  data = p;
  cap = newCap;
  return true;
}

// Enough for bursts of connections becoming busy at once; more are freed.
constexpr size_t kMaxPooledBuffers = 256;

BufferPool::~BufferPool() {
  for (char* p : free_) std::free(p);
}

ReadBuffer BufferPool::Take() {
  ReadBuffer b;
  if (!free_.empty()) {
    b.data = free_.back();
    free_.pop_back();
  } else {
    b.data = static_cast<char*>(std::malloc(kReadBufferSize));
    if (b.data == nullptr) throw std::bad_alloc();
  }
  b.cap = kReadBufferSize;
  return b;
}

void BufferPool::Give(ReadBuffer&& b) noexcept {
  if (b.data == nullptr) return;
  if (b.cap == kReadBufferSize && free_.size() < kMaxPooledBuffers) {
    free_.push_back(std::exchange(b.data, nullptr));
    b.cap = b.begin = b.end = 0;
    return;
  }
  b = ReadBuffer();
}

// --- EventLoop ---

EventLoop::EventLoop() = default;

EventLoop::~EventLoop() { StopAndJoin(); }

std::string_view EventLoop::Date() noexcept {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec != dateSecond_) {
    dateSecond_ = ts.tv_sec;
    FormatHttpDate(ts.tv_sec, date_);
  }
  return {date_, 29};
}

void EventLoop::EnsureStarted() {
  std::call_once(startOnce_, [this] {
    thread_ = std::thread([this] {
      auto guard = boost::asio::make_work_guard(ioc_);
      ioc_.run();
    });
  });
}

void EventLoop::StopAndJoin() {
  if (!thread_.joinable()) return;
  ioc_.stop();
  thread_.join();
}

// --- ConnRegistry ---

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

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) return "@";
  return {};
}

namespace {

int DefaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  return std::max(n, 1);
}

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

// Serves a plain connection: HTTP/1.x over the socket itself.
void StartPlain(Server::Impl& srv, EventLoop& loop, int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int family = AF_INET;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) family = ss.ss_family;
  if (family == AF_INET || family == AF_INET6) {
    // Responses leave in one write each; waiting to coalesce only adds latency.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  std::string peer = PeerAddress(fd);
  auto conn = std::make_shared<Http1Connection<RawSocket>>(srv, loop, RawSocket(fd), std::move(peer));
  conn->Start();
}

}  // namespace
}  // namespace internal

// --- Server::Impl ---

Server::Impl::Impl(HandlerPtr h) : handler(h ? std::move(h) : DefaultServeMuxHandler()) {}

Server::Impl::~Impl() = default;

void Server::Impl::EnsureLoops() {
  std::call_once(loopsOnce_, [this] {
    const int n = threads > 0 ? threads : internal::DefaultThreads();
    // The primaries and the spare; threads start on first use.
    loops_.reserve(static_cast<size_t>(n) + 1);
    for (int i = 0; i <= n; ++i) loops_.push_back(std::make_unique<internal::EventLoop>());
  });
}

internal::EventLoop& Server::Impl::PickLoop() {
  EnsureLoops();
  const size_t n = loops_.size() - 1;
  const size_t start = next_.fetch_add(1, std::memory_order_relaxed);
  internal::EventLoop* pick = loops_[n].get();
  for (size_t i = 0; i < n; ++i) {
    internal::EventLoop& l = *loops_[(start + i) % n];
    if (!l.Busy()) {
      pick = &l;
      break;
    }
  }
  pick->EnsureStarted();
  return *pick;
}

void Server::Impl::StopLoops() {
  for (auto& l : loops_) l->StopAndJoin();
  loops_.clear();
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
  EnsureLoops();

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
    if (fds[1].revents != 0) break;
    // Accept everything pending before waiting again.
    for (;;) {
      auto [fd, err] = ln->Accept();
      if (!err) {
        delay = std::chrono::milliseconds(0);
        start(PickLoop(), fd);
        continue;
      }
      const int e = err.Errno();
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if (e == EINTR) continue;
      if (!internal::TemporaryAcceptError(e)) {
        result = err;
        break;
      }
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
  cv_.wait(lk, [&] { return serving_.empty(); });
  return std::exchange(closeErr_, Error());
}

// --- Server ---

Server::Server(HandlerPtr handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

Server::~Server() {
  (void)Close();
  impl_->StopLoops();
}

Error Server::Serve(net::ListenerPtr ln) {
  Impl& impl = *impl_;
  return impl_->ServeWith(std::move(ln), [&impl](internal::EventLoop& loop, int fd) {
    internal::StartPlain(impl, loop, fd);
  });
}

Error Server::Shutdown(const Context& ctx) {
  impl_->shuttingDown.store(true, std::memory_order_release);
  Error lnErr = impl_->CloseListeners();
  impl_->conns.BeginShutdownAll();
  if (Error err = impl_->conns.WaitEmpty(ctx)) return err;
  return lnErr;
}

Error Server::Close() {
  impl_->shuttingDown.store(true, std::memory_order_release);
  Error lnErr = impl_->CloseListeners();
  impl_->conns.AbortAll();
  return lnErr;
}

void Server::SetThreads(int n) { impl_->threads = n; }

}  // namespace velport::http
