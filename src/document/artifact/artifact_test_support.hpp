// Shared by the artifact encoder and verifier tests and benchmarks: a plausible manifest and a
// one-call encoder from HTML text to artifact text.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes/sha256.hpp"
#include "document/artifact/encoder.hpp"
#include "model/manifest/manifest.hpp"

namespace kestrane::document::test {

inline model::ContentDigest digest_of(std::string_view bytes) { return model::ContentDigest(base::sha256(bytes)); }

inline model::ArtifactManifest sample_manifest() {
  model::ArtifactManifest m;
  m.generator = {"kestrane", "0.1.0"};
  m.source = model::ManifestSource{model::RedactedUrl("https://a.test/"), model::RedactedUrl("https://a.test/"),
                                   digest_of("https://a.test/"), digest_of("https://a.test/")};
  m.captured_at = *base::UtcTime::from_unix(1700000000, 0);
  m.browser = model::BrowserInfo{model::BrowserProduct::Chromium,
                                 "120.0",
                                 model::BrowserSource::System,
                                 model::PortablePath("/usr/bin/chromium"),
                                 std::nullopt,
                                 std::nullopt,
                                 "1.3"};
  m.view_state = {"0", "0"};
  m.capture_policy_sha256 = digest_of("policy");
  m.frames = 1;
  return m;
}

// An embedded record for bytes referenced as a data: URL of this media type.
inline model::ResourceRecord embedded_record(std::uint32_t id, std::uint64_t frame, std::string_view bytes,
                                             std::string media_type) {
  model::ResourceRecord r;
  r.id = model::ResourceId{id};
  r.frame_id = model::FrameId{frame};
  r.requested_url = model::RedactedUrl("https://a.test/r" + std::to_string(id));
  r.requested_url_sha256 = digest_of(r.requested_url.str());
  r.outcome = model::ResourceOutcome{model::EmbeddedOutcome{digest_of(bytes), std::move(media_type), bytes.size()}};
  r.provenance = model::ResourceProvenance{
      model::ResourceRetrievalSource::ObservedResponse, r.requested_url, r.requested_url_sha256, 200, {}, bytes.size()};
  return r;
}

// Adds an embedded record and counts it in the summary.
inline void add_embedded(model::ArtifactManifest& m, std::uint64_t frame, std::string_view bytes,
                         std::string media_type) {
  m.resource_records.push_back(
      embedded_record(static_cast<std::uint32_t>(m.resource_records.size()), frame, bytes, std::move(media_type)));
  ++m.resources.discovered;
  ++m.resources.embedded;
  bool seen = false;
  for (std::size_t i = 0; i + 1 < m.resource_records.size(); ++i) {
    const auto* e = std::get_if<model::EmbeddedOutcome>(&m.resource_records[i].outcome.value);
    seen = seen || (e != nullptr && e->digest == digest_of(bytes));
  }
  if (!seen) m.resources.embedded_bytes += bytes.size();
}

// Parses `html` and encodes it as an artifact; aborts the test binary on an encoder error.
inline std::string encode_html(std::string_view html, const model::ArtifactManifest& manifest,
                               bool structural_repair = false) {
  SafeStaticDocument doc{Document::parse(html), structural_repair};
  LimitedBufferSink sink(UINT64_MAX);
  auto encoded = encode_artifact_to(doc, manifest, sink);
  if (!encoded) throw std::runtime_error(encoded.error().to_string());
  return sink.str();
}

}  // namespace kestrane::document::test
