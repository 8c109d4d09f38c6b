/*
 * Follows the Network events of one page in a background coroutine and keeps a shared state cell
 * current with each request, response, data chunk and completion. For service-worker responses of
 * captured types it spawns ordered body tasks. `ObservedResources::start` creates the state cell,
 * the change notification and the task slot, then spawns `observe` with shared handles to them.
 * `load` reads the cell under its mutex and waits on the notification while a response is still
 * pending. `load_resource_in_session` tries `load` first and otherwise fetches through
 * `Network.loadNetworkResource`, wrapping the IO stream. Errors about one resource pass through
 * `with_resource_url`, and an error stored in the cell makes later `load` calls return it.
 */
#include "chromium/resources/observer.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "async/race.hpp"
#include "base/ascii.hpp"
#include "base/bytes/sha256.hpp"
#include "chromium/resources/normalization.hpp"
#include "chromium/resources/reuse.hpp"
#include "chromium/resources/stream.hpp"
#include "chromium/resources/tasks.hpp"
#include "model/url_value/redaction.hpp"

namespace kestrane::chromium::resources {

namespace asio = boost::asio;
namespace json = base::json;
using model::KestraneError;

namespace {

using Received = base::Result<CdpEvent, EventRecvError>;

// The error is written under the state lock and only then are waiters woken, so a woken `load`
// already sees it. The assignment replaces any error stored earlier.
asio::awaitable<void> store_error(const SharedResourceState& cell, const SharedNotify& changed, KestraneError error) {
  {
    auto guard = co_await cell->mutex.lock();
    cell->state.error = std::move(error);
  }
  changed->notify_waiters();
}

// `next` goes on and wakes loaders, `next_quietly` goes on without a notification (ignored or
// unrecorded events), `stop` leaves the loop so the body tasks are aborted and drained, and
// `stop_now` returns at once and leaves the task set to its destructor.
enum class Step { next, next_quietly, stop, stop_now };

// One event of a page session; says how the loop goes on.
asio::awaitable<Step> handle_event(const CdpEvent& event, const CdpClient& client, const SharedResourceState& cell,
                                   const SharedNotify& changed, const async::CancellationToken& token,
                                   OrderedBodyTasks& tasks) {
  // Dereferenced without a check: `observe` skips every event that has no session before calling
  // here.
  const std::string& session = *event.session_id;
  const std::string& method = event.method_name();
  const json::Value& params = event.params_value();
  const auto* request_id = params["requestId"].as_string();

  if (method == "Network.requestWillBeSent") {
    if (request_id) co_await observe_request_id(cell, session, *request_id, params, true);
    co_return Step::next;
  }
  if (method == "Network.responseReceived") {
    if (!request_id) co_return Step::next_quietly;
    const json::Value* from_worker = params.pointer("/response/fromServiceWorker");
    const auto* type = params["type"].as_string();
    // Capture needs `fromServiceWorker` to be the boolean true and the type to be in the captured
    // set; a missing or non-boolean flag, or a type such as "Document", gives false.
    bool capture = from_worker && from_worker->as_bool() == std::optional<bool>(true) &&
                   captures_rendered_response(type ? std::optional<std::string_view>(*type) : std::nullopt);
    // When the response is not recorded, nothing is captured and loaders are not woken.
    if (!co_await record_response(cell, session, *request_id, params)) co_return Step::next_quietly;
    if (capture) {
      // Finished tasks are reaped first so that the size check below counts only running tasks. A
      // false result ends the observer.
      if (!co_await drain_ready_body_tasks(tasks, cell, changed)) co_return Step::stop;
      RequestKey key = request_key(session, *request_id);
      auto guard = co_await cell->mutex.lock();
      // With the set full (64 in the test), the 65th body is marked unavailable at once instead of
      // being queued.
      if (tasks.size() >= tasks.limit()) {
        mark_observed_body_unavailable(cell->state, key);
      } else if (begin_observed_stream(cell->state, key)) {
        // The lock is released before the spawn, and the spawn happens only when
        // `begin_observed_stream` accepted the key.
        guard.unlock();
        tasks.spawn(key, stream_body(client, cell, session, *request_id, token));
      }
    }
    co_return Step::next;
  }
  if (method == "Network.dataReceived") {
    const auto* data = params["data"].as_string();
    if (!request_id || !data) co_return Step::next_quietly;
    // A failed append is stored as the state's error, and the observer returns immediately; the
    // test's non-base64 data gives "kestrane.resource.decode".
    auto appended = co_await append_observed_data_at(cell, request_key(session, *request_id), *data, false);
    if (!appended) {
      co_await store_error(cell, changed, std::move(appended).error());
      co_return Step::stop_now;
    }
    co_return Step::next;
  }
  if (method == "Network.loadingFinished") {
    if (!request_id) co_return Step::next_quietly;
    RequestKey key = request_key(session, *request_id);
    bool pending = false;
    {
      auto guard = co_await cell->mutex.lock();
      // While a service-worker body is pending, completion is not recorded here; on the spawn path
      // it is left to the body task, and it is recorded below only when the body is marked
      // unavailable.
      pending = service_worker_body_pending(cell->state, key);
      if (!pending) update_observed_completion(cell->state, session, params, true);
    }
    if (!pending) co_return Step::next;
    if (!co_await drain_ready_body_tasks(tasks, cell, changed)) co_return Step::stop;
    if (tasks.size() >= tasks.limit()) {
      auto guard = co_await cell->mutex.lock();
      mark_observed_body_unavailable(cell->state, key);
      update_observed_completion(cell->state, session, params, true);
    } else {
      tasks.spawn(key, capture_service_worker_body(session, client, cell, params, token));
    }
    co_return Step::next;
  }
  if (method == "Network.loadingFailed") {
    // Failure is recorded with `false`, even when there is no request id, since
    // `update_observed_completion` reads `params` itself.
    auto guard = co_await cell->mutex.lock();
    update_observed_completion(cell->state, session, params, false);
  }
  co_return Step::next;
}

asio::awaitable<void> observe(CdpEventReceiver receiver, CdpClient client, SharedResourceState cell,
                              SharedNotify changed, async::CancellationToken token) {
  // The task set lives in this coroutine frame, so returning from it destroys the set.
  OrderedBodyTasks tasks(co_await asio::this_coro::executor);
  for (;;) {
    auto waiting = receive_or_reap(receiver, tasks);
    // Empty when `token` is cancelled. A wake may carry both a reaped task and a received event,
    // and both are handled in one turn.
    std::optional<ObserverWake> next = co_await async::race_cancel(token, std::move(waiting));
    if (!next) break;
    if (next->reaped) {
      BodyTaskResult finished = tasks.finish(std::move(*next->reaped));
      // A false result, for example after a body task panicked, ends the loop.
      if (!co_await handle_body_task_completion(cell, changed, std::move(finished))) break;
    }
    if (!next->received) continue;
    Received& received = *next->received;
    // A receive error (a lagged channel) is stored as "kestrane.browser.cdp_event_lag". Every
    // later `load` returns it.
    if (!received) {
      co_await store_error(cell, changed,
                           KestraneError("kestrane.browser.cdp_event_lag",
                                         "observed resource event stream failed: " + received.error().text()));
      break;
    }
    const CdpEvent& event = received.value();
    if (!event.session_id) continue;
    Step step = co_await handle_event(event, client, cell, changed, token, tasks);
    if (step == Step::stop_now) co_return;  // the set's destructor aborts the body tasks without waiting
    if (step == Step::stop) break;
    // Only `next` wakes the waiters in `load`.
    if (step == Step::next) changed->notify_waiters();
  }
  // On a normal exit the remaining body tasks are aborted and awaited.
  co_await tasks.abort_and_drain();
}

}  // namespace

ObservedResources ObservedResources::start(const asio::any_io_executor& executor, CdpClient client,
                                           const EventChannels& channels, browser::ResourceObservationLimits limits) {
  ObservedResources out;
  out.state_ = std::make_shared<ResourceStateCell>(limits);
  out.changed_ = std::make_shared<async::Notify>();
  out.task_ = std::make_shared<TaskSlot>();
  CdpEventReceiver receiver = channels.resources.subscribe();
  // The observer shares the state, the notification and the cancellation token with this object,
  // so `load` and `close` see what it does.
  out.task_->handle.emplace(async::spawn(
      executor, observe(std::move(receiver), std::move(client), out.state_, out.changed_, out.cancellation_)));
  return out;
}

ObservedResources::~ObservedResources() {
  // A moved-from object has no task slot.
  if (!task_) return;  // moved from
  cancellation_.cancel();
  // A destructor cannot await. If `close` holds the lock it is already joining the task, so the
  // abort is skipped.
  if (auto guard = task_->mutex.try_lock()) {
    if (task_->handle) task_->handle->abort();
    task_->handle.reset();
  }
}

asio::awaitable<void> ObservedResources::close() const {
  cancellation_.cancel();
  auto guard = co_await task_->mutex.lock();
  // Moving the handle out and resetting the slot makes a second `close` find nothing and return
  // (the test closes twice).
  std::optional<async::JoinHandle<void>> handle = std::move(task_->handle);
  task_->handle.reset();
  if (handle) {
    auto joined = co_await handle->join();
    (void)joined;  // a panic inside the observer is swallowed here
  }
}

std::string ObservedResources::debug_string() const {
  std::string state = "<locked>";
  // `try_lock` keeps this call non-blocking; "<locked>" is shown while another task holds the
  // state.
  if (auto guard = state_->mutex.try_lock()) state = resources::debug_string(state_->state);
  return "ObservedResources { state: " + state +
         ", changed: Notify, cancellation: " + (cancellation_.is_cancelled() ? "cancelled" : "active") +
         ", task: JoinHandle }";
}

asio::awaitable<model::Result<std::optional<browser::LoadedResource>>> ObservedResources::load(
    std::string session_id, std::string frame_id, base::Url url, std::uint64_t byte_limit) const {
  using Out = model::Result<std::optional<browser::LoadedResource>>;
  std::uint64_t limit = byte_limit;
  {
    auto guard = co_await state_->mutex.lock();
    // The caller's limit is capped by the state's `maximum_resource_bytes`.
    limit = std::min(byte_limit, state_->state.limits.maximum_resource_bytes);
  }
  // With the default 2 s wait, `bound` is now + 30 s and `deadline` is now + 2 s. With the test's
  // 300 ms wait, `bound` is still now + 30 s, because the larger value is taken.
  const auto bound = async::Clock::now() + std::max<async::Clock::duration>(settle_wait_, kObservedSettleBound);
  auto deadline = std::min(bound, async::Clock::now() + settle_wait_);
  auto fail = [&](KestraneError e) { return Out(base::err(with_resource_url(std::move(e), url))); };
  auto load_error = [](std::string message) { return KestraneError("kestrane.resource.load", std::move(message)); };
  for (;;) {
    // The waiter is registered before the state is read, so a change between the read and the wait
    // still wakes it.
    async::Notified ticket = changed_->register_waiter();
    ResponseSelection selection;
    {
      auto guard = co_await state_->mutex.lock();
      // The stored error is returned without URL details; the lag test expects no "url".
      if (state_->state.error) co_return Out(base::err(*state_->state.error));
      selection = select_reusable_response(state_->state, session_id, frame_id, url);
    }
    if (std::holds_alternative<SelectionPending>(selection)) {
      auto now = async::Clock::now();
      bool settled = false;
      // True only when a change was notified before the deadline. The loop then selects again.
      if (now < deadline) settled = co_await async::with_timeout(deadline - now, ticket.wait());
      if (!settled) co_return fail(load_error("observed response did not settle before resource loading"));
      // Each change pushes the quiet window forward by `settle_wait_` from now, but never past
      // `bound`.
      deadline = std::min(bound, async::Clock::now() + settle_wait_);
      continue;
    }
    if (std::holds_alternative<SelectionNotObserved>(selection))
      co_return Out(std::optional<browser::LoadedResource>());
    if (std::holds_alternative<SelectionAmbiguous>(selection))
      co_return fail(load_error("observed response identity is ambiguous for the rendered resource"));
    if (const auto* unavailable = std::get_if<SelectionUnavailable>(&selection)) {
      // Without an error status the bytes are simply missing. With one, a body-less resource
      // carrying that status is returned.
      if (!unavailable->error_status)
        co_return fail(load_error("observed response bytes are unavailable for the rendered resource"));
      // The status alone decides: the resolver records it as the resource's failure.
      browser::LoadedResource loaded;
      loaded.length_hint = 0;
      // The fragment is dropped, so a load of "img.png#x" reports the URL without "#x".
      loaded.url = url.href_without_fragment();
      loaded.status = *unavailable->error_status;
      loaded.source = model::ResourceRetrievalSource::ObservedResponse;
      loaded.body = std::make_unique<browser::BufferedBodyStream>();
      co_return Out(std::optional<browser::LoadedResource>(std::move(loaded)));
    }
    if (const auto* too_large = std::get_if<SelectionTooLarge>(&selection))
      co_return fail(body_too_large_error(too_large->attempted, too_large->limit));

    const ObservedResponse& response = *std::get<SelectionFound>(selection).response;
    const auto* complete = std::get_if<BodyComplete>(&response.body);
    // The response was found, but its body is not a complete byte buffer.
    if (!complete || !complete->bytes)
      co_return fail(load_error("observed response bytes changed state during resource loading"));
    std::uint64_t length = complete->bytes->size();
    if (length > limit) co_return fail(body_too_large_error(length, limit));
    browser::LoadedResource loaded;
    loaded.length_hint = length;
    loaded.url = response.url.href();
    // The first request URL is skipped; each later entry becomes one redirect.
    for (std::size_t i = 1; i < response.request_urls.size(); ++i)
      loaded.redirects.push_back(response.request_urls[i].href());
    loaded.media_type = response.media_type;
    loaded.status = response.status;
    loaded.source = model::ResourceRetrievalSource::ObservedResponse;
    auto body = std::make_unique<browser::BufferedBodyStream>();
    body->push(browser::ByteChunk(complete->bytes->begin(), complete->bytes->end()));
    loaded.body = std::move(body);
    co_return Out(std::optional<browser::LoadedResource>(std::move(loaded)));
  }
}

// Rewrites every occurrence of `url_text` in strings, recursing through arrays and objects. The
// empty check stops an empty needle from matching at every position.
void redact_url_from_value(json::Value& value, std::string_view url_text, std::string_view redacted) {
  if (url_text.empty()) return;
  if (const auto* found = value.as_string()) {
    std::string text = found->str();
    std::size_t pos = 0;
    bool changed = false;
    while ((pos = text.find(url_text, pos)) != std::string::npos) {
      text.replace(pos, url_text.size(), redacted);
      // The search continues past the inserted text, so a redacted form that contains `url_text`
      // is not matched again.
      pos += redacted.size();
      changed = true;
    }
    if (changed) value = json::Value(std::move(text));
  } else if (json::Array* array = value.as_array()) {
    for (json::Value& item : *array) redact_url_from_value(item, url_text, redacted);
  } else if (json::Object* object = value.as_object()) {
    for (auto& [key, member] : *object) redact_url_from_value(member, url_text, redacted);
  }
}

KestraneError with_resource_url(KestraneError error, const base::Url& url) {
  const std::string& text = url.href();
  // The test shows a query value such as `access_token=s3cret` becoming
  // `access_token=%3Credacted%3E`.
  std::string redacted = model::RedactionPolicy().redact(url).str();
  std::string digest =
      base::sha256_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The whole `source` chain is redacted, not just the outer error.
  for (KestraneError* e = &error; e != nullptr; e = e->source.get()) {
    // The message is wrapped in a JSON value so that the string case of `redact_url_from_value`
    // can be reused.
    json::Value message(e->message);
    redact_url_from_value(message, text, redacted);
    e->message = *message.as_string();
    for (auto& [name, value] : e->details) redact_url_from_value(value, text, redacted);
  }
  error.set_detail("url", json::Value(redacted));
  error.set_detail("urlSha256", json::Value(digest));
  return error;
}

KestraneError with_intercepted_resource_url(KestraneError error, const json::Value& params) {
  const json::Value* text = params.pointer("/request/url");
  // The error comes back unchanged when "/request/url" is missing, not a string, or does not
  // parse.
  if (!text || !text->as_string()) return error;
  auto url = base::Url::parse(*text->as_string());
  if (!url) return error;
  return with_resource_url(std::move(error), *url);
}

namespace {

// Adds the URL to error items only; data chunks and the end of the stream pass through unchanged.
class UrlErrorStream final : public browser::BodyStream {
 public:
  UrlErrorStream(std::unique_ptr<browser::BodyStream> inner, base::Url url)
      : inner_(std::move(inner)), url_(std::move(url)) {}
  asio::awaitable<std::optional<model::Result<browser::ByteChunk>>> next() override {
    auto item = co_await inner_->next();
    if (item && !*item) item.emplace(base::err(with_resource_url(std::move(*item).error(), url_)));
    co_return item;
  }

 private:
  std::unique_ptr<browser::BodyStream> inner_;
  base::Url url_;
};

std::optional<std::string> content_type_media(const json::Value& headers) {
  const json::Object* object = headers.as_object();
  if (!object) return std::nullopt;
  // The first name that matches case-insensitively in iteration order wins; a non-string value
  // gives no media type.
  for (const auto& [name, value] : *object) {
    if (!base::ascii_iequals(name, "content-type")) continue;
    const auto* text = value.as_string();
    if (!text) return std::nullopt;
    std::string_view media(*text);
    // Parameters and surrounding whitespace are removed: "text/css; charset=utf-8" becomes
    // "text/css".
    media = media.substr(0, media.find(';'));
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!media.empty() && space(media.front())) media.remove_prefix(1);
    while (!media.empty() && space(media.back())) media.remove_suffix(1);
    return std::string(media);
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<model::Result<browser::LoadedResource>> load_resource_in_session(
    CdpClient client, const ObservedResources& resources, std::string session_id, std::string frame_id, base::Url url,
    std::uint64_t byte_limit, async::CancellationToken resource_cancellation) {
  using Out = model::Result<browser::LoadedResource>;
  auto observed = co_await resources.load(session_id, frame_id, url, byte_limit);
  // A reusable observed response is returned as is.
  if (observed && *observed) co_return Out(std::move(**observed));
  if (!observed) {
    const model::ErrorCode& code = observed.error().code;
    // These codes are final. Any other error, such as a stored "kestrane.resource.decode", and the
    // not-observed case fall through to a browser fetch.
    if (code == "kestrane.resource.load" || code == "kestrane.resource.limit" ||
        code == "kestrane.browser.cdp_event_lag")
      co_return Out(base::err(std::move(observed).error()));
  }
  auto fail = [&](KestraneError e) { return Out(base::err(with_resource_url(std::move(e), url))); };

  json::Value params = json::Object{{"frameId", frame_id},
                                    {"url", url.href()},
                                    {"options", json::Object{{"disableCache", true}, {"includeCredentials", true}}}};
  auto reply = co_await client.command("Network.loadNetworkResource", std::move(params), session_id);
  if (!reply) co_return fail(std::move(reply).error());
  const json::Value& result = reply.value();
  // The reply must be an object with a "resource" key; otherwise the protocol shape is wrong.
  if (!result.is_object() || !result.get("resource"))
    co_return fail(KestraneError("kestrane.resource.protocol_shape", "resource response has no result record"));
  const json::Value& resource = result["resource"];
  if (!resource.is_object() || resource.as_object()->empty())
    co_return fail(KestraneError("kestrane.resource.load", "browser resource load failed"));
  // Only the boolean true counts as success; a missing or false flag reports `netErrorName` when
  // it is given.
  if (resource["success"].as_bool() != std::optional<bool>(true)) {
    const auto* net_error = resource["netErrorName"].as_string();
    co_return fail(KestraneError("kestrane.resource.load",
                                 net_error ? net_error->str() : std::string("browser resource load failed")));
  }
  browser::LoadedResource loaded;
  // Defaults to 200 when there is no usable status; values of 65536 or more would not fit, so they
  // are ignored.
  loaded.status = 200;
  if (auto status = resource["httpStatusCode"].as_u64(); status && *status < 65536)
    loaded.status = static_cast<std::uint16_t>(*status);
  loaded.media_type = content_type_media(resource["headers"]);
  loaded.length_hint = resource["encodedDataLength"].as_u64();
  const auto* handle = resource["stream"].as_string();
  if (!handle)
    co_return fail(KestraneError("kestrane.resource.stream", "browser resource load returned no body stream"));
  // The declared length is checked against the caller's `byte_limit`, not the state maximum. The
  // handle is closed first, and the result of that close is ignored.
  if (loaded.length_hint && *loaded.length_hint > byte_limit) {
    json::Value close = json::Object{{"handle", *handle}};
    auto closed = co_await client.command("IO.close", std::move(close), session_id);
    (void)closed;
    co_return fail(KestraneError::limit("kestrane.resource.limit",
                                        "declared resource body length exceeds the configured byte limit",
                                        *loaded.length_hint, byte_limit));
  }
  auto executor = co_await asio::this_coro::executor;
  // A child token lets the page's cancellation stop the stream.
  auto stream = resource_body_stream(executor, client, session_id, *handle, byte_limit, resource_cancellation.child());
  loaded.url = url.href();
  loaded.source = model::ResourceRetrievalSource::BrowserContextFetch;
  loaded.body = std::make_unique<UrlErrorStream>(std::move(stream), url);
  co_return Out(std::move(loaded));
}

}  // namespace kestrane::chromium::resources
