/*
 * Defines the JSON forms of resume records through RecordFields tables. Each entry pairs a member
 * pointer with its reader, an optional writer, a key name and whether it may be missing.
 * write_record and read_record both walk the same table, so key names, key order, positional order
 * and defaults cannot drift apart. Enumerations map through word tables. The manifest's jobs are a
 * JSON object keyed by job id: reading refuses a repeated id, and writing follows the map's byte
 * order. write_resume_manifest gives the file's pretty text ending in a line feed.
 */
#include "model/schedule/resume.hpp"

#include <array>

#include "model/enum_words.hpp"
#include "model/record_fields.hpp"

namespace kestrane::model::schedule {

namespace json = base::json;

namespace {

// Words are listed in the same order as the enumerators, Batch then Crawl and Succeeded then
// Failed, for enum_word and read_enum_word.
constexpr std::array<std::string_view, 2> kKinds = {"batch", "crawl"};
constexpr std::array<std::string_view, 2> kStatuses = {"succeeded", "failed"};

// Relative or malformed text is refused with the URL parser's own message, e.g. "/relative" in the
// tests.
json::Read<base::Url> read_absolute_url(json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::string text, json::read_string(in));
  auto url = base::Url::parse(text);
  if (!url) return base::err(json::custom(base::url_error_message(url.error())));
  return std::move(url).value();
}

constexpr auto kDefaulted = json::Presence::defaulted;

}  // namespace

// Declared ahead of the tables that name them.
json::Read<ResumeJobStatus> read_resume_job_status(json::Source& in);
json::Read<ScheduleKind> read_schedule_kind(json::Source& in);

namespace {

// manifest is required and retryFailed defaults to false; the positional form is [manifest,
// retryFailed], and an empty array is refused.
constexpr model::RecordFields kOptions{
    "struct ResumeOptions",
    json::UnknownFields::refuse,
    {model::member<&ResumeOptions::manifest, read_portable_path>("manifest"),
     model::member<&ResumeOptions::retry_failed, json::read_bool>("retryFailed", kDefaulted)}};

using J = ResumeJobRecord;
// Table order is both the written key order and the nine-element positional order. optional_member
// writes nothing for an empty value and reads null as empty, so {"captureId":null} reads back and
// then writes without that key.
constexpr model::RecordFields kRecord{
    "struct ResumeJobRecord",
    json::UnknownFields::refuse,
    {model::member<&J::request_sha256, read_content_digest>("requestSha256"),
     model::member<&J::status, read_resume_job_status>("status"),
     model::optional_member<&J::capture_id, read_capture_id>("captureId", kDefaulted),
     model::optional_member<&J::artifact_sha256, read_content_digest>("artifactSha256", kDefaulted),
     model::optional_member<&J::artifact_path, read_portable_path>("artifactPath", kDefaulted),
     model::optional_member<&J::error, read_error>("error", kDefaulted),
     model::optional_member<&J::url, read_absolute_url, model::write_href>("url", kDefaulted),
     model::optional_member<&J::depth, json::read_u16>("depth", kDefaulted),
     model::optional_member<&J::ordinal, json::read_u32>("ordinal", kDefaulted)}};

// All three fields are required: a frontier item without an ordinal is refused.
constexpr model::RecordFields kFrontier{
    "struct CrawlFrontierItem",
    json::UnknownFields::refuse,
    {model::member<&CrawlFrontierItem::url, read_absolute_url, model::write_href>("url"),
     model::member<&CrawlFrontierItem::depth, json::read_u16>("depth"),
     model::member<&CrawlFrontierItem::ordinal, json::read_u32>("ordinal")}};

// Jobs as an object keyed by identifier (the map keeps them in byte order).
void write_jobs(json::Writer& out, const std::map<std::string, ResumeJobRecord, std::less<>>& jobs) {
  // Each job id becomes a key as it stands; the map's ordering is what makes the output
  // byte-ordered, whatever order the input had.
  out.begin_object();
  for (const auto& [id, record] : jobs) {
    out.key(id);
    write_json(out, record);
  }
  out.end_object();
}

using M = ResumeManifest;
// jobs, pending and frontier are defaulted, so a manifest with only the first three fields reads
// with empty collections, yet the writer still emits all six keys.
constexpr model::RecordFields kManifest{"struct ResumeManifest",
                                        json::UnknownFields::refuse,
                                        {model::member<&M::schema_version, json::read_u32>("schemaVersion"),
                                         model::member<&M::kind, read_schedule_kind>("kind"),
                                         model::member<&M::plan_sha256, read_content_digest>("planSha256"),
                                         model::member<&M::jobs, read_resume_jobs, write_jobs>("jobs", kDefaulted),
                                         model::member<&M::pending, read_string_list>("pending", kDefaulted),
                                         model::member<&M::frontier, read_crawl_frontier>("frontier", kDefaulted)}};

}  // namespace

std::string_view to_string(ScheduleKind kind) { return enum_word(kKinds, kind); }
std::string_view to_string(ResumeJobStatus status) { return enum_word(kStatuses, status); }

void write_json(json::Writer& out, ScheduleKind kind) { out.string_value(to_string(kind)); }
void write_json(json::Writer& out, ResumeJobStatus status) { out.string_value(to_string(status)); }

void write_json(json::Writer& out, const ResumeOptions& options) { model::write_record(out, kOptions, options); }

void write_json(json::Writer& out, const ResumeJobRecord& r) { model::write_record(out, kRecord, r); }

void write_json(json::Writer& out, const CrawlFrontierItem& item) { model::write_record(out, kFrontier, item); }

void write_json(json::Writer& out, const ResumeManifest& m) { model::write_record(out, kManifest, m); }

// The writer lives in its own block so it is finished with the sink before the final line feed is
// put and the text taken.
std::string write_resume_manifest(const ResumeManifest& manifest) {
  base::BufferSink sink;
  {
    json::Writer writer(sink, json::Layout::pretty);
    write_json(writer, manifest);
  }
  sink.put('\n');
  return std::move(sink).take();
}

// null gives std::nullopt; any other value must be a full ResumeOptions record.
json::Read<std::optional<ResumeOptions>> read_resume_options(json::Source& in) {
  return json::read_optional(in, [](json::Source& src) { return model::read_record(src, kOptions); });
}

json::Read<ScheduleKind> read_schedule_kind(json::Source& in) { return read_enum_word<ScheduleKind>(in, kKinds); }
json::Read<ResumeJobStatus> read_resume_job_status(json::Source& in) {
  return read_enum_word<ResumeJobStatus>(in, kStatuses);
}

json::Read<ResumeJobRecord> read_resume_job_record(json::Source& in) { return model::read_record(in, kRecord); }

json::Read<std::map<std::string, ResumeJobRecord, std::less<>>> read_resume_jobs(json::Source& in) {
  std::map<std::string, ResumeJobRecord, std::less<>> out;
  KESTRANE_TRY(json::read_map(in, [&](std::string_view key, json::Source& v) -> json::Read<void> {
    std::string id(key);  // the key view does not survive reading the value
    // The check runs before the value is read, and the error names the repeated id, e.g.
    // "duplicate field `b`".
    if (out.contains(id)) return base::err(json::duplicate_field(id));
    KESTRANE_TRY_ASSIGN(auto record, read_resume_job_record(v));
    out.emplace(std::move(id), std::move(record));
    return {};
  }));
  return out;
}

json::Read<CrawlFrontierItem> read_crawl_frontier_item(json::Source& in) { return model::read_record(in, kFrontier); }

// Items keep their array order; the first bad item fails the whole list.
json::Read<std::vector<CrawlFrontierItem>> read_crawl_frontier(json::Source& in) {
  std::vector<CrawlFrontierItem> out;
  KESTRANE_TRY(json::read_list(in, [&](json::Source& element) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(auto item, read_crawl_frontier_item(element));
    out.push_back(std::move(item));
    return {};
  }));
  return out;
}

json::Read<ResumeManifest> read_resume_manifest(json::Source& in) { return model::read_record(in, kManifest); }

// The whole text must hold exactly one manifest; see json::read_text.
json::Read<ResumeManifest> resume_manifest_from_json(std::string_view text) {
  return json::read_text(text, [](json::Source& in) { return read_resume_manifest(in); });
}

}  // namespace kestrane::model::schedule
