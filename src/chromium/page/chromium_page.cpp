/*
 * Opens a Chromium page in a fresh browser context and tears it down again. Creation runs as a
 * spawned task: for a browser the client owns it starts a validating proxy that the context routes
 * through, opens the page target and its flat session, starts the frame-target, activity, dialog
 * and observed-resource trackers on the page's event channels, then pipelines the session's
 * configuration. Any failure once the context exists disposes it before the error is returned.
 * Closing runs in a fixed order (interception, trackers, proxy set to deny, context disposal,
 * proxy close), and the destructor hands whatever is left to a background clean-up unless
 * `closed_` is already set. Two mutexes guard the optional interception and proxy, which
 * concurrent calls may touch.
 */
#include "chromium/page/chromium_page.hpp"
#include "chromium/page/emulation.hpp"

#include <boost/asio/this_coro.hpp>

#include "async/current.hpp"
#include "async/task.hpp"
#include "chromium/collector/collector_script.hpp"
#include "chromium/resources/frame_read.hpp"
#include "chromium/targets/session_parameters.hpp"
#include "chromium/transport/errors.hpp"
#include "chromium/transport/typed_commands.hpp"

namespace kestrane::chromium::page {

namespace asio = boost::asio;
namespace json = base::json;
using model::KestraneError;
using model::Result;

namespace {

// A fresh empty object for each command in the pipeline that takes no arguments.
json::Value empty_params() { return json::Object{}; }

// Download denial, the page target and its flat session; a failure must not leave the context behind.
// The denial and the target need only the context: they go out together.
asio::awaitable<Result<std::string>> open_page_target(CdpClient client, std::string context_id) {
  // Downloads are denied for the whole new context before the page exists, with download events
  // switched on.
  SetDownloadBehaviorCommand downloads;
  downloads.behavior = "deny";
  downloads.browser_context_id = context_id;
  downloads.events_enabled = true;
  CreateTargetCommand create_target;
  create_target.url = "about:blank";
  create_target.browser_context_id = context_id;
  create_target.new_window = true;
  create_target.background = false;
  std::vector<PipelinedCommand> commands;
  commands.push_back(CdpClient::pipelined(downloads));
  commands.push_back(CdpClient::pipelined(create_target));
  // Both commands go out without a session, so they address the browser; replies[0] is decoded as
  // the denial and replies[1] as the new target, matching the push order.
  KESTRANE_CO_TRY_ASSIGN(std::vector<json::Value> replies, co_await client.pipeline(std::move(commands), std::nullopt));
  KESTRANE_CO_TRY(CdpClient::decode<SetDownloadBehaviorCommand>(replies[0]));
  KESTRANE_CO_TRY_ASSIGN(CreateTargetResult target, CdpClient::decode<CreateTargetCommand>(replies[1]));
  // Attaching needs the new target's id, so it waits for the pipeline; `flatten` makes the reply
  // carry a session id that later commands pass directly.
  json::Value attach = json::Object{{"targetId", target.target_id}, {"flatten", true}};
  KESTRANE_CO_TRY_ASSIGN(json::Value attached, co_await client.command("Target.attachToTarget", attach, std::nullopt));
  // A reply without a string `sessionId` becomes a kestrane.browser.cdp_shape error, and the
  // caller then disposes the context.
  co_return required_string(attached, "sessionId", "attach page target");
}

}  // namespace

// Builds Emulation.setEmulatedMedia parameters: for example, a dark, reduce environment with print
// false gives media "screen", prefers-color-scheme "dark" and prefers-reduced-motion "reduce"; any
// other colour scheme maps to "light".
json::Value emulated_media_parameters(const model::policy::BrowserEnvironment& environment, bool print) {
  json::Value color =
      json::Object{{"name", "prefers-color-scheme"},
                   {"value", environment.color_scheme == model::policy::ColorScheme::Dark ? "dark" : "light"}};
  json::Value motion = json::Object{
      {"name", "prefers-reduced-motion"},
      {"value", environment.reduced_motion == model::policy::ReducedMotion::Reduce ? "reduce" : "no-preference"}};
  return json::Object{{"media", print ? "print" : "screen"}, {"features", json::Array{color, motion}}};
}

// A non-object result, or a missing or non-string field, yields kestrane.browser.cdp_shape naming
// both `context` and `key`.
Result<std::string> required_string(const json::Value& result, std::string_view key, std::string_view context) {
  const auto* text = result.as_object() ? result[key].as_string() : nullptr;
  if (!text)
    return base::err(KestraneError("kestrane.browser.cdp_shape", "CDP response for `" + std::string(context) +
                                                                     "` has no `" + std::string(key) + "` field"));
  return *text;
}

// Best-effort disposal: the result is dropped, so callers on failure paths keep their own error.
asio::awaitable<void> dispose_context(CdpClient client, std::string browser_context_id) {
  DisposeBrowserContextCommand dispose;
  dispose.browser_context_id = std::move(browser_context_id);
  auto disposed = co_await client.execute(dispose, std::nullopt);
  (void)disposed;
}

// Runs create_owned as a separate task on the current executor and joins it; only a failed join
// becomes kestrane.browser.acquisition, while an error Result from creation itself passes through
// unchanged.
asio::awaitable<Result<std::unique_ptr<ChromiumPage>>> ChromiumPage::create_with_target_limits(
    CdpClient client, model::policy::BrowserEnvironment environment, PageOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto creation = create_owned(std::move(client), std::move(environment), std::move(options));
  async::JoinHandle<Result<std::unique_ptr<ChromiumPage>>> task = async::spawn(executor, std::move(creation));
  auto joined = co_await task.join();
  if (!joined)
    co_return base::err(KestraneError("kestrane.browser.acquisition",
                                      "Chromium page acquisition task failed: " + joined.error().to_string()));
  co_return std::move(joined).value();
}

asio::awaitable<Result<std::unique_ptr<ChromiumPage>>> ChromiumPage::create_owned(
    CdpClient client, model::policy::BrowserEnvironment environment, PageOptions options) {
  auto executor = co_await asio::this_coro::executor;
  // Only an owned browser gets the validating proxy; a browser not owned instead gets direct
  // sockets blocked in its pages and frame targets.
  const bool owned = client.owned_browser();

  std::optional<proxy::ValidatingProxy> guard_proxy;
  if (owned) {
    KESTRANE_CO_TRY_ASSIGN(proxy::ValidatingProxy started,
                           co_await proxy::ValidatingProxy::start(client.proxy_connections()));
    guard_proxy.emplace(std::move(started));
  }

  CreateBrowserContextCommand create_context;
  // The context is disposed when the debugging session that created it detaches.
  create_context.dispose_on_detach = true;
  if (guard_proxy) {
    // The context sends its traffic to the proxy's local address.
    create_context.proxy_server = "http://" + guard_proxy->address_text();
    // Without this, loopback destinations would skip the proxy.
    create_context.proxy_bypass_list = "<-loopback>";
  }
  KESTRANE_CO_TRY_ASSIGN(CreateBrowserContextResult context, co_await client.execute(create_context, std::nullopt));
  const std::string context_id = context.browser_context_id;

  // From here a context exists: an error disposes it first and ignores that disposal's own result.
  Result<std::string> session = co_await open_page_target(client, context_id);
  if (!session) {
    co_await dispose_context(client, context_id);
    co_return base::err(std::move(session).error());
  }

  // The constructor is private, hence the raw new; every tracker below reads the same page events,
  // fetched once for the page session.
  std::unique_ptr<ChromiumPage> page(new ChromiumPage(client));
  page->environment_ = std::move(environment);
  page->browser_context_id_ = context_id;
  page->session_id_ = std::move(session).value();
  page->block_direct_sockets_ = !owned;
  page->maximum_resource_bytes_ = options.resource_limits.maximum_resource_bytes;
  page->events_ = client.page_events(page->session_id_);
  FrameTargetOptions target_options;
  // Frame targets attached later inherit the same socket blocking and limits, plus the collector
  // script when requested.
  target_options.block_direct_sockets = !owned;
  target_options.maximum_frames = options.target_limits.maximum_frames;
  target_options.maximum_targets = options.target_limits.maximum_targets;
  target_options.install_collector = options.install_collector;
  if (options.install_collector) target_options.collector_script = std::string(collector_script());
  page->targets_.emplace(
      FrameTargetManager::start_with_limits(executor, client, page->events_, std::move(target_options)));
  // Given the page's own session id, so that only the main frame's commits reset the in-flight
  // set.
  page->activity_.emplace(NetworkActivity::start(executor, page->events_.channels(), page->session_id_));
  page->dialogs_.emplace(DialogDismisser::start(executor, client, page->events_.channels()));
  page->observed_resources_.emplace(
      resources::ObservedResources::start(executor, client, page->events_.channels(), options.resource_limits));
  // The proxy moves into the page only after every tracker exists, so both discard_after_failure
  // and close can find it there.
  page->validating_proxy_ = std::move(guard_proxy);

  // A failed configuration tears down everything started above, context and proxy included, before
  // returning its error.
  Result<void> configured = co_await page->configure(options);
  if (!configured) {
    co_await page->discard_after_failure();
    co_return base::err(std::move(configured).error());
  }
  co_return page;
}

// Enables the domains, auto-attach, scripts and emulation on the page session in one pipeline;
// only the collector's reply is inspected afterwards.
asio::awaitable<Result<void>> ChromiumPage::configure(const PageOptions& options) const {
  // Sent in this order, their round trips overlapping: nothing here needs an earlier answer.
  std::vector<PipelinedCommand> commands;
  for (const char* method : {"Page.enable", "Runtime.enable", "DOM.enable", "Log.enable", "Security.enable"}) {
    commands.push_back(PipelinedCommand{method, empty_params()});
  }
  commands.push_back(PipelinedCommand{"Network.enable", network_enable_parameters()});
  commands.push_back(PipelinedCommand{"Target.setAutoAttach", auto_attach_parameters()});
  // The socket-blocking script is registered for every new document, and runImmediately also runs
  // it in the current one; its content depends on block_direct_sockets_.
  json::Value blocker =
      json::Object{{"source", direct_transport_blocking_script(block_direct_sockets_)}, {"runImmediately", true}};
  commands.push_back(PipelinedCommand{"Page.addScriptToEvaluateOnNewDocument", std::move(blocker)});
  commands.push_back(PipelinedCommand{"Page.setLifecycleEventsEnabled", json::Object{{"enabled", true}}});
  const auto& viewport = environment_.viewport;
  // The viewport's scale is sent as an integer device scale factor, and mobile emulation stays
  // off.
  json::Value metrics = json::Object{{"width", static_cast<std::int64_t>(viewport.width)},
                                     {"height", static_cast<std::int64_t>(viewport.height)},
                                     {"deviceScaleFactor", static_cast<std::int64_t>(viewport.scale)},
                                     {"mobile", false}};
  commands.push_back(PipelinedCommand{"Emulation.setDeviceMetricsOverride", std::move(metrics)});
  commands.push_back(
      PipelinedCommand{"Emulation.setTimezoneOverride", json::Object{{"timezoneId", environment_.timezone}}});
  commands.push_back(PipelinedCommand{"Emulation.setLocaleOverride", json::Object{{"locale", environment_.locale}}});
  commands.push_back(PipelinedCommand{"Emulation.setEmulatedMedia", emulated_media_parameters(environment_, false)});
  // The user agent is overridden only when the environment names one; otherwise the browser keeps
  // its own.
  if (environment_.user_agent.override_text) {
    json::Value agent = json::Object{{"userAgent", *environment_.user_agent.override_text}};
    commands.push_back(PipelinedCommand{"Network.setUserAgentOverride", std::move(agent)});
  }
  if (options.install_collector) {
    json::Value collector = json::Object{{"source", std::string(collector_script())}, {"runImmediately", true}};
    commands.push_back(PipelinedCommand{"Page.addScriptToEvaluateOnNewDocument", std::move(collector)});
  }
  KESTRANE_CO_TRY_ASSIGN(std::vector<json::Value> replies, co_await client_.pipeline(std::move(commands), session_id_));
  // The collector's registration is the last command pushed, so replies.back() is its reply; a
  // missing `identifier` fails configuration.
  if (options.install_collector) {
    KESTRANE_CO_TRY(required_string(replies.back(), "identifier", "install document-start collector"));
  }
  co_return Result<void>();
}

// Undoes create_owned after a failed configure, where every tracker was created, so the
// dereferences hold: trackers close, the context is disposed, then the proxy closes under its
// mutex.
asio::awaitable<void> ChromiumPage::discard_after_failure() {
  co_await targets_->close();
  co_await activity_->close();
  co_await dialogs_->close();
  co_await observed_resources_->close();
  co_await dispose_context(client_, browser_context_id_);
  {
    auto guard = co_await proxy_mutex_.lock();
    std::optional<proxy::ValidatingProxy> taken = std::move(validating_proxy_);
    validating_proxy_.reset();
    if (taken) co_await taken->close();
  }
  resource_cancellation_.cancel();
  closed_.store(true);  // cleaned up: the drop has nothing left to do
}

// Takes ownership of the page; on success it sets `closed_` so the destructor does nothing, while
// a disposal error returns early and leaves the denying proxy to the destructor's background
// clean-up.
asio::awaitable<Result<void>> ChromiumPage::close(std::unique_ptr<ChromiumPage> page) {
  // Resource loads are cancelled before the trackers they read from are closed.
  page->resource_cancellation_.cancel();
  {
    // Interception is taken out under its mutex, so enable_network_guard cannot install another
    // one meanwhile; Fetch.disable goes out before the interception task closes, and its error is
    // ignored.
    auto guard = co_await page->interception_mutex_.lock();
    std::optional<NetworkInterception> taken = std::move(page->interception_);
    page->interception_.reset();
    if (taken) {
      (void)co_await page->client_.command("Fetch.disable", json::Object{}, page->session_id_);
      co_await taken->close();
    }
  }
  co_await page->targets_->close();
  co_await page->activity_->close();
  co_await page->dialogs_->close();
  co_await page->observed_resources_->close();
  // The context's workers may outlive the page: its proxy refuses their traffic but keeps its port
  // until the context is gone, so no later listener on that port can receive it.
  {
    auto guard = co_await page->proxy_mutex_.lock();
    if (page->validating_proxy_) co_await page->validating_proxy_->deny_all();
  }
  DisposeBrowserContextCommand dispose;
  dispose.browser_context_id = page->browser_context_id_;
  // Unlike dispose_context, this keeps the result so that close can report it.
  auto disposed = co_await page->client_.execute(dispose, std::nullopt);
  // A context that may still live keeps the denying proxy: the drop below hands it to the background
  // clean-up, which closes it after its own disposal attempt.
  if (!disposed) co_return base::err(std::move(disposed).error());
  {
    // The proxy is closed only once the context is known to be gone.
    auto guard = co_await page->proxy_mutex_.lock();
    std::optional<proxy::ValidatingProxy> taken = std::move(page->validating_proxy_);
    page->validating_proxy_.reset();
    if (taken) co_await taken->close();
  }
  page->closed_.store(true);
  co_return Result<void>();
}

namespace {

// The abandoned page's proxy denies everything and keeps its port until the disposal has ended.
asio::awaitable<void> dispose_abandoned_context(CdpClient client, std::string browser_context_id,
                                                std::optional<proxy::ValidatingProxy> guard_proxy) {
  // Deny, dispose, then close: the port stays held while the context may still send traffic.
  if (guard_proxy) co_await guard_proxy->deny_all();
  co_await dispose_context(std::move(client), std::move(browser_context_id));
  if (guard_proxy) co_await guard_proxy->close();
}

}  // namespace

// Runs the clean-up once: exchange lets close, discard_after_failure and this destructor agree on
// who does it. The proxy is taken only if its mutex is free right now; otherwise it stays in the
// page's members.
ChromiumPage::~ChromiumPage() {
  if (closed_.exchange(true)) return;
  resource_cancellation_.cancel();
  std::optional<proxy::ValidatingProxy> guard_proxy;
  if (auto guard = proxy_mutex_.try_lock()) {
    guard_proxy = std::move(validating_proxy_);
    validating_proxy_.reset();
  }
  // Without a runtime the clean-up never starts and the proxy is destroyed with it.
  (void)async::spawn_cleanup(dispose_abandoned_context(client_, browser_context_id_, std::move(guard_proxy)));
}

// Delegates straight to the observed-resources tracker.
asio::awaitable<Result<std::optional<browser::LoadedResource>>> ChromiumPage::load_observed(
    std::string session_id, std::string frame_id, base::Url url, std::uint64_t byte_limit) const {
  co_return co_await observed_resources_->load(std::move(session_id), std::move(frame_id), std::move(url), byte_limit);
}

// Asks the proxy whether it refused `url`; with no proxy or no refusal there is no error. A
// refusal whose code is not kestrane.navigation.proxy is returned as the proxy reported it, while
// a failed connection is rewrapped under `code` as `prefix` plus the proxy's reason, keeping the
// proxy's error as its source.
asio::awaitable<std::optional<KestraneError>> ChromiumPage::proxy_failure(const base::Url& url, model::CatalogCode code,
                                                                          std::string_view prefix) const {
  std::optional<proxy::ProxyRefusal> refusal;
  {
    auto guard = co_await proxy_mutex_.lock();
    if (validating_proxy_) refusal = validating_proxy_->refusal_for(url);
  }
  if (!refusal) co_return std::nullopt;
  // Only a failed connection leaves the browser with a misleading description (a 502 answer).
  if (refusal->error.code != "kestrane.navigation.proxy") co_return std::move(refusal->error);
  co_return KestraneError(code, std::string(prefix) + refusal->reason).with_source(std::move(refusal->error));
}

asio::awaitable<Result<browser::LoadedResource>> ChromiumPage::load_resource_in_session(
    std::string session_id, std::string frame_id, base::Url url, std::uint64_t byte_limit) const {
  // A failed load or a status of 400 or more (such as a 502 from the proxy) is replaced by the
  // proxy's refusal, tagged with the URL, when there is one; otherwise the browser's result
  // stands.
  auto loaded = co_await load_through_browser(session_id, frame_id, url, byte_limit);
  // The proxy's error answer, or the browser's failure after it, hides why the request was not carried.
  if (!loaded || loaded->status >= 400) {
    if (auto failure = co_await proxy_failure(url, "kestrane.resource.load", "resource could not be loaded: "))
      co_return base::err(resources::with_resource_url(std::move(*failure), url));
  }
  co_return loaded;
}

asio::awaitable<Result<browser::LoadedResource>> ChromiumPage::load_through_browser(std::string session_id,
                                                                                    std::string frame_id, base::Url url,
                                                                                    std::uint64_t byte_limit) const {
  // The observer never keeps a blob's body and the browser will not fetch one for us: only the frame that
  // created it can read it.
  if (url.scheme() == "blob") {
    co_return co_await resources::read_blob_in_frame(client_, std::move(session_id), std::move(frame_id),
                                                     std::move(url), byte_limit);
  }
  // Other schemes load through the session and can be cancelled by resource_cancellation_, which
  // close and the destructor cancel.
  co_return co_await resources::load_resource_in_session(client_, *observed_resources_, std::move(session_id),
                                                         std::move(frame_id), std::move(url), byte_limit,
                                                         resource_cancellation_);
}

asio::awaitable<Result<void>> ChromiumPage::enable_network_guard(
    browser::NetworkGuard guard, std::vector<model::credentials::RequestHeader> credential_headers,
    base::Url credential_url) const {
  // A browser not owned by Kestrane accepts only an unrestricted policy.
  if (!client_.owned_browser() && guard.policy().kind() != model::policy::NetworkPolicy::Kind::Unrestricted)
    co_return base::err(KestraneError("kestrane.input.remote_network_policy",
                                      "restricted network policy requires a browser process owned by Kestrane"));
  // The interception mutex is held through the whole setup, so of two concurrent calls the second
  // sees the installed interception and gets policy_state.
  auto slot = co_await interception_mutex_.lock();
  if (interception_)
    co_return base::err(
        KestraneError("kestrane.navigation.policy_state", "network policy interception is already active"));
  {
    auto proxy_guard = co_await proxy_mutex_.lock();
    // The proxy applies the same guard to the traffic it carries.
    if (validating_proxy_) co_await validating_proxy_->set_guard(guard);
  }
  // Subresource interception is asked for only when credential headers are given.
  const bool subresources = !credential_headers.empty();
  InterceptionSetup setup{client_,
                          session_id_,
                          &events_.channels(),
                          observed_resources_->state(),
                          observed_resources_->changed(),
                          std::move(guard),
                          {},
                          std::move(credential_url),
                          interception_resolver_};
  setup.credential_headers.reserve(credential_headers.size());
  // Each header's secret value is copied out as a plain string for the interception.
  for (const auto& header : credential_headers)
    setup.credential_headers.emplace_back(header.name, std::string(header.value.expose()));
  auto executor = co_await asio::this_coro::executor;
  // The interception task starts before Fetch.enable is sent, and each later failure closes it
  // again.
  NetworkInterception interception = NetworkInterception::start(executor, std::move(setup));
  auto enabled = co_await client_.command("Fetch.enable", fetch_enable_parameters(subresources), session_id_);
  if (!enabled) {
    co_await interception.close();
    co_return base::err(std::move(enabled).error());
  }
  // Frame targets get the same Fetch setting; if that fails, the page session's Fetch is disabled
  // again before the interception closes.
  auto applied = co_await targets_->apply_policy(PolicyChange::enable_fetch(subresources));
  if (!applied) {
    (void)co_await client_.command("Fetch.disable", json::Object{}, session_id_);
    co_await interception.close();
    co_return base::err(std::move(applied).error());
  }
  // Stored only once both the page session and its frame targets intercept.
  interception_.emplace(std::move(interception));
  co_return Result<void>();
}

// A locked mutex is shown as <locked> instead of being waited for, so this never blocks.
std::string ChromiumPage::debug_string() const {
  std::string interception_text = "<locked>";
  if (auto guard = interception_mutex_.try_lock())
    interception_text = interception_ ? "Some(" + interception_->debug_string() + ")" : "None";
  std::string proxy_text = "<locked>";
  if (auto guard = proxy_mutex_.try_lock())
    proxy_text = validating_proxy_ ? "Some(" + validating_proxy_->debug_string() + ")" : "None";
  return "ChromiumPage { client: " + client_.debug_string() +
         ", environment: " + model::policy::debug_string(environment_) +
         ", browser_context_id: " + model::policy::debug_quote(browser_context_id_) +
         ", session_id: " + model::policy::debug_quote(session_id_) +
         ", events: PageEvents, targets: FrameTargetManager, activity: " +
         (activity_ ? activity_->debug_string() : std::string("None")) +
         ", observed_resources: " + (observed_resources_ ? observed_resources_->debug_string() : std::string("None")) +
         ", interception: " + interception_text + ", validating_proxy: " + proxy_text +
         ", resource_cancellation: " + (resource_cancellation_.is_cancelled() ? "cancelled" : "active") +
         ", closed: " + (closed_.load() ? "true" : "false") + " }";
}

}  // namespace kestrane::chromium::page
