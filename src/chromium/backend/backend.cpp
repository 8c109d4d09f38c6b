/*
 * Implements the Chromium browser backend. Each acquisition takes an async owner mutex. It then
 * reuses the held browser if that browser matches the selection and answers a version check;
 * otherwise it closes the browser and starts another by remote attach, explicit executable, or
 * discovery with an optional managed install. A local candidate is launched while its probe runs,
 * so start-up overlaps the probe. Leases carry copies of the owner's client and info, and each
 * context wraps one page that it hands out once. A separate std::mutex guards the launched process
 * group, so kill_launched_browser reaches it while an acquisition holds the owner mutex.
 */
#include "chromium/backend/backend.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "async/race.hpp"
#include "async/task.hpp"
#include "chromium/managed/cache.hpp"
#include "chromium/managed/manager.hpp"
#include "chromium/managed/metadata.hpp"
#include "chromium/remote/remote.hpp"
#include "chromium/session/page_session.hpp"
#include "chromium/transport/typed_commands.hpp"

namespace kestrane::chromium {

namespace asio = boost::asio;
using model::BrowserInfo;
using model::KestraneError;
using model::request::BrowserSpec;

// Returned by automatic discovery, and by the rediscovery after an install, when no candidate was
// selected; the detail names the recovery command.
model::KestraneError browser_unavailable_error() {
  return KestraneError("kestrane.browser.unavailable", "no compatible Chromium-based executable was found")
      .with_detail("recoveryCommand", "kestrane browser install");
}

page::FrameTargetLimits target_limits_for(std::uint32_t frame_limit) {
  page::FrameTargetLimits limits;
  // The top frame is not counted, so a limit of 5 allows 4 more frames; a limit of 0 or 1 gives 0,
  // and the zero check avoids the unsigned wrap of 0 - 1.
  limits.maximum_frames = frame_limit == 0 ? 0 : frame_limit - 1;
  // Four targets per extra frame, capped at 1024 and never below 1: a limit of 5 gives min(16,
  // 1024) = 16, a limit of 300 gives min(1196, 1024) = 1024, and a limit of 0 or 1 gives 1.
  limits.maximum_targets = frame_limit <= 1 ? 1 : std::min<std::uint64_t>(4ull * (frame_limit - 1), 1024);
  return limits;
}

// --- owner -----------------------------------------------------------------------------------------

bool BrowserOwner::matches(const BrowserSpec& selection, bool headed) const {
  if (const auto* local = std::get_if<Local>(&value_)) {
    switch (selection.kind()) {
      // Auto reuses any local browser started in the same headed mode, whatever its source.
      case BrowserSpec::Kind::Auto: return local->headed == headed;
      case BrowserSpec::Kind::Executable:
        // An explicit executable must match both the mode and the exact stored path; a local
        // browser whose info has no path never matches.
        return local->headed == headed && local->info.executable_path &&
               *local->info.executable_path == *selection.executable_path();
      // A remote selection never reuses a local browser, so acquire_lease reports a selection
      // conflict.
      case BrowserSpec::Kind::Remote: return false;
    }
    return false;
  }
  const auto& remote = std::get<Remote>(value_);
  // A remote owner matches only a remote selection at the same endpoint, compared by href;
  // headedness plays no part.
  return selection.kind() == BrowserSpec::Kind::Remote && remote.endpoint.href() == selection.remote_endpoint()->href();
}

const CdpClient& BrowserOwner::client() const {
  if (const auto* local = std::get_if<Local>(&value_)) return local->process->client();
  return std::get<Remote>(value_).client;
}

const BrowserInfo& BrowserOwner::info() const {
  if (const auto* local = std::get_if<Local>(&value_)) return local->info;
  return std::get<Remote>(value_).info;
}

asio::awaitable<bool> BrowserOwner::healthy() const {
  // Local browsers get the typed version command; remote ones get the same method as a raw command
  // with empty params. Either way the browser is healthy only when a reply arrives within
  // kHealthCheckTimeout.
  if (is_local()) {
    const GetVersionCommand command;
    auto version = co_await client().execute_with_timeout(command, std::nullopt, kHealthCheckTimeout);
    co_return version.has_value();
  }
  std::string method = "Browser.getVersion";
  base::json::Value params{base::json::Object{}};
  auto reply =
      co_await client().command_with_timeout(std::move(method), std::move(params), std::nullopt, kHealthCheckTimeout);
  co_return reply.has_value();
}

asio::awaitable<model::Result<void>> BrowserOwner::close(BrowserOwner owner) {
  // The remote browser keeps running; only the connection is closed, and its error is passed on.
  if (auto* remote = std::get_if<Remote>(&owner.value_)) {
    auto closed = co_await remote->client.close();
    if (!closed) co_return base::err(std::move(closed).error());
    co_return model::Result<void>{};
  }
  Local& local = std::get<Local>(owner.value_);
  // The process is moved into its close and then reset, so the owner keeps no handle to a stopped
  // process; the close result is returned after the lease release.
  auto closed = co_await std::move(*local.process).close();
  local.process.reset();
  // The lease goes whatever the close gave, and only after the browser is gone.
  local.managed_lease.reset();
  co_return closed;
}

std::string BrowserOwner::debug_string() const {
  if (const auto* local = std::get_if<Local>(&value_)) {
    // The pid printed is the process group id.
    return "Local { process: ChromiumProcess { pid: " + std::to_string(local->process->process_group_id()) +
           " }, info: " + model::debug_string(local->info) + ", headed: " + (local->headed ? "true" : "false") +
           ", managed_lease: " +
           (local->managed_lease ? "Some(" + local->managed_lease->debug_string() + ")" : "None") + " }";
  }
  const auto& remote = std::get<Remote>(value_);
  // The endpoint is redacted before it is printed.
  return "Remote { client: " + remote.client.debug_string() + ", info: " + model::debug_string(remote.info) +
         ", endpoint: " + model::debug_string(model::RedactionPolicy().redact(remote.endpoint)) + " }";
}

// --- lease and context -----------------------------------------------------------------------------

asio::awaitable<model::Result<std::unique_ptr<page::ChromiumPage>>> ChromiumBrowserLease::create_page(
    const browser::BrowserContextRequest& request) const {
  page::PageOptions options;
  options.target_limits = target_limits_for(request.maximum_frames);
  options.resource_limits = request.resource_limits;
  // The offline page reloads a staged artifact, which carries no collector.
  options.install_collector = !request.offline;
  co_return co_await page::ChromiumPage::create_with_target_limits(client_, request.environment, options);
}

browser::Task<std::unique_ptr<browser::BrowserContext>> ChromiumBrowserLease::create_context(
    const browser::BrowserContextRequest& request, const async::CancellationToken& cancel) {
  if (cancel.is_cancelled()) co_return base::err(browser::acquisition_cancelled_error());
  auto created = co_await create_page(request);
  if (!created) co_return base::err(std::move(created).error());
  // Cancellation is checked again because page creation awaits the browser; a page made after
  // cancellation is closed, with its close result ignored, before the cancelled error is returned.
  if (cancel.is_cancelled()) {
    co_await page::ChromiumPage::close(std::move(created).value());
    co_return base::err(browser::acquisition_cancelled_error());
  }
  co_return std::unique_ptr<browser::BrowserContext>(
      std::make_unique<ChromiumBrowserContext>(std::move(created).value()));
}

browser::Task<void> ChromiumBrowserLease::close() {
  // The browser belongs to the backend; the lease only lets go of its handles.
  CdpClient released = std::move(client_);
  (void)released;
  co_return model::Result<void>{};
}

std::string ChromiumBrowserLease::debug_description() const {
  return "ChromiumBrowserLease { client: " + client_.debug_string() + ", info: " + model::debug_string(info_) + " }";
}

browser::Task<std::unique_ptr<browser::PageSession>> ChromiumBrowserContext::open_page(
    const async::CancellationToken& cancel) {
  if (cancel.is_cancelled()) co_return base::err(browser::acquisition_cancelled_error());
  // The page is taken under page_mutex_, so of two concurrent calls only one gets it; the other,
  // like any later call, gets page_already_opened_error. The lock is dropped before the session is
  // built.
  auto guard = co_await page_mutex_.lock();
  std::unique_ptr<page::ChromiumPage> page = std::move(page_);
  guard.unlock();
  if (!page) co_return base::err(browser::page_already_opened_error());
  co_return std::unique_ptr<browser::PageSession>(std::make_unique<page::ChromiumPageSession>(std::move(page)));
}

browser::Task<void> ChromiumBrowserContext::close() {
  // close does not lock page_mutex_; finding no page, because it was already opened or closed,
  // counts as success.
  std::unique_ptr<page::ChromiumPage> page = std::move(page_);
  if (!page) co_return model::Result<void>{};
  co_return co_await page::ChromiumPage::close(std::move(page));
}

std::string ChromiumBrowserContext::debug_description() const {
  return std::string("ChromiumBrowserContext { page: ") + (page_ ? "Some(" + page_->debug_string() + ")" : "None") +
         " }";
}

// --- backend ---------------------------------------------------------------------------------------

ChromiumBackend::~ChromiumBackend() = default;

browser::Task<std::unique_ptr<browser::BrowserLease>> ChromiumBackend::acquire(
    const browser::BrowserAcquireRequest& request, const async::CancellationToken& cancel) {
  if (cancel.is_cancelled()) co_return base::err(browser::acquisition_cancelled_error());
  // acquire only makes an early cancellation check and boxes the lease; the work is done in
  // acquire_lease.
  auto lease = co_await acquire_lease(request, cancel);
  if (!lease) co_return base::err(std::move(lease).error());
  co_return std::unique_ptr<browser::BrowserLease>(std::make_unique<ChromiumBrowserLease>(std::move(lease).value()));
}

asio::awaitable<model::Result<ChromiumBrowserLease>> ChromiumBackend::acquire_lease(
    const browser::BrowserAcquireRequest& request, const async::CancellationToken& cancel) {
  const bool headed = !request.headless;
  // The race needs a strand; the guard it yields is released wherever this coroutine resumes.
  auto exec = co_await asio::this_coro::executor;
  std::optional<async::MutexGuard> guard = co_await asio::co_spawn(
      asio::make_strand(exec), async::race_cancel(cancel, owner_mutex_.lock()), asio::use_awaitable);
  // race_cancel yields no guard when cancellation wins, and the token is checked again in case it
  // fired as the lock was won.
  if (!guard || cancel.is_cancelled()) co_return base::err(browser::acquisition_cancelled_error());

  // From here the guard is held through the match, the health check, any replacement and the
  // start, so a concurrent acquisition waits and then finds owner_ set.
  if (owner_) {
    // A mismatched request fails and leaves the running browser untouched.
    if (!owner_->matches(request.browser, headed)) {
      co_return base::err(KestraneError("kestrane.browser.selection_conflict",
                                        "the running browser does not match the requested browser selection"));
    }
    // An unhealthy browser is detached from owner_ and its group forgotten before it is closed, so
    // a kill never reaches it and the start below replaces it.
    if (!co_await owner_->healthy()) {
      BrowserOwner unhealthy = std::move(*owner_);
      owner_.reset();
      forget_launched_group();
      co_await BrowserOwner::close(std::move(unhealthy));  // its error is of no use to this caller
    }
  }
  if (!owner_) {
    // killed_ is read under kill_mutex_ before any start, so no new browser is started after
    // kill_launched_browser.
    if (std::lock_guard lock(kill_mutex_); killed_) co_return base::err(browser::acquisition_cancelled_error());
    auto started = co_await start_browser(request.browser, headed);
    if (!started) co_return base::err(std::move(started).error());
    owner_.emplace(std::move(started).value());
    std::lock_guard lock(kill_mutex_);
    // The group is recorded and killed_ rechecked under one lock, so a kill either lands first and
    // is seen here, or lands later and reaches launched_group_. Remote owners have no group.
    launched_group_.reset();
    if (const BrowserOwner::Local* local = owner_->local()) launched_group_ = local->process->group_killer();
    // A kill that came during the start reaches this browser too.
    if (killed_) {
      if (launched_group_) launched_group_->kill();
      co_return base::err(browser::acquisition_cancelled_error());
    }
  }
  // After a start, a cancelled token still returns an error, while the new owner stays in owner_
  // for later acquisitions.
  if (cancel.is_cancelled()) co_return base::err(browser::acquisition_cancelled_error());
  // The lease receives copies of the owner's client handle and info.
  co_return ChromiumBrowserLease(owner_->client(), owner_->info());
}

asio::awaitable<model::Result<BrowserOwner>> ChromiumBackend::start_browser(const BrowserSpec& selection,
                                                                            bool headed) const {
  switch (selection.kind()) {
    case BrowserSpec::Kind::Remote: {
      // The endpoint is kept in the Remote owner, where matches and debug_string read it later.
      const base::Url endpoint = *selection.remote_endpoint();
      auto attached = co_await remote::connect_remote_browser(endpoint);
      if (!attached) co_return base::err(std::move(attached).error());
      co_return BrowserOwner(
          BrowserOwner::Remote{std::move(attached.value().client), std::move(attached.value().info), endpoint});
    }
    case BrowserSpec::Kind::Executable: {
      // Discovery of an explicit path probes that path first and keeps only its candidate (or its
      // error): that probe alone decides.
      model::PortablePath path = *selection.executable_path();
      std::optional<model::Result<ChromiumProcess>> launched;
      KESTRANE_CO_TRY_ASSIGN(BrowserInfo browser,
                             co_await probe_while_launching(path, model::BrowserSource::Explicit, !headed, launched));
      // A passing probe always leaves launched filled, which makes this dereference hold.
      co_return own_launched(std::move(browser), std::move(*launched), std::nullopt, headed);
    }
    case BrowserSpec::Kind::Auto: break;
  }
  std::optional<model::Result<ChromiumProcess>> launched;
  KESTRANE_CO_TRY_ASSIGN(BrowserInfo browser, co_await resolve_auto_browser(headed, launched));
  // A filled launched means the selected candidate was launched during its probe; it is owned as
  // it is, with no managed lease.
  if (launched) co_return own_launched(std::move(browser), std::move(*launched), std::nullopt, headed);
  std::optional<managed::ManagedBrowserLease> lease;
  // A managed selection is leased before it is launched, and the lease is stored in the owner
  // until the owner closes.
  if (browser.source == model::BrowserSource::Managed) {
    auto taken = co_await managed_lease_for(browser);
    if (!taken) co_return base::err(std::move(taken).error());
    lease.emplace(std::move(taken).value());
  }
  co_return co_await start_local(std::move(browser), std::move(lease), headed);
}

asio::awaitable<model::Result<BrowserInfo>> ChromiumBackend::resolve_auto_browser(
    bool headed, std::optional<model::Result<ChromiumProcess>>& launched) const {
  // Discovery's probe of one path, with the path's launch beside it. Only the selected candidate's
  // launch survives: a candidate whose probe passes ends discover_first.
  Prober prober = [&launched, headless = !headed](model::PortablePath path, model::BrowserSource source) {
    return probe_while_launching(std::move(path), source, headless, launched);
  };
  // A manager over the configured cache, catalog and connector is built on each call and serves
  // both discovery and the install below.
  managed::ManagedBrowserManager installed(options_.cache_dir, options_.catalog, options_.connector);
  DiscoveryResult found = co_await options_.discovery.discover_first(&installed, prober);
  if (found.selected) co_return std::move(*found.selected);
  // Discovery stopped at a refused spawn: an installed build could not be launched either.
  if (const KestraneError* refusal = found.spawn_refusal()) co_return base::err(*refusal);
  // Installation happens only when the policy is InstallManaged and the source policy is not
  // System; otherwise the first discovery error, or unavailable, is returned.
  if (options_.browser_installation == model::BrowserInstallationPolicy::InstallManaged &&
      options_.browser_source != model::BrowserSourcePolicy::System) {
    std::optional<std::string> default_revision;
    // No revision is named, so the choice is left to the manager.
    auto install = co_await installed.install(std::move(default_revision));
    if (!install) {
      // A browser this machine has that failed its probe (timed out, exited unsuccessfully) is what went
      // wrong; the managed build was only the fallback, and its refusal alone would hide that.
      for (KestraneError& error : found.errors) {
        // The first error whose code is not kestrane.browser.executable is returned with the
        // install failure attached as its source. When all the errors have that code, or there are
        // none, the install error alone is returned.
        if (error.code != "kestrane.browser.executable")
          co_return base::err(std::move(error).with_source(std::move(install).error()));
      }
      co_return base::err(std::move(install).error());
    }
    // Discovery runs again with the same prober, so the new build is found and may be launched
    // while it is probed.
    DiscoveryResult again = co_await options_.discovery.discover_first(&installed, prober);
    if (again.selected) co_return std::move(*again.selected);
    co_return base::err(browser_unavailable_error());
  }
  // The first collected error, such as a failed probe, wins over the generic unavailable error.
  if (!found.errors.empty()) co_return base::err(std::move(found.errors.front()));
  co_return base::err(browser_unavailable_error());
}

asio::awaitable<model::Result<managed::ManagedBrowserLease>> ChromiumBackend::managed_lease_for(
    const BrowserInfo& browser) const {
  // The lease is looked up by revision, so a managed record without one cannot be leased.
  if (!browser.revision) co_return base::err(managed::managed_error("managed browser record omitted its revision"));
  co_return co_await managed::lease_installed(options_.cache_dir, *options_.catalog, *browser.revision);
}

asio::awaitable<model::Result<BrowserOwner>> ChromiumBackend::start_local(
    BrowserInfo browser, std::optional<managed::ManagedBrowserLease> lease, bool headed) const {
  if (!browser.executable_path) {
    co_return base::err(KestraneError("kestrane.browser.executable", "selected local browser has no executable path"));
  }
  model::PortablePath executable = *browser.executable_path;
  // No extra switches are passed, and headless is the inverse of headed.
  std::vector<std::string> no_switches;
  auto launched =
      co_await ChromiumProcess::launch(std::move(executable), std::move(no_switches), !headed, async::blocking_pool());
  co_return own_launched(std::move(browser), std::move(launched), std::move(lease), headed);
}

model::Result<BrowserOwner> ChromiumBackend::own_launched(BrowserInfo browser, model::Result<ChromiumProcess> launched,
                                                          std::optional<managed::ManagedBrowserLease> lease,
                                                          bool headed) {
  if (!launched) return base::err(std::move(launched).error());  // the lease is released with this frame
  BrowserOwner::Local local;
  local.process = std::make_unique<ChromiumProcess>(std::move(launched).value());
  local.info = std::move(browser);
  local.headed = headed;
  local.managed_lease = std::move(lease);
  return BrowserOwner(std::move(local));
}

asio::awaitable<model::Result<BrowserInfo>> probe_while_launching(
    model::PortablePath path, model::BrowserSource source, bool headless,
    std::optional<model::Result<ChromiumProcess>>& launched) {
  // The launch runs as its own task on this coroutine's executor, so the probe and the browser's
  // start-up proceed together.
  auto executor = co_await asio::this_coro::executor;
  async::CancellationToken stop;
  // Should this caller stop waiting, the launch stops too (and cleans up after itself).
  async::DropGuard stop_if_abandoned = stop.drop_guard();
  std::vector<std::string> no_switches;
  auto launch = ChromiumProcess::launch(path, std::move(no_switches), headless, async::blocking_pool(), stop);
  async::JoinHandle<model::Result<ChromiumProcess>> launching = async::spawn(executor, std::move(launch));
  auto probed = co_await probe(std::move(path), source);
  // A failed probe cancels the launch token, but the launch is still joined, so no launch task
  // outlives this call.
  if (!probed) stop.cancel();
  auto joined = co_await launching.join();
  // The launch has finished, so the guard no longer needs to stop it if this coroutine is
  // abandoned.
  stop_if_abandoned.disarm();
  if (!probed) {
    // A launch that was up before it saw the stop is shut down like any other browser.
    if (joined && *joined) (void)co_await std::move(joined.value().value()).close();
    co_return base::err(std::move(probed).error());
  }
  if (joined) {
    // launched is set whether the launch succeeded, failed, or its task failed, so a passing probe
    // always leaves it filled.
    launched.emplace(std::move(joined).value());
  } else {
    launched.emplace(base::err(
        KestraneError("kestrane.internal.panic", "browser launch task failed: " + joined.error().to_string())));
  }
  co_return probed;
}

asio::awaitable<std::optional<BrowserInfo>> ChromiumBackend::active_browser() {
  // Waits on owner_mutex_, so it answers only after any acquisition or close in progress; it
  // returns a copy of the info.
  auto guard = co_await owner_mutex_.lock();
  if (!owner_) co_return std::nullopt;
  co_return owner_->info();
}

// The group's close reaps its leader (or kills it when the close fails); the handle is not kept past
// that, so a later kill can never reach a reused process group id.
void ChromiumBackend::forget_launched_group() {
  std::lock_guard lock(kill_mutex_);
  launched_group_.reset();
}

void ChromiumBackend::kill_launched_browser() {
  // Only kill_mutex_ is taken, so this reaches the group while an acquisition holds owner_mutex_
  // across a long start. killed_ then makes acquire_lease refuse new starts and kill any start
  // that finishes later.
  std::lock_guard lock(kill_mutex_);
  killed_ = true;
  if (launched_group_) launched_group_->kill();
}

browser::Task<void> ChromiumBackend::close() {
  // The guard is held across the close, so an acquisition waiting on it starts a new browser only
  // after this one is gone; the group is forgotten first so no kill reaches it.
  auto guard = co_await owner_mutex_.lock();
  if (!owner_) co_return model::Result<void>{};
  BrowserOwner owner = std::move(*owner_);
  owner_.reset();
  forget_launched_group();
  co_return co_await BrowserOwner::close(std::move(owner));
}

std::string ChromiumBackend::debug_description() const {
  std::string discovery = "ChromiumDiscovery { explicit_path: " +
                          (options_.discovery.explicit_path ? model::debug_string(*options_.discovery.explicit_path)
                                                            : std::string("None")) +
                          ", managed_cache: " +
                          (options_.discovery.managed_cache ? model::debug_string(*options_.discovery.managed_cache)
                                                            : std::string("None")) +
                          ", source_policy: " + std::string(model::debug_name(options_.discovery.source_policy)) + " }";
  std::string owner = "<locked>";
  // try_lock builds the text without waiting; while an acquisition or close holds the mutex, the
  // owner shows as "<locked>".
  if (auto guard = owner_mutex_.try_lock()) owner = owner_ ? "Some(" + owner_->debug_string() + ")" : "None";
  return "ChromiumBackend { options: ChromiumBackendOptions { discovery: " + discovery + ", cache_dir: \"" +
         options_.cache_dir + "\", browser_source: " + std::string(model::debug_name(options_.browser_source)) +
         ", browser_installation: " + std::string(model::debug_name(options_.browser_installation)) +
         " }, owner: " + owner + " }";
}

}  // namespace kestrane::chromium
