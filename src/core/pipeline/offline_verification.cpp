#include "core/pipeline/offline_verification.hpp"

#include <optional>

#include "async/blocking.hpp"
#include "async/race.hpp"
#include "core/pipeline/cancellation.hpp"
#include "model/error/error.hpp"
#include "model/url_value/redaction.hpp"

namespace kestrane::core::pipeline {

using base::err;
using model::KestraneError;

KestraneError registered_error(std::string message) {
  return KestraneError("kestrane.output.staging", std::move(message));
}

model::Result<StagedVerificationFile> stage_verification_html(std::string_view bytes) {
  auto staged = offline::stage_temporary_file("kestrane-verify-", ".html", bytes);
  if (staged) return std::move(*staged);
  offline::StagingFailure failure = std::move(staged).error();
  switch (failure.operation) {
    case offline::StagingOperation::Create:
      return err(registered_error("failed to create offline verification staging: " +
                                  std::move(failure.error).at_path(failure.path).text()));
    case offline::StagingOperation::Write:
      return err(registered_error("failed to write offline verification staging: " +
                                  std::move(failure.error).at_path(failure.path).text()));
    case offline::StagingOperation::Sync: break;
  }
  return err(registered_error("failed to synchronize offline verification staging: " + failure.error.text()));
}

model::Result<base::Url> file_url_for_path(std::string_view absolute_path) {
  auto url = offline::file_url_for_path(absolute_path);
  if (!url) {
    return err(KestraneError("kestrane.verification.path", "staging artifact path cannot be represented as a file URL"));
  }
  return std::move(*url);
}

model::Result<void> judge_offline_observation(const browser::OfflineBrowserObservation& observation) {
  const model::RedactionPolicy redaction;
  std::vector<std::string> attempted;
  for (const auto& text : observation.network_attempts) {
    auto url = base::Url::parse(text);
    if (url) attempted.push_back(redaction.redact(*url).str());
  }
  if (!attempted.empty()) {
    const std::uint64_t count = attempted.size();
    return err(KestraneError("kestrane.verification.network",
                             "artifact attempted a network request during offline verification")
                   .with_detail("attemptedRequests", count)
                   .with_detail("attemptedUrls", attempted));
  }
  if (!observation.page_errors.empty())
    return err(
        KestraneError("kestrane.verification.page_error", "artifact raised a page error during offline verification")
            .with_detail("errors", observation.page_errors));
  if (!observation.stable)
    return err(
        KestraneError("kestrane.verification.unstable", "artifact did not reach a stable offline browser state"));
  return {};
}

namespace {

boost::asio::awaitable<model::Result<browser::OfflineBrowserObservation>> observe(browser::PageSession* page,
                                                                                  base::Url url,
                                                                                  std::chrono::milliseconds limit) {
  co_return co_await page->verify_offline_url(url, limit, false);
}

}  // namespace

std::optional<StartedPage> start_verification_page(const std::shared_ptr<RuntimeState>& runtime, const JobProgress& job,
                                                   const model::request::CaptureRequest& request,
                                                   const boost::asio::any_io_executor& executor) {
  if (request.verification != model::policy::VerificationMode::Offline) return std::nullopt;
  return try_start_page(runtime, job_page_request(job.id(), *job.control(), request, true), executor);
}

boost::asio::awaitable<model::Result<model::VerificationReport>> verify_offline(
    std::shared_ptr<RuntimeState> runtime, std::shared_ptr<JobProgress> job,
    const model::request::CaptureRequest& request, std::string_view bytes, model::VerificationReport report,
    std::optional<StartedPage> ahead) {
  // 1.-2. The file is written and synchronised on a blocking thread while the page opens: neither
  // needs the other, and the file is used only once both are done. The thread works on its own copy,
  // so an abandoned check leaves it nothing dangling; a file it makes for nobody removes itself.
  auto stage = [copy = std::string(bytes)] { return stage_verification_html(copy); };
  auto staging = async::run_blocking(std::move(stage));
  const async::CancellationToken token = job->control()->token();
  // 3.
  // Named statements: GCC 12 destroys the result of a co_await inside a conditional expression twice.
  model::Result<RuntimePage> opened = err(runtime_cancelled_error());
  if (ahead) {
    auto joined = co_await cancellable(token, std::move(*ahead).join(token));
    opened = std::move(joined);
  } else {
    RuntimePageRequest page_request = job_page_request(job->id(), *job->control(), request, true);
    auto fresh = co_await cancellable(token, open_page(runtime, std::move(page_request)));
    opened = std::move(fresh);
  }
  auto staged_outcome = co_await std::move(staging);
  model::Result<base::Url> url = err(KestraneError("kestrane.internal.panic", "offline verification staging failed"));
  std::optional<StagedVerificationFile> staged;
  if (!staged_outcome) {
    url = err(KestraneError("kestrane.internal.panic",
                            "offline verification staging failed: " + staged_outcome.error().to_string()));
  } else if (!*staged_outcome) {
    url = err(std::move(*staged_outcome).error());
  } else {
    staged.emplace(std::move(**staged_outcome));
    url = file_url_for_path(staged->path());
  }
  if (!url) {
    // A staging failure decides, as when nothing was opened before it.
    if (opened) (void)co_await std::move(*opened).close();
    co_return err(std::move(url).error());
  }
  if (!opened) co_return err(std::move(opened).error().with_detail("capturePhase", "offline-verification"));
  RuntimePage page = std::move(*opened);
  // 4. Without a session the page is released by its own background close.
  KESTRANE_CO_TRY_ASSIGN(browser::PageSession * session, page.page());
  // 5.
  const auto limit = std::chrono::milliseconds(
      std::min<std::uint64_t>(request.limits.duration, static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())));
  auto observed = co_await cancellable(token, observe(session, *url, limit));
  // 6. Never raced: the close always runs to its end.
  auto closed = co_await std::move(page).close();
  // 7.
  staged->remove();
  if (!observed) co_return err(std::move(observed).error());
  if (!closed) co_return err(std::move(closed).error());
  // 8.-9.
  KESTRANE_CO_TRY(judge_offline_observation(*observed));
  report.mode = model::policy::VerificationMode::Offline;
  co_return report;
}

}  // namespace kestrane::core::pipeline
