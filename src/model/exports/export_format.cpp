/*
 * Maps artifact formats to their table rows and converts the export model to and from JSON. A
 * FormatSpec is read as an adjacently tagged enum. The tag word gives an index into
 * kExportedWords, and with_alternative turns that index into a default-constructed variant
 * alternative. Options are then read into it, or, for alternatives without members, checked to be
 * null or absent. The RecordFields descriptors drive model::read_record for all four records, and
 * model::write_record for FormatVerification. ExportedArtifact and ExportResult are written key by
 * key. default_format_spec relies on alternative i having the format of kExportedFormats[i], which
 * export_format.hpp asserts at compile time.
 */
#include "model/exports/export_format.hpp"

#include <array>
#include <type_traits>

#include "model/enum_words.hpp"
#include "model/error/error.hpp"
#include "model/record_fields.hpp"

namespace kestrane::model::exports {

namespace json = base::json;

namespace {

// Tag key "format", content key "options", and kExportedWords as the accepted words, so "html" is
// an unknown variant and the index passed to the callback is a position in kExportedFormats. The
// name is the text after "expected" in shape errors, as in "invalid length 1, expected adjacently
// tagged enum FormatSpec".
constexpr json::AdjacentTagSpec kFormatSpecSpec{
    "adjacently tagged enum FormatSpec", "format", "options", kExportedWords, false, true};

}  // namespace

// As the death test shows, a value outside kFormatTable stops the process instead of reading past
// the table.
const FormatRow& format_row(ArtifactFormat format) { return enum_entry(kFormatTable, format); }
// The JSON word (Zip gives "zip"); debug_name gives the display name ("Zip") used in messages.
std::string_view to_string(ArtifactFormat format) { return format_row(format).word; }
std::string_view debug_name(ArtifactFormat format) { return format_row(format).display_name; }

ArtifactFormat FormatSpec::format() const {
  // Reads the static kFormat of whichever alternative is held, so a spec holding PdfOptions yields
  // ArtifactFormat::Pdf with no table lookup.
  return std::visit([](const auto& alternative) { return std::decay_t<decltype(alternative)>::kFormat; }, value);
}

namespace {

// Calls `f` with alternative `variant` of FormatSpec default-constructed; false when there is no such alternative.
template <class F, std::size_t... I>
bool with_alternative(std::size_t variant, F&& f, std::index_sequence<I...>) {
  return ((variant == I ? (f(std::variant_alternative_t<I, FormatSpec::Value>{}), true) : false) || ...);
}

template <class F>
bool with_alternative(std::size_t variant, F&& f) {
  // The sequence runs over every alternative of FormatSpec::Value, 0 through 4.
  return with_alternative(variant, std::forward<F>(f),
                          std::make_index_sequence<std::variant_size_v<FormatSpec::Value>>());
}

}  // namespace

Result<FormatSpec> default_format_spec(ArtifactFormat format) {
  // Fetched before the search so an out-of-table value stops here, and so the refusal below can
  // name the format.
  const FormatRow& row = format_row(format);
  // The position in kExportedFormats is the alternative index. Zip is at 2 because Html is not
  // exported, so out.value becomes Zip{}. Pdf gets PdfOptions{false, false} and Markdown gets
  // front_matter true.
  for (std::size_t i = 0; i < kExportedFormats.size(); ++i) {
    if (kExportedFormats[i].format != format) continue;
    FormatSpec out;
    // The returned bool is ignored because i is always below the variant's size here.
    with_alternative(i, [&](auto alternative) { out.value = alternative; });
    return out;
  }
  // Only formats without an exported row reach this, which in the current table is Html: "artifact
  // format `Html` is not an export output".
  return base::err(KestraneError("kestrane.export.format",
                                 "artifact format `" + std::string(row.display_name) + "` is not an export output"));
}

namespace {

// A defaulted key may be absent and then keeps the member's initializer, so
// {"format":"markdown","options":{}} yields front_matter true.
constexpr auto kDefaulted = json::Presence::defaulted;
// Options and requests are only ever read.
constexpr auto kReadOnly = model::read_only;

// Used both for writing and reading. Every key is required, unknown keys are refused, and a
// three-element array form is also read. Its format word goes through read_artifact_format, so
// unlike FormatSpec it accepts "html".
constexpr model::RecordFields kVerification{
    "struct FormatVerification",
    json::UnknownFields::refuse,
    {model::member<&FormatVerification::format, read_artifact_format>("format"),
     model::member<&FormatVerification::bytes, json::read_u64>("bytes"),
     model::member<&FormatVerification::sha256, read_content_digest>("sha256")}};
// In array form values bind by position: [false,true] sets prefer_css_page_size, and [true] leaves
// it at its default.
constexpr model::RecordFields kPdf{
    "struct PdfOptions",
    json::UnknownFields::refuse,
    {model::member<&PdfOptions::landscape, json::read_bool, kReadOnly>("landscape", kDefaulted),
     model::member<&PdfOptions::prefer_css_page_size, json::read_bool, kReadOnly>("preferCssPageSize", kDefaulted)}};
constexpr model::RecordFields kMarkdown{
    "struct MarkdownOptions",
    json::UnknownFields::refuse,
    {model::member<&MarkdownOptions::front_matter, json::read_bool, kReadOnly>("frontMatter", kDefaulted)}};
// No member is defaulted, so every key must be present. In array form the order is schemaVersion,
// outputDirectory, baseName, formats, conflict.
constexpr model::RecordFields kRequest{
    "struct ExportRequest",
    json::UnknownFields::refuse,
    {model::member<&ExportRequest::schema_version, json::read_u32, kReadOnly>("schemaVersion"),
     model::member<&ExportRequest::output_directory, read_portable_path, kReadOnly>("outputDirectory"),
     model::member<&ExportRequest::base_name, json::read_string, kReadOnly>("baseName"),
     model::member<&ExportRequest::formats, read_format_specs, kReadOnly>("formats"),
     model::member<&ExportRequest::conflict, policy::read_conflict_policy, kReadOnly>("conflict")}};

}  // namespace

void write_format_member(json::Writer& out, ArtifactFormat format) {
  // Writes only the key and value; the caller must have begun the object.
  out.key("format").string_value(to_string(format));
}
void write_json(json::Writer& out, ArtifactFormat format) { out.string_value(to_string(format)); }

void write_json(json::Writer& out, const FormatVerification& verification) {
  model::write_record(out, kVerification, verification);
}

void write_json(json::Writer& out, const ExportedArtifact& artifact) {
  // The key order here is what the output contains, and the test compares it byte for byte.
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
  // Must be called inside an open object, since it writes a key before the array.
  out.key("artifacts").begin_array();
  for (const auto& artifact : artifacts) write_json(out, artifact);
  out.end_array();
}

void write_json(json::Writer& out, const ExportResult& result) {
  // Keys come out in a fixed order, with artifacts and warnings last; an empty list is still
  // written as [].
  out.begin_object();
  out.key("schemaVersion").uint_value(result.schema_version);
  out.key("sourceArtifactSha256");
  model::write_json(out, result.source_artifact_sha256);
  out.key("capturePolicySha256");
  model::write_json(out, result.capture_policy_sha256);
  out.key("resources");
  model::write_json(out, result.resources);
  write_artifacts_member(out, result.artifacts);
  out.key("warnings");
  // Wrapped as a span so the warnings are written as one JSON array.
  model::write_json(out, std::span<const CaptureWarning>(result.warnings));
  out.end_object();
}

json::Read<ArtifactFormat> read_artifact_format(json::Source& in) {
  // Uses all six words in kFormatWords, unlike FormatSpec's exported-only list.
  return read_enum_word<ArtifactFormat>(in, kFormatWords);
}

json::Read<FormatVerification> read_format_verification(json::Source& in) {
  return model::read_record(in, kVerification);
}

json::Read<PdfOptions> read_pdf_options(json::Source& in) { return model::read_record(in, kPdf); }

json::Read<MarkdownOptions> read_markdown_options(json::Source& in) { return model::read_record(in, kMarkdown); }

namespace {

// The overload is picked by the alternative's static type inside read_format_spec's generic
// lambda. Alternatives without members are handled by `if constexpr` and need none.
json::Read<PdfOptions> read_options(const PdfOptions&, json::Source& in) { return read_pdf_options(in); }
json::Read<MarkdownOptions> read_options(const MarkdownOptions&, json::Source& in) { return read_markdown_options(in); }

}  // namespace

json::Read<FormatSpec> read_format_spec(json::Source& in) {
  FormatSpec out;
  KESTRANE_TRY(json::read_adjacently_tagged(
      in, kFormatSpecSpec, [&](std::size_t variant, json::Source* options) -> json::Read<void> {
        // Preset to an error so that an index with no alternative, where with_alternative never
        // calls the lambda, still fails with that index in the message.
        json::Read<void> read =
            base::err(in.positioned(json::custom("no FormatSpec alternative for format " + std::to_string(variant))));
        with_alternative(variant, [&](auto alternative) {
          using Alternative = decltype(alternative);
          // Zip, SelfExtractingHtml and Mhtml take absent or null options; {} fails with "invalid
          // type: map, expected unit".
          if constexpr (std::is_empty_v<Alternative>) {
            // Formats without options take null or nothing.
            if (options != nullptr) {
              if (auto unit = json::read_unit(*options); !unit) {
                read = base::err(std::move(unit).error());
                return;
              }
            }
            out.value = alternative;
            read = {};
          } else if (options == nullptr) {
            // Pdf and Markdown require the options key. An explicit null reaches read_options and
            // fails as "invalid type: null, expected struct PdfOptions".
            read = base::err(json::missing_field("options"));
          } else if (auto parsed = read_options(alternative, *options)) {
            out.value = std::move(*parsed);
            read = {};
          } else {
            read = base::err(std::move(parsed).error());
          }
        });
        // Carries out whatever the visited alternative recorded, since the lambda itself returns
        // nothing.
        return read;
      }));
  return out;
}

json::Read<std::vector<FormatSpec>> read_format_specs(json::Source& in) {
  std::vector<FormatSpec> out;
  // Reading stops at the first element that fails. An empty array and repeated formats are both
  // accepted and kept in order.
  KESTRANE_TRY(json::read_list(in, [&](json::Source& element) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(auto spec, read_format_spec(element));
    out.push_back(spec);
    return {};
  }));
  return out;
}

json::Read<ExportRequest> read_export_request(json::Source& in) { return model::read_record(in, kRequest); }

json::Read<ExportRequest> export_request_from_json(std::string_view text) {
  // Reads a complete document from text with read_export_request; the request's array form is
  // accepted as well.
  return json::read_text(text, read_export_request);
}

}  // namespace kestrane::model::exports
