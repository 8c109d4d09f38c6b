/*
 * Reads batch and crawl requests from JSON and writes batch and crawl results. Each result writes
 * its outcomes and then counts that are recomputed from those outcomes every time. Readers hand
 * json::read_record a spec table and a callback; the callback gets the field's index in that
 * table, so every case number must follow the table order. An outcome is a succeeded, failed or
 * resumed capture. A resumed one counts as succeeded only when its resume record says so, and it
 * is always counted under resumed too.
 */
#include "model/schedule/batch.hpp"

#include <limits>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"

namespace kestrane::model::schedule {

namespace json = base::json;

namespace {

// Neither field is marked defaulted; read_batch_job dereferences the request after reading,
// relying on the spec refusing a record without one.
constexpr json::Field kJobFields[] = {{"id"}, {"request"}};
constexpr json::RecordSpec kJobSpec{"struct BatchJob", kJobFields, json::UnknownFields::refuse};

// out is default-constructed before reading, so an absent concurrency or resume keeps
// BatchRequest's own initial value.
constexpr json::Field kBatchFields[] = {{"schemaVersion"},
                                        {"jobs"},
                                        {"concurrency", json::Presence::defaulted},
                                        {"resume", json::Presence::defaulted}};
constexpr json::RecordSpec kBatchSpec{"struct BatchRequest", kBatchFields, json::UnknownFields::refuse};

// Indexes 0 to 7 in this order are the case labels of read_crawl_request; reordering the table
// without the switch would store values in the wrong members.
constexpr json::Field kCrawlFields[] = {{"schemaVersion"},
                                        {"seed"},
                                        {"outputDirectory"},
                                        {"maximumPages", json::Presence::defaulted},
                                        {"maximumDepth", json::Presence::defaulted},
                                        {"concurrency", json::Presence::defaulted},
                                        {"sameOrigin", json::Presence::defaulted},
                                        {"resume", json::Presence::defaulted}};
constexpr json::RecordSpec kCrawlSpec{"struct CrawlRequest", kCrawlFields, json::UnknownFields::refuse};

// At 4294967295 the counter stays put instead of wrapping to 0, so a huge run never reports zero.
void saturating_increment(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

void write_counts(json::Writer& out, const OutcomeCounts& counts) {
  out.key("succeeded").uint_value(counts.succeeded);
  out.key("failed").uint_value(counts.failed);
  out.key("resumed").uint_value(counts.resumed);
}

}  // namespace

const std::string& ScheduledCaptureOutcome::id() const {
  return std::visit([](const auto& v) -> const std::string& { return v.id; }, value);
}

// A failed capture, or a resumed one whose record status is Failed, counts as failed.
bool ScheduledCaptureOutcome::counts_as_succeeded() const {
  if (std::holds_alternative<SucceededCapture>(value)) return true;
  const auto* resumed = std::get_if<ResumedCapture>(&value);
  return resumed != nullptr && resumed->record.status == ResumeJobStatus::Succeeded;
}

// Each outcome adds one to either succeeded or failed, and resumed ones also add to resumed, so
// resumed overlaps the other two. For example, outcomes succeeded, failed and resumed-succeeded
// give succeeded 2, failed 1, resumed 1.
void OutcomeCounts::add(const ScheduledCaptureOutcome& outcome) {
  saturating_increment(outcome.counts_as_succeeded() ? succeeded : failed);
  if (std::holds_alternative<ResumedCapture>(outcome.value)) saturating_increment(resumed);
}

OutcomeCounts BatchResult::counts() const {
  OutcomeCounts counts;
  for (const auto& outcome : outcomes) counts.add(outcome);
  return counts;
}

// Counts come from each page's capture; depth and ordinal play no part.
OutcomeCounts CrawlResult::counts() const {
  OutcomeCounts counts;
  for (const auto& page : outcomes) counts.add(page.capture);
  return counts;
}

// The status word is written first. Succeeded and failed write requestSha256 and then result or
// error, while resumed writes only its id and the stored resume record. The final branch uses
// std::get, relying on resumed being the only alternative left.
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
    // Resolves to the ResumeJobRecord writer declared in resume.hpp.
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

// Counts are computed at write time, so they always match the outcomes written just above them.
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

// Field 0 is id and any other index is request, since the spec has only two fields.
json::Read<BatchJob> read_batch_job(json::Source& in) {
  std::string id;
  std::optional<request::CaptureRequest> capture;
  KESTRANE_TRY(json::read_record(in, kJobSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    if (field == 0) {
      KESTRANE_TRY_ASSIGN(id, json::read_string(v));
    } else {
      KESTRANE_TRY_ASSIGN(auto r, request::read_capture_request(v));
      capture.emplace(std::move(r));
    }
    return {};
  }));
  return BatchJob{std::move(id), std::move(*capture)};
}

// Jobs keep their array order; a failure in any job aborts the whole read through KESTRANE_TRY,
// leaving no partial request.
json::Read<BatchRequest> read_batch_request(json::Source& in) {
  BatchRequest out;
  KESTRANE_TRY(json::read_record(in, kBatchSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(out.schema_version, json::read_u32(v)); break; }
      case 1: {
        KESTRANE_TRY(json::read_list(v, [&](json::Source& element) -> json::Read<void> {
          KESTRANE_TRY_ASSIGN(auto job, read_batch_job(element));
          out.jobs.push_back(std::move(job));
          return {};
        }));
        break;
      }
      case 2: { KESTRANE_TRY_ASSIGN(out.concurrency, json::read_u16(v)); break; }
      // A null resume gives no options, per read_resume_options.
      case 3: { KESTRANE_TRY_ASSIGN(out.resume, read_resume_options(v)); break; }
    }
    return {};
  }));
  return out;
}

// The seed is held in an optional because CrawlRequest is filled in place, and it is moved in only
// after read_record has succeeded.
json::Read<CrawlRequest> read_crawl_request(json::Source& in) {
  CrawlRequest out;
  std::optional<request::CaptureRequest> seed;
  KESTRANE_TRY(json::read_record(in, kCrawlSpec, [&](std::size_t field, json::Source& v) -> json::Read<void> {
    switch (field) {
      case 0: { KESTRANE_TRY_ASSIGN(out.schema_version, json::read_u32(v)); break; }
      case 1: {
        KESTRANE_TRY_ASSIGN(auto r, request::read_capture_request(v));
        seed.emplace(std::move(r));
        break;
      }
      case 2: { KESTRANE_TRY_ASSIGN(out.output_directory, read_portable_path(v)); break; }
      case 3: { KESTRANE_TRY_ASSIGN(out.maximum_pages, json::read_u32(v)); break; }
      case 4: { KESTRANE_TRY_ASSIGN(out.maximum_depth, json::read_u16(v)); break; }
      case 5: { KESTRANE_TRY_ASSIGN(out.concurrency, json::read_u16(v)); break; }
      case 6: { KESTRANE_TRY_ASSIGN(out.same_origin, json::read_bool(v)); break; }
      case 7: { KESTRANE_TRY_ASSIGN(out.resume, read_resume_options(v)); break; }
    }
    return {};
  }));
  out.seed = std::move(*seed);
  return out;
}

// Both entry points read a whole text with one value, through json::read_text.
json::Read<BatchRequest> batch_request_from_json(std::string_view text) {
  return json::read_text(text, [](json::Source& in) { return read_batch_request(in); });
}

json::Read<CrawlRequest> crawl_request_from_json(std::string_view text) {
  return json::read_text(text, [](json::Source& in) { return read_crawl_request(in); });
}

}  // namespace kestrane::model::schedule
