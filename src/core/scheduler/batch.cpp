// SchedulerService::batch: checks, digests, the lease and the manifest, the resume pass, then the
// job stream, recording each finished job and rewriting the manifest after it.
#include <sys/stat.h>

#include <map>
#include <set>

#include <fmt/format.h>
#include <boost/system/system_error.hpp>

#include "async/blocking.hpp"
#include "async/task_set.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "core/runtime/checkpoint.hpp"
#include "core/scheduler/job/digest.hpp"
#include "core/scheduler/job/job.hpp"
#include "core/scheduler/resume/manifest.hpp"
#include "core/scheduler/resume/session.hpp"
#include "core/scheduler/resume/validate.hpp"
#include "core/scheduler/scheduler.hpp"
#include "storage/fs/ops.hpp"

namespace kestrane::core::scheduler {

using model::KestraneError;
using model::schedule::BatchRequest;
using model::schedule::BatchResult;
using model::schedule::ResumedCapture;
using model::schedule::ScheduledCaptureOutcome;

namespace {

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    (void)base::utf8_decode_one(text, pos);
    ++count;
  }
  return count;
}

// Bytes one record of a job may take in the pretty manifest beyond its identifier and path: the
// digests, the capture id, the status and the indentation, or an error record of up to this size.
constexpr std::uint64_t kRecordOverhead = 320;
constexpr std::uint64_t kErrorAllowance = 1024;
constexpr std::uint64_t kManifestOverhead = 256;

// The JSON string length of `text` with every byte at its worst escape (\u00XX), so the estimate
// never falls short.
std::uint64_t worst_string_bytes(std::string_view text) {
  std::uint64_t bytes = 2;
  for (unsigned char c : text) bytes += c < 0x20 ? 6 : (c == '"' || c == '\\') ? 2 : 1;
  return bytes;
}

struct JobDone {
  std::size_t position = 0;
  ScheduledCaptureOutcome outcome;
};

boost::asio::awaitable<JobDone> run_at(std::size_t position, ScheduledJob job) {
  std::string id = job.id;
  model::ContentDigest digest = job.request_sha256;
  try {
    ScheduledCaptureOutcome outcome = co_await job::run(std::move(job));
    co_return JobDone{position, std::move(outcome)};
  } catch (const std::exception& e) {
    if (dynamic_cast<const boost::system::system_error*>(&e) != nullptr) throw;  // aborted: the run was dropped
    co_return JobDone{position,
                      ScheduledCaptureOutcome{model::schedule::FailedCapture{
                          std::move(id), digest,
                          KestraneError("kestrane.internal.panic", std::string("scheduled job failed: ") + e.what())}}};
  }
}

// What names one file to the writer: the directory it stages in (by identity when it exists, so a
// link or another spelling of it is the same directory; else its absolute path) and the file name.
class OutputFileKeys {
 public:
  std::optional<std::string> key(const std::string& destination) {
    const auto name = storage::fs::file_name(destination);
    if (!name) return std::nullopt;  // the writer refuses it
    const std::string dir = storage::fs::parent_dir(destination);
    auto [at, fresh] = dirs_.try_emplace(dir);
    if (fresh) at->second = directory_key(dir);
    return at->second + '/' + std::string(*name);
  }

 private:
  std::string directory_key(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return fmt::format("{}:{}", st.st_dev, st.st_ino);
    std::string absolute = dir;
    if (!storage::fs::components(dir).absolute) {
      if (!cwd_) {
        auto cwd = storage::fs::current_dir();
        cwd_ = cwd ? *cwd : std::string();
      }
      absolute = storage::fs::join(*cwd_, dir);
    }
    std::string normal = "path:";
    for (std::string_view part : storage::fs::components(absolute).parts) {
      normal += '/';
      normal += part;
    }
    return normal;
  }

  std::map<std::string, std::string, std::less<>> dirs_;
  std::optional<std::string> cwd_;
};

}  // namespace

model::Result<void> validate_batch_outputs_blocking(const BatchRequest& request) {
  OutputFileKeys keys;
  struct Claim {
    std::string_view job_id;
    bool replaces;
  };
  std::map<std::string, Claim, std::less<>> claims;
  // The manifest is rewritten after every job: a job writing its file would lose its artifact to it,
  // and every resume would capture that job again. A job replacing the lock beside it (there or not
  // yet) would let another run take the manifest while this one holds it.
  std::optional<std::string> manifest;
  std::optional<std::string> lock;
  std::string lock_path;
  if (request.resume) {
    manifest = keys.key(request.resume->manifest.str());
    lock_path = request.resume->manifest.str() + std::string(kCheckpointLockSuffix);
    lock = keys.key(lock_path);
  }
  for (const auto& job : request.jobs) {
    const auto* file = std::get_if<model::request::FileOutput>(&job.request.output);
    if (file == nullptr) continue;
    auto key = keys.key(file->path.str());
    if (!key) continue;
    if (key == manifest || key == lock) {
      const bool is_manifest = key == manifest;
      return base::err(KestraneError("kestrane.scheduler.resume_target",
                                     fmt::format("batch job `{}` writes its artifact to the {} `{}`", job.id,
                                                 is_manifest ? "resume manifest" : "resume manifest's lock",
                                                 is_manifest ? request.resume->manifest.str() : lock_path))
                           .with_detail("jobId", job.id)
                           .with_detail("path", file->path.str()));
    }
    const bool replaces = file->conflict == model::policy::ConflictPolicy::Replace;
    auto [at, fresh] = claims.try_emplace(std::move(*key), Claim{job.id, replaces});
    if (fresh) continue;
    // A job that replaces the file removes what the other one wrote, both reporting success; two
    // that never replace end with one written and one refused, which the outcomes say.
    if (!replaces && !at->second.replaces) continue;
    return base::err(
        KestraneError("kestrane.scheduler.output",
                      fmt::format("batch jobs `{}` and `{}` write the same output file", at->second.job_id, job.id))
            .with_detail("jobId", job.id)
            .with_detail("otherJobId", std::string(at->second.job_id))
            .with_detail("path", file->path.str()));
  }
  return {};
}

model::Result<void> validate_batch_jobs(const BatchRequest& request) {
  if (request.schema_version != 2) {
    return base::err(KestraneError("kestrane.input.schema_version", "batch request schema version is incompatible"));
  }
  if (request.jobs.empty() || request.jobs.size() > kMaximumBatchJobs) {
    return base::err(KestraneError("kestrane.scheduler.job_count",
                                   fmt::format("batch job count must be between 1 and {}", kMaximumBatchJobs)));
  }
  std::set<std::string_view> ids;
  for (const auto& job : request.jobs) {
    if (base::trim_unicode_white_space(job.id).empty() || scalar_count(job.id) > 256) {
      return base::err(KestraneError("kestrane.scheduler.job_id",
                                     "batch job identifiers must contain between 1 and 256 characters"));
    }
    if (!ids.insert(job.id).second) {
      return base::err(
          KestraneError("kestrane.scheduler.job_id", fmt::format("batch job identifier `{}` is duplicated", job.id)));
    }
    if (auto valid = job.request.validate(); !valid) {
      // One bad job refuses the whole batch: say which.
      KestraneError refusal = std::move(valid).error();
      refusal.message = fmt::format("batch job `{}`: {}", job.id, refusal.message);
      return base::err(std::move(refusal).with_detail("jobId", job.id));
    }
    if (request.resume) {
      if (!job.request.credentials.empty()) {
        return base::err(KestraneError("kestrane.scheduler.resume_credentials",
                                       "resumable batch jobs require empty capture credentials"));
      }
      const auto* file = std::get_if<model::request::FileOutput>(&job.request.output);
      if (file == nullptr) {
        return base::err(
            KestraneError("kestrane.scheduler.resume_target", "resumable batch jobs require file artifact targets"));
      }
      // Another policy (uniquify, fail) could not write a resumed job's file again.
      if (file->conflict != model::policy::ConflictPolicy::Replace) {
        return base::err(KestraneError("kestrane.scheduler.resume_target",
                                       "resumable batch jobs require the replace conflict policy"));
      }
    }
  }
  return {};
}

model::Result<void> validate_batch_manifest_size(const BatchRequest& request) {
  if (!request.resume) return {};
  std::uint64_t estimate = kManifestOverhead;
  for (const auto& job : request.jobs) {
    const std::uint64_t id = worst_string_bytes(job.id);
    const auto& file = std::get<model::request::FileOutput>(job.request.output);
    const std::uint64_t record = id + kRecordOverhead + std::max(worst_string_bytes(file.path.str()), kErrorAllowance);
    estimate += std::max(record, id + 8);  // a job is either recorded or pending
  }
  if (estimate <= resume::kManifestByteLimit) return {};
  return base::err(KestraneError::limit("kestrane.scheduler.job_count",
                                        "resumable batch manifest could exceed the supported byte limit", estimate,
                                        resume::kManifestByteLimit));
}

void refresh_batch_pending(std::vector<std::string>& pending, const BatchRequest& request,
                           std::span<const std::optional<ScheduledCaptureOutcome>> slots) {
  pending.clear();
  const std::size_t n = std::min(request.jobs.size(), slots.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!slots[i]) pending.push_back(request.jobs[i].id);
  }
}

BatchResult batch_result(model::ContentDigest plan_sha256, std::vector<ScheduledCaptureOutcome> outcomes) {
  return BatchResult{2, plan_sha256, std::move(outcomes)};
}

boost::asio::awaitable<model::Result<BatchResult>> SchedulerService::run_batch(std::shared_ptr<RuntimeState> runtime,
                                                                               BatchRequest request) {
  // Entry: a closed engine, then the engine's browser for requests that leave it automatic.
  if (!runtime->is_open()) co_return base::err(runtime_closed_error());
  for (auto& job : request.jobs) {
    if (job.request.browser.kind() == model::request::BrowserSpec::Kind::Auto)
      job.request.browser = runtime->default_browser();
  }
  KESTRANE_CO_TRY(validate_concurrency(request.concurrency));
  KESTRANE_CO_TRY(validate_batch_jobs(request));
  auto check_outputs = [&request] { return validate_batch_outputs_blocking(request); };
  auto outputs = co_await async::run_blocking(std::move(check_outputs));
  if (!outputs) {
    co_return base::err(
        KestraneError("kestrane.scheduler.output", "batch output check failed: " + outputs.error().to_string()));
  }
  KESTRANE_CO_TRY(std::move(*outputs));
  auto plan = batch_plan_digest(request.jobs);
  if (!plan) co_return base::err(std::move(plan).error());
  std::vector<model::ContentDigest> digests;
  digests.reserve(request.jobs.size());
  for (const auto& job : request.jobs) {
    auto digest = digest_serializable(job.request);
    if (!digest) co_return base::err(std::move(digest).error());
    digests.push_back(*digest);
  }
  KESTRANE_CO_TRY(validate_batch_manifest_size(request));

  async::CancellationToken run_token = runtime->root_token().child();
  std::vector<std::string> initial_pending;
  initial_pending.reserve(request.jobs.size());
  for (const auto& job : request.jobs) initial_pending.push_back(job.id);
  auto opened =
      co_await resume::ResumeSession::open(runtime->checkpoints(), request.resume, run_token,
                                           model::schedule::ScheduleKind::Batch, *plan, std::move(initial_pending), {});
  if (!opened) co_return base::err(std::move(opened).error());
  resume::ResumeSession session = std::move(*opened);
  if (session.resumable()) KESTRANE_CO_TRY(resume::validate_batch_manifest(session.manifest(), request.jobs, digests));

  // Resume pass: what still stands is reused, every other job is captured.
  (void)co_await session.drop_stale_records();
  std::vector<std::optional<ScheduledCaptureOutcome>> slots(request.jobs.size());
  std::vector<std::size_t> run_list;
  auto& records = session.manifest().jobs;
  for (std::size_t i = 0; i < request.jobs.size(); ++i) {
    const std::string& id = request.jobs[i].id;
    auto found = records.find(id);
    if (found != records.end() && found->second.request_sha256 == digests[i]) {
      slots[i] = ScheduledCaptureOutcome{ResumedCapture{id, found->second}};
      continue;
    }
    if (found != records.end()) records.erase(found);
    run_list.push_back(i);
  }
  refresh_batch_pending(session.manifest().pending, request, slots);
  KESTRANE_CO_TRY(co_await session.persist());

  // The job stream: jobs start in job order as room frees up and are taken as they finish.
  auto executor = co_await boost::asio::this_coro::executor;
  async::TaskSet<JobDone> stream;
  std::size_t next = 0;
  std::optional<KestraneError> write_failure;
  auto fill = [&] {
    while (!write_failure && next < run_list.size() && stream.size() < request.concurrency) {
      const std::size_t position = run_list[next++];
      const auto& job = request.jobs[position];
      ScheduledJob scheduled{job.id, job.request, digests[position], CaptureService(runtime), run_token};
      stream.spawn(executor, run_at(position, std::move(scheduled)));
    }
  };
  fill();
  for (;;) {
    std::optional<async::JoinResult<JobDone>> joined = co_await stream.join_next();
    if (!joined) break;
    if (!*joined || write_failure) {
      fill();
      continue;
    }
    JobDone done = std::move(**joined);
    if (session.resumable()) {
      session.manifest().jobs.insert_or_assign(done.outcome.id(), resume::record_from_outcome(done.outcome));
    }
    slots[done.position] = std::move(done.outcome);
    if (session.resumable()) {
      refresh_batch_pending(session.manifest().pending, request, slots);
      if (auto written = co_await session.persist(); !written) {
        // The remaining jobs are cancelled; their outcomes are taken and discarded.
        write_failure = std::move(written).error();
        run_token.cancel();
      }
    }
    fill();
  }
  if (write_failure) co_return base::err(std::move(*write_failure));

  std::vector<ScheduledCaptureOutcome> outcomes;
  outcomes.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) {
      co_return base::err(
          KestraneError("kestrane.scheduler.state", "batch scheduler ended without a terminal job outcome")
              .with_detail("jobIndex", base::json::Value(static_cast<std::uint64_t>(i))));
    }
    outcomes.push_back(std::move(*slots[i]));
  }
  co_return batch_result(*plan, std::move(outcomes));
}

}  // namespace kestrane::core::scheduler
