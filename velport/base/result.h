// Result<T>: a value together with an Error, for `auto [v, err] = f();`.
//
// A plain record with no behaviour of its own, so the thread rules are T's.
#pragma once

#include "velport/base/error.h"

namespace velport {

// `value` is meaningful when `err` is success; on failure it holds what the
// returning function documents, its default (null, 0, false) unless stated.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace velport
