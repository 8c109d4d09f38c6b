// model::Result<T>, declared with KestraneError incomplete, for headers that error.hpp itself includes.
// Everyone else includes "model/result.hpp".
#pragma once

#include "base/result.hpp"

namespace kestrane::model {

class KestraneError;

// The one name for base::Result<T, KestraneError>.
template <class T>
using Result = base::Result<T, KestraneError>;

}  // namespace kestrane::model
