/*
 * Computes plan digests by streaming JSON into a DigestWriter's buffered SHA-256 sink. Inside an
 * inner scope, each function records whether the JSON writer stayed ok, then hands that flag to
 * `finish`. `finish` turns either a refused write or a failed flush into a
 * "kestrane.scheduler.plan" error.
 */
#include "core/scheduler/job/digest.hpp"

#include "model/error/error.hpp"

namespace kestrane::core::scheduler {

using model::KestraneError;

model::Result<model::ContentDigest> DigestWriter::finish(bool written) {
  if (!written) {
    return base::err(KestraneError("kestrane.scheduler.plan",
                                   "scheduler plan could not be serialized: the JSON writer refused a write"));
  }
  // Bytes still in the buffer have not been hashed yet. Finalising without this flush would digest
  // a truncated stream.
  if (!buffered_.flush()) {
    return base::err(
        KestraneError("kestrane.scheduler.plan", "scheduler plan digest failed: the digest buffer refused a write"));
  }
  return model::ContentDigest(hash_.finish());
}

model::Result<model::ContentDigest> batch_plan_digest(std::span<const model::schedule::BatchJob> jobs) {
  DigestWriter digest;
  bool written = false;
  {
    base::json::Writer out(digest.sink());
    out.begin_array();
    for (const auto& job : jobs) {
      out.begin_object();
      // Ids are written as JSON strings exactly as given, so leading or trailing whitespace in an
      // id changes the plan digest.
      out.key("id").string_value(job.id);
      out.key("request");
      write_json(out, job.request);
      out.end_object();
    }
    out.end_array();
    written = out.ok();
  }
  return digest.finish(written);
}

model::Result<model::ContentDigest> crawl_plan_digest(const model::schedule::CrawlRequest& request) {
  DigestWriter digest;
  bool written = false;
  {
    base::json::Writer out(digest.sink());
    model::schedule::write_crawl_plan(out, request);
    written = out.ok();
  }
  return digest.finish(written);
}

}  // namespace kestrane::core::scheduler
