// loadgen: a small keep-alive HTTP/1.1 load client for loopback TCP and
// Unix-domain sockets (wrk speaks no Unix sockets).
//
//   loadgen [options] TARGET        TARGET: 127.0.0.1:8080, [::1]:8080 or a
//                                   socket path (containing "/")
//   -c N      connections (64)      -t N   threads (2)
//   -d SECS   run this long (10)    -n N   or make N requests in total
//   -p N      requests in flight per connection (pipelining; 1)
//   -u PATH   request path ("/")
//   --hold    open the connections, make one request on each, print
//             "ready N" and keep them open until stdin closes, SIGTERM or
//             -d seconds pass (60 by default in this mode)
//
// Prints a summary and one line "RESULT key=value ..." for scripts.
// Only loopback addresses are accepted: this is a benchmark tool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Filled by main from the command line and then shared read-only by the workers, which keep a
// reference to it, so it must outlive them.
struct Options {
  std::string target;
  int connections = 64;
  int threads = 2;
  // A negative value tells main to choose the default, which depends on the mode; an explicit 0 is
  // kept and ends the run at once.
  double seconds = -1;  // unset
  int64_t requests = 0;  // 0: run for `seconds`
  int depth = 1;
  std::string path = "/";
  bool hold = false;
};

// Exits with status 2, while a run that had errors exits with 1, so scripts can tell the two
// apart. Because it never returns, the callers need no error path after a failed check.
[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "loadgen: %s\nusage: loadgen [-c conns] [-t threads] [-d secs | -n requests] [-p depth] "
                       "[-u path] [--hold] HOST:PORT|SOCKET_PATH\n", why);
  std::exit(2);
}

// The peer address, resolved once.
struct Target {
  // Large enough for each of the three address families used here, and zeroed so that fields
  // ParseTarget leaves alone are 0.
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
  std::string host;  // for the Host header
};

// A slash anywhere selects a Unix socket. Anything else must be a host and port, and both IP
// branches refuse addresses outside loopback before any socket is opened.
Target ParseTarget(const std::string& t) {
  Target out;
  if (t.find('/') != std::string::npos) {
    auto* un = reinterpret_cast<sockaddr_un*>(&out.addr);
    // The comparison is >= because one byte must stay free for the terminating NUL, which the
    // zeroed storage supplies after the memcpy.
    if (t.size() >= sizeof(un->sun_path)) Usage("socket path too long");
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, t.data(), t.size());
    // The length covers the family field, the path and its NUL. On Linux "/tmp/a.sock" gives 2 +
    // 11 + 1 = 14.
    out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + t.size() + 1);
    out.family = AF_UNIX;
    out.host = "localhost";
    return out;
  }
  // The last colon is the separator, since an IPv6 host contains colons itself: "[::1]:8080"
  // splits at index 5 into "[::1]" and 8080.
  const size_t colon = t.rfind(':');
  if (colon == std::string::npos) Usage("target needs a port");
  std::string host = t.substr(0, colon);
  const int port = std::atoi(t.c_str() + colon + 1);
  if (port <= 0 || port > 65535) Usage("bad port");
  // inet_pton takes numeric addresses only, so this one name is mapped by hand and no resolver is
  // involved.
  if (host == "localhost") host = "127.0.0.1";
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6->sin6_addr) != 1 ||
        !IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
      Usage("only loopback addresses are allowed");
    out.len = sizeof(sockaddr_in6);
    out.family = AF_INET6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1 || (ntohl(in->sin_addr.s_addr) >> 24) != 127)
      Usage("only loopback addresses are allowed");
    out.len = sizeof(sockaddr_in);
    out.family = AF_INET;
  }
  out.host = t;
  return out;
}

// Steady clock time has no meaning as a date; only the difference between two readings is used.
uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Reads one response off the front of `in`. Returns the bytes it used, 0
// when more are needed, -1 when the bytes are not HTTP.
struct Parsed {
  int status = 0;
  bool close = false;
  bool untilClose = false;  // body ends with the connection
};

// Compares ASCII header names and values without regard to case. The casts matter because
// std::tolower is undefined for negative char values.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Length of a chunked body at the front of `b`, or 0 if incomplete, -1 bad.
long ChunkedLength(std::string_view b) {
  size_t at = 0;
  for (;;) {
    const size_t eol = b.find("\r\n", at);
    if (eol == std::string_view::npos) return 0;
    char* end = nullptr;
    const std::string line(b.substr(at, eol - at));
    // Chunk sizes are hexadecimal. Parsing stops at the first other character, so a chunk
    // extension after ";" is ignored, while a line with no digits at all is an error.
    const unsigned long size = std::strtoul(line.c_str(), &end, 16);
    if (end == line.c_str()) return -1;
    at = eol + 2;
    if (size == 0) {
      // Trailer fields, then an empty line.
      for (;;) {
        const size_t e = b.find("\r\n", at);
        if (e == std::string_view::npos) return 0;
        const bool empty = e == at;
        at = e + 2;
        if (empty) return static_cast<long>(at);
      }
    }
    if (b.size() < at + size + 2) return 0;
    at += size + 2;
  }
}

// Works on whatever has arrived so far and is called again from the same start when it returned 0.
// The fields of p are only meaningful once the head is complete; the one case where 0 comes with
// useful fields is untilClose.
long ParseResponse(std::string_view in, Parsed* p) {
  const size_t end = in.find("\r\n\r\n");
  // A head still unfinished after 1 MiB is treated as garbage, which bounds how much a connection
  // buffers while waiting for it.
  if (end == std::string_view::npos) return in.size() > (1 << 20) ? -1 : 0;
  // Keeps the CRLF of the last header line, so the find in the loop below succeeds for every line.
  const std::string_view head = in.substr(0, end + 2);
  // Twelve bytes is the length of "HTTP/1.1 200", the least needed to read the status at offset 9.
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return -1;
  p->status = std::atoi(std::string(head.substr(9, 3)).c_str());
  // HTTP/1.0 closes by default and later versions keep the connection; a Connection header further
  // down overrides either.
  p->close = head.substr(5, 3) == "1.0";
  long length = -1;
  bool chunked = false;
  size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    const size_t eol = head.find("\r\n", at);
    const std::string_view line = head.substr(at, eol - at);
    at = eol + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (IEquals(name, "content-length")) {
      length = std::atol(std::string(value).c_str());
    } else if (IEquals(name, "transfer-encoding")) {
      chunked = value.find("chunked") != std::string_view::npos;
    } else if (IEquals(name, "connection")) {
      if (IEquals(value, "close")) p->close = true;
      if (IEquals(value, "keep-alive")) p->close = false;
    }
  }
  const size_t body = end + 4;
  // These statuses have no body whatever their headers say, so this test must come before the
  // length and chunked cases.
  if (p->status == 204 || p->status == 304 || p->status / 100 == 1) return static_cast<long>(body);
  if (chunked) {
    const long n = ChunkedLength(in.substr(body));
    // Passes both "need more" (0) and "bad" (-1) through unchanged; only a finished body has the
    // head length added.
    return n <= 0 ? n : static_cast<long>(body) + n;
  }
  // With "HTTP/1.1 200 OK" and "Content-Length: 6" the body starts at 38, so the response is
  // complete once 44 bytes are there and the result is 44.
  if (length >= 0) return in.size() >= body + length ? static_cast<long>(body + length) : 0;
  // With neither length nor chunks only the end of the stream marks the end of the body. Read
  // completes such a response when it sees that end.
  p->untilClose = true;
  return 0;
}

// One connection slot. The slot survives reconnects: Open resets its buffers and gives it a new
// descriptor, and fd is -1 whenever no socket is open.
struct Conn {
  int fd = -1;
  bool connecting = false;
  std::string in;
  std::string out;
  // Bytes of `out` already sent; the rest waits for the socket to become writable.
  size_t outAt = 0;
  std::vector<uint64_t> sent;  // send times of the requests in flight, oldest first
  // Index of the oldest unanswered request. Advancing it avoids erasing from the front of the
  // vector for each response.
  size_t sentHead = 0;
  bool done = false;  // hold mode: got its one response
};

// Each worker fills its own copy without locking; main adds them up after joining the threads.
struct Stats {
  int64_t completed = 0;
  int64_t errors = 0;      // non-2xx/3xx statuses, broken connections, bad bytes
  int64_t reconnects = 0;  // server-closed connections, reopened
  std::vector<uint32_t> latencyUs;
};

std::atomic<bool> gStop{false};

// Only sets a flag, as little else is allowed in a signal handler. The loops poll it at least
// every 100 ms in the workers and every 200 ms in main's hold loop.
void OnSignal(int) { gStop.store(true); }

// Drives its share of the connections from one thread with edge-triggered epoll. Open connects,
// Queue and Flush send, Read matches answers to requests and queues as many new ones, and a lost
// connection goes to reopen_ for the loop to open again. Nothing but gStop is shared with other
// threads while Run is active.
class Worker {
 public:
  Worker(const Options& o, const Target& t, int connections, int64_t budget, int64_t* heldReady)
      : opt_(o), target_(t), budget_(budget), heldReady_(heldReady) {
    // Sized once and never again: epoll and reopen_ hold pointers to the elements, which a
    // reallocation would leave dangling.
    conns_.resize(static_cast<size_t>(connections));
    // No Connection header is needed, as HTTP/1.1 connections persist by default. The text is
    // built once and appended for each request.
    request_ = "GET " + o.path + " HTTP/1.1\r\nHost: " + t.host + "\r\n\r\n";
    stats.latencyUs.reserve(1 << 20);
  }

  void Run(Clock::time_point deadline) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    // Hold mode opens many connections: a few hundred connects at a time
    // keep the listen backlog from overflowing.
    const size_t batch = opt_.hold ? 200 : conns_.size();
    size_t opened = 0;
    // Limits the connections opened but not yet answered. With 200 opened and 50 of them held, 150
    // are pending and 50 more may start. Outside hold mode the batch is all connections, so one
    // call opens everything.
    auto openMore = [&] {
      while (opened < conns_.size() && (opened - held_) < batch) Open(conns_[opened++]);
    };
    openMore();
    epoll_event evs[256];
    while (!gStop.load(std::memory_order_relaxed)) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      // Counts answered and lost requests, not just issued ones, so the loop waits for the answers
      // still in flight.
      if (budget_ > 0 && completedOrFailed_ >= budget_) break;
      if (opt_.hold && held_ == conns_.size()) break;
      if (fatal_) break;
      // The added 1 makes up for rounding down to milliseconds, so the last wait is not a run of
      // zero timeouts. The cap of 100 keeps the stop flag noticed in time.
      const int wait = static_cast<int>(
          std::min<int64_t>(100, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
      // After failed connects, retry soon but not in a tight loop.
      const int n = epoll_wait(ep_, evs, 256, reopen_.empty() ? wait : 1);
      for (int i = 0; i < n; ++i) Handle(*static_cast<Conn*>(evs[i].data.ptr), evs[i].events);
      std::vector<Conn*> again;
      // Taken out before the loop because Open can fail and push the same connection again; that
      // retry then waits for the next round.
      again.swap(reopen_);
      for (Conn* c : again)
        if (!fatal_ && MayIssue()) Open(*c);
      if (opt_.hold) openMore();
    }
    // In hold mode the sockets must outlive this thread, and main closes them later through
    // CloseAll.
    if (!opt_.hold) CloseAll();
  }

  void CloseAll() {
    for (Conn& c : conns_)
      if (c.fd >= 0) {
        ::close(c.fd);
        c.fd = -1;
      }
    if (ep_ >= 0) ::close(ep_);
    ep_ = -1;
  }

  Stats stats;

 private:
  void Open(Conn& c) {
    c.in.clear();
    c.out.clear();
    c.outAt = 0;
    c.sent.clear();
    c.sentHead = 0;
    c.fd = ::socket(target_.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      std::fprintf(stderr, "loadgen: socket: %s\n", std::strerror(errno));
      fatal_ = true;
      return;
    }
    if (target_.family != AF_UNIX) {
      int one = 1;
      ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // The socket is non-blocking, so a TCP connect usually reports EINPROGRESS and its outcome
    // arrives as an event in Handle. Unix sockets tend to connect at once and send from here.
    const int rc = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&target_.addr), target_.len);
    c.connecting = rc < 0 && (errno == EINPROGRESS || errno == EAGAIN);
    if (rc < 0 && !c.connecting) {
      Fail(c, "connect");
      return;
    }
    epoll_event ev{};
    // Edge-triggered for both directions, registered once and never modified. Flush must therefore
    // write until EAGAIN, and Read must drain the socket, or no further event would come.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &c;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    if (!c.connecting) Queue(c, Initial());
  }

  int Initial() const { return opt_.hold ? 1 : opt_.depth; }

  // Whether another request may be sent.
  bool MayIssue() {
    if (opt_.hold) return false;
    if (budget_ > 0 && issued_ >= budget_) return false;
    return true;
  }

  // Adds up to n requests and sends them together, which is what makes pipelining cheap. They
  // share one timestamp taken before sending, so time spent waiting in `out` counts as latency.
  void Queue(Conn& c, int n) {
    const uint64_t now = NowNs();
    for (int i = 0; i < n; ++i) {
      // Hold mode allows one request per connection; otherwise the worker's budget may cut the
      // batch short.
      if (opt_.hold ? !c.sent.empty() : !MayIssue()) break;
      c.out += request_;
      c.sent.push_back(now);
      ++issued_;
    }
    Flush(c);
  }

  void Flush(Conn& c) {
    while (c.outAt < c.out.size()) {
      const ssize_t w = ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN) return;  // EPOLLOUT resumes
        Fail(c, "send");
        return;
      }
      c.outAt += static_cast<size_t>(w);
    }
    // Reached only when everything was sent. After a partial send the buffer stays, and requests
    // queued meanwhile are appended behind the rest, in order.
    c.out.clear();
    c.outAt = 0;
  }

  void Handle(Conn& c, uint32_t events) {
    if (c.fd < 0) return;
    if (c.connecting) {
      // Writability or an error is what ends a pending connect; other events say nothing about it
      // yet.
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        // Fail prints errno, but a failed asynchronous connect reports its error through SO_ERROR
        // instead.
        errno = err;
        Fail(c, "connect");
        return;
      }
      c.connecting = false;
      Queue(c, Initial());
      // Queue sends immediately and may have failed and closed the socket.
      if (c.fd < 0) return;
    }
    if (events & EPOLLOUT) Flush(c);
    if (c.fd < 0) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Read(c, events);
  }

  void Read(Conn& c, uint32_t events) {
    char buf[65536];
    bool eof = false;
    for (;;) {
      const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      if (r > 0) {
        c.in.append(buf, static_cast<size_t>(r));
        // A short read drained the socket; a new edge reports more. Only a
        // pending end of stream must be read to the end now.
        if (static_cast<size_t>(r) < sizeof buf && !(events & (EPOLLRDHUP | EPOLLHUP))) break;
        continue;
      }
      if (r == 0) {
        eof = true;
        break;
      }
      if (errno == EAGAIN) break;
      Fail(c, "recv");
      return;
    }
    int responses = 0;
    bool closeAfter = false;
    size_t at = 0;
    // Several pipelined answers may arrive in one read, so parse until the buffer or the list of
    // unanswered requests runs out.
    while (at < c.in.size() && c.sentHead < c.sent.size()) {
      Parsed p;
      const long used = ParseResponse(std::string_view(c.in).substr(at), &p);
      if (used < 0) {
        Fail(c, nullptr);
        return;
      }
      if (used == 0) {
        if (p.untilClose && eof) {
          Complete(c, p.status);
          at = c.in.size();
          ++responses;
          closeAfter = true;
        }
        break;
      }
      at += static_cast<size_t>(used);
      Complete(c, p.status);
      ++responses;
      if (p.close) {
        closeAfter = true;
        break;
      }
    }
    // Removes all consumed responses in one move; the start of an incomplete one stays at the
    // front for the next read.
    c.in.erase(0, at);
    if (c.sentHead == c.sent.size()) {
      c.sent.clear();
      c.sentHead = 0;
    }
    if (opt_.hold) {
      if (responses > 0 && !c.done) {
        c.done = true;
        ++held_;
        ++*heldReady_;
      }
      if (eof) {
        // The server dropped a held connection: the measurement is off.
        std::fprintf(stderr, "loadgen: server closed a held connection\n");
        ::close(c.fd);
        c.fd = -1;
        ++stats.errors;
      }
      return;
    }
    if (closeAfter || eof) {
      // In-flight requests that got no answer are lost.
      const int64_t lost = static_cast<int64_t>(c.sent.size() - c.sentHead);
      // With four requests in flight and one answer that says close, 4 - 1 = 3 are lost. They
      // count against the budget too, or the loop would wait for answers that cannot come.
      stats.errors += lost;
      completedOrFailed_ += lost;
      ++stats.reconnects;
      ::close(c.fd);
      c.fd = -1;
      reopen_.push_back(&c);
      return;
    }
    // One new request per answer keeps the number in flight at the chosen depth while the budget
    // lasts.
    if (responses > 0) Queue(c, responses);
  }

  // HTTP/1.1 answers in request order, so the oldest send time belongs to this response. Only 2xx
  // and 3xx leave a latency sample; the percentiles ignore errors.
  void Complete(Conn& c, int status) {
    const uint64_t t = NowNs() - c.sent[c.sentHead++];
    ++completedOrFailed_;
    if (status >= 200 && status < 400) {
      ++stats.completed;
      // Stored in microseconds to fit 32 bits, capped at about 71 minutes instead of wrapping.
      stats.latencyUs.push_back(static_cast<uint32_t>(std::min<uint64_t>(t / 1000, UINT32_MAX)));
    } else {
      ++stats.errors;
    }
  }

  // Call it before anything else can change errno, which it prints; a null `what` means the bytes
  // were not HTTP.
  void Fail(Conn& c, const char* what) {
    if (what && errors_logged_++ < 5) std::fprintf(stderr, "loadgen: %s: %s\n", what, std::strerror(errno));
    if (!what && errors_logged_++ < 5) std::fprintf(stderr, "loadgen: response is not HTTP\n");
    // Requests in flight are lost; a failed connect counts as one error.
    const int64_t lost = static_cast<int64_t>(c.sent.size() - c.sentHead);
    stats.errors += std::max<int64_t>(lost, 1);
    // A failed connect adds an error but nothing here, as no request was issued, so it uses up
    // none of the budget.
    completedOrFailed_ += lost;
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    // Give up after many failures: the server is not there.
    if (stats.errors > 1000 && stats.completed == 0) fatal_ = true;
    if (opt_.hold) {
      // Hold mode never retries: one connection that fails before its answer makes the whole count
      // wrong, so the worker stops.
      if (!c.done) fatal_ = true;
    } else if (!fatal_) {
      reopen_.push_back(&c);  // reopened by the loop, not from here
    }
  }

  const Options& opt_;
  const Target& target_;
  std::vector<Conn> conns_;
  std::vector<Conn*> reopen_;
  std::string request_;
  int64_t budget_;
  int64_t issued_ = 0;
  int64_t completedOrFailed_ = 0;
  size_t held_ = 0;
  int64_t* heldReady_;
  int ep_ = -1;
  bool fatal_ = false;
  int errors_logged_ = 0;
};

// Reorders v and returns milliseconds. Of 5 samples, q = 0.5 gives k = 2, the third smallest; the
// min keeps q = 1 inside the vector. nth_element avoids a full sort.
double Percentile(std::vector<uint32_t>& v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances the loop's own i, so the value is not parsed again as an option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "-c") o.connections = std::atoi(next().c_str());
    else if (a == "-t") o.threads = std::atoi(next().c_str());
    else if (a == "-d") o.seconds = std::atof(next().c_str());
    else if (a == "-n") o.requests = std::atoll(next().c_str());
    else if (a == "-p") o.depth = std::atoi(next().c_str());
    else if (a == "-u") o.path = next();
    else if (a == "--hold") o.hold = true;
    else if (!a.empty() && a[0] == '-') Usage(("unknown option " + a).c_str());
    else o.target = a;
  }
  if (o.target.empty()) Usage("no target");
  if (o.connections < 1 || o.threads < 1 || o.depth < 1) Usage("counts must be positive");
  // With -n the 600 seconds are only an upper limit for a server that stops answering.
  if (o.seconds < 0) o.seconds = o.hold ? 60 : (o.requests > 0 ? 600 : 10);
  // Gives every worker at least one connection. The remainder goes to the first ones: 64
  // connections on 3 threads become 22, 21 and 21.
  o.threads = std::min(o.threads, o.connections);
  const Target target = ParseTarget(o.target);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A closed pipe on stdout then gives a write error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  // One slot per worker, so the threads never write the same element. The vector keeps its size
  // because workers hold pointers into it.
  std::vector<int64_t> ready(static_cast<size_t>(o.threads), 0);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; ++t) {
    const int conns = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
    const int64_t budget = o.requests > 0 ? o.requests / o.threads + (t < o.requests % o.threads ? 1 : 0) : 0;
    workers.push_back(std::make_unique<Worker>(o, target, conns, budget, &ready[static_cast<size_t>(t)]));
  }

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  // Captures a reference to the element, so `workers` must not change until the joins below.
  for (auto& w : workers) threads.emplace_back([&w, deadline] { w->Run(deadline); });
  for (auto& t : threads) t.join();
  // Measured from before the first connect, so connection setup lowers the reported rate slightly.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  Stats total;
  for (auto& w : workers) {
    total.completed += w->stats.completed;
    total.errors += w->stats.errors;
    total.reconnects += w->stats.reconnects;
    total.latencyUs.insert(total.latencyUs.end(), w->stats.latencyUs.begin(), w->stats.latencyUs.end());
  }

  if (o.hold) {
    int64_t held = 0;
    for (int64_t r : ready) held += r;
    std::printf("ready %" PRId64 "\n", held);
    std::fflush(stdout);
    if (held != o.connections) {
      std::fprintf(stderr, "loadgen: only %" PRId64 " of %d connections made their request\n", held, o.connections);
      return 1;
    }
    // Hold until stdin closes, a signal, or the time is up.
    while (!gStop.load() && Clock::now() < deadline) {
      pollfd p{0, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Wakes at least every 200 ms to check the flag and the deadline. Input on stdin is read and
      // dropped; only its end, or a read error, stops the hold.
      if (::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 1, 200))) > 0) {
        char c;
        if (::read(0, &c, 1) <= 0) break;
      }
    }
    for (auto& w : workers) w->CloseAll();
    return 0;
  }

  const double p50 = Percentile(total.latencyUs, 0.50);
  const double p99 = Percentile(total.latencyUs, 0.99);
  const double max = total.latencyUs.empty() ? 0 : *std::max_element(total.latencyUs.begin(), total.latencyUs.end()) / 1000.0;
  const double rps = static_cast<double>(total.completed) / elapsed;
  std::printf("loadgen: %d connections, %d threads, depth %d, %.2f s, %s\n", o.connections, o.threads, o.depth,
              elapsed, o.target.c_str());
  std::printf("  requests %" PRId64 "  errors %" PRId64 "  reconnects %" PRId64 "\n", total.completed, total.errors,
              total.reconnects);
  std::printf("  req/s %.1f  latency p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", rps, p50, p99, max);
  std::printf("RESULT rps=%.1f p50_ms=%.3f p99_ms=%.3f requests=%" PRId64 " errors=%" PRId64 "\n", rps, p50, p99,
              total.completed, total.errors);
  // Succeeds only if something completed and nothing failed, so a script can rely on the exit
  // status alone.
  return total.completed > 0 && total.errors == 0 ? 0 : 1;
}
