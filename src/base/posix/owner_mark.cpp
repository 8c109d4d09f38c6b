#include "base/posix/owner_mark.hpp"

#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kestrane::base::posix {

namespace {

constexpr const char* kAttribute = "user.kestrane.owner";

}  // namespace

bool mark_owned(int fd) {
  int rc;
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return false;
  const std::string pid = std::to_string(::getpid());
  return ::fsetxattr(fd, kAttribute, pid.data(), pid.size(), 0) == 0;
}

bool owner_is_gone(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  if (::fgetxattr(fd, kAttribute, nullptr, 0) >= 0) return true;
  ::flock(fd, LOCK_UN);
  return false;
}

void clear_owner_mark(int fd) { (void)::fremovexattr(fd, kAttribute); }

}  // namespace kestrane::base::posix
