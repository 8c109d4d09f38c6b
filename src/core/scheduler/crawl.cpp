// SchedulerService::crawl: checks, the output directory, the plan, the lease and the manifest, the
// resume decisions, then waves of pages of one depth each; the links of every saved page below the
// depth limit are read and admitted, and the manifest is rewritten after every page.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <boost/system/system_error.hpp>

#include "async/blocking.hpp"
#include "async/task_set.hpp"
#include "core/bounded_io/bounded_io.hpp"
#include "core/scheduler/frontier.hpp"
#include "core/scheduler/job/digest.hpp"
#include "core/scheduler/job/job.hpp"
#include "core/scheduler/resume/manifest.hpp"
#include "core/scheduler/resume/session.hpp"
#include "core/scheduler/resume/validate.hpp"
#include "core/scheduler/scheduler.hpp"

namespace kestrane::core::scheduler {

using model::KestraneError;
using model::schedule::CrawlFrontierItem;
using model::schedule::CrawlPageOutcome;
using model::schedule::CrawlRequest;
using model::schedule::CrawlResult;
using model::schedule::ScheduledCaptureOutcome;

namespace {

// Every output-directory failure shares the code kestrane.scheduler.output, so callers and tests
// tell them apart only by message.
KestraneError output_error(std::string message) {
  return KestraneError("kestrane.scheduler.output", std::move(message));
}

// Creates the directory with its parents and requires the path itself (not a link) to be a directory.
model::Result<void> validate_direct_directory_blocking(const std::string& directory) {
  // The error_code overload reports failure through ec instead of throwing, and a directory that
  // already exists is not an error.
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return base::err(output_error("failed to create the crawl output directory: " + ec.message()));
  struct stat st {};
  // lstat does not follow a final symbolic link, so a link to a directory is seen as a link and
  // S_ISDIR refuses it; the RequestChecks case "output through a link" depends on this.
  if (::lstat(directory.c_str(), &st) != 0) {
    return base::err(
        output_error(std::string("failed to inspect the crawl output directory: ") + std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return base::err(output_error("crawl output must be a directly addressed directory"));
  return {};
}

// Runs the filesystem checks on the blocking pool so the coroutine's executor is not held by them;
// the path is taken by value and moved into the lambda so it stays alive across the suspension.
boost::asio::awaitable<model::Result<void>> validate_direct_directory(std::string directory) {
  auto work = [directory = std::move(directory)] { return validate_direct_directory_blocking(directory); };
  auto done = co_await async::run_blocking(std::move(work));
  // An empty result means the background task itself produced nothing, which is reported under the
  // same output code as a failed creation.
  if (!done) co_return base::err(output_error("failed to create the crawl output directory: background task failed"));
  co_return std::move(*done);
}

// All failures to reread a saved page share the code kestrane.scheduler.artifact_read, with the
// cause appended to one fixed prefix.
KestraneError artifact_read_error(const std::string& text) {
  return KestraneError("kestrane.scheduler.artifact_read", "failed to read a captured crawl artifact: " + text);
}

// The page step: the page's request and digest, then its capture.
boost::asio::awaitable<ScheduledCaptureOutcome> page_step(CrawlFrontierItem item,
                                                          model::request::CaptureRequest request,
                                                          CaptureService service, async::CancellationToken token) {
  // The page's href is its identity everywhere: the job id, the manifest key and the key of this
  // run's outcome map.
  const std::string id = item.url.href();
  auto digest = digest_serializable(request);
  // Without a request digest there is no job to run; the failed outcome carries the SHA-256 of the
  // id in the digest position, as run_crawl does for a task that ended empty.
  if (!digest) {
    co_return ScheduledCaptureOutcome{
        model::schedule::FailedCapture{id, model::ContentDigest::sha256(id), std::move(digest).error()}};
  }
  ScheduledJob job{id, std::move(request), *digest, std::move(service), std::move(token)};
  // Any other exception from the job becomes a failed capture with the internal panic code, so one
  // page cannot end its wave; a system_error is rethrown and reaches the wave's join as a task
  // without a result.
  try {
    ScheduledCaptureOutcome outcome = co_await job::run(std::move(job));
    co_return outcome;
  } catch (const boost::system::system_error&) {
    throw;  // aborted: the crawl was dropped
  } catch (const std::exception& e) {
    co_return ScheduledCaptureOutcome{model::schedule::FailedCapture{
        id, *digest, KestraneError("kestrane.internal.panic", std::string("scheduled job failed: ") + e.what())}};
  }
}

// Pairs a page's outcome with its position in the wave, so tasks that finish in any order fill the
// right result slot.
struct WaveDone {
  std::size_t index = 0;
  ScheduledCaptureOutcome outcome;
};

// Awaits the page step and tags its outcome with the wave index; an exception from the step passes
// through untouched.
boost::asio::awaitable<WaveDone> indexed(std::size_t index, boost::asio::awaitable<ScheduledCaptureOutcome> step) {
  ScheduledCaptureOutcome outcome = co_await std::move(step);
  co_return WaveDone{index, std::move(outcome)};
}

// The saved page's bytes, at most the receipt's byte count.
boost::asio::awaitable<model::Result<std::vector<std::uint8_t>>> artifact_bytes(const model::CaptureReceipt& receipt) {
  // An in-memory artifact is handed back as it is, with no byte bound applied.
  if (const auto* memory = std::get_if<model::ReceiptArtifact::InMemory>(&receipt.artifact.value)) {
    co_return memory->content;
  }
  const auto& file = std::get<model::ReceiptArtifact::File>(receipt.artifact.value);
  // The receipt's byte count is the read limit, so a file that is larger on disk than when it was
  // captured comes back as TooLarge.
  auto read = co_await read_bounded_file(file.path.str(), file.bytes, /*direct=*/true);
  if (read) co_return std::move(*read);
  const BoundedReadError& e = read.error();
  switch (e.kind) {
    case BoundedReadError::Kind::Io:
      co_return base::err(artifact_read_error(e.io ? e.io->text() : "background task failed"));
    case BoundedReadError::Kind::TooLarge:
      co_return base::err(artifact_read_error("the file grew after it was captured"));
    case BoundedReadError::Kind::NotRegularFile:
      co_return base::err(artifact_read_error("the path is not a regular file"));
  }
  // Reached only when the error kind is none of the three values handled above.
  co_return base::err(artifact_read_error("background task failed"));
}

}  // namespace

// Checks run in a fixed order and the first failure is the one returned; only schema version 2 is
// accepted.
model::Result<void> validate_crawl_request(const CrawlRequest& request) {
  if (request.schema_version != 2) {
    return base::err(KestraneError("kestrane.input.schema_version", "crawl request schema version is incompatible"));
  }
  // Concurrency is checked by the shared scheduler rule; the test shows 0 refused with a range of
  // 1 to 256.
  KESTRANE_TRY(validate_concurrency(request.concurrency));
  if (request.seed.browser.kind() == model::request::BrowserSpec::Kind::Remote) {
    return base::err(
        KestraneError("kestrane.input.browser_selection", "crawl requires an Kestrane-owned Chromium-based process"));
  }
  KESTRANE_TRY(request.seed.validate());
  // A resumable crawl needs every kind of seed credential to be empty; the test refuses one cookie
  // alone.
  if (request.resume && !request.seed.credentials.empty()) {
    return base::err(
        KestraneError("kestrane.scheduler.resume_credentials", "resumable crawls require empty seed credentials"));
  }
  if (request.maximum_pages == 0) {
    return base::err(KestraneError("kestrane.scheduler.job_count", "crawl maximum pages must be greater than zero"));
  }
  // The limit itself is allowed: the test accepts 10000 and refuses 10001.
  if (request.maximum_depth > kMaximumCrawlDepth) {
    return base::err(KestraneError("kestrane.scheduler.depth", "crawl maximum depth exceeds the supported limit"));
  }
  return {};
}

model::Result<void> validate_crawl_manifest_size(const CrawlRequest& request, const base::Url& seed) {
  if (!request.resume) return {};
  // The least one captured page can add: its address as the record's key and in the record (the
  // shortest address it could have), its output path with the shortest name, the request digest
  // and status with their keys and indentation.
  constexpr std::uint64_t kRecordFloor = 128;
  constexpr std::uint64_t kShortestName = 25;     // "00000-" + one character + "-" + 12 hex digits + ".html"
  constexpr std::uint64_t kShortestOtherUrl = 9;  // "http://a/"
  // With same_origin every admitted address starts with the seed's origin, so the shortest is that
  // origin plus "/"; otherwise any nine-byte http address could appear.
  const std::uint64_t shortest_url = request.same_origin ? seed.origin().size() + 1 : kShortestOtherUrl;
  // The 1 covers the separator between the output directory and the file name.
  const std::uint64_t page =
      kRecordFloor + 2 * shortest_url + request.output_directory.str().size() + 1 + kShortestName;
  // The page count is widened to 64 bits before the multiply so a large maximum_pages cannot
  // overflow; 256 bytes are allowed for the manifest's own fields.
  const std::uint64_t estimate = 256 + std::uint64_t{request.maximum_pages} * page;
  if (estimate <= resume::kManifestByteLimit) return {};
  return base::err(KestraneError::limit("kestrane.scheduler.job_count",
                                        "resumable crawl manifest could exceed the supported byte limit", estimate,
                                        resume::kManifestByteLimit));
}

// Crawl results are always stamped with result schema version 2.
CrawlResult crawl_result(model::ContentDigest plan_sha256, std::vector<CrawlPageOutcome> outcomes) {
  return CrawlResult{2, plan_sha256, std::move(outcomes)};
}

// Every check that needs no filesystem runs first, then the output directory is created, and only
// after that is the resume session opened; a request refused by the manifest-size check therefore
// leaves neither the output directory nor the manifest behind.
boost::asio::awaitable<model::Result<CrawlResult>> SchedulerService::run_crawl(std::shared_ptr<RuntimeState> runtime,
                                                                               CrawlRequest request) {
  if (!runtime->is_open()) co_return base::err(runtime_closed_error());
  // An Auto browser is replaced by the runtime default before validation, so a default that is
  // Remote is refused like an explicit one.
  if (request.seed.browser.kind() == model::request::BrowserSpec::Kind::Auto) {
    request.seed.browser = runtime->default_browser();
  }
  KESTRANE_CO_TRY(validate_crawl_request(request));
  auto seed_url = normalized_page_url(request.seed.url);
  if (!seed_url) co_return base::err(std::move(seed_url).error());
  KESTRANE_CO_TRY(validate_crawl_manifest_size(request, *seed_url));
  auto directory = co_await validate_direct_directory(request.output_directory.str());
  if (!directory) co_return base::err(std::move(directory).error());
  auto plan = crawl_plan_digest(request);
  if (!plan) co_return base::err(std::move(plan).error());
  // The seed has depth 0 and ordinal 0; a resumed manifest must keep exactly those coordinates for
  // it.
  const CrawlFrontierItem seed_item{*seed_url, 0, 0};
  std::vector<CrawlFrontierItem> initial_frontier{seed_item};
  // The pending list holds the frontier's hrefs in frontier order, which the manifest validator
  // checks.
  std::vector<std::string> initial_pending{seed_item.url.href()};

  // A child of the runtime's root token, so closing the runtime cancels this run; every page job
  // of the run gets this token.
  async::CancellationToken run_token = runtime->root_token().child();
  // The session receives the plan digest and the seed-only pending list and frontier; the manifest
  // it yields is what the rest of the run reads, changes and persists.
  auto opened = co_await resume::ResumeSession::open(runtime->checkpoints(), request.resume, run_token,
                                                     model::schedule::ScheduleKind::Crawl, *plan,
                                                     std::move(initial_pending), std::move(initial_frontier));
  if (!opened) co_return base::err(std::move(opened).error());
  resume::ResumeSession session = std::move(*opened);
  // A manifest that does not fit the request is refused before any capture and before anything is
  // rewritten; the tests show the file left byte for byte as it was.
  KESTRANE_CO_TRY(resume::validate_crawl_manifest(session.manifest(), request));
  auto known = CrawlFrontier::of(session.manifest());
  if (!known) co_return base::err(std::move(known).error());
  CrawlFrontier frontier = std::move(*known);

  // Resume decisions: failed records are retried on request, succeeded ones whose artifact changed
  // are captured again under their old coordinates.
  auto stale = co_await session.drop_stale_records();
  // Every stale record must carry all three coordinates, and it is requeued under its old depth
  // and ordinal, so a recaptured page keeps its place in the order and its file name.
  for (auto& [id, record] : stale) {
    if (!record.url || !record.depth || !record.ordinal) {
      co_return base::err(
          KestraneError("kestrane.scheduler.manifest_shape", "crawl resume job is missing URL, depth, or ordinal")
              .with_detail("jobId", id));
    }
    frontier.requeue(CrawlFrontierItem{*record.url, *record.depth, *record.ordinal});
  }
  // Storing and persisting here puts the requeued pages on disk before the first capture of this
  // run.
  frontier.store_in(session.manifest());
  KESTRANE_CO_TRY(co_await session.persist());

  // Holds only the captures made in this run; any record missing from it is reported as resumed.
  std::map<std::string, ScheduledCaptureOutcome, std::less<>> outcomes;
  auto executor = co_await boost::asio::this_coro::executor;
  // The job count includes records from earlier runs, so resumed pages use up the page limit too.
  while (!frontier.empty() && session.manifest().jobs.size() < request.maximum_pages) {
    // The loop condition keeps budget at one or more. Example: 100 pages, 6 records and
    // concurrency 4 ask for a wave of min(94, 4) = 4.
    const std::size_t budget = request.maximum_pages - session.manifest().jobs.size();
    const std::vector<CrawlFrontierItem> wave =
        frontier.next_wave(std::min(budget, static_cast<std::size_t>(request.concurrency)));
    // Every page of the wave at once; the results are taken in wave order once all have ended.
    std::vector<std::optional<ScheduledCaptureOutcome>> results(wave.size());
    {
      // The task set lives only in this block, so it is destroyed before any result is recorded; a
      // dropped crawl records nothing of the wave in progress.
      async::TaskSet<WaveDone> tasks;
      for (std::size_t i = 0; i < wave.size(); ++i) {
        auto page_request = crawl_capture_request(request, wave[i]);
        auto step = page_step(wave[i], std::move(page_request), CaptureService(runtime), run_token);
        tasks.spawn(executor, indexed(i, std::move(step)));
      }
      for (;;) {
        std::optional<async::JoinResult<WaveDone>> joined = co_await tasks.join_next();
        if (!joined) break;
        // A join result without a value belongs to a task that threw, and its slot stays empty.
        if (*joined) results[(*joined)->index] = std::move((*joined)->outcome);
      }
    }
    for (std::size_t i = 0; i < wave.size(); ++i) {
      const CrawlFrontierItem& item = wave[i];
      const std::string id = item.url.href();
      // An empty slot becomes a failed capture, so each page of the wave gets a record.
      ScheduledCaptureOutcome outcome =
          results[i] ? std::move(*results[i])
                     : ScheduledCaptureOutcome{model::schedule::FailedCapture{
                           id, model::ContentDigest::sha256(id),
                           KestraneError("kestrane.internal.panic", "crawl page task ended without an outcome")}};
      // The page leaves the frontier before its record is written, so it is never both pending and
      // recorded.
      frontier.remove(item);
      model::schedule::ResumeJobRecord record = resume::record_from_outcome(outcome);
      record.url = item.url;
      record.depth = item.depth;
      record.ordinal = item.ordinal;
      // insert_or_assign replaces the old record of a requeued stale page.
      session.manifest().jobs.insert_or_assign(id, std::move(record));
      const auto* succeeded = std::get_if<model::schedule::SucceededCapture>(&outcome.value);
      // Links are read only from succeeded pages strictly above the depth limit, so pages at
      // maximum_depth are captured but never read, and depth 0 captures only the seed.
      if (succeeded != nullptr && item.depth < request.maximum_depth) {
        auto bytes = co_await artifact_bytes(succeeded->result);
        if (!bytes) co_return base::err(std::move(bytes).error());
        // The view borrows bytes, which lives until the end of this block and so outlasts the call
        // that reads it.
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        auto links = crawl_page_links(text, item.url, request.seed.url, request.same_origin);
        if (!links) co_return base::err(std::move(links).error());
        // Links are admitted at the parent's depth plus one; addresses already known are skipped,
        // and admission stops once the frontier and records reach maximum_pages.
        frontier.admit(*links, item.depth, request.maximum_pages);
      }
      // The manifest is rewritten after each page, so a stop between pages keeps every page
      // already recorded.
      outcomes.insert_or_assign(id, std::move(outcome));
      frontier.store_in(session.manifest());
      KESTRANE_CO_TRY(co_await session.persist());
    }
  }

  // The result is built from every manifest record, including those written by earlier runs.
  std::vector<CrawlPageOutcome> pages;
  pages.reserve(session.manifest().jobs.size());
  for (const auto& [id, record] : session.manifest().jobs) {
    // Builds a manifest-shape error naming the job whose coordinate is missing.
    auto missing = [&](const char* message) {
      return KestraneError("kestrane.scheduler.manifest_shape", message).with_detail("jobId", id);
    };
    if (!record.url) co_return base::err(missing("crawl resume job is missing its URL"));
    if (!record.depth) co_return base::err(missing("crawl resume job is missing its depth"));
    if (!record.ordinal) co_return base::err(missing("crawl resume job is missing its ordinal"));
    auto own = outcomes.find(id);
    // A page not captured in this run is reported as resumed and carries its stored record.
    ScheduledCaptureOutcome capture = own != outcomes.end()
                                          ? std::move(own->second)
                                          : ScheduledCaptureOutcome{model::schedule::ResumedCapture{id, record}};
    pages.push_back(CrawlPageOutcome{*record.url, *record.depth, *record.ordinal, std::move(capture)});
  }
  // Ordinals follow discovery order, so the result lists pages in the order they were found; the
  // sort is stable, so equal ordinals keep the order in which the manifest's jobs were visited.
  std::stable_sort(pages.begin(), pages.end(),
                   [](const CrawlPageOutcome& a, const CrawlPageOutcome& b) { return a.ordinal < b.ordinal; });
  co_return crawl_result(*plan, std::move(pages));
}

}  // namespace kestrane::core::scheduler
