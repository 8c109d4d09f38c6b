#include "core/pipeline/offline_verification.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "async/race.hpp"
#include "core/pipeline/cancellation.hpp"
#include "model/error/error.hpp"
#include "model/url_value/redaction.hpp"

namespace kestrane::core::pipeline {

namespace fs = storage::fs;
using base::err;
using model::KestraneError;

KestraneError registered_error(std::string message) {
  return KestraneError("kestrane.output.staging", model::ErrorStage::Encoding, std::move(message));
}

void StagedVerificationFile::remove() {
  fd_.reset();
  if (!path_.empty()) {
    (void)fs::unlink(path_);
    path_.clear();
  }
}

namespace {

std::string temporary_directory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp == '/' ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

model::Result<StagedVerificationFile> stage_verification_html(std::string_view bytes) {
  std::string name = temporary_directory() + "/kestrane-verify-XXXXXX.html";
  // mkstemps: O_CREAT | O_EXCL, mode 0600, six random characters before the suffix.
  int raw = ::mkostemps(name.data(), 5, O_CLOEXEC);
  if (raw < 0)
    return err(registered_error("failed to create offline verification staging: " +
                                fs::IoError::from_errno(errno).at_path(name).text()));
  StagedVerificationFile file(name, base::posix::UniqueFd(raw));
  if (auto written = fs::write_all(file.fd(), base::as_byte_span(bytes)); !written)
    return err(registered_error("failed to write offline verification staging: " +
                                std::move(written).error().at_path(name).text()));
  if (auto synced = fs::full_sync(file.fd()); !synced)
    return err(registered_error("failed to synchronize offline verification staging: " + synced.error().text()));
  return file;
}

model::Result<base::Url> file_url_for_path(std::string_view absolute_path) {
  auto unrepresentable = [] {
    return KestraneError("kestrane.verification.path", model::ErrorStage::Verification,
                         "staging artifact path cannot be represented as a file URL");
  };
  if (absolute_path.empty() || absolute_path.front() != '/' || absolute_path.find('\0') != std::string_view::npos)
    return err(unrepresentable());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = "file://";
  for (unsigned char c : absolute_path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      text += static_cast<char>(c);
    } else {
      text += '%';
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  auto url = base::Url::parse(text);
  if (!url) return err(unrepresentable());
  return std::move(*url);
}

RuntimePageRequest job_page_request(const JobState& job, const model::request::CaptureRequest& request, bool offline) {
  RuntimePageRequest page;
  page.capture_id = job.id().str();
  page.environment = request.environment;
  page.browser = request.browser;
  page.network = request.network;
  page.cancellation = job.control()->token();
  page.resource_limits = browser::ResourceObservationLimits::from(request.limits);
  page.target_limit = request.limits.frames;
  page.context_flag = offline;
  page.headed = request.headed;
  return page;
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
    return err(KestraneError("kestrane.verification.network", model::ErrorStage::Verification,
                             "artifact attempted a network request during offline verification")
                   .with_detail("attemptedRequests", count)
                   .with_detail("attemptedUrls", attempted));
  }
  if (!observation.page_errors.empty())
    return err(KestraneError("kestrane.verification.page_error", model::ErrorStage::Verification,
                             "artifact raised a page error during offline verification")
                   .with_detail("errors", observation.page_errors));
  if (!observation.stable)
    return err(KestraneError("kestrane.verification.unstable", model::ErrorStage::Verification,
                             "artifact did not reach a stable offline browser state"));
  return {};
}

namespace {

boost::asio::awaitable<model::Result<browser::OfflineBrowserObservation>> observe(browser::PageSession* page,
                                                                                  base::Url url,
                                                                                  std::chrono::milliseconds limit) {
  co_return co_await page->verify_offline_url(url, limit, false);
}

}  // namespace

boost::asio::awaitable<model::Result<model::VerificationReport>> verify_offline(
    std::shared_ptr<RuntimeState> runtime, std::shared_ptr<JobState> job,
    const model::request::CaptureRequest& request, std::string_view bytes, model::VerificationReport report) {
  // 1.-2.
  KESTRANE_CO_TRY_ASSIGN(StagedVerificationFile staged, stage_verification_html(bytes));
  KESTRANE_CO_TRY_ASSIGN(base::Url url, file_url_for_path(staged.path()));
  const async::CancellationToken token = job->control()->token();
  // 3.
  RuntimePageRequest page_request = job_page_request(*job, request, true);
  auto opened = co_await cancellable(token, open_page(runtime, std::move(page_request)));
  if (!opened) co_return err(std::move(opened).error().with_detail("capturePhase", "offline-verification"));
  RuntimePage page = std::move(*opened);
  // 4. Without a session the page is released by its own background close.
  KESTRANE_CO_TRY_ASSIGN(browser::PageSession * session, page.page());
  // 5.
  const auto limit = std::chrono::milliseconds(
      std::min<std::uint64_t>(request.limits.duration, static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())));
  auto observed = co_await cancellable(token, observe(session, url, limit));
  // 6. Never raced: the close always runs to its end.
  auto closed = co_await std::move(page).close();
  // 7.
  staged.remove();
  if (!observed) co_return err(std::move(observed).error());
  if (!closed) co_return err(std::move(closed).error());
  // 8.-9.
  KESTRANE_CO_TRY(judge_offline_observation(*observed));
  report.mode = model::policy::VerificationMode::Offline;
  co_return report;
}

}  // namespace kestrane::core::pipeline
