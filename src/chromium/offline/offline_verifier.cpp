/*
 * Checks a page offline in a browser that Kestrane owns: the validating proxy denies every
 * connection, network access is blocked, the page is loaded, and every frame is polled until it is
 * stable. verify_offline_url sets the order: deny the proxy, subscribe to events, block the
 * network, set emulated media, navigate, wait for stability, send the fence, finish. A spawned
 * collector records page errors and attempted network URLs until finish cancels it. finish joins
 * the collector, adds the connections the proxy denied, and builds the observation.
 * OfflineVerifier keeps a set of sessions that already have emulated media, guarded by a mutex
 * because probes of several frames run concurrently.
 */
#include "chromium/offline/offline_verifier.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "async/race.hpp"
#include "async/sleep.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "chromium/page/chromium_page.hpp"
#include "chromium/page/emulation.hpp"
#include "chromium/targets/session_parameters.hpp"

namespace kestrane::chromium::offline {

// Returns the JavaScript function text that stability_probe_expression wraps into a call.
std::string_view stability_probe_script() noexcept;

namespace json = base::json;
using boost::asio::awaitable;
using model::KestraneError;

namespace {

KestraneError lag_error(std::uint64_t dropped) {
  return KestraneError("kestrane.browser.cdp_event_lag",
                       "offline verifier fell behind by " + std::to_string(dropped) + " events");
}

// Returns null when the pointer resolves to nothing or to a value that is not a string.
const json::String* string_at(const json::Value& value, std::string_view pointer) {
  const json::Value* found = value.pointer(pointer);
  return found ? found->as_string() : nullptr;
}

// Only http, https, ws and wss URLs count as network attempts; data:, blob:, file: and unparseable
// URLs are ignored.
bool network_scheme(const std::string& text) {
  auto parsed = base::Url::parse(text);
  if (!parsed) return false;
  const std::string_view scheme = parsed.value().scheme();
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// Sorting before std::unique is needed because std::unique drops only adjacent duplicates; the
// result has a fixed order whatever order events arrived in.
void sort_unique(std::vector<std::string>& texts) {
  if (texts.size() < 2) return;
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

// The longest prefix of at most `limit` bytes that ends on a character boundary (the text is UTF-8).
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Steps back over UTF-8 continuation bytes (10xxxxxx). Example: "ab€" with limit 3; "€" is bytes
  // 2–4, text[3] is a continuation byte, so end falls back to 2 and the result is "ab", not a
  // split character.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Clamps to zero once the deadline has passed; callers take a zero count to mean no time is left.
std::chrono::nanoseconds remaining(OfflineVerifier::Clock::time_point deadline) {
  const auto now = OfflineVerifier::Clock::now();
  return now >= deadline ? std::chrono::nanoseconds(0) : deadline - now;
}

awaitable<model::Result<OfflineEventState>> collect_offline_events(CdpEventReceiver receiver,
                                                                   async::CancellationToken token) {
  OfflineEventState state;
  while (true) {
    // race_cancel yields nullopt when the token is cancelled; a receive error arrives as an
    // engaged result holding an error.
    std::optional<base::Result<CdpEvent, EventRecvError>> next = co_await async::race_cancel(token, receiver.recv());
    if (!next) break;
    if (!*next) {
      // Lag means events were dropped, so evidence may be incomplete and the whole run fails. Any
      // other receive error ends collection with what has been recorded so far.
      if (next->error().kind == EventRecvError::Kind::lagged) co_return base::err(lag_error(next->error().count));
      co_return state;
    }
    record_offline_event(state, next->value());
  }
  // Cancelled: what had arrived by now still counts.
  for (std::uint64_t pending = receiver.pending_len(); pending > 0; --pending) {
    TryRecv taken = receiver.try_recv();
    if (auto* event = std::get_if<CdpEvent>(&taken)) {
      record_offline_event(state, *event);
    } else if (auto* error = std::get_if<EventRecvError>(&taken)) {
      if (error->kind == EventRecvError::Kind::lagged) co_return base::err(lag_error(error->count));
      break;
    } else {
      break;
    }
  }
  co_return state;
}

}  // namespace

void AttemptedUrlEvidence::record(std::string_view url) {
  // A repeated URL costs nothing. Once the limit has been exceeded, further URLs are ignored and
  // the flag stays set.
  if (urls.find(url) != urls.end() || exceeded) return;
  const std::uint64_t length = url.size();
  // The overflow test comes first so the addition after it cannot wrap. Example: with total_bytes
  // already at the byte limit minus 5, a 6-byte URL sets exceeded and is not stored.
  if (total_bytes > std::numeric_limits<std::uint64_t>::max() - length || urls.size() >= kMaximumAttemptedUrls ||
      total_bytes + length > kMaximumAttemptedUrlBytes) {
    exceeded = true;
    return;
  }
  total_bytes += length;
  urls.emplace(url);
}

void push_page_error(std::vector<std::string>& errors, std::string_view text) {
  // Errors past the count limit are dropped, and each kept error is cut to the byte limit on a
  // character boundary.
  if (errors.size() >= kMaximumPageErrors) return;
  errors.emplace_back(utf8_prefix(text, kMaximumPageErrorBytes));
}

void record_offline_event(OfflineEventState& state, const CdpEvent& event) {
  const std::string& method = event.method_name();
  const json::Value& params = event.params_value();
  // Log entries count only at level error and only from javascript or worker sources; other events
  // without the expected fields are ignored.
  if (method == "Log.entryAdded") {
    const json::Value* entry = params.get("entry");
    if (entry == nullptr || !entry->is_object()) return;
    const auto* level = string_at(*entry, "/level");
    const auto* source = string_at(*entry, "/source");
    const auto* text = string_at(*entry, "/text");
    if (level && *level == "error" && source && (*source == "javascript" || *source == "worker") && text) {
      push_page_error(state.page_errors, *text);
    }
  } else if (method == "Runtime.exceptionThrown") {
    if (const auto* text = string_at(params, "/exceptionDetails/text")) push_page_error(state.page_errors, *text);
  } else if (method == "Network.requestWillBeSent") {
    if (const auto* url = string_at(params, "/request/url"); url && network_scheme(*url)) {
      state.evidence.record(*url);
    }
  } else if (method == "Network.webSocketCreated") {
    // A WebSocket is not stopped by the blocked-URL patterns and raises no requestWillBeSent.
    if (const auto* url = string_at(params, "/url"); url && network_scheme(*url)) state.evidence.record(*url);
  }
}

// Each message carries the frame label as a prefix; an empty result means the probe reported
// nothing wrong.
std::vector<std::string> StabilityProbe::failures(std::string_view label) const {
  std::vector<std::string> out;
  const std::string prefix = std::string(label) + ": ";
  if (!ready) out.push_back(prefix + "document readiness did not reach complete");
  if (pending_images > 0) out.push_back(prefix + std::to_string(pending_images) + " image loads remained pending");
  if (broken_images > 0) out.push_back(prefix + std::to_string(broken_images) + " images failed to decode or load");
  if (pending_fonts > 0) out.push_back(prefix + std::to_string(pending_fonts) + " document font sets remained pending");
  if (failed_fonts > 0) out.push_back(prefix + std::to_string(failed_fonts) + " font faces failed to load");
  return out;
}

base::Result<StabilityProbe, std::string> read_stability_probe(const json::Value& value) {
  static constexpr std::array<std::string_view, 7> kNames{"ready",        "documents",    "mutations",  "pendingImages",
                                                          "brokenImages", "pendingFonts", "failedFonts"};
  StabilityProbe probe;
  // Slot 0 is null because `ready` is a boolean stored in probe.ready; the other slots match
  // kNames by index.
  std::array<std::uint64_t*, 7> counts{nullptr,
                                       &probe.documents,
                                       &probe.mutations,
                                       &probe.pending_images,
                                       &probe.broken_images,
                                       &probe.pending_fonts,
                                       &probe.failed_fonts};
  auto read_one = [&](std::size_t i, const json::Value& member) -> base::Result<void, std::string> {
    if (i == 0) {
      if (!member.as_bool()) return base::err("`ready` is not a boolean");
      probe.ready = *member.as_bool();
      return {};
    }
    // is_integer together with as_u64 rejects negative and fractional numbers.
    if (!member.is_integer() || !member.as_u64()) {
      return base::err("`" + std::string(kNames[i]) + "` is not a non-negative whole number");
    }
    *counts[i] = *member.as_u64();
    return {};
  };
  // The array form must have exactly seven elements, in kNames order.
  if (const json::Array* array = value.as_array()) {
    if (array->size() != kNames.size()) {
      return base::err("invalid length " + std::to_string(array->size()) + ", expected 7 elements");
    }
    for (std::size_t i = 0; i < kNames.size(); ++i) KESTRANE_TRY(read_one(i, (*array)[i]));
    return probe;
  }
  const json::Object* object = value.as_object();
  if (object == nullptr) return base::err(std::string("expected an object or an array"));
  std::array<bool, 7> seen{};
  // Object keys not in kNames are ignored; each known key must appear exactly once.
  for (const auto& [key, member] : *object) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (key != kNames[i]) continue;
      if (seen[i]) return base::err("duplicate field `" + std::string(key) + "`");
      seen[i] = true;
      KESTRANE_TRY(read_one(i, member));
    }
  }
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (!seen[i]) return base::err("missing field `" + std::string(kNames[i]) + "`");
  }
  return probe;
}

std::string stability_probe_expression(bool print) {
  // Builds an immediately called function, e.g. "(<script>)(true)" for print media.
  return "(" + std::string(stability_probe_script()) + ")(" + (print ? "true" : "false") + ")";
}

bool StabilityTracker::observe(StabilitySample sample, Clock::time_point now) {
  // Failures are rebuilt on each call, so timed_out reports only the latest sample.
  failures_.clear();
  bool settled = true;
  for (const auto& [label, probe] : sample) {
    std::vector<std::string> more = probe.failures(label);
    failures_.insert(failures_.end(), more.begin(), more.end());
    settled = settled && probe.settled();
  }
  // The first sample never counts as unchanged because there is no previous one, so at least two
  // equal, settled samples are needed.
  const bool unchanged = previous_ && *previous_ == sample;
  previous_ = std::move(sample);
  if (settled && unchanged) {
    // The quiet period starts at the first sample that is settled and unchanged. Example: equal
    // settled samples at 0 ms and 50 ms set quiet_since to 50 ms, and true is returned once now
    // reaches 50 ms plus kQuietWindow. Any change or unsettled frame resets it.
    if (!quiet_since_) quiet_since_ = now;
    return now - *quiet_since_ >= kQuietWindow;
  }
  quiet_since_.reset();
  return false;
}

StabilityOutcome StabilityTracker::timed_out() const {
  // The outcome is never stable; it keeps the last sample's failures and adds the deadline
  // message.
  StabilityOutcome outcome{false, failures_};
  outcome.failures.push_back("offline verification exceeded its shared stability deadline");
  sort_unique(outcome.failures);
  return outcome;
}

OfflineVerifier::OfflineVerifier(const page::ChromiumPage& page, bool print)
    : page_(page),
      print_(print),
      emulated_mutex_(std::make_shared<async::Mutex>()),
      emulated_sessions_(std::make_shared<std::set<std::string, std::less<>>>()) {
  // The main session is marked already emulated because verify_offline_url sets its emulated media
  // directly before waiting for stability, so its probes skip that command.
  emulated_sessions_->insert(page.session_id());
}

awaitable<OfflineEventStream> OfflineVerifier::subscribe() const {
  async::CancellationToken token;
  CdpEventReceiver receiver = page_.events().channels().offline.subscribe();
  auto executor = co_await boost::asio::this_coro::executor;
  // The collector runs on the current executor; the token is kept in the stream so finish can
  // cancel the collector.
  auto task = async::spawn(executor, collect_offline_events(std::move(receiver), token));
  co_return OfflineEventStream(token, std::move(task));
}

awaitable<model::Result<void>> OfflineVerifier::block_network() const {
  // The target policy is applied first, then blocking on the page's own session.
  KESTRANE_CO_TRY(co_await page_.targets().apply_policy(PolicyChange::block_network()));
  KESTRANE_CO_TRY(co_await chromium::block_network(page_.client(), page_.session_id()));
  co_return model::Result<void>();
}

awaitable<model::Result<std::pair<std::string, StabilityProbe>>> OfflineVerifier::probe(
    std::string label, std::string session_id, Clock::time_point deadline) const {
  const auto left = remaining(deadline);
  if (left.count() == 0) {
    co_return base::err(
        KestraneError("kestrane.verification.timeout", "offline stability probe exceeded its deadline"));
  }
  // The set is checked and updated under the mutex, so when concurrent probes see a new session,
  // only one sends setEmulatedMedia for it.
  bool fresh = false;
  {
    async::MutexGuard guard = co_await emulated_mutex_->lock();
    fresh = emulated_sessions_->insert(session_id).second;
  }
  if (fresh) {
    KESTRANE_CO_TRY(co_await page_.client().command_with_timeout(
        "Emulation.setEmulatedMedia", page::emulated_media_parameters(page_.environment(), print_), session_id, left));
  }
  json::Value params = json::Object{{"expression", stability_probe_expression(print_)},
                                    {"returnByValue", true},
                                    {"awaitPromise", false},
                                    {"userGesture", false}};
  // Both commands here share the `left` budget computed at entry, which is not recomputed after
  // the emulation command.
  auto reply = co_await page_.client().command_with_timeout("Runtime.evaluate", std::move(params), session_id, left);
  if (!reply) {
    co_return base::err(
        std::move(reply).error().with_detail("verificationStep", "frame-stability").with_detail("target", label));
  }
  const json::Value& answer = reply.value();
  // A script exception becomes a frame error, using the exception text when it is a string.
  if (const json::Value* details = answer.get("exceptionDetails"); answer.is_object() && details != nullptr) {
    const json::Value* text = details->get("text");
    co_return base::err(KestraneError(
        "kestrane.verification.frame",
        label + ": " +
            (text && text->as_string() ? text->as_string()->str() : std::string("offline stability probe failed"))));
  }
  const json::Value* value = answer.pointer("/result/value");
  if (value == nullptr) {
    co_return base::err(KestraneError("kestrane.verification.frame", label + ": stability probe returned no value"));
  }
  auto probe = read_stability_probe(*value);
  if (!probe) {
    co_return base::err(
        KestraneError("kestrane.verification.frame", label + ": invalid stability probe result: " + probe.error()));
  }
  co_return std::make_pair(std::move(label), probe.value());
}

awaitable<model::Result<StabilitySample>> OfflineVerifier::sample(Clock::time_point deadline) const {
  auto frames = co_await page_.targets().frames();
  if (!frames) {
    co_return base::err(
        KestraneError("kestrane.verification.frame", "offline frame set became unstable: " + frames.error().message));
  }
  // Labels are "main-frame" for the page session and "frame:<target id>" for each attached frame.
  std::vector<std::pair<std::string, std::string>> targets{{"main-frame", page_.session_id()}};
  for (const browser::AttachedFrame& frame : frames.value())
    targets.emplace_back("frame:" + frame.target_id, frame.session_id);
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<async::JoinHandle<model::Result<std::pair<std::string, StabilityProbe>>>> probes;
  probes.reserve(targets.size());
  // All probes run concurrently and share the same deadline.
  for (auto& [label, session] : targets) probes.push_back(async::spawn(executor, probe(label, session, deadline)));
  StabilitySample sample;
  std::optional<KestraneError> failure;
  for (auto& handle : probes) {
    if (failure) {
      // The first failure decides; the others are stopped and awaited, since they use this verifier.
      handle.abort();
      (void)co_await handle.join();
      continue;
    }
    // Handles are joined in target order, so the first failure in that order decides, not the
    // first in time.
    auto joined = co_await handle.join();
    if (!joined) {
      failure = KestraneError("kestrane.verification.frame",
                              "offline stability probe task failed: " + joined.error().to_string());
    } else if (!joined.value()) {
      failure = std::move(joined.value()).error();
    } else {
      sample.insert_or_assign(std::move(joined.value().value().first), joined.value().value().second);
    }
  }
  if (failure) co_return base::err(std::move(*failure));
  co_return sample;
}

awaitable<model::Result<StabilityOutcome>> OfflineVerifier::wait_for_stability(Clock::time_point deadline) const {
  StabilityTracker tracker;
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) co_return tracker.timed_out();
    auto sampled = co_await sample(deadline);
    if (!sampled) {
      // Frame errors end the wait with an unstable outcome carrying the message; any other error
      // fails verification.
      if (sampled.error().code.str() == "kestrane.verification.frame") {
        co_return StabilityOutcome{false, {sampled.error().message}};
      }
      co_return base::err(std::move(sampled).error());
    }
    if (tracker.observe(std::move(sampled).value(), now)) co_return StabilityOutcome{true, {}};
    const auto left = now >= deadline ? Clock::duration(0) : deadline - now;
    // Polls every 50 ms, or less when the deadline is nearer.
    co_await async::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), left));
  }
}

awaitable<model::Result<browser::OfflineBrowserObservation>> OfflineVerifier::finish(OfflineEventStream stream,
                                                                                     StabilityOutcome stability) const {
  // The collector is cancelled before joining; after cancellation it drains events already queued
  // and then returns.
  stream.token_.cancel();
  if (!stream.task_) {
    co_return base::err(
        KestraneError("kestrane.browser.cdp_event_lag", "offline verifier event collector is unavailable"));
  }
  auto joined = co_await stream.task_->join();
  stream.task_.reset();
  if (!joined) {
    co_return base::err(KestraneError("kestrane.browser.cdp_event_lag",
                                      "offline verifier event collector failed: " + joined.error().to_string()));
  }
  KESTRANE_CO_TRY_ASSIGN(OfflineEventState state, std::move(joined).value());
  {
    // Connections the denying proxy refused are attempts too.
    async::MutexGuard guard = co_await page_.validating_proxy_lock().lock();
    if (page_.validating_proxy()) {
      for (const std::optional<std::string>& target : page_.validating_proxy()->take_denied_attempts()) {
        // A denied attempt without a target is recorded under kHeadlessProxyAttempt, so it still
        // appears as evidence.
        state.evidence.record(target ? std::string_view(*target) : kHeadlessProxyAttempt);
      }
    }
  }
  // Exceeding the limit fails verification rather than returning a shortened URL list.
  if (state.evidence.exceeded) {
    co_return base::err(
        KestraneError("kestrane.verification.network", "offline verification exceeded the attempted URL evidence limit")
            .with_detail("maximumUrls", kMaximumAttemptedUrls)
            .with_detail("maximumUrlBytes", kMaximumAttemptedUrlBytes));
  }
  browser::OfflineBrowserObservation observation;
  // Stability failures fill the first slots; page errors from events are added only until the
  // total reaches kMaximumPageErrors, then all are sorted and deduplicated.
  observation.page_errors = std::move(stability.failures);
  for (const std::string& error : state.page_errors) {
    if (observation.page_errors.size() >= kMaximumPageErrors) break;
    observation.page_errors.emplace_back(utf8_prefix(error, kMaximumPageErrorBytes));
  }
  sort_unique(observation.page_errors);
  observation.network_attempts.assign(state.evidence.urls.begin(), state.evidence.urls.end());
  observation.stable = stability.stable;
  co_return observation;
}

awaitable<model::Result<browser::OfflineBrowserObservation>> verify_offline_url(const page::ChromiumPage& page,
                                                                                base::Url url,
                                                                                std::chrono::milliseconds timeout,
                                                                                bool print) {
  if (!page.client().owned_browser()) {
    co_return base::err(
        KestraneError("kestrane.browser.offline_verifier_unavailable",
                      "browser-backed offline verification requires a browser process owned by Kestrane"));
  }
  {
    async::MutexGuard guard = co_await page.validating_proxy_lock().lock();
    // The proxy is set to deny everything before any subscription or navigation, under the same
    // lock that finish takes to read the denied attempts.
    if (page.validating_proxy()) co_await page.validating_proxy()->deny_all();
  }
  // A timeout beyond the clock's range waits as long as the clock can.
  const auto deadline = base::saturating_deadline(OfflineVerifier::Clock::now(), timeout);
  OfflineVerifier verifier(page, print);
  // Subscribing before navigation means requests raised by loading the page reach the collector.
  OfflineEventStream stream = co_await verifier.subscribe();
  KESTRANE_CO_TRY(co_await verifier.block_network());
  KESTRANE_CO_TRY(co_await page.client().command_with_timeout(
      "Emulation.setEmulatedMedia", page::emulated_media_parameters(page.environment(), print), page.session_id(),
      remaining(deadline)));
  if (remaining(deadline).count() == 0) {
    co_return base::err(
        KestraneError("kestrane.verification.timeout", "offline verification exceeded its deadline before navigation"));
  }
  KESTRANE_CO_TRY(co_await page.navigate(url, remaining(deadline), 0, model::policy::ReadinessMode::Load));
  // The stability wait ends at the earlier of the overall deadline and kStabilityLimit after
  // navigation.
  const auto stability_deadline = std::min(
      deadline, OfflineVerifier::Clock::now() +
                    std::chrono::duration_cast<OfflineVerifier::Clock::duration>(StabilityTracker::kStabilityLimit));
  KESTRANE_CO_TRY_ASSIGN(StabilityOutcome stability, co_await verifier.wait_for_stability(stability_deadline));
  // The fence is a no-op evaluation on the page session sent before finish cancels the collector;
  // it is skipped when no time is left.
  if (const auto left = remaining(deadline); left.count() != 0) {
    json::Value fence =
        json::Object{{"expression", "void 0"}, {"returnByValue", false}, {"awaitPromise", false}, {"silent", true}};
    auto fenced =
        co_await page.client().command_with_timeout("Runtime.evaluate", std::move(fence), page.session_id(), left);
    if (!fenced) co_return base::err(std::move(fenced).error().with_detail("verificationStep", "event-fence"));
  }
  co_return co_await verifier.finish(std::move(stream), std::move(stability));
}

}  // namespace kestrane::chromium::offline
