/*
 * Implements UniqueFd's closing and move assignment through each owner's stored close function.
 */
#include "base/posix/unique_fd.hpp"

#include <unistd.h>

namespace kestrane::base::posix {

int system_close(int fd) { return ::close(fd); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // The current descriptor closes through its own close function before close_ is taken over.
    reset();
    close_ = other.close_;
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) (void)close_(fd_);
  fd_ = -1;
}

}  // namespace kestrane::base::posix
