/*
 * Defines how a CaptureRequest is written, read, hashed, built and validated. A single field
 * table, kRequest, drives both directions: write_record walks it in order to produce the JSON, and
 * read_record uses it to read objects, refusing unknown keys. to_json and canonical_sha256 both go
 * through write_canonical, so the text and the digest come from the same byte stream. builder()
 * parses the URL up front, and the builder's build() runs validate(), which checks its rules one
 * after another and returns only the first failure.
 */
#include "model/request/request.hpp"

#include "base/bytes/sha256.hpp"
#include "base/intl_names.hpp"
#include "model/record_fields.hpp"

namespace kestrane::model::request {

namespace json = base::json;

namespace {

// A parse failure becomes a JSON custom error carrying the URL parser's message.
json::Read<base::Url> read_url(json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::string text, json::read_string(in));
  auto url = base::Url::parse(text);
  if (!url) return base::err(json::custom(base::url_error_message(url.error())));
  return std::move(url).value();
}

using R = CaptureRequest;
// Field order here is both the written key order and the element order of the array form, so
// reordering changes the canonical bytes and the digest.
constexpr model::RecordFields kRequest{
    "struct CaptureRequest",
    json::UnknownFields::refuse,
    {model::member<&R::schema_version, json::read_u32>("schemaVersion"),
     model::member<&R::url, read_url, model::write_href>("url"),
     model::member<&R::output, read_capture_output>("output"), model::member<&R::browser, read_browser_spec>("browser"),
     model::optional_member<&R::headed, json::read_bool>("headed"),
     model::member<&R::environment, policy::read_browser_environment>("environment"),
     model::member<&R::readiness, policy::read_readiness_policy>("readiness"),
     model::member<&R::content, policy::read_content_policy>("content"),
     // Empty credentials are not written; null reads as none.
     model::RecordField<R>{"credentials", json::Presence::optional,
                           [](json::Source& in, R& r) -> json::Read<void> {
                             // read_optional turns null into none, in which case the credentials
                             // keep their default instead of being assigned.
                             KESTRANE_TRY_ASSIGN(auto creds,
                                                 json::read_optional(in, credentials::read_capture_credentials));
                             if (creds) r.credentials = std::move(*creds);
                             return {};
                           },
                           [](json::Writer& out, std::string_view key, const R& r) {
                             // Leaving out the key for empty credentials keeps a request without
                             // them byte-identical to the default form.
                             if (r.credentials.empty()) return;
                             out.key(key);
                             credentials::write_json(out, r.credentials);
                           }},
     model::member<&R::network, policy::read_network_policy>("network"),
     model::member<&R::limits, policy::read_capture_limits>("limits"),
     model::member<&R::verification, policy::read_verification_mode>("verification"),
     model::member<&R::diagnostics, policy::read_diagnostics_policy>("diagnostics")}};

// Redirects are not in this list, so zero redirects are allowed, while every count listed here
// must be at least one.
bool any_zero_limit(const policy::CaptureLimits& l) {
  return l.duration == 0 || l.frames == 0 || l.nodes == 0 || l.resources == 0 || l.resource_bytes == 0 ||
         l.total_resource_bytes == 0 || l.collector_chunk_bytes == 0 || l.concurrent_resources == 0 ||
         l.artifact_bytes == 0 || l.resource_recursion_depth == 0 || l.frame_depth == 0;
}

}  // namespace

void write_json(json::Writer& out, const CaptureRequest& r) { model::write_record(out, kRequest, r); }

std::string CaptureRequest::to_json() const {
  base::BufferSink sink;
  write_canonical(sink);
  return std::move(sink).take();
}

bool CaptureRequest::write_canonical(base::ByteSink& sink) const {
  json::Writer out(sink);
  write_json(out, *this);
  return out.ok();
}

ContentDigest CaptureRequest::canonical_sha256() const {
  base::Sha256Sink digest;
  // The buffering layer sits between the writer and the hash; flush comes before finish so that
  // bytes still held in it reach the digest.
  base::BufferedSink buffered(digest);
  write_canonical(buffered);
  buffered.flush();
  return ContentDigest(digest.finish());
}

json::Read<CaptureRequest> read_capture_request(json::Source& in) { return model::read_record(in, kRequest); }

json::Read<CaptureRequest> capture_request_from_json(std::string_view text) {
  return json::read_text(text, read_capture_request);
}

Result<CaptureRequestBuilder> CaptureRequest::builder(std::string_view url) {
  auto parsed = base::Url::parse(url);
  if (!parsed) {
    return base::err(
        KestraneError("kestrane.input.url", "invalid capture URL: " + base::url_error_message(parsed.error())));
  }
  CaptureRequest request;
  request.url = std::move(parsed).value();
  return CaptureRequestBuilder(std::move(request));
}

Result<void> CaptureRequest::validate() const {
  // This rule comes first, so a request with a wrong version is reported as such even when other
  // fields would also fail.
  if (schema_version != kRequestSchemaVersion) {
    return base::err(KestraneError("kestrane.input.schema_version", "capture request schema version is incompatible")
                         .with_detail("expected", kRequestSchemaVersion)
                         .with_detail("actual", schema_version));
  }
  const std::string_view scheme = url.scheme();
  if (scheme != "http" && scheme != "https" && scheme != "file") {
    return base::err(
        KestraneError("kestrane.input.url_scheme", "URL scheme `" + std::string(scheme) + "` cannot be captured"));
  }
  // A file URL needs at least one allowed root; the roots themselves are not checked here.
  if (scheme == "file" && content.allowed_file_roots.empty()) {
    return base::err(KestraneError("kestrane.input.file_root", "file capture requires at least one allowed root"));
  }
  // The rule only tests whether a selector is set, so even empty selector text conflicts with
  // Selection scope.
  if (content.selector && content.scope == policy::CaptureScope::Selection) {
    return base::err(KestraneError("kestrane.input.selector_scope",
                                   "choose either a DOM selector or the active selection capture scope"));
  }
  // The remote-only rules run only for a Remote browser, in this order: endpoint scheme, file URL,
  // network policy, verification mode.
  if (const base::Url* endpoint = browser.remote_endpoint()) {
    const std::string_view s = endpoint->scheme();
    if (s != "ws" && s != "wss" && s != "http" && s != "https") {
      return base::err(
          KestraneError("kestrane.input.cdp_url", "remote browser endpoint must use http, https, ws, or wss"));
    }
    if (scheme == "file") {
      return base::err(KestraneError("kestrane.input.remote_file",
                                     "remote browser capture cannot address the coordinator filesystem"));
    }
    if (network.kind() != policy::NetworkPolicy::Kind::Unrestricted) {
      return base::err(KestraneError("kestrane.input.remote_network_policy",
                                     "remote browser capture requires the unrestricted network policy"));
    }
    if (verification != policy::VerificationMode::Static) {
      return base::err(KestraneError("kestrane.input.remote_verification_policy",
                                     "remote browser capture requires static verification"));
    }
  }
  // Example: frame_depth = 0 fails here, while redirects = 0 passes because any_zero_limit does
  // not look at it.
  if (any_zero_limit(limits)) {
    return base::err(KestraneError("kestrane.input.limit", "capture limits must be greater than zero"));
  }
  // A value equal to kMaxNodeLimit is allowed; only a larger one fails, and both numbers are
  // attached as details.
  if (limits.nodes > policy::kMaxNodeLimit) {
    return base::err(KestraneError("kestrane.input.limit", "capture DOM node limit exceeds the supported maximum")
                         .with_detail("attempted", limits.nodes)
                         .with_detail("limit", policy::kMaxNodeLimit));
  }
  // Equality passes: the total may equal a single resource's limit.
  if (limits.total_resource_bytes < limits.resource_bytes) {
    return base::err(
        KestraneError("kestrane.input.limit", "total resource bytes must be at least the individual resource limit"));
  }
  // The output is checked against limits.artifact_bytes, which the zero-limit rule above has
  // already required to be non-zero.
  KESTRANE_TRY(validate_output(output, limits.artifact_bytes));
  KESTRANE_TRY(credentials::validate_credentials(credentials));
  const policy::Viewport& v = environment.viewport;
  // Runs after the output and credentials checks, so a zero-cap memory output is reported before a
  // zero viewport scale.
  if (v.width == 0 || v.height == 0 || v.scale == 0) {
    return base::err(
        KestraneError("kestrane.input.viewport", "viewport width, height, and scale must be greater than zero"));
  }
  // The browser refuses a time zone or locale it does not know only once a page is opened, as a failed
  // DevTools command: a typing error is reported here instead, whichever entry point made the request.
  if (!base::is_browser_time_zone(environment.timezone)) {
    return base::err(KestraneError("kestrane.config.value", "time zone `" + environment.timezone +
                                                                "` is invalid: expected an IANA identifier such as "
                                                                "Europe/Paris"));
  }
  if (!base::is_browser_locale(environment.locale)) {
    return base::err(KestraneError("kestrane.config.value", "locale `" + environment.locale +
                                                                "` is invalid: expected a language tag such as en-US"));
  }
  return {};
}

Result<CaptureRequest> CaptureRequestBuilder::build() && {
  // The builder gives up its request whether or not validation passes; on failure the error is
  // returned and the request is discarded.
  CaptureRequest request = std::move(request_);
  KESTRANE_TRY(request.validate());
  return request;
}

}  // namespace kestrane::model::request
