// ws_load: a small WebSocket load client for loopback TCP and Unix-domain
// sockets. Each connection makes the HTTP/1.1 upgrade handshake (checking
// the 101 and Sec-WebSocket-Accept; no extension is offered, so every frame
// travels uncompressed), then keeps DEPTH messages in flight and sends one
// more for each echo it gets back.
//
//   ws_load [options] TARGET        TARGET: 127.0.0.1:8080, [::1]:8080 or a
//                                   socket path (containing "/")
//   -c N      connections (64)      -t N   threads (2)
//   -d SECS   run this long (10)    -n N   or have N messages echoed in total
//   -p N      messages in flight per connection (1)
//   -s BYTES  message size (32)     --binary  binary messages (text otherwise)
//   -u PATH   upgrade path ("/ws/echo")
//   --hold    open the connections, finish each handshake, print "ready N"
//             and keep them open and idle (answering pings) until stdin
//             closes, SIGTERM or -d seconds pass (60 by default in this mode)
//
// Every echo must come back whole, in order, with the type and bytes that
// were sent; anything else counts as an error. Pings from the server are
// answered with pongs in every mode. Prints a summary and one line
// "RESULT key=value ..." for scripts. Only loopback addresses are accepted:
// this is a benchmark tool.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string target;
  int connections = 64;
  int threads = 2;
  double seconds = -1;   // unset
  int64_t messages = 0;  // 0: run for `seconds`
  int depth = 1;
  size_t size = 32;
  bool binary = false;
  std::string path = "/ws/echo";
  bool hold = false;
};

// Messages above this are refused: the tool keeps one whole frame in its
// read buffer, and the bench's interest is small messages.
constexpr size_t kMaxSize = 1 << 20;
// A handshake answer longer than this is refused.
constexpr size_t kMaxResponseHeader = 16 << 10;
// A handshake that gets no answer in this time fails.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// Handshakes under way at once per thread in hold mode, which opens many
// connections: more would overflow the server's listen backlog.
constexpr size_t kHoldBatch = 200;

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "ws_load: %s\nusage: ws_load [-c conns] [-t threads] [-d secs | -n messages] [-p depth] "
               "[-s bytes] [--binary] [-u path] [--hold] HOST:PORT|SOCKET_PATH\n",
               why);
  std::exit(2);
}

// The peer address, resolved once.
struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
  std::string host;  // for the Host header
};

Target ParseTarget(const std::string& t) {
  Target out;
  if (t.find('/') != std::string::npos) {
    auto* un = reinterpret_cast<sockaddr_un*>(&out.addr);
    if (t.size() >= sizeof(un->sun_path)) Usage("socket path too long");
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, t.data(), t.size());
    out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + t.size() + 1);
    out.family = AF_UNIX;
    out.host = "localhost";
    return out;
  }
  const size_t colon = t.rfind(':');
  if (colon == std::string::npos) Usage("target needs a port");
  std::string host = t.substr(0, colon);
  const int port = std::atoi(t.c_str() + colon + 1);
  if (port <= 0 || port > 65535) Usage("bad port");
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

uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Whether the comma-separated list `v` holds `token` (case-insensitive).
bool HasToken(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    const size_t comma = v.find(',');
    if (IEquals(Trim(v.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

std::string Base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// The Sec-WebSocket-Accept a server must answer to `key`.
std::string AcceptFor(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_Digest(in.data(), in.size(), md, &mdLen, EVP_sha1(), nullptr) != 1) {
    std::fprintf(stderr, "ws_load: SHA-1 is not available\n");
    std::exit(1);
  }
  return Base64(md, mdLen);
}

// Checks a handshake answer (the header, through its empty line). Returns
// an empty string when it accepts the upgrade, otherwise why not.
std::string CheckHandshake(std::string_view head, const std::string& accept) {
  const size_t eol = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, eol);
  if (statusLine.substr(0, 5) != "HTTP/" || statusLine.size() < 12)
    return "the answer is not HTTP: \"" + std::string(statusLine.substr(0, 80)) + "\"";
  if (statusLine.substr(9, 3) != "101") return "the server answered \"" + std::string(statusLine.substr(0, 120)) + "\"";
  bool upgrade = false, connection = false;
  std::string got;
  size_t at = eol + 2;
  while (at < head.size()) {
    const size_t e = head.find("\r\n", at);
    if (e == std::string_view::npos || e == at) break;
    const std::string_view line = head.substr(at, e - at);
    at = e + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "a header line without a colon in the 101";
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    if (IEquals(name, "upgrade")) upgrade = IEquals(value, "websocket");
    else if (IEquals(name, "connection")) connection = connection || HasToken(value, "upgrade");
    else if (IEquals(name, "sec-websocket-accept")) got = std::string(value);
    else if (IEquals(name, "sec-websocket-extensions")) return "the 101 names extensions, though none was offered";
    else if (IEquals(name, "sec-websocket-protocol")) return "the 101 names a subprotocol, though none was offered";
  }
  if (!upgrade) return "the 101 lacks \"Upgrade: websocket\"";
  if (!connection) return "the 101 lacks \"Connection: Upgrade\"";
  if (got.empty()) return "the 101 lacks Sec-WebSocket-Accept";
  if (got != accept) return "Sec-WebSocket-Accept is \"" + got + "\", not \"" + accept + "\"";
  return {};
}

// Round-trip times in a log-linear histogram of nanoseconds: 64 buckets per
// power of two (within 1.6%), a fixed 30 KiB however long the run.
class Histogram {
 public:
  void Add(uint64_t ns) {
    ++counts_[Index(ns)];
    ++total_;
    max_ = std::max(max_, ns);
  }
  void Merge(const Histogram& o) {
    for (size_t i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
    max_ = std::max(max_, o.max_);
  }
  // The q-quantile in milliseconds (the middle of its bucket).
  double QuantileMs(double q) const {
    if (total_ == 0) return 0;
    const uint64_t rank = std::min(total_ - 1, static_cast<uint64_t>(q * static_cast<double>(total_)));
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen > rank) return static_cast<double>(std::min(Middle(i), max_)) / 1e6;
    }
    return static_cast<double>(max_) / 1e6;
  }
  double MaxMs() const { return static_cast<double>(max_) / 1e6; }

 private:
  static constexpr size_t kBuckets = 128 + 58 * 64;
  static size_t Index(uint64_t v) {
    if (v < 128) return static_cast<size_t>(v);
    const int e = 63 - __builtin_clzll(v);  // >= 7
    const int shift = e - 6;
    return 128 + static_cast<size_t>(shift - 1) * 64 + static_cast<size_t>((v >> shift) - 64);
  }
  static uint64_t Middle(size_t i) {
    if (i < 128) return i;
    const size_t shift = (i - 128) / 64 + 1;
    const uint64_t m = (i - 128) % 64 + 64;
    return (m << shift) + (uint64_t{1} << shift) / 2;
  }
  std::array<uint64_t, kBuckets> counts_{};
  uint64_t total_ = 0;
  uint64_t max_ = 0;
};

struct Stats {
  int64_t completed = 0;
  int64_t errors = 0;      // bad frames, wrong echoes, broken connections
  int64_t reconnects = 0;  // connections the server ended, reopened
  int64_t pings = 0;       // pings answered
  Histogram latency;
};

std::atomic<bool> gStop{false};
std::atomic<bool> gFatal{false};

void OnSignal(int) { gStop.store(true); }

enum class State { kClosed, kConnecting, kHandshake, kOpen };

struct Conn {
  int fd = -1;
  State state = State::kClosed;
  bool wantOut = false;  // EPOLLOUT registered
  Clock::time_point since;  // when the handshake began
  std::string key;          // Sec-WebSocket-Key sent
  std::vector<char> in;     // bytes read, not yet used: [inHead, inTail)
  size_t inHead = 0, inTail = 0;
  std::string out;  // bytes to send, from outAt
  size_t outAt = 0;
  std::vector<uint64_t> sent;  // send times of the messages in flight, a ring
  size_t sentHead = 0, inFlight = 0;
  // The data message being received (it may come in fragments).
  bool msgOpen = false;
  int msgOpcode = 0;
  size_t msgGot = 0;
  bool ready = false;  // hold mode: counted as ready
};

class Worker {
 public:
  Worker(const Options& o, const Target& t, int connections, int64_t budget, std::atomic<int64_t>* ready)
      : opt_(o), target_(t), budget_(budget), ready_(ready), rng_(std::random_device{}()) {
    conns_.resize(static_cast<size_t>(connections));
    // A frame's header is at most 14 bytes; control frames carry 125 at most.
    inCap_ = 14 + std::max<size_t>(o.size, 125) + 65536;
    // What may wait unsent: the messages in flight and some pongs.
    outCap_ = static_cast<size_t>(o.depth) * (o.size + 14) + (64 << 10);
    payload_.resize(o.size);
    static constexpr char kText[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (size_t i = 0; i < o.size; ++i)
      payload_[i] = o.binary ? static_cast<char>((i * 31 + 7) & 0xff) : kText[i % (sizeof kText - 1)];
  }

  // Runs until the deadline, a stop, the message budget or a fatal error.
  void Run(Clock::time_point deadline) {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) {
      std::fprintf(stderr, "ws_load: epoll_create1: %s\n", std::strerror(errno));
      gFatal.store(true);
      return;
    }
    size_t opened = 0;
    auto openMore = [&] {
      const size_t batch = opt_.hold ? kHoldBatch : conns_.size();
      while (opened < conns_.size() && handshaking_ < batch && !gFatal.load(std::memory_order_relaxed))
        Open(conns_[opened++]);
    };
    openMore();
    epoll_event evs[256];
    while (!gStop.load(std::memory_order_relaxed) && !gFatal.load(std::memory_order_relaxed)) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      if (budget_ > 0 && completedOrFailed_ >= budget_) break;
      const int wait = static_cast<int>(
          std::min<int64_t>(100, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
      // After failures, reopen soon but not in a tight loop.
      const int n = epoll_wait(ep_, evs, 256, reopen_.empty() ? wait : 1);
      for (int i = 0; i < n; ++i) Handle(*static_cast<Conn*>(evs[i].data.ptr), evs[i].events);
      std::vector<Conn*> again;
      again.swap(reopen_);
      for (Conn* c : again)
        if (!gFatal.load(std::memory_order_relaxed) && MayIssue()) Open(*c);
      if (handshaking_ > 0) CheckHandshakeTimeouts();
      openMore();
    }
    CloseAll();
  }

  Stats stats;

 private:
  void CloseAll() {
    // A close frame (1000, normal) first, best effort: the server then
    // sees a clean end rather than a dropped connection.
    static constexpr unsigned char kClose[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe8};
    for (Conn& c : conns_) {
      if (c.fd < 0) continue;
      if (c.state == State::kOpen && c.outAt == c.out.size())
        (void)::send(c.fd, kClose, sizeof kClose, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(c.fd);
      c.fd = -1;
      c.state = State::kClosed;
    }
    if (ep_ >= 0) ::close(ep_);
    ep_ = -1;
  }

  bool MayIssue() const { return opt_.hold || budget_ <= 0 || issued_ < budget_; }

  void Open(Conn& c) {
    c.in.assign(inCap_, 0);
    c.inHead = c.inTail = 0;
    c.out.clear();
    c.outAt = 0;
    c.sent.assign(static_cast<size_t>(opt_.depth), 0);
    c.sentHead = c.inFlight = 0;
    c.msgOpen = false;
    c.msgGot = 0;
    c.wantOut = true;
    c.fd = ::socket(target_.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      Fatal(std::string("socket: ") + std::strerror(errno));
      return;
    }
    if (target_.family != AF_UNIX) {
      int one = 1;
      ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ++handshaking_;
    c.since = Clock::now();
    const int rc = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&target_.addr), target_.len);
    if (rc < 0 && errno != EINPROGRESS && errno != EAGAIN) {
      c.state = State::kConnecting;
      Broken(c, std::string("connect: ") + std::strerror(errno));
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;  // level-triggered
    ev.data.ptr = &c;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    c.state = State::kConnecting;
    if (rc == 0) StartHandshake(c);
  }

  void StartHandshake(Conn& c) {
    c.state = State::kHandshake;
    unsigned char raw[16];
    for (unsigned char& b : raw) b = static_cast<unsigned char>(rng_());
    c.key = Base64(raw, sizeof raw);
    c.out = "GET " + opt_.path + " HTTP/1.1\r\nHost: " + target_.host +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + c.key +
            "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    c.outAt = 0;
    Flush(c);
  }

  void CheckHandshakeTimeouts() {
    const auto now = Clock::now();
    for (Conn& c : conns_)
      if (c.fd >= 0 && (c.state == State::kConnecting || c.state == State::kHandshake) &&
          now - c.since > kHandshakeTimeout)
        Broken(c, "no answer to the upgrade request in 10 s");
  }

  // Appends one masked frame, as a client must send them.
  void AppendFrame(Conn& c, int opcode, const char* p, size_t n) {
    unsigned char h[14];
    size_t hl = 0;
    h[hl++] = static_cast<unsigned char>(0x80 | opcode);
    if (n < 126) {
      h[hl++] = static_cast<unsigned char>(0x80 | n);
    } else if (n <= 0xffff) {
      h[hl++] = 0x80 | 126;
      h[hl++] = static_cast<unsigned char>(n >> 8);
      h[hl++] = static_cast<unsigned char>(n);
    } else {
      h[hl++] = 0x80 | 127;
      for (int i = 7; i >= 0; --i) h[hl++] = static_cast<unsigned char>(static_cast<uint64_t>(n) >> (8 * i));
    }
    const uint32_t key = static_cast<uint32_t>(rng_());
    unsigned char mask[4];
    std::memcpy(mask, &key, 4);
    std::memcpy(h + hl, mask, 4);
    hl += 4;
    c.out.append(reinterpret_cast<const char*>(h), hl);
    const size_t at = c.out.size();
    c.out.append(p, n);
    for (size_t i = 0; i < n; ++i) c.out[at + i] = static_cast<char>(c.out[at + i] ^ mask[i & 3]);
  }

  // Queues up to `n` more messages, as far as the budget allows.
  void Queue(Conn& c, int n) {
    const uint64_t now = NowNs();
    for (int i = 0; i < n && MayIssue() && c.inFlight < c.sent.size(); ++i) {
      AppendFrame(c, opt_.binary ? 2 : 1, payload_.data(), payload_.size());
      c.sent[(c.sentHead + c.inFlight) % c.sent.size()] = now;
      ++c.inFlight;
      ++issued_;
    }
  }

  void Flush(Conn& c) {
    while (c.outAt < c.out.size()) {
      const ssize_t w = ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN) break;
        Broken(c, std::string("send: ") + std::strerror(errno));
        return;
      }
      c.outAt += static_cast<size_t>(w);
    }
    if (c.outAt == c.out.size()) {
      c.out.clear();
      c.outAt = 0;
    } else if (c.outAt > (64 << 10)) {
      c.out.erase(0, c.outAt);
      c.outAt = 0;
    }
    if (c.out.size() - c.outAt > outCap_) {
      Broken(c, "the server sends pings faster than it reads the pongs");
      return;
    }
    // Level-triggered: ask for EPOLLOUT only while bytes wait.
    const bool want = c.outAt < c.out.size() || c.state == State::kConnecting;
    if (want != c.wantOut) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
      ev.data.ptr = &c;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
      c.wantOut = want;
    }
  }

  void Handle(Conn& c, uint32_t events) {
    if (c.fd < 0) return;
    if (c.state == State::kConnecting) {
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        Broken(c, std::string("connect: ") + std::strerror(err));
        return;
      }
      StartHandshake(c);
      if (c.fd < 0) return;
    } else if (events & EPOLLOUT) {
      Flush(c);
      if (c.fd < 0) return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Read(c);
  }

  // One read a call (the poll is level-triggered, so what is left is
  // reported again), then whatever whole frames the buffer holds.
  void Read(Conn& c) {
    if (c.inHead > 0 && c.inHead == c.inTail) c.inHead = c.inTail = 0;
    if (c.inHead > 0 && c.in.size() - c.inTail < 32768) {
      // What is left is part of one frame, so the move is short.
      std::memmove(c.in.data(), c.in.data() + c.inHead, c.inTail - c.inHead);
      c.inTail -= c.inHead;
      c.inHead = 0;
    }
    // Cannot happen: a frame longer than the buffer is refused unread.
    if (c.inTail == c.in.size()) {
      Broken(c, "the read buffer is full");
      return;
    }
    const ssize_t r = ::recv(c.fd, c.in.data() + c.inTail, c.in.size() - c.inTail, 0);
    if (r < 0) {
      if (errno == EAGAIN) return;
      Broken(c, std::string("recv: ") + std::strerror(errno));
      return;
    }
    if (r == 0) {
      Broken(c, c.state == State::kHandshake ? "the server closed the connection before its 101"
                                             : "the server closed the connection");
      return;
    }
    c.inTail += static_cast<size_t>(r);
    if (c.state == State::kHandshake) {
      const std::string_view have(c.in.data() + c.inHead, c.inTail - c.inHead);
      const size_t end = have.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (have.size() > kMaxResponseHeader) Broken(c, "the answer to the upgrade request has no end of header");
        return;
      }
      const std::string why = CheckHandshake(have.substr(0, end + 4), AcceptFor(c.key));
      if (!why.empty()) {
        Fatal("handshake on " + opt_.path + " failed: " + why);
        return;
      }
      c.inHead += end + 4;  // what follows is frames already
      c.state = State::kOpen;
      --handshaking_;
      if (opt_.hold) {
        if (!c.ready) {
          c.ready = true;
          ready_->fetch_add(1);
        }
      } else {
        Queue(c, opt_.depth);
      }
    }
    int echoed = 0;
    for (;;) {
      const int got = NextFrame(c);
      if (got < 0) return;  // the connection is gone
      if (got == 0) break;
      if (got == 2) ++echoed;
    }
    if (echoed > 0 && !opt_.hold) Queue(c, echoed);
    Flush(c);
  }

  // Handles the frame at the front of the buffer. Returns 0 when it is not
  // all there yet, 1 for a frame used, 2 for one that completed an echo,
  // -1 when the connection failed.
  int NextFrame(Conn& c) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.in.data() + c.inHead);
    const size_t have = c.inTail - c.inHead;
    if (have < 2) return 0;
    const bool fin = p[0] & 0x80;
    const int opcode = p[0] & 0x0f;
    if (p[0] & 0x70) return Broken(c, "a frame with RSV bits set, though no extension was agreed");
    if (p[1] & 0x80) return Broken(c, "a masked frame from the server");
    uint64_t len = p[1] & 0x7f;
    size_t hl = 2;
    if (len == 126) {
      if (have < 4) return 0;
      len = (uint64_t{p[2]} << 8) | p[3];
      hl = 4;
    } else if (len == 127) {
      if (have < 10) return 0;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      hl = 10;
    }
    const bool control = opcode >= 8;
    if (control && (!fin || len > 125)) return Broken(c, "a fragmented or long control frame");
    if (!control && len > opt_.size) return Broken(c, "a data frame longer than the message sent");
    if (have < hl + len) return 0;  // fits: the buffer holds a whole frame
    const char* body = c.in.data() + c.inHead + hl;
    const size_t n = static_cast<size_t>(len);
    c.inHead += hl + n;
    switch (opcode) {
      case 0x9:  // ping: pong with its payload
        ++stats.pings;
        AppendFrame(c, 0xA, body, n);
        return 1;
      case 0xA:  // an unasked pong may come: ignored
        return 1;
      case 0x8: {
        std::string why = "the server closed the WebSocket";
        if (n >= 2)
          why += " with " + std::to_string((static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1])) +
                 " \"" + std::string(body + 2, n - 2) + "\"";
        return Broken(c, why);
      }
      case 0x1:
      case 0x2:
        if (c.msgOpen) return Broken(c, "a new message inside a fragmented one");
        c.msgOpen = true;
        c.msgOpcode = opcode;
        c.msgGot = 0;
        break;
      case 0x0:
        if (!c.msgOpen) return Broken(c, "a continuation frame with no message begun");
        break;
      default:
        return Broken(c, "a frame with an unknown opcode " + std::to_string(opcode));
    }
    if (c.inFlight == 0) return Broken(c, "a message that echoes nothing sent");
    if (c.msgGot + n > payload_.size() || std::memcmp(body, payload_.data() + c.msgGot, n) != 0)
      return Broken(c, "an echo whose bytes differ from the message sent");
    c.msgGot += n;
    if (!fin) return 1;
    c.msgOpen = false;
    if (c.msgGot != payload_.size()) return Broken(c, "an echo shorter than the message sent");
    if (c.msgOpcode != (opt_.binary ? 2 : 1)) return Broken(c, "an echo of another type than the message sent");
    const uint64_t t = NowNs() - c.sent[c.sentHead];
    c.sentHead = (c.sentHead + 1) % c.sent.size();
    --c.inFlight;
    ++completedOrFailed_;
    ++stats.completed;
    stats.latency.Add(t);
    return 2;
  }

  // A setup that cannot work (a refused handshake): the run ends. `count`
  // is false where the failure was counted already.
  void Fatal(const std::string& why, bool count = true) {
    if (count) ++stats.errors;
    if (!gFatal.exchange(true)) std::fprintf(stderr, "ws_load: %s\n", why.c_str());
  }

  // Ends a connection that failed; in a load run it is opened again.
  // Returns -1 (for NextFrame).
  int Broken(Conn& c, const std::string& why) {
    const bool setup = c.state == State::kConnecting || c.state == State::kHandshake;
    const bool fatal = opt_.hold || (setup && stats.completed == 0);
    if (!fatal && errorsLogged_++ < 5) std::fprintf(stderr, "ws_load: %s\n", why.c_str());
    if (setup) --handshaking_;
    // Messages in flight are lost; a failed setup counts as one error.
    const auto lost = static_cast<int64_t>(c.inFlight);
    stats.errors += std::max<int64_t>(lost, setup ? 1 : 0);
    completedOrFailed_ += lost;
    c.inFlight = 0;
    if (c.fd >= 0) ::close(c.fd);  // also leaves the epoll set
    c.fd = -1;
    c.state = State::kClosed;
    if (opt_.hold) {
      // A dropped held connection makes the measurement wrong.
      Fatal((c.ready ? "a held connection failed: " : "a connection to hold failed: ") + why, false);
      return -1;
    }
    if (setup && stats.completed == 0) {
      Fatal("no connection could be set up: " + why, false);
      return -1;
    }
    ++stats.reconnects;
    if (stats.reconnects > 1000 && stats.completed == 0) Fatal("the server keeps ending the connections", false);
    reopen_.push_back(&c);  // reopened by the loop, not from here
    return -1;
  }

  const Options& opt_;
  const Target& target_;
  std::vector<Conn> conns_;
  std::vector<Conn*> reopen_;
  std::string payload_;
  size_t inCap_ = 0, outCap_ = 0;
  int64_t budget_;
  int64_t issued_ = 0;
  int64_t completedOrFailed_ = 0;
  size_t handshaking_ = 0;
  std::atomic<int64_t>* ready_;
  std::mt19937_64 rng_;  // keys and masks: a benchmark's, not a secret
  int ep_ = -1;
  int errorsLogged_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "-c") o.connections = std::atoi(next().c_str());
    else if (a == "-t") o.threads = std::atoi(next().c_str());
    else if (a == "-d") o.seconds = std::atof(next().c_str());
    else if (a == "-n") o.messages = std::atoll(next().c_str());
    else if (a == "-p") o.depth = std::atoi(next().c_str());
    else if (a == "-s") o.size = static_cast<size_t>(std::atoll(next().c_str()));
    else if (a == "-u") o.path = next();
    else if (a == "--binary") o.binary = true;
    else if (a == "--hold") o.hold = true;
    else if (!a.empty() && a[0] == '-') Usage(("unknown option " + a).c_str());
    else o.target = a;
  }
  if (o.target.empty()) Usage("no target");
  if (o.connections < 1 || o.threads < 1 || o.depth < 1) Usage("counts must be positive");
  if (o.size < 1 || o.size > kMaxSize) Usage("the message size must be 1 to 1048576 bytes");
  if (o.path.empty() || o.path[0] != '/' || o.path.find_first_of(" \r\n") != std::string::npos)
    Usage("the path must start with / and hold no spaces");
  if (o.seconds < 0) o.seconds = o.hold ? 60 : (o.messages > 0 ? 600 : 10);
  o.threads = std::min(o.threads, o.connections);
  // Each thread gets a share of the messages: none may get none.
  if (o.messages > 0) o.threads = static_cast<int>(std::min<int64_t>(o.threads, o.messages));
  const Target target = ParseTarget(o.target);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::atomic<int64_t> ready{0};
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; ++t) {
    const int conns = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
    const int64_t budget = o.messages > 0 ? o.messages / o.threads + (t < o.messages % o.threads ? 1 : 0) : 0;
    workers.push_back(std::make_unique<Worker>(o, target, conns, budget, &ready));
  }

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w, deadline] { w->Run(deadline); });

  if (o.hold) {
    // The workers keep the connections (and answer pings) while this
    // thread waits: first for every handshake, then for the end.
    while (!gStop.load() && !gFatal.load() && Clock::now() < deadline && ready.load() < o.connections)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int64_t held = ready.load();
    std::printf("ready %" PRId64 "\n", held);
    std::fflush(stdout);
    int rc = 0;
    if (held != o.connections) {
      std::fprintf(stderr, "ws_load: only %" PRId64 " of %d connections finished their handshake\n", held,
                   o.connections);
      rc = 1;
    } else {
      while (!gStop.load() && !gFatal.load() && Clock::now() < deadline) {
        pollfd p{0, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 1, 200))) > 0) {
          char ch;
          if (::read(0, &ch, 1) <= 0) break;
        }
      }
      if (gFatal.load()) rc = 1;
    }
    gStop.store(true);
    for (auto& t : threads) t.join();
    return rc;
  }

  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  Stats total;
  for (auto& w : workers) {
    total.completed += w->stats.completed;
    total.errors += w->stats.errors;
    total.reconnects += w->stats.reconnects;
    total.pings += w->stats.pings;
    total.latency.Merge(w->stats.latency);
  }
  const double p50 = total.latency.QuantileMs(0.50);
  const double p99 = total.latency.QuantileMs(0.99);
  const double mps = static_cast<double>(total.completed) / elapsed;
  std::printf("ws_load: %d connections, %d threads, depth %d, %zu-byte %s messages, %.2f s, %s%s\n", o.connections,
              o.threads, o.depth, o.size, o.binary ? "binary" : "text", elapsed, o.target.c_str(), o.path.c_str());
  std::printf("  messages %" PRId64 "  errors %" PRId64 "  reconnects %" PRId64 "  pings %" PRId64 "\n",
              total.completed, total.errors, total.reconnects, total.pings);
  std::printf("  msg/s %.1f  round trip p50 %.3f ms  p99 %.3f ms  max %.3f ms\n", mps, p50, p99,
              total.latency.MaxMs());
  std::printf("RESULT mps=%.1f p50_ms=%.3f p99_ms=%.3f messages=%" PRId64 " errors=%" PRId64 "\n", mps, p50, p99,
              total.completed, total.errors);
  return total.completed > 0 && total.errors == 0 && !gFatal.load() ? 0 : 1;
}
