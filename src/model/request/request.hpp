// CaptureRequest: the versioned description of one capture job, with its builder and its validation.
//
//   KESTRANE_TRY_ASSIGN(auto builder, CaptureRequest::builder("https://example.com/"));
//   builder.set_verification(policy::VerificationMode::Static);
//   KESTRANE_TRY_ASSIGN(CaptureRequest request, std::move(builder).build());   // validated
//   std::string text = request.to_json();                                     // compact form
//   request.write_canonical(sink);                                            // the same bytes, streamed
//
// The compact text and the canonical bytes come from one routine, so they are identical by construction.
// Secret credential values are written as "[REDACTED]", so neither depends on secrets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/sink.hpp"
#include "base/json/reader.hpp"
#include "base/url/url.hpp"
#include "model/credentials/credentials.hpp"
#include "model/id/content_digest.hpp"
#include "model/policy/content.hpp"
#include "model/policy/environment.hpp"
#include "model/policy/limits.hpp"
#include "model/policy/network.hpp"
#include "model/policy/readiness.hpp"
#include "model/request/browser_spec.hpp"
#include "model/request/output.hpp"
#include "model/result.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model::request {

inline constexpr std::uint32_t kRequestSchemaVersion = 2;

class CaptureRequestBuilder;

struct CaptureRequest {
  std::uint32_t schema_version = kRequestSchemaVersion;
  base::Url url;
  CaptureOutput output = MemoryOutput{policy::kArtifactByteLimit};
  BrowserSpec browser;
  std::optional<bool> headed;
  policy::BrowserEnvironment environment;
  policy::ReadinessPolicy readiness = policy::ReadinessPolicy::standard();
  policy::ContentPolicy content;
  credentials::CaptureCredentials credentials;
  policy::NetworkPolicy network;
  policy::CaptureLimits limits;
  policy::VerificationMode verification = policy::VerificationMode::Offline;
  policy::DiagnosticsPolicy diagnostics;

  // A builder holding a request for `url` (an absolute URL) with the starting values, or
  // "kestrane.input.url".
  static Result<CaptureRequestBuilder> builder(std::string_view url);

  // The first failing rule, in the fixed order, as its "kestrane.input.*" error; last, a time zone or
  // locale the browser would refuse ("kestrane.config.value").
  Result<void> validate() const;

  // Compact JSON text (never fails).
  std::string to_json() const;
  // The same bytes fed to `sink` in order; false once the sink refused a write (nothing follows it).
  bool write_canonical(base::ByteSink& sink) const;
  // SHA-256 of the canonical bytes.
  ContentDigest canonical_sha256() const;

  friend bool operator==(const CaptureRequest&, const CaptureRequest&) = default;
};

void write_json(base::json::Writer& out, const CaptureRequest& request);
// Reads without validating. Faults carry the JSON reader's wording (and position, when read from text).
base::json::Read<CaptureRequest> read_capture_request(base::json::Source& in);
base::json::Read<CaptureRequest> capture_request_from_json(std::string_view text);

class CaptureRequestBuilder {
 public:
  explicit CaptureRequestBuilder(CaptureRequest request) : request_(std::move(request)) {}

  CaptureRequest& request() { return request_; }
  const CaptureRequest& request() const { return request_; }

  CaptureRequestBuilder& set_url(base::Url url) {
    request_.url = std::move(url);
    return *this;
  }
  CaptureRequestBuilder& set_output(CaptureOutput output) {
    request_.output = std::move(output);
    return *this;
  }
  CaptureRequestBuilder& set_browser(BrowserSpec browser) {
    request_.browser = std::move(browser);
    return *this;
  }
  CaptureRequestBuilder& set_headed(std::optional<bool> headed) {
    request_.headed = headed;
    return *this;
  }
  CaptureRequestBuilder& set_environment(policy::BrowserEnvironment e) {
    request_.environment = std::move(e);
    return *this;
  }
  CaptureRequestBuilder& set_readiness(policy::ReadinessPolicy r) {
    request_.readiness = std::move(r);
    return *this;
  }
  CaptureRequestBuilder& set_content(policy::ContentPolicy c) {
    request_.content = std::move(c);
    return *this;
  }
  CaptureRequestBuilder& set_credentials(credentials::CaptureCredentials c) {
    request_.credentials = std::move(c);
    return *this;
  }
  CaptureRequestBuilder& set_network(policy::NetworkPolicy n) {
    request_.network = std::move(n);
    return *this;
  }
  CaptureRequestBuilder& set_limits(policy::CaptureLimits l) {
    request_.limits = l;
    return *this;
  }
  CaptureRequestBuilder& set_verification(policy::VerificationMode v) {
    request_.verification = v;
    return *this;
  }
  CaptureRequestBuilder& set_diagnostics(policy::DiagnosticsPolicy d) {
    request_.diagnostics = std::move(d);
    return *this;
  }

  // Validates and hands out the request; on failure the request is dropped.
  Result<CaptureRequest> build() &&;

 private:
  CaptureRequest request_;
};

}  // namespace kestrane::model::request
