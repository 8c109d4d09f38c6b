// Result of a fallible operation of the system: a value or a KestraneError.
#pragma once

#include "base/result.hpp"
#include "model/error/error.hpp"

namespace kestrane::model {

template <class T>
using Result = base::Result<T, KestraneError>;

}  // namespace kestrane::model
