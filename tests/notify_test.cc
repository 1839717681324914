// Readiness notifications, received on a datagram socket of the test's own
// that stands in for the service manager's.
#include "velport/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velport {
namespace {

// The manager's end: bound to a path in a fresh directory, or to an
// abstract name (given with its leading '@').
class ManagerSocket {
 public:
  // Nothing is thrown when a step fails: bound_ stays false, so a test asserts ok() before it
  // relies on the address.
  explicit ManagerSocket(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (abstract) {
      static int serial = 0;
      // An abstract name has no directory to keep it apart, so the process id separates concurrent
      // test runs and the serial separates sockets within one run.
      addr_ = "@velport-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    } else {
      const char* tmp = std::getenv("TMPDIR");
      // mkdtemp fills in the X's in place, so dir_ takes the finished name, and takes it only on
      // success; an empty dir_ tells the destructor there is nothing to remove.
      std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/velport-notify.XXXXXX";
      if (::mkdtemp(templ.data()) != nullptr) dir_ = templ;
      addr_ = dir_ + "/notify";
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, addr_.data(), addr_.size());
    // The kernel knows an abstract name by its leading NUL; addr_ keeps the '@', the form
    // NOTIFY_SOCKET takes.
    if (abstract) sa.sun_path[0] = '\0';
    // Each byte counted belongs to an abstract name, so a final NUL would make it a different
    // name; a path does count its NUL. With sun_path at offset 2, "@velport-notify-test-42-1"
    // gives 2 + 25 = 27.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr_.size() + (abstract ? 0 : 1));
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  }
  // Closing frees an abstract name, but a path outlives its socket and must be unlinked before
  // rmdir can succeed.
  ~ManagerSocket() {
    ::close(fd_);
    if (!dir_.empty()) {
      ::unlink(addr_.c_str());
      ::rmdir(dir_.c_str());
    }
  }
  ManagerSocket(const ManagerSocket&) = delete;
  ManagerSocket& operator=(const ManagerSocket&) = delete;

  bool ok() const { return bound_; }
  const std::string& Addr() const { return addr_; }

  // Every datagram waiting now, each whole.
  std::vector<std::string> Drain() {
    std::vector<std::string> got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
      // An empty queue fails with EAGAIN and ends the loop, while a zero-length datagram is kept
      // as an empty string.
      if (n < 0) break;
      got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string dir_;
  std::string addr_;
};

// Sets NOTIFY_SOCKET for one test and puts back what was there. The tests
// run on the main thread alone, so changing the environment is safe.
class NotifySocketEnv {
 public:
  NotifySocketEnv() {
    // Copied at once, since a later setenv may invalidate the pointer; an empty optional means the
    // variable was unset, not empty.
    if (const char* v = std::getenv("NOTIFY_SOCKET")) saved_ = v;
  }
  ~NotifySocketEnv() {
    if (saved_) {
      ::setenv("NOTIFY_SOCKET", saved_->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  void Set(const std::string& v) { ::setenv("NOTIFY_SOCKET", v.c_str(), 1); }
  void Unset() { ::unsetenv("NOTIFY_SOCKET"); }

 private:
  std::optional<std::string> saved_;
};

TEST(Notify, SendsEachStateAsOneDatagramToPathAndAbstractSockets) {
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ready", [] { return NotifyReady(); }, "READY=1"},
      {"stopping", [] { return NotifyStopping(); }, "STOPPING=1"},
      {"several assignments", [] { return Notify("STATUS=warming up\nREADY=1"); }, "STATUS=warming up\nREADY=1"},
  };
  NotifySocketEnv env;
  for (bool abstract : {false, true}) {
    ManagerSocket mgr(abstract);
    ASSERT_TRUE(mgr.ok()) << mgr.Addr();
    env.Set(mgr.Addr());
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " to " + mgr.Addr());
      const Error err = c.call();
      EXPECT_FALSE(err) << err.Message();
      // A Unix datagram is queued at the receiver before the send returns, so no wait is needed.
      // Comparing the whole list also catches a split or repeated message.
      EXPECT_EQ(mgr.Drain(), std::vector<std::string>{c.want});
    }
  }
}

TEST(Notify, ReadsTheVariableAtEveryCall) {
  NotifySocketEnv env;
  ManagerSocket first(false), second(true);
  ASSERT_TRUE(first.ok() && second.ok());
  env.Set(first.Addr());
  EXPECT_FALSE(NotifyReady());
  env.Set(second.Addr());
  EXPECT_FALSE(NotifyStopping());
  // The third call must reach neither socket, which the exact lists below confirm.
  env.Unset();
  EXPECT_FALSE(NotifyReady());
  EXPECT_EQ(first.Drain(), std::vector<std::string>{"READY=1"});
  EXPECT_EQ(second.Drain(), std::vector<std::string>{"STOPPING=1"});
}

TEST(Notify, WithoutAManagerSendsNothingAndSucceeds) {
  NotifySocketEnv env;
  env.Unset();
  EXPECT_FALSE(NotifyReady());
  env.Set("");
  EXPECT_FALSE(NotifyStopping());
}

TEST(Notify, ReportsAddressesItCannotSendTo) {
  NotifySocketEnv env;
  ManagerSocket gone(false);  // its directory, without the socket
  ASSERT_TRUE(gone.ok());
  const std::string missing = gone.Addr() + "-missing";
  env.Set(missing);
  Error err = NotifyReady();
  EXPECT_EQ(err.Message(), "notify unixgram " + missing + ": sendto: no such file or directory");
  EXPECT_TRUE(err.IsErrno(ENOENT));

  // A socket that nobody reads any more: the manager has gone.
  {
    // Abstract on purpose: a path would be unlinked on destruction and give ENOENT again, not
    // ECONNREFUSED.
    ManagerSocket closed(true);
    ASSERT_TRUE(closed.ok());
    env.Set(closed.Addr());
  }
  err = NotifyReady();
  EXPECT_TRUE(err.IsErrno(ECONNREFUSED)) << err.Message();

  // In turn: a relative path, an '@' without a name, another address family, and a 201-byte path,
  // too long for the 108 bytes of sun_path on Linux.
  const std::vector<std::string> unsupported = {"run/notify", "@", "vsock:2:1234", "/" + std::string(200, 'x')};
  for (const std::string& bad : unsupported) {
    env.Set(bad);
    err = NotifyReady();
    EXPECT_EQ(err.Message(), "notify: unsupported NOTIFY_SOCKET address \"" + bad + "\"");
  }
}

}  // namespace
}  // namespace velport
