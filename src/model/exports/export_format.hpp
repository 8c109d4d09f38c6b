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
#include <utility>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"
#include "model/exports/format_table.hpp"
#include "model/id/content_digest.hpp"
#include "model/path/portable_path.hpp"
#include "model/policy/content.hpp"
#include "model/resource/resource_record.hpp"
#include "model/result.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model::exports {

// The row's word and display name (format_table.hpp).
std::string_view to_string(ArtifactFormat format);
std::string_view debug_name(ArtifactFormat format);

struct PdfOptions {
  static constexpr ArtifactFormat kFormat = ArtifactFormat::Pdf;
  bool landscape = false;
  bool prefer_css_page_size = false;
  friend bool operator==(const PdfOptions&, const PdfOptions&) = default;
};

struct MarkdownOptions {
  static constexpr ArtifactFormat kFormat = ArtifactFormat::Markdown;
  bool front_matter = true;
  friend bool operator==(const MarkdownOptions&, const MarkdownOptions&) = default;
};

// One requested export output. "html" is the export's input and never a FormatSpec. Alternative i is the
// format of kExportedFormats[i] (checked below); an alternative without members takes no options.
struct FormatSpec {
  struct Zip {
    static constexpr ArtifactFormat kFormat = ArtifactFormat::Zip;
    friend bool operator==(const Zip&, const Zip&) = default;
  };
  struct SelfExtractingHtml {
    static constexpr ArtifactFormat kFormat = ArtifactFormat::SelfExtractingHtml;
    friend bool operator==(const SelfExtractingHtml&, const SelfExtractingHtml&) = default;
  };
  struct Mhtml {
    static constexpr ArtifactFormat kFormat = ArtifactFormat::Mhtml;
    friend bool operator==(const Mhtml&, const Mhtml&) = default;
  };

  using Value = std::variant<PdfOptions, MarkdownOptions, Zip, SelfExtractingHtml, Mhtml>;
  Value value;

  ArtifactFormat format() const;
  friend bool operator==(const FormatSpec&, const FormatSpec&) = default;
};

namespace format_table_detail {
template <std::size_t... I>
constexpr bool alternatives_follow_table(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, FormatSpec::Value>::kFormat == kExportedFormats[I].format) && ...);
}
}  // namespace format_table_detail

static_assert(std::variant_size_v<FormatSpec::Value> == kExportedFormats.size(),
              "FormatSpec needs one alternative per exported row of kFormatTable");
static_assert(
    format_table_detail::alternatives_follow_table(std::make_index_sequence<std::variant_size_v<FormatSpec::Value>>()),
    "FormatSpec's alternatives must follow the exported rows of kFormatTable in order");

// The spec of `format` with default options. Html (the export's input) is refused with
// "kestrane.export.format"; a value outside the table stops the process (format_row).
Result<FormatSpec> default_format_spec(ArtifactFormat format);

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
  // What the export left out of an output without failing it (a PDF link a PDF may not carry).
  std::vector<CaptureWarning> warnings;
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
