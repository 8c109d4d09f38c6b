#include "base/posix/owner_mark.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/posix/unique_fd.hpp"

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

void sweep_abandoned_files(const std::string& directory, const std::function<bool(std::string_view)>& is_ours) {
  UniqueFd dir_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  DIR* stream = ::fdopendir(::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (stream == nullptr) return;
  while (dirent* entry = ::readdir(stream)) {
    if (!is_ours(entry->d_name)) continue;
    UniqueFd fd(::openat(dir_fd.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (!owner_is_gone(fd.get())) continue;
    struct stat named {};
    if (::fstatat(dir_fd.get(), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != st.st_ino ||
        named.st_dev != st.st_dev) {
      continue;
    }
    (void)::unlinkat(dir_fd.get(), entry->d_name, 0);
  }
  ::closedir(stream);
}

}  // namespace kestrane::base::posix
