// Records of a resumable batch or crawl: how a request asks for resuming, the recorded outcome of each
// job, the pages a crawl still has to visit, and the resume manifest file holding them.
//
//   auto manifest = resume_manifest_from_json(text);         // json::Read<ResumeManifest>
//   std::string file = write_resume_manifest(*manifest);      // readable JSON and one final line feed
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.hpp"
#include "base/url/url.hpp"
#include "model/error/error.hpp"
#include "model/id/capture_id.hpp"
#include "model/id/content_digest.hpp"
#include "model/path/portable_path.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model::schedule {

struct ResumeOptions {
  PortablePath manifest;
  bool retry_failed = false;
  friend bool operator==(const ResumeOptions&, const ResumeOptions&) = default;
};

enum class ScheduleKind : std::uint8_t { Batch, Crawl };
enum class ResumeJobStatus : std::uint8_t { Succeeded, Failed };

std::string_view to_string(ScheduleKind kind);
std::string_view to_string(ResumeJobStatus status);

struct ResumeJobRecord {
  ContentDigest request_sha256;
  ResumeJobStatus status = ResumeJobStatus::Succeeded;
  std::optional<CaptureId> capture_id;
  std::optional<ContentDigest> artifact_sha256;
  std::optional<PortablePath> artifact_path;
  std::optional<KestraneError> error;
  std::optional<base::Url> url;
  std::optional<std::uint16_t> depth;
  std::optional<std::uint32_t> ordinal;
  friend bool operator==(const ResumeJobRecord&, const ResumeJobRecord&) = default;
};

struct CrawlFrontierItem {
  base::Url url;
  std::uint16_t depth = 0;
  std::uint32_t ordinal = 0;
  friend bool operator==(const CrawlFrontierItem&, const CrawlFrontierItem&) = default;
};

struct ResumeManifest {
  std::uint32_t schema_version = 2;
  ScheduleKind kind = ScheduleKind::Batch;
  ContentDigest plan_sha256;
  // Keyed by job identifier, byte-wise ascending.
  std::map<std::string, ResumeJobRecord, std::less<>> jobs;
  std::vector<std::string> pending;
  std::vector<CrawlFrontierItem> frontier;
  friend bool operator==(const ResumeManifest&, const ResumeManifest&) = default;
};

void write_json(base::json::Writer& out, ScheduleKind kind);
void write_json(base::json::Writer& out, ResumeJobStatus status);
void write_json(base::json::Writer& out, const ResumeOptions& options);
// "requestSha256" and "status", then each present optional field in field order.
void write_json(base::json::Writer& out, const ResumeJobRecord& record);
void write_json(base::json::Writer& out, const CrawlFrontierItem& item);
void write_json(base::json::Writer& out, const ResumeManifest& manifest);
// The file's text: readable JSON followed by one line feed.
std::string write_resume_manifest(const ResumeManifest& manifest);

// null gives none.
base::json::Read<std::optional<ResumeOptions>> read_resume_options(base::json::Source& in);
base::json::Read<ScheduleKind> read_schedule_kind(base::json::Source& in);
base::json::Read<ResumeJobStatus> read_resume_job_status(base::json::Source& in);
base::json::Read<ResumeJobRecord> read_resume_job_record(base::json::Source& in);
// An identifier given twice is refused ("duplicate field `id`").
base::json::Read<std::map<std::string, ResumeJobRecord, std::less<>>> read_resume_jobs(base::json::Source& in);
base::json::Read<CrawlFrontierItem> read_crawl_frontier_item(base::json::Source& in);
base::json::Read<std::vector<CrawlFrontierItem>> read_crawl_frontier(base::json::Source& in);
base::json::Read<ResumeManifest> read_resume_manifest(base::json::Source& in);
base::json::Read<ResumeManifest> resume_manifest_from_json(std::string_view text);

// An absolute URL from a JSON string; the parser's refusal becomes the read error.
base::json::Read<base::Url> read_absolute_url(base::json::Source& in);

}  // namespace kestrane::model::schedule
