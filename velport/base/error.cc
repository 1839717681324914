/*
 * Builds errors as chains of immutable, shared links, each with a message, an error number (0 for
 * none) and a cause. Wrapping puts a new link in front, and the queries walk from it inward; a
 * null link means success.
 */
#include "velport/base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace velport {

namespace {
// Message returns a reference, so success needs a string that outlives the call.
const std::string kEmpty;
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, 0}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), std::move(cause.rep_), 0}));
}

Error Error::FromErrno(int errnum) {
  return Error(std::make_shared<const Rep>(Rep{ErrnoText(errnum), nullptr, errnum}));
}

// The number sits on the cause alone: for ENOENT the outer link holds 0, and Errno finds the
// number one link further in.
Error Error::Syscall(std::string_view op, int errnum) {
  Error cause = FromErrno(errnum);
  std::string msg(op);
  msg += ": ";
  msg += cause.Message();
  return Wrap(std::move(msg), std::move(cause));
}

const std::string& Error::Message() const noexcept { return rep_ ? rep_->message : kEmpty; }

Error Error::Unwrap() const { return rep_ ? Error(rep_->cause) : Error(); }

int Error::Errno() const noexcept {
  for (const Rep* r = rep_.get(); r; r = r->cause.get())
    if (r->errnum) return r->errnum;
  return 0;
}

bool Error::Is(const Error& target) const noexcept {
  if (!target.rep_) return !rep_;
  // A target with a number and no cause, as FromErrno makes, matches by number; others match only
  // as the same link.
  const bool byNumber = target.rep_->errnum != 0 && !target.rep_->cause;
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
    if (byNumber && r->errnum == target.rep_->errnum) return true;
  }
  return false;
}

bool Error::IsErrno(int errnum) const noexcept {
  for (const Rep* r = rep_.get(); r; r = r->cause.get())
    if (r->errnum == errnum) return true;
  return false;
}

std::string ErrorText(const Error& err) { return err ? err.Message() : std::string("<nil>"); }

bool IsNotExist(const Error& err) { return err.IsErrno(ENOENT); }

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // Lowercasing works on a copy, as the text may be the C library's own string.
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace velport
