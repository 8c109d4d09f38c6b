#include "model/schedule/resume.hpp"

#include <array>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "model/enum_words.hpp"

namespace kestrane::model::schedule {

namespace json = base::json;

namespace {

constexpr std::array<std::string_view, 2> kKinds = {"batch", "crawl"};
constexpr std::array<std::string_view, 2> kStatuses = {"succeeded", "failed"};

constexpr json::Field kOptionsFields[] = {{"manifest"}, {"retryFailed", json::Presence::defaulted}};
constexpr json::RecordSpec kOptionsSpec{"struct ResumeOptions", kOptionsFields, json::UnknownFields::refuse};

constexpr json::Field kRecordFields[] = {
    {"requestSha256"},
    {"status"},
    {"captureId", json::Presence::defaulted},
    {"artifactSha256", json::Presence::defaulted},
    {"artifactPath", json::Presence::defaulted},
    {"error", json::Presence::defaulted},
    {"url", json::Presence::defaulted},
    {"depth", json::Presence::defaulted},
    {"ordinal", json::Presence::defaulted},
};
constexpr json::RecordSpec kRecordSpec{"struct ResumeJobRecord", kRecordFields, json::UnknownFields::refuse};

constexpr json::Field kFrontierFields[] = {{"url"}, {"depth"}, {"ordinal"}};
constexpr json::RecordSpec kFrontierSpec{"struct CrawlFrontierItem", kFrontierFields, json::UnknownFields::refuse};

constexpr json::Field kManifestFields[] = {{"schemaVersion"},
                                           {"kind"},
                                           {"planSha256"},
                                           {"jobs", json::Presence::defaulted},
                                           {"pending", json::Presence::defaulted},
                                           {"frontier", json::Presence::defaulted}};
constexpr json::RecordSpec kManifestSpec{"struct ResumeManifest", kManifestFields, json::UnknownFields::refuse};

}  // namespace

std::string_view to_string(ScheduleKind kind) { return enum_word(kKinds, kind); }
std::string_view to_string(ResumeJobStatus status) { return enum_word(kStatuses, status); }

void write_json(json::Writer& out, ScheduleKind kind) { out.string_value(to_string(kind)); }
void write_json(json::Writer& out, ResumeJobStatus status) { out.string_value(to_string(status)); }

void write_json(json::Writer& out, const ResumeOptions& options) {
  out.begin_object();
  out.key("manifest");
  model::write_json(out, options.manifest);
  out.key("retryFailed").bool_value(options.retry_failed);
  out.end_object();
}

void write_json(json::Writer& out, const ResumeJobRecord& r) {
  out.begin_object();
  out.key("requestSha256");
  model::write_json(out, r.request_sha256);
  out.key("status");
  write_json(out, r.status);
  if (r.capture_id) {
    out.key("captureId");
    model::write_json(out, *r.capture_id);
  }
  if (r.artifact_sha256) {
    out.key("artifactSha256");
    model::write_json(out, *r.artifact_sha256);
  }
  if (r.artifact_path) {
    out.key("artifactPath");
    model::write_json(out, *r.artifact_path);
  }
  if (r.error) {
    out.key("error");
    r.error->write_json(out);
  }
  if (r.url) out.key("url").string_value(r.url->href());
  if (r.depth) out.key("depth").uint_value(*r.depth);
  if (r.ordinal) out.key("ordinal").uint_value(*r.ordinal);
  out.end_object();
}

void write_json(json::Writer& out, const CrawlFrontierItem& item) {
  out.begin_object();
  out.key("url").string_value(item.url.href());
  out.key("depth").uint_value(item.depth);
  out.key("ordinal").uint_value(item.ordinal);
  out.end_object();
}

void write_json(json::Writer& out, const ResumeManifest& m) {
  out.begin_object();
  out.key("schemaVersion").uint_value(m.schema_version);
  out.key("kind");
  write_json(out, m.kind);
  out.key("planSha256");
  model::write_json(out, m.plan_sha256);
  out.key("jobs").begin_object();
  for (const auto& [id, record] : m.jobs) {
    out.key(id);
    write_json(out, record);
  }
  out.end_object();
  out.key("pending").begin_array();
  for (const auto& id : m.pending) out.string_value(id);
  out.end_array();
  out.key("frontier").begin_array();
  for (const auto& item : m.frontier) write_json(out, item);
  out.end_array();
  out.end_object();
}

std::string write_resume_manifest(const ResumeManifest& manifest) {
  base::BufferSink sink;
  {
    json::Writer writer(sink, json::Layout::pretty);
    write_json(writer, manifest);
  }
  sink.put('\n');
  return std::move(sink).take();
}

json::Read<base::Url> read_absolute_url(json::Source& in) {
  KESTRANE_TRY_ASSIGN(std::string text, json::read_string(in));
  auto url = base::Url::parse(text);
  if (!url) return base::err(json::custom(base::url_error_message(url.error())));
  return std::move(url).value();
}

json::Read<std::optional<ResumeOptions>> read_resume_options(json::Source& in) {
  return json::read_optional(in, [](json::Source& src) -> json::Read<ResumeOptions> {
    ResumeOptions out;
    KESTRANE_TRY(json::read_record(src, kOptionsSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
      if (field == 0) {
        KESTRANE_TRY_ASSIGN(out.manifest, read_portable_path(v));
      } else {
        KESTRANE_TRY_ASSIGN(out.retry_failed, json::read_bool(v));
      }
      return {};
    }));
    return out;
  });
}

json::Read<ScheduleKind> read_schedule_kind(json::Source& in) { return read_enum_word<ScheduleKind>(in, kKinds); }
json::Read<ResumeJobStatus> read_resume_job_status(json::Source& in) {
  return read_enum_word<ResumeJobStatus>(in, kStatuses);
}

json::Read<ResumeJobRecord> read_resume_job_record(json::Source& in) {
  ResumeJobRecord r;
  KESTRANE_TRY(json::read_record(in, kRecordSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(r.request_sha256, read_content_digest(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(r.status, read_resume_job_status(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(r.capture_id, json::read_optional(v, read_capture_id)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(r.artifact_sha256, json::read_optional(v, read_content_digest)); break; }
      case 4: { KESTRANE_TRY_ASSIGN(r.artifact_path, json::read_optional(v, read_portable_path)); break; }
      case 5: { KESTRANE_TRY_ASSIGN(r.error, json::read_optional(v, read_error)); break; }
      case 6: { KESTRANE_TRY_ASSIGN(r.url, json::read_optional(v, read_absolute_url)); break; }
      case 7: { KESTRANE_TRY_ASSIGN(r.depth, json::read_optional(v, json::read_u16)); break; }
      case 8: { KESTRANE_TRY_ASSIGN(r.ordinal, json::read_optional(v, json::read_u32)); break; }
    }
    return {};
  }));
  return r;
}

json::Read<std::map<std::string, ResumeJobRecord, std::less<>>> read_resume_jobs(json::Source& in) {
  std::map<std::string, ResumeJobRecord, std::less<>> out;
  KESTRANE_TRY(json::read_map(in, [&](std::string_view key, json::Source& v) -> json::Read<void> {
    std::string id(key);  // the key view does not survive reading the value
    KESTRANE_TRY_ASSIGN(auto record, read_resume_job_record(v));
    out.insert_or_assign(std::move(id), std::move(record));
    return {};
  }));
  return out;
}

json::Read<CrawlFrontierItem> read_crawl_frontier_item(json::Source& in) {
  CrawlFrontierItem item;
  KESTRANE_TRY(json::read_record(in, kFrontierSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(item.url, read_absolute_url(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(item.depth, json::read_u16(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(item.ordinal, json::read_u32(v)); break; }
    }
    return {};
  }));
  return item;
}

json::Read<std::vector<CrawlFrontierItem>> read_crawl_frontier(json::Source& in) {
  std::vector<CrawlFrontierItem> out;
  KESTRANE_TRY(json::read_list(in, [&](json::Source& element) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(auto item, read_crawl_frontier_item(element));
    out.push_back(std::move(item));
    return {};
  }));
  return out;
}

json::Read<ResumeManifest> read_resume_manifest(json::Source& in) {
  ResumeManifest m;
  KESTRANE_TRY(json::read_record(in, kManifestSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(m.schema_version, json::read_u32(v)); break; }
      case 1: { KESTRANE_TRY_ASSIGN(m.kind, read_schedule_kind(v)); break; }
      case 2: { KESTRANE_TRY_ASSIGN(m.plan_sha256, read_content_digest(v)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(m.jobs, read_resume_jobs(v)); break; }
      case 4: {
        KESTRANE_TRY(json::read_list(v, [&](json::Source& element) -> json::Read<void> {
          KESTRANE_TRY_ASSIGN(auto id, json::read_string(element));
          m.pending.push_back(std::move(id));
          return {};
        }));
        break;
      }
      case 5: { KESTRANE_TRY_ASSIGN(m.frontier, read_crawl_frontier(v)); break; }
    }
    return {};
  }));
  return m;
}

json::Read<ResumeManifest> resume_manifest_from_json(std::string_view text) {
  return json::read_text(text, [](json::Source& in) { return read_resume_manifest(in); });
}

}  // namespace kestrane::model::schedule
