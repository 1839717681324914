/*
 * Pins down how an Error is built, how its chain of causes is followed and when two errors match.
 * New, Wrap, FromErrno and Syscall create errors; Is and Errno then look through the causes for an
 * identity or a system error number. The message text plays no part in matching.
 */
#include "velport/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace velport {
namespace {

TEST(Error, SuccessIsEmpty) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.Message(), "");
  EXPECT_EQ(ErrorText(ok), "<nil>");
  EXPECT_FALSE(ok.Unwrap());
  EXPECT_EQ(ok.Errno(), 0);
  // Success matches success and no real error.
  EXPECT_TRUE(ok.Is(Error()));
  EXPECT_FALSE(ok.Is(Error::New("x")));
}

TEST(Error, WrapKeepsTheCauseAndIsFindsIt) {
  const Error root = Error::New("expected integer");
  // Wrap adds nothing to the text. The caller joins the cause's message into its own and passes
  // the cause separately, which is what Unwrap and Is follow.
  const Error wrapped =
      Error::Wrap("unix socket address error. Bad mode: [abc], err: " + root.Message(), root);
  const Error outer = Error::Wrap("outer: " + wrapped.Message(), wrapped);

  EXPECT_TRUE(outer);
  EXPECT_EQ(ErrorText(outer), "outer: unix socket address error. Bad mode: [abc], err: expected integer");
  EXPECT_EQ(outer.Unwrap(), wrapped);
  EXPECT_EQ(outer.Unwrap().Unwrap(), root);
  EXPECT_FALSE(root.Unwrap());
  EXPECT_TRUE(outer.Is(root));
  EXPECT_TRUE(outer.Is(wrapped));
  EXPECT_TRUE(outer.Is(outer));
  EXPECT_FALSE(root.Is(outer));

  // Identity, not text: an error with the same message is another error.
  EXPECT_FALSE(outer.Is(Error::New("expected integer")));
  const Error copy = root;
  EXPECT_EQ(copy, root);
  EXPECT_TRUE(outer.Is(copy));
}

TEST(Error, SystemErrors) {
  const Error enoent = Error::FromErrno(ENOENT);
  EXPECT_EQ(enoent.Message(), "no such file or directory");
  EXPECT_EQ(enoent.Errno(), ENOENT);
  EXPECT_TRUE(IsNotExist(enoent));
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");

  const Error bind = Error::Syscall("bind", EADDRINUSE);
  EXPECT_EQ(bind.Message(), "bind: address already in use");
  EXPECT_EQ(bind.Errno(), EADDRINUSE);
  EXPECT_TRUE(bind.IsErrno(EADDRINUSE));
  EXPECT_FALSE(IsNotExist(bind));
  // A bare system error matches any error that carries the same number.
  EXPECT_TRUE(bind.Is(Error::FromErrno(EADDRINUSE)));
  EXPECT_FALSE(bind.Is(Error::FromErrno(ENOENT)));

  // The number sits one level down, in the cause, and must still be found from the outer error.
  const Error remove =
      Error::Wrap("remove a.sock: " + Error::FromErrno(ENOENT).Message(), Error::Syscall("unlink", ENOENT));
  EXPECT_TRUE(IsNotExist(remove));
  EXPECT_EQ(remove.Errno(), ENOENT);
  // The text is that of ENOENT, but without the number it does not count as such.
  EXPECT_FALSE(IsNotExist(Error::New("no such file or directory")));
}

}  // namespace
}  // namespace velport
