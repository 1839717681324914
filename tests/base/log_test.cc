/*
 * Checks that the logger starts each message with a local-time prefix, ends it with a line feed
 * and passes it on in one piece, to a sink function or to a file descriptor. The descriptor tests
 * write into a DatagramPair, whose reads return one write each, so a split or mixed message would
 * show. Message bodies are compared after cutting off the first kPrefixLen characters, and
 * HasPrefix checks the shape of that part.
 */
#include "velport/base/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velport {
namespace {

// Each write(2) on a datagram socket pair arrives as one datagram, so the
// reading side sees exactly how the logger split its output into writes.
class DatagramPair {
 public:
  DatagramPair() {
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_) != 0)
      ADD_FAILURE() << "socketpair: " << errno;
  }
  ~DatagramPair() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int WriteEnd() const { return fds_[1]; }

  // The next datagram; nullopt when none is queued.
  std::optional<std::string> Next(bool wait = false) {
    // recv cuts off what does not fit. The longest message here is 1023 bytes (20 of prefix and
    // 1003 of body), far below these 65536.
    std::string buf(1 << 16, '\0');
    ssize_t n;
    do {
      // With wait false an empty queue makes recv fail at once, which becomes nullopt below; with
      // wait true it blocks until a datagram arrives. A call interrupted by a signal is repeated.
      n = ::recv(fds_[0], buf.data(), buf.size(), wait ? 0 : MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Ten characters of date, a blank, eight of time and a blank.
constexpr size_t kPrefixLen = 20;

// True when m starts with "YYYY/MM/DD HH:MM:SS ".
bool HasPrefix(const std::string& m) {
  // A 'd' stands for one decimal digit; other characters must match as they are.
  static constexpr char kShape[] = "dddd/dd/dd dd:dd:dd ";
  if (m.size() < kPrefixLen) return false;
  for (size_t i = 0; i < kPrefixLen; ++i) {
    if (kShape[i] == 'd' ? (m[i] < '0' || m[i] > '9') : m[i] != kShape[i]) return false;
  }
  return true;
}

TEST(Logger, PrefixAndNewline) {
  struct Case {
    std::string in;
    std::string body;  // what follows the prefix
  };
  // A line feed is added only when the message does not end in one: "" becomes "\n", "\n" stays as
  // it is, and "a\n\n" keeps both.
  const std::vector<Case> cases = {
      {"hello", "hello\n"},
      {"hello\n", "hello\n"},
      {"", "\n"},
      {"\n", "\n"},
      {"a\n\n", "a\n\n"},
      // A line feed inside a message starts a line without the prefix.
      {"Got ctx: <nil>\n,  err: boom", "Got ctx: <nil>\n,  err: boom\n"},
      {"one\ntwo\nthree", "one\ntwo\nthree\n"},
  };
  Logger log;
  std::vector<std::string> got;
  // The sink receives a view, so the text is copied before the call returns.
  log.SetSink([&](std::string_view m) { got.emplace_back(m); });
  for (const Case& c : cases) log.Print(c.in);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(HasPrefix(got[i])) << got[i];
    EXPECT_EQ(got[i].substr(kPrefixLen), cases[i].body);
  }
}

std::string LocalPrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// Sets the time zone for the life of the guard.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The old value is copied because setenv may invalidate the pointer from getenv. If TZ was not
    // set, saved_ stays empty and the destructor removes the variable again.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Logger, PrefixIsLocalTime) {
  // A zone far from UTC, so a prefix in UTC could not pass by chance.
  ZoneGuard zone("VPT-05:30");
  Logger log;
  std::string got;
  log.SetSink([&](std::string_view m) { got = m; });
  // The second may change while Print runs, so the prefix may match the reading before or the one
  // after.
  const std::time_t before = std::time(nullptr);
  log.Print("x");
  const std::time_t after = std::time(nullptr);

  ASSERT_EQ(got.size(), kPrefixLen + 2);
  const std::string prefix = got.substr(0, kPrefixLen);
  EXPECT_TRUE(prefix == LocalPrefix(before) || prefix == LocalPrefix(after))
      << prefix << " vs " << LocalPrefix(before);
}

TEST(Logger, EachMessageIsOneWrite) {
  DatagramPair pair;
  Logger log(pair.WriteEnd());
  log.Print("first");
  log.Print("two\nlines");
  std::optional<std::string> a = pair.Next(true);
  std::optional<std::string> b = pair.Next(true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->substr(kPrefixLen), "first\n");
  EXPECT_EQ(b->substr(kPrefixLen), "two\nlines\n");
  // No third datagram: the line feed inside the second message did not split it.
  EXPECT_EQ(pair.Next(), std::nullopt);
}

TEST(Logger, ConcurrentMessagesStayWhole) {
  constexpr int kThreads = 6;
  constexpr int kEach = 50;
  DatagramPair pair;
  Logger log(pair.WriteEnd());

  std::vector<std::string> got;
  // The reader has to run beside the writers. They send 6 * 50 = 300 datagrams, and a full socket
  // queue would block them.
  std::thread reader([&] {
    for (int i = 0; i < kThreads * kEach; ++i) {
      std::optional<std::string> m = pair.Next(true);
      if (!m) return;
      got.push_back(std::move(*m));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Long enough to span several lines, as multi-line messages do.
      const std::string body = std::string(1000, static_cast<char>('a' + t)) + "\n" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) log.Print(body);
    });
  }
  for (auto& w : writers) w.join();
  reader.join();

  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  std::map<int, int> perThread;
  for (const std::string& m : got) {
    ASSERT_TRUE(HasPrefix(m)) << m.substr(0, 40);
    const std::string body = m.substr(kPrefixLen);
    // 1000 letters, a line feed, the thread number and the final line feed. The number takes one
    // character because kThreads is below 10.
    ASSERT_EQ(body.size(), 1000u + 1 + 1 + 1);
    const int t = body[0] - 'a';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Letter and number must belong to the same thread, so a mix of two messages would fail here.
    EXPECT_EQ(body, std::string(1000, body[0]) + "\n" + std::to_string(t) + "\n");
    ++perThread[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kEach);
}

TEST(Logger, EmptySinkRestoresTheDescriptor) {
  DatagramPair pair;
  Logger log(pair.WriteEnd());
  int sunk = 0;
  log.SetSink([&](std::string_view) { ++sunk; });
  log.Print("to the sink");
  EXPECT_EQ(sunk, 1);
  EXPECT_EQ(pair.Next(), std::nullopt);
  // An empty function removes the sink, and output goes back to the descriptor given to the
  // constructor.
  log.SetSink({});
  log.Print("to the descriptor");
  std::optional<std::string> m = pair.Next(true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->substr(kPrefixLen), "to the descriptor\n");
  EXPECT_EQ(sunk, 1);
}

TEST(StdLogger, WritesFormattedMessagesToStandardError) {
  EXPECT_EQ(&StdLogger(), &StdLogger());
  DatagramPair pair;
  // Descriptor 2 is pointed at the socket for a single Logf call and put back before the later
  // checks, any of which may leave the test early.
  const int savedStderr = ::dup(2);
  ASSERT_GE(savedStderr, 0);
  ASSERT_EQ(::dup2(pair.WriteEnd(), 2), 2);
  Logf("http: Accept error: {}; retrying in {}", "too many open files", "5ms");
  ::dup2(savedStderr, 2);
  ::close(savedStderr);
  std::optional<std::string> m = pair.Next();
  ASSERT_TRUE(m);
  EXPECT_TRUE(HasPrefix(*m)) << *m;
  EXPECT_EQ(m->substr(kPrefixLen), "http: Accept error: too many open files; retrying in 5ms\n");
}

}  // namespace
}  // namespace velport
