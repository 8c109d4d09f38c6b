// Request and plan digests: the SHA-256 of a value's canonical (compact) JSON, streamed through an
// 8 KiB buffer into the hash, so a plan of 100,000 jobs is never held whole in memory. Secret
// credential values are written as "[REDACTED]" by the request's own writer, so they never reach a
// digest.
//
//   auto request_sha256 = digest_serializable(request);   // model::Result<ContentDigest>
//   auto plan_sha256 = batch_plan_digest(batch.jobs);
//
// Thread safety: stateless functions; a DigestWriter belongs to one thread.
#pragma once

#include <span>

#include "base/bytes/sha256.hpp"
#include "base/bytes/sink.hpp"
#include "base/json/writer.hpp"
#include "model/id/content_digest.hpp"
#include "model/result.hpp"
#include "model/schedule/runs.hpp"

namespace kestrane::core::scheduler {

// A SHA-256 state behind an 8192-byte buffer; writes never fail.
class DigestWriter {
 public:
  DigestWriter() : buffered_(hash_, 8192) {}
  DigestWriter(const DigestWriter&) = delete;
  DigestWriter& operator=(const DigestWriter&) = delete;

  base::ByteSink& sink() { return buffered_; }
  // `written`: whether the JSON writer accepted everything. Flushes and finalises.
  model::Result<model::ContentDigest> finish(bool written);

 private:
  base::Sha256Sink hash_;
  base::BufferedSink buffered_;
};

// The digest of any value with a JSON writer ("kestrane.scheduler.plan" when writing fails).
template <class T>
model::Result<model::ContentDigest> digest_serializable(const T& value) {
  DigestWriter digest;
  bool written = false;
  {
    base::json::Writer out(digest.sink());
    write_json(out, value);
    written = out.ok();
  }
  return digest.finish(written);
}

// An array of {"id","request"} objects in job order; schema version, concurrency and resume left out.
model::Result<model::ContentDigest> batch_plan_digest(std::span<const model::schedule::BatchJob> jobs);
// The request's plan fields (model::schedule::write_crawl_plan): {"seed","outputDirectory",
// "maximumPages","maximumDepth","sameOrigin"}.
model::Result<model::ContentDigest> crawl_plan_digest(const model::schedule::CrawlRequest& request);

}  // namespace kestrane::core::scheduler
