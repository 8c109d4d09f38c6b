// Checkpoint registry: at most one live lease per canonical checkpoint (resume manifest) path, so
// two runs never write one file at once; a second run for the same path waits for the first. The
// lease also holds an exclusive flock on "<path>.lock" beside the file, so a run of another engine or
// another process waits for it in the same way (the lock file stays; removing it would let two
// holders lock two different files). Once
// admission is closed (engine close) no lease is granted, and `wait` ends when every lease and every
// acquisition in flight is gone.
//
//   auto lease = co_await registry.acquire(model::PortablePath("runs/resume.json"), run_token);
//   auto written = co_await (*lease)->run_blocking(manifest, persist_manifest);
//
// Thread safety: every operation may be called from any thread; a lease is shared and released
// when its last reference goes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/blocking.hpp"
#include "async/cancellation.hpp"
#include "async/mutex.hpp"
#include "async/notify.hpp"
#include "base/posix/unique_fd.hpp"
#include "model/path/portable_path.hpp"
#include "model/result.hpp"

namespace kestrane::core {

// The lock file of a checkpoint is its path with this suffix.
inline constexpr std::string_view kCheckpointLockSuffix = ".lock";

namespace detail {
// Counts outstanding admission tokens; wakes waiters when closed with none left.
struct AdmissionTracker {
  std::mutex mutex;
  std::uint64_t outstanding = 0;
  bool closed = false;
  async::Notify drained;
};

class AdmissionToken {
 public:
  explicit AdmissionToken(std::shared_ptr<AdmissionTracker> tracker);
  AdmissionToken(AdmissionToken&& other) noexcept : tracker_(std::move(other.tracker_)) {}
  AdmissionToken& operator=(AdmissionToken&&) = delete;
  ~AdmissionToken();

 private:
  std::shared_ptr<AdmissionTracker> tracker_;
};
}  // namespace detail

class CheckpointLease {
 public:
  CheckpointLease(model::PortablePath path, std::shared_ptr<async::Mutex> lock, async::MutexGuard guard,
                  detail::AdmissionToken token, base::posix::UniqueFd file_lock)
      : path_(std::move(path)),
        lock_(std::move(lock)),
        token_(std::move(token)),
        guard_(std::move(guard)),
        file_lock_(std::move(file_lock)) {}

  const model::PortablePath& path() const { return path_; }

  // Runs `operation(path, value)` on the blocking pool, keeping the lease alive until it returns.
  // A task that does not complete gives "kestrane.scheduler.manifest_write".
  template <class V, class F>
  static boost::asio::awaitable<model::Result<std::invoke_result_t<F&, const model::PortablePath&, V&>>> run_blocking(
      std::shared_ptr<CheckpointLease> lease, V value, F operation) {
    using R = std::invoke_result_t<F&, const model::PortablePath&, V&>;
    auto work = [lease, value = std::move(value), operation = std::move(operation)]() mutable {
      return operation(lease->path(), value);
    };
    auto done = co_await async::run_blocking(std::move(work));
    if (!done) co_return base::err(task_failed(done.error().to_string()));
    co_return model::Result<R>(std::move(*done));
  }

 private:
  static model::KestraneError task_failed(const std::string& text);

  model::PortablePath path_;
  std::shared_ptr<async::Mutex> lock_;
  detail::AdmissionToken token_;
  async::MutexGuard guard_;          // the next waiter gets the path before the token returns
  base::posix::UniqueFd file_lock_;  // closing it releases the flock, before the in-process guard
};

class CheckpointRegistry {
 public:
  CheckpointRegistry();

  // The lease of the path's canonical form (its parent resolved, the file name as given), once no
  // other lease of this registry and no other holder of its lock file has it.
  boost::asio::awaitable<model::Result<std::shared_ptr<CheckpointLease>>> acquire(
      model::PortablePath path, async::CancellationToken cancellation);
  // Idempotent: no lease is granted from now on.
  void close_admission();
  // Completes once admission is closed and no lease or acquisition is left.
  boost::asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<detail::AdmissionTracker> tracker_;
  std::mutex admission_mutex_;
  std::map<model::PortablePath, std::weak_ptr<async::Mutex>> entries_;
  bool closed_ = false;
};

}  // namespace kestrane::core
