#include "model/exports/export_format.hpp"

#include <array>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "model/enum_words.hpp"

namespace kestrane::model::exports {

namespace json = base::json;

namespace {

constexpr std::array<std::string_view, 6> kFormats = {"html", "pdf", "markdown", "zip", "self-extracting-html", "mhtml"};
constexpr std::array<std::string_view, 6> kFormatNames = {"Html", "Pdf", "Markdown", "Zip", "SelfExtractingHtml", "Mhtml"};
constexpr std::array<std::string_view, 5> kSpecFormats = {"pdf", "markdown", "zip", "self-extracting-html", "mhtml"};

constexpr json::Field kVerificationFields[] = {{"format"}, {"bytes"}, {"sha256"}};
constexpr json::RecordSpec kVerificationSpec{"struct FormatVerification", kVerificationFields,
                                             json::UnknownFields::refuse};
constexpr json::Field kPdfFields[] = {{"landscape", json::Presence::defaulted},
                                      {"preferCssPageSize", json::Presence::defaulted}};
constexpr json::RecordSpec kPdfSpec{"struct PdfOptions", kPdfFields, json::UnknownFields::refuse};
constexpr json::Field kMarkdownFields[] = {{"frontMatter", json::Presence::defaulted}};
constexpr json::RecordSpec kMarkdownSpec{"struct MarkdownOptions", kMarkdownFields, json::UnknownFields::refuse};
constexpr json::Field kRequestFields[] = {{"schemaVersion"}, {"outputDirectory"}, {"baseName"}, {"formats"}, {"conflict"}};
constexpr json::RecordSpec kRequestSpec{"struct ExportRequest", kRequestFields, json::UnknownFields::refuse};
constexpr json::AdjacentTagSpec kFormatSpecSpec{"adjacently tagged enum FormatSpec", "format", "options", kSpecFormats,
                                                false, true};

}  // namespace

std::string_view to_string(ArtifactFormat format) { return enum_word(kFormats, format); }
std::string_view debug_name(ArtifactFormat format) { return enum_word(kFormatNames, format); }

ArtifactFormat FormatSpec::format() const {
  // Variants are declared in the order of the formats after Html.
  return static_cast<ArtifactFormat>(value.index() + 1);
}

void write_format_member(json::Writer& out, ArtifactFormat format) { out.key("format").string_value(to_string(format)); }
void write_json(json::Writer& out, ArtifactFormat format) { out.string_value(to_string(format)); }

void write_json(json::Writer& out, const FormatVerification& verification) {
  out.begin_object();
  write_format_member(out, verification.format);
  out.key("bytes").uint_value(verification.bytes);
  out.key("sha256");
  model::write_json(out, verification.sha256);
  out.end_object();
}

void write_json(json::Writer& out, const ExportedArtifact& artifact) {
  out.begin_object();
  write_format_member(out, artifact.format);
  out.key("path");
  model::write_json(out, artifact.path);
  out.key("entrypoint");
  model::write_json(out, artifact.entrypoint);
  out.key("bytes").uint_value(artifact.bytes);
  out.key("sha256");
  model::write_json(out, artifact.sha256);
  out.key("verification");
  write_json(out, artifact.verification);
  out.end_object();
}

void write_artifacts_member(json::Writer& out, std::span<const ExportedArtifact> artifacts) {
  out.key("artifacts").begin_array();
  for (const auto& artifact : artifacts) write_json(out, artifact);
  out.end_array();
}

void write_json(json::Writer& out, const ExportResult& result) {
  out.begin_object();
  out.key("schemaVersion").uint_value(result.schema_version);
  out.key("sourceArtifactSha256");
  model::write_json(out, result.source_artifact_sha256);
  out.key("capturePolicySha256");
  model::write_json(out, result.capture_policy_sha256);
  out.key("resources");
  model::write_json(out, result.resources);
  write_artifacts_member(out, result.artifacts);
  out.end_object();
}

json::Read<ArtifactFormat> read_artifact_format(json::Source& in) { return read_enum_word<ArtifactFormat>(in, kFormats); }

json::Read<FormatVerification> read_format_verification(json::Source& in) {
  FormatVerification out;
  KESTRANE_TRY(json::read_record(in, kVerificationSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(out.format, read_artifact_format(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(out.bytes, json::read_u64(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(out.sha256, read_content_digest(v)); break; }
    }
    return {};
  }));
  return out;
}

json::Read<PdfOptions> read_pdf_options(json::Source& in) {
  PdfOptions out;
  KESTRANE_TRY(json::read_record(in, kPdfSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    if (field == 0) {
      KESTRANE_TRY_ASSIGN(out.landscape, json::read_bool(v));
    } else {
      KESTRANE_TRY_ASSIGN(out.prefer_css_page_size, json::read_bool(v));
    }
    return {};
  }));
  return out;
}

json::Read<MarkdownOptions> read_markdown_options(json::Source& in) {
  MarkdownOptions out;
  KESTRANE_TRY(json::read_record(in, kMarkdownSpec, [&](std::size_t, json::Source& v) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(out.front_matter, json::read_bool(v));
    return {};
  }));
  return out;
}

json::Read<FormatSpec> read_format_spec(json::Source& in) {
  FormatSpec out;
  KESTRANE_TRY(json::read_adjacently_tagged(in, kFormatSpecSpec, [&](std::size_t variant, json::Source* options) -> json::Read<void> {
    switch (variant) {
      case 0: {
        if (options == nullptr) return base::err(json::missing_field("options"));
        KESTRANE_TRY_ASSIGN(auto pdf, read_pdf_options(*options));
        out.value = pdf;
        return {};
      }
      case 1: {
        if (options == nullptr) return base::err(json::missing_field("options"));
        KESTRANE_TRY_ASSIGN(auto markdown, read_markdown_options(*options));
        out.value = markdown;
        return {};
      }
      default:
        // Formats without options take null or nothing.
        if (options != nullptr) KESTRANE_TRY(json::read_unit(*options));
        if (variant == 2) out.value = FormatSpec::Zip{};
        else if (variant == 3) out.value = FormatSpec::SelfExtractingHtml{};
        else out.value = FormatSpec::Mhtml{};
        return {};
    }
  }));
  return out;
}

json::Read<std::vector<FormatSpec>> read_format_specs(json::Source& in) {
  std::vector<FormatSpec> out;
  KESTRANE_TRY(json::read_list(in, [&](json::Source& element) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(auto spec, read_format_spec(element));
    out.push_back(spec);
    return {};
  }));
  return out;
}

json::Read<ExportRequest> read_export_request(json::Source& in) {
  ExportRequest out;
  KESTRANE_TRY(json::read_record(in, kRequestSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(out.schema_version, json::read_u32(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(out.output_directory, read_portable_path(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(out.base_name, json::read_string(v)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(out.formats, read_format_specs(v)); break; }
      case 4: { KESTRANE_TRY_ASSIGN(out.conflict, policy::read_conflict_policy(v)); break; }
    }
    return {};
  }));
  return out;
}

json::Read<ExportRequest> export_request_from_json(std::string_view text) {
  return json::read_text(text, read_export_request);
}

}  // namespace kestrane::model::exports
