// PlainTransport's given-back bytes: an earlier stage's over-read comes
// first, then the socket's, without losing an edge-triggered wake-up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "velport/http/internal/transport/transport.h"

namespace velport::http::internal {
namespace {

struct Pair {
  int ours = -1, theirs = -1;
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0) {
      ours = sv[0];
      theirs = sv[1];
    }
  }
  ~Pair() {
    if (theirs >= 0) ::close(theirs);
  }
};

std::string ReadOnce(PlainTransport& t, size_t n, IoStatus* status = nullptr) {
  std::string buf(n, '\0');
  const IoResult r = t.Read(buf.data(), n);
  if (status) *status = r.status;
  buf.resize(r.status == IoStatus::Ok ? r.n : 0);
  return buf;
}

TEST(PlainTransportUnread, GivenBackBytesComeFirstThenTheSocketsInTheSameRead) {
  Pair p;
  PlainTransport t(p.ours);
  t.Unread("GET ");
  ASSERT_EQ(::write(p.theirs, "/ HTTP/1.1", 10), 10);
  EXPECT_TRUE(t.MayHaveMore());
  EXPECT_EQ(ReadOnce(t, 64), "GET / HTTP/1.1");
  // The socket said "would block": the next bytes come with an event.
  EXPECT_FALSE(t.MayHaveMore());
}

TEST(PlainTransportUnread, AShortBufferLeavesTheRestForTheNextRead) {
  Pair p;
  PlainTransport t(p.ours);
  t.Unread("abcdef");
  EXPECT_EQ(ReadOnce(t, 4), "abcd");
  EXPECT_TRUE(t.MayHaveMore());
  t.Unread("XY");  // given back again, before what is left
  EXPECT_EQ(t.TakeUnread(), "XYef");
}

TEST(PlainTransportUnread, TheEndShowsAfterTheGivenBackBytes) {
  Pair p;
  PlainTransport t(p.ours);
  t.Unread("last");
  ::close(std::exchange(p.theirs, -1));
  EXPECT_EQ(ReadOnce(t, 64), "last");
  EXPECT_TRUE(t.MayHaveMore());
  IoStatus st;
  EXPECT_EQ(ReadOnce(t, 64, &st), "");
  EXPECT_EQ(st, IoStatus::Eof);
}

}  // namespace
}  // namespace velport::http::internal
