/*
 * Pauses each network request and response of a page and answers each one once. A request must
 * pass the network guard's destination check and may gain the capture's credential headers. A
 * renderable response is stored in the shared resource state and fulfilled from the stored bytes.
 * start builds a Context for one loop task, which reads the interception channel, tracks frame
 * origins from frame events and spawns up to 256 run_paused tasks. Each run_paused decides,
 * records any failure in the shared State, and only then sends the terminal Fetch command. error()
 * reads those records for a navigating frame.
 */
#include "chromium/page/interception.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "async/mutex.hpp"
#include "async/race.hpp"
#include "async/semaphore.hpp"
#include "async/task.hpp"
#include "async/task_set.hpp"
#include "base/ascii.hpp"
#include "base/bytes/base64.hpp"
#include "browser/network/destination.hpp"
#include "chromium/page/activity.hpp"
#include "chromium/page/credential_scope.hpp"
#include "chromium/resources/identity.hpp"
#include "chromium/resources/normalization.hpp"
#include "chromium/resources/observer.hpp"
#include "chromium/resources/stream.hpp"
#include "chromium/transport/errors.hpp"

namespace kestrane::chromium::page {

namespace asio = boost::asio;
namespace json = base::json;
using model::KestraneError;
using model::Result;

namespace {

// This caps the run_paused tasks alive at once. Further pause events wait in the inbox until a
// slot frees.
constexpr std::size_t kMaximumPausedTasks = 256;
// At most 32 guard decisions, each a possible DNS lookup, run at once across all paused requests.
constexpr std::uint64_t kDecisionPermits = 32;
// At most four streamed response captures run at once.
constexpr std::uint64_t kCapturePermits = 4;
// The deadline covers both the wait for a decision permit and the guard's lookup.
constexpr auto kDecisionDeadline = std::chrono::seconds(5);
// Bodies declared no longer than one stream read are fetched whole, up to 32 at once: the four stream
// permits would otherwise queue a page of a thousand small images behind one round trip each.
constexpr std::uint64_t kWholeBodyBytes = 65536;
constexpr std::uint64_t kWholeBodyPermits = 32;

// Returns null when params is not an object or when the key does not hold a string.
const json::String* text_at(const json::Value& params, std::string_view key) {
  return params.as_object() ? params[key].as_string() : nullptr;
}

}  // namespace

// ---- pure rules ------------------------------------------------------------------------------------

bool same_origin(const base::Url& a, const base::Url& b) {
  if (!a.has_host() || !b.has_host()) return false;
  return a.scheme() == b.scheme() && base::ascii_iequals(a.hostname(), b.hostname()) &&
         a.port_or_default() == b.port_or_default();
}

// Leading dots are stripped first. The host must then equal the domain or end with "." plus the
// domain, ignoring ASCII case. For the domain ".example.com", "example.com" and "a.example.com"
// match, but "badexample.com" does not, because the byte before the suffix is 'd'.
bool cookie_domain_matches(std::string_view domain, const std::optional<std::string>& host) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  if (!host) return false;
  std::string_view h = *host;
  if (h.size() == domain.size()) return base::ascii_iequals(h, domain);
  // This check guarantees at least one byte before the suffix, so the dot test below stays in
  // range.
  if (h.size() < domain.size() + 1) return false;
  return h[h.size() - domain.size() - 1] == '.' && base::ascii_iequals(h.substr(h.size() - domain.size()), domain);
}

// Builds the Fetch.continueRequest header list. It holds the request's own text-valued headers,
// minus any whose name matches a credential header ignoring case, in byte order of name. The
// credential headers follow in their given order. Non-text values are dropped, and emplace keeps
// the first of two identical names.
std::vector<json::Value> continued_headers(const json::Value& params,
                                           const std::vector<CredentialHeader>& credential_headers) {
  std::vector<json::Value> out;
  std::map<std::string_view, const json::String*> own;  // byte order of the names
  if (const json::Value* headers = params.pointer("/request/headers"); headers && headers->as_object()) {
    for (const auto& [name, value] : *headers->as_object()) {
      const auto* text = value.as_string();
      if (!text) continue;
      bool replaced = std::any_of(credential_headers.begin(), credential_headers.end(),
                                  [&](const CredentialHeader& h) { return base::ascii_iequals(h.first, name); });
      if (!replaced) own.emplace(name, text);
    }
  }
  out.reserve(own.size() + credential_headers.size());
  for (const auto& [name, value] : own) out.push_back(json::Object{{"name", std::string(name)}, {"value", *value}});
  for (const auto& [name, value] : credential_headers) out.push_back(json::Object{{"name", name}, {"value", value}});
  return out;
}

// Adapts the proxy resolver to the guard's lookup callback. A resolver error passes through
// unchanged; otherwise only the IP of each resolved socket address is kept.
asio::awaitable<Result<void>> validate_guard_destination(const browser::NetworkGuard& guard, const base::Url& url,
                                                         proxy::Resolver& resolver) {
  const browser::LookupHost lookup = [&resolver](std::string host,
                                                 std::uint16_t port) -> asio::awaitable<browser::HostLookup> {
    auto resolved = co_await resolver.resolve(std::move(host), port);
    if (!resolved) co_return base::err(std::move(resolved).error());
    std::vector<browser::IpAddress> addresses;
    addresses.reserve(resolved->size());
    for (const proxy::SocketAddress& address : *resolved) addresses.push_back(address.ip);
    co_return addresses;
  };
  co_return co_await browser::validate_destination(guard, url, lookup);
}

// Reads what the decision needs from the pause. A "Document" resource type always counts as
// navigation; otherwise a boolean isNavigationRequest decides, and its absence means false. A
// missing or unparsable URL gives a Refusal that fails the request as BlockedByClient. The Refusal
// still carries the frame and navigation flag, so the error is tied to the right navigation.
std::variant<PausedRequest::Check, PausedRequest::Refusal> PausedRequest::prepare_request(
    const base::Url& credential_url) const {
  const json::Value& p = *params;
  std::optional<std::string> frame_id;
  bool navigation = false;
  if (p.as_object()) {
    if (const auto* frame = p["frameId"].as_string()) frame_id = *frame;
    const auto* type = p["resourceType"].as_string();
    if (type && *type == "Document")
      navigation = true;
    else if (std::optional<bool> flag = p["isNavigationRequest"].as_bool())
      navigation = *flag;
  }
  const json::Value* url_value = p.pointer("/request/url");
  if (!url_value || !url_value->as_string())
    return Refusal{KestraneError("kestrane.browser.cdp_shape", "Fetch.requestPaused omitted the request URL"), frame_id,
                   navigation, Fail{"BlockedByClient"}};
  auto parsed = base::Url::parse(*url_value->as_string());
  if (!parsed)
    return Refusal{KestraneError("kestrane.navigation.url",
                                 "Chromium requested an invalid URL: " + base::url_error_message(parsed.error())),
                   frame_id, navigation, Fail{"BlockedByClient"}};
  bool same = same_origin(parsed.value(), credential_url);
  return Check{std::move(parsed).value(), std::move(frame_id), navigation, same};
}

// Consumes the pause, since request_id is moved out, and maps the resolution to exactly one Fetch
// command. Headers are sent only when a ContinueRequest carries replacements. A fulfil sends the
// status, the headers and the base64 body; a Fail sends its reason.
std::pair<std::string, json::Value> PausedRequest::terminal_command(const TerminalResolution& resolution) && {
  json::Object p{{"requestId", std::move(request_id)}};
  std::string method;
  if (const auto* next = std::get_if<ContinueRequest>(&resolution)) {
    method = "Fetch.continueRequest";
    if (next->headers) p.push_back("headers", json::Array(next->headers->begin(), next->headers->end()));
  } else if (std::holds_alternative<ContinueResponse>(resolution)) {
    method = "Fetch.continueResponse";
  } else if (const auto* fulfil = std::get_if<Fulfill>(&resolution)) {
    method = "Fetch.fulfillRequest";
    p.push_back("responseCode", static_cast<std::uint64_t>(fulfil->response_code));
    p.push_back("responseHeaders", json::Array(fulfil->response_headers.begin(), fulfil->response_headers.end()));
    p.push_back("body", fulfil->body);
  } else {
    method = "Fetch.failRequest";
    p.push_back("errorReason", std::get<Fail>(resolution).error_reason);
  }
  return {std::move(method), json::Value(std::move(p))};
}

// ---- the interception ------------------------------------------------------------------------------

struct InterceptionEntry {
  // nullopt means the error belongs to no frame, and error() then reports it for any frame's
  // navigation.
  std::optional<std::string> frame_id;
  bool blocks_navigation = false;
  KestraneError error;
};

struct NetworkInterception::State {
  async::Mutex mutex;
  std::vector<InterceptionEntry> errors;  // guarded by `mutex`
};

namespace {

using SharedState = std::shared_ptr<NetworkInterception::State>;

// Keeps only the first error for each (frame, blocks_navigation) pair and drops later ones, so
// error() reports the earliest cause.
asio::awaitable<void> record_interception_error(const SharedState& state, std::optional<std::string> frame_id,
                                                bool blocks_navigation, KestraneError error) {
  auto guard = co_await state->mutex.lock();
  for (const InterceptionEntry& entry : state->errors)
    if (entry.blocks_navigation == blocks_navigation && entry.frame_id == frame_id) co_return;
  state->errors.push_back({std::move(frame_id), blocks_navigation, std::move(error)});
}

struct Context {
  // credential_origin is computed from credential_url in this initialiser list. It depends on
  // credential_url being declared, and so initialised, before it. Without a resolver in the setup,
  // the system resolver is used.
  Context(InterceptionSetup setup, async::CancellationToken token, SharedState shared)
      : client(std::move(setup.client)),
        page_session_id(std::move(setup.page_session_id)),
        resources(std::move(setup.resources)),
        resources_changed(std::move(setup.resources_changed)),
        guard(std::move(setup.guard)),
        credential_headers(std::move(setup.credential_headers)),
        credential_url(std::move(setup.credential_url)),
        credential_origin(credential_url.origin()),
        resolver(setup.resolver ? std::move(setup.resolver) : std::make_shared<proxy::SystemResolver>()),
        cancellation(std::move(token)),
        state(std::move(shared)) {}

  CdpClient client;
  std::string page_session_id;
  resources::SharedResourceState resources;
  resources::SharedNotify resources_changed;
  browser::NetworkGuard guard;
  std::vector<CredentialHeader> credential_headers;
  base::Url credential_url;
  std::string credential_origin;
  std::shared_ptr<proxy::Resolver> resolver;
  async::CancellationToken cancellation;
  // Three separate permit pools, for guard decisions, streamed captures and whole-body captures,
  // so small bodies never queue behind streams.
  async::Semaphore decision_permits{kDecisionPermits};
  async::Semaphore capture_permits{kCapturePermits};
  async::Semaphore whole_body_permits{kWholeBodyPermits};
  SharedState state;
  // Network ids of requests whose redirect chain has left the credential origin, and the origin of
  // each frame's current document as the page's frame events tell it.
  std::mutex chains_mutex;
  std::set<std::string> off_origin_chains;           // guarded by `chains_mutex`
  std::map<std::string, std::string> frame_origins;  // guarded by `chains_mutex`

  resources::ObservedResourceRecorder recorder() const {
    return resources::ObservedResourceRecorder(resources, resources_changed);
  }
};
using SharedContext = std::shared_ptr<Context>;

// Whether the credential headers may ride on this request: what the pause and the frame events tell,
// judged by credentials_in_scope.
bool credentials_allowed(Context& context, const PausedRequest& paused, const PausedRequest::Check& check) {
  const json::Value& p = *paused.params;
  CredentialRequest request;
  request.same_origin = check.same_origin;
  // Every header named "Origin" in any case is collected. A non-text value becomes nullopt, which
  // credentials_in_scope refuses.
  if (const json::Value* headers = p.pointer("/request/headers"); headers && headers->as_object()) {
    for (const auto& [name, value] : *headers->as_object()) {
      if (!base::ascii_iequals(name, "origin")) continue;
      const auto* origin = value.as_string();
      request.origin_headers.push_back(origin ? std::optional<std::string_view>(origin->view()) : std::nullopt);
    }
  }
  request.has_frame = check.frame_id.has_value();
  request.navigation = check.navigation;
  // Only a pause from the page's own session can take the first-navigation path.
  request.page_session = paused.session_id == context.page_session_id;
  // One lock covers both lookups, because decide_request and note_frame_event change these
  // containers from other tasks.
  std::lock_guard lock(context.chains_mutex);
  // A pause without a networkId counts as a chain that never left the origin.
  if (const auto* network_id = text_at(p, "networkId"))
    request.redirect_chain_left_origin = context.off_origin_chains.contains(*network_id);
  if (check.frame_id) {
    // A frame that no event has named leaves frame_origin unset. That unset origin is the only
    // case in which the main frame's first navigation can qualify.
    if (auto known = context.frame_origins.find(*check.frame_id); known != context.frame_origins.end())
      request.frame_origin = known->second;
  }
  return credentials_in_scope(context.credential_origin, request);
}

// Keeps the origin of each frame's current document; a new frame starts with its parent's.
void note_frame_event(Context& context, const CdpEvent& event) {
  const json::Value& p = *event.params;
  std::lock_guard lock(context.chains_mutex);
  // frameNavigated replaces the frame's origin with its new document's securityOrigin. A missing
  // origin is stored as an empty string rather than left unknown, so the frame no longer counts as
  // unnamed.
  if (event.method_name() == "Page.frameNavigated") {
    const auto* id = p.pointer("/frame/id") ? p.pointer("/frame/id")->as_string() : nullptr;
    const auto* origin = p.pointer("/frame/securityOrigin") ? p.pointer("/frame/securityOrigin")->as_string() : nullptr;
    if (id) context.frame_origins[*id] = origin ? origin->str() : std::string();
    return;
  }
  // Any other event reaching here is frameAttached. The child takes its parent's recorded origin,
  // or an empty one when the parent is unknown, and overwrites any earlier entry.
  const auto* id = p["frameId"].as_string();
  const auto* parent = p["parentFrameId"].as_string();
  if (!id) return;
  auto known = parent ? context.frame_origins.find(*parent) : context.frame_origins.end();
  context.frame_origins[*id] = known != context.frame_origins.end() ? known->second : std::string();
}

// The resolution is what the browser is told. The failure, when set, is recorded before that
// answer is sent.
struct Decision {
  TerminalResolution resolution;
  std::optional<InterceptionFailure> failure;
};

// Checks run in order: parse the URL, ask the guard, then judge the credentials. A bad URL, a
// refusal or a timeout fails the request as BlockedByClient and records why. Cancellation fails it
// as "Failed" with nothing recorded.
asio::awaitable<Decision> decide_request(const Context& context, const PausedRequest& paused) {
  auto prepared = paused.prepare_request(context.credential_url);
  if (auto* refusal = std::get_if<PausedRequest::Refusal>(&prepared))
    co_return Decision{refusal->resolution,
                       InterceptionFailure{std::move(refusal->error), refusal->frame_id, refusal->navigation}};
  auto& check = std::get<PausedRequest::Check>(prepared);

  // timed wraps bounded, so the 5-second deadline runs from before the permit is acquired.
  auto bounded = [&context, &check]() -> asio::awaitable<Result<void>> {
    auto permit = co_await context.decision_permits.acquire();
    if (!permit) co_return base::err(KestraneError("kestrane.browser.interception_task", "decision permits closed"));
    co_return co_await validate_guard_destination(context.guard, check.url, *context.resolver);
  };
  auto timed = [&bounded]() -> asio::awaitable<std::optional<Result<void>>> {
    co_return co_await async::with_timeout(kDecisionDeadline, bounded());
  };
  // An empty outer optional means cancelled; an empty inner optional means the deadline passed.
  std::optional<std::optional<Result<void>>> decided = co_await async::race_cancel(context.cancellation, timed());
  if (!decided) co_return Decision{Fail{"Failed"}, std::nullopt};
  if (!*decided)
    co_return Decision{Fail{"BlockedByClient"},
                       InterceptionFailure{KestraneError("kestrane.navigation.dns_timeout",
                                                         "network policy DNS decision exceeded its deadline"),
                                           check.frame_id, check.navigation}};
  Result<void>& allowed = **decided;
  if (!allowed)
    co_return Decision{Fail{"BlockedByClient"},
                       InterceptionFailure{std::move(allowed).error(), check.frame_id, check.navigation}};

  const auto* network_id = text_at(*paused.params, "networkId");
  // Off-origin requests never get credentials. Their network id is remembered before they
  // continue, so a later hop of the same chain cannot carry the headers.
  if (!check.same_origin) {
    // A later hop of this chain back to the credential origin was not asked for by that origin.
    if (network_id) {
      std::lock_guard lock(const_cast<Context&>(context).chains_mutex);
      const_cast<Context&>(context).off_origin_chains.insert(*network_id);
    }
    co_return Decision{ContinueRequest{}, std::nullopt};
  }
  // With no credential headers configured, the request continues unchanged and its scope is not
  // judged.
  if (context.credential_headers.empty()) co_return Decision{ContinueRequest{}, std::nullopt};
  const bool allowed_here = credentials_allowed(const_cast<Context&>(context), paused, check);
  if (!allowed_here) co_return Decision{ContinueRequest{}, std::nullopt};
  // This is the only path that rewrites headers; every other path continues with the browser's
  // own.
  co_return Decision{ContinueRequest{continued_headers(*paused.params, context.credential_headers)}, std::nullopt};
}

// The paused response's whole body ("Fetch.getResponseBody"), decoded when the browser sent base64.
asio::awaitable<Result<browser::ByteChunk>> whole_response_body(const CdpClient& client, const PausedRequest& paused) {
  json::Value params = json::Object{{"requestId", paused.request_id}};
  auto got = co_await client.command("Fetch.getResponseBody", std::move(params), paused.session_id);
  if (!got) co_return base::err(std::move(got).error());
  const auto* text = text_at(got.value(), "body");
  if (!text)
    co_return base::err(KestraneError("kestrane.resource.protocol_shape", "intercepted response body is missing"));
  // Only an explicit true decodes the body. A missing or false flag takes the body text's bytes as
  // they are.
  if (got.value()["base64Encoded"].as_bool() == std::optional<bool>(true)) {
    auto decoded = base::base64_decode(*text);
    if (!decoded)
      co_return base::err(
          KestraneError("kestrane.resource.decode",
                        "intercepted response body contains invalid base64: " + decoded.error().message()));
    co_return std::move(decoded).value();
  }
  co_return browser::ByteChunk(text->view().begin(), text->view().end());
}

// Falls back to 200 when the status is missing, is not a u64, or exceeds 65535, which would not
// fit in uint16_t.
std::uint16_t paused_status(const json::Value& params) {
  std::optional<std::uint64_t> status = params["responseStatusCode"].as_u64();
  return status && *status < 65536 ? static_cast<std::uint16_t>(*status) : 200;
}

asio::awaitable<Decision> decide_response(const Context& context, const PausedRequest& paused) {
  const json::Value& p = *paused.params;
  const std::uint16_t status = paused_status(p);
  const auto* type = p["resourceType"].as_string();
  std::optional<std::string_view> resource_type;
  if (type) resource_type = *type;
  const auto* network_id = p["networkId"].as_string();
  // These pass through uncaptured: resource types the capture does not render, long-lived
  // responses, bodyless 204 and 205, every 3xx, and pauses without a networkId, which leave no key
  // to store under.
  if (!resources::captures_rendered_response(resource_type) || is_long_lived_response(p) || status == 204 ||
      status == 205 || (status >= 300 && status <= 399) || !network_id)
    co_return Decision{ContinueResponse{}, std::nullopt};
  const resources::ObservedResourceRecorder recorder = context.recorder();
  const resources::RequestKey key = resources::request_key(paused.session_id, *network_id);
  // When the recorder declines to begin a stream for this response, it passes through untouched.
  const bool capturing = co_await recorder.begin_stream(paused.session_id, *network_id, p);
  if (!capturing) co_return Decision{ContinueResponse{}, std::nullopt};
  std::optional<std::string> frame_id;
  if (const auto* frame = p["frameId"].as_string()) frame_id = *frame;

  // The capture's own failures carry the resource URL (all but the missing stream handle).
  auto capture = [&context, &paused, &recorder, &key, &p,
                  status]() -> asio::awaitable<Result<std::unique_ptr<Fulfill>>> {
    // The limit is read once under the resource mutex, so later changes do not affect this
    // capture.
    std::uint64_t limit = 0;
    {
      auto guard = co_await context.resources->mutex.lock();
      limit = context.resources->state.limits.maximum_resource_bytes;
    }
    const std::optional<std::uint64_t> declared = resources::declared_identity_length(p);
    // A body is fetched whole only when its declared length fits both 64 KiB and the per-resource
    // limit. With a 10 000-byte limit, a declared 20 000-byte body is streamed instead, and the
    // stream enforces that limit.
    const bool whole_body = declared && *declared <= std::min(kWholeBodyBytes, limit);
    const async::Semaphore& permits = whole_body ? context.whole_body_permits : context.capture_permits;
    auto permit = co_await permits.acquire();
    if (!permit) co_return base::err(KestraneError("kestrane.browser.interception_task", "capture permits closed"));
    std::unique_ptr<browser::BodyStream> body;
    if (whole_body) {
      // A small body of known length comes whole in one command (a stream costs three round trips:
      // take, read, close); storage and the length check below treat it exactly like a streamed one.
      auto whole = co_await whole_response_body(context.client, paused);
      if (!whole) co_return base::err(resources::with_intercepted_resource_url(std::move(whole).error(), p));
      auto buffered = std::make_unique<browser::BufferedBodyStream>();
      // An empty body pushes no chunk, which leaves the buffered stream empty.
      if (!whole->empty()) buffered->push(std::move(whole).value());
      body = std::move(buffered);
    } else {
      json::Value take = json::Object{{"requestId", paused.request_id}};
      auto taken =
          co_await context.client.command("Fetch.takeResponseBodyAsStream", std::move(take), paused.session_id);
      if (!taken) co_return base::err(resources::with_intercepted_resource_url(std::move(taken).error(), p));
      const auto* handle = text_at(taken.value(), "stream");
      if (!handle)
        co_return base::err(KestraneError("kestrane.resource.stream", "intercepted response returned no body stream"));
      // The stream reads on this coroutine's executor and stops with the interception's
      // cancellation.
      auto executor = co_await asio::this_coro::executor;
      body = resources::resource_body_stream(executor, context.client, paused.session_id, *handle, limit,
                                             context.cancellation);
    }
    auto stored = co_await recorder.capture_intercepted_response(key, *body);
    if (!stored) co_return base::err(resources::with_intercepted_resource_url(std::move(stored).error(), p));
    const resources::Bytes& bytes = *stored.value();
    // The stored size is checked against what the response declared before the page receives any
    // byte.
    if (auto checked = resources::validate_intercepted_body(p, bytes.size()); !checked)
      co_return base::err(resources::with_intercepted_resource_url(std::move(checked).error(), p));
    auto fulfil = std::make_unique<Fulfill>();
    fulfil->response_code = status;
    fulfil->response_headers = resources::fulfilled_response_headers(p);
    // The page receives the stored bytes re-encoded as base64, with the status taken from the
    // pause.
    fulfil->body = base::base64_encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    co_return fulfil;
  };
  std::optional<Result<std::unique_ptr<Fulfill>>> captured =
      co_await async::race_cancel(context.cancellation, capture());
  if (captured && *captured) co_return Decision{std::move(*captured->value()), std::nullopt};
  // Failed or cancelled: the body will never come, and whoever waits for it must hear so.
  co_await recorder.reject_stream(key);
  // Cancellation fails the request with nothing recorded. A capture error is recorded but does not
  // block navigation, because of the false argument.
  if (!captured) co_return Decision{Fail{"Failed"}, std::nullopt};
  co_return Decision{Fail{"Failed"}, InterceptionFailure{std::move(*captured).error(), frame_id, false}};
}

// One paused request, answered exactly once. Failures are recorded before the answer goes out, so a
// navigation that sees its request fail finds the reason already recorded.
asio::awaitable<void> run_paused(SharedContext context, PausedRequest paused) {
  // A pause with responseStatusCode is at the response stage; any other pause is at the request
  // stage.
  const bool response = paused.params->as_object() && paused.params->get("responseStatusCode");
  // Named statements: GCC 12 destroys the result of a co_await inside a conditional expression twice.
  Decision decision{ContinueResponse{}, std::nullopt};
  if (response) {
    Decision decided = co_await decide_response(*context, paused);
    decision = std::move(decided);
  } else {
    Decision decided = co_await decide_request(*context, paused);
    decision = std::move(decided);
  }
  if (decision.failure) {
    InterceptionFailure& failure = *decision.failure;
    co_await record_interception_error(context->state, std::move(failure.frame_id), failure.blocks_navigation,
                                       std::move(failure.error));
  }
  // The session is copied first because terminal_command consumes the pause.
  std::string session = paused.session_id;
  const bool failing = std::holds_alternative<Fail>(decision.resolution);
  auto [method, params] = std::move(paused).terminal_command(decision.resolution);
  auto sent = co_await context->client.command(std::move(method), std::move(params), std::move(session));
  if (!sent) {
    // A request the browser refuses to fail is one it dropped meanwhile (its document was replaced): it
    // ends unanswered either way, which is what failing it asked for.
    if (failing && sent.error().code == "kestrane.browser.cdp_command") co_return;
    // Any other failure to answer is recorded with no frame, so it blocks every frame's
    // navigation.
    co_await record_interception_error(context->state, std::nullopt, true, std::move(sent).error());
  }
}

// A task that failed to complete becomes a navigation-blocking error for all frames.
asio::awaitable<void> record_completion(const SharedState& state, const async::JoinResult<void>& completion) {
  if (completion) co_return;
  co_await record_interception_error(state, std::nullopt, true,
                                     KestraneError("kestrane.browser.interception_task",
                                                   "network interception task failed: " + completion.error().message));
}

// Joins every remaining task and records its failures until the set is empty.
asio::awaitable<void> drain(const SharedState& state, async::TaskSet<void>& tasks) {
  for (;;) {
    std::optional<async::JoinResult<void>> next = co_await tasks.join_next();
    if (!next) break;
    co_await record_completion(state, *next);
  }
}

asio::awaitable<void> interception_task(SharedContext context, CdpEventReceiver inbox) {
  auto executor = co_await asio::this_coro::executor;
  const SharedState& state = context->state;
  async::TaskSet<void> tasks;
  for (;;) {
    std::optional<base::Result<CdpEvent, EventRecvError>> received =
        co_await async::race_cancel(context->cancellation, inbox.recv());
    // The loop stops reading once cancelled.
    if (!received) break;
    // A receive failure on the event stream is recorded for every frame's navigation, and the loop
    // ends.
    if (!*received) {
      co_await record_interception_error(
          state, std::nullopt, true,
          KestraneError("kestrane.browser.cdp_event_lag",
                        "network policy event stream failed: " + received->error().text()));
      break;
    }
    CdpEvent event = std::move(*received).value();
    // Frame events arrive on the same channel as pauses and only update origins. They are handled
    // in arrival order, before any later pause on the channel.
    if (event.method_name() == "Page.frameNavigated" || event.method_name() == "Page.frameAttached") {
      note_frame_event(*context, event);
      continue;
    }
    // A pause without a session is skipped, because no command can address it.
    if (!event.session_id) continue;
    const auto* request_id = text_at(*event.params, "requestId");
    // A pause without requestId cannot be answered at all, so it is recorded and the loop stops.
    if (!request_id) {
      co_await record_interception_error(
          state, std::nullopt, true,
          KestraneError("kestrane.browser.cdp_shape", "Fetch.requestPaused omitted requestId"));
      break;
    }
    // Reaps finished tasks without waiting, so their failures are recorded promptly and size()
    // counts only live tasks.
    while (std::optional<async::JoinResult<void>> done = tasks.try_join_next())
      co_await record_completion(state, *done);
    // A full set holds the next pause back (it waits in the browser, its event in the inbox) until a
    // task finishes: refusing it would break an image the page shows.
    bool cancelled = false;
    // Each finished task frees a slot. A cancellation during this wait ends the loop.
    while (tasks.size() >= kMaximumPausedTasks) {
      std::optional<std::optional<async::JoinResult<void>>> done =
          co_await async::race_cancel(context->cancellation, tasks.join_next());
      if (!done) {
        cancelled = true;
        break;
      }
      if (*done) co_await record_completion(state, **done);
    }
    if (cancelled) break;
    PausedRequest paused{*event.session_id, *request_id, event.params};
    tasks.spawn(executor, run_paused(context, std::move(paused)));
  }
  // Cancelling on every exit path stops the remaining tasks' waits, so drain can finish.
  context->cancellation.cancel();
  co_await drain(state, tasks);
}

}  // namespace

// The returned handle shares cancellation_ and state_ with the loop. close cancels and joins it,
// and error() reads the recorded failures.
NetworkInterception NetworkInterception::start(const asio::any_io_executor& executor, InterceptionSetup setup) {
  NetworkInterception interception;
  interception.state_ = std::make_shared<State>();
  CdpEventReceiver inbox = setup.channels->interception.subscribe();
  auto context = std::make_shared<Context>(std::move(setup), interception.cancellation_, interception.state_);
  interception.task_.emplace(async::spawn(executor, interception_task(std::move(context), std::move(inbox))));
  return interception;
}

// The destructor only cancels and does not join, so the loop winds down on its own.
NetworkInterception::~NetworkInterception() {
  if (state_) cancellation_.cancel();
}

// A later call finds task_ empty and returns after cancelling again.
asio::awaitable<void> NetworkInterception::close() {
  cancellation_.cancel();
  if (!task_) co_return;
  async::JoinHandle<void> task = std::move(*task_);
  task_.reset();
  (void)co_await task.join();
}

// Returns the earliest navigation-blocking error recorded for this frame or for no frame. With
// fallback, and when nothing matched, it returns the latest recorded error of any kind.
asio::awaitable<std::optional<KestraneError>> NetworkInterception::error(const std::string& frame_id,
                                                                         bool fallback) const {
  auto guard = co_await state_->mutex.lock();
  for (const InterceptionEntry& entry : state_->errors)
    if (entry.blocks_navigation && (!entry.frame_id || *entry.frame_id == frame_id)) co_return entry.error;
  if (fallback && !state_->errors.empty()) co_return state_->errors.back().error;
  co_return std::nullopt;
}

std::string NetworkInterception::debug_string() const {
  std::string errors = "<locked>";
  // try_lock keeps this call from waiting; when the mutex is held, the text reads "<locked>".
  if (auto guard = state_->mutex.try_lock()) errors = std::to_string(state_->errors.size()) + " errors";
  return "NetworkInterception { state: InterceptionState { errors: " + errors +
         " }, cancellation: " + (cancellation_.is_cancelled() ? "cancelled" : "active") +
         ", task: " + (task_ ? "Some" : "None") + " }";
}

}  // namespace kestrane::chromium::page
