#include "model/manifest/manifest.hpp"

#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace kestrane::model {

namespace json = base::json;

namespace {

constexpr json::Field kGeneratorFields[] = {{"name"}, {"version"}};
constexpr json::RecordSpec kGeneratorSpec{"struct ManifestGenerator", kGeneratorFields, json::UnknownFields::refuse};
constexpr json::Field kViewStateFields[] = {{"scrollX"}, {"scrollY"}};
constexpr json::RecordSpec kViewStateSpec{"struct ViewState", kViewStateFields, json::UnknownFields::refuse};
constexpr json::Field kRepairFields[] = {{"applied"}, {"scriptSha256", json::Presence::defaulted}};
constexpr json::RecordSpec kRepairSpec{"struct StructuralRepair", kRepairFields, json::UnknownFields::refuse};

constexpr json::Field kManifestFields[] = {
    {"schemaVersion"}, {"formatVersion"}, {"generator"}, {"source"}, {"capturedAt"},
    {"browser"},       {"environment"},   {"viewState"}, {"capturePolicySha256"}, {"frames"},
    {"resources"},     {"resourceRecords", json::Presence::defaulted},
    {"warningCodes", json::Presence::defaulted},         {"structuralRepair"},    {"verificationMode"}};
constexpr json::RecordSpec kManifestSpec{"struct ArtifactManifest", kManifestFields, json::UnknownFields::refuse};

json::Read<base::UtcTime> read_instant(json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::string text, json::read_string(in));
  auto parsed = base::parse_rfc3339_expanded(text);  // the form the writer uses outside years 0 to 9999
  if (!parsed) return base::err(json::custom(std::move(parsed).error()));
  return *parsed;
}

json::Read<std::vector<std::string>> read_string_list(json::Source& in) {
  std::vector<std::string> out;
  KESTRANE_TRY(json::read_list(in, [&](json::Source& element) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(auto text, json::read_string(element));
    out.push_back(std::move(text));
    return {};
  }));
  return out;
}

}  // namespace

bool view_states_equal(const ViewState& a, const ViewState& b) { return a == b; }
bool manifests_equal(const ArtifactManifest& a, const ArtifactManifest& b) { return a == b; }

void write_json(json::Writer& out, const ManifestGenerator& generator) {
  out.begin_object();
  out.key("name").string_value(generator.name);
  out.key("version").string_value(generator.version);
  out.end_object();
}

void write_json(json::Writer& out, const ViewState& view_state) {
  out.begin_object();
  out.key("scrollX").string_value(view_state.scroll_x);
  out.key("scrollY").string_value(view_state.scroll_y);
  out.end_object();
}

void write_json(json::Writer& out, const StructuralRepair& repair) {
  out.begin_object();
  out.key("applied").bool_value(repair.applied);
  if (repair.script_sha256) {
    out.key("scriptSha256");
    write_json(out, *repair.script_sha256);
  }
  out.end_object();
}

void write_json(json::Writer& out, const ArtifactManifest& m) {
  out.begin_object();
  out.key("schemaVersion").uint_value(m.schema_version);
  out.key("formatVersion").uint_value(m.format_version);
  out.key("generator");
  write_json(out, m.generator);
  out.key("source");
  write_json(out, m.source);
  // The expanded form only differs for years outside 0..9999, which an offset applied on reading can reach.
  out.key("capturedAt").string_value(base::format_rfc3339_expanded(m.captured_at, base::UtcSuffix::kZ));
  out.key("browser");
  write_json(out, m.browser);
  out.key("environment");
  policy::write_json(out, m.environment);
  out.key("viewState");
  write_json(out, m.view_state);
  out.key("capturePolicySha256");
  write_json(out, m.capture_policy_sha256);
  out.key("frames").uint_value(m.frames);
  out.key("resources");
  write_json(out, m.resources);
  out.key("resourceRecords");
  write_json(out, std::span<const ResourceRecord>(m.resource_records));
  out.key("warningCodes").begin_array();
  for (const auto& code : m.warning_codes) out.string_value(code);
  out.end_array();
  out.key("structuralRepair");
  write_json(out, m.structural_repair);
  out.key("verificationMode");
  policy::write_json(out, m.verification_mode);
  out.end_object();
}

std::string write_artifact_manifest(const ArtifactManifest& manifest) {
  base::BufferSink sink;
  {
    json::Writer writer(sink);
    write_json(writer, manifest);
  }
  return std::move(sink).take();
}

bool write_artifact_manifest_readable(const ArtifactManifest& manifest, base::ByteSink& sink) {
  json::Writer writer(sink, json::Layout::pretty);
  write_json(writer, manifest);
  return writer.ok();
}

json::Read<ManifestGenerator> read_manifest_generator(json::Source& in) {
  ManifestGenerator out;
  KESTRANE_TRY(json::read_record(in, kGeneratorSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    if (field == 0) {
      KESTRANE_TRY_ASSIGN(out.name, json::read_string(v));
    } else {
      KESTRANE_TRY_ASSIGN(out.version, json::read_string(v));
    }
    return {};
  }));
  return out;
}

json::Read<ViewState> read_view_state(json::Source& in) {
  ViewState out;
  KESTRANE_TRY(json::read_record(in, kViewStateSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    if (field == 0) {
      KESTRANE_TRY_ASSIGN(out.scroll_x, json::read_string(v));
    } else {
      KESTRANE_TRY_ASSIGN(out.scroll_y, json::read_string(v));
    }
    return {};
  }));
  return out;
}

json::Read<StructuralRepair> read_structural_repair(json::Source& in) {
  StructuralRepair out;
  KESTRANE_TRY(json::read_record(in, kRepairSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    if (field == 0) {
      KESTRANE_TRY_ASSIGN(out.applied, json::read_bool(v));
    } else {
      KESTRANE_TRY_ASSIGN(out.script_sha256, json::read_optional(v, read_content_digest));
    }
    return {};
  }));
  return out;
}

json::Read<ArtifactManifest> read_artifact_manifest(json::Source& in) {
  ArtifactManifest m;
  KESTRANE_TRY(json::read_record(in, kManifestSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(m.schema_version, json::read_u32(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(m.format_version, json::read_u32(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(m.generator, read_manifest_generator(v)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(m.source, read_source_summary(v)); break; }
      case 4: { KESTRANE_TRY_ASSIGN(m.captured_at, read_instant(v)); break; }
      case 5: { KESTRANE_TRY_ASSIGN(m.browser, read_browser_info(v)); break; }
      case 6: { KESTRANE_TRY_ASSIGN(m.environment, policy::read_browser_environment(v)); break; }
      case 7: { KESTRANE_TRY_ASSIGN(m.view_state, read_view_state(v)); break; }
      case 8: { KESTRANE_TRY_ASSIGN(m.capture_policy_sha256, read_content_digest(v)); break; }
      case 9: { KESTRANE_TRY_ASSIGN(m.frames, json::read_u32(v)); break; }
      case 10: { KESTRANE_TRY_ASSIGN(m.resources, read_resource_summary(v)); break; }
      case 11: { KESTRANE_TRY_ASSIGN(m.resource_records, read_resource_records(v)); break; }
      case 12: { KESTRANE_TRY_ASSIGN(m.warning_codes, read_string_list(v)); break; }
      case 13: { KESTRANE_TRY_ASSIGN(m.structural_repair, read_structural_repair(v)); break; }
      case 14: { KESTRANE_TRY_ASSIGN(m.verification_mode, policy::read_verification_mode(v)); break; }
    }
    return {};
  }));
  return m;
}

json::Read<ArtifactManifest> read_artifact_manifest(std::string_view text) {
  return json::read_text(text, [](json::Source& in) { return read_artifact_manifest(in); });
}

json::Read<ArtifactManifest> read_artifact_manifest(std::span<const std::uint8_t> bytes) {
  return read_artifact_manifest(base::as_string_view(bytes));
}

}  // namespace kestrane::model
