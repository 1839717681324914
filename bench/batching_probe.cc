// How much a server could gain on this machine by batching its socket
// calls: a minimal HTTP/1.1 "hello" responder with no library under it, in
// two modes that do the same work per request.
//
//   epoll   one recv and one send per request and an epoll_wait per batch
//           of ready connections, as the library's loops do;
//   uring   the same receives and sends as io_uring requests, all of a
//           batch submitted and reaped with one io_uring_enter.
//
// The difference between the two is the most that moving the library's
// transport onto io_uring could give; the difference between "epoll" and
// the library is what the library spends above the bare socket calls.
// One thread per processor it may run on, each with a listener of its own
// on the port (SO_REUSEPORT). It understands only what wrk sends: requests
// without a body, each answered "hello\n". It runs until SIGTERM or SIGINT.
//
//   batching_probe epoll|uring PORT
#include <arpa/inet.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "signal_stop.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "batching_probe: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Fail("bind");
  if (listen(fd, 4096) != 0) Fail("listen");
  return fd;
}

void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The response the library's demonstration program gives, its Date kept
// per thread and renewed once a second.
class Responder {
 public:
  const std::string& Response() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec != second_) {
      second_ = now.tv_sec;
      char date[64];
      tm t{};
      gmtime_r(&now.tv_sec, &t);
      strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &t);
      response_ = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ";
      response_ += date;
      response_ += "\r\n\r\nhello\n";
    }
    return response_;
  }

  // Takes what was received; appends one response per complete request to
  // `out`. False when the input holds more than a request's worth without
  // an end of headers.
  bool Take(std::string& in, std::string_view got, std::string& out) {
    in.append(got);
    size_t start = 0;
    for (size_t end; (end = in.find("\r\n\r\n", start)) != std::string::npos; start = end + 4) out += Response();
    in.erase(0, start);
    return in.size() < 8192;
  }

 private:
  time_t second_ = -1;
  std::string response_;
};

std::atomic<bool> stopping{false};

// ---- epoll ---------------------------------------------------------------

struct EpollConn {
  int fd;
  std::string in, out;
};

void RunEpoll(int port) {
  int listener = Listen(port);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  Responder responder;
  char buf[16384];
  std::vector<epoll_event> events(256);
  while (!stopping.load(std::memory_order_relaxed)) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<EpollConn*>(events[i].data.ptr);
      if (c == nullptr) {
        for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          NoDelay(fd);
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLRDHUP;
          cev.data.ptr = new EpollConn{fd, {}, {}};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      bool close_it = false;
      if (events[i].events & EPOLLIN) {
        ssize_t got = recv(c->fd, buf, sizeof buf, 0);
        if (got > 0) {
          close_it = !responder.Take(c->in, {buf, static_cast<size_t>(got)}, c->out);
        } else if (got == 0 || errno != EAGAIN) {
          close_it = true;
        }
      }
      if (!close_it && !c->out.empty()) {
        ssize_t sent = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
        if (sent > 0) c->out.erase(0, static_cast<size_t>(sent));
        // Rare on loopback with these sizes: wait for room without reading.
        epoll_event cev{};
        cev.events = c->out.empty() ? (EPOLLIN | EPOLLRDHUP) : EPOLLOUT;
        cev.data.ptr = c;
        if (!c->out.empty() || (events[i].events & EPOLLOUT)) epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &cev);
        if (sent < 0 && errno != EAGAIN) close_it = true;
      }
      if (close_it || (events[i].events & (EPOLLERR | EPOLLHUP))) {
        close(c->fd);
        delete c;
      }
    }
  }
}

// ---- io_uring --------------------------------------------------------------

class Ring {
 public:
  explicit Ring(unsigned entries) {
    io_uring_params p{};
    p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
    p.cq_entries = entries * 4;
    fd_ = static_cast<int>(syscall(__NR_io_uring_setup, entries, &p));
    if (fd_ < 0) Fail("io_uring_setup");
    size_t sq_size = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    size_t cq_size = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    if (!(p.features & IORING_FEAT_SINGLE_MMAP)) Fail("io_uring without a single ring mapping");
    size_t size = sq_size > cq_size ? sq_size : cq_size;
    auto* ring = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                                         static_cast<off_t>(IORING_OFF_SQ_RING)));
    if (ring == MAP_FAILED) Fail("mmap ring");
    sqes_ = static_cast<io_uring_sqe*>(mmap(nullptr, p.sq_entries * sizeof(io_uring_sqe), PROT_READ | PROT_WRITE,
                                            MAP_SHARED | MAP_POPULATE, fd_, static_cast<off_t>(IORING_OFF_SQES)));
    if (sqes_ == MAP_FAILED) Fail("mmap sqes");
    sq_tail_ = reinterpret_cast<unsigned*>(ring + p.sq_off.tail);
    sq_mask_ = *reinterpret_cast<unsigned*>(ring + p.sq_off.ring_mask);
    sq_entries_ = p.sq_entries;
    auto* array = reinterpret_cast<unsigned*>(ring + p.sq_off.array);
    for (unsigned i = 0; i < p.sq_entries; ++i) array[i] = i;
    sq_head_ = reinterpret_cast<unsigned*>(ring + p.sq_off.head);
    cq_head_ = reinterpret_cast<unsigned*>(ring + p.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(ring + p.cq_off.tail);
    cq_mask_ = *reinterpret_cast<unsigned*>(ring + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(ring + p.cq_off.cqes);
  }

  io_uring_sqe* Next() {
    if (tail_ - __atomic_load_n(sq_head_, __ATOMIC_ACQUIRE) == sq_entries_) Enter(0);
    io_uring_sqe* sqe = &sqes_[tail_ & sq_mask_];
    std::memset(sqe, 0, sizeof *sqe);
    ++tail_;
    ++pending_;
    return sqe;
  }

  // Submits what is queued and, with `wait`, waits for one completion.
  void Enter(unsigned wait) {
    __atomic_store_n(sq_tail_, tail_, __ATOMIC_RELEASE);
    unsigned flags = wait ? IORING_ENTER_GETEVENTS : 0;
    long r = syscall(__NR_io_uring_enter, fd_, pending_, wait, flags, nullptr, 0);
    if (r < 0 && errno != EINTR && errno != ETIME && errno != EBUSY) Fail("io_uring_enter");
    if (r > 0) pending_ -= static_cast<unsigned>(r);
  }

  template <typename F>
  void Reap(F&& f) {
    unsigned head = *cq_head_;
    unsigned tail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head) f(cqes_[head & cq_mask_]);
    __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
  }

 private:
  int fd_;
  io_uring_sqe* sqes_;
  unsigned *sq_tail_, *sq_head_, *cq_head_, *cq_tail_;
  unsigned sq_mask_, cq_mask_, sq_entries_;
  io_uring_cqe* cqes_;
  unsigned tail_ = 0, pending_ = 0;
};

struct UringConn {
  explicit UringConn(int f) : fd(f) {}
  int fd;
  bool reading = false, closing = false;
  std::string in, queued, sending;
  char buf[16384];
};

enum Op : uint64_t { kAccept = 1, kRecv = 2, kSend = 3 };

uint64_t Tag(UringConn* c, Op op) { return reinterpret_cast<uint64_t>(c) | op; }

void RunUring(int port) {
  int listener = Listen(port);
  Ring ring(1024);
  Responder responder;

  auto arm_accept = [&] {
    io_uring_sqe* sqe = ring.Next();
    sqe->opcode = IORING_OP_ACCEPT;
    sqe->fd = listener;
    sqe->ioprio = IORING_ACCEPT_MULTISHOT;
    sqe->accept_flags = SOCK_CLOEXEC;
    sqe->user_data = kAccept;
  };
  auto recv_on = [&](UringConn* c) {
    io_uring_sqe* sqe = ring.Next();
    sqe->opcode = IORING_OP_RECV;
    sqe->fd = c->fd;
    sqe->addr = reinterpret_cast<uint64_t>(c->buf);
    sqe->len = sizeof c->buf;
    sqe->user_data = Tag(c, kRecv);
    c->reading = true;
  };
  auto send_on = [&](UringConn* c) {
    io_uring_sqe* sqe = ring.Next();
    sqe->opcode = IORING_OP_SEND;
    sqe->fd = c->fd;
    sqe->addr = reinterpret_cast<uint64_t>(c->sending.data());
    sqe->len = static_cast<unsigned>(c->sending.size());
    sqe->msg_flags = MSG_NOSIGNAL;
    sqe->user_data = Tag(c, kSend);
  };
  auto maybe_free = [](UringConn* c) {
    if (c->closing && !c->reading && c->sending.empty()) {
      close(c->fd);
      delete c;
    }
  };

  arm_accept();
  while (!stopping.load(std::memory_order_relaxed)) {
    ring.Enter(1);
    ring.Reap([&](const io_uring_cqe& cqe) {
      auto op = static_cast<Op>(cqe.user_data & 7);
      auto* c = reinterpret_cast<UringConn*>(cqe.user_data & ~uint64_t{7});
      if (op == kAccept) {
        if (cqe.res >= 0) {
          NoDelay(cqe.res);
          recv_on(new UringConn(cqe.res));
        }
        if (!(cqe.flags & IORING_CQE_F_MORE)) arm_accept();
      } else if (op == kRecv) {
        c->reading = false;
        if (cqe.res <= 0 || c->closing ||
            !responder.Take(c->in, {c->buf, static_cast<size_t>(cqe.res)}, c->queued)) {
          c->closing = true;
        } else {
          if (c->sending.empty() && !c->queued.empty()) {
            c->sending.swap(c->queued);
            send_on(c);
          }
          recv_on(c);
        }
        maybe_free(c);
      } else {
        if (cqe.res <= 0) {
          c->closing = true;
          c->sending.clear();
        } else {
          c->sending.erase(0, static_cast<size_t>(cqe.res));
          if (c->sending.empty()) c->sending.swap(c->queued);
          if (!c->sending.empty() && !c->closing) send_on(c);
          if (c->closing) c->sending.clear();
        }
        maybe_free(c);
      }
    });
  }
}

int Usage() {
  std::fprintf(stderr, "usage: batching_probe epoll|uring PORT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  std::string mode = argv[1];
  int port = std::atoi(argv[2]);
  if ((mode != "epoll" && mode != "uring") || port <= 0 || port > 65535) return Usage();

  // Before the workers start, so that only this thread takes the signals.
  const sigset_t set = bench::BlockStopSignals();

  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  int threads = CPU_COUNT(&cpus);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back(mode == "epoll" ? RunEpoll : RunUring, port);
  std::fprintf(stderr, "batching_probe: %s on 127.0.0.1:%d, %d threads\n", mode.c_str(), port, threads);

  int sig = 0;
  sigwait(&set, &sig);
  stopping = true;
  // A uring worker waits in io_uring_enter until a completion comes; it is
  // simplest to end the process here rather than wake each one.
  bench::EndNow(0);
}
