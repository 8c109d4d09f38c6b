/*
 * Provides shared offline loading of an artifact for three callers: capture verification, proof
 * verification and format rendering. Each caller has its own file prefix, error wording and
 * strictness, held in a Rules record. start_staging writes the bytes to a temporary HTML file on a
 * blocking thread and turns its path into a file URL, and artifact_page_request prepares the page
 * request. load_and_judge then loads that URL with network observation and optionally runs an
 * after-load step. It closes the page, deletes the file, and judges what the browser saw.
 */
#include "core/offline/offline_load.hpp"

#include <optional>

#include "async/blocking.hpp"
#include "async/race.hpp"
#include "async/task.hpp"
#include "model/error/error.hpp"
#include "model/id/capture_id.hpp"
#include "model/url_value/redaction.hpp"

namespace kestrane::core::offline {

using base::err;
using model::KestraneError;

namespace {

// One caller's fixed choices (see Caller).
struct Rules {
  std::string_view prefix;
  std::string_view staging_label;  // empty: the capture's own staging wording
  std::string_view path_message;
  bool print_media;
  // When true, any network attempt fails and is only counted. When false, only attempts whose text
  // parses as a URL count, and they are listed in redacted form.
  bool every_attempt_counts;
  std::string_view network_message;
  std::string_view page_error_message;
  std::string_view unstable_message;
};

constexpr Rules kCapture{kVerifyCopyPrefix,
                         "",
                         "staging artifact path cannot be represented as a file URL",
                         false,
                         false,
                         "artifact attempted a network request during offline verification",
                         "artifact raised a page error during offline verification",
                         "artifact did not reach a stable offline browser state"};
constexpr Rules kProof{kVerifyCopyPrefix,
                       "verification",
                       "artifact path cannot be represented as a file URL",
                       false,
                       false,
                       kCapture.network_message,
                       kCapture.page_error_message,
                       kCapture.unstable_message};
constexpr Rules kPrint{kPrintCopyPrefix,
                       "PDF source HTML",
                       "PDF source path cannot be represented as a file URL",
                       true,
                       true,
                       "artifact attempted a network request during format rendering",
                       "artifact raised a page error during format rendering",
                       "artifact did not reach a stable state before format rendering"};

// Print is returned after the switch, so any value not matched above also gets the print rules.
const Rules& rules(Caller caller) {
  switch (caller) {
    case Caller::Capture: return kCapture;
    case Caller::Proof: return kProof;
    case Caller::Print: break;
  }
  return kPrint;
}

KestraneError staging_error(Caller caller, const StagingFailure& failure) {
  const Rules& r = rules(caller);
  // Proof and print use the shared staging wording with their label; only capture builds its own
  // message here.
  if (!r.staging_label.empty()) return canonical_staging_error(failure.operation, r.staging_label, failure.error);
  // For Sync the error text is used bare, while create and write errors are tagged with the file
  // path.
  std::string text = failure.operation == StagingOperation::Sync
                         ? failure.error.text()
                         : storage::fs::IoError(failure.error).at_path(failure.path).text();
  const char* what = failure.operation == StagingOperation::Create  ? "create"
                     : failure.operation == StagingOperation::Write ? "write"
                                                                    : "synchronize";
  return KestraneError("kestrane.output.staging",
                       "failed to " + std::string(what) + " offline verification staging: " + std::move(text));
}

using Staged = base::Result<TemporaryArtifact, StagingFailure>;

boost::asio::awaitable<model::Result<StagedCopy>> finish_staging(
    Caller caller, boost::asio::awaitable<async::JoinResult<Staged>> job) {
  auto joined = co_await std::move(job);
  // The blocking job did not finish at all. Capture reports this as an internal panic carrying the
  // join error, and the other callers as a create failure in the canonical wording.
  if (!joined) {
    if (rules(caller).staging_label.empty()) {
      co_return err(KestraneError("kestrane.internal.panic",
                                  "offline verification staging failed: " + joined.error().to_string()));
    }
    co_return err(canonical_staging_error(
        StagingOperation::Create, rules(caller).staging_label,
        storage::fs::IoError::custom(storage::fs::IoKind::Other, "the staging task did not finish")));
  }
  Staged staged = std::move(*joined);
  if (!staged) co_return err(staging_error(caller, staged.error()));
  // A staged file whose path cannot become a file URL fails with the caller's path message.
  KESTRANE_CO_TRY_ASSIGN(base::Url url, copy_url(caller, staged->path()));
  co_return StagedCopy{std::move(*staged), std::move(url)};
}

}  // namespace

boost::asio::awaitable<model::Result<StagedCopy>> start_staging(Caller caller, std::string_view bytes) {
  // The job owns its copy of the bytes: an abandoned wait leaves it nothing dangling, and the file it
  // made for nobody goes with its unclaimed result.
  auto job = [prefix = rules(caller).prefix, copy = std::string(bytes)] {
    return stage_temporary_file(prefix, ".html", copy);
  };
  return finish_staging(caller, async::run_blocking(std::move(job)));
}

model::Result<base::Url> copy_url(Caller caller, std::string_view absolute_path) {
  auto url = file_url_for_path(absolute_path);
  if (!url) return err(KestraneError("kestrane.verification.path", std::string(rules(caller).path_message)));
  return std::move(*url);
}

RuntimePageRequest artifact_page_request(const RuntimeState& runtime, model::policy::BrowserEnvironment environment,
                                         std::uint32_t manifest_frames, async::CancellationToken token) {
  RuntimePageRequest request;
  // Each page request gets a fresh capture id from the current time.
  request.capture_id = model::CaptureId::generate(std::chrono::system_clock::now()).str();
  request.environment = std::move(environment);
  request.network = runtime.network_policy();
  request.cancellation = std::move(token);
  request.resource_limits = browser::ResourceObservationLimits::standard();
  // A manifest count of zero still allows one target; for example, 0 gives 1 and 3 gives 3.
  request.target_limit = manifest_frames == 0 ? 1 : manifest_frames;
  request.context_flag = true;
  return request;
}

model::Result<void> judge(const browser::OfflineBrowserObservation& observation, Caller caller) {
  const Rules& r = rules(caller);
  if (r.every_attempt_counts) {
    if (!observation.network_attempts.empty()) {
      const std::uint64_t count = observation.network_attempts.size();
      return err(KestraneError("kestrane.verification.network", std::string(r.network_message))
                     .with_detail("attemptedRequests", count));
    }
  } else {
    // Attempts that do not parse as URLs are skipped, so if none parses, the network check passes.
    const model::RedactionPolicy redaction;
    std::vector<std::string> attempted;
    for (const auto& text : observation.network_attempts) {
      auto url = base::Url::parse(text);
      if (url) attempted.push_back(redaction.redact(*url).str());
    }
    if (!attempted.empty()) {
      const std::uint64_t count = attempted.size();
      return err(KestraneError("kestrane.verification.network", std::string(r.network_message))
                     .with_detail("attemptedRequests", count)
                     .with_detail("attemptedUrls", attempted));
    }
  }
  // The checks run network, then page errors, then stability, and the first failure is returned.
  if (!observation.page_errors.empty()) {
    return err(KestraneError("kestrane.verification.page_error", std::string(r.page_error_message))
                   .with_detail("errors", observation.page_errors));
  }
  if (!observation.stable) return err(KestraneError("kestrane.verification.unstable", std::string(r.unstable_message)));
  return {};
}

namespace {

// The page work raced against the token: the load, and when there is work after it, the judgement
// and that work.
boost::asio::awaitable<model::Result<std::string>> load(const RuntimePage* page, browser::PageSession* session,
                                                        const base::Url* url, Caller caller,
                                                        std::chrono::milliseconds limit, const AfterLoad* after,
                                                        browser::OfflineBrowserObservation* observed) {
  // The observation is written through the pointer so that load_and_judge can still judge it when
  // no after-load step runs.
  KESTRANE_CO_TRY_ASSIGN(*observed, co_await session->verify_offline_url(*url, limit, rules(caller).print_media));
  // Without an after-load step, judging is left to load_and_judge once the page is closed.
  if (!*after) co_return std::string();
  // With an after-load step the page is judged first, so that step only runs on a clean load.
  KESTRANE_CO_TRY(judge(*observed, caller));
  co_return co_await (*after)(*page);
}

}  // namespace

boost::asio::awaitable<model::Result<std::string>> load_and_judge(RuntimePage page, StagedCopy copy, Caller caller,
                                                                  std::chrono::milliseconds limit,
                                                                  async::CancellationToken token,
                                                                  model::KestraneError cancelled, AfterLoad after) {
  KESTRANE_CO_TRY_ASSIGN(browser::PageSession * session, page.page());
  browser::OfflineBrowserObservation observed;
  auto worked = co_await async::race_cancel(token, load(&page, session, &copy.url, caller, limit, &after, &observed));
  // Never raced: the close always runs to its end.
  auto closed = co_await std::move(page).close();
  // The staged file is removed whether the load succeeded, failed or was cancelled.
  copy.file.remove();
  // A false outer result means the token won the race, and the caller's cancelled error is
  // returned. Cancellation outranks a load error, which in turn outranks a failed close.
  if (!worked) co_return err(std::move(cancelled));
  if (!*worked) co_return err(std::move(*worked).error());
  if (!closed) co_return err(std::move(closed).error());
  // Only without an after-load step is the observation judged here, after the close; the result is
  // then an empty string.
  if (!after) {
    KESTRANE_CO_TRY(judge(observed, caller));
  }
  // With an after-load step, this is that step's output.
  co_return std::move(**worked);
}

}  // namespace kestrane::core::offline
