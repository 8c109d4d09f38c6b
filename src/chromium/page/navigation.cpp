// Navigation of a page: the main document's redirects, the redirect limit and the document readiness,
// from whichever comes first of the awaited page event and an in-page probe.
#include <algorithm>
#include <charconv>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/race.hpp"
#include "async/sleep.hpp"
#include "base/ascii.hpp"
#include "chromium/page/chromium_page.hpp"
#include "chromium/transport/errors.hpp"

namespace kestrane::chromium::page {

namespace asio = boost::asio;
namespace json = base::json;
using model::KestraneError;
using model::Result;
using model::policy::ReadinessMode;

namespace {

// Navigates the page's main frame and waits until the new document is ready, turning the browser's
// reply and network events into a NavigationOutcome or a KestraneError. navigate subscribes to
// navigation events before it sends Page.navigate. It then races three coroutines against the
// caller's timeout: a polling readiness probe, the event handler that records redirects, status
// and body size, and a stall detector. The first branch to end decides the outcome; all three
// share one Navigation record by reference, and request or response events still queued after
// readiness are replayed into it. follow_replaced_document later checks whether the page replaced
// that document by itself, waits for the replacement and counts the hops against a budget.
constexpr auto kProbeInterval = std::chrono::milliseconds(100);
// Each probe command gets at most this long, as does the stop command sent for an oversized
// document; a probe that times out is simply retried on the next poll.
constexpr auto kProbeDeadline = std::chrono::milliseconds(500);

// Pairs the page event that ends a wait in one mode with the JavaScript expression that tells the
// same thing by polling; readiness_for picks both from literals.
struct Readiness {
  std::string_view event;
  std::string_view probe;
};

// RenderIdle and Load wait for the load event and a 'complete' readyState; NetworkIdle and
// DomContentLoaded wait for DOMContentLoaded and any readyState past 'loading'. Both expressions
// reject about:blank, so an about:blank document never counts as ready.
Readiness readiness_for(ReadinessMode mode) {
  constexpr std::string_view complete = "location.href !== 'about:blank' && document.readyState === 'complete'";
  constexpr std::string_view interactive = "location.href !== 'about:blank' && document.readyState !== 'loading'";
  switch (mode) {
    case ReadinessMode::RenderIdle:
    case ReadinessMode::Load: return {"Page.loadEventFired", complete};
    case ReadinessMode::NetworkIdle:
    case ReadinessMode::DomContentLoaded: return {"Page.domContentEventFired", interactive};
  }
  // Reached only for a mode value outside the enumerators handled above; it falls back to the load
  // event.
  return {"Page.loadEventFired", complete};
}

// Used when the browser refused the request but the interception recorded no more specific reason.
KestraneError blocked_error() {
  return KestraneError("kestrane.navigation.address_blocked", "network policy blocked the navigation destination");
}

// Chromium follows at most this many redirects of one request.
constexpr std::uint32_t kBrowserRedirectLimit = 20;

// Raised when this code counts more redirects than the caller allowed, and by
// browser_redirect_limit_error when the configured limit is below the browser's.
KestraneError configured_redirect_limit_error() {
  return KestraneError("kestrane.navigation.redirect_limit", "navigation exceeded the configured redirect limit");
}

// Chromium's own "net::ERR_TOO_MANY_REDIRECTS".
KestraneError browser_redirect_limit_error(std::uint32_t configured_limit) {
  // Chromium stops a chain before a limit of 20 or more is reached: say whose limit ended it.
  if (configured_limit >= kBrowserRedirectLimit) {
    return KestraneError("kestrane.navigation.redirect_limit", "navigation exceeded the browser's own limit of " +
                                                                   std::to_string(kBrowserRedirectLimit) + " redirects")
        .with_detail("limit", kBrowserRedirectLimit);
  }
  return configured_redirect_limit_error();
}

// Only ERR_TOO_MANY_REDIRECTS is told apart, and it reports whose limit ended the chain: a
// configured limit of 25 yields the browser's limit of 20 with a 'limit' detail, while a limit of
// 5 yields the configured-limit error.
KestraneError failed_error(std::string_view error_text, std::uint32_t configured_redirect_limit) {
  if (error_text == "net::ERR_TOO_MANY_REDIRECTS") return browser_redirect_limit_error(configured_redirect_limit);
  return KestraneError("kestrane.navigation.failed", "navigation failed: " + std::string(error_text));
}

// The body length an HTTP response declares; nothing when it declares none or an unreadable one.
std::optional<std::uint64_t> declared_body_length(const json::Value& response) {
  // Only URLs beginning with 'http' in any case are checked, which includes https; other schemes
  // declare no length here.
  const auto* url = response["url"].as_string();
  const auto* headers = response["headers"].as_object();
  if (!url || !headers || !base::ascii_istarts_with(*url, "http")) return std::nullopt;
  for (const auto& [name, value] : *headers) {
    const auto* text = value.as_string();
    // Header names are compared case-insensitively, non-string values are skipped, and the first
    // Content-Length found decides.
    if (!text || !base::ascii_iequals(name, "content-length")) continue;
    std::uint64_t length = 0;
    // from_chars accepts only plain decimal digits: '1024' yields 1024, while '1024 ', '+5', '-1'
    // or a value too large for 64 bits fail the check below and give nothing.
    const auto [end, failed] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (failed != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return length;
  }
  return std::nullopt;
}

// A document that large would be parsed for minutes before a later limit stopped it.
KestraneError document_too_large_error(std::uint64_t attempted, std::uint64_t limit) {
  // Passes the attempted and allowed byte counts along with the message.
  return KestraneError::limit("kestrane.resource.limit",
                              "the page's document exceeds the resource limit of " + std::to_string(limit) +
                                  " bytes; a profile's limits.resource_bytes (a request's limits.resourceBytes) "
                                  "raises it",
                              attempted, limit);
}

// The "status" of a response object; 0 when it is not a whole number from 0 to 65535.
std::uint16_t redirect_status(const json::Value& response) {
  std::optional<std::uint64_t> status = response["status"].as_u64();
  if (!status || *status > 65535) return 0;
  return static_cast<std::uint16_t>(*status);
}

// Shared by the probe, event and stall branches and by the replay after them, all of which capture
// it by reference, so it lives in navigate's frame until the outcome is built.
struct Navigation {
  std::string frame_id;
  std::string loader_id;
  // Request id of the latest matching Document request; until it is set, response, data and
  // failure events are ignored.
  std::optional<std::string> main_request;
  // Starts as the requested URL and becomes each redirect's target, so it ends as the final URL.
  std::string current_url;
  std::vector<browser::NavigationRedirect> redirects;
  std::optional<std::uint16_t> status;  // of the current main request's response
  std::uint64_t received = 0;           // body bytes of the current main request so far
  bool parsed = false;                  // the DOM-content event of the page was seen
};

// What ended one of the two branches: the navigation's outcome (success or error).
struct Ended {
  // Gives the three racing branches one result type, so the variant produced by the || operator
  // can be collapsed by std::visit.
  Result<void> outcome;
};

}  // namespace

// Asks the installed request interception whether it recorded a refusal for the frame; with no
// interception installed there is nothing to report. The mutex stays held across the awaited
// lookup.
asio::awaitable<std::optional<KestraneError>> ChromiumPage::interception_error(const std::string& frame_id,
                                                                               bool fallback) const {
  auto guard = co_await interception_mutex_.lock();
  if (!interception_) co_return std::nullopt;
  co_return co_await interception_->error(frame_id, fallback);
}

// Returns the final URL, the redirect chain and the main response status. The proxy guard vets the
// URL before anything is sent to the browser.
asio::awaitable<Result<browser::NavigationOutcome>> ChromiumPage::navigate(const base::Url& url,
                                                                           std::chrono::nanoseconds timeout,
                                                                           std::uint32_t maximum_redirects,
                                                                           ReadinessMode mode) const {
  {
    auto guard = co_await proxy_mutex_.lock();
    if (validating_proxy_) KESTRANE_CO_TRY(co_await validating_proxy_->ensure_standard_guard(url));
  }
  // Subscribing before Page.navigate is sent means redirects and readiness events that the browser
  // emits quickly are already queued for this navigation.
  CdpEventReceiver inbox = events_.channels().navigation.subscribe();

  json::Value params = json::Object{{"url", url.href()}};
  // The Page.navigate command gets at most 30 s even when the overall timeout is longer: a timeout
  // of 45 s gives 30 s, and a timeout of 10 s gives 10 s.
  auto navigate_deadline = std::min<std::chrono::nanoseconds>(timeout, std::chrono::seconds(30));
  auto navigated = co_await client_.command_with_timeout("Page.navigate", std::move(params), session_id_,
                                                         std::chrono::duration_cast<Duration>(navigate_deadline));
  if (!navigated && navigated.error().code == "kestrane.browser.cdp_timeout") {
    // The browser did not finish the request (a server that accepts and never answers): the
    // navigation failed, not the browser.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(navigate_deadline);
    // A 30 s deadline is reported as 'no response within 30000 ms', with the CDP timeout kept as
    // the source.
    co_return base::err(KestraneError("kestrane.navigation.failed",
                                      "navigation failed: no response within " + std::to_string(waited.count()) + " ms")
                            .with_source(std::move(navigated).error()));
  }
  KESTRANE_CO_TRY_ASSIGN(json::Value answer, std::move(navigated));
  // Page.navigate reports a failed navigation as errorText inside a successful reply, not as a CDP
  // error.
  if (answer.as_object()) {
    if (const auto* error_text = answer["errorText"].as_string()) {
      if (*error_text == "net::ERR_BLOCKED_BY_CLIENT") {
        // The interception recorded why (the guard's code and address class) before it refused.
        if (const auto* frame = answer["frameId"].as_string())
          if (auto recorded = co_await interception_error(*frame, false)) co_return base::err(std::move(*recorded));
        co_return base::err(blocked_error());
      }
      // A failure that the proxy reports for this URL takes precedence over the browser's net
      // error text.
      if (auto refused = co_await proxy_failure(url, "kestrane.navigation.failed", "navigation failed: "))
        co_return base::err(std::move(*refused));
      co_return base::err(failed_error(*error_text, maximum_redirects));
    }
  }
  Navigation nav;
  // frameId is required even in a successful reply; without it navigate returns the error from
  // required_string.
  KESTRANE_CO_TRY_ASSIGN(nav.frame_id, required_string(answer, "frameId", "navigate"));
  nav.current_url = url.href();
  // A reply without loaderId means no new document was created, as in a same-document navigation,
  // so there is nothing to wait for and no redirect to report.
  const auto* loader = answer.as_object() ? answer["loaderId"].as_string() : nullptr;
  if (!loader) {
    if (auto recorded = co_await interception_error(nav.frame_id, false)) co_return base::err(std::move(*recorded));
    browser::NavigationOutcome same_document;
    same_document.frame_id = nav.frame_id;
    same_document.final_url = url.href();
    co_return same_document;
  }
  nav.loader_id = *loader;
  const Readiness readiness = readiness_for(mode);

  // Polls every 100 ms: first for a refusal the interception recorded, then for the readiness
  // expression, then for whether the main frame's committed loader is this navigation's. CDP
  // timeouts and command errors only retry; any other error ends the race with a readinessStep
  // detail.
  auto probe = [this, &nav, &readiness]() -> asio::awaitable<Ended> {
    for (;;) {
      co_await async::sleep_for(kProbeInterval);
      if (auto recorded = co_await interception_error(nav.frame_id, false))
        co_return Ended{base::err(std::move(*recorded))};
      json::Value evaluate = json::Object{{"expression", std::string(readiness.probe)},
                                          {"returnByValue", true},
                                          {"awaitPromise", false},
                                          {"userGesture", false}};
      auto answered = co_await client_.command_with_timeout("Runtime.evaluate", std::move(evaluate), session_id_,
                                                            std::chrono::duration_cast<Duration>(kProbeDeadline));
      if (!answered) {
        const KestraneError& error = answered.error();
        if (error.code == "kestrane.browser.cdp_timeout" || error.code == "kestrane.browser.cdp_command") continue;
        co_return Ended{base::err(error.with_detail("readinessStep", "document-readiness-probe"))};
      }
      // Anything other than a boolean true, including a missing value, means not ready yet.
      const json::Value* value = answered.value().pointer("/result/value");
      if (!value || value->as_bool() != std::optional<bool>(true)) continue;
      // A document still on screen from before this navigation may be complete too: accept only this
      // navigation's own document.
      auto tree = co_await client_.command_with_timeout("Page.getFrameTree", json::Object{}, session_id_,
                                                        std::chrono::duration_cast<Duration>(kProbeDeadline));
      if (!tree) {
        const KestraneError& error = tree.error();
        if (error.code == "kestrane.browser.cdp_timeout" || error.code == "kestrane.browser.cdp_command") continue;
        co_return Ended{base::err(error.with_detail("readinessStep", "document-readiness-probe"))};
      }
      const json::Value* committed = tree.value().pointer("/frameTree/frame/loaderId");
      if (committed && committed->as_string() && *committed->as_string() == nav.loader_id) break;
    }
    // Checked once more after readiness, so a refusal recorded while the document loaded still
    // fails the navigation.
    if (auto recorded = co_await interception_error(nav.frame_id, false))
      co_return Ended{base::err(std::move(*recorded))};
    co_return Ended{Result<void>()};
  };

  // One navigation event; an outcome when it ends the navigation.
  auto handle = [this, &nav, &readiness,
                 maximum_redirects](const CdpEvent& event) -> asio::awaitable<std::optional<Ended>> {
    // Events of other sessions arrive on the same channel and are skipped.
    if (!event.session_id || *event.session_id != session_id_) co_return std::nullopt;
    const std::string& method = event.method_name();
    const json::Value& p = event.params_value();
    if (method == "Network.requestWillBeSent") {
      const auto* frame = p["frameId"].as_string();
      const auto* type = p["type"].as_string();
      const auto* event_loader = p["loaderId"].as_string();
      // Only Document requests of this frame matter. An event without a loaderId is still
      // accepted, while one with a different loader belongs to another navigation.
      if (!frame || *frame != nav.frame_id || !type || *type != "Document") co_return std::nullopt;
      if (event_loader && *event_loader != nav.loader_id) co_return std::nullopt;
      // The latest matching request id replaces any earlier one.
      if (const auto* id = p["requestId"].as_string()) nav.main_request = *id;
      const json::Value* next = p.pointer("/request/url");
      if (!next || !next->as_string()) co_return std::nullopt;
      // A URL that does not parse is skipped without touching current_url or the redirect list.
      auto parsed = base::Url::parse(*next->as_string());
      if (!parsed) co_return std::nullopt;
      std::string next_url = parsed.value().href();
      // A redirectResponse means current_url redirected here, so the hop is recorded with that
      // response's status. With maximum_redirects 2, the third redirect makes the list 3 long and
      // fails; with maximum_redirects 0, the first redirect fails.
      if (const json::Value* response = p.pointer("/redirectResponse")) {
        nav.redirects.push_back({nav.current_url, next_url, redirect_status(*response)});
        if (nav.redirects.size() > maximum_redirects) {
          (void)co_await client_.command("Page.stopLoading", json::Object{}, session_id_);
          co_return Ended{base::err(configured_redirect_limit_error())};
        }
      }
      nav.current_url = std::move(next_url);
    } else if (method == "Network.responseReceived" || method == "Network.dataReceived") {
      const auto* id = p["requestId"].as_string();
      // Only the tracked main document request counts here.
      if (!id || !nav.main_request || *id != *nav.main_request) co_return std::nullopt;
      // The main document's body bytes known so far: its declared length, then what has arrived.
      std::optional<std::uint64_t> body;
      if (method == "Network.dataReceived") {
        const std::optional<std::uint64_t> length = p["dataLength"].as_u64();
        if (!length) co_return std::nullopt;
        // The total is never reset: chunks of 4000 and 6000 bytes give 10000.
        nav.received += *length;
        body = nav.received;
      } else if (const json::Value* response = p.pointer("/response")) {
        const std::uint16_t status = redirect_status(*response);
        // A status of 0 means none could be read and keeps the previous value; each later response
        // overwrites it, so the final value is the last response's.
        if (status != 0) nav.status = status;
        body = declared_body_length(*response);
      }
      // A limit of 0 disables the check. With a limit of 5000, a declared length of 8000 or a
      // running total of 5001 stops loading and fails with the attempted size.
      if (body && maximum_resource_bytes_ != 0 && *body > maximum_resource_bytes_) {
        (void)co_await client_.command_with_timeout("Page.stopLoading", json::Object{}, session_id_,
                                                    std::chrono::duration_cast<Duration>(kProbeDeadline));
        co_return Ended{base::err(document_too_large_error(*body, maximum_resource_bytes_))};
      }
    } else if (method == "Network.loadingFailed") {
      const auto* id = p["requestId"].as_string();
      if (!id || !nav.main_request || *id != *nav.main_request) co_return std::nullopt;
      // Failure reasons are tried in this order: a refusal the interception recorded, the
      // browser's block, a proxy failure, then the browser's error text.
      if (auto recorded = co_await interception_error(nav.frame_id, true))
        co_return Ended{base::err(std::move(*recorded))};
      const auto* error_text = p["errorText"].as_string();
      if (error_text && *error_text == "net::ERR_BLOCKED_BY_CLIENT") co_return Ended{base::err(blocked_error())};
      // The proxy is asked about the last URL in the redirect chain, not the one first requested.
      if (auto failed_url = base::Url::parse(nav.current_url)) {
        if (auto refused = co_await proxy_failure(*failed_url, "kestrane.navigation.failed", "navigation failed: "))
          co_return Ended{base::err(std::move(*refused))};
      }
      // A loadingFailed event without errorText is reported with a generic message.
      co_return Ended{base::err(failed_error(
          error_text ? std::string_view(*error_text) : "main document request failed", maximum_redirects))};
    } else if (method == "Inspector.targetCrashed") {
      co_return Ended{
          base::err(KestraneError("kestrane.browser.target_crashed", "Chromium renderer crashed during navigation"))};
    } else if (method == "Page.domContentEventFired" && method != readiness.event) {
      nav.parsed = true;
    } else if (method == readiness.event) {
      // Even the readiness event loses to a refusal that the interception recorded.
      if (auto recorded = co_await interception_error(nav.frame_id, false))
        co_return Ended{base::err(std::move(*recorded))};
      co_return Ended{Result<void>()};
    }
    co_return std::nullopt;
  };

  // A lagged receive reports how many events were dropped; any other receive error is reported as
  // the connection closing.
  auto lost_error = [](const EventRecvError& lost) {
    if (lost.kind == EventRecvError::Kind::lagged)
      return KestraneError("kestrane.browser.cdp_event_lag",
                           "navigation event consumer fell behind by " + std::to_string(lost.count) + " events");
    return KestraneError("kestrane.browser.cdp_closed", "the CDP connection closed during navigation");
  };

  // Feeds each received event to handle until one ends the navigation or the channel fails.
  auto events = [&inbox, &handle, &lost_error]() -> asio::awaitable<Ended> {
    for (;;) {
      auto received = co_await inbox.recv();
      if (!received) co_return Ended{base::err(lost_error(received.error()))};
      if (std::optional<Ended> ended = co_await handle(received.value())) co_return std::move(*ended);
    }
  };

  // A load event held back by a subresource that never finishes: once this navigation's document is
  // parsed and the page's requests stop changing for kRequestStall, the document is ready enough; whatever
  // is still loading ends as that resource's own failure when the capture resolves it.
  auto stalled = [this, &nav]() -> asio::awaitable<Ended> {
    // Does nothing until DOMContentLoaded has been seen. It then waits for the page's request
    // activity to stay quiet for kRequestStall and succeeds if the frame's committed loader is
    // this navigation's. An error from the quiet wait ends the race, while a failed frame-tree
    // read only retries.
    for (;;) {
      co_await async::sleep_for(kProbeInterval);
      if (!nav.parsed) continue;
      auto quiet = co_await activity().wait_for_quiet(kRequestStall);
      if (!quiet) co_return Ended{base::err(std::move(quiet).error())};
      auto tree = co_await client_.command_with_timeout("Page.getFrameTree", json::Object{}, session_id_,
                                                        std::chrono::duration_cast<Duration>(kProbeDeadline));
      if (!tree) continue;
      const json::Value* committed = tree.value().pointer("/frameTree/frame/loaderId");
      if (committed && committed->as_string() && *committed->as_string() == nav.loader_id) break;
    }
    if (auto recorded = co_await interception_error(nav.frame_id, false))
      co_return Ended{base::err(std::move(*recorded))};
    co_return Ended{Result<void>()};
  };

  // The || operator runs the three branches concurrently, completes with the first to finish and
  // cancels the others; the variant it yields holds that branch's Ended.
  auto wait = [&probe, &events, &stalled]() -> asio::awaitable<Ended> {
    using namespace asio::experimental::awaitable_operators;
    auto any = co_await (probe() || events() || stalled());
    co_return std::visit([](auto&& ended) { return std::move(ended); }, std::move(any));
  };
  // One timeout covers the whole race. On expiry the error names the awaited event, for example
  // Page.loadEventFired in Load mode.
  std::optional<Ended> ended = co_await async::with_timeout(timeout, wait());
  if (!ended)
    co_return base::err(
        KestraneError("kestrane.readiness.timeout", "timed out waiting for `" + std::string(readiness.event) + "`"));
  KESTRANE_CO_TRY(std::move(ended->outcome));
  // Events the browser sent before the readiness was seen (redirects above all) still count.
  for (;;) {
    TryRecv queued = inbox.try_recv();
    if (std::holds_alternative<TryRecvEmpty>(queued)) break;
    if (auto* lost = std::get_if<EventRecvError>(&queued)) co_return base::err(lost_error(*lost));
    const CdpEvent& event = std::get<CdpEvent>(queued);
    // Only request and response events are replayed, because they carry redirects, the status and
    // declared lengths; other queued events are dropped.
    if (event.method_name() != "Network.requestWillBeSent" && event.method_name() != "Network.responseReceived")
      continue;
    std::optional<Ended> ended_late = co_await handle(event);
    // A replayed redirect over the limit, or a declared length over the resource limit, still
    // fails the navigation; a result that ends nothing is ignored.
    if (ended_late && !ended_late->outcome) co_return base::err(std::move(ended_late->outcome).error());
  }
  // Recorded only on success; follow_replaced_document compares later frame-tree loaders with
  // document_loader_id_.
  main_frame_id_ = nav.frame_id;
  document_loader_id_ = nav.loader_id;
  browser::NavigationOutcome outcome;
  outcome.frame_id = std::move(nav.frame_id);
  outcome.final_url = std::move(nav.current_url);
  outcome.redirects = std::move(nav.redirects);
  outcome.status = nav.status;
  co_return outcome;
}

namespace {

// The main frame as one Page.getFrameTree reply shows it.
struct MainDocument {
  std::string loader_id;
  std::string url;
  bool error_page = false;  // the browser's own page for a failed or refused navigation
};

}  // namespace

// Returns how many document replacements it followed. It returns 0 when no navigation has been
// recorded yet or the main frame still shows the recorded loader. Otherwise it polls until the new
// document is ready, counts each replacement as a hop, and records the new loader so the next call
// compares against it.
asio::awaitable<Result<std::uint32_t>> ChromiumPage::follow_replaced_document(ReadinessMode mode,
                                                                              std::chrono::nanoseconds timeout,
                                                                              std::uint32_t hops_left) const {
  if (document_loader_id_.empty()) co_return 0u;
  const auto read_main_document = [this]() -> asio::awaitable<Result<MainDocument>> {
    KESTRANE_CO_TRY_ASSIGN(json::Value tree,
                           co_await client_.command("Page.getFrameTree", json::Object{}, session_id_));
    const json::Value* frame = tree.pointer("/frameTree/frame");
    if (!frame)
      co_return base::err(KestraneError("kestrane.browser.cdp_shape", "CDP response for `getFrameTree` has no frame"));
    MainDocument out;
    if (const auto* loader = (*frame)["loaderId"].as_string()) out.loader_id = *loader;
    if (const auto* url = (*frame)["url"].as_string()) out.url = *url;
    // A frame with an unreachableUrl, or with a chrome-error: URL, counts as the browser's error
    // page.
    out.error_page = (*frame)["unreachableUrl"].as_string() != nullptr || out.url.starts_with("chrome-error:");
    co_return out;
  };
  KESTRANE_CO_TRY_ASSIGN(MainDocument current, co_await read_main_document());
  if (current.loader_id == document_loader_id_) co_return 0u;

  // The page navigated itself: wait until the document it went to is ready, or its navigation failed.
  const Readiness readiness = readiness_for(mode);
  // The replacement already seen counts as the first hop.
  std::uint32_t hops = 1;
  std::string awaited = current.loader_id;
  auto wait = [&]() -> asio::awaitable<Result<MainDocument>> {
    for (;;) {
      // With hops_left 2, a page that replaces its document three times before any is ready brings
      // hops to 3 and fails with the redirect-limit error; with hops_left 0, the first pass fails.
      if (hops > hops_left) co_return base::err(configured_redirect_limit_error());
      if (auto recorded = co_await interception_error(main_frame_id_, true)) co_return base::err(std::move(*recorded));
      KESTRANE_CO_TRY_ASSIGN(MainDocument now, co_await read_main_document());
      // A loader change restarts the wait on the newer document without sleeping.
      if (now.loader_id != awaited) {
        // Replaced again before it was ready.
        ++hops;
        awaited = now.loader_id;
        continue;
      }
      if (now.error_page) {
        co_return base::err(KestraneError("kestrane.navigation.failed",
                                          "navigation failed: the page's own navigation "
                                          "ended on the browser's error page"));
      }
      json::Value evaluate = json::Object{{"expression", std::string(readiness.probe)},
                                          {"returnByValue", true},
                                          {"awaitPromise", false},
                                          {"userGesture", false}};
      auto answered = co_await client_.command_with_timeout("Runtime.evaluate", std::move(evaluate), session_id_,
                                                            std::chrono::duration_cast<Duration>(kProbeDeadline));
      if (answered) {
        const json::Value* value = answered.value().pointer("/result/value");
        if (value && value->as_bool() == std::optional<bool>(true)) {
          // Ready, and still the same document as before the probe.
          KESTRANE_CO_TRY_ASSIGN(MainDocument after, co_await read_main_document());
          if (after.loader_id == now.loader_id && !after.error_page) co_return after;
        }
      } else if (answered.error().code != "kestrane.browser.cdp_timeout" &&
                 answered.error().code != "kestrane.browser.cdp_command") {
        co_return base::err(answered.error().with_detail("readinessStep", "document-readiness-probe"));
      }
      co_await async::sleep_for(kProbeInterval);
    }
  };
  // One timeout spans every hop, not each one.
  std::optional<Result<MainDocument>> reached = co_await async::with_timeout(timeout, wait());
  if (!reached)
    co_return base::err(
        KestraneError("kestrane.readiness.timeout", "timed out waiting for `" + std::string(readiness.event) + "`"));
  KESTRANE_CO_TRY_ASSIGN(MainDocument document, std::move(*reached));
  // Only a ready document that is not an error page becomes the new baseline.
  document_loader_id_ = document.loader_id;
  co_return hops;
}

}  // namespace kestrane::chromium::page
