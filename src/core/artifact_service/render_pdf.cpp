// ArtifactService::render_pdf: the browser prints the proven artifact after a second offline load of it,
// this time under print media; nothing printed from a page that touched the network or did not settle.
#include <chrono>

#include "async/race.hpp"
#include "core/artifact_service/artifact_service.hpp"
#include "core/artifact_service/staging.hpp"
#include "core/pipeline/verified_html.hpp"
#include "core/runtime/pages.hpp"
#include "model/error/error.hpp"
#include "model/id/capture_id.hpp"

namespace kestrane::core {

using model::KestraneError;

namespace {

constexpr std::chrono::seconds kRenderLoadLimit = kOfflineLoadLimit;

struct PrintJob {
  base::Url file_url;
  base::Url source_url;
  bool landscape = false;
  bool prefer_css_page_size = false;
  std::uint64_t byte_limit = 0;
};

// Steps 6.1 to 6.5: load offline under print media, judge the load, print.
boost::asio::awaitable<model::Result<std::string>> load_and_print(const RuntimePage* page, const PrintJob* job) {
  KESTRANE_CO_TRY_ASSIGN(browser::PageSession * session, page->page());
  KESTRANE_CO_TRY_ASSIGN(browser::OfflineBrowserObservation observed,
                         co_await session->verify_offline_url(job->file_url, kRenderLoadLimit, true));
  KESTRANE_CO_TRY(validate_offline_observation(observed));
  KESTRANE_CO_TRY_ASSIGN(session, page->page());
  KESTRANE_CO_TRY_ASSIGN(std::vector<std::uint8_t> pdf,
                         co_await session->print_to_pdf(job->source_url, job->landscape, job->prefer_css_page_size,
                                                        job->byte_limit));
  co_return std::string(pdf.begin(), pdf.end());
}

}  // namespace

model::Result<void> validate_offline_observation(const browser::OfflineBrowserObservation& observation) {
  if (!observation.network_attempts.empty()) {
    const std::uint64_t count = observation.network_attempts.size();
    return base::err(KestraneError("kestrane.verification.network",
                                   "artifact attempted a network request during format rendering")
                         .with_detail("attemptedRequests", count));
  }
  if (!observation.page_errors.empty()) {
    return base::err(KestraneError("kestrane.verification.page_error", "artifact raised a page error during format rendering")
                         .with_detail("errors", observation.page_errors));
  }
  if (!observation.stable) {
    return base::err(KestraneError("kestrane.verification.unstable",
                                   "artifact did not reach a stable state before format rendering"));
  }
  return {};
}

boost::asio::awaitable<model::Result<std::string>> ArtifactService::render_pdf(
    const pipeline::OfflineHtmlArtifact& artifact, bool landscape, bool prefer_css_page_size,
    std::uint64_t byte_limit) const {
  const document::VerifiedHtmlProof& proof = artifact.proof();
  // 1.-3.
  KESTRANE_CO_TRY_ASSIGN(TemporaryArtifact staged,
                         co_await stage_temporary_artifact("kestrane-pdf-", ".html", proof.html, "PDF source HTML"));
  auto file_url = file_url_for_path(staged.path());
  if (!file_url) {
    co_return base::err(KestraneError("kestrane.verification.path", "PDF source path cannot be represented as a file URL"));
  }
  auto source_url = base::Url::parse(proof.manifest.source.final_url.str());
  if (!source_url) {
    co_return base::err(KestraneError("kestrane.input.artifact",
                                      "captured source URL cannot be used for PDF links: " + base::url_error_message(source_url.error())));
  }
  // 4.-5.
  async::CancellationToken token = runtime_->root_token().child();
  RuntimePageRequest request;
  request.capture_id = model::CaptureId::generate(std::chrono::system_clock::now()).str();
  request.environment = proof.manifest.environment;
  request.network = runtime_->network_policy();
  request.cancellation = token;
  request.resource_limits = browser::ResourceObservationLimits::standard();
  request.target_limit = proof.manifest.frames == 0 ? 1 : proof.manifest.frames;
  request.context_flag = true;
  KESTRANE_CO_TRY_ASSIGN(RuntimePage page, co_await open_page(runtime_, std::move(request)));
  // 6.
  PrintJob job;
  job.file_url = *file_url;
  job.source_url = *source_url;
  job.landscape = landscape;
  job.prefer_css_page_size = prefer_css_page_size;
  job.byte_limit = byte_limit;
  auto printed = co_await async::race_cancel(token, load_and_print(&page, &job));
  // 7. Never raced: the close always runs to its end.
  auto closed = co_await std::move(page).close();
  // 8.
  staged.remove();
  if (!printed) co_return base::err(runtime_cancelled_error());
  if (!*printed) co_return base::err(std::move(*printed).error());
  if (!closed) co_return base::err(std::move(closed).error());
  co_return std::move(**printed);
}

}  // namespace kestrane::core
