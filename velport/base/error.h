// Error: the result of every fallible operation in velport.
//
// An empty Error means success and costs nothing to pass around; a failure
// holds a message, optionally the error it wraps (its cause) and optionally
// a system error number. Errors are immutable and cheap to copy (one shared
// pointer), so they may be handed between threads freely and every function
// here may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velport {

class Error {
 public:
  // Success.
  Error() = default;

  // A failure with this message and no cause.
  static Error New(std::string message);
  // A failure whose message is `message` and whose cause is `cause`. The
  // message is stored as given: callers format the cause's text into it,
  // as "%w" does. A successful `cause` gives a failure without a cause.
  static Error Wrap(std::string message, Error cause);
  // The system error `errnum` with its description in lower case, such as
  // "no such file or directory" for ENOENT.
  static Error FromErrno(int errnum);
  // "<op>: <description of errnum>" whose cause is FromErrno(errnum), for
  // failed system calls ("bind: address already in use").
  static Error Syscall(std::string_view op, int errnum);

  // True for a failure, so that `if (err)` reads as "if it failed".
  explicit operator bool() const noexcept { return rep_ != nullptr; }
  // True for success.
  bool Ok() const noexcept { return rep_ == nullptr; }

  // The full message; empty for success.
  const std::string& Message() const noexcept;
  // The wrapped cause, or success when there is none.
  Error Unwrap() const;
  // The system error number of this error or of the nearest cause that has
  // one; 0 when none has.
  int Errno() const noexcept;

  // True when this error, or a cause that it wraps, is `target` itself (the
  // same error value, compared by identity) or, when `target` carries a
  // system error number and no cause, one with the same number. A
  // successful `target` matches only success.
  bool Is(const Error& target) const noexcept;
  // True when this error or a cause carries system error number `errnum`;
  // false for success. Meant for a non-zero `errnum`.
  bool IsErrno(int errnum) const noexcept;

  // Identity: two copies of one error are equal, and so are two successes;
  // two failures made apart are not, even with the same message.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    int errnum = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The text "%v" prints for an error: "<nil>" for success, else its message.
std::string ErrorText(const Error& err);

// True when `err` or a cause is the system error ENOENT.
bool IsNotExist(const Error& err);

// The system's description of `errnum`, in lower case.
std::string ErrnoText(int errnum);

}  // namespace velport
