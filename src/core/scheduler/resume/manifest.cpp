/*
 * Reads, derives and rewrites the resume manifest of a scheduler run. Loading reads at most
 * kManifestByteLimit bytes from the configured path, treats a missing file as a fresh manifest,
 * and refuses a manifest whose schema version, kind or plan digest differ from the caller's.
 * record_from_outcome flattens each job outcome into the record kept per job, and
 * resume_artifact_is_current rehashes a recorded file on the blocking pool. Writing sends the JSON
 * through a buffered sink into a byte-budgeted staged file writer, then finishes and commits the
 * staged file, so the file at the path changes only at commit.
 */
#include "core/scheduler/resume/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "async/blocking.hpp"
#include "base/bytes/sha256.hpp"
#include "base/bytes/sink.hpp"
#include "base/json/writer.hpp"
#include "base/posix/unique_fd.hpp"
#include "core/bounded_io/bounded_io.hpp"
#include "storage/file_writer.hpp"

namespace kestrane::core::scheduler::resume {

using model::KestraneError;
using model::schedule::ResumeJobRecord;
using model::schedule::ResumeJobStatus;
using model::schedule::ResumeManifest;
using model::schedule::ScheduledCaptureOutcome;

namespace {

// The read-side and write-side error codes that callers of load and persist see.
KestraneError read_error(std::string message) {
  return KestraneError("kestrane.scheduler.manifest_read", std::move(message));
}
KestraneError write_error(std::string message) {
  return KestraneError("kestrane.scheduler.manifest_write", std::move(message));
}

// The manifest used when there is nothing to resume; every field other than these four keeps the
// default of ResumeManifest, so jobs starts empty.
ResumeManifest fresh_manifest(model::schedule::ScheduleKind kind, const model::ContentDigest& plan,
                              std::vector<std::string> pending,
                              std::vector<model::schedule::CrawlFrontierItem> frontier) {
  ResumeManifest manifest;
  manifest.kind = kind;
  manifest.plan_sha256 = plan;
  manifest.pending = std::move(pending);
  manifest.frontier = std::move(frontier);
  return manifest;
}

// The staged writer behind the byte budget, as a sink: each write goes out whole (partial writes are
// retried) or not at all, and the first failure is kept.
class BudgetedFileSink final : public base::ByteSink {
 public:
  // BoundedWriter keeps the byte count; remaining() below reads what is left of the budget.
  BudgetedFileSink(storage::FileArtifactWriter writer, std::uint64_t budget) : bounded_(std::move(writer), budget) {}
  using ByteSink::write;
  // The whole span is checked against the remaining budget before any of it is written, so an
  // oversized write adds none of its bytes. Once error_ is set, every later write returns false
  // without touching the writer, which lets persist_manifest check for a single failure after
  // serialization.
  bool write(std::span<const std::uint8_t> bytes) override {
    if (error_) return false;
    if (bytes.size() > bounded_.remaining()) {
      error_ = budget_exceeded_error();
      return false;
    }
    // Short writes are continued from where they stopped, e.g. a 10000-byte span written as 8192
    // and then 1808 bytes.
    while (!bytes.empty()) {
      auto written = bounded_.write(bytes);
      if (!written) {
        error_ = std::move(written).error();
        return false;
      }
      bytes = bytes.subspan(*written);
    }
    return true;
  }
  // Empty unless a write failed; persist_manifest reads it to tell a budget or I/O failure apart
  // from a buffer failure.
  const std::optional<storage::fs::IoError>& error() const { return error_; }
  // Consumes the sink and hands the staged writer on to finish and commit; the sink is not used
  // afterwards.
  storage::FileArtifactWriter take() && { return std::move(bounded_).into_inner(); }

 private:
  BoundedWriter<storage::FileArtifactWriter> bounded_;
  std::optional<storage::fs::IoError> error_;
};

}  // namespace

boost::asio::awaitable<model::Result<ResumeManifest>> load_or_create_manifest(
    std::optional<model::PortablePath> path, model::schedule::ScheduleKind kind, model::ContentDigest plan_sha256,
    std::vector<std::string> initial_pending, std::vector<model::schedule::CrawlFrontierItem> initial_frontier) {
  if (!path) co_return fresh_manifest(kind, plan_sha256, std::move(initial_pending), std::move(initial_frontier));
  // The same limit is passed to persist_manifest by persist_manifest_if_configured, so a file
  // written that way is never too large to read back.
  auto bytes = co_await read_bounded_file(path->str(), kManifestByteLimit, /*direct=*/true);
  if (!bytes) {
    const BoundedReadError& e = bytes.error();
    switch (e.kind) {
      case BoundedReadError::Kind::Io:
        // Only a NotFound I/O error means there is no manifest yet; nothing is created here, so
        // the first persist makes the file.
        if (e.io && e.io->kind() == storage::fs::IoKind::NotFound) {
          co_return fresh_manifest(kind, plan_sha256, std::move(initial_pending), std::move(initial_frontier));
        }
        // When the error carries no I/O detail, the message ends right after the colon.
        co_return base::err(read_error("failed to read the resume manifest: " + (e.io ? e.io->text() : std::string())));
      case BoundedReadError::Kind::TooLarge:
        co_return base::err(read_error("resume manifest exceeds the supported byte limit"));
      case BoundedReadError::Kind::NotRegularFile:
        co_return base::err(read_error("resume manifest must be a directly addressed regular file"));
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto read = model::schedule::resume_manifest_from_json(text);
  if (!read) co_return base::err(read_error("resume manifest is invalid: " + read.error().text()));
  ResumeManifest manifest = std::move(*read);
  // A stored manifest is reused only at schema version 2 with the same kind and plan digest; e.g.
  // a batch manifest loaded for a crawl of the same plan is a mismatch, not a fresh start.
  if (manifest.schema_version != 2 || manifest.kind != kind || manifest.plan_sha256 != plan_sha256) {
    co_return base::err(
        KestraneError("kestrane.scheduler.manifest_mismatch", "resume manifest does not describe this scheduler plan"));
  }
  // A crawl manifest with no job records and an empty frontier has made no progress, so it gets
  // the caller's initial pending and frontier; a crawl with a stored frontier, and any batch,
  // keeps its stored lists even when they are empty.
  if (manifest.kind == model::schedule::ScheduleKind::Crawl && manifest.jobs.empty() && manifest.frontier.empty()) {
    manifest.pending = std::move(initial_pending);
    manifest.frontier = std::move(initial_frontier);
  }
  co_return manifest;
}

// A succeeded record carries the capture id and artifact digest, plus a path only for a file
// artifact; a failed record carries just the request digest and the error, leaving capture and
// artifact fields empty.
ResumeJobRecord record_from_outcome(const ScheduledCaptureOutcome& outcome) {
  using namespace model::schedule;
  if (const auto* resumed = std::get_if<ResumedCapture>(&outcome.value)) return resumed->record;
  ResumeJobRecord record;
  if (const auto* ok = std::get_if<SucceededCapture>(&outcome.value)) {
    record.request_sha256 = ok->request_sha256;
    record.status = ResumeJobStatus::Succeeded;
    record.capture_id = ok->result.capture_id;
    if (const auto* file = std::get_if<model::ReceiptArtifact::File>(&ok->result.artifact.value)) {
      record.artifact_sha256 = file->sha256;
      record.artifact_path = file->path;
    } else {
      // Any artifact that is not a file is read as in-memory, which has no path, so
      // resume_artifact_is_current reports such a record as not current.
      record.artifact_sha256 = std::get<model::ReceiptArtifact::InMemory>(ok->result.artifact.value).sha256;
    }
    return record;
  }
  const auto& failed = std::get<FailedCapture>(outcome.value);
  record.request_sha256 = failed.request_sha256;
  record.status = ResumeJobStatus::Failed;
  record.error = failed.error;
  return record;
}

// The file is opened without following links and its device and inode are compared with the
// earlier lstat, so a path swapped between the two calls reads as not current.
bool resume_artifact_is_current_blocking(const ResumeJobRecord& record) {
  if (!record.artifact_path || !record.artifact_sha256) return false;
  const std::string& path = record.artifact_path->str();
  // c_str() would cut a path at an embedded NUL and name a different file, so such a path is
  // refused.
  if (path.find('\0') != std::string::npos) return false;
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
  base::posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != before.st_ino ||
      opened.st_dev != before.st_dev) {
    return false;
  }
  base::Sha256 hash;
  // Hashing goes in 64 KiB chunks; e.g. a 200000-byte file takes three full reads, one of 3392
  // bytes, and a zero-byte read that ends the loop.
  std::vector<std::uint8_t> chunk(65536);
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    // A read interrupted by a signal is retried; any other read error means not current.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
  }
  return model::ContentDigest(hash.finish()) == *record.artifact_sha256;
}

boost::asio::awaitable<bool> resume_artifact_is_current(ResumeJobRecord record) {
  // The record is moved into the work so it lives as long as the blocking call, whatever happens
  // to the caller's frame.
  auto work = [record = std::move(record)] { return resume_artifact_is_current_blocking(record); };
  auto done = co_await async::run_blocking(std::move(work));
  // A run_blocking result holding no value counts as not current, like any other failure.
  co_return done&&* done;
}

// Steps run in order: serialize, append the line feed, flush, finish, commit; the staged file is
// installed only by commit, so any earlier return leaves the existing manifest as it was.
model::Result<void> persist_manifest(const model::PortablePath& path, const ResumeManifest& manifest,
                                     std::uint64_t byte_limit) {
  // With the Replace policy the staged file may take the place of an existing manifest; a
  // directory or link at the path fails here as staging failed.
  auto staged = storage::FileArtifactWriter::create(path.str(), model::policy::ConflictPolicy::Replace);
  if (!staged) return base::err(write_error("resume manifest staging failed").with_source(std::move(staged).error()));
  BudgetedFileSink file(std::move(*staged), byte_limit);
  // The 8192-byte buffer sits in front of the budgeted sink, so an overflow may surface while
  // writing or only at flush, which is why two different messages can report it.
  base::BufferedSink buffer(file, 8192);
  {
    // The writer lives only in this block, so its output is finished before the line feed is
    // appended.
    base::json::Writer out(buffer, base::json::Layout::pretty);
    write_json(out, manifest);
  }
  // The line feed counts toward the budget: JSON plus line feed of exactly byte_limit bytes fits,
  // one byte more fails.
  if (!file.error()) buffer.put('\n');
  if (file.error()) return base::err(write_error("resume manifest could not be serialized: " + file.error()->text()));
  if (!buffer.flush()) {
    const std::string text = file.error() ? file.error()->text() : std::string("the buffer refused a write");
    return base::err(write_error("failed to stage the resume manifest: " + text));
  }
  auto finished = std::move(file).take().finish();
  if (!finished)
    return base::err(write_error("failed to commit the resume manifest").with_source(std::move(finished).error()));
  auto committed = std::move(*finished).commit();
  if (!committed) {
    return base::err(write_error("failed to commit the resume manifest").with_source(std::move(committed).error()));
  }
  return {};
}

boost::asio::awaitable<model::Result<ResumeManifest>> persist_manifest_if_configured(
    ResumeManifest manifest, std::shared_ptr<CheckpointLease> lease) {
  if (!lease) co_return manifest;
  // The manifest is moved into the blocking work and handed back on success, so the caller gets it
  // without a copy; an error result carries no manifest.
  auto write = [](const model::PortablePath& path, ResumeManifest& m) -> model::Result<ResumeManifest> {
    if (auto written = persist_manifest(path, m, kManifestByteLimit); !written)
      return base::err(std::move(written).error());
    return std::move(m);
  };
  auto done = co_await CheckpointLease::run_blocking(std::move(lease), std::move(manifest), write);
  if (!done) co_return base::err(std::move(done).error());
  co_return std::move(*done);
}

}  // namespace kestrane::core::scheduler::resume
