// Result<T>: a value together with an Error, for `auto [v, err] = f();`.
#pragma once

#include "velport/base/error.h"

namespace velport {

template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace velport
