#include "base/posix/error.hpp"

#include <cstring>

namespace kestrane::base::posix {

std::string os_error_text(int error) {
  char buffer[256];
  // The GNU strerror_r returns the text (possibly a static string, not `buffer`).
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error) + ")";
}

}  // namespace kestrane::base::posix
