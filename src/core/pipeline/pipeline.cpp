/*
 * Runs one capture job from validation to commit. It validates the output and URL, opens a capture
 * page on a context permit, captures frames and closes the page, then transforms and encodes the
 * document into the prepared writer. It reads the bytes back, verifies them statically and, when
 * asked, offline, and finally commits after claiming the job's commit decision. For an offline
 * request, a verification page may start opening while the capture page settles. Otherwise the
 * capture page's context permit may be kept for the offline check, so the check does not queue
 * again for a browser context. Stage timings are collected into the receipt.
 */
#include "core/pipeline/pipeline.hpp"

#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/pipeline/cancellation.hpp"
#include "core/pipeline/frame_capture.hpp"
#include "core/pipeline/offline_verification.hpp"
#include "core/pipeline/policy_digest.hpp"
#include "core/pipeline/prepared_writer.hpp"
#include "core/pipeline/url_validation.hpp"
#include "core/runtime/pages.hpp"
#include "document/artifact/encoder.hpp"
#include "document/artifact/verify.hpp"
#include "document/transform/repair/repair_script.hpp"
#include "document/transform/transform.hpp"
#include "model/error/error.hpp"

namespace kestrane::core::pipeline {

using base::err;
using model::CaptureStatus;
using Instant = std::chrono::steady_clock::time_point;

namespace {

Instant now() { return std::chrono::steady_clock::now(); }
// Returns the milliseconds elapsed on the steady clock since `start`, converted by
// CaptureTimings::millis.
std::uint64_t since(Instant start) { return model::CaptureTimings::millis(now() - start); }

// Reposts the coroutine onto its own executor, so other tasks queued there can run before the next
// step.
boost::asio::awaitable<void> yield_once() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Copies the captured page's source, frames, resources and view state into the manifest, together
// with the request's environment and verification mode and the policy digest; only the warning
// codes are kept, not the warning messages.
model::ArtifactManifest build_manifest(const model::request::CaptureRequest& request, const CapturedPage& page,
                                       const model::BrowserInfo& browser, const model::ContentDigest& policy,
                                       std::chrono::system_clock::time_point captured_at, bool repaired) {
  model::ArtifactManifest manifest;
  manifest.generator = {std::string(kGeneratorName), std::string(kGeneratorVersion)};
  manifest.source = page.source;
  manifest.captured_at = base::UtcTime::from_sys(captured_at);
  manifest.browser = browser;
  manifest.environment = request.environment;
  manifest.view_state = page.view_state;
  manifest.capture_policy_sha256 = policy;
  manifest.frames = page.frames;
  manifest.resources = page.resources;
  manifest.resource_records = page.resource_records;
  for (const auto& warning : page.warnings) manifest.warning_codes.push_back(warning.code);
  manifest.structural_repair.applied = repaired;
  // The repair script's digest is recorded only when a repair was applied.
  if (repaired)
    manifest.structural_repair.script_sha256 = model::ContentDigest(document::structural_repair_script_sha256());
  manifest.verification_mode = request.verification;
  return manifest;
}

// Steps 11 to 13: frame capture on the open page, raced against the token, then the page's close,
// which always runs to its end. With `kept_permit` the page's context permit outlives the close there.
boost::asio::awaitable<model::Result<CapturedPage>> capture_on_page(RuntimePage page, std::shared_ptr<JobProgress> job,
                                                                    const model::request::CaptureRequest& request,
                                                                    const browser::NetworkGuard& guard,
                                                                    std::function<void()> before_readiness,
                                                                    std::optional<ContextPermit>* kept_permit) {
  // Fails before any capture work when the page has no session; the page is then returned without
  // this function closing it.
  KESTRANE_CO_TRY_ASSIGN(browser::PageSession * session, page.page());
  auto captured = co_await cancellable(job->control()->token(),
                                       capture_frames(*session, job, request, guard, std::move(before_readiness)));
  model::Result<void> closed;
  // The permit is kept only for an offline check after a successful capture; after a failure the
  // page closes normally and releases its permit.
  if (kept_permit != nullptr && captured) {
    auto kept = co_await std::move(page).close_keeping_permit();
    if (kept) {
      kept_permit->emplace(std::move(*kept));
    } else {
      closed = err(std::move(kept).error());
    }
  } else {
    closed = co_await std::move(page).close();
  }
  // The capture error outranks the close error, so a failed navigation is reported even when the
  // close also fails; the close error is returned only when the capture succeeded.
  if (!captured) co_return err(std::move(captured).error());
  if (!closed) co_return err(std::move(closed).error());
  co_return captured;
}

}  // namespace

boost::asio::awaitable<model::Result<model::CaptureReceipt>> run_pipeline(std::shared_ptr<RuntimeState> runtime,
                                                                          std::shared_ptr<JobProgress> job,
                                                                          model::request::CaptureRequest request) {
  const async::CancellationToken token = job->control()->token();
  model::CaptureTimings timings;
  // 1.-3.
  const Instant run_start = now();
  // This first transition already fails on a cancelled token, before the started event, the writer
  // or any browser work.
  KESTRANE_CO_TRY(co_await transition(*job, CaptureStatus::Validating));
  job->emit(event::Started{});
  const Instant validation_start = now();
  // 4. An unusable destination fails here, before any network work.
  KESTRANE_CO_TRY_ASSIGN(PreparedWriter writer, PreparedWriter::create(request.output, request.limits.artifact_bytes));
  // 5.-7.
  KESTRANE_CO_TRY_ASSIGN(browser::NetworkGuard guard, browser::NetworkGuard::create(request.network, request.url));
  KESTRANE_CO_TRY(
      co_await cancellable(token, validate_capture_url(guard, request.url, request.content.allowed_file_roots)));
  timings.validation = since(validation_start);
  KESTRANE_CO_TRY(check_cancelled(token));
  // 8.-10.
  KESTRANE_CO_TRY(co_await transition(*job, CaptureStatus::WaitingForBrowser));
  const Instant browser_start = now();
  RuntimePageRequest page_request = job_page_request(job->id(), *job->control(), request, false);
  // The placeholder error is always replaced, either by the acquired permit or by the acquire
  // error.
  model::Result<ContextPermit> permit = err(runtime_cancelled_error());
  {
    // Waiting behind other jobs for a browser context is not this capture's time.
    auto queued = job->control()->deadline().pause();
    auto taken = co_await cancellable(token, acquire_context_permit(runtime, token));
    permit = std::move(taken);
  }
  // Placeholder only: both branches below assign `opened`.
  model::Result<RuntimePage> opened = err(runtime_cancelled_error());
  if (permit) {
    auto made = co_await cancellable(token, open_page(runtime, std::move(page_request), std::move(*permit)));
    opened = std::move(made);
  } else {
    opened = err(std::move(permit).error());
  }
  // The capture phase detail tells a failed capture page apart from a failed verification page,
  // which carries "offline-verification".
  if (!opened) co_return err(std::move(opened).error().with_detail("capturePhase", "capture"));
  timings.browser = since(browser_start);
  const model::BrowserInfo browser = opened->browser();
  job->emit(event::BrowserReady{browser});
  // 11.-13. The verification page opens while the capture page settles: the browser is mostly idle
  // then, and the check does not wait for a fresh page at its start.
  std::optional<StartedPage> verification_page;
  // The executor is read here because start_verification_page needs one and runs from a plain
  // callback, not a coroutine.
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // Captures locals by reference; this is sound because capture_on_page calls it before readiness
  // while this coroutine frame still holds those locals.
  auto open_verification_page = [&verification_page, &runtime, &job, &request, &executor] {
    verification_page = start_verification_page(runtime, *job, request, executor);
  };
  // The offline check keeps this page's context permit: a finished capture's check must not wait
  // behind every job queued for a context.
  std::optional<ContextPermit> verification_permit;
  // Only an offline request passes a slot for the kept permit; a static run lets the capture page
  // release its permit on close.
  const bool offline = request.verification == model::policy::VerificationMode::Offline;
  KESTRANE_CO_TRY_ASSIGN(CapturedPage captured,
                         co_await capture_on_page(std::move(*opened), job, request, guard, open_verification_page,
                                                  offline ? &verification_permit : nullptr));
  // When a verification page is already opening, the extra permit is released so another job can
  // take that context; otherwise verify_offline opens its page on the kept permit.
  if (verification_page) verification_permit.reset();  // the page opened ahead holds a permit of its own
  timings.navigation = captured.timings.navigation;
  timings.readiness = captured.timings.readiness;
  timings.collection = captured.timings.collection;
  timings.resources = captured.timings.resources;
  // 14.-15.
  KESTRANE_CO_TRY(co_await transition(*job, CaptureStatus::Transforming));
  job->emit(event::TransformStarted{});
  const Instant transform_start = now();
  std::optional<document::SafeStaticDocument> transformed;
  {
    // The transform works on the captured markup; its failure ends the run without encoding
    // anything.
    auto made = document::transform_document(captured.html);
    if (!made) co_return err(std::move(made).error());
    transformed.emplace(std::move(*made));
    // Empties the captured markup, which nothing later in the run reads.
    captured.html = std::string();
  }
  timings.transform = since(transform_start);
  KESTRANE_CO_TRY(check_cancelled(token));
  // 16.-19. The move to encoding skips the token checks: step 15's check precedes it.
  KESTRANE_CO_TRY(job->transition(CaptureStatus::Encoding));
  const Instant encoding_start = now();
  // The policy digest is computed from the request here; the manifest records it, and the tests
  // compare it with capture_policy_digest(request).
  KESTRANE_CO_TRY_ASSIGN(model::ContentDigest policy, capture_policy_digest(request));
  {
    model::ArtifactManifest manifest = build_manifest(request, captured, browser, policy, runtime->clock().now(),
                                                      transformed->structural_repair_applied);
    // Encodes straight into the writer prepared at step 4, which enforces the request's artifact
    // byte limit.
    auto encoded = document::encode_artifact_to(*transformed, std::move(manifest), writer);
    if (!encoded) co_return err(std::move(encoded).error());
  }
  // The transformed document is no longer needed once it is encoded.
  transformed.reset();
  // 20.
  job->emit(event::ArtifactEncoding{writer.written()});
  // Lets a cancel requested during encoding be seen by the check that follows, before the artifact
  // is finished.
  co_await yield_once();
  KESTRANE_CO_TRY(check_cancelled(token));
  // 21.
  KESTRANE_CO_TRY_ASSIGN(PendingArtifact pending, std::move(writer).finish());
  // Reads back the finished artifact, bounded by the artifact byte limit; both verifications judge
  // these bytes, not the in-memory document.
  KESTRANE_CO_TRY_ASSIGN(std::string_view bytes, pending.readback(request.limits.artifact_bytes));
  timings.encoding = since(encoding_start);
  // 22.-23.
  KESTRANE_CO_TRY(co_await transition(*job, CaptureStatus::Verifying));
  job->emit(event::VerificationStarted{});
  const Instant verification_start = now();
  // Static verification always runs; its report is what the offline check receives and returns
  // with its mode set to offline.
  KESTRANE_CO_TRY_ASSIGN(model::VerificationReport report, document::verify_static(bytes));
  if (request.verification == model::policy::VerificationMode::Offline) {
    KESTRANE_CO_TRY_ASSIGN(
        report, co_await verify_offline(runtime, job, request, bytes, std::move(report), std::move(verification_page),
                                        std::move(verification_permit)));
  }
  timings.verification = since(verification_start);
  // 24.-25. From the claim on, a cancellation no longer stops the job.
  KESTRANE_CO_TRY(check_cancelled(token));
  KESTRANE_CO_TRY(co_await transition(*job, CaptureStatus::Committing));
  // Fails with a job error if the decision was already claimed, so the staged artifact is not
  // installed.
  KESTRANE_CO_TRY(job->claim_commit());
  // 26.-27.
  const Instant commit_start = now();
  KESTRANE_CO_TRY_ASSIGN(model::ReceiptArtifact artifact, std::move(pending).commit());
  timings.commit = since(commit_start);
  timings.total = since(run_start);

  // Schema version 2 is what the tests expect; the captured source and warnings are moved because
  // this is their last use.
  model::CaptureReceipt receipt{2,      job->id(),          std::move(captured.source),   std::move(artifact),
                                report, captured.resources, std::move(captured.warnings), timings};
  co_return receipt;
}

}  // namespace kestrane::core::pipeline
