// The artifact manifest: the machine-readable description embedded in every artifact.
//
//   std::string compact = write_artifact_manifest(manifest);        // embedded in the HTML artifact
//   base::BufferSink readable;
//   write_artifact_manifest_readable(manifest, readable);           // stored beside it by ZIP and MHTML
//   auto back = read_artifact_manifest(readable.str());             // json::Read<ArtifactManifest>
//   if (back && manifests_equal(*back, manifest)) ...
//
// The manifest and its generator, source, view state and structural-repair objects refuse keys they do not
// list; the browser record, resource records and summary skip them; the environment refuses them.
// "capturedAt" is RFC 3339 in UTC; an instant outside years 0 to 9999 is written in the expanded form
// ("+10000-01-01T00:30:00Z"), which the reader accepts too, so every written manifest reads back equal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/sink.hpp"
#include "base/json/reader.hpp"
#include "base/time.hpp"
#include "model/browser/browser_info.hpp"
#include "model/id/content_digest.hpp"
#include "model/policy/content.hpp"
#include "model/policy/environment.hpp"
#include "model/resource/resource_record.hpp"
#include "model/url_value/redaction.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model {

struct ManifestGenerator {
  std::string name;
  std::string version;
  friend bool operator==(const ManifestGenerator&, const ManifestGenerator&) = default;
};

// Scroll offsets exactly as the document recorded them.
struct ViewState {
  std::string scroll_x;
  std::string scroll_y;
  friend bool operator==(const ViewState&, const ViewState&) = default;
};

struct StructuralRepair {
  bool applied = false;
  std::optional<ContentDigest> script_sha256;
  friend bool operator==(const StructuralRepair&, const StructuralRepair&) = default;
};

struct ArtifactManifest {
  static constexpr std::uint32_t kSchemaVersion = 2;
  static constexpr std::uint32_t kFormatVersion = 2;

  std::uint32_t schema_version = kSchemaVersion;
  std::uint32_t format_version = kFormatVersion;
  ManifestGenerator generator;
  ManifestSource source;
  base::UtcTime captured_at;
  BrowserInfo browser;
  policy::BrowserEnvironment environment;
  ViewState view_state;
  ContentDigest capture_policy_sha256;
  std::uint32_t frames = 0;
  ResourceSummary resources;
  std::vector<ResourceRecord> resource_records;
  // One entry per warning, in the order raised.
  std::vector<std::string> warning_codes;
  StructuralRepair structural_repair;
  policy::VerificationMode verification_mode = policy::VerificationMode::Static;

  friend bool operator==(const ArtifactManifest&, const ArtifactManifest&) = default;
};

bool view_states_equal(const ViewState& a, const ViewState& b);
// Field by field; list order matters.
bool manifests_equal(const ArtifactManifest& a, const ArtifactManifest& b);

void write_json(base::json::Writer& out, const ManifestGenerator& generator);
void write_json(base::json::Writer& out, const ViewState& view_state);
void write_json(base::json::Writer& out, const StructuralRepair& repair);
void write_json(base::json::Writer& out, const ArtifactManifest& manifest);

// The compact form (no whitespace).
std::string write_artifact_manifest(const ArtifactManifest& manifest);
// Appends the readable form (two-space indentation, no final line feed); false only when the sink failed.
bool write_artifact_manifest_readable(const ArtifactManifest& manifest, base::ByteSink& sink);

base::json::Read<ManifestGenerator> read_manifest_generator(base::json::Source& in);
base::json::Read<ViewState> read_view_state(base::json::Source& in);
base::json::Read<StructuralRepair> read_structural_repair(base::json::Source& in);
base::json::Read<ArtifactManifest> read_artifact_manifest(base::json::Source& in);
// A whole text: only whitespace may follow the manifest. Faults end with " at line L column C".
base::json::Read<ArtifactManifest> read_artifact_manifest(std::string_view text);
base::json::Read<ArtifactManifest> read_artifact_manifest(std::span<const std::uint8_t> bytes);

}  // namespace kestrane::model
