/*
 * Opens a resume session by acquiring the checkpoint lease when resume options are given and
 * loading or creating the manifest at the lease's path; without options there is no lease, the
 * manifest is fresh and persist writes nothing. drop_stale_records removes the records that must
 * run again and hands them back, and persist rewrites the manifest under the lease.
 */
#include "core/scheduler/resume/session.hpp"

#include "core/scheduler/resume/manifest.hpp"

namespace kestrane::core::scheduler::resume {

using model::schedule::ResumeJobRecord;
using model::schedule::ResumeJobStatus;

boost::asio::awaitable<model::Result<ResumeSession>> ResumeSession::open(
    CheckpointRegistry& checkpoints, std::optional<model::schedule::ResumeOptions> options,
    async::CancellationToken cancellation, model::schedule::ScheduleKind kind, model::ContentDigest plan_sha256,
    std::vector<std::string> initial_pending, std::vector<model::schedule::CrawlFrontierItem> initial_frontier) {
  std::shared_ptr<CheckpointLease> lease;
  std::optional<model::PortablePath> path;
  if (options) {
    // Any error from acquire ends open before the manifest is read.
    auto acquired = co_await checkpoints.acquire(options->manifest, std::move(cancellation));
    if (!acquired) co_return base::err(std::move(acquired).error());
    lease = std::move(*acquired);
    path = lease->path();
  }
  auto loaded = co_await load_or_create_manifest(std::move(path), kind, plan_sha256, std::move(initial_pending),
                                                 std::move(initial_frontier));
  if (!loaded) co_return base::err(std::move(loaded).error());
  const bool retry_failed = options && options->retry_failed;
  co_return ResumeSession(std::move(lease), retry_failed, std::move(*loaded));
}

boost::asio::awaitable<std::vector<std::pair<std::string, ResumeJobRecord>>> ResumeSession::drop_stale_records() {
  std::vector<std::pair<std::string, ResumeJobRecord>> stale;
  // The artifact checks suspend; walk by key rather than holding an iterator across them.
  std::vector<std::string> ids;
  ids.reserve(manifest_.jobs.size());
  for (const auto& [id, record] : manifest_.jobs) ids.push_back(id);
  for (auto& id : ids) {
    auto found = manifest_.jobs.find(id);
    // A succeeded record stays only while its artifact is current; a failed one stays unless
    // retry_failed is set. E.g. with retry_failed, a failed record and a succeeded record whose
    // file changed are both removed.
    bool stands = !retry_failed_;
    if (found->second.status == ResumeJobStatus::Succeeded) stands = co_await resume_artifact_is_current(found->second);
    if (stands) continue;
    // Extracting the node moves the record out to the caller without copying it.
    auto node = manifest_.jobs.extract(found);
    stale.emplace_back(std::move(id), std::move(node.mapped()));
  }
  co_return stale;
}

boost::asio::awaitable<model::Result<void>> ResumeSession::persist() {
  auto written = co_await persist_manifest_if_configured(std::move(manifest_), lease_);
  if (!written) {
    // The manifest was moved into the failed write, so it is reset to empty rather than left
    // moved-from.
    manifest_ = {};
    co_return base::err(std::move(written).error());
  }
  manifest_ = std::move(*written);
  co_return model::Result<void>{};
}

}  // namespace kestrane::core::scheduler::resume
