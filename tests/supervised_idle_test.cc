// The idle exit under a service manager, end to end: a supervisor holds the
// listening socket across the server's exits and starts the server again
// on the next connection, as a socket unit does. Whatever the client sends,
// across exits and restarts, is answered: connections that arrive while a
// server is going idle wait in the socket's queue for the next one, and a
// request in progress holds the idle exit off.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"

namespace velport::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = 300ms;

class Supervised {
 public:
  Supervised()
      : p_(std::vector<std::string>{VELPORT_SUPERVISOR_BINARY, "--max-starts=40", VELPORT_IDLE_PROBE_BINARY,
                                    "sysd?name=web&idle_timeout=" + std::to_string(kTimeout.count()) + "ms",
                                    "--exit-when-done"}) {
    const auto l = WaitFor("listening ");
    if (l) port_ = std::stoi(l->substr(l->rfind(':') + 1));
  }
  ~Supervised() {
    p_.Kill(SIGTERM);
    (void)p_.Wait(20s);
  }

  int Port() const { return port_; }

  std::optional<std::string> WaitFor(const std::string& prefix, std::chrono::milliseconds timeout = 20s) {
    for (size_t i = next_; i < lines_.size(); ++i) {
      if (lines_[i].starts_with(prefix)) {
        next_ = i + 1;
        return lines_[i];
      }
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto l = p_.ReadLine(left);
      if (!l) return std::nullopt;
      lines_.push_back(*l);
      if (l->starts_with(prefix)) {
        next_ = lines_.size();
        return l;
      }
    }
  }
  // Takes in whatever has arrived so far.
  void Collect() {
    while (auto l = p_.ReadLine(50ms)) lines_.push_back(*l);
  }
  size_t Count(const std::string& prefix) const {
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  size_t CountExitedNonZero() const {
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [](const std::string& l) {
      return l.starts_with("exited ") && !l.ends_with(" 0");
    }));
  }
  std::string Seen() const {
    std::string all;
    for (const auto& l : lines_) all += "  " + l + "\n";
    return all;
  }

 private:
  ChildProcess p_;
  int port_ = 0;
  std::vector<std::string> lines_;
  size_t next_ = 0;  // WaitFor looks from here on
};

TEST(SupervisedIdle, RequestsAcrossExitsAndRestartsAreAllAnswered) {
  Supervised s;
  ASSERT_GT(s.Port(), 0) << s.Seen();
  // Each pause is just longer than the timeout, so each request comes as
  // the server before it is going idle or has just gone.
  constexpr int kRequests = 8;
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string target = "/hello?n=" + std::to_string(i);
    auto r = Fetch(s.Port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r && r->status == 200 && r->body == "hello\n") << "request " << i << " lost\n" << s.Seen();
    if (r && r->status == 200) ++answered;
    std::this_thread::sleep_for(kTimeout + 150ms);
  }
  EXPECT_EQ(answered, kRequests);
  // The last server goes idle too; the supervisor waits for the next connection.
  s.Collect();
  for (int i = 0; i < 200 && s.Count("exited ") < s.Count("started "); ++i) {
    std::this_thread::sleep_for(50ms);
    s.Collect();
  }
  EXPECT_EQ(s.Count("exited "), s.Count("started ")) << s.Seen();
  // Several exits and restarts happened (exactly one per request on a
  // quiet machine; a slow exit only makes a request wait for the next).
  EXPECT_GE(s.Count("started "), static_cast<size_t>(kRequests / 2)) << s.Seen();
  EXPECT_EQ(s.Count("request GET /hello"), static_cast<size_t>(kRequests)) << s.Seen();
  EXPECT_EQ(s.Count("done <nil>"), s.Count("started ")) << "every exit was an idle exit\n" << s.Seen();
  // Once Wait returned, the library's threads had let go of the context
  // (so each server could return from main at once, without a crash).
  EXPECT_EQ(s.Count("refs 0"), s.Count("started ")) << s.Seen();
  EXPECT_EQ(s.CountExitedNonZero(), 0u) << s.Seen();
}

TEST(SupervisedIdle, AStreamLongerThanTheTimeoutHoldsTheExitOff) {
  Supervised s;
  ASSERT_GT(s.Port(), 0) << s.Seen();
  Conn c = Conn::Tcp("127.0.0.1", s.Port());
  ASSERT_TRUE(c.ok());
  const auto began = Clock::now();
  ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = c.Read(false, 30s);
  const auto ended = Clock::now();
  ASSERT_TRUE(r) << s.Seen();
  EXPECT_EQ(r->status, 200);
  std::string want;
  for (int i = 0; i < 20; ++i) want += "chunk " + std::to_string(i) + "\n";
  EXPECT_EQ(r->body, want);
  EXPECT_GE(ended - began, 1900ms);  // the stream really ran past the timeout, six times over

  // One server served it, and went idle only after it ended.
  ASSERT_TRUE(s.WaitFor("handled /stream")) << s.Seen();
  ASSERT_TRUE(s.WaitFor("idle")) << s.Seen();
  ASSERT_TRUE(s.WaitFor("exited 1 0")) << s.Seen();
  s.Collect();
  EXPECT_EQ(s.Count("started "), 1u) << s.Seen();
  EXPECT_EQ(s.Count("idle"), 1u) << s.Seen();

  // And the next connection starts a new server, which answers.
  auto again = Fetch(s.Port(), "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(again) << s.Seen();
  EXPECT_EQ(again->body, "hello\n");
  EXPECT_TRUE(s.WaitFor("started 2")) << s.Seen();
}

}  // namespace
}  // namespace velport::testing
