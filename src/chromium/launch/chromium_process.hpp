// One launched local browser: its process group and monitor, throwaway profile, DevTools client,
// endpoint, keeper browser context and stderr diagnostics.
//
//   KESTRANE_CO_TRY_ASSIGN(ChromiumProcess browser, co_await ChromiumProcess::launch(exe, {}, true, blocking));
//   ... browser.client() ...
//   auto closed = co_await std::move(browser).close();
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/url/url.hpp"
#include "chromium/launch/browser_process.hpp"
#include "chromium/launch/diagnostics.hpp"
#include "chromium/transport/client.hpp"
#include "model/path/portable_path.hpp"
#include "model/result.hpp"

namespace kestrane::chromium {

inline constexpr std::chrono::seconds kKeeperDisposeTimeout{2};
inline constexpr std::chrono::seconds kBrowserCloseTimeout{2};
inline constexpr std::chrono::seconds kExitWait{5};
inline constexpr std::chrono::seconds kExitWaitAfterKill{5};

class ChromiumProcess {
 public:
  // Starts the browser with a fresh profile, connects to its DevTools endpoint, denies downloads
  // and creates the keeper context with its background "about:blank" page. `blocking` takes the
  // launch's file reads and must outlive the call. Cancelling `stop` ends the launch at its next
  // step with "kestrane.browser.acquisition_cancelled", the browser killed and reaped (at most 5 s)
  // and the profile deleted.
  static boost::asio::awaitable<model::Result<ChromiumProcess>> launch(model::PortablePath executable,
                                                                       std::vector<std::string> extra_switches,
                                                                       bool headless, async::BlockingPool& blocking,
                                                                       async::CancellationToken stop = {});

  ChromiumProcess(ChromiumProcess&&) noexcept = default;
  ChromiumProcess& operator=(ChromiumProcess&&) noexcept = default;
  ChromiumProcess(const ChromiumProcess&) = delete;
  ChromiumProcess& operator=(const ChromiumProcess&) = delete;
  // Kills what is left of the group and deletes the profile.
  ~ChromiumProcess() = default;

  const CdpClient& client() const { return client_; }
  const base::Url& endpoint() const { return browser_.endpoint; }
  const std::string& keeper_context_id() const { return keeper_context_id_; }
  const BrowserDiagnostics& diagnostics() const { return browser_.diagnostics; }
  const std::filesystem::path& profile_dir() const { return browser_.profile.path(); }
  pid_t process_group_id() const { return browser_.group.id(); }
  process::GroupKiller group_killer() const { return browser_.group.killer(); }

  // Stops the browser: keeper context disposed and "Browser.close" (2 s each, outcomes ignored),
  // connection closed, up to 5 s for the exit, then SIGKILL to the group and 5 s more; the rest of
  // the group is shut down gracefully. Whatever the result, the group is released and the profile
  // deleted.
  boost::asio::awaitable<model::Result<void>> close() &&;

 private:
  ChromiumProcess(StartedBrowser browser, CdpClient client, std::string keeper_context_id)
      : browser_(std::move(browser)), client_(std::move(client)), keeper_context_id_(std::move(keeper_context_id)) {}

  // Declared first so that it is destroyed last: the group is killed before the profile goes.
  StartedBrowser browser_;
  CdpClient client_;
  std::string keeper_context_id_;
};

}  // namespace kestrane::chromium
