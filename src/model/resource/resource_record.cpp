/*
 * Converts resource records, their outcomes and provenance, resource summaries and capture
 * warnings to and from JSON. Each struct gets a constexpr RecordFields table that pairs its
 * members with JSON keys and element readers. The writers walk a table through write_record or
 * write_members, and the readers walk the same table through read_record, so editing a table
 * changes both directions at once. Enum words and outcome kinds are kept in arrays that follow the
 * declaration order of the enums and of the outcome variant.
 */
#include "model/resource/resource_record.hpp"

#include <array>

#include "model/enum_words.hpp"
#include "model/record_fields.hpp"

namespace kestrane::model {

namespace json = base::json;

namespace {

// Each word list follows the order of its enum's enumerators in the header. For example, the
// second entry here, "unsupported-scheme", sits where ExternalReason::UnsupportedScheme is
// declared.
constexpr std::array<std::string_view, 3> kExternalReasons = {"policy", "unsupported-scheme", "explicitly-preserved"};
constexpr std::array<std::string_view, 4> kOmissionReasons = {"non-rendering", "sanitized", "sensitive", "limit"};
constexpr std::array<std::string_view, 5> kSources = {"inline-data", "observed-response", "browser-context-fetch",
                                                      "owning-frame-read", "local-file-read"};
// kind() indexes this array with the variant index, so its order must stay Embedded, External,
// Omitted, Failed. The reader's switch below uses the same positions 0 to 3. For example, an
// Omitted outcome has index 2 and writes "omitted".
constexpr std::array<std::string_view, 4> kOutcomeKinds = {"embedded", "external", "omitted", "failed"};

// Tells read_internally_tagged to look for the variant word under the key "kind". That key sits in
// the same object as the variant's own fields. The word is matched against kOutcomeKinds.
constexpr json::InternalTagSpec kOutcomeSpec{"internally tagged enum ResourceOutcome", "kind", kOutcomeKinds};

// The code is read as a plain string and wrapped through from_static. Its value is not checked
// here.
json::Read<ErrorCode> read_error_code(json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::string code, json::read_string(in));
  return ErrorCode::from_static(code);
}

}  // namespace

json::Read<ExternalReason> read_external_reason(json::Source& in);
json::Read<OmissionReason> read_omission_reason(json::Source& in);
json::Read<ResourceRetrievalSource> read_retrieval_source(json::Source& in);
json::Read<ResourceError> read_resource_error(json::Source& in);
json::Read<ResourceOutcome> read_resource_outcome(json::Source& in);
json::Read<ResourceProvenance> read_resource_provenance(json::Source& in);

namespace {

// Every table below uses UnknownFields::skip, so input keys that the table does not list are
// ignored rather than rejected.
constexpr model::RecordFields kError{"struct ResourceError",
                                     json::UnknownFields::skip,
                                     {model::member<&ResourceError::code, read_error_code>("code"),
                                      model::member<&ResourceError::message, json::read_string>("message"),
                                      model::member<&ResourceError::retryable, json::read_bool>("retryable")}};

// The variant tables hold only their own fields. The "kind" key is written separately by
// write_json(ResourceOutcome) and consumed by read_internally_tagged, so the tables must never
// list it.
constexpr model::RecordFields kEmbedded{"struct variant ResourceOutcome::Embedded",
                                        json::UnknownFields::skip,
                                        {model::member<&EmbeddedOutcome::digest, read_content_digest>("digest"),
                                         model::member<&EmbeddedOutcome::media_type, json::read_string>("mediaType"),
                                         model::member<&EmbeddedOutcome::bytes, json::read_u64>("bytes")}};
constexpr model::RecordFields kExternal{"struct variant ResourceOutcome::External",
                                        json::UnknownFields::skip,
                                        {model::member<&ExternalOutcome::url, read_redacted_url>("url"),
                                         model::member<&ExternalOutcome::url_sha256, read_content_digest>("urlSha256"),
                                         model::member<&ExternalOutcome::reason, read_external_reason>("reason")}};
constexpr model::RecordFields kOmitted{"struct variant ResourceOutcome::Omitted",
                                       json::UnknownFields::skip,
                                       {model::member<&OmittedOutcome::reason, read_omission_reason>("reason")}};
constexpr model::RecordFields kFailed{"struct variant ResourceOutcome::Failed",
                                      json::UnknownFields::skip,
                                      {model::member<&FailedOutcome::error, read_resource_error>("error")}};

using P = ResourceProvenance;
// status maps to std::optional through optional_member. redirects is a plain vector marked
// Presence::optional, so input may leave that key out.
constexpr model::RecordFields kProvenance{
    "struct ResourceProvenance",
    json::UnknownFields::skip,
    {model::member<&P::source, read_retrieval_source>("source"),
     model::member<&P::final_url, read_redacted_url>("finalUrl"),
     model::member<&P::final_url_sha256, read_content_digest>("finalUrlSha256"),
     model::optional_member<&P::status, json::read_u16>("status"),
     model::member<&P::redirects, read_redacted_url_list>("redirects", json::Presence::optional),
     model::member<&P::received_bytes, json::read_u64>("receivedBytes")}};

// provenance is an optional member marked Presence::defaulted, so a record may be read without it.
constexpr model::RecordFields kRecord{
    "struct ResourceRecord",
    json::UnknownFields::skip,
    {model::member<&ResourceRecord::id, read_resource_id>("id"),
     model::member<&ResourceRecord::frame_id, read_frame_id>("frameId"),
     model::member<&ResourceRecord::requested_url, read_redacted_url>("requestedUrl"),
     model::member<&ResourceRecord::requested_url_sha256, read_content_digest>("requestedUrlSha256"),
     model::member<&ResourceRecord::outcome, read_resource_outcome>("outcome"),
     model::optional_member<&ResourceRecord::provenance, read_resource_provenance>("provenance",
                                                                                   json::Presence::defaulted)}};

// The five counters are 32-bit, while embedded_bytes is 64-bit because it sums byte sizes rather
// than counting records.
constexpr model::RecordFields kSummary{
    "struct ResourceSummary",
    json::UnknownFields::skip,
    {model::member<&ResourceSummary::discovered, json::read_u32>("discovered"),
     model::member<&ResourceSummary::embedded, json::read_u32>("embedded"),
     model::member<&ResourceSummary::external, json::read_u32>("external"),
     model::member<&ResourceSummary::omitted, json::read_u32>("omitted"),
     model::member<&ResourceSummary::failed, json::read_u32>("failed"),
     model::member<&ResourceSummary::embedded_bytes, json::read_u64>("embeddedBytes")}};

}  // namespace

std::string_view to_string(ExternalReason reason) { return enum_word(kExternalReasons, reason); }
std::string_view to_string(OmissionReason reason) { return enum_word(kOmissionReasons, reason); }
std::string_view to_string(ResourceRetrievalSource source) { return enum_word(kSources, source); }
// Maps the active alternative's position to its word. For example, a Failed outcome has index 3
// and gives "failed".
std::string_view ResourceOutcome::kind() const { return kOutcomeKinds[value.index()]; }

// The size check comes first, so two empty spans compare equal. After that each position is
// compared with the defaulted operator==, and the loop stops at the first mismatch.
bool resource_records_equal(std::span<const ResourceRecord> a, std::span<const ResourceRecord> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

bool resource_summaries_equal(const ResourceSummary& a, const ResourceSummary& b) { return a == b; }

// ---- Writers ----

void write_json(json::Writer& out, ExternalReason reason) { out.string_value(to_string(reason)); }
void write_json(json::Writer& out, OmissionReason reason) { out.string_value(to_string(reason)); }
void write_json(json::Writer& out, ResourceRetrievalSource source) { out.string_value(to_string(source)); }

void write_json(json::Writer& out, const ResourceError& error) { model::write_record(out, kError, error); }

// The outcome is written as one flat object: "kind" first, then the active alternative's members
// through write_members, without a nested object. For example, Omitted{Limit} gives
// {"kind":"omitted","reason":"limit"}.
void write_json(json::Writer& out, const ResourceOutcome& outcome) {
  out.begin_object();
  out.key("kind").string_value(outcome.kind());
  if (auto* e = std::get_if<ResourceOutcome::Embedded>(&outcome.value)) {
    model::write_members(out, kEmbedded, *e);
  } else if (auto* x = std::get_if<ResourceOutcome::External>(&outcome.value)) {
    model::write_members(out, kExternal, *x);
  } else if (auto* o = std::get_if<ResourceOutcome::Omitted>(&outcome.value)) {
    model::write_members(out, kOmitted, *o);
  } else if (auto* f = std::get_if<ResourceOutcome::Failed>(&outcome.value)) {
    model::write_members(out, kFailed, *f);
  }
  out.end_object();
}

void write_json(json::Writer& out, const ResourceProvenance& provenance) {
  model::write_record(out, kProvenance, provenance);
}

void write_json(json::Writer& out, const ResourceRecord& record) { model::write_record(out, kRecord, record); }

void write_json(json::Writer& out, std::span<const ResourceRecord> records) {
  out.begin_array();
  for (const auto& record : records) write_json(out, record);
  out.end_array();
}

void write_json(json::Writer& out, const ResourceSummary& summary) { model::write_record(out, kSummary, summary); }

// Optional fields are written only when set, so an unset frame, resource or URL leaves its key out
// instead of writing null. The URL goes out as its redacted string through str().
void write_json(json::Writer& out, const CaptureWarning& warning) {
  out.begin_object();
  out.key("code").string_value(warning.code);
  out.key("message").string_value(warning.message);
  if (warning.frame_id) {
    out.key("frameId");
    write_json(out, *warning.frame_id);
  }
  if (warning.resource_id) {
    out.key("resourceId");
    write_json(out, *warning.resource_id);
  }
  if (warning.url) out.key("url").string_value(warning.url->str());
  out.end_object();
}

void write_json(json::Writer& out, std::span<const CaptureWarning> warnings) {
  out.begin_array();
  for (const auto& warning : warnings) write_json(out, warning);
  out.end_array();
}

// ---- Readers ----

json::Read<ExternalReason> read_external_reason(json::Source& in) {
  return read_enum_word<ExternalReason>(in, kExternalReasons);
}
json::Read<OmissionReason> read_omission_reason(json::Source& in) {
  return read_enum_word<OmissionReason>(in, kOmissionReasons);
}
json::Read<ResourceRetrievalSource> read_retrieval_source(json::Source& in) {
  return read_enum_word<ResourceRetrievalSource>(in, kSources);
}

json::Read<ResourceError> read_resource_error(json::Source& in) { return model::read_record(in, kError); }

// read_internally_tagged finds the tag and calls the lambda with the tag's position in
// kOutcomeKinds, plus a source for the remaining fields. Cases 0 to 2 read Embedded, External and
// Omitted, and the default case reads Failed, which is index 3. If reading the content fails,
// KESTRANE_TRY returns that error instead of out.
json::Read<ResourceOutcome> read_resource_outcome(json::Source& in) {
  ResourceOutcome out;
  KESTRANE_TRY(json::read_internally_tagged(
      in, kOutcomeSpec, [&](std::size_t variant, json::Source& content) -> json::Read<void> {
        switch (variant) {
          case 0: {
            KESTRANE_TRY_ASSIGN(out.value, model::read_record(content, kEmbedded));
            break;
          }
          case 1: {
            KESTRANE_TRY_ASSIGN(out.value, model::read_record(content, kExternal));
            break;
          }
          case 2: {
            KESTRANE_TRY_ASSIGN(out.value, model::read_record(content, kOmitted));
            break;
          }
          default: {
            KESTRANE_TRY_ASSIGN(out.value, model::read_record(content, kFailed));
            break;
          }
        }
        return {};
      }));
  return out;
}

json::Read<ResourceProvenance> read_resource_provenance(json::Source& in) {
  return model::read_record(in, kProvenance);
}

json::Read<ResourceRecord> read_resource_record(json::Source& in) { return model::read_record(in, kRecord); }

// Elements are read in order and appended. The first element that fails to read stops the loop,
// and the vector filled so far is dropped along with the error.
json::Read<std::vector<ResourceRecord>> read_resource_records(json::Source& in) {
  std::vector<ResourceRecord> out;
  KESTRANE_TRY(json::read_list(in, [&](json::Source& element) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(auto record, read_resource_record(element));
    out.push_back(std::move(record));
    return {};
  }));
  return out;
}

json::Read<ResourceSummary> read_resource_summary(json::Source& in) { return model::read_record(in, kSummary); }

}  // namespace kestrane::model
