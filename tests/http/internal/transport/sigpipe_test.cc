// A write to a peer that is gone must fail with EPIPE, not end the
// program with SIGPIPE: sendfile has no flag to ask for that.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "velport/http/internal/transport/sigpipe.h"
#include "velport/http/internal/transport/transport.h"

namespace velport::http::internal {
namespace {

bool PipeBlocked() {
  sigset_t cur;
  pthread_sigmask(SIG_BLOCK, nullptr, &cur);
  return sigismember(&cur, SIGPIPE) == 1;
}

bool PipePending() {
  sigset_t p;
  sigpending(&p);
  return sigismember(&p, SIGPIPE) == 1;
}

// sendfile of a small file into a stream socket whose peer has closed.
IoResult SendToClosedPeer() {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  const std::string data(4096, 'x');
  EXPECT_EQ(::write(fileno(f), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  PlainTransport t(sv[0]);
  int64_t off = 0;
  const IoResult r = t.SendFile(fileno(f), off, data.size());
  std::fclose(f);
  return r;
}

TEST(Sigpipe, SendFileToAGonePeerFailsWithEpipeOnAnyThread) {
  // A thread of the caller's: its mask is as it was after the call.
  ASSERT_FALSE(PipeBlocked());
  IoResult r = SendToClosedPeer();
  EXPECT_EQ(r.status, IoStatus::Failed);
  EXPECT_EQ(r.err, EPIPE);
  EXPECT_FALSE(PipeBlocked());

  // A thread of the library's, with SIGPIPE blocked for good: nothing
  // is left pending for someone else to trip over.
  std::thread([] {
    BlockSigpipe();
    const IoResult r2 = SendToClosedPeer();
    EXPECT_EQ(r2.status, IoStatus::Failed);
    EXPECT_EQ(r2.err, EPIPE);
    EXPECT_TRUE(PipeBlocked());
    EXPECT_FALSE(PipePending());
  }).join();

  // A caller that blocks SIGPIPE itself and has one pending keeps it.
  std::thread([] {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    pthread_kill(pthread_self(), SIGPIPE);
    ASSERT_TRUE(PipePending());
    EXPECT_EQ(SendToClosedPeer().err, EPIPE);
    EXPECT_TRUE(PipePending());
    const timespec zero{0, 0};
    EXPECT_EQ(sigtimedwait(&s, nullptr, &zero), SIGPIPE);
  }).join();
}

}  // namespace
}  // namespace velport::http::internal
