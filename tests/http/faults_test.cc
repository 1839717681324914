// Faults around a running server: no descriptors left for accept, clients
// that reset their connection at awkward moments or never read, and a
// listener closed behind the server's back. The server must keep serving
// everyone else and give back every descriptor it took.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/test_server.h"
#include "velport/base/log.h"
#include "velport/http/server.h"

namespace velport::http {
namespace {

using testing::Conn;
using testing::Fetch;
using testing::TestServer;
using namespace std::chrono_literals;

const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    --n;  // the directory's own
  }
  return n;
}

// Waits, under a generous bound, for the count to come back to `want`
// (the server closes its side of a connection on its own loop).
int DescriptorsSettleAt(int want) {
  int n = OpenDescriptors();
  for (auto until = std::chrono::steady_clock::now() + 10s; n != want && std::chrono::steady_clock::now() < until;
       n = OpenDescriptors())
    std::this_thread::sleep_for(10ms);
  return n;
}

// Closes with a reset instead of a FIN.
void Reset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

int RawConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

// --- descriptors exhausted ---

// The server runs in a forked child that fills its descriptor table on
// command. Lines to the parent: "port N", "filled N", "released", and
// each log message as "log <message>".
[[noreturn]] void ExhaustedChild(int ctl, int out) {
  auto say = [out](const std::string& s) { [[maybe_unused]] ssize_t n = write(out, s.data(), s.size()); };
  StdLogger().SetSink([say](std::string_view m) { say("log " + std::string(m)); });
  auto [ln, err] = net::ListenTCP("127.0.0.1:0");
  if (err) _exit(10);
  auto server = std::make_unique<Server>(MakeHandler([](ResponseWriter& w, Request& r) {
    (void)w.Write("served " + r.Path);
  }));
  server->SetThreads(2);
  auto served = std::async(std::launch::async, [&] { return server->Serve(ln); });
  say("port " + ln->Addr().substr(ln->Addr().rfind(':') + 1) + "\n");
  std::vector<int> filler;
  char c;
  while (read(ctl, &c, 1) == 1) {
    if (c == 'F') {
      for (int fd; (fd = dup(out)) >= 0;) filler.push_back(fd);
      say("filled " + std::to_string(filler.size()) + "\n");
    } else if (c == 'R') {
      for (int fd : filler) close(fd);
      filler.clear();
      say("released\n");
    } else {
      break;
    }
  }
  const bool closedOk = !server->Shutdown(Context::Background()) && served.get() == ErrServerClosed;
  _exit(closedOk ? 0 : 11);
}

class ChildLines {
 public:
  explicit ChildLines(int fd) : fd_(fd) {}
  // The next line (without newline), or "" when none comes in time.
  std::string Next(std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
      char b[4096];
      const ssize_t n = read(fd_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Lines until one starts with `prefix` (returned), skipping the others.
  std::string Until(const std::string& prefix) {
    for (std::string l = Next(); !l.empty(); l = Next())
      if (l.rfind(prefix, 0) == 0) return l;
    return "";
  }

 private:
  int fd_;
  std::string buf_;
};

TEST(Faults, AcceptWithNoDescriptorLeftBacksOffAndRecovers) {
  int ctl[2], out[2];
  ASSERT_EQ(pipe2(ctl, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // Forked before this process starts any thread of its own.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ctl[1]);
    close(out[0]);
    ExhaustedChild(ctl[0], out[1]);
  }
  close(ctl[0]);
  close(out[1]);
  ChildLines lines(out[0]);
  auto command = [&](char c) { return write(ctl[1], &c, 1) == 1; };
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid};

  const std::string portLine = lines.Until("port ");
  ASSERT_FALSE(portLine.empty());
  const int port = std::stoi(portLine.substr(5));
  // Both loops get their event machinery (which takes descriptors) now.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Fetch(port, kGet));
  Conn before = Conn::Tcp("127.0.0.1", port);
  ASSERT_TRUE(before.Send(kGet));
  ASSERT_TRUE(before.Read());

  ASSERT_TRUE(command('F'));
  ASSERT_FALSE(lines.Until("filled ").empty());
  std::vector<Conn> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(Conn::Tcp("127.0.0.1", port));
    ASSERT_TRUE(waiting.back().ok());
    ASSERT_TRUE(waiting.back().Send("GET /waited" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Logged and retried with a growing delay.
  const std::regex logged("log [0-9/]{10} [0-9:]{8} http: Accept error: accept tcp 127\\.0\\.0\\.1:[0-9]+: accept: "
                          "too many open files; retrying in ([0-9]+ms)");
  std::vector<std::string> delays;
  while (delays.size() < 4) {
    const std::string l = lines.Until("log ");
    ASSERT_FALSE(l.empty()) << "no accept error logged";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, logged)) << l;
    delays.push_back(m[1]);
  }
  EXPECT_EQ(delays, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms"}));
  // A connection accepted before keeps being served meanwhile.
  ASSERT_TRUE(before.Send("GET /meanwhile HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = before.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "served /meanwhile");

  ASSERT_TRUE(command('R'));
  for (int i = 0; i < 3; ++i) {
    auto w = waiting[static_cast<size_t>(i)].Read();
    ASSERT_TRUE(w) << i;
    EXPECT_EQ(w->body, "served /waited" + std::to_string(i));
  }
  auto after = Fetch(port, "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "served /after");

  ASSERT_TRUE(command('Q'));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  reap.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  close(ctl[1]);
  close(out[0]);
}

// --- clients that go away, in process ---

class FaultsInProcess : public ::testing::Test {
 protected:
  void SetUp() override { baseline_ = OpenDescriptors(); }
  void TearDown() override {
    server_.reset();
    const int after = DescriptorsSettleAt(baseline_);
    std::printf("descriptors: %d before the server, %d while it ran idle, %d after it\n", baseline_, running_, after);
    EXPECT_EQ(after, baseline_) << "descriptors leaked";
  }

  void Start(HandlerPtr h) {
    server_ = std::make_unique<TestServer>(std::move(h));
    // The loops exist once the first connection has been served.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(Fetch(server_->port(), kGet));
    // The warm-up connections close on the server's side a moment later.
    running_ = OpenDescriptors();
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(10ms);
      running_ = std::min(running_, OpenDescriptors());
    }
  }

  void ExpectStillServing() {
    auto r = Fetch(server_->port(), "GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  int baseline_ = 0;
  int running_ = 0;  // with the server up and idle
  std::unique_ptr<TestServer> server_;
};

TEST_F(FaultsInProcess, ResetsMidRequestAndMidResponse) {
  std::atomic<int> bodyErrors{0}, writeErrors{0}, finished{0}, entered{0};
  Start(MakeHandler([&](ResponseWriter& w, Request& r) {
    ++entered;
    char buf[65536];
    for (;;) {
      auto [n, err] = r.body->Read(buf, sizeof buf);
      if (err) ++bodyErrors;
      if (err || n == 0) break;
    }
    if (r.Path == "/huge") {
      const std::string piece(65536, 'h');
      for (int i = 0; i < 1024; ++i)
        if (w.Write(piece).err) {
          ++writeErrors;
          break;
        }
    } else {
      (void)w.Write("ok");
    }
    ++finished;
  }));

  struct Case {
    const char* name;
    std::string send;
    size_t readBeforeReset;  // response bytes to read first
    int handlers;            // handler runs to wait for before the reset
  };
  const Case cases[] = {
      {"inside the request line", "GET /a-long-pa", 0, 0},
      {"inside the header", "GET / HTTP/1.1\r\nHost: x\r\nX-Half: abc", 0, 0},
      {"inside a length body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(5000, 'b'), 0, 1},
      {"inside a chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\nabc", 0, 1},
      {"before reading the response", "GET /huge HTTP/1.1\r\nHost: x\r\n\r\n", 0, 1},
      {"inside the response", "GET /huge HTTP/1.1\r\nHost: x\r\n\r\n", 100000, 1},
      {"between pipelined requests", kGet + kGet + "GET /huge HTTP/1.1\r\nHost: x\r\n\r\n", 10, 3},
  };
  for (const Case& c : cases) {
    const int enteredBefore = entered;
    const int fd = RawConnect(server_->port());
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_TRUE(SendAll(fd, c.send)) << c.name;
    size_t got = 0;
    char buf[65536];
    while (got < c.readBeforeReset) {
      const ssize_t n = recv(fd, buf, std::min(sizeof buf, c.readBeforeReset - got), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, c.readBeforeReset) << c.name;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         entered - enteredBefore < c.handlers && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(entered - enteredBefore, c.handlers) << c.name;
    std::this_thread::sleep_for(10ms);  // the handler is inside its read or write
    Reset(fd);
    ExpectStillServing();
  }
  // Every handler that started has ended, with the errors it saw.
  EXPECT_EQ(DescriptorsSettleAt(running_), running_) << "the server still holds reset connections";
  EXPECT_GE(bodyErrors.load(), 2);
  EXPECT_GE(writeErrors.load(), 2);
  EXPECT_EQ(finished.load(), entered.load());
}

TEST_F(FaultsInProcess, ClientThatNeverReadsHoldsOnlyItsOwnConnection) {
  std::atomic<bool> writeFailed{false}, returned{false};
  Start(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.Path != "/huge") return (void)w.Write("ok");
    const std::string piece(1 << 20, 'h');
    for (int i = 0; i < 256; ++i)
      if (w.Write(piece).err) {
        writeFailed = true;
        break;
      }
    returned = true;
  }));
  Conn stuck = Conn::Tcp("127.0.0.1", server_->port());
  ASSERT_TRUE(stuck.Send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(200ms);  // the socket buffers fill up
  EXPECT_FALSE(returned.load());
  for (int i = 0; i < 20; ++i) ExpectStillServing();

  // A graceful shutdown waits for it, up to its deadline...
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  EXPECT_EQ(server_->server().Shutdown(ctx), ErrDeadlineExceeded);
  cancel();
  EXPECT_EQ(server_->ServeResult(), ErrServerClosed);
  // ...and a hard close ends it: the blocked write fails.
  EXPECT_FALSE(server_->server().Close());
  for (auto until = std::chrono::steady_clock::now() + 10s; !returned && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(writeFailed.load());
}

TEST_F(FaultsInProcess, ListenerShutDownUnderTheServerEndsServe) {
  Start(MakeHandler([](ResponseWriter& w, Request& r) { (void)w.Write("served " + r.Path); }));
  Conn kept = Conn::Tcp("127.0.0.1", server_->port());
  ASSERT_TRUE(kept.Send(kGet));
  ASSERT_TRUE(kept.Read());

  // Accept then fails with EINVAL: not temporary, so Serve ends with it.
  ASSERT_EQ(shutdown(server_->listener()->Fd(), SHUT_RDWR), 0);
  Error served = server_->ServeResult();
  EXPECT_TRUE(served.IsErrno(EINVAL)) << served.Message();
  EXPECT_EQ(server_->listener()->Fd(), -1);

  // What was accepted before is still served, and shuts down gracefully.
  ASSERT_TRUE(kept.Send("GET /kept HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = kept.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "served /kept");
  EXPECT_FALSE(server_->server().Shutdown(Context::Background()));
  EXPECT_TRUE(kept.WaitClosed());
}

TEST_F(FaultsInProcess, ListenerDescriptorClosedUnderTheServer) {
  Start(MakeHandler([](ResponseWriter& w, Request& r) { (void)w.Write("served " + r.Path); }));
  Conn kept = Conn::Tcp("127.0.0.1", server_->port());
  ASSERT_TRUE(kept.Send(kGet));
  ASSERT_TRUE(kept.Read());

  // A close does not wake a poll that waits on the descriptor: the server
  // goes on waiting, without spinning, and keeps its connections. Nothing
  // in this process may open a descriptor until the shutdown below, as the
  // listener closes the same number once more on its way out.
  const int lnFd = server_->listener()->Fd();
  ASSERT_EQ(close(lnFd), 0);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(kept.Send("GET /kept HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = kept.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "served /kept");

  // The shutdown still ends serving; closing the listener fails, and says so.
  Error down = server_->server().Shutdown(Context::Background());
  EXPECT_TRUE(down.IsErrno(EBADF)) << down.Message();
  EXPECT_EQ(server_->ServeResult(), ErrServerClosed);
  EXPECT_EQ(server_->listener()->Fd(), -1);
  EXPECT_TRUE(kept.WaitClosed());
}

}  // namespace
}  // namespace velport::http
