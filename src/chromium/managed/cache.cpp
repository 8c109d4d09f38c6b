/*
 * Maintains the managed browser cache directory on disk. It creates or checks the directory,
 * restricts files and directories to their owner, flushes them to storage, and serialises cache
 * users through an exclusive flock on a lock file. Every path is checked for an embedded NUL
 * before any system call, since the C string handed to the call would stop there and name another
 * file. Failures become install errors naming the path and the system's error text. acquire_lock
 * polls a non-blocking flock and suspends between attempts, so a waiting task holds no thread.
 */
#include "chromium/managed/cache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "async/sleep.hpp"
#include "base/posix/error.hpp"
#include "base/utf8.hpp"
#include "chromium/managed/catalog.hpp"

namespace kestrane::chromium::managed {

// Only EINTR is retried; errno is read before anything else can change it and is returned as the
// result.
int full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

namespace {

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }
constexpr std::string_view kNulText = "file name contained an unexpected NUL byte";

// chmod is repeated while interrupted; `what` only words the error message, e.g. "file" or
// "directory".
model::Result<void> chmod_retry(const std::string& path, mode_t mode, std::string_view what) {
  std::string io;
  if (has_nul(path)) {
    io = kNulText;
  } else {
    int rc;
    do {
      rc = ::chmod(path.c_str(), mode);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return {};
    io = base::posix::os_error_text(errno);
  }
  return base::err(managed_error("failed to restrict managed browser " + std::string(what) + " `" + path + "`: " + io));
}

}  // namespace

model::Result<void> set_owner_file_permissions(const std::string& path) { return chmod_retry(path, 0600, "file"); }
model::Result<void> set_owner_directory_permissions(const std::string& path) {
  return chmod_retry(path, 0700, "directory");
}

model::Result<void> prepare(const std::string& cache_dir) {
  struct stat st {};
  if (has_nul(cache_dir)) {
    return base::err(
        managed_error("failed to inspect managed browser cache `" + cache_dir + "`: " + std::string(kNulText)));
  }
  // lstat does not follow links, so a symbolic link here fails the directory test rather than
  // passing through to its target.
  if (::lstat(cache_dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode))
      return base::err(managed_error("managed browser cache `" + cache_dir + "` must be a directory"));
  } else if (errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(cache_dir, ec);
    if (ec) {
      return base::err(managed_error("failed to create managed browser cache `" + cache_dir +
                                     "`: " + base::posix::os_error_text(ec.value())));
    }
  } else {
    return base::err(managed_error("failed to inspect managed browser cache `" + cache_dir +
                                   "`: " + base::posix::os_error_text(errno)));
  }
  // The mode is set whether the directory was just created or already existed, so a looser
  // existing mode is narrowed to 0700.
  return set_owner_directory_permissions(cache_dir);
}

// Opening the directory read-only and fsyncing it flushes its entries, so a file created or
// renamed inside it survives a crash.
model::Result<void> sync_directory(const std::string& path) {
  auto fail = [&](const std::string& io) {
    return base::err(managed_error("failed to sync managed browser directory `" + path + "`: " + io));
  };
  if (has_nul(path)) return fail(std::string(kNulText));
  base::posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(base::posix::os_error_text(errno));
  if (int rc = full_sync(fd.get()); rc != 0) return fail(base::posix::os_error_text(rc));
  return {};
}

// Follows the same lstat rule as prepare: a link or a regular file at the path is an error, and
// only absence gives the empty optional.
model::Result<std::optional<struct stat>> optional_metadata(const std::string& path) {
  struct stat st {};
  if (has_nul(path)) {
    return base::err(managed_error("failed to inspect managed browser cache `" + path + "`: " + std::string(kNulText)));
  }
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return base::err(
        managed_error("failed to inspect managed browser cache `" + path + "`: " + base::posix::os_error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return base::err(managed_error("managed browser cache `" + path + "` must be a directory"));
  return std::optional<struct stat>(st);
}

// std::filesystem's operator/ decides the join, so an absolute `relative` replaces `base`; the
// lossy decode only keeps the error message printable.
model::Result<std::string> utf8_join(std::string_view base_path, std::string_view relative) {
  std::string joined = (std::filesystem::path(std::string(base_path)) / std::string(relative)).string();
  if (!base::is_utf8(joined)) {
    return base::err(managed_error("managed browser path is not valid UTF-8: " + base::utf8_decode_lossy(joined)));
  }
  return joined;
}

// The lock is released explicitly before the descriptor closes; a moved-from object has no
// descriptor and releases nothing.
CacheLock::~CacheLock() {
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

boost::asio::awaitable<model::Result<CacheLock>> acquire_lock(std::string cache_dir) {
  std::string lock_path = (std::filesystem::path(cache_dir) / std::string(kLockFileName)).string();
  base::posix::UniqueFd fd;
  if (has_nul(lock_path)) {
    co_return base::err(
        managed_error("failed to open managed browser cache lock `" + lock_path + "`: " + std::string(kNulText)));
  }
  // Each call opens its own descriptor, so two tasks in one process get separate open file
  // descriptions, and their flocks conflict just as two processes' would. The file is created with
  // 0666 and then narrowed to owner-only.
  fd = base::posix::UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    co_return base::err(managed_error("failed to open managed browser cache lock `" + lock_path +
                                      "`: " + base::posix::os_error_text(errno)));
  }
  if (auto restricted = set_owner_file_permissions(lock_path); !restricted)
    co_return base::err(std::move(restricted).error());
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // LOCK_NB keeps the call from blocking the thread; a lock held elsewhere reports EWOULDBLOCK,
    // which leads to the timeout check and a sleep.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) co_return CacheLock(std::move(fd));
    int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) {
      co_return base::err(
          managed_error("failed to lock the managed browser cache: " + base::posix::os_error_text(error)));
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Time is measured from the first attempt, so with a 100 ms interval and a 120 s timeout a
    // contended lock is tried roughly 1200 times before giving up.
    if (elapsed >= kLockTimeout)
      co_return base::err(managed_error("timed out waiting for the managed browser cache lock"));
    co_await async::sleep_for(kLockPollInterval);
  }
}

}  // namespace kestrane::chromium::managed
