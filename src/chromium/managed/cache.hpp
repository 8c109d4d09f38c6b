// The managed browser cache directory: preparation, the cross-process cache lock, owner-only
// permissions, directory synchronisation and the small file helpers every managed operation shares.
//
// Layout of the cache (all created owner-only):
//   .kestrane-browser.lock                         the lock file (never written or removed)
//   .kestrane-browser-lease-<rev>-<pid>-<n>        lease markers of running builds
//   .kestrane-browser-download-XXXXXX.zip          an install's download
//   .kestrane-browser-stage-XXXXXX                 an install's staging directory
//   chromium-<rev>/                                an installation (with kestrane-browser.json)
//
// Thread safety: the functions are plain blocking calls without shared state, except acquire_lock,
// which suspends its task between attempts. A CacheLock belongs to one owner.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/posix/unique_fd.hpp"
#include "model/result.hpp"

namespace kestrane::chromium::managed {

inline constexpr std::string_view kLockFileName = ".kestrane-browser.lock";
inline constexpr std::chrono::milliseconds kLockPollInterval{100};
inline constexpr std::chrono::seconds kLockTimeout{120};

// fsync retried while interrupted; 0 or the error number.
int full_sync(int fd);

// Afterwards the cache directory exists, is a real directory (not a link) and has mode 0700.
model::Result<void> prepare(const std::string& cache_dir);
model::Result<void> set_owner_file_permissions(const std::string& path);
model::Result<void> set_owner_directory_permissions(const std::string& path);
model::Result<void> sync_directory(const std::string& path);
// Nothing when the path does not exist, its status when it is a directory, else an error.
model::Result<std::optional<struct stat>> optional_metadata(const std::string& path);
// `base`/`relative` (an absolute `relative` replaces `base`), refused unless valid UTF-8.
model::Result<std::string> utf8_join(std::string_view base, std::string_view relative);

// An exclusive advisory lock on the cache's lock file, held through this object's descriptor; two
// holders exclude each other whether they are processes or tasks of one process.
class CacheLock {
 public:
  CacheLock(CacheLock&&) noexcept = default;
  CacheLock& operator=(CacheLock&&) noexcept = default;
  ~CacheLock();

 private:
  friend boost::asio::awaitable<model::Result<CacheLock>> acquire_lock(std::string cache_dir);
  explicit CacheLock(base::posix::UniqueFd fd) : fd_(std::move(fd)) {}
  base::posix::UniqueFd fd_;
};

// Polls every 100 ms for at most 120 s without holding a thread. The cache directory must exist.
boost::asio::awaitable<model::Result<CacheLock>> acquire_lock(std::string cache_dir);

}  // namespace kestrane::chromium::managed
