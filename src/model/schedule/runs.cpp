/*
 * Reads batch and crawl requests from JSON through field tables, counts the outcomes of scheduled
 * captures, writes outcomes and results as JSON, and writes a crawl's plan. Each RecordFields
 * table pairs a struct member with a reader and, unless marked kReadOnly, a writer. read_record
 * walks a table both for keyed objects and for positional arrays. write_crawl_plan reuses the
 * crawl table's writers, and a static_assert keeps that table split into plan fields and run
 * fields. Result counters are recomputed from the outcomes each time a result is written, so they
 * cannot drift from the written list.
 */
#include "model/schedule/runs.hpp"

#include <limits>

#include "model/record_fields.hpp"

namespace kestrane::model::schedule {

namespace json = base::json;

namespace {

// Batch requests are only ever read.
constexpr auto kDefaulted = json::Presence::defaulted;
constexpr auto kReadOnly = model::read_only;

// Both keys are required and unknown keys are refused; as the tests show, a job also reads from a
// two-element array such as ["b", request].
constexpr model::RecordFields kJob{
    "struct BatchJob",
    json::UnknownFields::refuse,
    {model::member<&BatchJob::id, json::read_string, kReadOnly>("id"),
     model::member<&BatchJob::request, request::read_capture_request, kReadOnly>("request")}};

// Reads the list element by element, and the first job that fails to read ends the whole read with
// its error; an empty list gives an empty vector. Ids are not checked for duplicates here.
json::Read<std::vector<BatchJob>> read_batch_jobs(json::Source& in) {
  std::vector<BatchJob> jobs;
  KESTRANE_TRY(json::read_list(in, [&](json::Source& element) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(auto job, model::read_record(element, kJob));
    jobs.push_back(std::move(job));
    return {};
  }));
  return jobs;
}

// schemaVersion and jobs are required, while concurrency and resume may be absent and then keep
// the struct defaults (4 and an empty optional). The entry order is also the element order of the
// positional array form.
constexpr model::RecordFields kBatch{
    "struct BatchRequest",
    json::UnknownFields::refuse,
    {model::member<&BatchRequest::schema_version, json::read_u32, kReadOnly>("schemaVersion"),
     model::member<&BatchRequest::jobs, read_batch_jobs, kReadOnly>("jobs"),
     model::member<&BatchRequest::concurrency, json::read_u16, kReadOnly>("concurrency", kDefaulted),
     model::member<&BatchRequest::resume, read_resume_options, kReadOnly>("resume", kDefaulted)}};

// The fields that say what a crawl captures are written too, as its plan (write_crawl_plan); the
// others say only how it runs, and a field must be one or the other.
using Crawl = CrawlRequest;
// The entry order is both the positional array order and the key order that write_crawl_plan
// emits. Only seed and outputDirectory are required.
constexpr model::RecordFields kCrawl{
    "struct CrawlRequest",
    json::UnknownFields::refuse,
    {model::member<&Crawl::schema_version, json::read_u32, kReadOnly>("schemaVersion"),
     model::member<&Crawl::seed, request::read_capture_request>("seed"),
     model::member<&Crawl::output_directory, read_portable_path>("outputDirectory"),
     model::member<&Crawl::maximum_pages, json::read_u32>("maximumPages", kDefaulted),
     model::member<&Crawl::maximum_depth, json::read_u16>("maximumDepth", kDefaulted),
     model::member<&Crawl::concurrency, json::read_u16, kReadOnly>("concurrency", kDefaulted),
     model::member<&Crawl::same_origin, json::read_bool>("sameOrigin", kDefaulted),
     model::member<&Crawl::resume, read_resume_options, kReadOnly>("resume", kDefaulted)}};

// Changing these does not change the plan, so a resume manifest of the plan stays usable.
constexpr std::string_view kCrawlRunFields[] = {"schemaVersion", "concurrency", "resume"};

// A linear scan over three names, constexpr so that the static_assert below can call it at compile
// time.
constexpr bool is_crawl_run_field(std::string_view name) {
  for (std::string_view run : kCrawlRunFields) {
    if (run == name) return true;
  }
  return false;
}

// Fails when a field has a writer but is listed as a run field, or has no writer but is not
// listed. For example, marking maximumPages kReadOnly without listing it would stop compilation.
constexpr bool crawl_fields_are_plan_or_run() {
  for (const auto& field : kCrawl.fields) {
    if ((field.write != nullptr) == is_crawl_run_field(field.name)) return false;
  }
  return true;
}
static_assert(crawl_fields_are_plan_or_run(),
              "every crawl request field is written into the plan, or is listed as a run field without a writer");

// Stops at 2^32 - 1 instead of wrapping to 0.
void saturating_increment(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// Writes bare keys, so the caller must already have an object open.
void write_counts(json::Writer& out, const OutcomeCounts& counts) {
  out.key("succeeded").uint_value(counts.succeeded);
  out.key("failed").uint_value(counts.failed);
  out.key("resumed").uint_value(counts.resumed);
}

}  // namespace

// Every alternative has an id member, so the generic lambda compiles for all three. The reference
// points into the variant and lives as long as the outcome.
const std::string& ScheduledCaptureOutcome::id() const {
  return std::visit([](const auto& v) -> const std::string& { return v.id; }, value);
}

// A resumed capture whose record is Failed counts as failed here.
bool ScheduledCaptureOutcome::counts_as_succeeded() const {
  if (std::holds_alternative<SucceededCapture>(value)) return true;
  const auto* resumed = std::get_if<ResumedCapture>(&value);
  return resumed != nullptr && resumed->record.status == ResumeJobStatus::Succeeded;
}

// Each outcome adds to exactly one of succeeded or failed, and resumed is counted on top of that.
// Example: succeeded, failed, and resumed-from-failed give {1, 2, 1}.
void OutcomeCounts::add(const ScheduledCaptureOutcome& outcome) {
  saturating_increment(outcome.counts_as_succeeded() ? succeeded : failed);
  if (std::holds_alternative<ResumedCapture>(outcome.value)) saturating_increment(resumed);
}

// Recomputed on every call with one pass over the outcomes, and not cached.
OutcomeCounts BatchResult::counts() const {
  OutcomeCounts counts;
  for (const auto& outcome : outcomes) counts.add(outcome);
  return counts;
}

// Each page is counted through its nested capture outcome, not through the page itself.
OutcomeCounts CrawlResult::counts() const {
  OutcomeCounts counts;
  for (const auto& page : outcomes) counts.add(page.capture);
  return counts;
}

// The status tag comes first. A resumed capture writes its record in place of a request digest and
// a result or error.
void write_json(json::Writer& out, const ScheduledCaptureOutcome& outcome) {
  out.begin_object();
  if (const auto* s = std::get_if<SucceededCapture>(&outcome.value)) {
    out.key("status").string_value("succeeded");
    out.key("id").string_value(s->id);
    out.key("requestSha256");
    model::write_json(out, s->request_sha256);
    out.key("result");
    model::write_json(out, s->result);
  } else if (const auto* f = std::get_if<FailedCapture>(&outcome.value)) {
    out.key("status").string_value("failed");
    out.key("id").string_value(f->id);
    out.key("requestSha256");
    model::write_json(out, f->request_sha256);
    out.key("error");
    f->error.write_json(out);
  } else {
    const auto& r = std::get<ResumedCapture>(outcome.value);
    out.key("status").string_value("resumed");
    out.key("id").string_value(r.id);
    out.key("record");
    write_json(out, r.record);
  }
  out.end_object();
}

void write_json(json::Writer& out, const CrawlPageOutcome& page) {
  out.begin_object();
  out.key("url").string_value(page.url.href());
  out.key("depth").uint_value(page.depth);
  out.key("ordinal").uint_value(page.ordinal);
  out.key("capture");
  write_json(out, page.capture);
  out.end_object();
}

// The counters follow the outcomes array, so they are always the last three keys of the object.
void write_json(json::Writer& out, const BatchResult& result) {
  out.begin_object();
  out.key("schemaVersion").uint_value(result.schema_version);
  out.key("planSha256");
  model::write_json(out, result.plan_sha256);
  out.key("outcomes").begin_array();
  for (const auto& outcome : result.outcomes) write_json(out, outcome);
  out.end_array();
  write_counts(out, result.counts());
  out.end_object();
}

void write_json(json::Writer& out, const CrawlResult& result) {
  out.begin_object();
  out.key("schemaVersion").uint_value(result.schema_version);
  out.key("planSha256");
  model::write_json(out, result.plan_sha256);
  out.key("outcomes").begin_array();
  for (const auto& page : result.outcomes) write_json(out, page);
  out.end_array();
  write_counts(out, result.counts());
  out.end_object();
}

// The static_assert guarantees that every field not listed as a run field has a writer, so
// field.write is never null here; each field is written under its own table name.
void write_crawl_plan(json::Writer& out, const CrawlRequest& request) {
  out.begin_object();
  for (const auto& field : kCrawl.fields) {
    if (!is_crawl_run_field(field.name)) field.write(out, field.name, request);
  }
  out.end_object();
}

json::Read<BatchJob> read_batch_job(json::Source& in) { return model::read_record(in, kJob); }

json::Read<BatchRequest> read_batch_request(json::Source& in) { return model::read_record(in, kBatch); }

json::Read<CrawlRequest> read_crawl_request(json::Source& in) { return model::read_record(in, kCrawl); }

// read_text runs the reader over the whole text, and any reader failure, such as a missing field
// or an unknown key, comes back as the error.
json::Read<BatchRequest> batch_request_from_json(std::string_view text) {
  return json::read_text(text, [](json::Source& in) { return read_batch_request(in); });
}

json::Read<CrawlRequest> crawl_request_from_json(std::string_view text) {
  return json::read_text(text, [](json::Source& in) { return read_crawl_request(in); });
}

}  // namespace kestrane::model::schedule
