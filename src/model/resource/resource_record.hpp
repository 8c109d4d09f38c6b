// Resource records: what became of every resource reference a capture discovered, where retrieved bytes
// came from, the counters over all records, and capture warnings.
//
//   ResourceRecord r{ResourceId{3}, FrameId{1}, RedactedUrl("https://a.test/x.css"), digest,
//                    ResourceOutcome{ResourceOutcome::Omitted{OmissionReason::Limit}}, std::nullopt};
//   compact_json(r)   // {"id":3,"frameId":1,...,"outcome":{"kind":"omitted","reason":"limit"}}
//
// Readers skip keys they do not list and accept the positional (array) form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"
#include "model/error/error.hpp"
#include "model/id/content_digest.hpp"
#include "model/id/ids.hpp"
#include "model/url_value/redaction.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model {

enum class ExternalReason : std::uint8_t { Policy, UnsupportedScheme, ExplicitlyPreserved };
enum class OmissionReason : std::uint8_t { NonRendering, Sanitized, Sensitive, Limit };
enum class ResourceRetrievalSource : std::uint8_t {
  InlineData,
  ObservedResponse,
  BrowserContextFetch,
  OwningFrameRead,
  LocalFileRead
};

std::string_view to_string(ExternalReason reason);
std::string_view to_string(OmissionReason reason);
std::string_view to_string(ResourceRetrievalSource source);

// Why a resource failed; the code is kept as read, without consulting the catalog.
struct ResourceError {
  ErrorCode code;
  std::string message;
  bool retryable = false;
  friend bool operator==(const ResourceError&, const ResourceError&) = default;
};

struct EmbeddedOutcome {
  ContentDigest digest;
  std::string media_type;
  std::uint64_t bytes = 0;
  friend bool operator==(const EmbeddedOutcome&, const EmbeddedOutcome&) = default;
};
struct ExternalOutcome {
  RedactedUrl url;
  ContentDigest url_sha256;
  ExternalReason reason = ExternalReason::Policy;
  friend bool operator==(const ExternalOutcome&, const ExternalOutcome&) = default;
};
struct OmittedOutcome {
  OmissionReason reason = OmissionReason::NonRendering;
  friend bool operator==(const OmittedOutcome&, const OmittedOutcome&) = default;
};
struct FailedOutcome {
  ResourceError error;
  friend bool operator==(const FailedOutcome&, const FailedOutcome&) = default;
};

struct ResourceOutcome {
  using Embedded = EmbeddedOutcome;
  using External = ExternalOutcome;
  using Omitted = OmittedOutcome;
  using Failed = FailedOutcome;

  std::variant<Embedded, External, Omitted, Failed> value;

  // "embedded", "external", "omitted" or "failed".
  std::string_view kind() const;
  friend bool operator==(const ResourceOutcome&, const ResourceOutcome&) = default;
};

struct ResourceProvenance {
  ResourceRetrievalSource source = ResourceRetrievalSource::ObservedResponse;
  RedactedUrl final_url;
  ContentDigest final_url_sha256;
  std::optional<std::uint16_t> status;
  std::vector<RedactedUrl> redirects;
  std::uint64_t received_bytes = 0;
  friend bool operator==(const ResourceProvenance&, const ResourceProvenance&) = default;
};

struct ResourceRecord {
  ResourceId id;
  FrameId frame_id;
  RedactedUrl requested_url;
  ContentDigest requested_url_sha256;
  ResourceOutcome outcome;
  std::optional<ResourceProvenance> provenance;
  friend bool operator==(const ResourceRecord&, const ResourceRecord&) = default;
};

struct ResourceSummary {
  std::uint32_t discovered = 0;
  std::uint32_t embedded = 0;
  std::uint32_t external = 0;
  std::uint32_t omitted = 0;
  std::uint32_t failed = 0;
  std::uint64_t embedded_bytes = 0;
  friend bool operator==(const ResourceSummary&, const ResourceSummary&) = default;
};

// The code of the warning that the page's main document answered an error status (the page is captured
// as the server showed it).
inline constexpr std::string_view kMainDocumentStatusWarning = "kestrane.navigation.status";

struct CaptureWarning {
  std::string code;
  std::string message;
  std::optional<FrameId> frame_id;
  std::optional<ResourceId> resource_id;
  // The resource's requested URL, redacted, when the warning concerns one: a receipt carries no
  // resource records to look the identifier up in.
  std::optional<RedactedUrl> url;
  friend bool operator==(const CaptureWarning&, const CaptureWarning&) = default;
};

// Same length and equal records at the same positions.
bool resource_records_equal(std::span<const ResourceRecord> a, std::span<const ResourceRecord> b);
bool resource_summaries_equal(const ResourceSummary& a, const ResourceSummary& b);

void write_json(base::json::Writer& out, ExternalReason reason);
void write_json(base::json::Writer& out, OmissionReason reason);
void write_json(base::json::Writer& out, ResourceRetrievalSource source);
void write_json(base::json::Writer& out, const ResourceError& error);
void write_json(base::json::Writer& out, const ResourceOutcome& outcome);
void write_json(base::json::Writer& out, const ResourceProvenance& provenance);
void write_json(base::json::Writer& out, const ResourceRecord& record);
void write_json(base::json::Writer& out, std::span<const ResourceRecord> records);
void write_json(base::json::Writer& out, const ResourceSummary& summary);
void write_json(base::json::Writer& out, const CaptureWarning& warning);
void write_json(base::json::Writer& out, std::span<const CaptureWarning> warnings);

base::json::Read<ExternalReason> read_external_reason(base::json::Source& in);
base::json::Read<OmissionReason> read_omission_reason(base::json::Source& in);
base::json::Read<ResourceRetrievalSource> read_retrieval_source(base::json::Source& in);
base::json::Read<ResourceError> read_resource_error(base::json::Source& in);
base::json::Read<ResourceOutcome> read_resource_outcome(base::json::Source& in);
base::json::Read<ResourceProvenance> read_resource_provenance(base::json::Source& in);
base::json::Read<ResourceRecord> read_resource_record(base::json::Source& in);
// A JSON array of records (anything else: "invalid type: ..., expected a sequence").
base::json::Read<std::vector<ResourceRecord>> read_resource_records(base::json::Source& in);
base::json::Read<ResourceSummary> read_resource_summary(base::json::Source& in);

}  // namespace kestrane::model
