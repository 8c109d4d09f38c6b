// ChromiumBackend: the engine's one browser backend. It holds at most one running browser (the
// owner: a local process it launched, or a connection to a remote browser), starts or attaches it at
// the first acquisition, checks its health at every later one (replacing it when it stopped
// answering), and hands out leases that share the owner's DevTools connection. Leases and contexts
// never stop the browser; only a failed health check or `close` does.
//
//   ChromiumBackend backend(options);
//   KESTRANE_CO_TRY_ASSIGN(auto lease, co_await backend.acquire(request, token));
//   KESTRANE_CO_TRY_ASSIGN(auto context, co_await lease->create_context(context_request, token));
//   KESTRANE_CO_TRY_ASSIGN(auto page, co_await context->open_page(token));
//   ... page->close(), context->close(), lease->close() ...
//   co_await backend.close();
//
// Thread safety: every method may be called from any thread, concurrently; acquisitions,
// active_browser and close are serialised by the owner mutex (held across a whole start, managed
// installation, health-check replacement and shutdown). Leases and contexts have one owner each.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation.hpp"
#include "async/mutex.hpp"
#include "browser/interfaces.hpp"
#include "chromium/discovery/discovery.hpp"
#include "chromium/http/http_client.hpp"
#include "chromium/launch/chromium_process.hpp"
#include "chromium/managed/catalog.hpp"
#include "chromium/managed/leases.hpp"
#include "chromium/page/chromium_page.hpp"
#include "chromium/transport/client.hpp"
#include "model/browser/browser_info.hpp"

namespace kestrane::chromium {

// A held browser is replaced when it is gone or has not answered for as long as any command may take. A
// shorter wait would also replace a browser that is only slow on a loaded machine, and that ends every
// capture still running in it.
inline constexpr auto kHealthCheckTimeout = kDefaultCommandTimeout;

struct ChromiumBackendOptions {
  ChromiumDiscovery discovery;
  std::string cache_dir;
  model::BrowserSourcePolicy browser_source = model::BrowserSourcePolicy::Auto;
  model::BrowserInstallationPolicy browser_installation = model::BrowserInstallationPolicy::ExistingOnly;
  // The trusted catalog (tests substitute their own; it must outlive the backend) and the routing of
  // download connections.
  const managed::Catalog* catalog = &managed::Catalog::builtin();
  std::shared_ptr<const http::HttpConnector> connector;
};

// The frame and target bounds of a page for a capture's frame limit (the top frame is not counted).
page::FrameTargetLimits target_limits_for(std::uint32_t frame_limit);

// The browser the backend holds.
class BrowserOwner {
 public:
  struct Local {
    std::unique_ptr<ChromiumProcess> process;
    model::BrowserInfo info;
    bool headed = false;
    std::optional<managed::ManagedBrowserLease> managed_lease;
  };
  struct Remote {
    CdpClient client;
    model::BrowserInfo info;
    base::Url endpoint;
  };

  explicit BrowserOwner(Local local) : value_(std::move(local)) {}
  explicit BrowserOwner(Remote remote) : value_(std::move(remote)) {}

  bool matches(const model::request::BrowserSpec& selection, bool headed) const;
  const CdpClient& client() const;
  const model::BrowserInfo& info() const;
  bool is_local() const { return std::holds_alternative<Local>(value_); }
  const Local* local() const { return std::get_if<Local>(&value_); }
  // "Browser.getVersion" answered within 2 s.
  boost::asio::awaitable<bool> healthy() const;
  // A local browser is stopped and its profile and managed lease released; a remote browser keeps
  // running and only the connection is closed.
  static boost::asio::awaitable<model::Result<void>> close(BrowserOwner owner);
  std::string debug_string() const;

 private:
  std::variant<Local, Remote> value_;
};

// A lease on the backend's browser: a handle of its DevTools connection and a copy of its identity.
class ChromiumBrowserLease final : public browser::BrowserLease {
 public:
  ChromiumBrowserLease(CdpClient client, model::BrowserInfo info)
      : client_(std::move(client)), info_(std::move(info)) {}

  const model::BrowserInfo& info() const override { return info_; }
  browser::Task<std::unique_ptr<browser::BrowserContext>> create_context(
      const browser::BrowserContextRequest& request, const async::CancellationToken& cancel) override;
  browser::Task<void> close() override;
  std::string debug_description() const override;

  // A page in a browser context of its own, with the request's environment and bounds.
  boost::asio::awaitable<model::Result<std::unique_ptr<page::ChromiumPage>>> create_page(
      const browser::BrowserContextRequest& request) const;

 private:
  CdpClient client_;
  model::BrowserInfo info_;
};

// One capture's browser context; hands out its single page once.
class ChromiumBrowserContext final : public browser::BrowserContext {
 public:
  explicit ChromiumBrowserContext(std::unique_ptr<page::ChromiumPage> page) : page_(std::move(page)) {}

  browser::Task<std::unique_ptr<browser::PageSession>> open_page(const async::CancellationToken& cancel) override;
  browser::Task<void> close() override;
  std::string debug_description() const override;

 private:
  async::Mutex page_mutex_;
  std::unique_ptr<page::ChromiumPage> page_;  // guarded by page_mutex_ (close owns the context)
};

class ChromiumBackend final : public browser::BrowserBackend {
 public:
  explicit ChromiumBackend(ChromiumBackendOptions options) : options_(std::move(options)) {}
  ~ChromiumBackend() override;

  browser::Task<std::unique_ptr<browser::BrowserLease>> acquire(const browser::BrowserAcquireRequest& request,
                                                                const async::CancellationToken& cancel) override;
  browser::Task<model::BrowserDoctorReport> doctor(const model::request::BrowserSpec& browser) override;
  boost::asio::awaitable<std::optional<model::BrowserInfo>> active_browser() override;
  browser::Task<void> close() override;
  void kill_launched_browser() override;
  std::string debug_description() const override;

  const ChromiumBackendOptions& options() const { return options_; }
  boost::asio::awaitable<model::Result<ChromiumBrowserLease>> acquire_lease(
      const browser::BrowserAcquireRequest& request, const async::CancellationToken& cancel);

 private:
  boost::asio::awaitable<model::Result<BrowserOwner>> start_browser(const model::request::BrowserSpec& selection,
                                                                    bool headed) const;
  // The browser discovery selects. A probed candidate is launched while its probe runs; the launch
  // of the selected one is left in `launched` (a managed build, leased first, is launched later).
  boost::asio::awaitable<model::Result<model::BrowserInfo>> resolve_auto_browser(
      bool headed, std::optional<model::Result<ChromiumProcess>>& launched) const;
  boost::asio::awaitable<model::Result<managed::ManagedBrowserLease>> managed_lease_for(
      const model::BrowserInfo& browser) const;
  // The collector check of the doctor, in a probe page of the browser an acquisition yields.
  boost::asio::awaitable<model::Result<model::CapabilityCheck>> probe_collector(
      const model::request::BrowserSpec& selection);
  boost::asio::awaitable<model::Result<BrowserOwner>> start_local(model::BrowserInfo browser,
                                                                  std::optional<managed::ManagedBrowserLease> lease,
                                                                  bool headed) const;
  // The owner made of a launch's outcome.
  static model::Result<BrowserOwner> own_launched(model::BrowserInfo browser, model::Result<ChromiumProcess> launched,
                                                  std::optional<managed::ManagedBrowserLease> lease, bool headed);

  void forget_launched_group();

  ChromiumBackendOptions options_;
  // Launches read the browser's endpoint file off the runtime threads: on the current runtime's blocking
  // pool, else on a pool of the backend's own, started by the first such launch (building a backend
  // starts no thread).
  async::Mutex owner_mutex_;
  std::optional<BrowserOwner> owner_;  // guarded by owner_mutex_
  // The launched browser's group, reachable while owner_mutex_ is held across a long wait.
  std::mutex kill_mutex_;
  std::optional<process::GroupKiller> launched_group_;  // guarded by kill_mutex_
  bool killed_ = false;                                 // guarded by kill_mutex_
};

// Probes the executable at `path` while it starts as a browser (the probe is a chain of process
// starts, the launch waits on the browser's own start-up; neither needs the other until the end).
// The probe decides: when it fails, the launch is stopped (the browser killed and reaped, its
// profile deleted, or closed when it was already up) and the probe's error returned; when it
// passes, the launch's own outcome is left in `launched`.
boost::asio::awaitable<model::Result<model::BrowserInfo>> probe_while_launching(
    model::PortablePath path, model::BrowserSource source, bool headless,
    std::optional<model::Result<ChromiumProcess>>& launched);

// "kestrane.browser.unavailable" with its recovery command.
model::KestraneError browser_unavailable_error();

}  // namespace kestrane::chromium
