/*
 * Creates and counts the lock-held marker files that show a managed build is in use. create_lease
 * makes a new marker in the cache directory with O_EXCL and takes a non-blocking exclusive flock
 * on it. The returned ManagedBrowserLease owns the descriptor and path, and it unlocks and unlinks
 * the marker on release, move-assignment or destruction. count_active scans the cache for the
 * revision's markers. It counts a marker whose lock is already held and deletes one it can lock
 * itself as stale, because a holder's flock disappears when its process ends.
 */
#include "chromium/managed/leases.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>

#include "base/posix/error.hpp"
#include "base/utf8.hpp"
#include "chromium/managed/catalog.hpp"

namespace kestrane::chromium::managed {

namespace {

// Shared by every thread; fetch_add gives each create_lease call a distinct number, and the pid in
// the name keeps processes apart.
std::atomic<std::uint64_t> next_lease_id{1};

// path's operator/ adds a separator only when dir lacks one, so "/c" and "/c/" both give
// "/c/name".
std::string join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::string(name)).string();
}

}  // namespace

ManagedBrowserLease& ManagedBrowserLease::operator=(ManagedBrowserLease&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

// This only acts while a descriptor is held, so a repeat call or a call on a moved-from lease does
// nothing.
void ManagedBrowserLease::release() {
  if (file_) {
    ::flock(file_.get(), LOCK_UN);
    file_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
}

std::string ManagedBrowserLease::debug_string() const {
  return "ManagedBrowserLease { file: " + (file_ ? "Some(" + std::to_string(file_.get()) + ")" : std::string("None")) +
         ", path: \"" + path_ + "\" }";
}

model::Result<ManagedBrowserLease> create_lease(const std::string& cache_dir, std::string_view revision) {
  // fetch_add returns the previous value, so the first lease in a process gets 1, e.g.
  // ".kestrane-browser-lease-1654411-4242-1".
  std::uint64_t n = next_lease_id.fetch_add(1);
  std::string name =
      std::string(kLeasePrefix) + std::string(revision) + "-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  std::string path = join(cache_dir, name);
  // O_EXCL makes an existing name an error instead of reusing it. O_CLOEXEC keeps exec'd programs
  // from inheriting the descriptor, which would keep the lock alive after this process ends.
  base::posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd)
    return base::err(model::KestraneError("kestrane.browser.active", "failed to create managed browser lease marker: " +
                                                                         base::posix::os_error_text(errno)));
  // The test expects mode 0600 after this.
  KESTRANE_TRY(set_owner_file_permissions(path));
  int rc;
  // Only EINTR is retried; LOCK_NB makes an already locked marker fail at once instead of waiting.
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return base::err(model::KestraneError("kestrane.browser.active", "failed to lock managed browser lease marker: " +
                                                                         base::posix::os_error_text(errno)));
  return ManagedBrowserLease(std::move(fd), std::move(path));
}

// Any failure other than a held lock ends the scan with an error, even if earlier stale markers
// were already deleted.
model::Result<std::uint32_t> count_active(const std::string& cache_dir, std::string_view revision) {
  // The trailing "-" stops revision "165441" from matching markers of "1654411".
  const std::string prefix = std::string(kLeasePrefix) + std::string(revision) + "-";
  // closedir runs on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(cache_dir.c_str()), ::closedir);
  if (!dir)
    return base::err(model::KestraneError(
        "kestrane.browser.active", "failed to inspect managed browser leases: " + base::posix::os_error_text(errno)));
  std::uint32_t count = 0;
  for (;;) {
    // readdir returns null at the end and on error alike; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0)
        return base::err(model::KestraneError("kestrane.browser.active", "failed to inspect a managed browser lease: " +
                                                                             base::posix::os_error_text(errno)));
      break;
    }
    std::string name = entry->d_name;
    // ".", ".." and unrelated entries fail the prefix test and are skipped.
    if (!base::utf8_decode_lossy(name).starts_with(prefix)) continue;
    std::string path = join(cache_dir, name);
    struct stat st {};
    // lstat does not follow links, so a symlink named like a marker fails the regular-file check.
    if (::lstat(path.c_str(), &st) != 0) {
      return base::err(model::KestraneError(
          "kestrane.browser.active",
          "failed to inspect a managed browser lease marker: " + base::posix::os_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode))
      return base::err(
          model::KestraneError("kestrane.browser.active", "managed browser lease marker must be a regular file"));
    // O_NOFOLLOW also refuses a link that appeared after lstat.
    base::posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
      return base::err(
          model::KestraneError("kestrane.browser.active",
                               "failed to open a managed browser lease marker: " + base::posix::os_error_text(errno)));
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // A lock held through another open file description gives EWOULDBLOCK, so this process's own
      // leases count too.
      if (errno != EWOULDBLOCK) {
        return base::err(model::KestraneError(
            "kestrane.browser.active",
            "failed to inspect a managed browser lease lock: " + base::posix::os_error_text(errno)));
      }
      // Saturates at the maximum instead of wrapping to zero.
      if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
      continue;
    }
    ::flock(fd.get(), LOCK_UN);
    fd.reset();
    if (::unlink(path.c_str()) != 0) {
      return base::err(
          model::KestraneError("kestrane.browser.active",
                               "failed to remove a stale managed browser lease: " + base::posix::os_error_text(errno)));
    }
  }
  return count;
}

}  // namespace kestrane::chromium::managed
