/*
 * Grants exclusive leases on checkpoint files in two layers. Within the process, one async::Mutex
 * serves each canonical path, held weakly in the registry's map. Across processes, an flock on the
 * path's ".lock" file does the same job. acquire canonicalises the path on the blocking pool,
 * counts itself with an admission token under admission_mutex_, waits for the mutex, polls the
 * flock, and checks for closure again before building the lease. The shared AdmissionTracker
 * counts tokens, so wait ends only after close_admission has run and every lease and acquisition
 * is gone.
 */
#include "core/runtime/checkpoint.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "async/race.hpp"
#include "async/sleep.hpp"
#include "base/posix/error.hpp"
#include "core/runtime/runtime_state.hpp"
#include "model/error/error.hpp"
#include "storage/fs/ops.hpp"

namespace kestrane::core {

namespace fs = storage::fs;
using model::KestraneError;

namespace {

// Only the parent directory is resolved. "runs/resume.json" gives parent "runs" and name
// "resume.json"; "/a/b/c.json" gives "/a/b"; a bare "c.json" gives ".". The file name is appended
// unresolved, so the file need not exist yet.
model::Result<model::PortablePath> canonical_checkpoint_path(const std::string& text) {
  const fs::Components c = fs::components(text);
  if (c.parts.empty() || c.parts.back() == "." || c.parts.back() == "..") {
    return base::err(KestraneError("kestrane.scheduler.manifest_write", "checkpoint path must contain a file name"));
  }
  const std::string name(c.parts.back());
  std::string parent = c.absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < c.parts.size(); ++i) {
    // A separator is added only after a non-empty parent that lacks one, so an absolute path
    // builds "/a" rather than "//a".
    if (!parent.empty() && parent.back() != '/') parent.push_back('/');
    parent.append(c.parts[i]);
  }
  if (parent.empty()) parent = ".";
  // lstat refuses a parent whose last component is a symbolic link. Links earlier in the path are
  // left for realpath to resolve.
  auto st = fs::lstat(parent);
  if (!st)
    return base::err(KestraneError("kestrane.scheduler.manifest_write",
                                   "checkpoint directory is unavailable: " + st.error().text()));
  if (!S_ISDIR(st->st_mode))
    return base::err(
        KestraneError("kestrane.scheduler.manifest_write", "checkpoint parent must be a directly addressed directory"));
  auto real = fs::realpath(parent);
  if (!real)
    return base::err(KestraneError("kestrane.scheduler.manifest_write",
                                   "checkpoint directory cannot be resolved: " + real.error().text()));
  return model::PortablePath::from_path_buf(std::filesystem::path(fs::join(*real, name)));
}

// How often a run waiting for another holder of the lock file looks again (flock offers no wait
// that a cancellation can interrupt).
constexpr auto kFileLockPoll = std::chrono::milliseconds(100);

// The checkpoint's lock file, created 0600 when missing, never through a symbolic link.
model::Result<base::posix::UniqueFd> open_lock_file(const std::string& path) {
  // O_NOFOLLOW refuses a link as the final component. O_NONBLOCK keeps the open from waiting if
  // the path names a FIFO, and the fstat below then refuses anything that is not a regular file.
  // On either error the UniqueFd closes the descriptor.
  base::posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    return base::err(
        KestraneError("kestrane.scheduler.manifest_write",
                      "failed to open the resume manifest lock `" + path + "`: " + base::posix::os_error_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::err(KestraneError("kestrane.scheduler.manifest_write",
                                   "resume manifest lock `" + path + "` must be a directly addressed regular file"));
  }
  return fd;
}

// True once the lock is ours, false while someone else holds it.
model::Result<bool> try_lock_file(int fd, const std::string& path) {
  int rc;
  do {
    // Retried on EINTR. EWOULDBLOCK means another holder has the lock, and any other errno is
    // reported as an error.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return base::err(
      KestraneError("kestrane.scheduler.manifest_write",
                    "failed to lock the resume manifest lock `" + path + "`: " + base::posix::os_error_text(errno)));
}

// The lock file held, once no other holder has it; polled, as a cancellation must end the wait.
boost::asio::awaitable<model::Result<base::posix::UniqueFd>> lock_file(std::string path,
                                                                       async::CancellationToken cancellation) {
  // Two failure levels: the outer one is the blocking task not completing, and the inner one is
  // open_lock_file's own error.
  auto open = [path] { return open_lock_file(path); };
  auto opened = co_await async::run_blocking(std::move(open));
  if (!opened) {
    co_return base::err(KestraneError("kestrane.scheduler.manifest_write",
                                      "resume checkpoint task failed: " + opened.error().to_string()));
  }
  if (!*opened) co_return base::err(std::move(*opened).error());
  base::posix::UniqueFd fd = std::move(**opened);
  // Cancellation is checked before each attempt and raced against each 100 ms pause. An early
  // return closes fd, which releases nothing because the lock was never ours.
  for (;;) {
    if (cancellation.is_cancelled()) co_return base::err(runtime_cancelled_error());
    auto locked = try_lock_file(fd.get(), path);
    if (!locked) co_return base::err(std::move(locked).error());
    if (*locked) break;
    auto pause = async::sleep_for(kFileLockPoll);
    const bool slept = co_await async::race_cancel(cancellation, std::move(pause));
    if (!slept) co_return base::err(runtime_cancelled_error());
  }
  co_return std::move(fd);
}

}  // namespace

namespace detail {

// A moved-from token has a null tracker, so the destructor's early return keeps it from
// decrementing twice.
AdmissionToken::AdmissionToken(std::shared_ptr<AdmissionTracker> tracker) : tracker_(std::move(tracker)) {
  std::lock_guard lock(tracker_->mutex);
  ++tracker_->outstanding;
}

AdmissionToken::~AdmissionToken() {
  if (!tracker_) return;
  bool wake;
  {
    std::lock_guard lock(tracker_->mutex);
    // Wakes waiters only when the last token goes after closure. The notify happens outside the
    // tracker mutex.
    wake = --tracker_->outstanding == 0 && tracker_->closed;
  }
  if (wake) tracker_->drained.notify_waiters();
}

}  // namespace detail

KestraneError CheckpointLease::task_failed(const std::string& text) {
  return KestraneError("kestrane.scheduler.manifest_write", "resume checkpoint task failed: " + text);
}

CheckpointRegistry::CheckpointRegistry() : tracker_(std::make_shared<detail::AdmissionTracker>()) {}

boost::asio::awaitable<model::Result<std::shared_ptr<CheckpointLease>>> CheckpointRegistry::acquire(
    model::PortablePath path, async::CancellationToken cancellation) {
  auto resolve = [text = path.str()] { return canonical_checkpoint_path(text); };
  auto resolved = co_await async::run_blocking(std::move(resolve));
  if (!resolved)
    co_return base::err(KestraneError("kestrane.scheduler.manifest_write",
                                      "checkpoint directory cannot be resolved: " + resolved.error().to_string()));
  if (!*resolved) co_return base::err(std::move(*resolved).error());
  model::PortablePath canonical = std::move(**resolved);

  std::shared_ptr<async::Mutex> lock;
  std::optional<detail::AdmissionToken> token;
  {
    std::lock_guard guard(admission_mutex_);
    if (closed_) co_return base::err(runtime_closed_error());
    // Pruned on every acquire, so paths whose mutex no lease or waiter still holds leave the map.
    std::erase_if(entries_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = entries_[canonical];
    lock = slot.lock();
    // Reusing the live mutex makes concurrent acquirers of one canonical path queue on the same
    // lock.
    if (!lock) {
      lock = std::make_shared<async::Mutex>();
      slot = lock;
    }
    // The token is made under admission_mutex_ after the closed_ check, so close_admission either
    // counts this acquisition or acquire sees the closure. Both functions take admission_mutex_
    // before the tracker mutex.
    token.emplace(tracker_);
  }
  auto acquired = co_await async::race_cancel(cancellation, lock->lock());
  // On any early return from here the token is destroyed, which decrements the count and may wake
  // wait.
  if (!acquired) co_return base::err(runtime_cancelled_error());

  // Then the lock file, which another engine or another process may hold.
  std::string lock_path = canonical.str();
  lock_path += kCheckpointLockSuffix;
  auto file_locking = lock_file(std::move(lock_path), cancellation);
  auto file_lock = co_await std::move(file_locking);
  if (!file_lock) co_return base::err(std::move(file_lock).error());
  {
    std::lock_guard guard(admission_mutex_);
    if (closed_) co_return base::err(runtime_closed_error());
  }
  co_return std::make_shared<CheckpointLease>(std::move(canonical), std::move(lock), std::move(*acquired),
                                              std::move(*token), std::move(*file_lock));
}

void CheckpointRegistry::close_admission() {
  std::lock_guard guard(admission_mutex_);
  closed_ = true;
  bool wake;
  {
    std::lock_guard lock(tracker_->mutex);
    tracker_->closed = true;
    wake = tracker_->outstanding == 0;
  }
  if (wake) tracker_->drained.notify_waiters();
}

// The waiter is registered before the condition is checked, so a notify between the check and the
// wait is not lost. The loop retries after each wake.
boost::asio::awaitable<void> CheckpointRegistry::wait() const {
  for (;;) {
    auto ticket = tracker_->drained.register_waiter();
    {
      std::lock_guard lock(tracker_->mutex);
      if (tracker_->closed && tracker_->outstanding == 0) co_return;
    }
    co_await ticket.wait();
  }
}

}  // namespace kestrane::core
