#include "core/pipeline/offline_verification.hpp"

#include <chrono>
#include <optional>

#include "base/time.hpp"
#include "core/offline/offline_load.hpp"
#include "core/pipeline/cancellation.hpp"
#include "model/error/error.hpp"

namespace kestrane::core::pipeline {

using base::err;
using model::KestraneError;

std::optional<StartedPage> start_verification_page(const std::shared_ptr<RuntimeState>& runtime, const JobProgress& job,
                                                   const model::request::CaptureRequest& request,
                                                   const boost::asio::any_io_executor& executor) {
  if (request.verification != model::policy::VerificationMode::Offline) return std::nullopt;
  return try_start_page(runtime, job_page_request(job.id(), *job.control(), request, true), executor);
}

boost::asio::awaitable<model::Result<model::VerificationReport>> verify_offline(
    std::shared_ptr<RuntimeState> runtime, std::shared_ptr<JobProgress> job,
    const model::request::CaptureRequest& request, std::string_view bytes, model::VerificationReport report,
    std::optional<StartedPage> ahead, std::optional<ContextPermit> reserved) {
  // 1.-2. The copy is staged on a blocking thread while the page opens: neither needs the other, and the
  // copy is used only once both are done.
  auto staging = offline::start_staging(offline::Caller::Capture, bytes);
  const async::CancellationToken token = job->control()->token();
  // 3.
  // Named statements: GCC 12 destroys the result of a co_await inside a conditional expression twice.
  model::Result<RuntimePage> opened = err(runtime_cancelled_error());
  if (ahead) {
    auto joined = co_await cancellable(token, std::move(*ahead).join(token));
    opened = std::move(joined);
  } else {
    RuntimePageRequest page_request = job_page_request(job->id(), *job->control(), request, true);
    if (reserved) {
      auto fresh = co_await cancellable(token, open_page(runtime, std::move(page_request), std::move(*reserved)));
      opened = std::move(fresh);
    } else {
      auto fresh = co_await cancellable(token, open_page(runtime, std::move(page_request)));
      opened = std::move(fresh);
    }
  }
  auto staged = co_await std::move(staging);
  if (!staged) {
    // A staging failure decides, as when nothing was opened before it.
    if (opened) (void)co_await std::move(*opened).close();
    co_return err(std::move(staged).error());
  }
  if (!opened) co_return err(std::move(opened).error().with_detail("capturePhase", "offline-verification"));
  // 4.-9.
  const auto limit = base::saturating_millis<std::chrono::milliseconds>(request.limits.duration);
  KESTRANE_CO_TRY(co_await offline::load_and_judge(std::move(*opened), std::move(*staged), offline::Caller::Capture,
                                                   limit, token, capture_cancelled_error()));
  report.mode = model::policy::VerificationMode::Offline;
  co_return report;
}

}  // namespace kestrane::core::pipeline
