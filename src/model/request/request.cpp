#include "model/request/request.hpp"

#include "base/bytes/sha256.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace kestrane::model::request {

namespace json = base::json;

namespace {

constexpr json::Field kFields[] = {
    {"schemaVersion"}, {"url"},     {"output"},  {"browser"}, {"headed", json::Presence::optional},
    {"environment"},   {"readiness"}, {"content"}, {"credentials", json::Presence::optional},
    {"network"},       {"limits"},  {"verification"}, {"diagnostics"}};
constexpr json::RecordSpec kSpec{"struct CaptureRequest", kFields, json::UnknownFields::refuse};

json::Read<base::Url> read_url(json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::string text, json::read_string(in));
  auto url = base::Url::parse(text);
  if (!url) return base::err(json::custom(base::url_error_message(url.error())));
  return std::move(url).value();
}

bool any_zero_limit(const policy::CaptureLimits& l) {
  return l.duration == 0 || l.frames == 0 || l.nodes == 0 || l.resources == 0 || l.resource_bytes == 0 ||
         l.total_resource_bytes == 0 || l.collector_chunk_bytes == 0 || l.concurrent_resources == 0 ||
         l.artifact_bytes == 0 || l.resource_recursion_depth == 0 || l.frame_depth == 0;
}

}  // namespace

void write_json(json::Writer& out, const CaptureRequest& r) {
  out.begin_object();
  out.key("schemaVersion").uint_value(r.schema_version);
  out.key("url").string_value(r.url.href());
  out.key("output");
  write_json(out, r.output);
  out.key("browser");
  write_json(out, r.browser);
  if (r.headed) out.key("headed").bool_value(*r.headed);
  out.key("environment");
  policy::write_json(out, r.environment);
  out.key("readiness");
  policy::write_json(out, r.readiness);
  out.key("content");
  policy::write_json(out, r.content);
  if (!r.credentials.empty()) {
    out.key("credentials");
    credentials::write_json(out, r.credentials);
  }
  out.key("network");
  policy::write_json(out, r.network);
  out.key("limits");
  policy::write_json(out, r.limits);
  out.key("verification");
  policy::write_json(out, r.verification);
  out.key("diagnostics");
  policy::write_json(out, r.diagnostics);
  out.end_object();
}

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
  base::BufferedSink buffered(digest);
  write_canonical(buffered);
  buffered.flush();
  return ContentDigest(digest.finish());
}

json::Read<CaptureRequest> read_capture_request(json::Source& in) {
  CaptureRequest r;
  KESTRANE_TRY(json::read_record(in, kSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(r.schema_version, json::read_u32(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(r.url, read_url(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(r.output, read_capture_output(v)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(r.browser, read_browser_spec(v)); break; }
      case 4: { KESTRANE_TRY_ASSIGN(r.headed, json::read_optional(v, json::read_bool)); break; }
      case 5: { KESTRANE_TRY_ASSIGN(r.environment, policy::read_browser_environment(v)); break; }
      case 6: { KESTRANE_TRY_ASSIGN(r.readiness, policy::read_readiness_policy(v)); break; }
      case 7: { KESTRANE_TRY_ASSIGN(r.content, policy::read_content_policy(v)); break; }
      case 8: {
        KESTRANE_TRY_ASSIGN(auto creds, json::read_optional(v, credentials::read_capture_credentials));
        if (creds) r.credentials = std::move(*creds);
        break;
      }
      case 9: { KESTRANE_TRY_ASSIGN(r.network, policy::read_network_policy(v)); break; }
      case 10: { KESTRANE_TRY_ASSIGN(r.limits, policy::read_capture_limits(v)); break; }
      case 11: { KESTRANE_TRY_ASSIGN(r.verification, policy::read_verification_mode(v)); break; }
      default: { KESTRANE_TRY_ASSIGN(r.diagnostics, policy::read_diagnostics_policy(v)); break; }
    }
    return {};
  }));
  return r;
}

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
  if (scheme == "file" && content.allowed_file_roots.empty()) {
    return base::err(KestraneError("kestrane.input.file_root", "file capture requires at least one allowed root"));
  }
  if (content.selector && content.scope == policy::CaptureScope::Selection) {
    return base::err(KestraneError("kestrane.input.selector_scope",
                                   "choose either a DOM selector or the active selection capture scope"));
  }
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
  if (any_zero_limit(limits)) {
    return base::err(KestraneError("kestrane.input.limit", "capture limits must be greater than zero"));
  }
  if (limits.nodes > policy::kMaxNodeLimit) {
    return base::err(KestraneError("kestrane.input.limit", "capture DOM node limit exceeds the supported maximum")
                         .with_detail("attempted", limits.nodes)
                         .with_detail("limit", policy::kMaxNodeLimit));
  }
  if (limits.total_resource_bytes < limits.resource_bytes) {
    return base::err(
        KestraneError("kestrane.input.limit", "total resource bytes must be at least the individual resource limit"));
  }
  KESTRANE_TRY(validate_output(output, limits.artifact_bytes));
  KESTRANE_TRY(credentials::validate_credentials(credentials));
  const policy::Viewport& v = environment.viewport;
  if (v.width == 0 || v.height == 0 || v.scale == 0) {
    return base::err(
        KestraneError("kestrane.input.viewport", "viewport width, height, and scale must be greater than zero"));
  }
  return {};
}

Result<CaptureRequest> CaptureRequestBuilder::build() && {
  CaptureRequest request = std::move(request_);
  KESTRANE_TRY(request.validate());
  return request;
}

}  // namespace kestrane::model::request
