// The resume manifest of a batch or a crawl: reading it (or starting a new one), the record a finished
// job leaves, whether a recorded artifact is still the one captured, and rewriting the whole file as
// one atomic replacement under the run's checkpoint lease.
//
//   auto manifest = co_await load_or_create_manifest(lease->path(), ScheduleKind::Batch, plan, pending, {});
//   manifest->jobs.insert_or_assign(id, record_from_outcome(outcome));
//   auto kept = co_await persist_manifest_if_configured(std::move(*manifest), lease);
//
// The file is at most kManifestByteLimit bytes, read and written: every file this writes reads back.
// Thread safety: free functions over values; persist_manifest blocks (run it on the blocking pool,
// as persist_manifest_if_configured does); the asynchronous ones run on the caller's task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/checkpoint.hpp"
#include "model/path/portable_path.hpp"
#include "model/result.hpp"
#include "model/schedule/resume.hpp"
#include "model/schedule/runs.hpp"

namespace kestrane::core::scheduler::resume {

inline constexpr std::uint64_t kManifestByteLimit = 16777216;

// Without a path a new manifest; a missing file also gives one (nothing is created). Refuses what
// cannot be read ("kestrane.scheduler.manifest_read") and a manifest of another plan
// ("kestrane.scheduler.manifest_mismatch").
boost::asio::awaitable<model::Result<model::schedule::ResumeManifest>> load_or_create_manifest(
    std::optional<model::PortablePath> path, model::schedule::ScheduleKind kind, model::ContentDigest plan_sha256,
    std::vector<std::string> initial_pending, std::vector<model::schedule::CrawlFrontierItem> initial_frontier);

// Never fails; a resumed outcome gives its record back unchanged.
model::schedule::ResumeJobRecord record_from_outcome(const model::schedule::ScheduledCaptureOutcome& outcome);

// Whether the record's artifact is a regular file (not through a symbolic link) whose SHA-256 is the
// recorded one; every failure is false.
boost::asio::awaitable<bool> resume_artifact_is_current(model::schedule::ResumeJobRecord record);
bool resume_artifact_is_current_blocking(const model::schedule::ResumeJobRecord& record);

// Stages the pretty JSON and one line feed beside `path`, at most `byte_limit` bytes, and installs it
// by an atomic rename ("kestrane.scheduler.manifest_write"); the previous file stays on any failure.
model::Result<void> persist_manifest(const model::PortablePath& path, const model::schedule::ResumeManifest& manifest,
                                     std::uint64_t byte_limit);

// Without a lease the manifest comes back unchanged; with one the write runs on the blocking pool
// holding a clone of the lease.
boost::asio::awaitable<model::Result<model::schedule::ResumeManifest>> persist_manifest_if_configured(
    model::schedule::ResumeManifest manifest, std::shared_ptr<CheckpointLease> lease);

}  // namespace kestrane::core::scheduler::resume
