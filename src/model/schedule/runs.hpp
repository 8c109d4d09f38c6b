// Batch and crawl requests, the outcome of each scheduled capture, and the results with their counters.
//
//   auto request = batch_request_from_json(text);          // types only; the scheduler validates
//   BatchResult result{2, plan_sha256, std::move(outcomes)};
//   compact_json(result)   // ...,"succeeded":1,"failed":2,"resumed":1}  (counted from the outcomes)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/reader.hpp"
#include "base/url/url.hpp"
#include "model/error/error.hpp"
#include "model/id/content_digest.hpp"
#include "model/path/portable_path.hpp"
#include "model/receipt/receipt.hpp"
#include "model/request/request.hpp"
#include "model/schedule/resume.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model::schedule {

struct BatchJob {
  std::string id;
  request::CaptureRequest request;
  friend bool operator==(const BatchJob&, const BatchJob&) = default;
};

struct BatchRequest {
  std::uint32_t schema_version = 2;
  std::vector<BatchJob> jobs;
  std::uint16_t concurrency = 4;
  std::optional<ResumeOptions> resume;
  friend bool operator==(const BatchRequest&, const BatchRequest&) = default;
};

struct CrawlRequest {
  std::uint32_t schema_version = 2;
  request::CaptureRequest seed;
  PortablePath output_directory;
  std::uint32_t maximum_pages = 100;
  std::uint16_t maximum_depth = 3;
  std::uint16_t concurrency = 4;
  bool same_origin = true;
  std::optional<ResumeOptions> resume;
  friend bool operator==(const CrawlRequest&, const CrawlRequest&) = default;
};

struct SucceededCapture {
  std::string id;
  ContentDigest request_sha256;
  CaptureReceipt result;
  friend bool operator==(const SucceededCapture&, const SucceededCapture&) = default;
};
struct FailedCapture {
  std::string id;
  ContentDigest request_sha256;
  KestraneError error;
  friend bool operator==(const FailedCapture&, const FailedCapture&) = default;
};
struct ResumedCapture {
  std::string id;
  ResumeJobRecord record;
  friend bool operator==(const ResumedCapture&, const ResumedCapture&) = default;
};

// How one job ended; the JSON tag is "status".
struct ScheduledCaptureOutcome {
  std::variant<SucceededCapture, FailedCapture, ResumedCapture> value;
  const std::string& id() const;
  // Succeeded, or resumed from a record that succeeded.
  bool counts_as_succeeded() const;
  friend bool operator==(const ScheduledCaptureOutcome&, const ScheduledCaptureOutcome&) = default;
};

struct CrawlPageOutcome {
  base::Url url;
  std::uint16_t depth = 0;
  std::uint32_t ordinal = 0;
  ScheduledCaptureOutcome capture;
  friend bool operator==(const CrawlPageOutcome&, const CrawlPageOutcome&) = default;
};

// Counters over outcomes, each saturating at 2^32 - 1.
struct OutcomeCounts {
  std::uint32_t succeeded = 0;
  std::uint32_t failed = 0;
  std::uint32_t resumed = 0;
  void add(const ScheduledCaptureOutcome& outcome);
  friend bool operator==(const OutcomeCounts&, const OutcomeCounts&) = default;
};

struct BatchResult {
  std::uint32_t schema_version = 2;
  ContentDigest plan_sha256;
  // In the order of the request's jobs.
  std::vector<ScheduledCaptureOutcome> outcomes;
  OutcomeCounts counts() const;
  friend bool operator==(const BatchResult&, const BatchResult&) = default;
};

struct CrawlResult {
  std::uint32_t schema_version = 2;
  ContentDigest plan_sha256;
  // In ascending ordinal order.
  std::vector<CrawlPageOutcome> outcomes;
  OutcomeCounts counts() const;
  friend bool operator==(const CrawlResult&, const CrawlResult&) = default;
};

void write_json(base::json::Writer& out, const ScheduledCaptureOutcome& outcome);
void write_json(base::json::Writer& out, const CrawlPageOutcome& outcome);
// The counters are computed from the outcomes as they are written.
void write_json(base::json::Writer& out, const BatchResult& result);
void write_json(base::json::Writer& out, const CrawlResult& result);

// The crawl's plan, what its plan digest covers: every field of the request that decides what is
// captured, in the request's key order; schema version, concurrency and resume options are left out.
void write_crawl_plan(base::json::Writer& out, const CrawlRequest& request);

base::json::Read<BatchJob> read_batch_job(base::json::Source& in);
base::json::Read<BatchRequest> read_batch_request(base::json::Source& in);
base::json::Read<CrawlRequest> read_crawl_request(base::json::Source& in);
base::json::Read<BatchRequest> batch_request_from_json(std::string_view text);
base::json::Read<CrawlRequest> crawl_request_from_json(std::string_view text);

}  // namespace kestrane::model::schedule
