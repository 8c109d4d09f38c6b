// The record shapes the artifact writers hand back (conflict policy, export formats, verification
// records, installed-artifact records): the minimal form this component needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "artifact/sha256.hpp"

namespace kestrane::artifact {

enum class ConflictPolicy : std::uint8_t { Fail, Replace, Uniquify };

enum class ArtifactFormat : std::uint8_t { Html, Pdf, Markdown, Zip, SelfExtractingHtml, Mhtml };
std::string_view artifact_format_text(ArtifactFormat format);
std::optional<ArtifactFormat> parse_artifact_format(std::string_view text);

struct FormatVerification {
  ArtifactFormat format = ArtifactFormat::Html;
  std::uint64_t bytes = 0;
  Digest sha256{};
  bool operator==(const FormatVerification&) const = default;
};

// One installed output of an export.
struct ExportedArtifact {
  ArtifactFormat format = ArtifactFormat::Html;
  std::string path;
  std::optional<std::string> entrypoint;
  std::uint64_t bytes = 0;
  Digest sha256{};
  FormatVerification verification;
};

// An installed single-file artifact: where it went, its size and digest.
struct FileArtifactRecord {
  std::string path;
  std::uint64_t bytes = 0;
  Digest sha256{};
};

}  // namespace kestrane::artifact
