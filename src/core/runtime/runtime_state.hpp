// RuntimeState: the engine's one shared runtime record. The facade (`Kestrane`), every service handle
// and every running capture job hold it; it owns the browser backend, the browser lock that
// serialises acquisition and recycling, the context semaphore, the job registry, the checkpoint
// registry, the root cancellation token and the lifecycle with its stored close outcome.
//
// Building one creates data only (no thread, task or browser). Dropping the last reference closes
// checkpoint admission, marks the engine closed, cancels the root token and cancels and aborts
// whatever jobs are still registered.
//
// Lock order: a context permit before the browser lock; the browser lock only across the recycle
// check and one backend call; the job registry mutex only for map steps, never across a wait.
//
// Thread safety: every member function may be called from any thread; each part guards itself (the
// job registry has a mutex, the browser lock is asynchronous, counters and the lifecycle state are
// atomic, everything else is immutable after build).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/cancellation.hpp"
#include "async/mutex.hpp"
#include "async/notify.hpp"
#include "async/semaphore.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "browser/interfaces.hpp"
#include "core/runtime/checkpoint.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/job_control.hpp"
#include "model/browser/browser_info.hpp"
#include "model/id/capture_id.hpp"
#include "model/policy/network.hpp"
#include "model/policy/profile.hpp"
#include "model/receipt/receipt.hpp"
#include "model/report/doctor.hpp"
#include "model/request/browser_spec.hpp"
#include "model/request/request.hpp"

namespace kestrane::core {

class RuntimeState;
class JobState;

// The entry of the capture pipeline a job task runs. It moves the job through its working statuses,
// emits every non-terminal event, observes the job's token, claims the commit right before it
// commits, and returns only when its own clean-up is done; it never stores the job's result.
using CapturePipeline = std::function<boost::asio::awaitable<model::Result<model::CaptureReceipt>>(
    std::shared_ptr<RuntimeState>, std::shared_ptr<JobState>, model::request::CaptureRequest)>;

// What the engine's own browser backend is built from.
struct EngineBackendOptions {
  browser::DiscoverySettings discovery;
  model::PortablePath cache_dir;
  model::BrowserSourcePolicy source = model::BrowserSourcePolicy::Auto;
  model::BrowserInstallationPolicy installation = model::BrowserInstallationPolicy::InstallManaged;
};
using BackendFactory = std::function<std::shared_ptr<browser::BrowserBackend>(const EngineBackendOptions&)>;

// The engine's lifecycle byte (0 open, 1 closing, 2 closed) and its stored close outcome.
class RuntimeLifecycle {
 public:
  RuntimeLifecycle();
  std::uint8_t state() const { return state_.load(); }
  bool is_open() const { return state_.load() == 0; }
  // Compare-and-swap open -> closing; the winner gets the outcome's writer.
  std::optional<async::WatchWriter<model::Result<void>>> begin_close();
  // Closed, without an outcome (the record is being dropped).
  void mark_closed() { state_.store(2); }
  static void complete(RuntimeLifecycle& lifecycle, async::WatchWriter<model::Result<void>>& writer,
                       model::Result<void> result);
  // The stored outcome (a copy); "runtime shutdown result became unavailable" when its writer went
  // away without one.
  boost::asio::awaitable<model::Result<void>> wait() const;

 private:
  explicit RuntimeLifecycle(
      std::pair<async::WatchWriter<model::Result<void>>, async::WatchReader<model::Result<void>>> watch);
  std::atomic<std::uint8_t> state_{0};
  std::mutex mutex_;
  std::optional<async::WatchWriter<model::Result<void>>> writer_;
  async::WatchReader<model::Result<void>> reader_;
};

struct ActiveJob {
  std::shared_ptr<JobControl> control;
  std::optional<async::AbortHandle> task;
};

class RuntimeState : public std::enable_shared_from_this<RuntimeState> {
 public:
  struct Parts {
    model::PortablePath cache_dir;
    browser::DiscoverySettings discovery;
    model::request::BrowserSpec default_browser;
    std::shared_ptr<browser::BrowserBackend> backend;
    bool with_browser_lock = false;
    std::uint64_t maximum_contexts = 4;
    std::uint32_t recycle_threshold = 100;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<CaptureIdGenerator> ids;
    std::vector<model::EffectiveConfigValue> effective_configuration;
    model::policy::NetworkPolicy network_policy;
    model::policy::CaptureProfile capture_profile;
    std::map<std::string, model::policy::CaptureProfile> custom_profiles;
    bool custom_backend = false;
    model::BrowserInstallationPolicy installation = model::BrowserInstallationPolicy::InstallManaged;
    bool headed = false;
    model::BrowserSourcePolicy source = model::BrowserSourcePolicy::Auto;
    CapturePipeline pipeline;
  };

  explicit RuntimeState(Parts parts);
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;
  ~RuntimeState();

  // --- immutable after build ---
  const model::PortablePath& cache_dir() const { return parts_.cache_dir; }
  const browser::DiscoverySettings& discovery() const { return parts_.discovery; }
  const model::request::BrowserSpec& default_browser() const { return parts_.default_browser; }
  const std::shared_ptr<browser::BrowserBackend>& backend() const { return parts_.backend; }
  bool has_browser_lock() const { return browser_lock_ != nullptr; }
  std::uint64_t maximum_contexts() const { return parts_.maximum_contexts; }
  std::uint32_t recycle_threshold() const { return parts_.recycle_threshold; }
  Clock& clock() const { return *parts_.clock; }
  CaptureIdGenerator& ids() const { return *parts_.ids; }
  const std::vector<model::EffectiveConfigValue>& effective_configuration() const {
    return parts_.effective_configuration;
  }
  const model::policy::NetworkPolicy& network_policy() const { return parts_.network_policy; }
  const model::policy::CaptureProfile& capture_profile() const { return parts_.capture_profile; }
  const std::map<std::string, model::policy::CaptureProfile>& custom_profiles() const { return parts_.custom_profiles; }
  bool custom_backend() const { return parts_.custom_backend; }
  model::BrowserInstallationPolicy installation() const { return parts_.installation; }
  bool default_headed() const { return parts_.headed; }
  model::BrowserSourcePolicy browser_source() const { return parts_.source; }
  const CapturePipeline& pipeline() const { return parts_.pipeline; }

  // --- shared parts ---
  RuntimeLifecycle& lifecycle() { return lifecycle_; }
  const RuntimeLifecycle& lifecycle() const { return lifecycle_; }
  bool is_open() const { return lifecycle_.is_open(); }
  CheckpointRegistry& checkpoints() { return checkpoints_; }
  const async::Semaphore& contexts() const { return contexts_; }
  const async::Notify& contexts_released() const { return contexts_released_; }
  const async::Notify& jobs_drained() const { return jobs_drained_; }
  const async::CancellationToken& root_token() const { return root_; }
  std::uint32_t jobs_served() const { return jobs_served_.load(); }
  std::size_t job_count() const;

  // --- job registry ---
  model::Result<void> register_job(const model::CaptureId& id, std::shared_ptr<JobControl> control);
  model::Result<void> set_job_task(const model::CaptureId& id, async::AbortHandle task);
  // Removes the job, counts it as served and starts a detached idle-recycle check on `executor`.
  void unregister_job(const model::CaptureId& id, const boost::asio::any_io_executor& executor);

  // --- backend ownership and recycling ---
  boost::asio::awaitable<model::Result<void>> close_backend();
  // The caller holds the browser lock; `expected_free` free permits count as idle.
  boost::asio::awaitable<model::Result<void>> recycle_backend_if_due_locked(std::uint64_t expected_free);
  boost::asio::awaitable<model::Result<void>> recycle_idle_browser_if_due();
  boost::asio::awaitable<model::Result<void>> close_idle_browser();
  // The running browser (absent when none) and the contexts in use.
  boost::asio::awaitable<std::pair<std::optional<model::BrowserInfo>, std::uint32_t>> active_browser_snapshot();
  boost::asio::awaitable<model::Result<model::BrowserInfo>> ensure_browser(
      std::optional<model::request::BrowserSpec> browser);
  boost::asio::awaitable<model::Result<model::BrowserInfo>> acquire_and_release(browser::BrowserAcquireRequest request);
  // Takes the browser lock (null without one).
  boost::asio::awaitable<std::optional<async::MutexGuard>> lock_browser();

  // --- orderly close ---
  // Idempotent: the first caller runs the close (as a detached task on its executor); every caller
  // gets the same stored outcome.
  static boost::asio::awaitable<model::Result<void>> close(std::shared_ptr<RuntimeState> runtime);

  // Contexts in use: maximum minus free permits (0 if more are free).
  std::uint64_t contexts_in_use() const;

 private:
  boost::asio::awaitable<model::Result<void>> finish_close();
  boost::asio::awaitable<void> wait_jobs_drained() const;
  boost::asio::awaitable<void> wait_contexts_free() const;

  Parts parts_;
  CheckpointRegistry checkpoints_;
  RuntimeLifecycle lifecycle_;
  std::unique_ptr<async::Mutex> browser_lock_;
  async::Semaphore contexts_;
  async::Notify contexts_released_;
  mutable std::mutex jobs_mutex_;
  std::map<model::CaptureId, ActiveJob> jobs_;
  async::Notify jobs_drained_;
  async::CancellationToken root_;
  std::atomic<std::uint32_t> jobs_served_{0};
};

// Errors shared by the runtime's operations.
model::KestraneError runtime_closed_error();
model::KestraneError runtime_cancelled_error();

// Runs `operation` as a task of its own and waits at most `limit` for it; past the limit the wait
// is abandoned (the task runs on to its end) and nothing is returned.
boost::asio::awaitable<std::optional<model::Result<void>>> abandon_after(
    std::chrono::steady_clock::duration limit, boost::asio::awaitable<model::Result<void>> operation);

}  // namespace kestrane::core
