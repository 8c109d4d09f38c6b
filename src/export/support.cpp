/*
 * Shared helpers of the export formats. ensure_verified turns a verifier's two flags into one
 * verdict, and three functions build the fixed error codes and messages. encode_manifest and
 * manifest_encoding_matches compare stored manifest bytes with a fresh encoding of the manifest.
 */
#include "export/support.hpp"

#include <string>

#include "base/bytes/sink.hpp"

namespace kestrane::exports {

using model::KestraneError;

model::Result<FormatCheck> ensure_verified(ArtifactFormat format, bool structure_valid, bool content_valid) {
  // The check passes only when both flags are true. Otherwise the error carries both flags as
  // details, which is how callers tell a structure failure from a content failure.
  if (structure_valid && content_valid) return FormatCheck{true, true, format};
  return base::err(KestraneError("kestrane.export.verify", std::string(model::exports::debug_name(format)) +
                                                               " output failed format-specific verification")
                       .with_detail("structureValid", structure_valid)
                       .with_detail("contentValid", content_valid));
}

KestraneError export_io_error(std::string_view text) {
  return KestraneError("kestrane.export.encode", "artifact format I/O failed: " + std::string(text));
}

KestraneError export_serialize_error(std::string_view text) {
  return KestraneError("kestrane.export.encode",
                       "artifact format metadata could not be serialized: " + std::string(text));
}

KestraneError export_verify_io_error(std::string_view text) {
  return KestraneError("kestrane.export.verify", "artifact format verification I/O failed: " + std::string(text));
}

model::Result<std::string> encode_manifest(const model::ArtifactManifest& manifest, bool trailing_newline) {
  base::BufferSink sink;
  // A memory sink cannot refuse bytes; the writer fails only through its sink.
  if (!model::write_artifact_manifest_readable(manifest, sink)) {
    return base::err(export_serialize_error("the manifest writer's sink failed"));
  }
  std::string text = std::move(sink).take();
  // The newline is added after writing, so the same manifest encodes with or without it.
  if (trailing_newline) text.push_back('\n');
  return text;
}

bool manifest_encoding_matches(std::string_view bytes, const model::ArtifactManifest& manifest, bool trailing_newline) {
  auto encoded = encode_manifest(manifest, trailing_newline);
  // A manifest that fails to encode never matches.
  return encoded && *encoded == bytes;
}

bool manifest_encoding_matches(std::span<const std::uint8_t> bytes, const model::ArtifactManifest& manifest,
                               bool trailing_newline) {
  // Views the bytes as characters without copying them, then reuses the string comparison.
  return manifest_encoding_matches(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                   manifest, trailing_newline);
}

}  // namespace kestrane::exports
