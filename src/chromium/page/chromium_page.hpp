// ChromiumPage: one page of a Chromium browser as the capture engine uses it. It owns a browser
// context of its own (behind the page's loopback guard proxy when the browser is ours), one page target
// in it reached through a flat DevTools session, and the companions that watch the page: the
// frame-target manager, the network activity tracker and the resource observer.
//
//   KESTRANE_CO_TRY_ASSIGN(std::unique_ptr<ChromiumPage> page,
//                          co_await ChromiumPage::create_with_target_limits(client, environment, options));
//   ...
//   KESTRANE_CO_TRY(co_await ChromiumPage::close(std::move(page)));
//
// A page dropped without a successful close disposes its browser context in the background on the
// runtime current at the drop (nothing is sent when there is none).
//
// Thread safety: one owner at a time. Operations may run concurrently from tasks of one runtime (the
// slots that change are behind asynchronous locks); `close` and destruction belong to the owner alone.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation.hpp"
#include "async/mutex.hpp"
#include "browser/records.hpp"
#include "chromium/page/activity.hpp"
#include "chromium/page/dialogs.hpp"
#include "chromium/page/interception.hpp"
#include "chromium/proxy/validating_proxy.hpp"
#include "chromium/resources/observer.hpp"
#include "chromium/targets/frame_target_manager.hpp"
#include "chromium/transport/client.hpp"
#include "model/credentials/credentials.hpp"
#include "model/policy/environment.hpp"
#include "model/policy/readiness.hpp"
#include "model/result.hpp"

namespace kestrane::chromium::page {

struct FrameTargetLimits {
  std::uint64_t maximum_frames = 0;
  std::uint64_t maximum_targets = 0;
};

struct PageOptions {
  FrameTargetLimits target_limits;
  browser::ResourceObservationLimits resource_limits;
  // When set, the in-page collector runs at document start in the page and in every attached frame.
  bool install_collector = false;
};

// A copy of the text under `key`, or "kestrane.browser.cdp_shape" naming `context`.
model::Result<std::string> required_string(const base::json::Value& result, std::string_view key,
                                           std::string_view context);
// The expression that calls `method` of the in-page collector with `arguments` (a JSON array), or
// "kestrane.collector.protocol_shape" when the arguments are not an array or the method cannot be encoded.
model::Result<std::string> collector_call_expression(std::string_view method, const base::json::Value& arguments);
// A preparation walks the whole document, so it gets longer than every other collector method.
Duration collector_call_deadline(std::string_view method);
// "Target.disposeBrowserContext" for `browser_context_id`; the outcome is ignored.
boost::asio::awaitable<void> dispose_context(CdpClient client, std::string browser_context_id);

class ChromiumPage {
 public:
  // Runs the creation on a task of its own: a caller that stops waiting does not stop it (a page it
  // yields then is dropped, which disposes its context in the background).
  static boost::asio::awaitable<model::Result<std::unique_ptr<ChromiumPage>>> create_with_target_limits(
      CdpClient client, model::policy::BrowserEnvironment environment, PageOptions options);
  static boost::asio::awaitable<model::Result<std::unique_ptr<ChromiumPage>>> create_owned(
      CdpClient client, model::policy::BrowserEnvironment environment, PageOptions options);

  // Closes the companions in a fixed order, disposes the browser context, then closes the proxy. The
  // result is the disposal's; when it failed, the page's drop disposes the context again.
  static boost::asio::awaitable<model::Result<void>> close(std::unique_ptr<ChromiumPage> page);

  ChromiumPage(const ChromiumPage&) = delete;
  ChromiumPage& operator=(const ChromiumPage&) = delete;
  ~ChromiumPage();

  const CdpClient& client() const { return client_; }
  const model::policy::BrowserEnvironment& environment() const { return environment_; }
  const std::string& browser_context_id() const { return browser_context_id_; }
  const std::string& session_id() const { return session_id_; }
  const PageEvents& events() const { return events_; }
  const FrameTargetManager& targets() const { return *targets_; }
  const NetworkActivity& activity() const { return *activity_; }
  // JavaScript dialogs the page opened so far, each dismissed.
  std::uint32_t dismissed_dialogs() const { return dialogs_->dismissed(); }
  const resources::ObservedResources& observed_resources() const { return *observed_resources_; }
  const async::CancellationToken& resource_cancellation() const { return resource_cancellation_; }
  // The guard proxy's slot (empty for a remote browser and once closed); lock it before the proxy's own
  // policy lock.
  const async::Mutex& validating_proxy_lock() const { return proxy_mutex_; }
  const std::optional<proxy::ValidatingProxy>& validating_proxy() const { return validating_proxy_; }

  // The observed response when one may be reused (see ObservedResources::load).
  boost::asio::awaitable<model::Result<std::optional<browser::LoadedResource>>> load_observed(
      std::string session_id, std::string frame_id, base::Url url, std::uint64_t byte_limit) const;
  // The resource from the page's own response when allowed, else fetched in the page's browser context.
  // A request the guard proxy could not carry fails with the proxy's reason (see proxy_failure) rather
  // than with the proxy's answer.
  boost::asio::awaitable<model::Result<browser::LoadedResource>> load_resource_in_session(
      std::string session_id, std::string frame_id, base::Url url, std::uint64_t byte_limit) const;

  // Loads `url` into the page and waits for the main document's readiness under `timeout`, following
  // at most `maximum_redirects` main-document redirects. Installs the standard guard for `url` on the
  // page's proxy while none is set.
  boost::asio::awaitable<model::Result<browser::NavigationOutcome>> navigate(const base::Url& url,
                                                                             std::chrono::nanoseconds timeout,
                                                                             std::uint32_t maximum_redirects,
                                                                             model::policy::ReadinessMode mode) const;

  // How many documents replaced the main document that the last `navigate` (or follow) reached, by a
  // script, a form, a refresh or a Refresh header: 0 when none did. Otherwise waits for the newest one's
  // readiness under `timeout` and takes it as the current one; each document that replaces the awaited
  // one meanwhile counts too, and more than `hops_left` gives "kestrane.navigation.redirect_limit" (a page
  // that keeps replacing itself never settles). A destination the network policy refused gives the
  // refusal's error, a failed one "kestrane.navigation.failed".
  boost::asio::awaitable<model::Result<std::uint32_t>> follow_replaced_document(model::policy::ReadinessMode mode,
                                                                                std::chrono::nanoseconds timeout,
                                                                                std::uint32_t hops_left) const;

  // Evaluates `expression` in the main world of `session`'s document under `deadline`; a promise is
  // awaited and the value returned as JSON. Failures of the command carry the detail "target"
  // ("main-frame" for the page's own session, else "attached-frame").
  boost::asio::awaitable<model::Result<base::json::Value>> evaluate_in_session_with_timeout(std::string session,
                                                                                            std::string expression,
                                                                                            Duration deadline) const;
  // The page's own session, 30 seconds.
  boost::asio::awaitable<model::Result<base::json::Value>> evaluate(std::string expression) const;
  // Calls `method` of the in-page collector in `session`; a failure names the method in the detail
  // "collectorMethod" and prefers the frame-target manager's recorded error.
  boost::asio::awaitable<model::Result<base::json::Value>> collector_call_in_session(std::string session,
                                                                                     std::string method,
                                                                                     base::json::Value arguments) const;
  // `outcome`, except that a failure gives way to the error the frame-target manager recorded.
  template <class T>
  boost::asio::awaitable<model::Result<T>> prefer_frame_target_error(model::Result<T> outcome) const {
    if (outcome) co_return outcome;
    if (std::optional<model::KestraneError> recorded = co_await targets_->error())
      co_return base::err(std::move(*recorded));
    co_return outcome;
  }

  // Installs the credential cookies in the page's context, all or none: each cookie's URL must pass
  // the guard and its domain must cover the initial URL's host. Headers travel with the interception.
  boost::asio::awaitable<model::Result<void>> apply_credentials(
      const model::credentials::CaptureCredentials& credentials, const browser::NetworkGuard& guard,
      const base::Url& initial_url) const;
  // Puts the page under `guard`, once: the proxy enforces it on every connection, and the request
  // interception checks document requests and adds `credential_headers` where they belong.
  boost::asio::awaitable<model::Result<void>> enable_network_guard(
      browser::NetworkGuard guard, std::vector<model::credentials::RequestHeader> credential_headers,
      base::Url credential_url) const;
  // The failure the request interception recorded for `frame_id`, if any (none while the network guard
  // is not enabled: nothing intercepts then).
  boost::asio::awaitable<std::optional<model::KestraneError>> interception_error(const std::string& frame_id,
                                                                                 bool fallback) const;
  // The failure to report for a request to `url` that the guard proxy could not carry, if it recorded
  // one: its policy or name resolution refusal as is, else `code` with `prefix` and the proxy's reason
  // ("navigation failed: connection refused"), caused by the proxy's error. None without a proxy.
  boost::asio::awaitable<std::optional<model::KestraneError>> proxy_failure(const base::Url& url,
                                                                            model::CatalogCode code,
                                                                            std::string_view prefix) const;
  // Name resolution of the interception's destination checks (tests).
  void set_interception_resolver(std::shared_ptr<proxy::Resolver> resolver) {
    interception_resolver_ = std::move(resolver);
  }

  std::string debug_string() const;

 private:
  explicit ChromiumPage(CdpClient client) : client_(std::move(client)) {}
  boost::asio::awaitable<model::Result<void>> configure(const PageOptions& options) const;
  boost::asio::awaitable<model::Result<browser::LoadedResource>> load_through_browser(std::string session_id,
                                                                                      std::string frame_id,
                                                                                      base::Url url,
                                                                                      std::uint64_t byte_limit) const;
  // Closes what creation started after a failed configure; the page is then discarded quietly.
  boost::asio::awaitable<void> discard_after_failure();

  CdpClient client_;
  model::policy::BrowserEnvironment environment_;
  std::string browser_context_id_;
  std::string session_id_;
  PageEvents events_;
  std::optional<FrameTargetManager> targets_;
  std::optional<NetworkActivity> activity_;
  std::optional<DialogDismisser> dialogs_;
  std::optional<resources::ObservedResources> observed_resources_;
  async::Mutex interception_mutex_;
  mutable std::optional<NetworkInterception> interception_;  // guarded by `interception_mutex_`
  std::shared_ptr<proxy::Resolver> interception_resolver_;
  async::Mutex proxy_mutex_;
  std::optional<proxy::ValidatingProxy> validating_proxy_;  // guarded by `proxy_mutex_`
  async::CancellationToken resource_cancellation_;
  std::atomic<bool> closed_{false};
  // The main frame and the loader of the document the capture works on; written by `navigate` and
  // `follow_replaced_document`, which the owner runs one at a time.
  mutable std::string main_frame_id_;
  mutable std::string document_loader_id_;
  bool block_direct_sockets_ = false;
  // The largest body of one resource; the main document's too.
  std::uint64_t maximum_resource_bytes_ = 0;
};

}  // namespace kestrane::chromium::page
