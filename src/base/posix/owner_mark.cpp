/*
 * Marks a file or directory as owned by taking an exclusive flock on its descriptor and then
 * setting an extended attribute that holds this process's pid. A sweeper judges a path abandoned
 * only when it gets the lock without waiting and the attribute is present. The removal functions
 * reopen each name without following links and require this user's ownership. They judge the
 * descriptor, then check that the name still refers to the same device and inode before removing
 * it. The directory sweep collects names first and removes them afterwards; the file sweep unlinks
 * as it reads.
 */
#include "base/posix/owner_mark.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/posix/unique_fd.hpp"

namespace kestrane::base::posix {

namespace {

constexpr const char* kAttribute = "user.kestrane.owner";

}  // namespace

bool mark_owned(int fd) {
  int rc;
  // Blocks until a sweeper that holds the lock for a moment lets go. EINTR retries the call; any
  // other error fails.
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return false;
  const std::string pid = std::to_string(::getpid());
  // The lock is held before the attribute exists, so a live maker's path never shows the attribute
  // while its lock is free.
  return ::fsetxattr(fd, kAttribute, pid.data(), pid.size(), 0) == 0;
}

bool owner_is_gone(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  // Only the attribute's presence is checked, by a size query with a null buffer, and the stored
  // pid is never read. On success the lock stays held until `fd` closes.
  if (::fgetxattr(fd, kAttribute, nullptr, 0) >= 0) return true;
  ::flock(fd, LOCK_UN);
  return false;
}

void clear_owner_mark(int fd) { (void)::fremovexattr(fd, kAttribute); }

namespace {

// The names of `directory` that `is_ours` accepts, read before any of them is removed.
std::vector<std::string> names_in(const std::string& directory, const std::function<bool(std::string_view)>& is_ours) {
  std::vector<std::string> names;
  UniqueFd dir_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return names;
  // fdopendir takes over the descriptor, hence release(); closedir then closes it.
  DIR* stream = ::fdopendir(dir_fd.release());
  if (stream == nullptr) return names;
  while (dirent* entry = ::readdir(stream)) {
    if (is_ours(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(stream);
  return names;
}

}  // namespace

bool remove_abandoned_directory(const std::string& directory, std::string_view name,
                                const std::function<void(const std::string&)>& before) {
  UniqueFd parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return false;
  const std::string entry(name);
  // O_NOFOLLOW together with O_DIRECTORY makes a symlink under this name fail to open, so a link
  // to an abandoned directory is never judged or removed.
  UniqueFd dir(::openat(parent.get(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (!owner_is_gone(dir.get())) return false;
  // Judged and locked: the name must still be that directory, not one made since another sweeper removed it.
  struct stat named {};
  if (::fstatat(parent.get(), entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != st.st_ino ||
      named.st_dev != st.st_dev) {
    return false;
  }
  const std::string path = directory + "/" + entry;
  if (before) before(path);
  std::error_code ec;
  // A process that was just killed may still add a file while we delete: one more pass.
  for (int pass = 0; pass < 2; ++pass) {
    std::filesystem::remove_all(path, ec);
    if (!ec) return true;
  }
  return false;
}

void sweep_abandoned_directories(const std::string& directory, const std::function<bool(std::string_view)>& is_ours,
                                 const std::function<void(const std::string&)>& before) {
  for (const std::string& name : names_in(directory, is_ours))
    (void)remove_abandoned_directory(directory, name, before);
}

void sweep_abandoned_files(const std::string& directory, const std::function<bool(std::string_view)>& is_ours) {
  UniqueFd dir_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  // The stream gets its own duplicate, so `dir_fd` stays usable for openat and unlinkat while
  // entries are read.
  DIR* stream = ::fdopendir(::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (stream == nullptr) return;
  while (dirent* entry = ::readdir(stream)) {
    if (!is_ours(entry->d_name)) continue;
    // O_NONBLOCK keeps the open from waiting on a FIFO under the name. Such entries are then
    // skipped by the S_ISREG check.
    UniqueFd fd(::openat(dir_fd.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (!owner_is_gone(fd.get())) continue;
    struct stat named {};
    // `fd` is still open here, so the lock is held through the unlink and released only when the
    // loop iteration ends.
    if (::fstatat(dir_fd.get(), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != st.st_ino ||
        named.st_dev != st.st_dev) {
      continue;
    }
    (void)::unlinkat(dir_fd.get(), entry->d_name, 0);
  }
  ::closedir(stream);
}

}  // namespace kestrane::base::posix
