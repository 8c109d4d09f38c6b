// One batch's or crawl's hold on its resume manifest, from the lease to the last write: the
// checkpoint lease on the manifest file (resumable runs only), the manifest read from it or started
// afresh, the decision which recorded jobs still stand, and the rewrite after every change. A run
// that is not resumable gets a session too: its manifest is the run's working state in memory and
// nothing is ever read or written.
//
//   auto session = co_await ResumeSession::open(runtime->checkpoints(), request.resume, run_token, kind, plan,
//                                               pending, {});
//   KESTRANE_CO_TRY(validate_batch_manifest(session->manifest(), request.jobs, digests));
//   auto stale = co_await session->drop_stale_records();  // the jobs to capture again
//   session->manifest().jobs.insert_or_assign(id, record_from_outcome(outcome));
//   KESTRANE_CO_TRY(co_await session->persist());
//
// The lease is held until the session is dropped (and, while a write is in flight, by its task), so
// no other run of this engine or of another process writes the file meanwhile.
// Thread safety: one run's state; use it from the run's own task only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation.hpp"
#include "core/runtime/checkpoint.hpp"
#include "model/id/content_digest.hpp"
#include "model/result.hpp"
#include "model/schedule/resume.hpp"

namespace kestrane::core::scheduler::resume {

class ResumeSession {
 public:
  // With `options`, takes the lease on its manifest path under `cancellation` (waiting while another
  // run holds it) and loads the manifest there; a missing file, or no `options`, starts a manifest
  // of `kind` and `plan_sha256` with the initial lists. The lease's and the loader's errors, unchanged.
  static boost::asio::awaitable<model::Result<ResumeSession>> open(
      CheckpointRegistry& checkpoints, std::optional<model::schedule::ResumeOptions> options,
      async::CancellationToken cancellation, model::schedule::ScheduleKind kind, model::ContentDigest plan_sha256,
      std::vector<std::string> initial_pending, std::vector<model::schedule::CrawlFrontierItem> initial_frontier);

  bool resumable() const { return lease_ != nullptr; }
  model::schedule::ResumeManifest& manifest() { return manifest_; }
  const model::schedule::ResumeManifest& manifest() const { return manifest_; }

  // The resume pass, before any capture starts. A record stands while its earlier outcome still
  // counts: a failure that is not to be retried, a success whose artifact file is unchanged (hashed
  // one record at a time, in ascending key order). Every other record is removed from the manifest
  // and returned with its key, in key order: the run captures those jobs again.
  boost::asio::awaitable<std::vector<std::pair<std::string, model::schedule::ResumeJobRecord>>> drop_stale_records();

  // Rewrites the manifest file (resumable runs only; otherwise nothing happens). The write owns the
  // manifest while it runs; on failure ("kestrane.scheduler.manifest_write") the manifest is gone,
  // the file keeps its previous complete version, and the run must end.
  boost::asio::awaitable<model::Result<void>> persist();

 private:
  ResumeSession(std::shared_ptr<CheckpointLease> lease, bool retry_failed, model::schedule::ResumeManifest manifest)
      : lease_(std::move(lease)), retry_failed_(retry_failed), manifest_(std::move(manifest)) {}

  std::shared_ptr<CheckpointLease> lease_;  // null: not resumable
  bool retry_failed_ = false;
  model::schedule::ResumeManifest manifest_;
};

}  // namespace kestrane::core::scheduler::resume
