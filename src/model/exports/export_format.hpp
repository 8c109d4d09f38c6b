// Export formats: the closed list of artifact formats, the requested export formats with their options,
// the format verifier's record, and the export request and result.
//
//   auto specs = json::read_text(R"([{"format":"pdf","options":{"landscape":true}},["zip",null]])",
//                                exports::read_format_specs);
//   compact_json(FormatVerification{ArtifactFormat::Zip, 10, digest})   // {"format":"zip","bytes":10,"sha256":"..."}
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"
#include "model/id/content_digest.hpp"
#include "model/path/portable_path.hpp"
#include "model/policy/content.hpp"
#include "model/resource/resource_record.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model::exports {

// Declaration order is the sort order where formats are held in an ordered set.
enum class ArtifactFormat : std::uint8_t { Html, Pdf, Markdown, Zip, SelfExtractingHtml, Mhtml };

// "html", "pdf", "markdown", "zip", "self-extracting-html", "mhtml".
std::string_view to_string(ArtifactFormat format);
// "Html", "Pdf", "Markdown", "Zip", "SelfExtractingHtml", "Mhtml".
std::string_view debug_name(ArtifactFormat format);

struct PdfOptions {
  bool landscape = false;
  bool prefer_css_page_size = false;
  friend bool operator==(const PdfOptions&, const PdfOptions&) = default;
};

struct MarkdownOptions {
  bool front_matter = true;
  friend bool operator==(const MarkdownOptions&, const MarkdownOptions&) = default;
};

// One requested export output. "html" is the export's input and never a FormatSpec.
struct FormatSpec {
  struct Zip {
    friend bool operator==(const Zip&, const Zip&) = default;
  };
  struct SelfExtractingHtml {
    friend bool operator==(const SelfExtractingHtml&, const SelfExtractingHtml&) = default;
  };
  struct Mhtml {
    friend bool operator==(const Mhtml&, const Mhtml&) = default;
  };

  std::variant<PdfOptions, MarkdownOptions, Zip, SelfExtractingHtml, Mhtml> value;

  ArtifactFormat format() const;
  friend bool operator==(const FormatSpec&, const FormatSpec&) = default;
};

struct FormatVerification {
  ArtifactFormat format = ArtifactFormat::Html;
  std::uint64_t bytes = 0;
  ContentDigest sha256;
  friend bool operator==(const FormatVerification&, const FormatVerification&) = default;
};

// What the export service is asked for. The reader checks types only; the schema version, the base name's
// length, an empty or repeated format list are the service's to refuse.
struct ExportRequest {
  std::uint32_t schema_version = 2;
  PortablePath output_directory;
  std::string base_name;
  std::vector<FormatSpec> formats;
  policy::ConflictPolicy conflict = policy::ConflictPolicy::Fail;
  friend bool operator==(const ExportRequest&, const ExportRequest&) = default;
};

struct ExportedArtifact {
  ArtifactFormat format = ArtifactFormat::Html;
  PortablePath path;
  PortablePath entrypoint;
  std::uint64_t bytes = 0;
  ContentDigest sha256;
  FormatVerification verification;
  friend bool operator==(const ExportedArtifact&, const ExportedArtifact&) = default;
};

struct ExportResult {
  std::uint32_t schema_version = 2;
  ContentDigest source_artifact_sha256;
  ContentDigest capture_policy_sha256;
  ResourceSummary resources;
  std::vector<ExportedArtifact> artifacts;
  friend bool operator==(const ExportResult&, const ExportResult&) = default;
};

// Writes the member "format" into an open object.
void write_format_member(base::json::Writer& out, ArtifactFormat format);
void write_json(base::json::Writer& out, ArtifactFormat format);
void write_json(base::json::Writer& out, const FormatVerification& verification);
void write_json(base::json::Writer& out, const ExportedArtifact& artifact);
// The member "artifacts": an array of exported artifacts in list order.
void write_artifacts_member(base::json::Writer& out, std::span<const ExportedArtifact> artifacts);
void write_json(base::json::Writer& out, const ExportResult& result);

base::json::Read<ArtifactFormat> read_artifact_format(base::json::Source& in);
base::json::Read<FormatVerification> read_format_verification(base::json::Source& in);
base::json::Read<PdfOptions> read_pdf_options(base::json::Source& in);
base::json::Read<MarkdownOptions> read_markdown_options(base::json::Source& in);
base::json::Read<FormatSpec> read_format_spec(base::json::Source& in);
// A JSON array of specs; empty lists and repeated formats are the export service's to refuse.
base::json::Read<std::vector<FormatSpec>> read_format_specs(base::json::Source& in);
// Every key required, unknown keys refused; also the five-element array form.
base::json::Read<ExportRequest> read_export_request(base::json::Source& in);
base::json::Read<ExportRequest> export_request_from_json(std::string_view text);

}  // namespace kestrane::model::exports
