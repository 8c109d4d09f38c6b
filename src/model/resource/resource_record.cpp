#include "model/resource/resource_record.hpp"

#include <array>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "model/enum_words.hpp"

namespace kestrane::model {

namespace json = base::json;

namespace {

constexpr std::array<std::string_view, 3> kExternalReasons = {"policy", "unsupported-scheme", "explicitly-preserved"};
constexpr std::array<std::string_view, 4> kOmissionReasons = {"non-rendering", "sanitized", "sensitive", "limit"};
constexpr std::array<std::string_view, 5> kSources = {"inline-data", "observed-response", "browser-context-fetch",
                                                      "owning-frame-read", "local-file-read"};
constexpr std::array<std::string_view, 4> kOutcomeKinds = {"embedded", "external", "omitted", "failed"};

constexpr json::Field kErrorFields[] = {{"code"}, {"message"}, {"retryable"}};
constexpr json::RecordSpec kErrorSpec{"struct ResourceError", kErrorFields};

constexpr json::Field kEmbeddedFields[] = {{"digest"}, {"mediaType"}, {"bytes"}};
constexpr json::RecordSpec kEmbeddedSpec{"struct variant ResourceOutcome::Embedded", kEmbeddedFields};
constexpr json::Field kExternalFields[] = {{"url"}, {"urlSha256"}, {"reason"}};
constexpr json::RecordSpec kExternalSpec{"struct variant ResourceOutcome::External", kExternalFields};
constexpr json::Field kOmittedFields[] = {{"reason"}};
constexpr json::RecordSpec kOmittedSpec{"struct variant ResourceOutcome::Omitted", kOmittedFields};
constexpr json::Field kFailedFields[] = {{"error"}};
constexpr json::RecordSpec kFailedSpec{"struct variant ResourceOutcome::Failed", kFailedFields};
constexpr json::InternalTagSpec kOutcomeSpec{"internally tagged enum ResourceOutcome", "kind", kOutcomeKinds};

constexpr json::Field kProvenanceFields[] = {{"source"},
                                             {"finalUrl"},
                                             {"finalUrlSha256"},
                                             {"status", json::Presence::optional},
                                             {"redirects", json::Presence::optional},
                                             {"receivedBytes"}};
constexpr json::RecordSpec kProvenanceSpec{"struct ResourceProvenance", kProvenanceFields};

constexpr json::Field kRecordFields[] = {{"id"},     {"frameId"},
                                         {"requestedUrl"}, {"requestedUrlSha256"},
                                         {"outcome"}, {"provenance", json::Presence::defaulted}};
constexpr json::RecordSpec kRecordSpec{"struct ResourceRecord", kRecordFields};

constexpr json::Field kSummaryFields[] = {{"discovered"}, {"embedded"}, {"external"},
                                          {"omitted"},    {"failed"},   {"embeddedBytes"}};
constexpr json::RecordSpec kSummarySpec{"struct ResourceSummary", kSummaryFields};

}  // namespace

std::string_view to_string(ExternalReason reason) { return enum_word(kExternalReasons, reason); }
std::string_view to_string(OmissionReason reason) { return enum_word(kOmissionReasons, reason); }
std::string_view to_string(ResourceRetrievalSource source) { return enum_word(kSources, source); }
std::string_view ResourceOutcome::kind() const { return kOutcomeKinds[value.index()]; }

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

void write_json(json::Writer& out, const ResourceError& error) {
  out.begin_object();
  out.key("code").string_value(error.code.str());
  out.key("message").string_value(error.message);
  out.key("retryable").bool_value(error.retryable);
  out.end_object();
}

void write_json(json::Writer& out, const ResourceOutcome& outcome) {
  out.begin_object();
  out.key("kind").string_value(outcome.kind());
  if (auto* e = std::get_if<ResourceOutcome::Embedded>(&outcome.value)) {
    out.key("digest");
    write_json(out, e->digest);
    out.key("mediaType").string_value(e->media_type);
    out.key("bytes").uint_value(e->bytes);
  } else if (auto* x = std::get_if<ResourceOutcome::External>(&outcome.value)) {
    out.key("url");
    write_json(out, x->url);
    out.key("urlSha256");
    write_json(out, x->url_sha256);
    out.key("reason");
    write_json(out, x->reason);
  } else if (auto* o = std::get_if<ResourceOutcome::Omitted>(&outcome.value)) {
    out.key("reason");
    write_json(out, o->reason);
  } else if (auto* f = std::get_if<ResourceOutcome::Failed>(&outcome.value)) {
    out.key("error");
    write_json(out, f->error);
  }
  out.end_object();
}

void write_json(json::Writer& out, const ResourceProvenance& provenance) {
  out.begin_object();
  out.key("source");
  write_json(out, provenance.source);
  out.key("finalUrl");
  write_json(out, provenance.final_url);
  out.key("finalUrlSha256");
  write_json(out, provenance.final_url_sha256);
  if (provenance.status) out.key("status").uint_value(*provenance.status);
  out.key("redirects").begin_array();
  for (const auto& url : provenance.redirects) write_json(out, url);
  out.end_array();
  out.key("receivedBytes").uint_value(provenance.received_bytes);
  out.end_object();
}

void write_json(json::Writer& out, const ResourceRecord& record) {
  out.begin_object();
  out.key("id");
  write_json(out, record.id);
  out.key("frameId");
  write_json(out, record.frame_id);
  out.key("requestedUrl");
  write_json(out, record.requested_url);
  out.key("requestedUrlSha256");
  write_json(out, record.requested_url_sha256);
  out.key("outcome");
  write_json(out, record.outcome);
  if (record.provenance) {
    out.key("provenance");
    write_json(out, *record.provenance);
  }
  out.end_object();
}

void write_json(json::Writer& out, std::span<const ResourceRecord> records) {
  out.begin_array();
  for (const auto& record : records) write_json(out, record);
  out.end_array();
}

void write_json(json::Writer& out, const ResourceSummary& summary) {
  out.begin_object();
  out.key("discovered").uint_value(summary.discovered);
  out.key("embedded").uint_value(summary.embedded);
  out.key("external").uint_value(summary.external);
  out.key("omitted").uint_value(summary.omitted);
  out.key("failed").uint_value(summary.failed);
  out.key("embeddedBytes").uint_value(summary.embedded_bytes);
  out.end_object();
}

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

json::Read<ResourceError> read_resource_error(json::Source& in) {
  ResourceError out;
  KESTRANE_TRY(json::read_record(in, kErrorSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: {
        KESTRANE_TRY_ASSIGN(std::string code, json::read_string(v));
        out.code = ErrorCode::from_static(code);
        break;
      }
      case 1: { KESTRANE_TRY_ASSIGN(out.message, json::read_string(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(out.retryable, json::read_bool(v)); break; }
    }
    return {};
  }));
  return out;
}

json::Read<ResourceOutcome> read_resource_outcome(json::Source& in) {
  ResourceOutcome out;
  KESTRANE_TRY(json::read_internally_tagged(in, kOutcomeSpec, [&](std::size_t variant, json::Source& content) -> json::Read<void> {
    switch (variant) {
      case 0: {
        ResourceOutcome::Embedded e;
        KESTRANE_TRY(json::read_record(content, kEmbeddedSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
          switch (field) {
            case 0: { KESTRANE_TRY_ASSIGN(e.digest, read_content_digest(v)); break; }
            case 1: { KESTRANE_TRY_ASSIGN(e.media_type, json::read_string(v)); break; }
            case 2: { KESTRANE_TRY_ASSIGN(e.bytes, json::read_u64(v)); break; }
          }
          return {};
        }));
        out.value = std::move(e);
        break;
      }
      case 1: {
        ResourceOutcome::External x;
        KESTRANE_TRY(json::read_record(content, kExternalSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
          switch (field) {
            case 0: { KESTRANE_TRY_ASSIGN(x.url, read_redacted_url(v)); break; }
            case 1: { KESTRANE_TRY_ASSIGN(x.url_sha256, read_content_digest(v)); break; }
            case 2: { KESTRANE_TRY_ASSIGN(x.reason, read_external_reason(v)); break; }
          }
          return {};
        }));
        out.value = std::move(x);
        break;
      }
      case 2: {
        ResourceOutcome::Omitted o;
        KESTRANE_TRY(json::read_record(content, kOmittedSpec, [&](std::size_t, json::Source& v) -> json::Read<void> {
          KESTRANE_TRY_ASSIGN(o.reason, read_omission_reason(v));
          return {};
        }));
        out.value = o;
        break;
      }
      default: {
        ResourceOutcome::Failed f;
        KESTRANE_TRY(json::read_record(content, kFailedSpec, [&](std::size_t, json::Source& v) -> json::Read<void> {
          KESTRANE_TRY_ASSIGN(f.error, read_resource_error(v));
          return {};
        }));
        out.value = std::move(f);
        break;
      }
    }
    return {};
  }));
  return out;
}

json::Read<ResourceProvenance> read_resource_provenance(json::Source& in) {
  ResourceProvenance out;
  KESTRANE_TRY(json::read_record(in, kProvenanceSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(out.source, read_retrieval_source(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(out.final_url, read_redacted_url(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(out.final_url_sha256, read_content_digest(v)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(out.status, json::read_optional(v, json::read_u16)); break; }
      case 4: { KESTRANE_TRY_ASSIGN(out.redirects, read_redacted_url_list(v)); break; }
      case 5: { KESTRANE_TRY_ASSIGN(out.received_bytes, json::read_u64(v)); break; }
    }
    return {};
  }));
  return out;
}

json::Read<ResourceRecord> read_resource_record(json::Source& in) {
  ResourceRecord out;
  KESTRANE_TRY(json::read_record(in, kRecordSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(out.id, read_resource_id(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(out.frame_id, read_frame_id(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(out.requested_url, read_redacted_url(v)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(out.requested_url_sha256, read_content_digest(v)); break; }
      case 4: { KESTRANE_TRY_ASSIGN(out.outcome, read_resource_outcome(v)); break; }
      case 5: { KESTRANE_TRY_ASSIGN(out.provenance, json::read_optional(v, read_resource_provenance)); break; }
    }
    return {};
  }));
  return out;
}

json::Read<std::vector<ResourceRecord>> read_resource_records(json::Source& in) {
  std::vector<ResourceRecord> out;
  KESTRANE_TRY(json::read_list(in, [&](json::Source& element) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(auto record, read_resource_record(element));
    out.push_back(std::move(record));
    return {};
  }));
  return out;
}

json::Read<ResourceSummary> read_resource_summary(json::Source& in) {
  ResourceSummary out;
  KESTRANE_TRY(json::read_record(in, kSummarySpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(out.discovered, json::read_u32(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(out.embedded, json::read_u32(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(out.external, json::read_u32(v)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(out.omitted, json::read_u32(v)); break; }
      case 4: { KESTRANE_TRY_ASSIGN(out.failed, json::read_u32(v)); break; }
      case 5: { KESTRANE_TRY_ASSIGN(out.embedded_bytes, json::read_u64(v)); break; }
    }
    return {};
  }));
  return out;
}

}  // namespace kestrane::model
