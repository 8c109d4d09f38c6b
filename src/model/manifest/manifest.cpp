/*
 * Serialises ArtifactManifest and its small nested records to JSON and reads them back. Each
 * record is described once by a RecordFields table of key, member, reader and optional writer.
 * write_record and read_record walk that table, so the table's entry order is both the written key
 * order and the expected order of the positional array form. Compact text comes from
 * write_artifact_manifest and indented text from write_artifact_manifest_readable. The text and
 * byte readers both end in read_record over kManifest.
 */
#include "model/manifest/manifest.hpp"

#include "model/record_fields.hpp"

namespace kestrane::model {

namespace json = base::json;

namespace {

json::Read<base::UtcTime> read_instant(json::Source& in) {
  // The instant must be a JSON string; any other type fails in read_string.
  KESTRANE_TRY_ASSIGN(std::string text, json::read_string(in));
  auto parsed = base::parse_rfc3339_expanded(text);  // the form the writer uses outside years 0 to 9999
  // A parse failure is passed on as a custom error carrying the parser's own text.
  if (!parsed) return base::err(json::custom(std::move(parsed).error()));
  return *parsed;
}

// The expanded form only differs for years outside 0..9999, which an offset applied on reading can reach.
void write_instant(json::Writer& out, const base::UtcTime& at) {
  // Always written with a Z suffix, so an instant read with an offset such as +02:00 is written
  // back in UTC.
  out.string_value(base::format_rfc3339_expanded(at, base::UtcSuffix::kZ));
}

void write_records(json::Writer& out, const std::vector<ResourceRecord>& records) {
  // Resource records are written through the span overload of write_json.
  write_json(out, std::span<const ResourceRecord>(records));
}

// A defaulted member may be absent and then reads as its default value. For the list members, a
// present null is still a type error.
constexpr auto kDefaulted = json::Presence::defaulted;

// The quoted name appears in type errors. refuse makes an unlisted key fail with the list of
// accepted keys.
constexpr model::RecordFields kGenerator{"struct ManifestGenerator",
                                         json::UnknownFields::refuse,
                                         {model::member<&ManifestGenerator::name, json::read_string>("name"),
                                          model::member<&ManifestGenerator::version, json::read_string>("version")}};

// Scroll offsets are read as strings, so a JSON number there is a type error.
constexpr model::RecordFields kViewState{"struct ViewState",
                                         json::UnknownFields::refuse,
                                         {model::member<&ViewState::scroll_x, json::read_string>("scrollX"),
                                          model::member<&ViewState::scroll_y, json::read_string>("scrollY")}};

// script_sha256 is optional: both an absent key and null read as empty, and an empty value is left
// out when written.
constexpr model::RecordFields kRepair{
    "struct StructuralRepair",
    json::UnknownFields::refuse,
    {model::member<&StructuralRepair::applied, json::read_bool>("applied"),
     model::optional_member<&StructuralRepair::script_sha256, read_content_digest>("scriptSha256", kDefaulted)}};

}  // namespace

// Declared here because kManifest below names these readers as template arguments before their
// definitions further down.
json::Read<ManifestGenerator> read_manifest_generator(json::Source& in);
json::Read<ViewState> read_view_state(json::Source& in);
json::Read<StructuralRepair> read_structural_repair(json::Source& in);

namespace {

using M = ArtifactManifest;
// Member order fixes both the key order of written text and the element order of the positional
// array form. capturedAt uses the expanded RFC 3339 reader and writer, and resourceRecords and
// warningCodes may be missing.
constexpr model::RecordFields kManifest{
    "struct ArtifactManifest",
    json::UnknownFields::refuse,
    {model::member<&M::schema_version, json::read_u32>("schemaVersion"),
     model::member<&M::format_version, json::read_u32>("formatVersion"),
     model::member<&M::generator, read_manifest_generator>("generator"),
     model::member<&M::source, read_source_summary>("source"),
     model::member<&M::captured_at, read_instant, write_instant>("capturedAt"),
     model::member<&M::browser, read_browser_info>("browser"),
     model::member<&M::environment, policy::read_browser_environment>("environment"),
     model::member<&M::view_state, read_view_state>("viewState"),
     model::member<&M::capture_policy_sha256, read_content_digest>("capturePolicySha256"),
     model::member<&M::frames, json::read_u32>("frames"),
     model::member<&M::resources, read_resource_summary>("resources"),
     model::member<&M::resource_records, read_resource_records, write_records>("resourceRecords", kDefaulted),
     model::member<&M::warning_codes, read_string_list>("warningCodes", kDefaulted),
     model::member<&M::structural_repair, read_structural_repair>("structuralRepair"),
     model::member<&M::verification_mode, policy::read_verification_mode>("verificationMode")}};

}  // namespace

// Both use the defaulted operator==, so every member, the list order and optional presence all
// count.
bool view_states_equal(const ViewState& a, const ViewState& b) { return a == b; }
bool manifests_equal(const ArtifactManifest& a, const ArtifactManifest& b) { return a == b; }

void write_json(json::Writer& out, const ManifestGenerator& generator) {
  model::write_record(out, kGenerator, generator);
}

void write_json(json::Writer& out, const ViewState& view_state) { model::write_record(out, kViewState, view_state); }

void write_json(json::Writer& out, const StructuralRepair& repair) { model::write_record(out, kRepair, repair); }

void write_json(json::Writer& out, const ArtifactManifest& m) { model::write_record(out, kManifest, m); }

std::string write_artifact_manifest(const ArtifactManifest& manifest) {
  base::BufferSink sink;
  {
    // The writer lives in its own scope so that it has ended before the sink's buffer is moved
    // out. writer.ok() is not consulted for this form.
    json::Writer writer(sink);
    write_json(writer, manifest);
  }
  return std::move(sink).take();
}

bool write_artifact_manifest_readable(const ArtifactManifest& manifest, base::ByteSink& sink) {
  // Pretty layout; the result reports whether the writer stayed ok.
  json::Writer writer(sink, json::Layout::pretty);
  write_json(writer, manifest);
  return writer.ok();
}

json::Read<ManifestGenerator> read_manifest_generator(json::Source& in) { return model::read_record(in, kGenerator); }

json::Read<ViewState> read_view_state(json::Source& in) { return model::read_record(in, kViewState); }

json::Read<StructuralRepair> read_structural_repair(json::Source& in) { return model::read_record(in, kRepair); }

json::Read<ArtifactManifest> read_artifact_manifest(json::Source& in) { return model::read_record(in, kManifest); }

json::Read<ArtifactManifest> read_artifact_manifest(std::string_view text) {
  // read_artifact_manifest is overloaded, so the lambda selects the Source overload for read_text.
  // read_text also rejects anything but whitespace after the value.
  return json::read_text(text, [](json::Source& in) { return read_artifact_manifest(in); });
}

json::Read<ArtifactManifest> read_artifact_manifest(std::span<const std::uint8_t> bytes) {
  // The bytes are viewed as text and read like any other text.
  return read_artifact_manifest(base::as_string_view(bytes));
}

}  // namespace kestrane::model
