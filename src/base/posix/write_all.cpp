/*
 * Loops write(2) over the unwritten tail until every byte is accepted or an error is recorded
 * along with the count written so far.
 */
#include "base/posix/write_all.hpp"

#include <unistd.h>

#include <cerrno>

namespace kestrane::base::posix {

WriteAllResult write_all(int fd, std::span<const std::uint8_t> bytes) {
  WriteAllResult result;
  while (result.written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + result.written, bytes.size() - result.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = errno;
      return result;
    }
    if (n == 0) {
      result.error = ENOSPC;
      return result;
    }
    result.written += static_cast<std::size_t>(n);
  }
  return result;
}

WriteAllResult write_all(int fd, std::string_view bytes) {
  // The string overload reinterprets the characters as bytes and shares the same loop.
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kestrane::base::posix
