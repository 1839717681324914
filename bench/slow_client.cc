// slow_client: many slow clients on loopback, to hold a server's handlers
// waiting on them (bench/parked.sh).
//
//   slow_client MODE [options] PORT
//
//   upload      N HTTP/1.1 connections, each a POST to /upload with a
//               Content-Length and then one body byte a tick
//   download    N HTTP/1.1 connections with a small receive buffer, each a
//               GET of /download, of which it reads one byte a tick
//   poll        N HTTP/1.1 connections, each a GET of /poll; the answers
//               are read as they come ("answered N" once all came)
//   idle        N HTTP/1.1 connections that each made one request to "/"
//               and got its answer: the connections alone
//   h2upload    N HTTP/2 streams over TLS, S to a connection, each a POST to
//               /upload with a content-length and one DATA byte a tick
//   h2download  N HTTP/2 streams over TLS, S to a connection, each a GET of
//               /download with a one-byte window, given one more a tick
//   h2idle      N/S TLS connections, each with one answered request to "/"
//
//   -n N        connections (HTTP/1.1) or streams in all (HTTP/2)   (5000)
//   -s S        HTTP/2: streams per connection                       (100)
//   -i MS       the tick                                            (1000)
//   -d SECS     give up after this long                              (600)
//   -u PATH     the request path (the mode's own by default)
//   --rcvbuf B  download: SO_RCVBUF, set before connecting          (4096)
//   --mss B     download: TCP_MAXSEG, set before connecting; 0 keeps
//               the loopback's 64 KiB segments                      (1460)
//
// The downloads ask for an Ethernet path's segment size: with loopback's
// 64 KiB segments the kernel sizes a stalled connection's buffers for
// them (about 460 KiB of TCP memory a connection here, 110 KiB with
// 1460-byte ones), and a few thousand take the machine past its TCP
// memory limit (tcp_mem), where the kernel drops segments of every
// connection, the measuring client's included.
//
// Prints "ready N" once every connection is open and every request sent
// (idle modes: answered), then keeps them slow until standard input
// closes, SIGTERM or SIGINT, or -d seconds pass; then closes them and
// prints a summary. Loopback only (127.0.0.1): this is a benchmark tool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { Upload, Download, Poll, Idle, H2Upload, H2Download, H2Idle };

struct Options {
  Mode mode = Mode::Idle;
  int port = 0;
  int n = 5000;
  int perConn = 100;
  int tickMs = 1000;
  double seconds = 600;
  int rcvbuf = 4096;
  int mss = 1460;
  std::string path;
};

// Far more than a held request ever sends: the body never ends.
constexpr long long kBodyLength = 1000000000LL;

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "slow_client: %s\nusage: slow_client upload|download|poll|idle|h2upload|h2download|h2idle "
               "[-n N] [-s S] [-i MS] [-d SECS] [-u PATH] [--rcvbuf B] [--mss B] PORT\n",
               why);
  std::exit(2);
}

bool IsH2(Mode m) { return m == Mode::H2Upload || m == Mode::H2Download || m == Mode::H2Idle; }

std::atomic<bool> stopSignalled{false};
void OnStopSignal(int) { stopSignalled = true; }

// Whether standard input has closed (or failed); what comes on it is dropped.
bool InputClosed() {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buf[256];
  const ssize_t n = ::read(0, buf, sizeof buf);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

// A blocking TCP connection to 127.0.0.1:port; -1 on failure. A receive
// buffer or segment size of 0 is left to the kernel.
int Connect(int port, int rcvbuf, int mss) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (mss > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether `got` holds a whole response with a Content-Length.
bool WholeResponse(const std::string& got) {
  const size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const size_t cl = got.find("Content-Length: ");
  if (cl == std::string::npos || cl > end) return true;  // nothing to wait for that we could count
  return got.size() >= end + 4 + static_cast<size_t>(std::atol(got.c_str() + cl + 16));
}

struct Totals {
  long long sent = 0;      // body bytes (or window) given
  long long received = 0;  // bytes read
  int answered = 0;        // whole responses
  int failed = 0;          // connections or streams the server ended
};

// ---- HTTP/1.1 ---------------------------------------------------------

struct H1Conn {
  int fd = -1;
  bool answered = false;
  std::string got;
};

class H1Clients {
 public:
  H1Clients(const Options& o, int ep) : o_(o), ep_(ep) {}
  ~H1Clients() {
    for (H1Conn& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }

  // Opens the connections and sends the requests; the count opened.
  int Open() {
    std::string path = o_.path;
    if (path.empty())
      path = o_.mode == Mode::Upload ? "/upload" : o_.mode == Mode::Download ? "/download" : o_.mode == Mode::Poll ? "/poll" : "/";
    std::string req = (o_.mode == Mode::Upload ? "POST " : "GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (o_.mode == Mode::Upload) req += "Content-Length: " + std::to_string(kBodyLength) + "\r\n";
    req += "\r\n";
    conns_.resize(static_cast<size_t>(o_.n));
    int opened = 0;
    for (size_t i = 0; i < conns_.size(); ++i) {
      H1Conn& c = conns_[i];
      const bool download = o_.mode == Mode::Download;
      c.fd = Connect(o_.port, download ? o_.rcvbuf : 0, download ? o_.mss : 0);
      if (c.fd < 0 || !SendAll(c.fd, req)) {
        std::fprintf(stderr, "slow_client: connection %zu: %s\n", i, std::strerror(errno));
        break;
      }
      SetNonBlocking(c.fd);
      // Downloads are read one byte a tick, never on readiness.
      if (o_.mode != Mode::Download) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = i;
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
      }
      ++opened;
    }
    return opened;
  }

  void OnReadable(size_t i) {
    H1Conn& c = conns_[i];
    if (c.fd < 0) return;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        t_.received += n;
        if (c.got.size() < 65536) c.got.append(buf, static_cast<size_t>(n));
        if (!c.answered && WholeResponse(c.got)) {
          c.answered = true;
          ++t_.answered;
          c.got.clear();
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      Drop(c);
      return;
    }
  }

  // One tick: a body byte to each upload, a byte read from each download.
  void Tick() {
    for (H1Conn& c : conns_) {
      if (c.fd < 0) continue;
      if (o_.mode == Mode::Upload) {
        const ssize_t n = ::send(c.fd, "x", 1, MSG_NOSIGNAL);
        if (n == 1) ++t_.sent;
        else if (n < 0 && errno != EAGAIN && errno != EINTR) Drop(c);
      } else if (o_.mode == Mode::Download) {
        char b;
        const ssize_t n = ::recv(c.fd, &b, 1, 0);
        if (n == 1) ++t_.received;
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) Drop(c);
      }
    }
  }

  const Totals& totals() const { return t_; }

 private:
  void Drop(H1Conn& c) {
    ::close(c.fd);
    c.fd = -1;
    ++t_.failed;
  }

  const Options& o_;
  const int ep_;
  std::vector<H1Conn> conns_;
  Totals t_;
};

// ---- HTTP/2 over TLS ----------------------------------------------------

struct H2Stream {
  int32_t id = 0;
  size_t allowance = 0;  // upload: DATA bytes it may send now
  bool closed = false;
  bool answered = false;
  class H2Conn* conn = nullptr;
};

class H2Conn {
 public:
  ~H2Conn() {
    if (ng_) nghttp2_session_del(ng_);
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }

  // `ep`: the epoll set the caller adds fd() to, which a dead connection leaves.
  bool Start(SSL_CTX* ctx, const Options& o, Totals& t, int ep) {
    t_ = &t;
    ep_ = ep;
    mode_ = o.mode;
    fd_ = Connect(o.port, 0, 0);
    if (fd_ < 0) return false;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return false;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    if (len != 2 || std::memcmp(proto, "h2", 2) != 0) return false;
    SetNonBlocking(fd_);
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, &H2Conn::OnSend);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Conn::OnClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Downloads hand out their window by hand, a byte a tick.
    if (mode_ == Mode::H2Download) nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&ng_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    std::vector<nghttp2_settings_entry> settings;
    if (mode_ == Mode::H2Download) {
      settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1});
      // The connection's window is no limit: the streams' are the point.
      nghttp2_submit_window_update(ng_, NGHTTP2_FLAG_NONE, 0, 1 << 30);
    }
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());

    std::string path = o.path;
    if (path.empty()) path = mode_ == Mode::H2Upload ? "/upload" : mode_ == Mode::H2Download ? "/download" : "/";
    const int streams = mode_ == Mode::H2Idle ? 1 : o.perConn;
    const std::string length = std::to_string(kBodyLength);
    const bool post = mode_ == Mode::H2Upload;
    std::vector<nghttp2_nv> nva = {Nv(":method", post ? "POST" : "GET"), Nv(":scheme", "https"),
                                   Nv(":authority", "127.0.0.1"), Nv(":path", path)};
    if (post) nva.push_back(Nv("content-length", length));
    streams_.reserve(static_cast<size_t>(streams));
    for (int i = 0; i < streams; ++i) {
      auto s = std::make_unique<H2Stream>();
      s->conn = this;
      nghttp2_data_provider data{};
      data.source.ptr = s.get();
      data.read_callback = &H2Conn::OnRead;
      s->id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), post ? &data : nullptr, s.get());
      if (s->id < 0) return false;
      streams_.push_back(std::move(s));
    }
    return Flush();
  }

  int fd() const { return fd_; }
  bool dead() const { return dead_; }
  size_t streams() const { return streams_.size(); }
  bool AllAnswered() const {
    return std::all_of(streams_.begin(), streams_.end(), [](const auto& s) { return s->answered; });
  }

  // Takes what the server sent and answers it.
  void OnReadable() {
    if (dead_) return;
    for (;;) {
      unsigned char buf[16384];
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        t_->received += n;
        if (nghttp2_session_mem_recv(ng_, buf, static_cast<size_t>(n)) < 0) return Die();
        continue;
      }
      const int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
      return Die();
    }
    (void)Flush();
  }

  // One tick: a DATA byte for each upload stream, a window byte for each
  // download stream.
  void Tick() {
    if (dead_) return;
    for (auto& s : streams_) {
      if (s->closed) continue;
      if (mode_ == Mode::H2Upload) {
        ++s->allowance;
        nghttp2_session_resume_data(ng_, s->id);
      } else if (mode_ == Mode::H2Download) {
        if (nghttp2_submit_window_update(ng_, NGHTTP2_FLAG_NONE, s->id, 1) == 0) ++t_->sent;
      }
    }
    (void)Flush();
  }

 private:
  bool Flush() {
    if (nghttp2_session_send(ng_) != 0) {
      Die();
      return false;
    }
    return true;
  }
  void Die() {
    if (dead_) return;
    dead_ = true;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd_, nullptr);  // or its end of file wakes the loop for ever
    for (auto& s : streams_)
      if (!s->closed) {
        s->closed = true;
        ++t_->failed;
      }
  }

  static nghttp2_nv Nv(std::string_view name, std::string_view value) {
    // nghttp2 copies names and values on submit (no NO_COPY flags).
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
  }
  static ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t n, int, void* self) {
    auto* c = static_cast<H2Conn*>(self);
    const int w = SSL_write(c->ssl_, data, static_cast<int>(n));
    if (w > 0) return w;
    const int e = SSL_get_error(c->ssl_, w);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return NGHTTP2_ERR_WOULDBLOCK;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  static int OnClose(nghttp2_session* s, int32_t id, uint32_t code, void* self) {
    auto* c = static_cast<H2Conn*>(self);
    auto* st = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, id));
    if (!st || st->closed) return 0;
    st->closed = true;
    // An idle mode's one request ends as it should; any other close is the
    // server's doing.
    if (c->mode_ == Mode::H2Idle && code == NGHTTP2_NO_ERROR) {
      st->answered = true;
      ++c->t_->answered;
    } else {
      ++c->t_->failed;
    }
    return 0;
  }
  static ssize_t OnRead(nghttp2_session*, int32_t, uint8_t* buf, size_t n, uint32_t*, nghttp2_data_source* src,
                        void*) {
    auto* st = static_cast<H2Stream*>(src->ptr);
    if (st->allowance == 0) return NGHTTP2_ERR_DEFERRED;
    const size_t k = std::min(n, st->allowance);
    std::memset(buf, 'x', k);
    st->allowance -= k;
    st->conn->t_->sent += static_cast<long long>(k);
    return static_cast<ssize_t>(k);
  }

  int fd_ = -1;
  int ep_ = -1;
  SSL* ssl_ = nullptr;
  nghttp2_session* ng_ = nullptr;
  Mode mode_ = Mode::H2Idle;
  Totals* t_ = nullptr;
  bool dead_ = false;
  std::vector<std::unique_ptr<H2Stream>> streams_;
};

Options Parse(int argc, char** argv) {
  if (argc < 3) Usage("a mode and a port are needed");
  Options o;
  const std::string_view mode = argv[1];
  if (mode == "upload") o.mode = Mode::Upload;
  else if (mode == "download") o.mode = Mode::Download;
  else if (mode == "poll") o.mode = Mode::Poll;
  else if (mode == "idle") o.mode = Mode::Idle;
  else if (mode == "h2upload") o.mode = Mode::H2Upload;
  else if (mode == "h2download") o.mode = Mode::H2Download;
  else if (mode == "h2idle") o.mode = Mode::H2Idle;
  else Usage("unknown mode");
  int i = 2;
  for (; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    const char* v = argv[i + 1];
    if (a == "-n") o.n = std::atoi(v);
    else if (a == "-s") o.perConn = std::atoi(v);
    else if (a == "-i") o.tickMs = std::atoi(v);
    else if (a == "-d") o.seconds = std::atof(v);
    else if (a == "-u") o.path = v;
    else if (a == "--rcvbuf") o.rcvbuf = std::atoi(v);
    else if (a == "--mss") o.mss = std::atoi(v);
    else Usage("unknown option");
  }
  if (i + 1 != argc) Usage("the port comes last");
  o.port = std::atoi(argv[i]);
  if (o.port <= 0 || o.port > 65535) Usage("bad port");
  if (o.n < 1 || o.n > 100000) Usage("-n is 1 to 100000");
  if (o.perConn < 1 || o.perConn > 1000) Usage("-s is 1 to 1000");
  if (o.tickMs < 1) Usage("-i is at least 1");
  if (!o.path.empty() && o.path[0] != '/') Usage("-u takes a path");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long long>(o.seconds * 1000));
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return 1;

  Totals h2totals;
  std::unique_ptr<H1Clients> h1;
  std::vector<std::unique_ptr<H2Conn>> h2;
  SSL_CTX* ctx = nullptr;
  int opened = 0;  // connections (HTTP/1.1) or streams (HTTP/2)
  if (!IsH2(o.mode)) {
    h1 = std::make_unique<H1Clients>(o, ep);
    opened = h1->Open();
  } else {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    const int conns = (o.n + o.perConn - 1) / o.perConn;
    for (int i = 0; i < conns; ++i) {
      auto c = std::make_unique<H2Conn>();
      if (!c->Start(ctx, o, h2totals, ep)) {
        std::fprintf(stderr, "slow_client: TLS connection %d failed\n", i);
        ERR_print_errors_fp(stderr);
        break;
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = h2.size();
      ::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd(), &ev);
      opened += static_cast<int>(c->streams());
      h2.push_back(std::move(c));
    }
  }
  const auto totals = [&]() -> const Totals& { return h1 ? h1->totals() : h2totals; };
  const bool idleMode = o.mode == Mode::Idle || o.mode == Mode::H2Idle;
  const int expected = o.mode == Mode::H2Idle ? static_cast<int>(h2.size()) : o.n;
  bool ready = false, allAnswered = false;
  if (!idleMode) {
    std::printf("ready %d\n", opened);
    std::fflush(stdout);
    ready = true;
  }

  auto nextTick = Clock::now() + std::chrono::milliseconds(o.tickMs);
  std::vector<epoll_event> events(1024);
  while (!stopSignalled && Clock::now() < deadline && !InputClosed()) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count();
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()),
                               static_cast<int>(std::clamp<long long>(wait, 0, 100)));
    for (int k = 0; k < n; ++k) {
      const size_t i = events[static_cast<size_t>(k)].data.u64;
      if (h1) h1->OnReadable(i);
      else h2[i]->OnReadable();
    }
    if (Clock::now() >= nextTick) {
      if (h1) h1->Tick();
      for (auto& c : h2) c->Tick();
      nextTick += std::chrono::milliseconds(o.tickMs);
    }
    if (!ready && totals().answered >= expected) {
      std::printf("ready %d\n", totals().answered);
      std::fflush(stdout);
      ready = true;
    }
    if (o.mode == Mode::Poll && !allAnswered && totals().answered >= opened) {
      std::printf("answered %d\n", totals().answered);
      std::fflush(stdout);
      allAnswered = true;
    }
  }
  const Totals t = totals();
  h1.reset();
  h2.clear();
  if (ctx) SSL_CTX_free(ctx);
  ::close(ep);
  std::printf("slow_client: %s: %d opened, %lld bytes given, %lld read, %d answered, %d ended by the server\n", argv[1],
              opened, t.sent, t.received, t.answered, t.failed);
  return 0;
}
