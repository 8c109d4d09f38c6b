// What every format encoder and verifier shares: the one verdict rule of a verifier, the mappings of
// lower-level failures to errors, and the check that stored manifest bytes are exactly this system's own
// encoding of a manifest.
//
//   KESTRANE_TRY_ASSIGN(auto check, ensure_verified(ArtifactFormat::Zip, structure_ok, content_ok));
//
// Thread safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "model/exports/export_format.hpp"
#include "model/manifest/manifest.hpp"
#include "model/policy/limits.hpp"
#include "model/result.hpp"

namespace kestrane::exports {

using model::exports::ArtifactFormat;

// The largest manifest a format carries beside the artifact's HTML (a ZIP member, an MHTML part).
inline constexpr std::uint64_t kManifestMemberLimit = 16'777'216;

// A verifier's verdict. One that leaves ensure_verified has both flags true.
struct FormatCheck {
  bool structure_valid = false;
  bool content_valid = false;
  ArtifactFormat format = ArtifactFormat::Html;
  friend bool operator==(const FormatCheck&, const FormatCheck&) = default;
};

// Both flags true: the check. Otherwise "kestrane.export.verify", "{Display} output failed
// format-specific verification" with the details "structureValid" and "contentValid".
model::Result<FormatCheck> ensure_verified(ArtifactFormat format, bool structure_valid, bool content_valid);

// "kestrane.export.encode", "artifact format I/O failed: {text}": writing an encoded format into memory.
model::KestraneError export_io_error(std::string_view text);
// "kestrane.export.encode", "artifact format metadata could not be serialized: {text}".
model::KestraneError export_serialize_error(std::string_view text);
// "kestrane.export.verify", "artifact format verification I/O failed: {text}": reading a format back.
model::KestraneError export_verify_io_error(std::string_view text);

// The manifest's readable (two-space) JSON, followed by "\n" when `trailing_newline`.
model::Result<std::string> encode_manifest(const model::ArtifactManifest& manifest, bool trailing_newline);

// True exactly when `bytes` equal encode_manifest(manifest, trailing_newline): a manifest that reads as
// the same value but is spaced, ordered or escaped differently is not this system's output.
bool manifest_encoding_matches(std::span<const std::uint8_t> bytes, const model::ArtifactManifest& manifest,
                               bool trailing_newline);
bool manifest_encoding_matches(std::string_view bytes, const model::ArtifactManifest& manifest, bool trailing_newline);

}  // namespace kestrane::exports
