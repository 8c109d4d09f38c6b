// The text of an operating-system error number as users see it: "<strerror> (os error N)".
#pragma once

#include <string>

namespace kestrane::base::posix {

// "No such file or directory (os error 2)". Thread safety: any thread.
std::string os_error_text(int error);

}  // namespace kestrane::base::posix
