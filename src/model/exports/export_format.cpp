#include "model/exports/export_format.hpp"

#include <array>

#include "model/enum_words.hpp"
#include "model/record_fields.hpp"

namespace kestrane::model::exports {

namespace json = base::json;

namespace {

constexpr std::array<std::string_view, 6> kFormats = {"html", "pdf", "markdown", "zip", "self-extracting-html", "mhtml"};
constexpr std::array<std::string_view, 6> kFormatNames = {"Html", "Pdf", "Markdown", "Zip", "SelfExtractingHtml", "Mhtml"};
constexpr std::array<std::string_view, 5> kSpecFormats = {"pdf", "markdown", "zip", "self-extracting-html", "mhtml"};

constexpr json::AdjacentTagSpec kFormatSpecSpec{"adjacently tagged enum FormatSpec", "format", "options", kSpecFormats,
                                                false, true};

}  // namespace

std::string_view to_string(ArtifactFormat format) { return enum_word(kFormats, format); }
std::string_view debug_name(ArtifactFormat format) { return enum_word(kFormatNames, format); }

ArtifactFormat FormatSpec::format() const {
  // Variants are declared in the order of the formats after Html.
  return static_cast<ArtifactFormat>(value.index() + 1);
}

namespace {

constexpr auto kDefaulted = json::Presence::defaulted;
// Options and requests are only ever read.
constexpr auto kReadOnly = model::read_only;

constexpr model::RecordFields kVerification{"struct FormatVerification", json::UnknownFields::refuse, {
    model::member<&FormatVerification::format, read_artifact_format>("format"),
    model::member<&FormatVerification::bytes, json::read_u64>("bytes"),
    model::member<&FormatVerification::sha256, read_content_digest>("sha256")}};
constexpr model::RecordFields kPdf{"struct PdfOptions", json::UnknownFields::refuse, {
    model::member<&PdfOptions::landscape, json::read_bool, kReadOnly>("landscape", kDefaulted),
    model::member<&PdfOptions::prefer_css_page_size, json::read_bool, kReadOnly>("preferCssPageSize", kDefaulted)}};
constexpr model::RecordFields kMarkdown{"struct MarkdownOptions", json::UnknownFields::refuse, {
    model::member<&MarkdownOptions::front_matter, json::read_bool, kReadOnly>("frontMatter", kDefaulted)}};
constexpr model::RecordFields kRequest{"struct ExportRequest", json::UnknownFields::refuse, {
    model::member<&ExportRequest::schema_version, json::read_u32, kReadOnly>("schemaVersion"),
    model::member<&ExportRequest::output_directory, read_portable_path, kReadOnly>("outputDirectory"),
    model::member<&ExportRequest::base_name, json::read_string, kReadOnly>("baseName"),
    model::member<&ExportRequest::formats, read_format_specs, kReadOnly>("formats"),
    model::member<&ExportRequest::conflict, policy::read_conflict_policy, kReadOnly>("conflict")}};

}  // namespace

void write_format_member(json::Writer& out, ArtifactFormat format) { out.key("format").string_value(to_string(format)); }
void write_json(json::Writer& out, ArtifactFormat format) { out.string_value(to_string(format)); }

void write_json(json::Writer& out, const FormatVerification& verification) {
  model::write_record(out, kVerification, verification);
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
  return model::read_record(in, kVerification);
}

json::Read<PdfOptions> read_pdf_options(json::Source& in) { return model::read_record(in, kPdf); }

json::Read<MarkdownOptions> read_markdown_options(json::Source& in) { return model::read_record(in, kMarkdown); }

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

json::Read<ExportRequest> read_export_request(json::Source& in) { return model::read_record(in, kRequest); }

json::Read<ExportRequest> export_request_from_json(std::string_view text) {
  return json::read_text(text, read_export_request);
}

}  // namespace kestrane::model::exports
